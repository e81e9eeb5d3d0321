#pragma once

// The per-variant kernel table. Each entry does one serial piece of work (a range of rows or one
// attention group); kernels.cpp splits the work, converts rows and runs the pieces on the pool.
// Variant files must not instantiate standard-library templates: they are compiled for other
// instruction sets, and a shared inline instantiation could be picked for the whole program.

#include "tensor/kernels/kernels.h"

namespace tensor::kernels::internal {

struct KernelTable {
    void (*convert)(const void* in, Elem inType, void* out, Elem outType, int64_t n);
    // out[i] = a[i] op b[i] on arrays of type t, computed in float32 and rounded once to t.
    void (*arithmeticRow)(Arith op, const void* a, const void* b, Elem t, void* out, int64_t n);

    // Transposed quantized product for output columns [n0, n1): y[m, n] = Σ_k x[m, k]·W[n, k].
    // xSums[m·groups + g] = Σ of x[m] over group g (affine only; the reference ignores it).
    void (*qmvT)(const float* x, int64_t M, int64_t ldx, const float* xSums, const QMatrix& w, int64_t n0, int64_t n1,
                 float* y, int64_t ldy);
    // Plain quantized product for output columns [c0, c1) (group aligned): y[m, c] = Σ_k x[m, k]·W[k, c].
    void (*qmvN)(const float* x, int64_t M, int64_t ldx, const QMatrix& w, int64_t c0, int64_t c1, float* y,
                 int64_t ldy);
    // Rows [r0, r1) of w as float32, row stride ldo.
    void (*dequantRows)(const QMatrix& w, int64_t r0, int64_t r1, float* out, int64_t ldo);
    // Dense product for output columns [n0, n1): y[m, n] = Σ_k x[m, k]·W[n, k].
    void (*denseT)(const float* x, int64_t M, int64_t ldx, const void* w, Elem wType, int64_t K, int64_t n0, int64_t n1,
                   float* y, int64_t ldy);

    void (*rmsNormRow)(const float* x, const float* w, float eps, float* out, int64_t n);
    void (*layerNormRow)(const float* x, const float* w, const float* b, float eps, float* out, int64_t n);
    void (*softmaxRow)(const float* x, float* out, int64_t n);
    // out[i] = x[i] · sigmoid(x[i]).
    void (*siluRow)(const float* x, float* out, int64_t n);
    // out[i] = silu(g[i]) · u[i] on arrays of type t, the silu rounded to t before the product (as the two
    // ops apart round it).
    void (*siluMultiplyRow)(const void* g, const void* u, Elem t, void* out, int64_t n);
    // cs holds dims/2 cosines then dims/2 sines.
    void (*ropeRow)(const float* x, float* out, const float* cs, int64_t dims, int64_t D, bool traditional);

    // Query rows [i0, i1) of every query head of KV head (b, hkv). scratch has attentionScratch floats.
    void (*attentionGroup)(const AttentionArgs& a, int64_t b, int64_t hkv, int64_t i0, int64_t i1, float* scratch);

    // Depthwise convolution of batch n, output positions [t0, t1); wt is the weight as [K, C].
    void (*conv1dDepthwise)(const Conv1dArgs& a, const float* wt, int64_t n, int64_t t0, int64_t t1);

    // One gated delta step on `rows` state rows s (row stride Dk): each row r is decayed by g, then
    // moved by beta·(v[r] − s_r·k) along k, and y[r] = s_r·q.
    void (*gatedDeltaRows)(float* s, int64_t rows, int64_t Dk, const float* k, const float* q, const float* v, float g,
                           float beta, float* y);

    // Ternary product for packed rows [r0, r1) of w ([Q, K] bytes): outputs r + j·Q, j < 4, of every row.
    void (*ternaryRows)(const float* x, int64_t M, int64_t ldx, const uint8_t* w, int64_t K, int64_t Q, int64_t r0,
                        int64_t r1, float scale, float* y, int64_t ldy);

    // rmsNormRow on a row, weight (or null) and result all of type t (u8 excepted), without widened copies.
    void (*rmsNormRowOf)(const void* x, const void* w, Elem t, float eps, void* out, int64_t n);
};

// Keys processed per block by the attention kernels.
inline constexpr int64_t kAttentionKeyBlock = 128;

// Floats of scratch an attentionGroup call needs for `rows` query rows per head.
inline int64_t attentionScratch(const AttentionArgs& a, int64_t rows) {
    int64_t rep = a.Hq / a.Hkv;
    int64_t R = rep * rows;
    return R * a.D + R * kAttentionKeyBlock + kAttentionKeyBlock * (2 * a.D + a.Dv) + R * a.Dv + 2 * R + 64;
}

const KernelTable& referenceTable();
const KernelTable& avx2Table();
const KernelTable& avx512Table();

}  // namespace tensor::kernels::internal
