/*
 * Maps an index file, checks its layout once, and answers queries straight from the mapped bytes.
 * The constructor works out where each region starts and records the place and length of every
 * inverted list. A search then ranks the centroids, builds a table of partial inner products for
 * the query, and scores each listed vector by adding up table entries chosen by its code bytes. A
 * bounded heap keeps the best candidates until the final sort. The unchecked reads in search rely
 * on the constructor's checks.
 */
#include "BrevonComposition/retrieval/ivfpq_index.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "BrevonComposition/retrieval/internal/dot.h"
#include "support/files/mapped_file.h"

namespace brevon::retrieval {
namespace {

// All 16 bytes are compared, so the zero padding after the ten characters has to match as well.
constexpr char kMagic[16] = {'B', 'R', 'V', 'N', '-', 'I', 'V', 'F', 'P', 'Q', 0, 0, 0, 0, 0, 0};
// The fields read here end at byte 40; bytes 40 to 47 belong to the header but are not examined.
constexpr std::int64_t kHeaderSize = 48;
// Codes are single bytes: score-table entries beyond 256 per sub-quantizer are never looked up.
constexpr std::int64_t kAddressableCodes = 256;

using LoadKind = IVFPQIndex::LoadError::Kind;

const char* caseName(LoadKind kind) {
    switch (kind) {
        case LoadKind::badMagic:
            return "badMagic";
        case LoadKind::badVersion:
            return "badVersion";
        case LoadKind::truncated:
            return "truncated";
        case LoadKind::dimMismatch:
            return "dimMismatch";
    }
    return "?";
}

// Builds the value byte by byte, so it needs no alignment: the inverted lists follow single-byte
// codes and can start at any offset.
std::uint32_t readU32(const std::uint8_t* at) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, at, 4);
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// a x b x c x 4 + base, or nothing when it overflows a signed 64-bit count.
bool regionEnd(std::int64_t base, std::int64_t a, std::int64_t b, std::int64_t c, std::int64_t& end) {
    // Each step runs only if the one before it fitted, so end is usable only when the result is
    // true. With base 48, a 2, b 8 and c 1 it becomes 48 + 64 = 112.
    std::int64_t size = 0;
    return !__builtin_mul_overflow(a, b, &size) && !__builtin_mul_overflow(size, c, &size) &&
           !__builtin_mul_overflow(size, std::int64_t{4}, &size) && !__builtin_add_overflow(base, size, &end);
}

// Bounded min-heap on score, kept in an array (children of p at 2p + 1 and 2p + 2).
void offer(std::vector<ScoredChunk>& heap, std::size_t topK, ScoredChunk candidate) {
    if (heap.size() < topK) {
        heap.push_back(candidate);
        for (std::size_t p = heap.size() - 1; p > 0;) {
            const std::size_t parent = (p - 1) / 2;
            if (!(heap[p].score < heap[parent].score)) break;
            std::swap(heap[p], heap[parent]);
            p = parent;
        }
        return;
    }
    // The root is the weakest score kept, and a tie does not displace it. With scores 0.2, 0.5,
    // 0.4 and a candidate of 0.45, the 0.2 is replaced, then 0.45 trades places with its smaller
    // child, giving 0.4, 0.5, 0.45.
    if (heap.empty() || !(candidate.score > heap[0].score)) return;
    heap[0] = candidate;
    for (std::size_t p = 0;;) {
        std::size_t smallest = p;
        const std::size_t left = 2 * p + 1;
        const std::size_t right = left + 1;
        if (left < heap.size() && heap[left].score < heap[smallest].score) smallest = left;
        if (right < heap.size() && heap[right].score < heap[smallest].score) smallest = right;
        if (smallest == p) break;
        std::swap(heap[p], heap[smallest]);
        p = smallest;
    }
}

}  // namespace

IVFPQIndex::LoadError::LoadError(Kind kind) : Error(ErrorKind::corruptData, caseName(kind)), kind_(kind) {}

IVFPQIndex::IVFPQIndex(const std::filesystem::path& path) : data_(std::make_unique<files::MappedFile>(path)) {
    const std::uint8_t* bytes = data_->data();
    const auto size = static_cast<std::int64_t>(data_->size());
    // Comes first because the magic and field reads below assume a full header.
    if (size < kHeaderSize) throw LoadError(LoadKind::truncated);
    if (std::memcmp(bytes, kMagic, sizeof kMagic) != 0) throw LoadError(LoadKind::badMagic);
    if (readU32(bytes + 16) != 1) throw LoadError(LoadKind::badVersion);
    count_ = readU32(bytes + 20);
    d_ = readU32(bytes + 24);
    nlist_ = readU32(bytes + 28);
    m_ = readU32(bytes + 32);
    ksub_ = readU32(bytes + 36);
    if (m_ == 0) throw LoadError(LoadKind::dimMismatch);
    // Integer division, done only after m is known to be nonzero. With d 10 and m 4 it gives 2, so
    // the tables cover the first 8 components and the last 2 count only in the centroid scores;
    // with d below m it gives 0.
    dsub_ = d_ / m_;
    // The code region's size is count x m bytes: regionEnd counts in floats, so it is checked on its own.
    std::int64_t codeBytes = 0;
    // Each region's end is the next one's start, so these must be computed in file order.
    if (!regionEnd(kHeaderSize, nlist_, d_, 1, codebooksOffset_) ||
        !regionEnd(codebooksOffset_, m_, ksub_, dsub_, codesOffset_) ||
        __builtin_mul_overflow(count_, m_, &codeBytes) ||
        __builtin_add_overflow(codesOffset_, codeBytes, &invListsOffset_)) {
        throw LoadError(LoadKind::truncated);
    }
    if (size < invListsOffset_) throw LoadError(LoadKind::truncated);

    std::int64_t position = invListsOffset_;
    // The reservation is capped by the list headers the remaining bytes could hold, so a huge
    // nlist in a short file fails as truncated below rather than in the allocation.
    invListSlices_.reserve(static_cast<std::size_t>(std::min(nlist_, (size - position) / 4)));
    for (std::int64_t list = 0; list < nlist_; ++list) {
        if (size - position < 4) throw LoadError(LoadKind::truncated);
        const std::int64_t entries = readU32(bytes + position);
        position += 4;
        // Compares with the bytes left instead of adding to position; a 32-bit count times 4 fits
        // easily in 64 bits.
        if (entries * 4 > size - position) throw LoadError(LoadKind::truncated);
        invListSlices_.emplace_back(position, entries);
        position += entries * 4;
    }
    for (std::int64_t at = codesOffset_; at < invListsOffset_; ++at) {
        if (bytes[at] >= ksub_) throw LoadError(LoadKind::dimMismatch);
    }
}

IVFPQIndex::~IVFPQIndex() = default;

std::vector<ScoredChunk> IVFPQIndex::search(std::span<const float> query, std::int64_t topK,
                                            std::int64_t nprobe) const {
    if (static_cast<std::int64_t>(query.size()) != d_ || topK <= 0 || nprobe < 0) return {};
    const std::uint8_t* bytes = data_->data();

    std::vector<float> coarse(static_cast<std::size_t>(nlist_));
    for (std::int64_t list = 0; list < nlist_; ++list) {
        coarse[list] = internal::dotProduct(query.data(), bytes + kHeaderSize + list * d_ * 4, d_);
    }
    std::vector<std::int64_t> order(coarse.size());
    std::iota(order.begin(), order.end(), std::int64_t{0});
    // Sorts list numbers rather than scores, because the numbers are needed later to find the
    // slices.
    std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return coarse[a] > coarse[b]; });
    order.resize(static_cast<std::size_t>(std::min(nprobe, nlist_)));
    if (order.empty() || count_ == 0) return {};

    // With dsub 0 every table entry is an empty inner product, 0.
    const std::int64_t tableWidth = std::min(ksub_, kAddressableCodes);
    std::vector<float> table;
    if (dsub_ > 0) {
        table.resize(static_cast<std::size_t>(m_ * tableWidth));
        for (std::int64_t j = 0; j < m_; ++j) {
            for (std::int64_t c = 0; c < tableWidth; ++c) {
                // The stride uses the full ksub even when the table is narrower: with ksub 1024,
                // rows 0 to 255 are read and the next sub-quantizer still starts 1024 rows on.
                const std::uint8_t* row = bytes + codebooksOffset_ + (j * ksub_ + c) * dsub_ * 4;
                table[j * tableWidth + c] = internal::dotProduct(query.data() + j * dsub_, row, dsub_);
            }
        }
    }

    std::int64_t visited = 0;
    for (std::int64_t list : order) visited += invListSlices_[list].second;
    // No more than the visited entries can be kept, so a very large topK does not inflate the
    // reservation.
    const auto kept = static_cast<std::size_t>(std::min(topK, visited));
    std::vector<ScoredChunk> heap;
    heap.reserve(kept + 1);
    for (std::int64_t list : order) {
        const auto [offset, entries] = invListSlices_[list];
        for (std::int64_t e = 0; e < entries; ++e) {
            const std::uint32_t vector = readU32(bytes + offset + 4 * e);
            // A number at or above count has no code row, so reading one would leave the code
            // region.
            if (vector >= count_) continue;
            float score = 0;
            if (dsub_ > 0) {
                const std::uint8_t* code = bytes + codesOffset_ + static_cast<std::int64_t>(vector) * m_;
                // The centroid's score is not added here. With m 2, a table width of 256 and code
                // bytes 3 and 7, the score is table[3] + table[263].
                for (std::int64_t j = 0; j < m_; ++j) score += table[j * tableWidth + code[j]];
            }
            offer(heap, kept, {vector, score});
        }
    }
    std::stable_sort(heap.begin(), heap.end(),
                     [](const ScoredChunk& a, const ScoredChunk& b) { return a.score > b.score; });
    return heap;
}

}  // namespace brevon::retrieval
