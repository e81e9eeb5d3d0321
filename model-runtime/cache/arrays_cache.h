#pragma once

// Caches of per-layer recurrent state: a fixed number of slots, each holding one optional array that the
// owning layer reads and replaces, plus an optional left padding per batch row.

#include <memory>
#include <optional>
#include <vector>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::runtime {

class ArraysCache : public BaseKVCache {
public:
    explicit ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding = std::nullopt);

    const std::vector<std::optional<Array>>& cache() const { return cache_; }
    void setCache(std::vector<std::optional<Array>> cache) { cache_ = std::move(cache); }
    const std::optional<Array>& leftPadding() const { return leftPadding_; }
    void setLeftPadding(std::optional<Array> leftPadding) { leftPadding_ = std::move(leftPadding); }
    size_t slotCount() const { return cache_.size(); }

    // Slot access; an index outside the slots throws std::out_of_range.
    const std::optional<Array>& operator[](size_t index) const { return cache_.at(index); }
    void set(size_t index, std::optional<Array> value) { cache_.at(index) = std::move(value); }

    // Keeps the given batch rows (axis 0) of every filled slot; the left padding is dropped.
    void filter(const Array& batchIndices);
    // Appends the other cache's batch rows slot by slot (up to the shorter slot list); the left padding
    // is dropped.
    void extend(const ArraysCache& other);
    // The padding mask [B, N] (true from each row's left padding on) while slot 0 is empty and a left
    // padding is set; absent otherwise, and for a cache without slots.
    std::optional<Array> makeMask(int N) const;
    using BaseKVCache::makeMask;

    // The filled slots, in slot order.
    std::vector<Array> innerState() const override;
    std::vector<Array> state() const override;
    // Replaces the slots by the given arrays, all filled.
    void setState(const std::vector<Array>& state) override;
    std::shared_ptr<KVCache> copy() const override;

protected:
    void copyInto(ArraysCache& out) const;

    std::vector<std::optional<Array>> cache_;
    std::optional<Array> leftPadding_;
};

// Two slots: the convolution state (0) and the recurrent state (1) of a state-space layer.
class MambaCache : public ArraysCache {
public:
    explicit MambaCache(const std::optional<std::vector<int>>& leftPadding = std::nullopt);
    std::shared_ptr<KVCache> copy() const override;
};

}  // namespace brevon::runtime
