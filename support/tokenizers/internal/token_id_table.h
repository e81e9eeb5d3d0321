#pragma once

// Tables keyed by the token ids a tokenizer file gives (ids need not be dense): a vector below a bound, a map
// beyond it, so that one stray large id in a file cannot make a table of billions of entries.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/tokenizers/models.h"

namespace brevon::tokenizers::internal {

// The id an integer of a tokenizer file names, or nullopt when it is negative or past TokenId's range.
inline std::optional<TokenId> tokenIdOf(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<TokenId>::max())) return std::nullopt;
        return static_cast<TokenId>(v);
    }
    const auto v = value.get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<TokenId>::max()) return std::nullopt;
    return static_cast<TokenId>(v);
}

// Values by id (ids at least 0), `none` where nothing was set.
template <class T>
class TokenIdTable {
public:
    explicit TokenIdTable(T none) : none_(none) {}

    // Ids below max(2 · count, kMinDense) go into the vector.
    void expect(std::size_t count) { denseLimit_ = std::max(kMinDense, 2 * count); }

    void set(TokenId id, T value) {
        const auto i = static_cast<std::size_t>(id);
        if (i >= denseLimit_) {
            sparse_[id] = value;
            return;
        }
        if (i >= dense_.size()) dense_.resize(i + 1, none_);
        dense_[i] = value;
    }

    T get(TokenId id) const {
        if (id < 0) return none_;
        const auto i = static_cast<std::size_t>(id);
        if (i < dense_.size()) return dense_[i];
        if (sparse_.empty()) return none_;
        const auto it = sparse_.find(id);
        return it == sparse_.end() ? none_ : it->second;
    }

private:
    static constexpr std::size_t kMinDense = std::size_t{1} << 20;
    T none_;
    std::size_t denseLimit_ = kMinDense;
    std::vector<T> dense_;
    std::unordered_map<TokenId, T> sparse_;
};

}  // namespace brevon::tokenizers::internal
