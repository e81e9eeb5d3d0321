#pragma once

// The float product of activations with affine-quantized weights, and the bound of what the low-bit
// kernels' rounding of the activations may change in each output (shared by the kernel tests).

#include <algorithm>
#include <cmath>
#include <vector>

#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/kernels.h"

namespace tensor::kernels {

// A float product with the dequantized weights, and for every output the bound of what rounding the
// activations can change: Σ over groups of |scale| · c · Σ |x − x̂|, where x̂ rounds x to the group's step
// max|x| / L (the levels the variant of `isa` rounds to: 32767, the table levels of 1-bit formats that go
// through tables, 127 for byte activations) and c is the largest code, 2^bits − 1 (1 to 3 bits), or its
// distance from the centre the 4- and 8-bit kernels sum around, 2^(bits − 1).
struct LowBitOracle {
    std::vector<float> y, bound;
    std::vector<float> magnitude;  // Σ |x · w| of each output: the scale of float rounding in its sum
};

inline LowBitOracle lowBitOracle(const std::vector<float>& x, int64_t M, const QMatrix& w, Isa isa) {
    const int64_t N = w.rows, K = w.cols, gs = w.format.groupSize, G = K / gs;
    const int bits = w.format.bits;
    const double codeSpan = bits >= 4 ? double(1 << (bits - 1)) : double((1 << bits) - 1);
    std::vector<float> deq(static_cast<size_t>(N * K)), scales(static_cast<size_t>(N * G));
    dequantize(w, 0, N, deq.data(), Elem::f32, K, Isa::reference);
    convert(w.scales, w.scaleType, scales.data(), Elem::f32, N * G, Isa::reference);
    std::vector<double> err(static_cast<size_t>(M * G), 0.0);
    const float levels = internal::lowBitLevels(bits, gs, isa);
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            const float* xg = x.data() + m * K + g * gs;
            float amax = 0.0f;
            for (int64_t k = 0; k < gs; ++k) amax = std::max(amax, std::fabs(xg[k]));
            const float step = amax / levels;
            for (int64_t k = 0; k < gs && step > 0.0f; ++k)
                err[static_cast<size_t>(m * G + g)] += std::fabs(xg[k] - step * std::nearbyint(xg[k] / step));
        }
    LowBitOracle o;
    o.y.resize(static_cast<size_t>(M * N));
    o.bound.resize(o.y.size());
    o.magnitude.resize(o.y.size());
    for (int64_t m = 0; m < M; ++m)
        for (int64_t n = 0; n < N; ++n) {
            double acc = 0.0, bound = 0.0, mag = 0.0;
            for (int64_t k = 0; k < K; ++k) {
                const double t =
                    static_cast<double>(x[static_cast<size_t>(m * K + k)]) * deq[static_cast<size_t>(n * K + k)];
                acc += t;
                mag += std::fabs(t);
            }
            for (int64_t g = 0; g < G; ++g)
                bound +=
                    std::fabs(scales[static_cast<size_t>(n * G + g)]) * codeSpan * err[static_cast<size_t>(m * G + g)];
            o.y[static_cast<size_t>(m * N + n)] = static_cast<float>(acc);
            o.magnitude[static_cast<size_t>(m * N + n)] = static_cast<float>(mag);
            // float32 accumulation of the group terms on top.
            o.bound[static_cast<size_t>(m * N + n)] = static_cast<float>(bound * 1.01 + 1e-5 * mag + 1e-5);
        }
    return o;
}

}  // namespace tensor::kernels
