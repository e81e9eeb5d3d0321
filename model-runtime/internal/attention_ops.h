#pragma once

// Fused scaled-dot-product attention over the tensor core's attention kernel.

#include <optional>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::runtime::internal {

// q [B, Hq, L, D], k [B, Hkv, S, D], v [B, Hkv, S, Dv] with Hq a multiple of Hkv; result [B, Hq, L, Dv] in
// q's type. An `arrays` mask uses its first mask (none when the list is empty).
Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const AttentionMaskMode& mask, const std::optional<Array>& sinks = std::nullopt);

}  // namespace brevon::runtime::internal
