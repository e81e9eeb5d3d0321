#pragma once

// The bounded cache: keeps the first `keep` positions for good and overwrites the oldest of the others in
// a ring of maxSize positions.
//
// Storage: positions 0 ... keep - 1 hold the first tokens; keep ... capacity - 1 form the ring. Until a
// wrap the buffer is in temporal order; after one, the oldest ring position is at idx (the next write)
// and the newest just before it. A multi-token update unrolls the ring into temporal order and may leave
// up to maxSize - 1 + S positions stored until the next single-token write cuts them back.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::runtime {

class RotatingKVCache : public BaseKVCache {
public:
    RotatingKVCache(int64_t maxSize, int64_t keep = 0, int step = 256);

    int64_t keep() const { return keep_; }
    const std::optional<Array>& keys() const { return keys_; }
    const std::optional<Array>& values() const { return values_; }
    int64_t maxCacheSize() const { return maxCacheSize_; }
    int step() const { return step_; }
    int64_t idx() const { return idx_; }

    std::optional<int64_t> maxSize() const override { return maxCacheSize_; }
    std::vector<Array> innerState() const override;
    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // The stored arrays (in ring order), cut to offset while fewer positions were written.
    std::vector<Array> state() const override;
    // Exactly two arrays; offset and idx are left as they are.
    void setState(const std::vector<Array>& state) override;
    // [keep, maxCacheSize, step, offset, idx] in decimal. A write is refused when idx lies past the stored
    // arrays, or offset does while the ring is not full.
    std::vector<std::string> metaState() const override;
    void setMetaState(const std::vector<std::string>& metaState) override;
    bool isTrimmable() const override { return offset_ < maxCacheSize_; }
    // 0 once the cache is not trimmable.
    int64_t trim(int64_t n) override;
    AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
    std::shared_ptr<KVCache> copy() const override;

    std::string debugDescription() const;
    // Not supported (the ring order would have to be carried over): stops the process.
    [[noreturn]] void toQuantized(int groupSize, int bits) const;

private:
    Array dropAfterKeep(int64_t trimSize, const Array& v, const std::optional<Array>& append) const;
    Array unrollRing(const Array& v) const;
    std::pair<Array, Array> appendSequence(const Array& keys, const Array& values);
    std::pair<Array, Array> writeAtCursor(const Array& keys, const Array& values);

    int64_t keep_;
    std::optional<Array> keys_;
    std::optional<Array> values_;
    int64_t maxCacheSize_;
    int step_;
    int64_t idx_ = 0;
};

}  // namespace brevon::runtime
