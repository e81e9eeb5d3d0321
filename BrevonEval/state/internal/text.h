#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Unicode-aware text helpers for the state store: trimming and counting user-perceived characters.
namespace brevon::state::internal {

// Removes white space (space separators and tab) and line breaks (U+000A to U+000D, U+0085, U+2028,
// U+2029) at both ends.
std::string trimWhitespaceAndNewlines(std::string_view text);

// Removes white space only (space separators and tab) at both ends; line breaks stay.
std::string trimWhitespace(std::string_view text);

// Number of user-perceived characters (extended grapheme clusters). Bytes that are not UTF-8 count one each.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters of the text (all of it when it is shorter).
std::string_view leadingCharacters(std::string_view text, std::size_t count);

}  // namespace brevon::state::internal
