/*
 * Decodes, checks, repairs and encodes UTF-8. decodeAt is the step that the validity check and the
 * lossy decoder loop over, advancing by the length it reports. toValidUTF8 scans the bytes itself
 * because it replaces a truncated sequence once, where decodeLossy replaces it byte by byte: E2 82
 * followed by "A" gives one U+FFFD there and two here.
 */
#include "support/text/utf8.h"

#include <utf8proc.h>

namespace brevon::text {

// offset must not exceed text.size(), or the remaining length would wrap around.
CodePoint decodeAt(std::string_view text, std::size_t offset) {
    utf8proc_int32_t value = -1;
    const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + offset),
                                                     static_cast<utf8proc_ssize_t>(text.size() - offset), &value);
    // The length is 1 even on failure, so loops always advance. Only the valid flag tells a bad
    // byte from a real U+FFFD in the text.
    if (length <= 0 || value < 0) return {kReplacementCharacter, 1, false};
    return {static_cast<char32_t>(value), static_cast<std::size_t>(length), true};
}

bool isValidUTF8(std::string_view text) {
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        if (!decoded.valid) return false;
        offset += decoded.length;
    }
    return true;
}

std::vector<char32_t> decodeLossy(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const CodePoint decoded = decodeAt(text, offset);
        out.push_back(decoded.value);
        offset += decoded.length;
    }
    return out;
}

std::string toValidUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    while (i < n) {
        unsigned char c = b[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // Valid second-byte ranges per lead byte (Unicode table 3-7); a maximal subpart is replaced once.
        std::size_t need = 0;
        // Some leads narrow the second byte: E0 and F0 to exclude overlong forms, ED to exclude
        // surrogates, F4 to stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // 80 to C1 and F5 to FF cannot begin a sequence, so each is replaced on its own.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        std::size_t j = i + 1;
        std::size_t got = 0;
        while (got < need && j < n) {
            unsigned char d = b[j];
            // The narrowed range applies to the second byte alone; later ones may be anything from
            // 80 to BF.
            bool ok = got == 0 ? (d >= lo && d <= hi) : (d >= 0x80 && d <= 0xBF);
            if (!ok) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, j - i));
        } else {
            out += "\xEF\xBF\xBD";
        }
        // j stops at the byte that broke the sequence, so that byte is examined again as a
        // possible lead. It is at least i + 1, which guarantees progress.
        i = j;
    }
    return out;
}

void appendUTF8(std::string& out, char32_t codePoint) {
    utf8proc_uint8_t buffer[4];
    // utf8proc returns 0 for values above U+10FFFF, so nothing is appended for them.
    const utf8proc_ssize_t length = utf8proc_encode_char(static_cast<utf8proc_int32_t>(codePoint), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

std::string encodeUTF8(char32_t codePoint) {
    std::string out;
    appendUTF8(out, codePoint);
    return out;
}

// Encodes the half-open range [begin, end); end must not exceed codePoints.size(), and an empty
// range gives an empty string.
std::string encodeUTF8(const std::vector<char32_t>& codePoints, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) appendUTF8(out, codePoints[i]);
    return out;
}

}  // namespace brevon::text
