#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace brevon::retrieval {

// One retrieved chunk with the metadata shown for it.
struct Hit {
    std::uint32_t chunkId = 0;
    std::string title;   // empty when the chunk has no metadata record
    std::string author;  // likewise
    std::string source;  // likewise
    std::string text;    // the chunk's full text
    float score = 0;     // the weighted reranker score, 0 on the paths without reranking

    bool operator==(const Hit&) const = default;
};

}  // namespace brevon::retrieval

template <>
struct std::hash<brevon::retrieval::Hit> {
    std::size_t operator()(const brevon::retrieval::Hit& hit) const noexcept {
        std::size_t seed = std::hash<std::uint32_t>{}(hit.chunkId);
        const auto mix = [&seed](std::size_t value) {
            seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        };
        mix(std::hash<std::string>{}(hit.title));
        mix(std::hash<std::string>{}(hit.author));
        mix(std::hash<std::string>{}(hit.source));
        mix(std::hash<std::string>{}(hit.text));
        mix(std::hash<float>{}(hit.score));
        return seed;
    }
};
