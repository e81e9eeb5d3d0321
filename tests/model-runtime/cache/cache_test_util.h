#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "tensor/array.h"
#include "tensor/ops.h"

namespace brevon::runtime::testing {

// [B, H, S, D] float32 whose element at sequence position s is `first + s` (every head and feature), so a
// returned buffer shows which token sits where.
inline tensor::Array positions(int S, int first = 0, int B = 1, int H = 1, int D = 2) {
    std::vector<float> v;
    v.reserve(static_cast<size_t>(B) * H * S * D);
    for (int b = 0; b < B; ++b)
        for (int h = 0; h < H; ++h)
            for (int s = 0; s < S; ++s)
                for (int d = 0; d < D; ++d) v.push_back(static_cast<float>(first + s));
    return tensor::Array(v, {B, H, S, D});
}

// The token numbers along axis 2 (read from batch 0, head 0, feature 0).
inline std::vector<int> tokenOrder(const tensor::Array& a) {
    std::vector<int> out;
    tensor::Array row = tensor::index(a, {0, 0, tensor::Slice{}, 0});
    for (float f : row.toVector<float>()) out.push_back(static_cast<int>(f));
    return out;
}

// Deterministic normal values.
inline tensor::Array randomNormal(const tensor::Shape& shape, uint32_t seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (float& f : v) f = dist(gen);
    return tensor::Array(v, shape);
}

inline float maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
    return tensor::max(tensor::abs(a.astype(tensor::float32) - b.astype(tensor::float32))).item<float>();
}

}  // namespace brevon::runtime::testing
