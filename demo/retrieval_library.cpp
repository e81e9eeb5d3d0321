/*
 * Builds the files of a retrieval library from in-memory chunks: compressed texts with an offset
 * table, JSON metadata, an SQLite full-text index, and optional binary tables of quantised vectors
 * and reranker vectors. writeFullLibrary drives the other writers, and the plain files go through
 * one helper that creates parent folders and throws on failure. Binary numbers are written
 * little-endian byte by byte, whatever the host's byte order. Chunk order ties the text store to
 * the metadata, while the full-text index is tied to the metadata by chunk id.
 */
#include "demo/retrieval_library.h"

#include <sqlite3.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "support/json/json.h"

namespace brevon::demo {
namespace {

namespace fs = std::filesystem;

// A failed open leaves the stream in a failed state and turns the write into a no-op, so the one
// check at the end catches that too.
void writeBytesTo(const fs::path& path, std::string_view bytes) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
void appendU32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Copies the bit pattern rather than converting the value, so 1.0f (0x3F800000) is stored as 00 00
// 80 3F.
void appendFloat(std::string& out, float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    appendU32(out, bits);
}

// Accepts SQLITE_DONE because a finished INSERT step returns it; SQLITE_ROW would throw. The
// message is read from the connection, so it must still be open here.
void check(int code, sqlite3* db, const char* what) {
    if (code != SQLITE_OK && code != SQLITE_DONE) {
        throw std::runtime_error(std::string(what) + ": " + (db != nullptr ? sqlite3_errmsg(db) : "?"));
    }
}

}  // namespace

// The body follows the header in a fixed order: centroids, codebooks, codes, lists. The list count
// comes from the centroids, but `count` is written as stored, so it must agree with the number of
// codes.
std::string IVFPQContent::bytes() const {
    std::string out = magic;
    out.resize(16, '\0');
    appendU32(out, version);
    appendU32(out, count);
    appendU32(out, d);
    appendU32(out, static_cast<std::uint32_t>(centroids.size()));
    appendU32(out, m);
    appendU32(out, ksub);
    // Zero padding that brings the header to 48 bytes: 16 of magic, six 4-byte numbers, then these
    // 8.
    out.append(8, '\0');
    for (const auto& row : centroids) {
        for (float v : row) appendFloat(out, v);
    }
    for (float v : codebooks) appendFloat(out, v);
    for (const auto& row : codes) {
        for (std::uint8_t b : row) out.push_back(static_cast<char>(b));
    }
    // Each list carries its own length, so an empty one still takes four zero bytes.
    for (const auto& list : lists) {
        appendU32(out, static_cast<std::uint32_t>(list.size()));
        for (std::uint32_t v : list) appendU32(out, v);
    }
    return out;
}

// Assigns each vector to the centroid with the largest inner product, then codes the vector
// itself, not its difference from that centroid. Needs a nonzero m, vectors at least d long, m *
// ksub * dsub codebook floats, and ksub of at most 256 because a code is one byte.
IVFPQContent IVFPQContent::encode(const std::vector<std::vector<float>>& vectors,
                                  const std::vector<std::vector<float>>& centroids, const std::vector<float>& codebooks,
                                  std::uint32_t m, std::uint32_t ksub) {
    IVFPQContent content;
    content.count = static_cast<std::uint32_t>(vectors.size());
    content.d = centroids.empty() ? 0 : static_cast<std::uint32_t>(centroids[0].size());
    content.m = m;
    content.ksub = ksub;
    content.centroids = centroids;
    content.codebooks = codebooks;
    content.lists.resize(centroids.size());
    const std::uint32_t dsub = content.d / m;
    for (std::uint32_t v = 0; v < vectors.size(); ++v) {
        const auto& vector = vectors[v];
        std::size_t bestList = 0;
        float bestScore = -std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < centroids.size(); ++i) {
            float score = 0;
            for (std::uint32_t k = 0; k < content.d; ++k) score += vector[k] * centroids[i][k];
            // The strict comparison keeps the lowest index on a tie.
            if (score > bestScore) {
                bestScore = score;
                bestList = i;
            }
        }
        if (!content.lists.empty()) content.lists[bestList].push_back(v);
        std::vector<std::uint8_t> code(m);
        for (std::uint32_t j = 0; j < m; ++j) {
            float bestDistance = std::numeric_limits<float>::infinity();
            for (std::uint32_t c = 0; c < ksub; ++c) {
                float distance = 0;
                for (std::uint32_t k = 0; k < dsub; ++k) {
                    // Codebooks are laid out by subspace, then entry, then dimension. With dsub 4
                    // and ksub 16, j = 1, c = 3, k = 2 compares vector[6] with codebooks[(16 + 3)
                    // * 4 + 2], which is index 78.
                    const float delta = vector[j * dsub + k] - codebooks[(j * ksub + c) * dsub + k];
                    distance += delta * delta;
                }
                if (distance < bestDistance) {
                    bestDistance = distance;
                    code[j] = static_cast<std::uint8_t>(c);
                }
            }
        }
        content.codes.push_back(code);
    }
    return content;
}

std::string deflateRaw(std::string_view text, int level) {
    z_stream stream{};
    // Negative window bits select raw deflate with a 32 KB window and no zlib header or checksum,
    // so a reader must inflate with negative window bits as well.
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // deflateBound needs the initialised stream; a buffer of this size lets a single Z_FINISH call
    // complete.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked only after deflateEnd, so the compressor's state is released even when this throws.
    if (status != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
    return out;
}

// Returns a stream of exactly the requested size together with its text, which has at least
// minTextLength letters. The seeds are fixed, so the same arguments repeat the same search.
SizedStream streamOfSize(std::size_t streamSize, std::size_t minTextLength) {
    // Random letters cost a few bits each and a long run of one letter almost nothing, so adding letters
    // one by one walks the stream's size up in small steps; a walk that steps over the size is retried
    // with other letters.
    for (std::uint32_t seed = 1; seed <= 64; ++seed) {
        std::uint32_t state = seed;
        std::string letters;
        for (;;) {
            std::string text = letters + std::string(minTextLength, 'a');
            std::string stream = deflateRaw(text);
            if (stream.size() == streamSize) return {std::move(stream), std::move(text)};
            if (stream.size() > streamSize) break;
            state = state * 1103515245u + 12345u;
            // Yields 'b' to 'z' and never 'a', which keeps the letters distinct from the long run
            // that follows them.
            letters.push_back(static_cast<char>('b' + (state >> 16) % 25));
        }
    }
    throw std::runtime_error("no stream of " + std::to_string(streamSize) + " bytes found");
}

void writeFileBytes(const fs::path& path, std::string_view bytes) { writeBytesTo(path, bytes); }

void writeOffsets(const fs::path& path, const std::vector<std::uint64_t>& offsets) {
    std::string bytes;
    for (std::uint64_t value : offsets) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
    writeBytesTo(path, bytes);
}

void writeTextStore(const fs::path& folder, const std::vector<std::string>& streams) {
    std::string blob;
    // Starts at 0 and gains one end position per stream, so n streams give n + 1 offsets. Streams
    // of 5 and 7 bytes give 0, 5, 12, and stream i spans offsets[i] up to offsets[i + 1].
    std::vector<std::uint64_t> offsets{0};
    for (const auto& stream : streams) {
        blob += stream;
        offsets.push_back(blob.size());
    }
    writeBytesTo(folder / "text.bin", blob);
    writeOffsets(folder / "text.offsets", offsets);
}

void writeMetadata(const fs::path& path, const std::vector<LibraryChunk>& chunks) {
    json::Json array = json::Json::array();
    for (const auto& chunk : chunks) {
        array.push_back({{"id", chunk.id},
                         {"title", chunk.title},
                         {"author", chunk.author},
                         {"source", chunk.source},
                         {"category", chunk.category}});
    }
    writeBytesTo(path, json::writeCompact(array));
}

void writeBM25(const fs::path& path, const std::vector<LibraryChunk>& chunks) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    // An existing database would already hold the `chunks` table and make the CREATE fail.
    fs::remove(path);
    sqlite3* db = nullptr;
    const int opened = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // SQLite can hand back a handle even when opening fails, so ownership is taken before the
    // result is checked.
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close_v2)> owner(db, &sqlite3_close_v2);
    check(opened, db, "open");
    check(sqlite3_exec(db, "CREATE VIRTUAL TABLE chunks USING fts5(text);", nullptr, nullptr, nullptr), db, "create");
    sqlite3_stmt* raw = nullptr;
    // The chunk id becomes the rowid, so a search hit leads back to the metadata entry; a repeated
    // id makes the insert throw.
    check(sqlite3_prepare_v2(db, "INSERT INTO chunks(rowid, text) VALUES (?, ?);", -1, &raw, nullptr), db, "prepare");
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> insert(raw, &sqlite3_finalize);
    for (const auto& chunk : chunks) {
        sqlite3_bind_int64(raw, 1, chunk.id);
        sqlite3_bind_text(raw, 2, chunk.text.c_str(), static_cast<int>(chunk.text.size()), SQLITE_TRANSIENT);
        check(sqlite3_step(raw), db, "insert");
        // The statement must be reset before new values can be bound for the next chunk.
        sqlite3_reset(raw);
    }
}

// Rows are stored back to back without a header, so a reader must know the row width from
// elsewhere.
void writeRerankerVectors(const fs::path& path, const std::vector<std::vector<float>>& rows) {
    std::string bytes;
    for (const auto& row : rows) {
        for (float v : row) appendFloat(bytes, v);
    }
    writeBytesTo(path, bytes);
}

void writeFullLibrary(const fs::path& folder, const std::vector<LibraryChunk>& chunks,
                      const std::optional<IVFPQContent>& ivfpq,
                      const std::optional<std::vector<std::vector<float>>>& rerankerVectors) {
    fs::create_directories(folder);
    std::vector<std::string> streams;
    for (const auto& chunk : chunks) streams.push_back(deflateRaw(chunk.text));
    writeTextStore(folder, streams);
    writeMetadata(folder / "chunks.meta.json", chunks);
    writeBM25(folder / "bm25.sqlite", chunks);
    // An absent optional writes nothing and leaves a file already in the folder untouched.
    if (ivfpq) writeBytesTo(folder / "ivfpq.bin", ivfpq->bytes());
    if (rerankerVectors) writeRerankerVectors(folder / "reranker-vectors.bin", *rerankerVectors);
}

}  // namespace brevon::demo
