#pragma once

// What the kernel tests share: the variants this CPU runs and seeded random inputs.

#include <cstdint>
#include <random>
#include <vector>

#include "tensor/kernels/kernels.h"

namespace tensor::kernels::testing {

// The reference and every SIMD variant this CPU supports.
inline std::vector<Isa> variants() {
    std::vector<Isa> out;
    for (Isa isa : {Isa::reference, Isa::avx2, Isa::avx512})
        if (isaSupported(isa)) out.push_back(isa);
    return out;
}

inline std::vector<float> randomFloats(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(lo, hi);
    std::vector<float> v(n);
    for (auto& x : v) x = dist(rng);
    return v;
}

}  // namespace tensor::kernels::testing
