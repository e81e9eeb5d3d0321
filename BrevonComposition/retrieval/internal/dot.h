#pragma once

#include <cstddef>
#include <cstdint>

namespace brevon::retrieval::internal {

// The inner product of `count` floats of `a` with `count` little-endian floats stored at `b` (no alignment
// needed), summed in order in single precision. Compiled for AVX2 and a default target, without fast-math.
float dotProduct(const float* a, const std::uint8_t* b, std::size_t count);

}  // namespace brevon::retrieval::internal
