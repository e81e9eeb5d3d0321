#pragma once

// The gated delta recurrence of linear-attention layers as one fused op over all steps of a call.

#include <optional>
#include <utility>

#include "tensor/array.h"

namespace tensor::fast {

// q, k [B, T, Hk, Dk], v [B, T, Hv, Dv], g and beta [B, T, Hv], state [B, Hv, Dv, Dk] (absent: zeros),
// mask [B, T] bool (absent: every step taken). For each (batch, value head h) with key head h / (Hv / Hk)
// and each taken step: S ← g·S; kv = S·k; δ = β·(v − kv); S ← S + δ⊗k; y = S·q. Inputs of any float dtype
// are widened, the state stays float32 across the steps, and y [B, T, Hv, Dv] and the final state come
// back in q's dtype. A skipped step leaves its row's state bit-identical and gives zeros in y; T = 0 gives
// an empty y and the state unchanged. Shapes that do not fit throw brevon::Error.
std::pair<Array, Array> gatedDeltaStep(const Array& q, const Array& k, const Array& v, const Array& g,
                                       const Array& beta, const std::optional<Array>& state = std::nullopt,
                                       const std::optional<Array>& mask = std::nullopt, StreamOrDevice s = {});

}  // namespace tensor::fast
