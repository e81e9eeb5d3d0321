/*
 * Chooses the mask for T new tokens from what is cached before them, so it has to run before the
 * forward pass updates the caches. The single-cache form leaves the choice to the cache's own
 * makeMask, while the list forms look at the first cache alone and so assume that the others stand
 * at the same offset.
 */
#include "model-runtime/cache/attention_mask.h"

#include <algorithm>

#include "model-runtime/cache/arrays_cache.h"

namespace brevon::runtime {

AttentionMaskMode makeAttentionMask(int n, const std::shared_ptr<KVCache>& cache, std::optional<int> windowSize,
                                    bool returnArray) {
    if (cache) {
        return cache->makeMask(n, windowSize, returnArray);
    }
    return baseMask(n, 0, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const Array& h, const std::shared_ptr<KVCache>& cache,
                                      std::optional<int> windowSize, bool returnArray) {
    return makeAttentionMask(h.shape(1), cache, windowSize, returnArray);
}

AttentionMaskMode createAttentionMask(const Array& h, const KVCacheList& cache, bool returnArray) {
    const int T = h.shape(1);
    if (T < 2) {
        return AttentionMaskMode::none();
    }
    if (cache.empty()) {
        return returnArray ? AttentionMaskMode::array(createCausalMask(T, 0)) : AttentionMaskMode::causal();
    }
    const int64_t offset = cache.front()->offset();
    if (auto m = cache.front()->maxSize()) {
        // A bounded cache contributes at most *m - 1 earlier positions beside a new one. With *m =
        // 8 and T = 4, offset 3 needs 7 positions and stays causal; offset 20 is cut to 7, needs
        // 11, and gets an explicit [4, 11] mask with window 8.
        const int64_t offsetPrime = std::min(offset, *m - 1);
        if (!returnArray && *m >= T + offsetPrime) {
            return AttentionMaskMode::causal();
        }
        return AttentionMaskMode::array(createCausalMask(T, offsetPrime, static_cast<int>(*m)));
    }
    return returnArray ? AttentionMaskMode::array(createCausalMask(T, offset)) : AttentionMaskMode::causal();
}

std::optional<Array> createAttentionMask(const Array& h, const KVCacheList& cache) {
    const int T = h.shape(1);
    if (T < 2) {
        return std::nullopt;
    }
    return createCausalMask(T, cache.empty() ? 0 : cache.front()->offset());
}

std::optional<Array> createSSMMask(const Array& h, const std::shared_ptr<MambaCache>& cache) {
    if (!cache) {
        return std::nullopt;
    }
    // This one-argument overload gives the [B, T] padding mask, not the causal rule of the
    // three-argument makeMask.
    return cache->makeMask(h.shape(1));
}

}  // namespace brevon::runtime
