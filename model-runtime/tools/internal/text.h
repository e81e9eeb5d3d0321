#pragma once

// Text helpers shared by the tool-call parsers. All positions are byte offsets into UTF-8 text; the tags and
// markers searched for are ASCII, so a byte match never lands inside a multi-byte character.

#include <cstddef>
#include <string>
#include <string_view>

#include "support/text/trim.h"

namespace brevon::tools::internal {

// The two trims of support/text.
using text::trimSpacesAndTabs;
using text::trimWhitespaceAndNewlines;

// ASCII letters lowered; every other byte unchanged. Enough for comparing with ASCII words.
std::string asciiLower(std::string_view text);

// `text` with every occurrence of `what` removed (nothing removed when `what` is empty).
std::string removeAll(std::string_view text, std::string_view what);

// Every occurrence of `from` replaced by `to`, scanning left to right.
std::string replaceAll(std::string_view text, std::string_view from, std::string_view to);

// True when `text` is non-empty and holds only Unicode letters, decimal digits and "_".
bool isIdentifier(std::string_view text);

}  // namespace brevon::tools::internal
