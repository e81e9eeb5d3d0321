#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/text/trim.h"
#include "support/text/utf8.h"

// UTF-8 and Unicode helpers shared by the tokenizer stages.
namespace brevon::tokenizers::unicode {

// Length in bytes of the UTF-8 sequence that starts with `lead` (1 for stray continuation bytes).
inline std::size_t sequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    if ((lead & 0xF8) == 0xF0) return 4;
    return 1;
}

// Decodes the code point at `pos` and advances `pos` past it (an invalid byte gives U+FFFD, one byte).
inline char32_t next(std::string_view text, std::size_t& pos) {
    const text::CodePoint decoded = text::decodeAt(text, pos);
    pos += decoded.length;
    return decoded.value;
}

using text::isWhitespace;
bool isPunctuation(char32_t cp);  // Unicode P* categories, plus ASCII symbols as BERT counts them
bool isControl(char32_t cp);
bool isCjk(char32_t cp);
bool isMark(char32_t cp);  // Mn, Mc, Me
bool isAlphanumeric(char32_t cp);

std::string normalize(std::string_view text, int utf8procOptions);

// The reversible byte-to-character table of byte-level BPE: printable bytes map to themselves, the rest
// to code points from U+0100 up.
const std::array<std::string, 256>& byteLevelChars();
// The byte a byte-level character stands for, or -1.
int byteLevelByte(char32_t cp);

}  // namespace brevon::tokenizers::unicode
