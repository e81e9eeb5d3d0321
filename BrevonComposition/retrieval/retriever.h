#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "BrevonComposition/retrieval/chunk_metadata.h"
#include "BrevonComposition/retrieval/hit.h"
#include "BrevonComposition/retrieval/query_rewriter.h"
#include "support/async/task.h"

namespace brevon::retrieval {

class BM25Index;
class IVFPQIndex;
class TextStore;

// Load-shedding level, ordered by raw value.
enum class ShedLevel : int {
    full = 0,        // everything runs
    noDraft = 1,     // the same as full
    noReranker = 2,  // the reranker is not called
    bm25Only = 3,    // no dense search, no dense floor, no reranker
};

// The level of a raw value 0-3, nothing otherwise.
std::optional<ShedLevel> shedLevelFromRawValue(int rawValue);
// "full", "noDraft", "noReranker", "bm25Only".
const char* shedLevelName(ShedLevel level);

// The pipeline's thresholds.
struct RetrievalConfig {
    std::int64_t minQueryChars = 12;  // fewest characters in the trimmed query
    std::int64_t minQueryWords = 3;   // fewest words in the trimmed query
    float denseMaxFloor = 0.55f;      // lowest acceptable best dense score
    float rerankMaxFloor = 0.25f;     // lowest acceptable best reranker score
    std::int64_t minBM25Hits = 5;     // fewest BM25 hits the best expansion must have
    float minRerankScore = 0.10f;     // reranker score below which a candidate is dropped
    std::int64_t defaultTopK = 3;     // hits when the caller names no number

    static RetrievalConfig defaults() { return {}; }
};

// Turns one query text into the vector the IVF-PQ index is searched with.
class QueryEmbedding {
public:
    virtual ~QueryEmbedding() = default;
    virtual async::Task<std::vector<float>> embed(std::string text) = 0;
};

// Scores candidate chunk texts against a query; one score per candidate, larger is more relevant.
class CandidateScoring {
public:
    virtual ~CandidateScoring() = default;
    virtual async::Task<std::vector<float>> score(std::string query, std::vector<std::string> candidates,
                                                  std::optional<std::vector<std::uint32_t>> chunkIds) = 0;
};

using MetadataMap = std::unordered_map<std::uint32_t, ChunkMetadata>;

// The hybrid retrieval pipeline over the library's parts: expansions searched densely and lexically, two
// floors, reciprocal-rank fusion, reranking with a score floor, the bibliography filter and source weights,
// and a selection that favours distinct titles and authors. Logs every decision through
// "com.brevonai.vantrel/Retrieval.Retriever"; the user's query and expansions appear in those lines only when
// that logger is at debug level ("<private>" otherwise).
// Thread safety: a value; retrieve may run on copies (or the same value) in several tasks at once; the parts
// serialise their own calls.
struct Retriever {
    std::shared_ptr<QueryEmbedding> embedder;     // absent: no dense search
    std::shared_ptr<const IVFPQIndex> ivfpq;      // absent: no dense search
    std::shared_ptr<const BM25Index> bm25;        // absent: no lexical search
    std::shared_ptr<CandidateScoring> reranker;   // absent: the unreranked path
    std::shared_ptr<const TextStore> textStore;   // absent: not ready
    std::shared_ptr<const MetadataMap> metadata;  // absent or empty: not ready
    ShedLevel shedLevel = ShedLevel::full;
    RetrievalConfig config;
    QueryRewriter rewriter;

    bool isReady() const;

    // At most `topK` hits (the configuration's defaultTopK when absent; a negative count is 0), or none when
    // the evidence is too weak. Never throws.
    async::Task<std::vector<Hit>> retrieve(std::string query, std::optional<std::int64_t> topK = std::nullopt) const;
};

// Reciprocal-rank fusion: each id collects 1 / (60 + rank) in single precision from every list it is in;
// best first, equal scores in the order the ids were first met.
std::vector<std::pair<std::uint32_t, float>> fuseRankedLists(const std::vector<std::vector<std::uint32_t>>& lists);

// The final selection: the first k hits whose title (lower-cased, first 40 characters) and source-author pair
// are new, then fill-ups in order; unchanged when k is not below the number of hits.
std::vector<Hit> diversify(const std::vector<Hit>& hits, std::size_t k);

}  // namespace brevon::retrieval
