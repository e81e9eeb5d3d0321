/*
 * Helpers for decoders that mix attention layers with layers holding a fixed-size state. The cache
 * list has one entry per layer, and the lookups return null for an entry that is absent, so
 * callers can run without a cache. The convolution carries its left context between calls in slot
 * 0, which means calls sharing a cache must arrive in sequence order.
 */
#include "architectures/hybrid.h"

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/conv.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace t = tensor;

Array causalConv1dWithState(const Array& x, const t::nn::Conv1d& conv, runtime::MambaCache* cache) {
    const int batch = x.shape(0), channels = x.shape(2);
    // For K = 4 the window is 3: a one-token call convolves 4 rows into 1 output, then stores rows
    // 1 to 3 for the next call. Cutting the tail from the concatenation also works when x is
    // shorter than the window.
    const int window = conv.weight.shape(1) - 1;
    std::optional<Array> stored = cache ? (*cache)[0] : std::nullopt;
    const Array state = stored ? *stored : t::zeros({batch, window, channels}, x.dtype());
    const Array padded = t::concatenate({state.astype(x.dtype()), x}, 1);
    if (cache) {
        const int length = padded.shape(1);
        // A copy, so the stored rows do not keep the whole concatenation alive.
        cache->set(0, t::slice(padded, {0, length - window, 0}, {batch, length, channels}).contiguous());
    }
    return conv(padded);
}

runtime::MambaCache* mambaCacheAt(const KVCacheList& cache, size_t index) {
    if (index >= cache.size()) return nullptr;
    return dynamic_cast<runtime::MambaCache*>(cache[index].get());
}

std::shared_ptr<runtime::KVCache> cacheAt(const KVCacheList& cache, std::optional<size_t> index) {
    if (!index || *index >= cache.size()) return nullptr;
    return cache[*index];
}

KVCacheList hybridCacheList(const std::vector<bool>& isMixerLayer) {
    KVCacheList caches;
    caches.reserve(isMixerLayer.size());
    for (bool mixer : isMixerLayer) {
        if (mixer) {
            caches.push_back(std::make_shared<runtime::MambaCache>());
        } else {
            caches.push_back(std::make_shared<runtime::KVCacheSimple>());
        }
    }
    return caches;
}

HybridMasks hybridMasks(const Array& h, const KVCacheList& cache, std::optional<size_t> firstAttention,
                        std::optional<size_t> firstMixer) {
    HybridMasks masks;
    masks.attention = runtime::createAttentionMask(h, cacheAt(cache, firstAttention));
    if (firstMixer) {
        // If the cast fails, the mixer mask stays empty, which zeroMasked takes as nothing to
        // mask.
        if (const runtime::MambaCache* mixer = mambaCacheAt(cache, *firstMixer))
            masks.mixer = mixer->makeMask(h.shape(1));
    }
    return masks;
}

Array zeroMasked(const Array& x, const std::optional<Array>& mask) {
    if (!mask) return x;
    // The added last axis lets one flag per position broadcast over the channels.
    return t::where(t::expandDims(*mask, -1), x, t::zerosLike(x));
}

Qwen3NextRMSNormGated::Qwen3NextRMSNormGated(int width, float epsilon) : weight(t::ones({width})), eps(epsilon) {
    registerParameter("weight", weight);
}

Array Qwen3NextRMSNormGated::operator()(const Array& x, const Array& gate) const {
    return t::fast::rmsNorm(x, weight, eps) * t::silu(gate);
}

}  // namespace brevon::architectures
