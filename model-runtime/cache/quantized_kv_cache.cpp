/*
 * Keeps a layer's keys and values in quantized form, each as packed data, scales and optional
 * biases that share one sequence axis. An update makes room in blocks of the step, quantizes the
 * new positions, writes them at the old offset and returns everything up to the new one. The
 * offset alone says how much of the buffers is valid: trimming just lowers it, and reads are cut
 * to it. Restoring takes two calls in order, setState for the arrays and then setMetaState for the
 * offset. The last function swaps simple caches in a list for quantized ones once the first is
 * long enough.
 */
#include "model-runtime/cache/quantized_kv_cache.h"

#include <algorithm>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/internal/cache_util.h"
#include "support/check.h"
#include "tensor/ops.h"

namespace brevon::runtime {

using internal::sliceSequence;
using internal::writeSequence;

namespace {

// The components are cut together, so packed data, scales and biases always cover the same
// positions.
QuantizedArray cut(const QuantizedArray& q, int64_t end) {
    QuantizedArray out{sliceSequence(q.packed, 0, end), sliceSequence(q.scales, 0, end), std::nullopt};
    if (q.biases) out.biases = sliceSequence(*q.biases, 0, end);
    return out;
}

// shape is [B, H, positions to add]. The last dimension and the dtype come from x itself, because
// packed data and scales differ in both; a common width would make the concatenation fail.
Array growComponent(const Array& x, const tensor::Shape& shape) {
    Array zeros = tensor::zeros({shape[0], shape[1], shape[2], x.shape(-1)}, x.dtype());
    return tensor::concatenate({x, zeros}, 2);
}

// shape[2] is the number of positions added, not the new total.
QuantizedArray grow(const QuantizedArray& q, const tensor::Shape& shape) {
    QuantizedArray out{growComponent(q.packed, shape), growComponent(q.scales, shape), std::nullopt};
    if (q.biases) out.biases = growComponent(*q.biases, shape);
    return out;
}

// This order, packed, scales, then biases if present, is the one setState reads back. Keys and
// values together give 6 arrays with biases and 4 without.
void appendTriple(std::vector<Array>& out, const QuantizedArray& q) {
    out.push_back(q.packed);
    out.push_back(q.scales);
    if (q.biases) out.push_back(*q.biases);
}

// Writes the new positions of `update` into `stored` at prev; the components move so that the writes
// happen in place.
void writeTriple(QuantizedArray& stored, const QuantizedArray& update, int64_t prev) {
    stored.packed = writeSequence(std::move(stored.packed), update.packed, prev);
    stored.scales = writeSequence(std::move(stored.scales), update.scales, prev);
    if (update.biases) {
        // By now packed and scales have been overwritten, so a throw here leaves a half-written
        // triple. updateQuantized makes the same test before it calls this.
        if (!stored.biases) {
            throw KVCacheError("QuantizedKVCache: new positions carry biases but the stored arrays have none");
        }
        stored.biases = writeSequence(std::move(*stored.biases), *update.biases, prev);
    }
}

}  // namespace

QuantizedKVCache::QuantizedKVCache(int groupSize, int bits, QuantizationMode mode)
    : groupSize_(groupSize), bits_(bits), mode_(mode) {}

// Returns the whole buffers, including the unused positions past the offset, whereas state() cuts
// them.
std::vector<Array> QuantizedKVCache::innerState() const {
    std::vector<Array> out;
    if (keys_) appendTriple(out, *keys_);
    if (values_) appendTriple(out, *values_);
    return out;
}

// The inherited signature returns one plain array each for keys and values, which has no place for
// scales and biases.
std::pair<Array, Array> QuantizedKVCache::update(const Array&, const Array&) {
    BREVON_FATAL("`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Zeros are run through the quantizer instead of allocating the components directly, so their
// widths and dtypes match what quantize returns for real positions.
QuantizedArray QuantizedKVCache::makeQuantizedZeros(int dim, const tensor::Shape& shape, tensor::Dtype dtype) const {
    return internal::quantize(tensor::zeros({shape[0], shape[1], shape[2], dim}, dtype), groupSize_, bits_,
                              QuantizationMode::affine);
}

std::pair<QuantizedArray, QuantizedArray> QuantizedKVCache::updateQuantized(const Array& keys, const Array& values) {
    const int32_t B = keys.shape(0), H = keys.shape(1), S = keys.shape(2);
    const int Dk = keys.shape(3), Dv = values.shape(3);
    const int64_t prev = offset_;
    if (!keys_ || keys_->packed.shape(-2) < prev + S) {
        // The new positions rounded up to whole steps: with a step of 256, S = 1 adds 256 and S =
        // 300 adds 555 / 256 = 2 steps, 512. This is added to what is kept, so prev + S always
        // fits.
        const int64_t newSteps = ((step_ + S - 1) / step_) * step_;
        const tensor::Shape shape{B, H, static_cast<int32_t>(newSteps)};
        if (keys_ && values_) {
            // Drops the unused tail so that the new block starts right at prev. With step 256, 500
            // positions in a buffer of 512 and S = 20, the buffer is cut to 500 and grown to 756.
            // At a multiple of the step the buffer is kept whole; any positions past prev are
            // overwritten as the cache fills.
            if (prev % step_ != 0) {
                keys_ = cut(*keys_, prev);
                values_ = cut(*values_, prev);
            }
            keys_ = grow(*keys_, shape);
            values_ = grow(*values_, shape);
        } else {
            keys_ = makeQuantizedZeros(Dk, shape, keys.dtype());
            values_ = makeQuantizedZeros(Dv, shape, keys.dtype());
        }
    }
    if (!keys_ || !values_) {
        BREVON_FATAL("Quantized cache not properly initialized");
    }
    // Quantize before touching the stored arrays, so that a failure leaves the cache as it was.
    QuantizedArray newKeys = internal::quantize(keys, groupSize_, bits_, QuantizationMode::affine);
    QuantizedArray newValues = internal::quantize(values, groupSize_, bits_, QuantizationMode::affine);
    // Tested for keys and values before either is written, because writeTriple would notice only
    // midway. Growth may already have happened, but it changes just the capacity, not the offset
    // or the positions below it.
    if ((newKeys.biases && !keys_->biases) || (newValues.biases && !values_->biases)) {
        throw KVCacheError("QuantizedKVCache: new positions carry biases but the stored arrays have none");
    }
    offset_ += S;
    writeTriple(*keys_, newKeys, prev);
    writeTriple(*values_, newValues, prev);
    // Covers all positions from 0, old and new, not just the ones added.
    return {cut(*keys_, offset_), cut(*values_, offset_)};
}

std::optional<std::pair<QuantizedArray, QuantizedArray>> QuantizedKVCache::getQuantizedState() const {
    if (!keys_ || !values_) {
        return std::nullopt;
    }
    return std::make_pair(cut(*keys_, offset_), cut(*values_, offset_));
}

std::vector<Array> QuantizedKVCache::state() const {
    if (!keys_ || !values_) {
        return {};
    }
    std::vector<Array> out;
    // When the offset equals the capacity there is nothing to cut off, and the stored arrays are
    // returned as they are.
    if (offset_ < keys_->packed.shape(2)) {
        appendTriple(out, cut(*keys_, offset_));
        appendTriple(out, cut(*values_, offset_));
    } else {
        appendTriple(out, *keys_);
        appendTriple(out, *values_);
    }
    return out;
}

// Replaces the arrays but leaves offset_ alone, unlike the simple cache, so setMetaState has to
// follow. Three dimensions are the minimum because the number of stored positions is read from
// axis 2.
void QuantizedKVCache::setState(const std::vector<Array>& state) {
    for (const Array& a : state) {
        if (a.ndim() < 3) {
            throw KVCacheError("QuantizedKVCache state arrays need a sequence axis, got shape " +
                               tensor::shapeToString(a.shape()));
        }
    }
    // The count alone tells the layouts apart: 6 means both triples have biases, 4 means neither
    // has. Any other count throws, the empty list included.
    if (state.size() == 6) {
        keys_ = QuantizedArray{state[0], state[1], state[2]};
        values_ = QuantizedArray{state[3], state[4], state[5]};
    } else if (state.size() == 4) {
        keys_ = QuantizedArray{state[0], state[1], std::nullopt};
        values_ = QuantizedArray{state[2], state[3], std::nullopt};
    } else {
        throw KVCacheError("QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
    }
}

std::vector<std::string> QuantizedKVCache::metaState() const {
    return {std::to_string(step_), std::to_string(offset_), std::to_string(groupSize_), std::to_string(bits_)};
}

// Takes over the offset, string 1. Group size and bits are fixed by the constructor, which is why
// the prompt-cache loader reads them from the same strings beforehand.
void QuantizedKVCache::setMetaState(const std::vector<std::string>& metaState) {
    if (metaState.size() != 4) {
        throw KVCacheError("QuantizedKVCache metaState must have exactly 4 values");
    }
    const int64_t offset = internal::parseDecimal(metaState[1]).value_or(0);
    // The offset counts stored positions: more than the arrays hold would make the next update grow the
    // buffer and write past its end.
    const int64_t stored = keys_ ? keys_->packed.shape(2) : 0;
    // An offset equal to the stored length is a full buffer and is allowed: with 300 positions
    // stored, 300 passes and 301 throws. Without arrays only 0 fits.
    if (offset < 0 || offset > stored) {
        throw KVCacheError("QuantizedKVCache offset " + metaState[1] + " does not fit the " + std::to_string(stored) +
                           " stored positions");
    }
    offset_ = offset;
}

// Only the offset moves; the data stays until later updates overwrite it. Trimming 15 from an
// offset of 10 removes 10 and returns 10.
int64_t QuantizedKVCache::trim(int64_t n) {
    const int64_t k = std::clamp<int64_t>(n, 0, offset_);  // a negative count removes nothing
    offset_ -= k;
    return k;
}

std::shared_ptr<KVCache> QuantizedKVCache::copy() const {
    auto out = std::make_shared<QuantizedKVCache>(groupSize_, bits_, mode_);
    std::vector<Array> s = state();
    // An empty cache skips this because setState rejects an empty list. The arrays are copied
    // since updates write in place, and the two caches must not see each other's writes. The copy
    // holds no spare room, so its next update grows it.
    if (!s.empty()) {
        for (Array& a : s) a = tensor::copy(a);
        out->setState(s);
    }
    // Comes last, because the offset is checked against the arrays just set.
    out->setMetaState(metaState());
    return out;
}

std::shared_ptr<KVCacheSimple> QuantizedKVCache::toUnquantized() const {
    auto out = std::make_shared<KVCacheSimple>();
    // Matters for a cache without arrays. Otherwise setState below sets the offset from the keys'
    // length, which is the same number because they are cut to it first.
    out->setOffset(offset_);
    if (keys_ && values_) {
        Array k = internal::dequantize(cut(*keys_, offset_), groupSize_, bits_, mode_);
        Array v = internal::dequantize(cut(*values_, offset_), groupSize_, bits_, mode_);
        out->setState({k, v});
    }
    return out;
}

// The first cache decides for the whole list: if it is already quantized or not long enough,
// nothing changes. This makes the call cheap to repeat after each step.
void maybeQuantizeKVCache(KVCacheList& cache, std::optional<int> kvBits, int kvGroupSize, int quantizedKVStart) {
    if (!kvBits || cache.empty()) {
        return;
    }
    if (std::dynamic_pointer_cast<QuantizedKVCache>(cache.front())) {
        return;
    }
    // The offset must exceed the start: with a start of 0 an empty cache is left alone, and one
    // holding a single position is converted.
    if (cache.front()->offset() <= quantizedKVStart) {
        return;
    }
    for (auto& entry : cache) {
        // Other cache types keep their place unchanged. The list entry is replaced, not the
        // object, so anyone else holding the old pointer still has the unquantized cache.
        if (auto simple = std::dynamic_pointer_cast<KVCacheSimple>(entry)) {
            entry = simple->toQuantized(kvGroupSize, *kvBits);
        }
    }
}

}  // namespace brevon::runtime
