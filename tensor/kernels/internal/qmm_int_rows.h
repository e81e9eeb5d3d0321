#pragma once

// The per-variant pieces of the int16 tile product (qmm_int.h), one table per instruction set. The
// integer sums are exact and every float step is the same single rounding in each variant, in the same
// order, so all variants agree bit for bit.

#include <cstdint>

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/kernels.h"

namespace tensor::kernels::internal {

// One block of the product: weight rows [n0, n1) against activation panels [p0, p1) (panel p holds
// activation rows [p·R, p·R + R), R = QmmIntKernels::panelRows; rows past M are zeros).
struct QiBlock {
    const QMatrix* w = nullptr;
    int64_t n0 = 0, n1 = 0, p0 = 0, p1 = 0;
    int64_t M = 0;
    int64_t kc = 0;  // columns per weight tile, a multiple of the group size
    // The activations, rounded to int16 q with step dx [M, G] and xs [M, G] = dx · Σ q over the group:
    // panels [P, K / 2, R] int32 (word [p, j, i] = the int16 pair q[p·R + i, 2j], q[p·R + i, 2j + 1], the
    // first in the low half); dxT and xsT [G, ldt] the steps and sums by panel row (ldt = P·R).
    const float* dx = nullptr;
    const float* xs = nullptr;
    const int32_t* panels = nullptr;
    const float* dxT = nullptr;
    const float* xsT = nullptr;
    int64_t ldt = 0;
    // Scratch of the calling thread: codes (n1 − n0)·kc, s and b (n1 − n0)·(kc / group), c (n1 − n0)·(p1 − p0)·R.
    int16_t* codes = nullptr;
    float* s = nullptr;
    float* b = nullptr;
    float* c = nullptr;
    float* y = nullptr;
    int64_t ldy = 0;
};

struct QmmIntKernels {
    int64_t panelRows;
    // Rows [m0, m1) of x (K columns) rounded per group of gs: with a = max |x| over the group,
    // dx = a / 32767 and q = round-to-nearest-even(x · (1 / dx)) clamped to ±32767 (a = 0: dx = 0, q = 0);
    // qs = Σ q. bad[m] = 1 when a group of row m has a non-finite value or a step that underflows.
    void (*quantizeRows)(const float* x, int64_t ldx, int64_t m0, int64_t m1, int64_t K, int64_t gs, int16_t* q,
                         float* dx, int32_t* qs, uint8_t* bad);
    // y[m, n] for the block's rows: per group in order, c = fma(b, xs, c); c = fma(float(Σ q·code), s·dx, c).
    void (*block)(const QiBlock& a);
};

const QmmIntKernels& qmmIntAvx2();
const QmmIntKernels& qmmIntAvx512();

}  // namespace tensor::kernels::internal
