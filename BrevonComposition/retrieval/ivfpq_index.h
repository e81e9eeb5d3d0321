#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "BrevonComposition/retrieval/scored_chunk.h"
#include "support/error.h"

namespace brevon::files {
class MappedFile;
}

namespace brevon::retrieval {

// The dense index: an inverted-file, product-quantized index over one vector per chunk, scored by inner
// product, read from "ivfpq.bin" (magic "BRVN-IVFPQ", version 1; little-endian u32 header fields count, d,
// nlist, m, ksub; then the coarse centroids, the codebooks, one row of m code bytes per vector and nlist
// inverted lists of vector numbers).
// Opening checks the header and walks the list headers, and also refuses what no search could serve: m 0,
// regions whose size overflows a 64-bit byte count, and code bytes not below ksub (one pass over the codes),
// so no search reads outside the file or outside its score table.
// Thread safety: immutable after construction; searches from any number of threads need no lock.
class IVFPQIndex {
public:
    // Its text form (what()) is the case name.
    class LoadError : public Error {
    public:
        enum class Kind { badMagic, badVersion, truncated, dimMismatch };
        explicit LoadError(Kind kind);
        Kind kind() const noexcept { return kind_; }

    private:
        Kind kind_;
    };

    // Throws files::FileError when the file cannot be read, LoadError when its content is refused: badMagic,
    // badVersion, truncated (shorter than 48 bytes or than its regions, ending inside a list, or regions whose
    // size overflows), dimMismatch (m 0, or a code byte not below ksub).
    explicit IVFPQIndex(const std::filesystem::path& path);
    ~IVFPQIndex();
    IVFPQIndex(const IVFPQIndex&) = delete;
    IVFPQIndex& operator=(const IVFPQIndex&) = delete;

    std::int64_t count() const noexcept { return count_; }
    std::int64_t d() const noexcept { return d_; }
    std::int64_t nlist() const noexcept { return nlist_; }
    std::int64_t m() const noexcept { return m_; }
    std::int64_t ksub() const noexcept { return ksub_; }
    std::int64_t dsub() const noexcept { return dsub_; }

    // At most `topK` vectors of the `nprobe` lists whose centroids score highest (ties in list order), best
    // first; equal scores keep the order of the bounded heap that selected them. A query whose length is not
    // `d`, a `topK` of 0 or less or a negative `nprobe` gives nothing.
    std::vector<ScoredChunk> search(std::span<const float> query, std::int64_t topK, std::int64_t nprobe) const;

private:
    std::unique_ptr<files::MappedFile> data_;
    std::int64_t count_ = 0, d_ = 0, nlist_ = 0, m_ = 0, ksub_ = 0, dsub_ = 0;
    std::int64_t codebooksOffset_ = 0, codesOffset_ = 0, invListsOffset_ = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> invListSlices_;  // (byte offset of the first number, count)
};

}  // namespace brevon::retrieval
