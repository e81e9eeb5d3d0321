#pragma once

// The single-token update of a selective state-space layer (the Mamba-2 form) on raw row-major buffers,
// with a scalar reference and AVX2 / AVX-512 variants chosen like the other kernels (kernels.h).

#include <cstdint>

#include "tensor/kernels/kernels.h"

namespace tensor::kernels {

// For each batch row b and head h (n = b·H + h, group g = h / (H / Ng)) and each channel p < Dh:
//   dA = exp(−exp(A_log[h])·dt[n]),
//   new[s] = dA·stateIn[n, p, s] + x[n, p]·dt[n]·B[b, g, s]   (stored to stateOut),
//   y[n, p] = Σ_s new[s]·C[b, g, s] + D[h]·x[n, p],
// all in float32; the sum reads the unrounded new state, and each output is rounded once to its type.
// x and y [B, H, Dh]; B and C [B, Ng, Ds]; dt [B, H]; A_log and D [H] float32; states [B, H, Dh, Ds];
// everything contiguous. stateIn null starts from zeros. Any Ds ≥ 1. The (b, h) pairs are spread over the
// worker pool. Ng must divide H (brevon::Error otherwise).
struct SsmStepArgs {
    const void* x = nullptr;
    Elem xType = Elem::f32;
    const float* aLog = nullptr;
    const void* b = nullptr;
    Elem bType = Elem::f32;
    const void* c = nullptr;
    Elem cType = Elem::f32;
    const float* d = nullptr;
    const float* dt = nullptr;
    const void* stateIn = nullptr;
    Elem stateInType = Elem::f32;
    int64_t B = 1, H = 1, Dh = 0, Ng = 1, Ds = 0;
    void* y = nullptr;
    Elem yType = Elem::f32;
    void* stateOut = nullptr;
    Elem stateOutType = Elem::f32;
};
void ssmStep(const SsmStepArgs& args, Isa isa = activeIsa());

}  // namespace tensor::kernels
