/*
 * Keeps a bounded window of keys and values along axis 2, with `offset_` counting the tokens taken
 * in and `idx_` marking the next write. An update of one token writes in place at the cursor,
 * growing the buffer in steps up to the limit and then wrapping; a longer one first puts the ring
 * into temporal order, cuts it and appends. makeMask predicts the layout that the next update will
 * leave. When restoring, setState must come before setMetaState, which checks the counters against
 * the stored arrays.
 */
#include "model-runtime/cache/rotating_kv_cache.h"

#include <algorithm>
#include <cstdint>

#include "model-runtime/internal/cache_util.h"
#include "support/check.h"
#include "tensor/ops.h"

namespace brevon::runtime {

using internal::sliceSequence;
using internal::writeSequence;

RotatingKVCache::RotatingKVCache(int64_t maxSize, int64_t keep, int step)
    : keep_(keep), maxCacheSize_(maxSize), step_(step) {}

std::vector<Array> RotatingKVCache::innerState() const {
    std::vector<Array> out;
    if (keys_) out.push_back(*keys_);
    if (values_) out.push_back(*values_);
    return out;
}

// Cuts trimSize positions just after the kept ones, so v must be in temporal order for these to be
// the oldest. With keep 2, trimSize 3 and 10 positions, 0-1 and 5-9 stay. A trimSize of zero or
// less cuts nothing.
Array RotatingKVCache::dropAfterKeep(int64_t trimSize, const Array& v, const std::optional<Array>& append) const {
    std::vector<Array> parts;
    if (trimSize > 0) {
        parts.push_back(sliceSequence(v, 0, keep_));
        parts.push_back(sliceSequence(v, trimSize + keep_, v.shape(2)));
    } else {
        parts.push_back(v);
    }
    if (append) {
        parts.push_back(*append);
    }
    return parts.size() == 1 ? parts[0] : tensor::concatenate(parts, 2);
}

Array RotatingKVCache::unrollRing(const Array& v) const {
    const int64_t length = v.shape(2);
    if (idx_ == length) {
        return v;
    }
    // A cursor behind offset_ means the ring has wrapped and the oldest entry sits at idx_. With
    // keep 1, length 4 and idx 2 the order becomes 0, 2, 3, 1.
    if (idx_ < offset_) {
        return tensor::concatenate(
            {sliceSequence(v, 0, keep_), sliceSequence(v, idx_, length), sliceSequence(v, keep_, idx_)}, 2);
    }
    // Not wrapped: what lies past the cursor is zero fill or trimmed positions, which must not be
    // attended to.
    return sliceSequence(v, 0, idx_);
}

std::pair<Array, Array> RotatingKVCache::appendSequence(const Array& keys, const Array& values) {
    if (!keys_) {
        // A first sequence is stored whole, even when it is longer than maxCacheSize_; a later
        // update cuts it.
        keys_ = keys;
        values_ = values;
    } else {
        Array k = unrollRing(*keys_);
        Array v = unrollRing(*values_);
        idx_ = k.shape(2);
        // Leaves at most maxCacheSize_ - 1 old positions, so the first new token sees
        // maxCacheSize_ including itself, in step with offsetPrime in makeMask. With a limit of 8,
        // 8 stored and 3 new, trimSize is 1 and 7 + 3 = 10 are stored.
        const int64_t trimSize = idx_ - maxCacheSize_ + 1;
        keys_ = dropAfterKeep(trimSize, k, keys);
        values_ = dropAfterKeep(trimSize, v, values);
    }
    offset_ += keys.shape(2);
    idx_ = keys_->shape(2);
    return {*keys_, *values_};
}

std::pair<Array, Array> RotatingKVCache::writeAtCursor(const Array& keys, const Array& values) {
    const int64_t prev = offset_;
    const int64_t S = keys.shape(2);
    // Allocates at first use, then grows whenever the buffer is used up but below the limit. With
    // step 256 and a limit of 600 the length goes 256, 512, 600, as the last growth is min(256,
    // 600 - 512) = 88.
    if (!keys_ || (prev >= keys_->shape(2) && keys_->shape(2) < maxCacheSize_)) {
        const int32_t newSize = static_cast<int32_t>(std::min<int64_t>(step_, maxCacheSize_ - prev));
        const int32_t B = keys.shape(0), H = keys.shape(1);
        Array newK = tensor::zeros({B, H, newSize, keys.shape(3)}, keys.dtype());
        Array newV = tensor::zeros({B, H, newSize, values.shape(3)}, values.dtype());
        if (keys_) {
            Array k = *keys_;
            Array v = *values_;
            keys_.reset();
            values_.reset();
            keys_ = tensor::concatenate({k, newK}, 2);
            values_ = tensor::concatenate({v, newV}, 2);
        } else {
            keys_ = std::move(newK);
            values_ = std::move(newV);
        }
        idx_ = prev;
    }
    // Positive after a multi-token update left more than the limit. That buffer is in temporal
    // order, so after the cut the oldest entry that may go is at keep_: with a limit of 8, keep 2
    // and 10 stored, 0-1 and 4-9 stay and 4 is overwritten.
    const int64_t trimSize = keys_->shape(2) - maxCacheSize_;
    if (trimSize > 0) {
        keys_ = dropAfterKeep(trimSize, *keys_, std::nullopt);
        values_ = dropAfterKeep(trimSize, *values_, std::nullopt);
        idx_ = keep_;
    } else if (idx_ == maxCacheSize_) {
        // Wraps to just after the kept positions, so they are not overwritten.
        idx_ = keep_;
    }
    Array k = std::move(*keys_);
    Array v = std::move(*values_);
    keys_ = writeSequence(std::move(k), keys, idx_);
    values_ = writeSequence(std::move(v), values, idx_);
    offset_ += S;
    idx_ += S;
    // Below the limit the tail may hold zero fill or trimmed positions, so it is cut off.
    if (offset_ < maxCacheSize_) {
        return {sliceSequence(*keys_, 0, offset_), sliceSequence(*values_, 0, offset_)};
    }
    return {*keys_, *values_};
}

std::pair<Array, Array> RotatingKVCache::update(const Array& keys, const Array& values) {
    return keys.shape(2) == 1 ? writeAtCursor(keys, values) : appendSequence(keys, values);
}

std::vector<Array> RotatingKVCache::state() const {
    if (!keys_ || !values_) {
        return {};
    }
    if (offset_ >= keys_->shape(2)) {
        return {*keys_, *values_};
    }
    return {sliceSequence(*keys_, 0, offset_), sliceSequence(*values_, 0, offset_)};
}

void RotatingKVCache::setState(const std::vector<Array>& state) {
    if (state.size() != 2) {
        throw KVCacheError("RotatingKVCache state must have exactly 2 arrays");
    }
    if (state[0].ndim() < 3 || state[1].ndim() < 3) {
        throw KVCacheError("RotatingKVCache state arrays need a sequence axis: keys have shape " +
                           tensor::shapeToString(state[0].shape()) + ", values " +
                           tensor::shapeToString(state[1].shape()));
    }
    keys_ = state[0];
    values_ = state[1];
}

std::vector<std::string> RotatingKVCache::metaState() const {
    return {std::to_string(keep_), std::to_string(maxCacheSize_), std::to_string(step_), std::to_string(offset_),
            std::to_string(idx_)};
}

void RotatingKVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState.size() != 5) {
        throw KVCacheError("RotatingKVCache metaState must have exactly 5 values");
    }
    const auto keep = internal::parseDecimal(metaState[0]);
    const auto step = internal::parseDecimal(metaState[2]);
    const auto offset = internal::parseDecimal(metaState[3]);
    const auto idx = internal::parseDecimal(metaState[4]);
    if (!keep || !step || !offset || !idx) {
        throw KVCacheError("Failed to convert metaState values to integers");
    }
    if (metaState[1] == "None") {
        throw KVCacheError("RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None.");
    }
    const auto maxSize = internal::parseDecimal(metaState[1]);
    if (!maxSize) {
        throw KVCacheError("Failed to convert maxCacheSize '" + metaState[1] + "' to integer");
    }
    // The ring arithmetic needs these; a file that breaks them would make later updates index outside
    // the buffers.
    if (*step < 1 || *step > INT32_MAX || *keep < 0 || *keep >= *maxSize || *offset < 0 || *idx < 0) {
        throw KVCacheError("RotatingKVCache metaState values out of range: keep " + metaState[0] + ", maxSize " +
                           metaState[1] + ", step " + metaState[2] + ", offset " + metaState[3] + ", idx " +
                           metaState[4]);
    }
    // The counters must describe the stored arrays: the next write lands within them, and positions past
    // their end can only have been written once the ring was full and evicted some.
    const int64_t stored = keys_ ? keys_->shape(2) : 0;
    if (*idx > stored || (*offset > stored && stored < *maxSize)) {
        throw KVCacheError("RotatingKVCache metaState does not fit the stored arrays: offset " + metaState[3] +
                           ", idx " + metaState[4] + ", maxSize " + metaState[1] + " over " + std::to_string(stored) +
                           " stored positions");
    }
    // Assigned after all the checks, so a refused list leaves the cache as it was.
    keep_ = *keep;
    maxCacheSize_ = *maxSize;
    step_ = static_cast<int>(*step);
    offset_ = *offset;
    idx_ = *idx;
}

int64_t RotatingKVCache::trim(int64_t n) {
    // Once positions have been evicted the newest are no longer at the end of the buffer: nothing to trim.
    if (!isTrimmable()) {
        return 0;
    }
    const int64_t k = std::clamp<int64_t>(n, 0, offset_);  // a negative count removes nothing
    // The counters move but the arrays keep the removed positions until later writes replace them.
    // From offset and idx 10, trimming 4 leaves both at 6, where the next token goes.
    offset_ -= k;
    idx_ -= k;
    return k;
}

AttentionMaskMode RotatingKVCache::makeMask(int n, std::optional<int> windowSize, bool returnArray) const {
    if (n >= 2) {
        // Counts the past positions that survive a multi-token update. With a limit of 8, offset
        // 20 and n 3, offsetPrime is 7, and 8 < 10 calls for an explicit array.
        const int64_t offsetPrime = std::min(offset_, maxCacheSize_ - 1);
        const int64_t w = windowSize ? *windowSize : maxCacheSize_;
        if (w < n + offsetPrime || returnArray) {
            return AttentionMaskMode::array(createCausalMask(n, offsetPrime, static_cast<int>(w)));
        }
        return AttentionMaskMode::causal();
    }
    if (!windowSize) {
        return AttentionMaskMode::none();
    }
    const int64_t w = *windowSize;
    if (offset_ >= w && w < maxCacheSize_) {
        const int64_t size = offset_ < maxCacheSize_ ? offset_ + 1 : maxCacheSize_;
        // Marks the w newest positions in temporal order, then rolls them so that the newest falls
        // on the slot about to be written. With keep 0, a limit of 8, offset 19, idx 3 and w 4,
        // slots 4-7 are set and a roll by 4 moves them to 0-3.
        Array mask = tensor::arange(0, static_cast<int>(size), 1, tensor::int32) >=
                     Array(static_cast<int32_t>(size - w), tensor::int32);
        const int64_t shift = idx_ < maxCacheSize_ ? idx_ + 1 : 1;
        return AttentionMaskMode::array(tensor::roll(mask, static_cast<int>(shift), 0));
    }
    return AttentionMaskMode::none();
}

std::shared_ptr<KVCache> RotatingKVCache::copy() const {
    auto out = std::make_shared<RotatingKVCache>(maxCacheSize_, keep_, step_);
    // state() cuts the arrays to offset_, so below the limit the copy has no spare room and grows
    // at its next single-token write. The counters are set directly because setState leaves them
    // alone.
    std::vector<Array> s = state();
    if (!s.empty()) {
        out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
    }
    out->offset_ = offset_;
    out->idx_ = idx_;
    return out;
}

std::string RotatingKVCache::debugDescription() const {
    return "RotatingKVCache offset: " + std::to_string(offset_) + ", maxSize: " + std::to_string(maxCacheSize_) +
           ", keep: " + std::to_string(keep_) + ", idx: " + std::to_string(idx_);
}

void RotatingKVCache::toQuantized(int, int) const {
    BREVON_FATAL("RotatingKVCache quantization not yet implemented - temporal ordering makes this complex");
}

}  // namespace brevon::runtime
