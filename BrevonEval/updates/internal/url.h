#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace brevon::updates::internal {

// An absolute URL as libcurl reads it: the scheme in lower case, and the path with its escapes kept.
struct ParsedURL {
    std::string scheme;
    std::string path;
};

// std::nullopt for text that libcurl does not accept as an absolute URL with a host (control characters,
// blanks, an unknown scheme, no host).
std::optional<ParsedURL> parseURL(std::string_view text);

}  // namespace brevon::updates::internal
