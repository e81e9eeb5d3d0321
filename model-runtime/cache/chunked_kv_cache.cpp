#include "model-runtime/cache/chunked_kv_cache.h"

#include <algorithm>

#include "model-runtime/internal/cache_util.h"
#include "tensor/ops.h"

namespace brevon::runtime {

ChunkedKVCache::ChunkedKVCache(std::optional<int64_t> chunkSize) : chunkSize_(chunkSize) {}

void ChunkedKVCache::maybeTrimFront() {
    if (!keys_ || !chunkSize_) {
        return;
    }
    const int64_t length = keys_->shape(2);
    if (length < *chunkSize_) {
        return;
    }
    startPosition_ += length - *chunkSize_;
    keys_ = internal::sliceSequence(*keys_, length - *chunkSize_, length);
    if (values_) {
        values_ = internal::sliceSequence(*values_, values_->shape(2) - *chunkSize_, values_->shape(2));
    }
}

std::pair<Array, Array> ChunkedKVCache::update(const Array& keys, const Array& values) {
    const int64_t prev = offset_ - startPosition_;
    offset_ += keys.shape(2);
    return writeAt(keys, values, prev, offset_ - startPosition_);
}

std::vector<std::string> ChunkedKVCache::metaState() const {
    return {chunkSize_ ? std::to_string(*chunkSize_) : "None", std::to_string(startPosition_)};
}

void ChunkedKVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState.size() != 2) {
        throw KVCacheError("ChunkedKVCache metaState must have exactly 2 values");
    }
    const auto chunkSize = metaState[0] == "None" ? std::nullopt : internal::parseDecimal(metaState[0]);
    const int64_t startPosition = internal::parseDecimal(metaState[1]).value_or(0);
    // offset - startPosition is the next write index in the buffers; a start past the offset (or before
    // position 0) would make the next update write outside them.
    if (startPosition < 0 || startPosition > offset_) {
        throw KVCacheError("ChunkedKVCache start position " + metaState[1] + " does not fit the offset " +
                           std::to_string(offset_));
    }
    chunkSize_ = chunkSize;
    startPosition_ = startPosition;
}

int64_t ChunkedKVCache::trim(int64_t n) {
    const int64_t k = std::clamp<int64_t>(n, 0, offset_ - startPosition_);
    offset_ -= k;
    return k;
}

std::shared_ptr<KVCache> ChunkedKVCache::copy() const {
    auto out = std::make_shared<ChunkedKVCache>(chunkSize_);
    out->setStep(step_);
    std::vector<Array> s = state();
    if (!s.empty()) {
        out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
    }
    // The copied arrays set the offset to their length; the copy continues where this cache is. The
    // fields are taken directly: the start position may lie past the copied arrays' length.
    out->chunkSize_ = chunkSize_;
    out->startPosition_ = startPosition_;
    out->offset_ = offset_;
    return out;
}

}  // namespace brevon::runtime
