/*
 * Changes the case of text one code point at a time through utf8proc's tables. Both whole-string
 * functions run through mapEach, which decodes, settles what becomes of invalid bytes and passes
 * the other values to an appending callback. The callback appends rather than returns because one
 * code point may become two.
 */
#include "support/text/case.h"

#include <utf8proc.h>

#include "support/text/utf8.h"

namespace brevon::text {

namespace {

template <class Map>
std::string mapEach(std::string_view text, InvalidBytes invalid, Map map) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        // Under replace, an invalid byte reaches the mapping as U+FFFD, which has no case and
        // comes out unchanged.
        if (!decoded.valid && invalid == InvalidBytes::keep) {
            out.push_back(text[offset]);
        } else {
            map(out, decoded.value);
        }
        offset += decoded.length;
    }
    return out;
}

}  // namespace

char32_t lowercase(char32_t codePoint) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(codePoint)));
}

char32_t uppercase(char32_t codePoint) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(codePoint)));
}

void appendLowercase(std::string& out, char32_t codePoint) {
    if (codePoint == 0x130) {
        out += "i\xCC\x87";
        return;
    }
    appendUTF8(out, lowercase(codePoint));
}

std::string toLower(std::string_view text, InvalidBytes invalid) { return mapEach(text, invalid, appendLowercase); }

std::string toUpper(std::string_view text, InvalidBytes invalid) {
    return mapEach(text, invalid, [](std::string& out, char32_t c) { appendUTF8(out, uppercase(c)); });
}

bool isLetter(char32_t codePoint) {
    const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(codePoint));
    // utf8proc numbers the five letter categories consecutively from Lu to Lo, so a range test
    // covers them.
    return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_LO;
}

}  // namespace brevon::text
