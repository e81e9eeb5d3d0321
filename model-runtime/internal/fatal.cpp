/*
 * Writes a message to standard error and aborts the process.
 */
#include "model-runtime/internal/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace brevon::runtime::internal {

void fatalError(std::string_view message) noexcept {
    // The length is passed explicitly because a string_view need not be null-terminated.
    std::fprintf(stderr, "Fatal error: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace brevon::runtime::internal
