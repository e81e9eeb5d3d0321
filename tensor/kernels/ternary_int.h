#pragma once

// The ternary product on activations rounded to 8 bits per row, with integer sums: the form the ternary
// layers run in. A scalar reference and AVX2 / AVX-512 variants are chosen like the other kernels
// (kernels.h); every variant gives the same numbers, bit for bit.

#include <cstdint>
#include <span>

#include "tensor/kernels/kernels.h"

namespace tensor::kernels {

// The packed layout is that of ternaryMatmul (kernels.h): byte [r, c] holds the 2-bit codes of outputs r,
// r + Q, r + 2Q and r + 3Q (Q = outFeatures / 4), weight = code − 1 (code 3 counts as +2).
//
// Each input row m is rounded on its own, whatever else shares the call, so any batching of rows gives
// the same result per row. With a = max_c |x[m, c]| and s = 127 / a in float32:
//   q[c] = round-to-nearest-even(x[m, c] · s), clamped to [−127, 127],
//   n[o] = Σ_c q[c] · (code(o, c) − 1)                    (exact, in integers),
//   y[m, o] = float32(n[o] · (a / 127), in float64) · scale.
// So |y − scale · Σ_c x·w| ≤ |scale| · (a / 254) · Σ_c |w| plus float32 rounding. A row of zeros gives
// 0 · scale. A row whose a is infinite or NaN, or whose s overflows, takes ternaryMatmul's float32
// formula instead (the infinities and NaNs that formula gives). x float32 M × inFeatures, row stride ldx; y float32,
// row stride ldy. Both widths must be positive multiples of 4 (brevon::Error otherwise). The packed rows are spread
// over the worker pool.
void ternaryMatmulInt8(const float* x, int64_t M, int64_t ldx, const uint8_t* packed, int64_t inFeatures,
                       int64_t outFeatures, float scale, float* y, int64_t ldy, Isa isa = activeIsa());

// One of several products of the same input: packed codes [outFeatures / 4, inFeatures], the result y
// with row stride ldy.
struct TernaryTask {
    const uint8_t* packed = nullptr;
    int64_t outFeatures = 0;
    float scale = 1.0f;
    float* y = nullptr;
    int64_t ldy = 0;
};

// The products of x by every task's matrix in one pass over the worker pool, x's rows rounded once; each
// task's result equals ternaryMatmulInt8 of x with that matrix alone.
void ternaryMatmulInt8(const float* x, int64_t M, int64_t ldx, int64_t inFeatures, std::span<const TernaryTask> tasks,
                       Isa isa = activeIsa());

}  // namespace tensor::kernels
