#include "BrevonComposition/retrieval/internal/dot.h"

#include <bit>
#include <cstring>

namespace brevon::retrieval::internal {

static_assert(std::endian::native == std::endian::little, "index floats are read as stored (little-endian)");

__attribute__((target_clones("avx2", "default"))) float dotProduct(const float* a, const std::uint8_t* b,
                                                                   std::size_t count) {
    float sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        float value;
        std::memcpy(&value, b + 4 * i, 4);
        sum += a[i] * value;
    }
    return sum;
}

}  // namespace brevon::retrieval::internal
