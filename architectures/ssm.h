#pragma once

// The selective state-space core shared by the Mamba-2 mixers (Nemotron-H, Falcon-H1, Granite-MoE-hybrid).
// Symbols: B batch, L tokens of the call, H heads, Dh channels per head, Ng groups, Ds state size,
// R = H / Ng heads per group; head h reads group h / R. Shapes: x [B, L, H, Dh]; A_log, D, dt_bias [H];
// B and C [B, L, Ng, Ds]; dt [B, L, H]; state [B, H, Dh, Ds]; mask [B, L] bool (true at real tokens).

#include <optional>
#include <utility>

#include "tensor/array.h"

namespace brevon::architectures {

using tensor::Array;

// The step size limits (lower, upper) the discretised step is clipped to.
using TimeStepLimit = std::pair<float, float>;

// softplus(dt + dt_bias), computed as logaddexp(s, 0), clipped to [limit.first, limit.second] (+∞ allowed).
Array computeDt(const Array& dt, const Array& dtBias, const TimeStepLimit& limit);

// x [B, H, L] → S [B, H, L, L] with S(i, j) = x_{j+1} + … + x_i for i > j and 0 on and above the diagonal.
// With a mask, padding positions add nothing, and S is −∞ wherever position i or j is padding.
Array segsum(const Array& x, const std::optional<Array>& mask = std::nullopt);

// The whole call at once in the quadratic segment-sum form (no loop over time): y [B, L, H, Dh] and the
// state after the last position. A given state is carried in through the cumulative decay over all L
// positions (the mask does not enter there). Computes in the dtypes the operations give for the inputs.
std::pair<Array, Array> ssmAttn(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                const Array& dt, const Array& dtBias, const std::optional<Array>& state,
                                const TimeStepLimit& limit, const std::optional<Array>& mask = std::nullopt);

// The mixers' entry: one token with a state takes the core's fused single-step op (results in x's dtype,
// the mask unused); every other call (L = 1 without a state included) is ssmAttn.
std::pair<Array, Array> ssmUpdate(const Array& x, const Array& aLog, const Array& B, const Array& C, const Array& D,
                                  const Array& dt, const Array& dtBias, const std::optional<Array>& state,
                                  const TimeStepLimit& limit, const std::optional<Array>& mask = std::nullopt);

}  // namespace brevon::architectures
