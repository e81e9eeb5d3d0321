#pragma once

// The ordinary growing cache used by almost every attention layer.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/cache/kv_cache.h"
#include "tensor/fast.h"

namespace brevon::runtime {

class QuantizedKVCache;

// Keys [B, H, capacity, Dk] and values [B, H, capacity, Dv], absent until the first update. Capacity
// grows in multiples of `step` positions; new positions are written in place and reads return views cut
// to offset. Positions at and beyond offset hold zeros or stale data and are never returned.
class KVCacheSimple : public BaseKVCache {
public:
    KVCacheSimple() = default;

    const std::optional<Array>& keys() const { return keys_; }
    const std::optional<Array>& values() const { return values_; }
    void setKeys(std::optional<Array> keys) { keys_ = std::move(keys); }
    void setValues(std::optional<Array> values) { values_ = std::move(values); }
    int step() const { return step_; }
    // At least 1 (brevon::Error otherwise).
    void setStep(int step);

    std::vector<Array> innerState() const override;
    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // update and attention for one decode position (keys and values [B, H, 1, D]) in one pass: each key head's new
    // row is written into the buffers by the thread that then attends with it (tensor::fast::
    // scaledDotProductAttentionAppend), instead of one small copy before the attention. Nothing, and no change,
    // where that pass does not apply (the buffers shared with a state held elsewhere, other dtypes): update then.
    // With `norms`, the queries and keys are also normed and rotated in that pass (normedRotaryDecodeAttention).
    std::optional<Array> updateAndAttend(const Array& queries, const Array& keys, const Array& values, float scale,
                                         const tensor::fast::AppendNorms* norms = nullptr);
    // updateAndAttend for a batch of decode steps (row b of queries, keys and values [B, H, 1, D]) on caches of
    // their own, all plain caches, in one pass (tensor::fast::scaledDotProductAttentionRowsAppend). Nothing, and
    // no change, where a row does not qualify.
    static std::optional<Array> updateAndAttendRows(const std::vector<std::shared_ptr<KVCacheSimple>>& caches,
                                                    const Array& queries, const Array& keys, const Array& values,
                                                    float scale, const tensor::fast::AppendNorms* norms = nullptr);
    // [keys, values] cut to offset; the empty list before the first update.
    std::vector<Array> state() const override;
    // Exactly two arrays; the offset becomes the keys' length.
    void setState(const std::vector<Array>& state) override;
    bool isTrimmable() const override { return true; }
    int64_t trim(int64_t n) override;
    std::shared_ptr<KVCache> copy() const override;

    // A quantized cache (affine mode) holding the same positions.
    virtual std::shared_ptr<QuantizedKVCache> toQuantized(int groupSize, int bits) const;
    virtual std::string debugDescription() const;

protected:
    // The simple cache's update with the write index `prev` into the buffers; the offset has already
    // been advanced by the caller. Returns the buffers cut to `end`.
    std::pair<Array, Array> writeAt(const Array& keys, const Array& values, int64_t prev, int64_t end);
    // Grows the buffers to hold positions [0, prev + S) for new keys and values like these.
    void reserve(const Array& keys, const Array& values, int64_t prev);
    // Whether keys and values like these can be written into the buffers in place (none yet, or of their dtypes).
    bool holdsDtypesOf(const Array& keys, const Array& values) const;

    std::optional<Array> keys_;
    std::optional<Array> values_;
    int step_ = 256;
};

}  // namespace brevon::runtime
