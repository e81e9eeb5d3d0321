#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// Code points of valid UTF-8 text (invalid bytes decode as U+FFFD).
std::vector<char32_t> decode(std::string_view text);
// Decodes the code point at `pos` and advances `pos` past it (an invalid byte gives U+FFFD, one byte).
char32_t next(std::string_view text, std::size_t& pos);
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// Replaces every maximal invalid subsequence of `bytes` by U+FFFD, as lossy UTF-8 decoders do.
std::string toValidLossy(std::string_view bytes);

bool isWhitespace(char32_t cp);
bool isPunctuation(char32_t cp);  // Unicode P* categories, plus ASCII symbols as BERT counts them
bool isControl(char32_t cp);
bool isCjk(char32_t cp);
bool isMark(char32_t cp);  // Mn, Mc, Me
bool isAlphanumeric(char32_t cp);

std::string normalize(std::string_view text, int utf8procOptions);
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);

// The reversible byte-to-character table of byte-level BPE: printable bytes map to themselves, the rest
// to code points from U+0100 up.
const std::array<std::string, 256>& byteLevelChars();
// The byte a byte-level character stands for, or -1.
int byteLevelByte(char32_t cp);

}  // namespace brevon::tokenizers::unicode
