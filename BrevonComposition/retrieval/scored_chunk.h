#pragma once

#include <cstdint>

namespace brevon::retrieval {

// One ranked chunk of an index search: the chunk id and its score, larger is better.
struct ScoredChunk {
    std::uint32_t id = 0;
    float score = 0;
    bool operator==(const ScoredChunk&) const = default;
};

}  // namespace brevon::retrieval
