#pragma once

// The gated delta rule of the linear-attention layers (Qwen3-Next, Qwen3.5): a matrix-valued state per
// (batch, value head) decayed, corrected towards each step's value along its key and read with its query.
// Shapes: q, k [B, T, Hk, Dk]; v [B, T, Hv, Dv]; a, b [B, T, Hv]; A_log, dt_bias [Hv]; state
// [B, Hv, Dv, Dk]; mask [B, T] bool (true where a step is taken). Value head h reads key head h / (Hv / Hk).

#include <optional>
#include <utility>

#include "tensor/array.h"

namespace brevon::architectures {

using tensor::Array;

// g = exp(−exp(A_log) · softplus(a + dt_bias)), the product and the exponentials in float32, in a's dtype.
Array gatedDecay(const Array& aLog, const Array& a, const Array& dtBias);

// Where the recurrence runs: the core's native op (one call for all steps, state in float32), or a loop of
// array operations over the steps in the inputs' own dtypes (differentiable, and an independent reference).
enum class GatedDeltaPath { kernel, ops };

// (y [B, T, Hv, Dv], final state [B, Hv, Dv, Dk]) with beta = sigmoid(b) and g = gatedDecay(A_log, a,
// dt_bias); no state starts from zeros of q's dtype. The kernel path writes zeros to y at skipped steps.
std::pair<Array, Array> gatedDeltaRecurrence(const Array& q, const Array& k, const Array& v, const Array& a,
                                             const Array& b, const Array& aLog, const Array& dtBias,
                                             const std::optional<Array>& state, const std::optional<Array>& mask,
                                             GatedDeltaPath path = GatedDeltaPath::kernel);

// The array-operation loop itself, with g per step and head [B, T, Hv] or per key feature [B, T, Hv, Dk].
// A per-step g or mask of another rank stops the process ("Unsupported gating shape [..]", "Unsupported
// mask shape [..]").
std::pair<Array, Array> gatedDeltaOps(const Array& q, const Array& k, const Array& v, const Array& g, const Array& beta,
                                      const Array& state, const std::optional<Array>& mask);

}  // namespace brevon::architectures
