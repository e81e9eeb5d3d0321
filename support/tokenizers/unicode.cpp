/*
 * Classifies code points by their utf8proc general category, normalises UTF-8 text, and maps bytes
 * to visible characters and back for byte-level BPE. The classifiers and the normaliser keep no
 * state. Both directions of the byte mapping come from one pair of tables, filled together on
 * first use and only read afterwards.
 */
#include "support/tokenizers/unicode.h"

#include <utf8proc.h>

#include <cstdlib>
#include <memory>
#include <unordered_map>

namespace brevon::tokenizers::unicode {

bool isPunctuation(char32_t cp) {
    // These ranges catch ASCII characters outside the P* categories: '$' (36) is a currency symbol
    // to Unicode, yet counts as punctuation here.
    if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) || (cp >= 123 && cp <= 126)) {
        return true;
    }
    switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
        case UTF8PROC_CATEGORY_PC:
        case UTF8PROC_CATEGORY_PD:
        case UTF8PROC_CATEGORY_PS:
        case UTF8PROC_CATEGORY_PE:
        case UTF8PROC_CATEGORY_PI:
        case UTF8PROC_CATEGORY_PF:
        case UTF8PROC_CATEGORY_PO:
            return true;
        default:
            return false;
    }
}

bool isControl(char32_t cp) {
    // These three are category Cc, so they must be let through before the category test.
    if (cp == '\t' || cp == '\n' || cp == '\r') return false;
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF || cat == UTF8PROC_CATEGORY_CN ||
           cat == UTF8PROC_CATEGORY_CO;
}

// Covers ideograph blocks only: kana such as U+3042 and Hangul syllables give false.
bool isCjk(char32_t cp) {
    return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) || (cp >= 0x20000 && cp <= 0x2A6DF) ||
           (cp >= 0x2A700 && cp <= 0x2B73F) || (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
           (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

bool isMark(char32_t cp) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_MC || cat == UTF8PROC_CATEGORY_ME;
}

bool isAlphanumeric(char32_t cp) {
    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
    switch (cat) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
        case UTF8PROC_CATEGORY_ND:
        case UTF8PROC_CATEGORY_NL:
        case UTF8PROC_CATEGORY_NO:
            return true;
        default:
            return false;
    }
}

std::string normalize(std::string_view text, int options) {
    utf8proc_uint8_t* result = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                          static_cast<utf8proc_ssize_t>(text.size()), &result, static_cast<utf8proc_option_t>(options));
    if (n < 0) {
        // Invalid UTF-8: normalise the lossy-decoded text instead of failing the whole encode.
        std::string valid = text::toValidUTF8(text);
        // If repair changed nothing, the failure had another cause; returning the text as it is
        // stops endless recursion on the same input.
        if (valid == text) return std::string(text);
        return normalize(valid, options);
    }
    // utf8proc_map allocates the result with malloc, so it needs free, even if building the string
    // throws.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owner(result, &std::free);
    return std::string(reinterpret_cast<const char*>(result), static_cast<std::size_t>(n));
}

namespace {

struct ByteLevelTables {
    std::array<std::string, 256> chars;
    std::unordered_map<char32_t, int> bytes;

    ByteLevelTables() {
        std::array<char32_t, 256> map{};
        std::array<bool, 256> direct{};
        for (int b = '!'; b <= '~'; ++b) direct[static_cast<std::size_t>(b)] = true;
        for (int b = 0xA1; b <= 0xAC; ++b) direct[static_cast<std::size_t>(b)] = true;
        for (int b = 0xAE; b <= 0xFF; ++b) direct[static_cast<std::size_t>(b)] = true;
        // Bytes not marked direct take code points from 256 in byte order. Bytes 0 to 32 come
        // first, so space (32) becomes 256 + 32 = U+0120; the last, 0xAD, becomes U+0143.
        char32_t extra = 256;
        for (int b = 0; b < 256; ++b) {
            map[static_cast<std::size_t>(b)] = direct[static_cast<std::size_t>(b)] ? static_cast<char32_t>(b) : extra++;
        }
        for (int b = 0; b < 256; ++b) {
            chars[static_cast<std::size_t>(b)] = text::encodeUTF8(map[static_cast<std::size_t>(b)]);
            bytes[map[static_cast<std::size_t>(b)]] = b;
        }
    }
};

const ByteLevelTables& tables() {
    // A function-local static is initialised once even when several threads make the first call.
    static const ByteLevelTables t;
    return t;
}

}  // namespace

const std::array<std::string, 256>& byteLevelChars() { return tables().chars; }

// A plain space gives -1, because byte 32 is written as U+0120.
int byteLevelByte(char32_t cp) {
    const auto& bytes = tables().bytes;
    auto it = bytes.find(cp);
    return it == bytes.end() ? -1 : it->second;
}

}  // namespace brevon::tokenizers::unicode
