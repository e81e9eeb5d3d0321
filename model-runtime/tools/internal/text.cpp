#include "model-runtime/tools/internal/text.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <utf8proc.h>

#include <cstdint>

#include "support/check.h"

namespace brevon::tools::internal {

namespace {

bool isSpaceSeparatorOrTab(std::uint32_t c) {
    return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point starting at `pos` and its length in bytes; length 0 for invalid UTF-8.
std::pair<std::uint32_t, std::size_t> decodeAt(std::string_view text, std::size_t pos) {
    utf8proc_int32_t codepoint = 0;
    const auto length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                         static_cast<utf8proc_ssize_t>(text.size() - pos), &codepoint);
    if (length <= 0) return {0, 0};
    return {static_cast<std::uint32_t>(codepoint), static_cast<std::size_t>(length)};
}

template <class Predicate>
std::string_view trim(std::string_view text, Predicate strip) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto [codepoint, length] = decodeAt(text, begin);
        if (length == 0 || !strip(codepoint)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const auto [codepoint, length] = decodeAt(text, start);
        if (length != end - start || !strip(codepoint)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string_view trimSpacesAndTabs(std::string_view text) { return trim(text, isSpaceSeparatorOrTab); }

std::string asciiLower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
}

std::string removeAll(std::string_view text, std::string_view what) { return replaceAll(text, what, {}); }

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string result;
    result.reserve(text.size());
    std::size_t pos = 0;
    for (auto hit = text.find(from); hit != std::string_view::npos; hit = text.find(from, pos)) {
        result.append(text.substr(pos, hit - pos));
        result.append(to);
        pos = hit + from.size();
    }
    result.append(text.substr(pos));
    return result;
}

bool isIdentifier(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto [codepoint, length] = decodeAt(text, pos);
        if (length == 0) return false;
        pos += length;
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

struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, bool dotAll) : code_(std::make_unique<Code>()) {
    std::uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
    if (dotAll) options |= PCRE2_DOTALL;
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    BREVON_CHECK(code_->code != nullptr, "tool-call pattern does not compile");
}

Regex::~Regex() = default;

std::optional<Regex::Match> Regex::search(std::string_view subject, std::size_t start) const {
    if (start > subject.size()) return std::nullopt;
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code_->code, nullptr), &pcre2_match_data_free);
    if (!data) return std::nullopt;
    const int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start, 0,
                               data.get(), nullptr);
    if (rc <= 0) return std::nullopt;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    Match match(pairs);
    for (std::uint32_t i = 0; i < pairs && i < static_cast<std::uint32_t>(rc); ++i) {
        if (ovector[2 * i] == PCRE2_UNSET) continue;
        match[i] = Group{ovector[2 * i], ovector[2 * i + 1], true};
    }
    return match;
}

}  // namespace brevon::tools::internal
