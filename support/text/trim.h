#pragma once

#include <string_view>

// The two trims of the system and the character classes behind them. Bytes that are not UTF-8 are never
// trimmed: they count as visible characters.
namespace brevon::text {

// Unicode White_Space: tab, the line breaks U+000A-U+000D, U+0085, U+2028, U+2029 and the space separators.
bool isWhitespace(char32_t codePoint);

// Space separators (category Zs) and tab; no line breaks.
bool isSpaceOrTab(char32_t codePoint);

// Without white space and line breaks (Unicode White_Space) at both ends.
std::string_view trimWhitespaceAndNewlines(std::string_view text);

// Without spaces (Unicode space separators) and tabs at both ends; line breaks stay.
std::string_view trimSpacesAndTabs(std::string_view text);

}  // namespace brevon::text
