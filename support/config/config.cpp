#include "support/config/config.h"

#include <utf8proc.h>

#include <cstdlib>
#include <utility>

namespace brevon::config {

namespace {

bool isWhitespaceOrNewline(utf8proc_int32_t codePoint) {
    if (codePoint == 0x09 || (codePoint >= 0x0a && codePoint <= 0x0d) || codePoint == 0x85) return true;
    const utf8proc_category_t category = utf8proc_category(codePoint);
    return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

}  // namespace

std::string_view trimWhitespaceAndNewlines(std::string_view text) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        utf8proc_int32_t codePoint = 0;
        utf8proc_ssize_t length =
            utf8proc_iterate(bytes + at, static_cast<utf8proc_ssize_t>(text.size() - at), &codePoint);
        // A byte that is not UTF-8 is kept, like any other non-space character.
        const bool space = length > 0 && isWhitespaceOrNewline(codePoint);
        if (length <= 0) length = 1;
        if (!space) {
            if (begin == text.size()) begin = at;
            end = at + static_cast<std::size_t>(length);
        }
        at += static_cast<std::size_t>(length);
    }
    if (begin == text.size()) return text.substr(0, 0);
    return text.substr(begin, end - begin);
}

std::optional<std::string> normalizeSecret(std::string_view text) {
    const std::string_view trimmed = trimWhitespaceAndNewlines(text);
    if (trimmed.empty() || trimmed.starts_with("REPLACE_WITH_")) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

std::string resolveBuildSetting(std::string_view compiled, const char* environmentName, std::string_view fallback) {
    if (!compiled.empty()) return std::string(compiled);
    if (auto value = environmentValue(environmentName); value && !value->empty()) return *std::move(value);
    return std::string(fallback);
}

}  // namespace brevon::config
