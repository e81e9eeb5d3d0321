#pragma once

// The per-variant pieces of the 8-bit ternary product (ternary_int.h), one table per instruction set.
// Every piece is exact (a maximum, a correctly rounded product, integer sums), so all variants agree.

#include <cstdint>

namespace tensor::kernels::internal {

struct TernaryIntKernels {
    // max |x[c]| over n elements; NaN when any element is NaN.
    float (*absMax)(const float* x, int64_t n);
    // q[c] = round-to-nearest-even(x[c] · s) clamped to [−127, 127] for finite x[c] · s; returns Σ q.
    int32_t (*roundRow)(const float* x, int64_t n, float s, int8_t* q);
    // For input rows m < M of q (row m at q + m·ldq, K columns, |q| ≤ 127) and packed rows r in [r0, r1)
    // of w (row r at w + r·K): sums[m·lds + 4·(r − r0) + j] = Σ_c q[m, c] · code_j(r, c), the raw codes
    // 0–3 at bit pair j (the caller subtracts the row's activation sum to turn codes into weights).
    void (*rows)(const int8_t* q, int64_t M, int64_t ldq, const uint8_t* w, int64_t K, int64_t r0, int64_t r1,
                 int32_t* sums, int64_t lds);
};

const TernaryIntKernels& ternaryIntAvx2();
const TernaryIntKernels& ternaryIntAvx512();

}  // namespace tensor::kernels::internal
