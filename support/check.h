#pragma once

// Always-on checks for programmer errors (a wrong call order, an impossible state). They abort with a
// fixed message; failures that input can cause are reported with typed exceptions instead.

namespace brevon::detail {
[[noreturn]] void checkFailed(const char* condition, const char* message, const char* file, int line) noexcept;
}  // namespace brevon::detail

#define BREVON_CHECK(condition, message)                                               \
    do {                                                                               \
        if (!(condition)) [[unlikely]] {                                               \
            ::brevon::detail::checkFailed(#condition, (message), __FILE__, __LINE__); \
        }                                                                              \
    } while (false)
