/*
 * Cleans secrets and looks up environment variables and build settings, returning strings that own
 * their text.
 */
#include "support/config/config.h"

#include <cstdlib>
#include <utility>

#include "support/text/trim.h"

namespace brevon::config {

std::optional<std::string> normalizeSecret(std::string_view text) {
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
    // Tested after trimming, so " REPLACE_WITH_X\n" is absent too; the prefix match is
    // case-sensitive.
    if (trimmed.empty() || trimmed.starts_with("REPLACE_WITH_")) return std::nullopt;
    return std::string(trimmed);
}

std::optional<std::string> environmentValue(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer from
    // getenv.
    return std::string(value);
}

std::string resolveBuildSetting(std::string_view compiled, const char* environmentName, std::string_view fallback) {
    if (!compiled.empty()) return std::string(compiled);
    if (auto value = environmentValue(environmentName); value && !value->empty()) return *std::move(value);
    return std::string(fallback);
}

}  // namespace brevon::config
