#pragma once

#include <string_view>

namespace brevon::runtime::internal {

// Stops the process with a fixed message on standard error: the reaction to a programming error (an
// operation that a cache class does not support, an impossible state).
[[noreturn]] void fatalError(std::string_view message) noexcept;

}  // namespace brevon::runtime::internal
