/*
 * Small text helpers for reading tool calls: case folding, replacement and an identifier check.
 * Only the identifier check decodes UTF-8; the others work on bytes.
 */
#include "model-runtime/tools/internal/text.h"

#include <utf8proc.h>

#include "support/text/utf8.h"

namespace brevon::tools::internal {

std::string asciiLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        // Changes A to Z only, so bytes of multi-byte characters stay intact and the length is
        // kept.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string removeAll(std::string_view text, std::string_view what) { return replaceAll(text, what, {}); }

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    // An empty pattern would match at every position without moving pos, and the loop would never
    // end.
    if (from.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        result.append(text.substr(pos, hit - pos));
        result.append(to);
        // Resumes after the match, and joined text is not searched again: removing "ab" from
        // "aabb" leaves "ab".
        pos = hit + from.size();
    }
    result.append(text.substr(pos));
    return result;
}

bool isIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const text::CodePoint decoded = text::decodeAt(text, pos);
        if (!decoded.valid) return false;
        // Advances before the category test, so each continue already stands at the next
        // character.
        pos += decoded.length;
        const char32_t codepoint = decoded.value;
        if (codepoint == '_') continue;
        switch (utf8proc_category(static_cast<utf8proc_int32_t>(codepoint))) {
            case UTF8PROC_CATEGORY_LU:
            case UTF8PROC_CATEGORY_LL:
            case UTF8PROC_CATEGORY_LT:
            case UTF8PROC_CATEGORY_LM:
            case UTF8PROC_CATEGORY_LO:
            case UTF8PROC_CATEGORY_ND:
                continue;
            default:
                return false;
        }
    }
    return true;
}

}  // namespace brevon::tools::internal
