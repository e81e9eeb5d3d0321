#pragma once

// Secrets, environment variables and build settings.

#include <optional>
#include <string>
#include <string_view>

namespace brevon::config {

// A secret from a file, an option or the environment: trimmed; absent when nothing is left or when it is a
// placeholder beginning with "REPLACE_WITH_".
std::optional<std::string> normalizeSecret(std::string_view text);

// The variable's value, untouched (an empty value is present); absent when it is not set.
std::optional<std::string> environmentValue(const char* name);

// A value fixed at build time: `compiled` when it is not empty, else the environment variable when it is set
// and not empty (untrimmed, placeholders included), else `fallback`.
std::string resolveBuildSetting(std::string_view compiled, const char* environmentName, std::string_view fallback);

}  // namespace brevon::config
