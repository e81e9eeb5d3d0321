/*
 * Recurrent-state slots are filled by the owning layer through set or setCache; the code here
 * selects and merges their batch rows along axis 0, lists them for saving, and builds a padding
 * mask. That mask belongs to the time before the first state exists, so a filled slot 0 switches
 * it off even if a padding is still set. Both batch operations drop the padding, whose entries are
 * tied to the old rows.
 */
#include "model-runtime/cache/arrays_cache.h"

#include <algorithm>

#include "tensor/ops.h"

namespace brevon::runtime {

// All slots start empty. A negative size gives no slots; cast directly to size_t it would ask for
// a huge vector.
ArraysCache::ArraysCache(int size, const std::optional<std::vector<int>>& leftPadding)
    : cache_(static_cast<size_t>(std::max(size, 0))) {
    if (leftPadding) {
        leftPadding_ = Array(*leftPadding, {static_cast<int32_t>(leftPadding->size())}, tensor::int32);
    }
}

void ArraysCache::filter(const Array& batchIndices) {
    for (auto& slot : cache_) {
        if (slot) slot = tensor::take(*slot, batchIndices, 0);
    }
    leftPadding_.reset();
}

void ArraysCache::extend(const ArraysCache& other) {
    const size_t n = std::min(cache_.size(), other.cache_.size());
    // Built apart from cache_, so a concatenation that throws leaves this cache as it was.
    std::vector<std::optional<Array>> merged(n);
    for (size_t i = 0; i < n; ++i) {
        const auto& a = cache_[i];
        const auto& b = other.cache_[i];
        if (!a) {
            merged[i] = b;
        } else if (!b) {
            merged[i] = a;
        } else {
            merged[i] = tensor::concatenate({*a, *b}, 0);
        }
    }
    // Slots beyond the shorter list go away: 3 slots extended by 2 leave 2.
    cache_ = std::move(merged);
    leftPadding_.reset();
}

std::optional<Array> ArraysCache::makeMask(int N) const {
    // A cache restored without arrays has no slots: treated like an empty slot 0.
    if ((!cache_.empty() && cache_[0]) || !leftPadding_) {
        return std::nullopt;
    }
    Array positions = tensor::expandDims(tensor::arange(0, N, 1, tensor::int32), 0);
    // Positions [1, N] against paddings [B, 1] broadcast to [B, N]: with N = 4, a row padded by 2
    // gets false, false, true, true.
    return positions >= tensor::reshape(*leftPadding_, {-1, 1});
}

std::vector<Array> ArraysCache::innerState() const {
    std::vector<Array> out;
    for (const auto& slot : cache_) {
        if (slot) out.push_back(*slot);
    }
    return out;
}

std::vector<Array> ArraysCache::state() const { return innerState(); }

void ArraysCache::setState(const std::vector<Array>& state) { cache_.assign(state.begin(), state.end()); }

void ArraysCache::copyInto(ArraysCache& out) const {
    std::vector<Array> filled = state();
    // With nothing filled, setState would replace the empty slots of out by a list of length 0, so
    // it is skipped.
    if (!filled.empty()) {
        for (Array& a : filled) a = tensor::copy(a);
        out.setState(filled);
    }
    out.offset_ = offset_;
    out.leftPadding_ = leftPadding_;
}

std::shared_ptr<KVCache> ArraysCache::copy() const {
    auto out = std::make_shared<ArraysCache>(static_cast<int>(cache_.size()));
    copyInto(*out);
    return out;
}

MambaCache::MambaCache(const std::optional<std::vector<int>>& leftPadding) : ArraysCache(2, leftPadding) {}

std::shared_ptr<KVCache> MambaCache::copy() const {
    auto out = std::make_shared<MambaCache>();
    copyInto(*out);
    return out;
}

}  // namespace brevon::runtime
