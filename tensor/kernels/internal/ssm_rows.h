#pragma once

// The per-variant inner loop of the state-space step (ssm_step.h), one function per instruction set.

#include <cstdint>

namespace tensor::kernels::internal {

// For `rows` state rows of Ds floats: out[r, s] = dA·in[r, s] + xdt[r]·b[s] (in null: zeros) and
// acc[r] = Σ_s out[r, s]·c[s].
using SsmRowsFn = void (*)(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                           const float* xdt, float dA, float* acc);

void ssmRowsReference(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                      const float* xdt, float dA, float* acc);
void ssmRowsAvx2(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                 const float* xdt, float dA, float* acc);
void ssmRowsAvx512(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                   const float* xdt, float dA, float* acc);

}  // namespace tensor::kernels::internal
