/*
 * Keys and values live in buffers that grow along axis 2 in multiples of step_, so an append that
 * fits needs no growth. offset_ tells how many positions are valid; what lies behind it is spare
 * room or trimmed leftovers, and state, copy and toQuantized cut it off. An append either goes
 * through update, which writes and returns the slices to attend over, or through updateAndAttend
 * and its row form, which write and attend in one call and advance the offset if that call gives a
 * result.
 */
#include "model-runtime/cache/kv_cache_simple.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/internal/cache_util.h"
#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::runtime {

using internal::sliceSequence;
using internal::writeSequence;

void KVCacheSimple::setStep(int step) {
    // reserve divides by the step, so zero must not get in.
    if (step < 1) {
        throw Error(ErrorKind::internal, "KVCacheSimple step must be at least 1, got " + std::to_string(step));
    }
    step_ = step;
}

std::vector<Array> KVCacheSimple::innerState() const {
    std::vector<Array> out;
    if (keys_) out.push_back(*keys_);
    if (values_) out.push_back(*values_);
    return out;
}

// Makes room for positions prev to prev + S - 1 without writing them or moving offset_. The length
// of keys_ stands for both buffers, which are grown together.
void KVCacheSimple::reserve(const Array& keys, const Array& values, int64_t prev) {
    const int64_t S = keys.shape(2);
    if (!keys_ || keys_->shape(2) < prev + S) {
        // The new tokens are rounded up to whole steps: with a step of 256, S = 300 gives 2 steps,
        // so 512 positions are added.
        const int64_t nSteps = (step_ + S - 1) / step_;
        const int32_t B = keys.shape(0), H = keys.shape(1);
        const int32_t grow = static_cast<int32_t>(nSteps * step_);
        Array newK = tensor::zeros({B, H, grow, keys.shape(3)}, keys.dtype());
        Array newV = tensor::zeros({B, H, grow, values.shape(3)}, values.dtype());
        if (keys_ && values_) {
            Array k = *keys_;
            Array v = *values_;
            // Off a step boundary, the unused tail is cut so that the added room starts right at
            // prev: 300 valid positions in a buffer of 512 grow to 300 + 512 = 812. On a boundary
            // the old buffer is joined whole.
            if (prev % step_ != 0) {
                k = sliceSequence(k, 0, prev);
                v = sliceSequence(v, 0, prev);
            }
            keys_.reset();
            values_.reset();
            keys_ = tensor::concatenate({k, newK}, 2);
            values_ = tensor::concatenate({v, newV}, 2);
        } else {
            keys_ = std::move(newK);
            values_ = std::move(newV);
        }
    }
}

// prev and end are buffer indices, not absolute positions. They differ in ChunkedKVCache, which
// subtracts its start position: at offset 10 with start 4, one new token is written at index 6 and
// 7 positions are returned.
std::pair<Array, Array> KVCacheSimple::writeAt(const Array& keys, const Array& values, int64_t prev, int64_t end) {
    reserve(keys, values, prev);
    // Moved out so that the cache holds no second reference to the buffers during the write. Until
    // the assignments below, keys_ and values_ contain moved-from arrays.
    Array k = std::move(*keys_);
    Array v = std::move(*values_);
    keys_ = writeSequence(std::move(k), keys, prev);
    values_ = writeSequence(std::move(v), values, prev);
    return {sliceSequence(*keys_, 0, end), sliceSequence(*values_, 0, end)};
}

std::pair<Array, Array> KVCacheSimple::update(const Array& keys, const Array& values) {
    const int64_t prev = offset_;
    offset_ += keys.shape(2);
    return writeAt(keys, values, prev, offset_);
}

// An empty cache fits any dtype, because reserve creates its buffers with the dtypes of the
// incoming arrays.
bool KVCacheSimple::holdsDtypesOf(const Array& keys, const Array& values) const {
    return (!keys_ || keys_->dtype() == keys.dtype()) && (!values_ || values_->dtype() == values.dtype());
}

std::optional<Array> KVCacheSimple::updateAndAttend(const Array& queries, const Array& keys, const Array& values,
                                                    float scale, const tensor::fast::AppendNorms* norms) {
    // Checked before reserve, so a refusal here leaves the buffers untouched.
    if (keys.ndim() != 4 || keys.shape(2) != 1 || !holdsDtypesOf(keys, values)) return std::nullopt;
    // If the call below declines, the buffers may have grown, but offset_ and the valid positions
    // are the same, and a following update can use the room.
    reserve(keys, values, offset_);
    // The length includes the position being appended, so it attends to itself: with 5 cached,
    // attention covers 6.
    std::optional<Array> out = tensor::fast::scaledDotProductAttentionAppend(queries, *keys_, *values_, offset_ + 1,
                                                                             keys, values, scale, norms);
    if (out) ++offset_;
    return out;
}

std::optional<Array> KVCacheSimple::updateAndAttendRows(const std::vector<std::shared_ptr<KVCacheSimple>>& caches,
                                                        const Array& queries, const Array& keys, const Array& values,
                                                        float scale, const tensor::fast::AppendNorms* norms) {
    if (keys.ndim() != 4 || keys.shape(2) != 1 || values.ndim() != 4 || caches.empty() ||
        static_cast<int64_t>(caches.size()) != keys.shape(0) || keys.shape(0) != values.shape(0))
        return std::nullopt;
    // All rows are checked before the loop below grows the first buffer, so a mismatch in a late
    // row does not leave earlier caches changed.
    for (size_t b = 0; b < caches.size(); ++b) {
        if (!caches[b]->holdsDtypesOf(keys, values)) return std::nullopt;
        // A cache listed twice would receive two rows at the same index and then be advanced
        // twice. The pairwise test is quadratic in the batch size.
        for (size_t j = 0; j < b; ++j)
            if (caches[j] == caches[b]) return std::nullopt;
    }
    std::vector<Array*> kBufs, vBufs;
    std::vector<int64_t> lengths;
    for (size_t b = 0; b < caches.size(); ++b) {
        KVCacheSimple& c = *caches[b];
        const int32_t row = static_cast<int32_t>(b);
        // The row slices give reserve a batch size of 1, the shape of a cache used alone; it reads
        // their shapes and dtypes, not their contents.
        c.reserve(tensor::slice(keys, {row, 0, 0, 0}, {row + 1, keys.shape(1), 1, keys.shape(3)}),
                  tensor::slice(values, {row, 0, 0, 0}, {row + 1, values.shape(1), 1, values.shape(3)}), c.offset_);
        // These point into the caches themselves. They hold until the call because the caches are
        // distinct and none is reserved again after its pointers are taken.
        kBufs.push_back(&*c.keys_);
        vBufs.push_back(&*c.values_);
        lengths.push_back(c.offset_ + 1);
    }
    std::optional<Array> out =
        tensor::fast::scaledDotProductAttentionRowsAppend(queries, kBufs, vBufs, lengths, keys, values, scale, norms);
    // The offsets advance together after success, so a declined call leaves all rows at their old
    // positions.
    if (out)
        for (const auto& c : caches) ++c->offset_;
    return out;
}

std::vector<Array> KVCacheSimple::state() const {
    if (!keys_ || !values_) {
        return {};
    }
    // A full buffer needs no slice. Otherwise the spare room is cut, which matters because
    // setState takes the offset from the array length.
    if (offset_ == keys_->shape(2)) {
        return {*keys_, *values_};
    }
    return {sliceSequence(*keys_, 0, offset_), sliceSequence(*values_, 0, offset_)};
}

void KVCacheSimple::setState(const std::vector<Array>& state) {
    if (state.size() != 2) {
        throw KVCacheError("KVCacheSimple state must have exactly 2 arrays (keys, values)");
    }
    // Checked before anything is assigned: the offset is read from the sequence axis (axis 2).
    if (state[0].ndim() < 3 || state[1].ndim() < 3) {
        throw KVCacheError("KVCacheSimple state arrays need a sequence axis: keys have shape " +
                           tensor::shapeToString(state[0].shape()) + ", values " +
                           tensor::shapeToString(state[1].shape()));
    }
    keys_ = state[0];
    values_ = state[1];
    // Restored buffers have no spare room, so the next append grows them: 300 restored positions
    // and a step of 256 give 556.
    offset_ = keys_->shape(2);
}

// Only the offset moves; the arrays stay, and later appends overwrite the removed positions.
// Trimming 4 from offset 10 puts the next token at index 6, and a request for 15 removes 10.
int64_t KVCacheSimple::trim(int64_t n) {
    const int64_t k = std::clamp<int64_t>(n, 0, offset_);  // a negative count removes nothing
    offset_ -= k;
    return k;
}

std::shared_ptr<KVCache> KVCacheSimple::copy() const {
    auto out = std::make_shared<KVCacheSimple>();
    out->step_ = step_;
    // state is already cut to the valid positions, so setState gives the copy the same offset,
    // without this cache's spare room.
    std::vector<Array> s = state();
    if (!s.empty()) {
        out->setState({tensor::copy(s[0]), tensor::copy(s[1])});
    }
    return out;
}

std::shared_ptr<QuantizedKVCache> KVCacheSimple::toQuantized(int groupSize, int bits) const {
    auto out = std::make_shared<QuantizedKVCache>(groupSize, bits, QuantizationMode::affine);
    // Set outside the branch, so the offset carries over even when there are no arrays to convert.
    out->setOffset(offset_);
    if (keys_ && values_) {
        Array k = sliceSequence(*keys_, 0, offset_);
        Array v = sliceSequence(*values_, 0, offset_);
        QuantizedArray qk = internal::quantize(k, groupSize, bits, QuantizationMode::affine);
        QuantizedArray qv = internal::quantize(v, groupSize, bits, QuantizationMode::affine);
        // The order is packed, scales and, if present, biases, first for the keys and then for the
        // values: 6 arrays with biases, 4 without.
        std::vector<Array> s = {qk.packed, qk.scales};
        if (qk.biases) s.push_back(*qk.biases);
        s.push_back(qv.packed);
        s.push_back(qv.scales);
        if (qv.biases) s.push_back(*qv.biases);
        out->setState(s);
    }
    return out;
}

namespace {
std::string shapeOrDash(const std::optional<Array>& a) { return a ? tensor::shapeToString(a->shape()) : "-"; }
}  // namespace

// The shapes printed are those of the whole buffers, so axis 2 can be larger than the offset.
std::string KVCacheSimple::debugDescription() const {
    char address[32];
    std::snprintf(address, sizeof(address), "%p", static_cast<const void*>(this));
    return "KVCacheSimple " + std::string(address) + ", offset: " + std::to_string(offset_) +
           ", step: " + std::to_string(step_) + ", keys: " + shapeOrDash(keys_) + ", values: " + shapeOrDash(values_);
}

}  // namespace brevon::runtime
