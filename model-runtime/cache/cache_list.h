#pragma once

// A cache made of other caches, for layers that need more than one (a state-space cache beside a key/value
// cache); the layer reaches its members by index. Its own offset stays 0.

#include <memory>
#include <vector>

#include "model-runtime/cache/kv_cache.h"

namespace brevon::runtime {

class CacheList : public BaseKVCache {
public:
    explicit CacheList(KVCacheList caches = {});
    template <class... Caches>
    explicit CacheList(std::shared_ptr<KVCache> first, Caches... rest)
        : CacheList(KVCacheList{std::move(first), std::move(rest)...}) {}

    const KVCacheList& caches() const { return caches_; }
    void setCaches(KVCacheList caches) { caches_ = std::move(caches); }
    size_t size() const { return caches_.size(); }
    // Member access; an index outside the members throws std::out_of_range.
    const std::shared_ptr<KVCache>& operator[](size_t index) const { return caches_.at(index); }

    std::vector<Array> innerState() const override;
    // Not supported (layers reach the members instead): stops the process.
    std::pair<Array, Array> update(const Array& keys, const Array& values) override;
    // The members' states, concatenated in member order.
    std::vector<Array> state() const override;
    // Each member takes as many arrays as its current state holds; if a member refuses, or the list is
    // too short, nothing is changed and KVCacheError is thrown.
    void setState(const std::vector<Array>& state) override;
    bool isTrimmable() const override;
    int64_t trim(int64_t n) override;
    std::shared_ptr<KVCache> copy() const override;

private:
    KVCacheList caches_;
};

}  // namespace brevon::runtime
