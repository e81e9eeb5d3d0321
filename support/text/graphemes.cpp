/*
 * Splits UTF-8 text into grapheme clusters without copying it. One walker finds where each cluster
 * starts and reports the offset to a callback; the three public functions differ only in what that
 * callback does.
 */
#include "support/text/graphemes.h"

#include <utf8proc.h>

#include "support/text/utf8.h"

namespace brevon::text {

namespace {

// Walks the text character by character; `visit(start)` returns false to stop early.
template <class Visit>
void forEachCharacterStart(std::string_view text, Visit visit) {
    // -1 stands for "no code point to join with": the start of the text or an invalid byte.
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        const utf8proc_int32_t current = decoded.valid ? static_cast<utf8proc_int32_t>(decoded.value) : -1;
        if (previous < 0 || current < 0 || utf8proc_grapheme_break_stateful(previous, current, &state)) {
            if (!visit(offset)) return;
            // utf8proc's state describes the cluster in progress, so it must not carry over an
            // invalid byte.
            if (current < 0) state = 0;
        }
        previous = current;
        offset += decoded.length;
    }
}

}  // namespace

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> starts;
    forEachCharacterStart(text, [&](std::size_t start) {
        starts.push_back(start);
        return true;
    });
    starts.push_back(text.size());
    return starts;
}

std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    forEachCharacterStart(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view leadingCharacters(std::string_view text, std::size_t count) {
    std::size_t end = text.size();
    std::size_t seen = 0;
    forEachCharacterStart(text, [&](std::size_t start) {
        // Only the start of the next character shows where the last wanted one ends: for "abc" and
        // count 2, the walk stops at offset 2.
        if (seen == count) {
            end = start;
            return false;
        }
        ++seen;
        return true;
    });
    return text.substr(0, end);
}

}  // namespace brevon::text
