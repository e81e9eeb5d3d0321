/*
 * Prints one line about a failed check to stderr and aborts the process.
 */
#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace brevon::detail {

void checkFailed(const char* condition, std::string_view message, const char* file, int line) noexcept {
    // `%.*s` takes its length as an int; the message needs one because a string_view may lack a
    // terminating null.
    const int length = static_cast<int>(message.size());
    if (condition) {
        std::fprintf(stderr, "fatal: %.*s (%s) at %s:%d\n", length, message.data(), condition, file, line);
    } else {
        std::fprintf(stderr, "fatal: %.*s at %s:%d\n", length, message.data(), file, line);
    }
    std::fflush(stderr);
    std::abort();
}

}  // namespace brevon::detail
