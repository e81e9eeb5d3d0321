#pragma once

#include <string_view>

// Always-on checks for programmer errors (a wrong call order, an impossible state, an operation a class does
// not support). They stop the process with a fixed message; failures that input can cause are reported with
// typed exceptions (support/error.h) instead.

namespace brevon::detail {
// `condition` is null for BREVON_FATAL.
[[noreturn]] void checkFailed(const char* condition, std::string_view message, const char* file, int line) noexcept;
}  // namespace brevon::detail

#define BREVON_CHECK(condition, message)                                              \
    do {                                                                              \
        if (!(condition)) [[unlikely]] {                                              \
            ::brevon::detail::checkFailed(#condition, (message), __FILE__, __LINE__); \
        }                                                                             \
    } while (false)

// The unconditional form, for code that must not be reached.
#define BREVON_FATAL(message) ::brevon::detail::checkFailed(nullptr, (message), __FILE__, __LINE__)
