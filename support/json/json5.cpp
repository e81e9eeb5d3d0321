/*
 * Reads JSON5 text into Json values, trying the strict JSON parser first and falling back to a
 * recursive-descent reader when that fails. The reader moves one cursor, pos_, through the text:
 * readValue looks at the next character and hands over to the object, array, string or number
 * method, and containers call readValue again for their contents. These methods expect the cursor
 * on the first byte of their construct and leave it just past the last one. Whitespace and
 * comments are skipped between tokens by the document and container methods. Errors are thrown as
 * Json5Error with a line and column.
 */
#include "support/json/json5.h"

#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "support/text/utf8.h"

namespace brevon::json {
namespace {

// Holds views of the text and of the source name, not copies, so both must outlive the reader. One
// reader serves one call of document, since the cursor is not rewound.
class Reader {
public:
    Reader(std::string_view text, std::string_view what) : text_(text), what_(what) {}

    Json document() {
        // A UTF-8 byte order mark is whitespace in JSON5.
        if (text_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;
        skipSpace();
        // Text made up only of whitespace and comments also ends here.
        if (atEnd()) fail("empty document");
        Json value = readValue(0);
        skipSpace();
        if (!atEnd()) fail("unexpected text after the value");
        return value;
    }

private:
    std::string_view text_;
    std::string_view what_;
    std::size_t pos_ = 0;

    bool atEnd() const { return pos_ >= text_.size(); }
    // Past the end this gives a NUL character, so loops that look for digits or punctuation stop
    // there without a bounds check. A NUL in the text looks the same, so code that must tell them
    // apart asks atEnd.
    char peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }

    [[noreturn]] void fail(const std::string& message) const { failAt(pos_, message); }

    // Finds the position by rescanning from the start, which costs nothing until an error occurs.
    // Columns count code points from 1, not bytes, by passing over UTF-8 continuation bytes: in
    // {é:? the question mark is at byte offset 4 but in column 4, because é takes two bytes and
    // the offset counts from 0.
    [[noreturn]] void failAt(std::size_t at, const std::string& message) const {
        std::size_t line = 1;
        std::size_t column = 1;
        for (std::size_t i = 0; i < at && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else if ((static_cast<unsigned char>(text_[i]) & 0xC0) != 0x80) {
                ++column;
            }
        }
        throw Json5Error(std::string(what_) + ": " + message + " at line " + std::to_string(line) + ", column " +
                             std::to_string(column),
                         line, column);
    }

    // Decodes the code point at `at` without moving; returns it and its length (0 when invalid).
    std::pair<char32_t, std::size_t> codePointAt(std::size_t at) const {
        const text::CodePoint decoded = text::decodeAt(text_, at);
        if (!decoded.valid) return {0, 0};
        return {decoded.value, decoded.length};
    }

    static bool isSpaceCodePoint(char32_t cp) {
        switch (cp) {
            case '\t':
            case '\n':
            case '\v':
            case '\f':
            case '\r':
            case ' ':
            case 0x00A0:
            case 0x2028:
            case 0x2029:
            case 0xFEFF:
                return true;
            default:
                // Covers the remaining Unicode space separators, such as U+3000. U+2028, U+2029
                // and U+FEFF are listed above because they belong to other categories.
                return cp > 0x7F && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
        }
    }

    // Takes whitespace and comments in any mix until something else appears. A lone slash or an
    // invalid byte is left in place, and the caller reports it as unexpected.
    void skipSpace() {
        while (!atEnd()) {
            char c = peek();
            if (c == '/' && peek(1) == '/') {
                while (!atEnd() && peek() != '\n' && peek() != '\r') ++pos_;
            } else if (c == '/' && peek(1) == '*') {
                std::size_t start = pos_;
                pos_ += 2;
                while (!(peek() == '*' && peek(1) == '/')) {
                    if (atEnd()) failAt(start, "unterminated comment");
                    ++pos_;
                }
                pos_ += 2;
            } else if (static_cast<unsigned char>(c) < 0x80) {
                if (!isSpaceCodePoint(static_cast<unsigned char>(c))) return;
                ++pos_;
            } else {
                auto [cp, n] = codePointAt(pos_);
                if (n == 0 || !isSpaceCodePoint(cp)) return;
                pos_ += n;
            }
        }
    }

    Json readValue(int depth) {
        // `depth` is the number of containers around the value, 0 for the document itself. The
        // limit bounds the recursion through readObject and readArray, which would otherwise grow
        // the stack with the input.
        if (depth > kMaxDepth) fail("nesting too deep");
        char c = peek();
        switch (c) {
            case '{':
                return readObject(depth);
            case '[':
                return readArray(depth);
            case '"':
            case '\'':
                return Json(readString());
            default:
                break;
        }
        if (c == '-' || c == '+' || c == '.' || (c >= '0' && c <= '9')) return readNumber();
        if (startsWord("true")) return Json(true);
        if (startsWord("false")) return Json(false);
        if (startsWord("null")) return Json(nullptr);
        // Unsigned forms only; readNumber handles a leading sign. Non-finite values are accepted
        // on reading, but the JSON writers refuse them with an EncodeError.
        if (startsWord("Infinity")) return Json(std::numeric_limits<double>::infinity());
        if (startsWord("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (atEnd()) fail("unexpected end of document");
        fail(std::string("unexpected character '") + describe(c) + "'");
    }

    static std::string describe(char c) {
        if (static_cast<unsigned char>(c) < 0x20) return "\\x" + std::to_string(static_cast<int>(c));
        return std::string(1, c);
    }

    // Matches whole words and moves the cursor only on a match: null followed by a comma matches,
    // while nullable does not, because the next character could continue an identifier.
    bool startsWord(std::string_view word) {
        if (text_.substr(pos_, word.size()) != word) return false;
        std::size_t end = pos_ + word.size();
        if (end < text_.size() && isIdentifierPart(end)) return false;
        pos_ = end;
        return true;
    }

    bool isIdentifierStart(std::size_t at) const {
        unsigned char c = static_cast<unsigned char>(text_[at]);
        if (c < 0x80) return std::isalpha(c) || c == '_' || c == '$' || c == '\\';
        auto [cp, n] = codePointAt(at);
        if (n == 0) return false;
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
               cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_LO || cat == UTF8PROC_CATEGORY_NL;
    }

    bool isIdentifierPart(std::size_t at) const {
        if (isIdentifierStart(at)) return true;
        unsigned char c = static_cast<unsigned char>(text_[at]);
        if (c < 0x80) return std::isdigit(c);
        auto [cp, n] = codePointAt(at);
        if (n == 0) return false;
        // The zero-width non-joiner and joiner are allowed after the first character, though their
        // category is not in the list below.
        if (cp == 0x200C || cp == 0x200D) return true;
        auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
        return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ND ||
               cat == UTF8PROC_CATEGORY_PC;
    }

    Json readObject(int depth) {
        // Kept so that a missing closing brace is reported where the object opened rather than at
        // the end of the text.
        std::size_t start = pos_;
        ++pos_;  // '{'
        Json object = Json::object();
        skipSpace();
        while (peek() != '}') {
            if (atEnd()) failAt(start, "unterminated object");
            std::string key;
            if (peek() == '"' || peek() == '\'') {
                key = readString();
            } else if (isIdentifierStart(pos_)) {
                // Words such as null or true are accepted as unquoted keys too, because only the
                // characters are checked.
                key = readIdentifier();
            } else {
                fail("expected a key");
            }
            skipSpace();
            if (peek() != ':') fail("expected ':' after key \"" + key + "\"");
            ++pos_;
            skipSpace();
            // Without this test, readValue would report the end of the document instead of the
            // object left open.
            if (atEnd()) failAt(start, "unterminated object");
            // A repeated key replaces the earlier value but keeps its first place: {a:1,b:2,a:3}
            // gives a:3, b:2.
            object[key] = readValue(depth + 1);
            skipSpace();
            // After a comma the loop condition looks for the closing brace again, which is what
            // permits one trailing comma. A second comma fails as a missing key.
            if (peek() == ',') {
                ++pos_;
                skipSpace();
            } else if (peek() != '}') {
                if (atEnd()) failAt(start, "unterminated object");
                fail("expected ',' or '}'");
            }
        }
        ++pos_;
        return object;
    }

    Json readArray(int depth) {
        std::size_t start = pos_;
        ++pos_;  // '['
        Json array = Json::array();
        skipSpace();
        while (peek() != ']') {
            if (atEnd()) failAt(start, "unterminated array");
            // A comma with no element before it, as in [,] or [1,,2], fails in readValue as an
            // unexpected character, while [1,] gives one element.
            array.push_back(readValue(depth + 1));
            skipSpace();
            if (peek() == ',') {
                ++pos_;
                skipSpace();
            } else if (peek() != ']') {
                if (atEnd()) failAt(start, "unterminated array");
                fail("expected ',' or ']'");
            }
        }
        ++pos_;
        return array;
    }

    static void appendUtf8(std::string& out, char32_t cp) { text::appendUTF8(out, cp); }

    // Reads exactly `digits` digits, so 41 gives 4 * 16 + 1 = 65. The end of the text fails as
    // well, since peek then gives a NUL, which is no digit.
    unsigned readHex(std::size_t digits) {
        unsigned value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            char c = peek();
            int d = (c >= '0' && c <= '9')   ? c - '0'
                    : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                             : -1;
            if (d < 0) fail("invalid hexadecimal escape");
            value = value * 16 + static_cast<unsigned>(d);
            ++pos_;
        }
        return value;
    }

    // After "\u": one escape, combining a surrogate pair when a low surrogate follows.
    char32_t readUnicodeEscape() {
        std::size_t start = pos_ - 2;
        unsigned unit = readHex(4);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (peek() == '\\' && peek(1) == 'u') {
                std::size_t save = pos_;
                pos_ += 2;
                unsigned low = readHex(4);
                if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                pos_ = save;
            }
            failAt(start, "unpaired surrogate in \\u escape");
        }
        // A low surrogate cannot come first, and a surrogate on its own has no valid UTF-8 form to
        // append.
        if (unit >= 0xDC00 && unit <= 0xDFFF) failAt(start, "unpaired surrogate in \\u escape");
        return unit;
    }

    std::string readString() {
        std::size_t start = pos_;
        char quote = peek();
        ++pos_;
        std::string out;
        while (true) {
            if (atEnd()) failAt(start, "unterminated string");
            char c = peek();
            // Only the quote that opened the string closes it, so the other kind can appear inside
            // unescaped.
            if (c == quote) {
                ++pos_;
                return out;
            }
            if (c == '\n' || c == '\r') fail("line break inside a string");
            if (c != '\\') {
                std::size_t n = 1;
                if (static_cast<unsigned char>(c) >= 0x80) {
                    // Raw characters are checked and then copied whole, bytes unchanged, so
                    // malformed UTF-8 never reaches the result.
                    n = codePointAt(pos_).second;
                    if (n == 0) fail("invalid UTF-8 in string");
                }
                out.append(text_.substr(pos_, n));
                pos_ += n;
                continue;
            }
            ++pos_;
            if (atEnd()) failAt(start, "unterminated string");
            char e = peek();
            ++pos_;
            switch (e) {
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'v':
                    out.push_back('\v');
                    break;
                case '0':
                    // \0 gives a NUL character only when no digit follows; \01 would read as an
                    // octal escape.
                    if (peek() >= '0' && peek() <= '9') fail("octal escapes are not allowed");
                    out.push_back('\0');
                    break;
                case 'x':
                    // The two digits name a code point, not a raw byte: \xE9 appends é as the two
                    // bytes C3 A9.
                    appendUtf8(out, readHex(2));
                    break;
                case 'u':
                    appendUtf8(out, readUnicodeEscape());
                    break;
                case '\r':
                    // CR LF counts as one line break, so both are dropped.
                    if (peek() == '\n') ++pos_;  // line continuation
                    break;
                case '\n':
                    break;  // line continuation
                default:
                    if (e >= '1' && e <= '9') fail("octal escapes are not allowed");
                    if (static_cast<unsigned char>(e) >= 0x80) {
                        // An escaped non-ASCII character stands for itself; U+2028/U+2029 continue the line.
                        auto [cp, n] = codePointAt(pos_ - 1);
                        if (n == 0) fail("invalid UTF-8");
                        // The lead byte was already consumed as `e`, so a three-byte character
                        // needs two more steps.
                        pos_ += n - 1;
                        if (cp != 0x2028 && cp != 0x2029) appendUtf8(out, cp);
                    } else {
                        out.push_back(e);
                    }
            }
        }
    }

    // The caller has already seen a valid first character, so the key is not empty. Digits and
    // combining marks are accepted only from the second character on.
    std::string readIdentifier() {
        std::string out;
        bool first = true;
        while (!atEnd() && (first ? isIdentifierStart(pos_) : isIdentifierPart(pos_))) {
            if (peek() == '\\') {
                if (peek(1) != 'u') fail("invalid escape in key");
                pos_ += 2;
                appendUtf8(out, readUnicodeEscape());
            } else {
                // The loop condition has already rejected invalid UTF-8, so the length is at least
                // 1 and the cursor moves on.
                std::size_t n = static_cast<unsigned char>(peek()) < 0x80 ? 1 : codePointAt(pos_).second;
                out.append(text_.substr(pos_, n));
                pos_ += n;
            }
            first = false;
        }
        return out;
    }

    // Takes an optional sign, then Infinity, NaN, hexadecimal or decimal digits. Integers that fit
    // 64 bits stay exact; larger ones and anything with a point or exponent become doubles.
    Json readNumber() {
        std::size_t start = pos_;
        bool negative = false;
        if (peek() == '+' || peek() == '-') {
            negative = peek() == '-';
            ++pos_;
        }
        if (startsWord("Infinity")) {
            return Json(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        }
        if (startsWord("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
        if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
            pos_ += 2;
            std::size_t digitsStart = pos_;
            while (std::isxdigit(static_cast<unsigned char>(peek()))) ++pos_;
            if (pos_ == digitsStart) fail("expected hexadecimal digits");
            checkNumberEnd();
            // strtoull sets errno on overflow but does not clear it on success, so an old value
            // would look like an overflow.
            errno = 0;
            std::string digits(text_.substr(digitsStart, pos_ - digitsStart));
            unsigned long long value = std::strtoull(digits.c_str(), nullptr, 16);
            // More than 64 bits of hexadecimal digits are read again as a double, giving up
            // exactness for range.
            if (errno == ERANGE)
                return Json(negative ? -std::strtod(("0x" + digits).c_str(), nullptr)
                                     : std::strtod(("0x" + digits).c_str(), nullptr));
            return integer(negative, value);
        }
        std::size_t intStart = pos_;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        std::size_t intDigits = pos_ - intStart;
        // 01 fails, while 0 and 0.5 pass because their integer part is a single digit.
        if (intDigits > 1 && text_[intStart] == '0') failAt(intStart, "leading zeros are not allowed");
        bool isFloat = false;
        std::size_t fracDigits = 0;
        if (peek() == '.') {
            isFloat = true;
            ++pos_;
            std::size_t fracStart = pos_;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
            fracDigits = pos_ - fracStart;
        }
        // One side of the point may be empty, as in .5 or 5., but a bare point or sign is no
        // number.
        if (intDigits == 0 && fracDigits == 0) failAt(start, "invalid number");
        if (peek() == 'e' || peek() == 'E') {
            // An exponent alone makes a double, so 1e3 is stored as 1000.0; convert still reads it
            // as an integer where one is asked for.
            isFloat = true;
            ++pos_;
            if (peek() == '+' || peek() == '-') ++pos_;
            std::size_t expStart = pos_;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
            if (pos_ == expStart) fail("expected exponent digits");
        }
        checkNumberEnd();
        std::string literal(text_.substr(start, pos_ - start));
        if (literal[0] == '+') literal.erase(0, 1);
        if (!isFloat) {
            errno = 0;
            std::string digits(text_.substr(intStart, intDigits));
            unsigned long long value = std::strtoull(digits.c_str(), nullptr, 10);
            bool fits =
                errno != ERANGE &&
                (!negative || value <= static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1);
            if (fits) return integer(negative, value);
        }
        // Also takes decimal integers too large for 64 bits, such as 18446744073709551616. A
        // literal beyond the range of a double, such as 1e999, gives infinity.
        return Json(std::strtod(literal.c_str(), nullptr));
    }

    // Refuses a number that runs straight into a name: 12px fails at the p instead of leaving px
    // for the caller.
    void checkNumberEnd() {
        if (!atEnd() && (isIdentifierStart(pos_) || std::isdigit(static_cast<unsigned char>(peek())))) {
            fail("invalid number");
        }
    }

    static Json integer(bool negative, unsigned long long value) {
        // Non-negative integers are stored as unsigned, as the strict parser does, so the full
        // 64-bit range is available.
        if (!negative) return Json(static_cast<std::uint64_t>(value));
        // -0 becomes integer zero and loses its sign; -0.0 goes through strtod and keeps it.
        if (value == 0) return Json(static_cast<std::int64_t>(0));
        // Only hexadecimal input gets here, as with -0xFFFFFFFFFFFFFFFF; readNumber has already
        // sent such decimal values to strtod.
        if (value > static_cast<unsigned long long>(std::numeric_limits<int64_t>::max()) + 1) {
            return Json(-static_cast<double>(value));
        }
        // The subtraction wraps in unsigned arithmetic and the cast gives the negative value. This
        // also works for 2^63, which could not be negated as a signed number because it does not
        // fit one.
        return Json(static_cast<std::int64_t>(0 - value));
    }
};

}  // namespace

Json parseJSON5(std::string_view text, std::string_view what) {
    // Plain JSON takes the strict parser's fast path, so it gives exactly the strict parser's values.
    try {
        return parse(text, what);
    } catch (const DecodeError&) {
        // The strict parser's error is dropped, so text that is wrong in both forms is reported
        // with the reader's line and column. Text refused for its nesting is read again too, which
        // is why the reader has its own depth check.
        return Reader(text, what).document();
    }
}

}  // namespace brevon::json
