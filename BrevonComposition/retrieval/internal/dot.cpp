#include "BrevonComposition/retrieval/internal/dot.h"

#include <bit>
#include <cstring>

namespace brevon::retrieval::internal {

static_assert(std::endian::native == std::endian::little, "index floats are read as stored (little-endian)");

// The clones are chosen by an ifunc resolver, which the dynamic loader runs before a sanitizer's runtime has
// started; an instrumented resolver crashes there, so sanitized builds keep the one plain version.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define BREVON_DOT_CLONES
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
#define BREVON_DOT_CLONES
#endif
#endif
#ifndef BREVON_DOT_CLONES
#define BREVON_DOT_CLONES __attribute__((target_clones("avx2", "default")))
#endif

BREVON_DOT_CLONES float dotProduct(const float* a, const std::uint8_t* b, std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, b + 4 * i, 4);
        sum += a[i] * value;
    }
    return sum;
}

}  // namespace brevon::retrieval::internal
