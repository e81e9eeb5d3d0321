/*
 * Trims both ends of a text by a code point predicate and returns a view into the caller's bytes,
 * which must outlive it. One forward pass notes the first and last kept code points, so UTF-8
 * never has to be decoded backwards.
 */
#include "support/text/trim.h"

#include <utf8proc.h>

#include "support/text/utf8.h"

namespace brevon::text {

namespace {

template <class Predicate>
std::string_view trim(std::string_view text, Predicate shouldTrim) {
    // The first kept code point and the end of the last kept one.
    std::size_t begin = text.size();
    std::size_t end = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        // For " a b ", begin becomes 1 and end finishes at 4, so the inner space stays.
        if (!decoded.valid || !shouldTrim(decoded.value)) {
            if (begin == text.size()) begin = offset;
            end = offset + decoded.length;
        }
        offset += decoded.length;
    }
    // Nothing was kept; the empty view still points at the start of text.
    if (begin >= end) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

}  // namespace

bool isSpaceOrTab(char32_t codePoint) {
    // The bound keeps values beyond Unicode out of the category lookup.
    return codePoint == 0x09 || (codePoint <= 0x10FFFF &&
                                 utf8proc_category(static_cast<utf8proc_int32_t>(codePoint)) == UTF8PROC_CATEGORY_ZS);
}

bool isWhitespace(char32_t codePoint) {
    return isSpaceOrTab(codePoint) || (codePoint >= 0x0A && codePoint <= 0x0D) || codePoint == 0x85 ||
           codePoint == 0x2028 || codePoint == 0x2029;
}

std::string_view trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhitespace); }

std::string_view trimSpacesAndTabs(std::string_view text) { return trim(text, isSpaceOrTab); }

}  // namespace brevon::text
