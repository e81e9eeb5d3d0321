/*
 * Operations are passed on to the members in list order, and their arrays are joined into one flat
 * list. That list carries no boundaries, so restoring cuts it by the number of arrays in each
 * member's current state, which makes the member order part of the saved form.
 */
#include "model-runtime/cache/cache_list.h"

#include <string>

#include "support/check.h"

namespace brevon::runtime {

CacheList::CacheList(KVCacheList caches) : caches_(std::move(caches)) {}

std::vector<Array> CacheList::innerState() const {
    std::vector<Array> out;
    for (const auto& c : caches_) {
        auto s = c->innerState();
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

std::pair<Array, Array> CacheList::update(const Array&, const Array&) {
    BREVON_FATAL("CacheList should not use update(keys:values:) - use subscript access instead");
}

std::vector<Array> CacheList::state() const {
    std::vector<Array> out;
    for (const auto& c : caches_) {
        auto s = c->state();
        out.insert(out.end(), s.begin(), s.end());
    }
    return out;
}

void CacheList::setState(const std::vector<Array>& state) {
    // Each member's share, then a trial on copies, so that a refusal by any member leaves all unchanged.
    std::vector<std::vector<Array>> shares;
    // Start of the next share: two members holding 2 arrays each take indices 0 to 1 and 2 to 3,
    // and a list of 3 is refused at the second member.
    size_t next = 0;
    for (const auto& c : caches_) {
        const size_t k = c->state().size();
        if (next + k > state.size()) {
            throw KVCacheError("CacheList state holds " + std::to_string(state.size()) +
                               " arrays, fewer than its members need");
        }
        shares.emplace_back(state.begin() + static_cast<std::ptrdiff_t>(next),
                            state.begin() + static_cast<std::ptrdiff_t>(next + k));
        next += k;
    }
    // The copies are discarded; what counts is whether setState throws. This relies on a member's
    // copy refusing the same lists as the member itself.
    for (size_t i = 0; i < caches_.size(); ++i) {
        caches_[i]->copy()->setState(shares[i]);
    }
    for (size_t i = 0; i < caches_.size(); ++i) {
        caches_[i]->setState(shares[i]);
    }
}

bool CacheList::isTrimmable() const {
    // One member that cannot trim rules it out for the whole list; an empty list counts as
    // trimmable.
    for (const auto& c : caches_) {
        if (!c->isTrimmable()) return false;
    }
    return true;
}

int64_t CacheList::trim(int64_t n) {
    int64_t result = 0;
    // The members are all asked for the same n and the last one's count is returned, 0 without
    // members. Ask isTrimmable first: a member that cannot trim removes nothing while the others
    // do, and their positions drift apart.
    for (const auto& c : caches_) {
        result = c->trim(n);
    }
    return result;
}

std::shared_ptr<KVCache> CacheList::copy() const {
    KVCacheList copies;
    for (const auto& c : caches_) copies.push_back(c->copy());
    return std::make_shared<CacheList>(std::move(copies));
}

}  // namespace brevon::runtime
