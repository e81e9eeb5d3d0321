#pragma once

// Retrieval library folders (tests and the demo library): the "full" folder's files written from chunk records
// ("text.bin" of raw DEFLATE streams, "text.offsets", "chunks.meta.json", "bm25.sqlite" with an FTS5 table `chunks`,
// "ivfpq.bin" and optionally "reranker-vectors.bin"), and the broken variants of single files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brevon::demo {

struct LibraryChunk {
    std::uint32_t id = 0;  // the position in the text store and the BM25 rowid
    std::string text;
    std::string title;
    std::string author;
    std::string source;
    std::string category;
};

// An IVF-PQ file's content, written as given (nothing is checked, so broken files can be made).
struct IVFPQContent {
    std::string magic = std::string("BRVN-IVFPQ") + std::string(6, '\0');  // exactly 16 bytes are written
    std::uint32_t version = 1;
    std::uint32_t count = 0;
    std::uint32_t d = 0;
    std::uint32_t m = 1;
    std::uint32_t ksub = 0;
    std::vector<std::vector<float>> centroids;      // nlist rows of d floats; nlist = centroids.size()
    std::vector<float> codebooks;                   // m x ksub rows of d / m floats, row j x ksub + c
    std::vector<std::vector<std::uint8_t>> codes;   // count rows of m bytes
    std::vector<std::vector<std::uint32_t>> lists;  // nlist inverted lists (written as they are, even fewer)

    std::string bytes() const;

    // Encodes `vectors` (vector number = position): each goes to the list of the centroid with the largest
    // inner product (the first on ties), and each sub-vector to the codebook row nearest in L2 distance.
    static IVFPQContent encode(const std::vector<std::vector<float>>& vectors,
                               const std::vector<std::vector<float>>& centroids, const std::vector<float>& codebooks,
                               std::uint32_t m, std::uint32_t ksub);
};

// One raw DEFLATE stream (no zlib or gzip framing) of `text` at the given level.
std::string deflateRaw(std::string_view text, int level = 9);

// A raw DEFLATE stream of exactly `streamSize` bytes that inflates to a text of at least `minTextLength` bytes
// of ASCII letters; the text is returned too.
struct SizedStream {
    std::string stream;
    std::string text;
};
SizedStream streamOfSize(std::size_t streamSize, std::size_t minTextLength);

// "text.bin" from the given streams and "text.offsets" with their N + 1 positions.
void writeTextStore(const std::filesystem::path& folder, const std::vector<std::string>& streams);
// Exactly these bytes (for broken variants: an offsets file of 20 bytes, a file one byte short).
void writeFileBytes(const std::filesystem::path& path, std::string_view bytes);
// Little-endian 64-bit entries, written as given.
void writeOffsets(const std::filesystem::path& path, const std::vector<std::uint64_t>& offsets);

void writeMetadata(const std::filesystem::path& path, const std::vector<LibraryChunk>& chunks);

// An FTS5 table `chunks` with one column `text`, rowid = chunk id, written through libsqlite3.
void writeBM25(const std::filesystem::path& path, const std::vector<LibraryChunk>& chunks);

// Rows of 384 floats at byte r x 1536, written as given.
void writeRerankerVectors(const std::filesystem::path& path, const std::vector<std::vector<float>>& rows);

// A whole "full" folder (created with its parents): the text store and metadata from `chunks` (chunk i's text
// deflated at position i; ids should therefore run 0 ... N - 1), the BM25 database, the IVF-PQ file when
// given, and the reranker vectors when given.
void writeFullLibrary(const std::filesystem::path& folder, const std::vector<LibraryChunk>& chunks,
                      const std::optional<IVFPQContent>& ivfpq = std::nullopt,
                      const std::optional<std::vector<std::vector<float>>>& rerankerVectors = std::nullopt);

}  // namespace brevon::demo
