/*
 * Classifies code points by utf8proc's general category and builds text operations on top: an
 * upper-case test for whole characters, punctuation trimming and canonical comparison. The code
 * point tests take decoded values, while the text functions decode for themselves and check
 * validity first. Composition returns its input unchanged whenever utf8proc cannot process it.
 */
#include "support/text/properties.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>

#include "support/text/case.h"
#include "support/text/utf8.h"

namespace brevon::text {
namespace {

utf8proc_category_t categoryOf(char32_t codePoint) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(codePoint));
}

}  // namespace

bool isAlphanumeric(char32_t codePoint) {
    switch (categoryOf(codePoint)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_MC:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

bool isPunctuation(char32_t codePoint) {
    const utf8proc_category_t category = categoryOf(codePoint);
    // The punctuation categories are consecutive in utf8proc's enumeration, from Pc to Po.
    return category >= UTF8PROC_CATEGORY_PC && category <= UTF8PROC_CATEGORY_PO;
}

bool hasUppercaseProperty(char32_t c) {
    if (categoryOf(c) == UTF8PROC_CATEGORY_LU) return true;
    // These characters have number or symbol categories, so the Lu test alone would miss them.
    return (c >= 0x2160 && c <= 0x216F) || (c >= 0x24B6 && c <= 0x24CF) || (c >= 0x1F130 && c <= 0x1F149) ||
           (c >= 0x1F150 && c <= 0x1F169) || (c >= 0x1F170 && c <= 0x1F189);
}

// The view must hold exactly one character; its length is not checked against cluster boundaries.
bool isUppercaseCharacter(std::string_view character) {
    if (character.empty()) return false;
    const CodePoint first = decodeAt(character, 0);
    if (first.length == character.size()) return first.valid && hasUppercaseProperty(first.value);
    // Both tests are needed: a digit with a combining mark survives upper-casing too, but
    // lower-casing leaves it alone as well. "E" followed by U+0301 passes, since its lower case
    // differs.
    return toUpper(character, InvalidBytes::keep) == character && toLower(character, InvalidBytes::keep) != character;
}

std::string_view trimPunctuation(std::string_view text) {
    // begin at text.size() means nothing has been kept yet. For "(a.b)!" begin becomes 1 and end
    // finishes at 4, giving "a.b" with the inner full stop intact.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        if (!decoded.valid || !isPunctuation(decoded.value)) {
            if (begin == text.size()) begin = offset;
            end = offset + decoded.length;
        }
        offset += decoded.length;
    }
    return begin >= end ? std::string_view() : text.substr(begin, end - begin);
}

std::string canonicalComposition(std::string_view text) {
    // utf8proc_map rejects invalid UTF-8, so a single bad byte returns the whole text uncomposed.
    if (!isValidUTF8(text)) return std::string(text);
    utf8proc_uint8_t* composed = nullptr;
    const utf8proc_ssize_t length =
        utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()), static_cast<utf8proc_ssize_t>(text.size()),
                     &composed, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map allocates the result with malloc, so it must be released with free, on the
    // failure path too.
    const std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(composed, &std::free);
    if (length < 0) return std::string(text);
    return std::string(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    // Equal bytes need no composition. Otherwise U+00E9 and "e" with U+0301 both compose to U+00E9
    // and compare equal.
    return a == b || canonicalComposition(a) == canonicalComposition(b);
}

}  // namespace brevon::text
