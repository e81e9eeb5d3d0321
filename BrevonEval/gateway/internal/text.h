#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brevon::gateway::internal {

// A decimal integer: an optional leading "+" or "-", then digits only, within the signed 64-bit range.
std::optional<std::int64_t> parseDecimalInt64(std::string_view text);

}  // namespace brevon::gateway::internal
