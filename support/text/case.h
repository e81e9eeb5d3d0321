#pragma once

#include <string>
#include <string_view>

// Case mapping by code point. Lowercasing uses the full mapping, which differs from the simple one only at
// U+0130 (capital I with dot above), which becomes "i" followed by U+0307. No mapping here depends on
// context or language.
namespace brevon::text {

// What becomes of bytes that are not UTF-8.
enum class InvalidBytes {
    replace,  // each becomes U+FFFD
    keep,     // each is copied unchanged
};

std::string toLower(std::string_view text, InvalidBytes invalid = InvalidBytes::replace);
std::string toUpper(std::string_view text, InvalidBytes invalid = InvalidBytes::replace);

// Appends the full lowercase mapping of one code point.
void appendLowercase(std::string& out, char32_t codePoint);

// The simple mappings of one code point.
char32_t lowercase(char32_t codePoint);
char32_t uppercase(char32_t codePoint);

// Whether the code point is a letter (categories Lu, Ll, Lt, Lm, Lo).
bool isLetter(char32_t codePoint);

}  // namespace brevon::text
