#pragma once

// The transposed product of affine quantized weights with many activation rows (prefill), on activations
// rounded to int16 per group, with exact integer sums per group. A scalar reference and AVX2 / AVX-512
// variants are chosen like the other kernels (kernels.h); every variant gives the same numbers, bit for
// bit.

#include "tensor/kernels/kernels.h"

namespace tensor::kernels {

// y[m, n] = Σ_g (s[n, g] · dx[m, g] · Σ_{k in g} q[m, k] · code[n, k] + b[n, g] · dx[m, g] · Σ_{k in g} q[m, k])
// for every row m of the task, where each group g of x[m] is rounded on its own: a = max |x| over the
// group, dx = a / 32767, q = round-to-nearest-even(x / dx). So y is the exact product of W with x
// rounded to q · dx (|x − q · dx| ≤ dx / 2 = a / 65534), plus float32 rounding. A row with a non-finite
// value, or a group whose step underflows, takes the float path of quantizedMatmul instead. Weight rows
// and activation rows are spread over the worker pool; the weights are unpacked once per tile of
// weight rows and columns and the activations once per call. Affine formats only (brevon::Error
// otherwise).
void quantizedMatmulInt16(const QmmTask& task, Isa isa = activeIsa());

}  // namespace tensor::kernels
