/*
 * Trims and counts text by walking its UTF-8 bytes one code point at a time with utf8proc. Both
 * walks rest on decodeAt, which moves at least one byte forward even on invalid input, so the
 * loops end for any bytes. Trimming tests code points with a predicate, while counting and cutting
 * advance by whole grapheme clusters.
 */
#include "BrevonEval/state/internal/text.h"

#include <utf8proc.h>

namespace brevon::state::internal {
namespace {

// One code point of the text starting at `offset`; an invalid byte is returned as -1 with length 1.
struct Decoded {
    utf8proc_int32_t codePoint;
    std::size_t length;
};

Decoded decodeAt(std::string_view text, std::size_t offset) {
    utf8proc_int32_t codePoint = -1;
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset);
    // The remaining size is passed because a string_view need not end in a zero byte.
    const utf8proc_ssize_t length =
        utf8proc_iterate(bytes, static_cast<utf8proc_ssize_t>(text.size() - offset), &codePoint);
    // utf8proc reports invalid UTF-8 as a negative length; using it as a step would move the walk
    // backwards.
    if (length <= 0) {
        return {-1, 1};
    }
    return {codePoint, static_cast<std::size_t>(length)};
}

// The c >= 0 test keeps the -1 of an invalid byte away from the category lookup, so such bytes are
// never trimmed.
bool isWhitespace(utf8proc_int32_t c) { return c == 0x09 || (c >= 0 && utf8proc_category(c) == UTF8PROC_CATEGORY_ZS); }

bool isWhitespaceOrNewline(utf8proc_int32_t c) {
    return isWhitespace(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

template <class Predicate>
std::string trim(std::string_view text, Predicate shouldTrim) {
    // Find the first kept code point and the end of the last kept one.
    std::size_t begin = text.size();
    std::size_t end = 0;
    // For " a b " the kept code points set begin to 1 and end to 4, giving "a b"; the inner space
    // survives.
    for (std::size_t offset = 0; offset < text.size();) {
        const Decoded d = decodeAt(text, offset);
        if (!shouldTrim(d.codePoint)) {
            if (begin == text.size()) {
                begin = offset;
            }
            end = offset + d.length;
        }
        offset += d.length;
    }
    // Nothing was kept: begin is still text.size() and end still 0.
    if (begin >= end) {
        return {};
    }
    return std::string(text.substr(begin, end - begin));
}

// Byte length of the grapheme cluster that starts at `offset`.
std::size_t clusterLength(std::string_view text, std::size_t offset, utf8proc_int32_t& breakState) {
    Decoded first = decodeAt(text, offset);
    std::size_t length = first.length;
    if (first.codePoint < 0) {
        return length;
    }
    utf8proc_int32_t previous = first.codePoint;
    while (offset + length < text.size()) {
        const Decoded next = decodeAt(text, offset + length);
        // Stops before an invalid byte without consuming it, so the next call counts it as a
        // character of its own.
        if (next.codePoint < 0 || utf8proc_grapheme_break_stateful(previous, next.codePoint, &breakState)) {
            break;
        }
        previous = next.codePoint;
        length += next.length;
    }
    return length;
}

}  // namespace

std::string trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhitespaceOrNewline); }

std::string trimWhitespace(std::string_view text) { return trim(text, isWhitespace); }

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    utf8proc_int32_t breakState = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) {
        offset += clusterLength(text, offset, breakState);
    }
    return count;
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t offset = 0;
    utf8proc_int32_t breakState = 0;
    // Whole clusters are taken: one character of "e", U+0301, "x" is 3 bytes. The result views the
    // caller's buffer.
    for (std::size_t taken = 0; taken < count && offset < text.size(); ++taken) {
        offset += clusterLength(text, offset, breakState);
    }
    return text.substr(0, offset);
}

}  // namespace brevon::state::internal
