#pragma once

// What the kernel tests share: the variants this CPU runs, seeded random inputs and quantized matrices.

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

// A quantized matrix with its storage.
struct Quantized {
    std::vector<uint32_t> packed;
    std::vector<uint8_t> scales, biases;
    QMatrix m;
};

inline Quantized quantizeMatrix(const std::vector<float>& w, int64_t rows, int64_t cols, QuantFormat f,
                                Elem scaleType) {
    Quantized q;
    if (f.mode != QuantMode::affine) scaleType = Elem::u8;
    const int64_t groups = rows * cols / f.groupSize;
    q.packed.resize(static_cast<size_t>(rows * cols * f.bits / 32));
    q.scales.resize(static_cast<size_t>(groups) * elemSize(scaleType));
    if (f.mode == QuantMode::affine) q.biases.resize(q.scales.size());
    quantize(w.data(), rows, cols, f, scaleType, q.packed.data(), q.scales.data(),
             q.biases.empty() ? nullptr : q.biases.data());
    q.m = QMatrix{
        q.packed.data(), q.scales.data(), q.biases.empty() ? nullptr : q.biases.data(), scaleType, f, rows, cols};
    return q;
}

}  // namespace tensor::kernels::testing
