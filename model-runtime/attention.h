#pragma once

// The one entry point through which an attention layer appends its new keys and values to its cache and
// attends over the cached history, whatever kind of cache it holds.

#include <memory>
#include <optional>
#include <vector>

#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/internal/quantized_ops.h"
#include "tensor/nn/layer.h"
#include "tensor/nn/normalization.h"

namespace brevon::runtime {

// queries [B, Hq, L, D], keys [B, Hkv, L, Dk], values [B, Hkv, L, Dv] (Hq a multiple of Hkv) to the
// attention output [B, Hq, L, Dv] before the output projection. The cache is updated once, before
// attending, so the new positions attend to themselves; a quantized cache is attended on its packed data.
Array attentionWithCacheUpdate(const Array& queries, const Array& keys, const Array& values,
                               const std::shared_ptr<KVCache>& cache, float scale, const AttentionMaskMode& mask);

// attentionWithCacheUpdate (no mask) for one decode position whose queries and keys [B, H, 1, D] are still to
// go through qNorm and kNorm and then rope at the cache's offset: on the plain cache the norms, the rotation,
// the cache's write and the attention run in one pass over the key heads, with the same bits as applying them
// one after another. Nothing, and no change, where they cannot (another cache, another rotation, other
// dtypes): the caller then applies them and calls attentionWithCacheUpdate.
std::optional<Array> normedRotaryDecodeAttention(const Array& queries, const Array& keys, const Array& values,
                                                 const std::shared_ptr<KVCache>& cache, float scale,
                                                 const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                                 const tensor::nn::OffsetLayer& rope);

// normedRotaryDecodeAttention for a batch of decode steps, row b of queries, keys and values on caches[b], in
// one pass over every row's key heads; each row gets exactly what it gets alone. Nothing, and no change, unless
// every cache is a plain one (of its own) and the rest qualifies.
std::optional<Array> normedRotaryDecodeAttentionRows(const Array& queries, const Array& keys, const Array& values,
                                                     const std::vector<std::shared_ptr<KVCache>>& caches, float scale,
                                                     const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                                     const tensor::nn::OffsetLayer& rope);

// Attention over group-quantized keys and values (grouped-query heads by broadcasting, never by repeating
// keys and values): queries are scaled, scores are a quantized product with the keys, masked, soft-maxed
// and multiplied with the quantized values.
Array quantizedScaledDotProductAttention(const Array& queries, const QuantizedArray& quantizedKeys,
                                         const QuantizedArray& quantizedValues, float scale,
                                         const AttentionMaskMode& mask, int groupSize, int bits, QuantizationMode mode);

}  // namespace brevon::runtime
