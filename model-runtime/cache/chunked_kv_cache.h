#pragma once

// A simple cache that can drop its oldest positions so that it holds at most chunkSize of them.
// Position p (0 <= p < offset) is stored at index p - startPosition of the buffers.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"

namespace brevon::runtime {

class ChunkedKVCache : public KVCacheSimple {
public:
    explicit ChunkedKVCache(std::optional<int64_t> chunkSize = std::nullopt);

    std::optional<int64_t> chunkSize() const { return chunkSize_; }
    int64_t startPosition() const { return startPosition_; }

    // Keeps the last chunkSize positions once the buffers are at least that long; update never calls it.
    void maybeTrimFront();

    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // [chunk size or "None", start position] in decimal.
    std::vector<std::string> metaState() const override;
    // Exactly two strings; unparsable ones give no chunk size and start position 0. A start position
    // outside 0 ... offset is refused with KVCacheError, the cache unchanged.
    void setMetaState(const std::vector<std::string>& metaState) override;
    int64_t trim(int64_t n) override;
    std::shared_ptr<KVCache> copy() const override;

private:
    std::optional<int64_t> chunkSize_;
    int64_t startPosition_ = 0;
};

}  // namespace brevon::runtime
