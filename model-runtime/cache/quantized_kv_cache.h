#pragma once

// The cache that stores keys and values group-quantized along the head dimension; attention multiplies
// on the packed data and never dequantizes it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/internal/quantized_ops.h"

namespace brevon::runtime {

class KVCacheSimple;

// A cache attention reaches through updateQuantized instead of update.
class QuantizedKVCacheProtocol : public virtual KVCache {
public:
    virtual int groupSize() const = 0;
    virtual int bits() const = 0;
    virtual QuantizationMode mode() const = 0;
    // Appends the new positions (quantized) and returns both stored triples cut to offset.
    virtual std::pair<QuantizedArray, QuantizedArray> updateQuantized(const Array& keys, const Array& values) = 0;
    virtual std::optional<std::pair<QuantizedArray, QuantizedArray>> getQuantizedState() const = 0;
};

class QuantizedKVCache : public BaseKVCache, public QuantizedKVCacheProtocol {
public:
    QuantizedKVCache(int groupSize = 64, int bits = 8, QuantizationMode mode = QuantizationMode::affine);

    const std::optional<QuantizedArray>& keys() const { return keys_; }
    const std::optional<QuantizedArray>& values() const { return values_; }
    int step() const { return step_; }
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    QuantizationMode mode() const override { return mode_; }

    std::vector<Array> innerState() const override;
    // Not supported (attention must use updateQuantized): stops the process.
    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // [key packed, key scales, key biases, value packed, value scales, value biases], leaving out absent
    // biases, cut to offset.
    std::vector<Array> state() const override;
    // Six arrays, or four without biases; the offset is left as it is.
    void setState(const std::vector<Array>& state) override;
    // [step, offset, groupSize, bits] in decimal.
    std::vector<std::string> metaState() const override;
    // Four strings; only the offset (string 1, 0 when it does not parse) is applied, refused when negative
    // or past the stored positions.
    void setMetaState(const std::vector<std::string>& metaState) override;
    bool isTrimmable() const override { return true; }
    int64_t trim(int64_t n) override;
    std::shared_ptr<KVCache> copy() const override;

    std::pair<QuantizedArray, QuantizedArray> updateQuantized(const Array& keys, const Array& values) override;
    std::optional<std::pair<QuantizedArray, QuantizedArray>> getQuantizedState() const override;
    // A simple cache holding the dequantized positions.
    std::shared_ptr<KVCacheSimple> toUnquantized() const;

private:
    QuantizedArray makeQuantizedZeros(int dim, const tensor::Shape& shape, tensor::Dtype dtype) const;

    std::optional<QuantizedArray> keys_;
    std::optional<QuantizedArray> values_;
    int step_ = 256;
    int groupSize_;
    int bits_;
    QuantizationMode mode_;
};

// Replaces, once the first cache holds more than quantizedKVStart positions, every KVCacheSimple entry
// (chunked caches included) by its quantized form; other entries stay. Does nothing without kvBits, for
// an empty list, or when the first entry is already quantized.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart);

}  // namespace brevon::runtime
