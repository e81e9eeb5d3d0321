/*
 * Computes attention for the current queries against keys and values that a cache may extend with
 * earlier positions. The general entry picks a path by cache type: none, quantized, or another
 * kind, where a single unmasked position on the plain cache first tries a combined
 * store-and-attend call. The two normed rotary variants offer only that combined call and return
 * nothing when they cannot use it. The quantized path does its own scoring, masking and softmax,
 * since its keys and values stay packed.
 */
#include "model-runtime/attention.h"

#include <limits>
#include <typeinfo>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/internal/attention_ops.h"
#include "tensor/fast.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"

namespace brevon::runtime {

namespace {

// What the decode attention's pass does in place of qNorm, kNorm and rope, where it can: one query position,
// equal epsilons and the plain rotation (not a subclass, which rotates otherwise).
std::optional<tensor::fast::AppendNorms> decodeNorms(const Array& queries, const tensor::nn::RMSNorm& qNorm,
                                                     const tensor::nn::RMSNorm& kNorm,
                                                     const tensor::nn::OffsetLayer& rope) {
    const auto* plain = dynamic_cast<const tensor::nn::RoPE*>(&rope);
    if (!plain || typeid(*plain) != typeid(tensor::nn::RoPE) || queries.ndim() != 4 || queries.shape(2) != 1 ||
        kNorm.eps != qNorm.eps)
        return std::nullopt;
    // AppendNorms is given a single epsilon, qNorm's, which is why unequal ones were turned away
    // above.
    return tensor::fast::AppendNorms{qNorm.weight,       kNorm.weight, qNorm.eps,   plain->dims,
                                     plain->traditional, plain->base,  plain->scale};
}

// The cache as the plain cache, or null for any other (a subclass may keep its positions otherwise).
std::shared_ptr<KVCacheSimple> plainCache(const std::shared_ptr<KVCache>& cache) {
    return cache && typeid(*cache) == typeid(KVCacheSimple) ? std::dynamic_pointer_cast<KVCacheSimple>(cache) : nullptr;
}

}  // namespace

Array attentionWithCacheUpdate(const Array& queries, const Array& keys, const Array& values,
                               const std::shared_ptr<KVCache>& cache, float scale, const AttentionMaskMode& mask) {
    if (!cache) {
        return internal::scaledDotProductAttention(queries, keys, values, scale, mask);
    }
    if (auto quantized = std::dynamic_pointer_cast<QuantizedKVCacheProtocol>(cache)) {
        auto [qk, qv] = quantized->updateQuantized(keys, values);
        return quantizedScaledDotProductAttention(queries, qk, qv, scale, mask, quantized->groupSize(),
                                                  quantized->bits(), quantized->mode());
    }
    // One decode position on the plain cache: the new keys and values are written by the attention's own threads.
    const bool masked = (mask.kind == AttentionMaskMode::Kind::array || mask.kind == AttentionMaskMode::Kind::arrays) &&
                        !mask.masks.empty();
    // A causal mask does not count as masked: with one query, the newest position may see every
    // stored one, so it hides nothing. When updateAndAttend returns nothing, the ordinary update
    // below stores the same keys and values, so a declined call must leave the cache as it was.
    if (const auto simple = plainCache(cache); simple && !masked && queries.ndim() == 4 && queries.shape(2) == 1)
        if (auto out = simple->updateAndAttend(queries, keys, values, scale)) return *out;
    auto [k, v] = cache->update(keys, values);
    return internal::scaledDotProductAttention(queries, k, v, scale, mask);
}

// Takes queries and keys before normalization and rotation, as the combined pass applies both.
// When the check below turns the call down, the cache has not been touched, so the caller can
// still normalize, rotate and update it.
std::optional<Array> normedRotaryDecodeAttention(const Array& queries, const Array& keys, const Array& values,
                                                 const std::shared_ptr<KVCache>& cache, float scale,
                                                 const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                                 const tensor::nn::OffsetLayer& rope) {
    const std::shared_ptr<KVCacheSimple> simple = plainCache(cache);
    const std::optional<tensor::fast::AppendNorms> norms = decodeNorms(queries, qNorm, kNorm, rope);
    if (!simple || !norms) return std::nullopt;
    return simple->updateAndAttend(queries, keys, values, scale, &*norms);
}

std::optional<Array> normedRotaryDecodeAttentionRows(const Array& queries, const Array& keys, const Array& values,
                                                     const std::vector<std::shared_ptr<KVCache>>& caches, float scale,
                                                     const tensor::nn::RMSNorm& qNorm, const tensor::nn::RMSNorm& kNorm,
                                                     const tensor::nn::OffsetLayer& rope) {
    const std::optional<tensor::fast::AppendNorms> norms = decodeNorms(queries, qNorm, kNorm, rope);
    if (!norms) return std::nullopt;
    // All caches are checked before any is written, so one unsuitable entry turns down the whole
    // call without leaving some rows a position ahead.
    std::vector<std::shared_ptr<KVCacheSimple>> simple;
    for (const auto& cache : caches) {
        simple.push_back(plainCache(cache));
        if (!simple.back()) return std::nullopt;
    }
    return KVCacheSimple::updateAndAttendRows(simple, queries, keys, values, scale, &*norms);
}

namespace {

// A mask meant for scores [B, Hq, L, K], lined up with grouped scores [B, Hkv, repeats, L, K].
Array groupMask(const Array& mask, int Hq, int Hkv, int repeats) {
    if (repeats == 1 || mask.ndim() < 3) {
        return mask;
    }
    const int headAxis = mask.ndim() - 3;
    // A mask with one slice per query head is split the way the scores were: with Hq 8, Hkv 2 and
    // repeats 4, [B, 8, L, K] becomes [B, 2, 4, L, K].
    if (mask.shape(headAxis) == Hq) {
        tensor::Shape shape = mask.shape();
        shape[headAxis] = repeats;
        shape.insert(shape.begin() + headAxis, Hkv);
        return tensor::reshape(mask, shape);
    }
    // Any other head count gets an axis of size one for the repeats, so [B, 1, L, K] becomes [B,
    // 1, 1, L, K] and broadcasts.
    return tensor::expandDims(mask, headAxis + 1);
}

Array applyMask(const Array& scores, const Array& mask) {
    // In a boolean mask, true keeps a score and false gives minus infinity, which softmax turns
    // into weight zero. Other types are added, so zero keeps a score unchanged.
    if (mask.dtype() == tensor::Dtype::bool_) {
        return tensor::where(mask, scores, Array(-std::numeric_limits<float>::infinity()));
    }
    return scores + mask;
}

}  // namespace

Array quantizedScaledDotProductAttention(const Array& queries, const QuantizedArray& quantizedKeys,
                                         const QuantizedArray& quantizedValues, float scale,
                                         const AttentionMaskMode& mask, int groupSize, int bits,
                                         QuantizationMode mode) {
    const int B = queries.shape(0), Hq = queries.shape(1), L = queries.shape(2), D = queries.shape(3);
    const int Hkv = quantizedKeys.packed.shape(-3);
    // Hq must be a multiple of Hkv, or the element counts in the reshape disagree. With Hq 8 and
    // Hkv 2, query head 5 uses key head 1 and fills rows L to 2L - 1 of it.
    const int repeats = Hq / Hkv;
    // Grouped heads: query head h reads key/value head h / repeats, so [B, Hq, L, D] viewed as
    // [B, Hkv, repeats·L, D] pairs every query row with its one key/value head.
    Array q = tensor::reshape(queries * Array(scale), {B, Hkv, repeats * L, D});
    Array scores = internal::quantizedMatmul(q, quantizedKeys, true, groupSize, bits, mode);
    const int K = scores.shape(-1);
    if (repeats > 1) {
        scores = tensor::reshape(scores, {B, Hkv, repeats, L, K});
    }

    const Array* explicitMask = nullptr;
    if (mask.kind == AttentionMaskMode::Kind::causal) {
        Array rows = tensor::expandDims(tensor::arange(0, L, 1, tensor::int32), 1);
        Array cols = tensor::expandDims(tensor::arange(0, K, 1, tensor::int32), 0);
        // The K - L columns before the current positions are visible to every row. With L 2 and K
        // 5, row 0 sees columns 0 to 3 and row 1 sees 0 to 4.
        scores = applyMask(scores, rows + Array(K - L, tensor::int32) >= cols);
    } else if (mask.kind != AttentionMaskMode::Kind::none && !mask.masks.empty()) {
        explicitMask = &mask.masks.front();
    }
    if (explicitMask) {
        scores = applyMask(scores, groupMask(*explicitMask, Hq, Hkv, repeats));
    }
    Array weights = tensor::softmax(scores, -1);
    weights = tensor::reshape(weights, {B, Hkv, repeats * L, K});
    Array out = internal::quantizedMatmul(weights, quantizedValues, false, groupSize, bits, mode);
    // Rows lie grouped by query head, so a reshape alone restores the Hq heads, with no transpose.
    return tensor::reshape(out, {B, Hq, L, out.shape(-1)});
}

}  // namespace brevon::runtime
