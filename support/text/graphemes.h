#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

// User-perceived characters (extended grapheme clusters). A byte that is not UTF-8 is a character of its own.
namespace brevon::text {

// The byte offset where each character starts, followed by text.size(); {0} for the empty text.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The number of user-perceived characters.
std::size_t characterCount(std::string_view text);

// The first `count` user-perceived characters (all of the text when it is shorter).
std::string_view leadingCharacters(std::string_view text, std::size_t count);

}  // namespace brevon::text
