/*
 * Supplies the behaviour a cache class gets for operations it does not override, and the causal
 * mask rule behind makeMask. baseMask decides whether a symbolic mask is enough, and
 * createCausalMask builds the explicit one by comparing absolute positions. The offset must be the
 * one before the new tokens are written.
 */
#include "model-runtime/cache/kv_cache.h"

#include <limits>

#include "support/check.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::runtime {

std::pair<Array, Array> BaseKVCache::update(const Array&, const Array&) {
    BREVON_FATAL("update(keys:values:) must be implemented by subclass");
}

void BaseKVCache::setState(const std::vector<Array>& state) {
    if (!state.empty()) {
        throw KVCacheError("This cache has no state but a state was set.");
    }
}

void BaseKVCache::setMetaState(const std::vector<std::string>& metaState) {
    // The accepted list is exactly what metaState returns by default, so saved settings can be
    // restored.
    if (metaState.size() != 1 || !metaState[0].empty()) {
        throw KVCacheError("This cache has no meta_state but a meta_state was set.");
    }
}

AttentionMaskMode BaseKVCache::makeMask(int n, std::optional<int> windowSize, bool returnArray) const {
    return baseMask(n, offset_, windowSize, returnArray);
}

std::shared_ptr<KVCache> BaseKVCache::copy() const { BREVON_FATAL("copy() must be implemented by subclass"); }

Array createCausalMask(int n, int64_t offset, std::optional<int> windowSize, const std::optional<Array>& lengths) {
    // Summed in 64 bits, so the range check sees the true total before it is narrowed to the int
    // that arange takes.
    const int64_t total = offset + n;
    if (n < 0 || offset < 0 || total > std::numeric_limits<int32_t>::max()) {
        throw Error(ErrorKind::internal, "createCausalMask: offset " + std::to_string(offset) + " + n " +
                                             std::to_string(n) + " is outside 0 ... 2^31 - 1");
    }
    Array rinds = tensor::arange(0, static_cast<int>(total), 1, tensor::int32);
    Array linds =
        offset == 0 ? rinds : tensor::arange(static_cast<int>(offset), static_cast<int>(total), 1, tensor::int32);
    Array rows = tensor::expandDims(linds, 1);  // [n, 1]
    Array cols = tensor::expandDims(rinds, 0);  // [1, total]
    // With n = 2 and offset = 3, the rows are positions 3 and 4 and the columns 0 to 4: the first
    // row sees 0 to 3, the second all five.
    Array mask = rows >= cols;
    if (windowSize) {
        // The window counts the query itself: with a window of 2, position 4 sees keys 3 and 4.
        mask = mask && (rows < cols + Array(*windowSize, tensor::int32));
    }
    if (lengths) {
        // The extra axes make the comparison [B, 1, 1, total], which broadcasts over heads and
        // queries.
        Array len = tensor::reshape(*lengths, {-1, 1, 1, 1});
        mask = mask && (cols < len);
    }
    return mask;
}

AttentionMaskMode baseMask(int n, int64_t offset, std::optional<int> windowSize, bool returnArray) {
    // A single new token is the newest position, so no key lies in its future; a window is not
    // applied here.
    if (n == 1) {
        return AttentionMaskMode::none();
    }
    if (returnArray || (windowSize && *windowSize < n)) {
        return AttentionMaskMode::array(createCausalMask(n, offset, windowSize));
    }
    return AttentionMaskMode::causal();
}

}  // namespace brevon::runtime
