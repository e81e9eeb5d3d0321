#pragma once

// The daemon's environment file, in the syntax the service manager reads for a unit's EnvironmentFile=, so
// that a child started by the app gets the same variables as the service.
//
// Syntax: one assignment NAME=VALUE per line; empty lines and lines whose first non-blank character is "#"
// or ";" are comments. NAME is letters, digits and "_", not starting with a digit, with blanks around it
// ignored. VALUE starts after the blanks that follow "="; trailing blanks outside quotes are dropped. In a
// value, '...' is taken literally; in "..." a backslash escapes one of " \ ` $ and a line break (other
// backslashes stay); outside quotes a backslash escapes any character. A backslash before a line break
// joins the next line (the pair is dropped). Quoted and unquoted pieces run together ("a"'b'c is abc).

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brevon::app {

// The assignments in file order, or nothing when one line breaks the syntax (no "=", an invalid name, an
// open quote at the end).
std::optional<std::vector<std::pair<std::string, std::string>>> parseEnvironmentFile(std::string_view text);

// The file's variables (a later assignment of a name wins). A missing or unreadable file, or one line that
// breaks the syntax, gives none at all. Never fails.
std::map<std::string, std::string> readEnvironmentFile(const std::filesystem::path& path);

}  // namespace brevon::app
