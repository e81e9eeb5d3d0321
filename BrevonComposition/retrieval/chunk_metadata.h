#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace brevon::retrieval {

// One chunk's record in "chunks.meta.json" (a JSON array of objects with exactly these keys, all required;
// other keys are ignored).
struct ChunkMetadata {
    std::uint32_t id = 0;
    std::string title;
    std::string author;
    std::string source;  // the collection; scores are weighted by it
    std::string category;

    bool operator==(const ChunkMetadata&) const = default;

    // The records in file order, duplicate ids and gaps as they stand. Throws files::FileError when the file
    // cannot be read and json::DecodeError naming the file and the element when any record is malformed
    // (a missing or null key, a wrong type, an id that is not an unsigned 32-bit integer).
    static std::vector<ChunkMetadata> loadAll(const std::filesystem::path& path);
};

}  // namespace brevon::retrieval
