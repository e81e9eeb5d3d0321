#include "support/check.h"

#include <cstdio>
#include <cstdlib>

namespace brevon::detail {

void checkFailed(const char* condition, const char* message, const char* file, int line) noexcept {
    std::fprintf(stderr, "fatal: %s (%s) at %s:%d\n", message, condition, file, line);
    std::fflush(stderr);
    std::abort();
}

}  // namespace brevon::detail
