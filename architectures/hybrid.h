#pragma once

// Pieces shared by the hybrid decoders whose mixer layers keep a fixed-size state instead of a growing
// key/value cache: the causal depthwise convolution with a cached window, per-layer-kind cache lists, the
// mask pair of one forward pass and the gated RMS norm.

#include <memory>
#include <optional>
#include <vector>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache.h"
#include "tensor/nn/nn.h"

namespace brevon::architectures {

using runtime::AttentionMaskMode;
using runtime::KVCacheList;
using tensor::Array;

// The convolution of x [B, T, C] with a depthwise kernel of K positions (`conv`: C groups, no padding,
// weight [C, K, 1], optional bias) over the window of slot 0 of `cache` (K − 1 earlier rows; zeros when
// there is no cache or the slot is empty) put in front of x. With a cache, slot 0 becomes the last K − 1
// rows of that concatenation, in x's dtype (no rows for K = 1). Returns [B, T, C] in promote(x, weight).
Array causalConv1dWithState(const Array& x, const tensor::nn::Conv1d& conv, runtime::MambaCache* cache);

// The cache the layer of a hybrid decoder reads: the list's entry as a MambaCache, or null (no list, an
// index past its end, or a cache of another kind).
runtime::MambaCache* mambaCacheAt(const KVCacheList& cache, size_t index);
// The list's entry, or null.
std::shared_ptr<runtime::KVCache> cacheAt(const KVCacheList& cache, std::optional<size_t> index);

// One cache per layer: a MambaCache for a mixer layer, a KVCacheSimple for an attention layer (the
// generation parameters play no part).
KVCacheList hybridCacheList(const std::vector<bool>& isMixerLayer);

// The masks of one forward pass over hidden states h [B, T, ...]: the attention mask mode from the cache of
// the first attention layer, and the state-space padding mask from the MambaCache of the first mixer layer
// (absent without one, or when that cache has no left padding or a filled state).
struct HybridMasks {
    AttentionMaskMode attention;
    std::optional<Array> mixer;
};
HybridMasks hybridMasks(const Array& h, const KVCacheList& cache, std::optional<size_t> firstAttention,
                        std::optional<size_t> firstMixer);

// x [..., T, C] with the positions where mask [B, T] is false set to zero.
Array zeroMasked(const Array& x, const std::optional<Array>& mask);

// rms(x) · weight · silu(z) over the last axis: "weight" [w] (float32, ones until loaded).
class Qwen3NextRMSNormGated : public tensor::nn::Module {
public:
    Qwen3NextRMSNormGated(int width, float eps);
    Array operator()(const Array& x, const Array& gate) const;

    Array weight;
    float eps;
};

}  // namespace brevon::architectures
