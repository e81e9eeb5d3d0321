#pragma once

// Attention masks for T new tokens on top of a cache (T = axis 1 of the hidden states h [B, T, hidden]).

#include <memory>
#include <optional>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::runtime {

class MambaCache;

// With a cache, the cache's own makeMask; without one, the base mask rule at offset 0.
AttentionMaskMode makeAttentionMask(int n, const std::shared_ptr<KVCache>& cache, std::optional<int> windowSize,
                                    bool returnArray);

// Per-layer form: makeAttentionMask with n = T. The form decoder models use with their first layer's cache.
AttentionMaskMode createAttentionMask(const Array& h, const std::shared_ptr<KVCache>& cache,
                                      std::optional<int> windowSize = std::nullopt, bool returnArray = false);

// Cache-list form (an empty list stands for no list): none for T < 2; otherwise causal, or an explicit
// (windowed, for a bounded first cache) mask at the first cache's offset when it is needed or asked for.
AttentionMaskMode createAttentionMask(const Array& h, const KVCacheList& cache, bool returnArray);

// Array form: absent for T < 2, else the explicit causal mask at the first cache's offset (0 without one).
std::optional<Array> createAttentionMask(const Array& h, const KVCacheList& cache);

// The state-space padding mask: absent without a cache, else the cache's makeMask with N = T.
std::optional<Array> createSSMMask(const Array& h, const std::shared_ptr<MambaCache>& cache);

}  // namespace brevon::runtime
