#pragma once

// The key/value cache protocol shared by every attention layer, and the attention-mask variant.
//
// Keys and values are [B, H, S, D] arrays (batch, key/value heads, sequence positions, head dimension);
// every cache grows, slices and writes along axis 2. A cache belongs to one layer of one generation and is
// used by one forward pass at a time; it holds no lock. Caches are reference objects held by shared_ptr:
// a model's cache list shares them, and copy() is the only way to fork one.
//
// A `state` or `metaState` a cache cannot take (a prompt-cache file can supply one) is refused with
// KVCacheError and the cache stays unchanged. Calling an operation a cache class does not support is a
// programming error that stops the process with a fixed message.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor/array.h"
#include "tensor/eval.h"

namespace brevon::runtime {

using tensor::Array;

// The error record of the cache family.
class KVCacheError : public Error {
public:
    explicit KVCacheError(std::string message) : Error(ErrorKind::invalidInput, message), message(std::move(message)) {}
    std::string message;
};

// The mask argument of scaled-dot-product attention.
struct AttentionMaskMode {
    enum class Kind {
        none,    // every query attends every key
        causal,  // with L queries and K keys, query i attends key j when j <= i + (K - L)
        array,   // one explicit mask broadcast against the scores: boolean (true = attend) or additive
        arrays,  // several explicit masks (quantized attention uses only the first)
    };
    Kind kind = Kind::none;
    std::vector<Array> masks;  // one for `array`, any number for `arrays`

    static AttentionMaskMode none() { return {}; }
    static AttentionMaskMode causal() { return {Kind::causal, {}}; }
    static AttentionMaskMode array(Array mask) { return {Kind::array, {std::move(mask)}}; }
    static AttentionMaskMode arrays(std::vector<Array> masks) { return {Kind::arrays, std::move(masks)}; }

    bool isNone() const { return kind == Kind::none; }
    bool isCausal() const { return kind == Kind::causal; }
    // The mask of the `array` case.
    const Array& mask() const { return masks.at(0); }
};

// The interface of every cache. innerState() (from tensor::Evaluatable) lists the arrays to evaluate when
// the cache is evaluated.
class KVCache : public tensor::Evaluatable {
public:
    // Number of positions written so far: the absolute position of the next token.
    virtual int64_t offset() const = 0;
    // The largest number of positions the cache holds; absent = unbounded.
    virtual std::optional<int64_t> maxSize() const = 0;
    // Appends the new positions and returns the keys and values attention must use.
    virtual std::pair<Array, Array> update(const Array& keys, const Array& values) = 0;
    // The arrays saved in and restored from prompt-cache files. setState throws KVCacheError (cache
    // unchanged) for a list the cache cannot take.
    virtual std::vector<Array> state() const = 0;
    virtual void setState(const std::vector<Array>& state) = 0;
    // The scalar settings saved in and restored from prompt-cache files; setMetaState as setState.
    virtual std::vector<std::string> metaState() const = 0;
    virtual void setMetaState(const std::vector<std::string>& metaState) = 0;
    virtual bool isTrimmable() const = 0;
    // Removes up to n of the newest positions; returns how many were removed. A negative n removes nothing.
    virtual int64_t trim(int64_t n) = 0;
    // The mask for n new tokens on top of this cache.
    virtual AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const = 0;
    // An independent deep copy of the same class.
    virtual std::shared_ptr<KVCache> copy() const = 0;
};

using KVCacheList = std::vector<std::shared_ptr<KVCache>>;

// Gives every operation a default; the other caches derive from it.
class BaseKVCache : public virtual KVCache {
public:
    BaseKVCache() = default;

    int64_t offset() const override { return offset_; }
    virtual void setOffset(int64_t offset) { offset_ = offset; }
    std::optional<int64_t> maxSize() const override { return std::nullopt; }
    std::vector<Array> innerState() const override { return {}; }
    // Not supported here: stops the process.
    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // Empty; only the empty list may be written.
    std::vector<Array> state() const override { return {}; }
    void setState(const std::vector<Array>& state) override;
    // One empty string; only that list may be written.
    std::vector<std::string> metaState() const override { return {""}; }
    void setMetaState(const std::vector<std::string>& metaState) override;
    bool isTrimmable() const override { return false; }
    int64_t trim(int64_t) override { return 0; }
    // The base mask rule with this cache's offset.
    AttentionMaskMode makeMask(int n, std::optional<int> windowSize, bool returnArray) const override;
    // Not supported here: stops the process.
    std::shared_ptr<KVCache> copy() const override;

protected:
    int64_t offset_ = 0;
};

// The boolean mask [n, offset + n] (or [B, 1, n, offset + n] with lengths) of n queries at absolute
// positions offset ... offset + n - 1: query i sees key j when offset + i >= j, and with a window w also
// offset + i < j + w; with lengths [B], only keys j < lengths[b]. offset + n must lie in 0 ... 2^31 - 1.
Array createCausalMask(int n, int64_t offset, std::optional<int> windowSize = std::nullopt,
                       const std::optional<Array>& lengths = std::nullopt);

// The base mask rule: n = 1 gives none; returnArray, or a window shorter than n, gives the explicit
// causal mask at the offset; otherwise causal.
AttentionMaskMode baseMask(int n, int64_t offset, std::optional<int> windowSize, bool returnArray);

}  // namespace brevon::runtime
