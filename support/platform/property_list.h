#pragma once

// A reader of XML property lists, for the bundle information of installed apps ("Info.plist").

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brevon::platform {

// The members of a property list's top-level dictionary whose values are strings, entities decoded; members
// of other types and everything nested are skipped. Absent when the text is not a well-formed XML property
// list whose top-level value is a dictionary (a binary property list included).
std::optional<std::map<std::string, std::string>> parsePropertyListStrings(std::string_view text);

// parsePropertyListStrings of the file's content; absent as well when the file cannot be read.
std::optional<std::map<std::string, std::string>> readPropertyListStrings(const std::filesystem::path& path);

inline constexpr std::string_view kBundleShortVersionKey = "CFBundleShortVersionString";
inline constexpr std::string_view kBundleIdentifierKey = "CFBundleIdentifier";

}  // namespace brevon::platform
