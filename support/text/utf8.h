#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// UTF-8 decoding, encoding and validation. Every function accepts any bytes: text read from files, requests
// and the model may hold sequences that are not UTF-8, and each caller says what becomes of them.
namespace brevon::text {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One step of decoding: the code point that starts at an offset and its length in bytes. A byte that does not
// start a well-formed sequence (a stray continuation byte, an overlong or truncated sequence, a surrogate)
// decodes as `valid == false` with `value` U+FFFD and length 1, so decoding always moves forward.
struct CodePoint {
    char32_t value;
    std::size_t length;
    bool valid;
};

// Decodes at `offset`, which must be below text.size().
CodePoint decodeAt(std::string_view text, std::size_t offset);

// True when the whole text is well-formed UTF-8 (the empty text is).
bool isValidUTF8(std::string_view text);

// The code points of the text, each byte that is not UTF-8 read as U+FFFD.
std::vector<char32_t> decodeLossy(std::string_view text);

// Replaces every maximal ill-formed subsequence by one U+FFFD, as lossy UTF-8 decoders do.
std::string toValidUTF8(std::string_view bytes);

// Appends the UTF-8 form of a code point; values above U+10FFFF append nothing.
void appendUTF8(std::string& out, char32_t codePoint);
std::string encodeUTF8(char32_t codePoint);
// The UTF-8 form of code points [begin, end).
std::string encodeUTF8(const std::vector<char32_t>& codePoints, std::size_t begin, std::size_t end);

}  // namespace brevon::text
