#pragma once

// Convolution over the sequence axis (cross-correlation: the kernel is not flipped).

#include "tensor/array.h"

namespace tensor {

// x [N, L, Cin], w [Cout, K, Cin / groups] → [N, Lout, Cout] with
// Lout = (L + 2·padding − dilation·(K − 1) − 1) / stride + 1:
// out[n, t, o] = Σ_j Σ_c w[o, j, c] · x[n, t·stride + j·dilation − padding, g·Cin/groups + c], g = o / (Cout/groups).
// Depthwise (groups = Cin = Cout) runs a SIMD path. The result has promote(x, w)'s dtype; work is in float32.
Array conv1d(const Array& x, const Array& w, int stride = 1, int padding = 0, int dilation = 1, int groups = 1,
             StreamOrDevice s = {});

}  // namespace tensor
