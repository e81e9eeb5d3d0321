#pragma once

// The single-token update of a selective state-space (Mamba-2) layer as one fused op.

#include <optional>
#include <utility>

#include "tensor/array.h"

namespace tensor::fast {

// x [B, 1, H, Dh], A_log [H], B and C [B, 1, Ng, Ds], D [H], dt [B, 1, H] (the step size after its
// softplus and clipping), state [B, H, Dh, Ds] (absent: zeros). Head h reads group h / (H / Ng). Per
// (batch, head): dA = exp(−exp(A_log)·dt); new = dA·S + dt·x⊗B; y = new·C + D·x, in float32 with the
// sum over the unrounded new state. y [B, 1, H, Dh] and the new state come back in x's dtype whatever the
// state's dtype. Any Ds. Shapes that do not fit (or Ng not dividing H) throw brevon::Error.
std::pair<Array, Array> ssmStep(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const std::optional<Array>& state = std::nullopt,
                                StreamOrDevice s = {});

}  // namespace tensor::fast
