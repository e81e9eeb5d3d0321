#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/error.h"

namespace brevon::files {
class MappedFile;
}

namespace brevon::retrieval {

// The library's chunk texts: "text.bin" holds each chunk's UTF-8 text as one raw DEFLATE stream, back to back;
// "text.offsets" holds N + 1 little-endian 64-bit byte positions into it for N chunks (chunk i spans entry i up
// to entry i + 1). Entries are checked per read, not at opening.
// Thread safety: one call at a time (an internal mutex); the fields never change after construction.
class TextStore {
public:
    // Its text form (what()) is the case name.
    class StoreError : public Error {
    public:
        enum class Kind { truncated, idOutOfRange, decompressionFailed };
        explicit StoreError(Kind kind);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // Throws files::FileError when a file cannot be read, StoreError(truncated) when the offsets file's size
    // is not a multiple of 8 or below 16 bytes.
    TextStore(const std::filesystem::path& textPath, const std::filesystem::path& offsetsPath);
    ~TextStore();
    TextStore(const TextStore&) = delete;
    TextStore& operator=(const TextStore&) = delete;

    // The number of chunks.
    std::int64_t count() const noexcept { return static_cast<std::int64_t>(offsets_.size()) - 1; }

    // The chunk's text, or nothing when it has none: an id out of range, an empty or reversed span, a span
    // beyond "text.bin", or bytes that are not UTF-8. The text is decoded into a buffer of
    // max(8 x compressed length, 1024) bytes that never grows, so a longer text comes back cut. Throws
    // StoreError(decompressionFailed) when the stream yields no bytes.
    std::optional<std::string> read(std::uint32_t chunkId) const;

private:
    std::unique_ptr<files::MappedFile> textData_;
    std::vector<std::uint64_t> offsets_;
    mutable std::mutex mutex_;
};

}  // namespace brevon::retrieval
