/*
 * Answers a query with a few library passages, or with none when the evidence is weak. One
 * coroutine drives it all: the query is widened, each expansion is searched by vector and by
 * words, the ranked id lists are fused, and the best chunks have their texts read and rescored
 * before a varied selection is made. Gates along the way end the run early with an empty result.
 * Failures in embedding, lexical search, text reading and reranking become missing values, which
 * later steps treat as less evidence. A retrieval does not change the object it runs on.
 */
#include "BrevonComposition/retrieval/retriever.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <unordered_map>

#include "BrevonComposition/retrieval/bm25_index.h"
#include "BrevonComposition/retrieval/candidate_filters.h"
#include "BrevonComposition/retrieval/ivfpq_index.h"
#include "BrevonComposition/retrieval/text_store.h"
#include "support/logging/log.h"
#include "support/text/case.h"
#include "support/text/graphemes.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::retrieval {
namespace {

// Fixed constants of the pipeline.
constexpr std::int64_t kSearchTopK = 100;
// Lists of the inverted file visited per dense search; more lists find more true neighbours but
// take longer.
constexpr std::int64_t kProbedLists = 16;
// Flattens the gap between ranks, so agreement between lists counts for much: an id at rank 59 in
// two lists gets 2/119 = 0.0168 and beats the head of a single list with 1/60 = 0.0167.
constexpr float kRankConstant = 60;
// Bounds the text reads and the reranker's work per query.
constexpr std::size_t kFusedCandidates = 50;

using Clock = std::chrono::steady_clock;
using Results = std::optional<std::vector<ScoredChunk>>;

std::shared_ptr<spdlog::logger> log() { return logging::logger("com.brevonai.vantrel", "Retrieval.Retriever"); }

// Time since a steady-clock point, so changes to the system time do not distort it; 1,234,567 ns
// reads "1.2".
std::string milliseconds(Clock::time_point since) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    return fmt::format("{:.1f}", static_cast<double>(nanoseconds) / 1e6);
}

// The user's words appear in the log only when the logger is at debug level.
std::string userText(std::string_view text) {
    return log()->should_log(spdlog::level::debug) ? std::string(text) : std::string("<private>");
}

std::string top3(const std::vector<ScoredChunk>& results) {
    std::string joined;
    for (std::size_t i = 0; i < results.size() && i < 3; ++i) {
        if (i > 0) joined += ", ";
        joined += fmt::format("{}:{:.3f}", results[i].id, results[i].score);
    }
    return joined;
}

// Counts the starts of words, so repeated blanks add nothing: "a  b" has two words. Bytes that do
// not decode count as part of a word.
std::size_t wordCount(std::string_view text) {
    std::size_t words = 0;
    bool inWord = false;
    for (std::size_t offset = 0; offset < text.size();) {
        const text::CodePoint decoded = text::decodeAt(text, offset);
        const bool separator = decoded.valid && text::isWhitespace(decoded.value);
        if (!separator && !inWord) ++words;
        inWord = !separator;
        offset += decoded.length;
    }
    return words;
}

// The parameters are taken by value because the coroutine frame must own them while the task is
// suspended. No value means that the embedding failed; an empty list means that the search found
// nothing.
async::Task<Results> denseSearch(std::shared_ptr<QueryEmbedding> embedder, std::shared_ptr<const IVFPQIndex> ivfpq,
                                 std::string expansion) {
    std::vector<float> vector;
    try {
        auto embedding = embedder->embed(std::move(expansion));
        vector = co_await std::move(embedding);
    } catch (...) {
        co_return std::nullopt;
    }
    co_return ivfpq->search(vector, kSearchTopK, kProbedLists);
}

async::Task<Results> lexicalSearch(std::shared_ptr<const BM25Index> bm25, std::string expansion) {
    try {
        co_return bm25->search(expansion, kSearchTopK);
    } catch (...) {
        co_return std::nullopt;
    }
}

// Stands in for a search that is not to run, so that the caller can spawn and await two tasks in
// every case.
async::Task<Results> nothing() { co_return std::nullopt; }

// A failed read costs one candidate, not the whole retrieval.
std::optional<std::string> readText(const TextStore& store, std::uint32_t id) {
    try {
        return store.read(id);
    } catch (...) {
        return std::nullopt;
    }
}

// A chunk without metadata still becomes a hit, with empty title, author and source.
Hit makeHit(std::uint32_t id, std::string text, float score, const MetadataMap& metadata) {
    Hit hit{id, "", "", "", std::move(text), score};
    if (const auto found = metadata.find(id); found != metadata.end()) {
        hit.title = found->second.title;
        hit.author = found->second.author;
        hit.source = found->second.source;
    }
    return hit;
}

void logFinal(const char* path, const std::vector<Hit>& hits) {
    log()->info("[RAG] final hits ({}): {}", path, hits.size());
    std::size_t number = 1;
    for (const Hit& hit : hits) {
        std::string preview = hit.text;
        std::replace(preview.begin(), preview.end(), '\n', ' ');
        log()->info("[RAG]   #{} id={} score={:.3f} title={} author={} \u2014 {}", number++, hit.chunkId, hit.score,
                    hit.title, hit.author, text::leadingCharacters(preview, 120));
    }
}

}  // namespace

// The range test must follow the enumerators: the cast itself would accept a number that names no
// level.
std::optional<ShedLevel> shedLevelFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<ShedLevel>(rawValue);
}

const char* shedLevelName(ShedLevel level) {
    switch (level) {
        case ShedLevel::full:
            return "full";
        case ShedLevel::noDraft:
            return "noDraft";
        case ShedLevel::noReranker:
            return "noReranker";
        case ShedLevel::bm25Only:
            return "bm25Only";
    }
    return "?";
}

// Covers just the parts that retrieve dereferences without a test of their own; the searches and
// the reranker may be absent.
bool Retriever::isReady() const { return textStore != nullptr && metadata != nullptr && !metadata->empty(); }

// For the lists {7, 9} and {9}, id 9 collects 1/61 + 1/60 = 0.0331 and id 7 only 1/60 = 0.0167, so
// 9 comes first. `position` maps an id to its index in `fused`, which holds only until the sort.
std::vector<std::pair<std::uint32_t, float>> fuseRankedLists(const std::vector<std::vector<std::uint32_t>>& lists) {
    std::unordered_map<std::uint32_t, std::size_t> position;
    std::vector<std::pair<std::uint32_t, float>> fused;
    for (const auto& list : lists) {
        for (std::size_t rank = 0; rank < list.size(); ++rank) {
            const auto [entry, added] = position.emplace(list[rank], fused.size());
            if (added) fused.emplace_back(list[rank], 0.0f);
            fused[entry->second].second += 1.0f / (kRankConstant + static_cast<float>(rank));
        }
    }
    // Stability gives tied ids their first-met order; an unstable sort could change the result
    // between builds.
    std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    return fused;
}

// With k = 3 and hits A1, A2, A3, B, where the A hits share a title, the first pass takes A1 and B
// and the second adds A2. The result A1, B, A2 is therefore not strictly in score order.
std::vector<Hit> diversify(const std::vector<Hit>& hits, std::size_t k) {
    if (k >= hits.size()) return hits;
    std::vector<Hit> selected;
    std::set<std::uint32_t> usedIds;
    std::set<std::string> seenTitles;
    std::set<std::string> seenSourceAuthors;
    for (const Hit& hit : hits) {
        if (selected.size() >= k) break;
        const std::string titleKey(text::leadingCharacters(text::toLower(hit.title), 40));
        const std::string sourceAuthorKey = text::toLower(hit.source) + "|" + text::toLower(hit.author);
        if (!selected.empty()) {
            // Empty titles, and pairs lacking an author or a source, are not compared; otherwise
            // all hits without metadata would pass for repeats of one another.
            if (!titleKey.empty() && seenTitles.contains(titleKey)) continue;
            if (!hit.author.empty() && !hit.source.empty() && seenSourceAuthors.contains(sourceAuthorKey)) continue;
        }
        selected.push_back(hit);
        usedIds.insert(hit.chunkId);
        seenTitles.insert(titleKey);
        seenSourceAuthors.insert(sourceAuthorKey);
    }
    // The insert fails for ids already chosen, so no chunk is selected twice.
    for (const Hit& hit : hits) {
        if (selected.size() >= k) break;
        if (usedIds.insert(hit.chunkId).second) selected.push_back(hit);
    }
    return selected;
}

// The coroutine keeps a pointer to this object, not a copy, so the Retriever must outlive the
// returned task.
async::Task<std::vector<Hit>> Retriever::retrieve(std::string query, std::optional<std::int64_t> topK) const {
    const auto started = Clock::now();
    const std::size_t k = static_cast<std::size_t>(std::max<std::int64_t>(0, topK.value_or(config.defaultTopK)));
    log()->info("[RAG] retrieve start \u2014 shed={} chunks={} query={}", shedLevelName(shedLevel),
                metadata ? metadata->size() : 0, userText(query));
    // Must come before the searches, since textStore and metadata are dereferenced further down
    // without another test.
    if (!isReady()) {
        log()->info("[RAG] short-circuit (no assets) \u2014 returning 0 hits");
        co_return std::vector<Hit>{};
    }
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(query);
    const std::size_t characters = text::characterCount(trimmed);
    const std::size_t words = wordCount(trimmed);
    // Both minimums must be met. With the defaults, "general strike" has enough characters (14 of
    // 12) but only 2 of 3 words and ends here.
    if (static_cast<std::int64_t>(characters) < config.minQueryChars ||
        static_cast<std::int64_t>(words) < config.minQueryWords) {
        log()->info("[RAG] short-circuit (query too short: {} chars, {} words) \u2014 returning 0 hits", characters,
                    words);
        co_return std::vector<Hit>{};
    }

    const std::vector<std::string> expansions = rewriter.rewrite(query);
    std::string joined;
    for (const std::string& expansion : expansions) {
        if (!joined.empty()) joined += " | ";
        joined += userText(expansion);
    }
    log()->info("[RAG] rewriter expansions ({}): {}", expansions.size(), joined);

    // Searches: per expansion its dense list, then its BM25 list, each when that search ran and succeeded.
    const bool denseRuns = shedLevel < ShedLevel::bm25Only;
    // Stays 0 when no dense search yields a hit, so at every level but bm25Only a positive floor
    // then ends the retrieval.
    float denseMax = 0;
    std::size_t bm25Hits = 0;
    std::vector<std::vector<std::uint32_t>> rankedLists;
    const auto expansionsStarted = Clock::now();
    for (const std::string& expansion : expansions) {
        const auto expansionStarted = Clock::now();
        auto denseTask = denseRuns && embedder && ivfpq ? denseSearch(embedder, ivfpq, expansion) : nothing();
        auto lexicalTask = bm25 ? lexicalSearch(bm25, expansion) : nothing();
        // Both searches are spawned before either is awaited, so they can overlap; the expansions
        // themselves run one after another.
        auto denseHandle = async::spawn(std::move(denseTask));
        auto lexicalHandle = async::spawn(std::move(lexicalTask));
        const Results dense = co_await denseHandle;
        const Results lexical = co_await lexicalHandle;
        log()->info("[BENCH] stage=expansion ms={} q={}", milliseconds(expansionStarted), userText(expansion));
        if (dense) {
            log()->info("[RAG] dense q={} \u2192 {} hits, top3=[{}]", userText(expansion), dense->size(), top3(*dense));
            // Takes the first entry as the best score, which relies on the index returning its
            // results best first, as the fusion by rank does too.
            if (!dense->empty()) denseMax = std::max(denseMax, dense->front().score);
            std::vector<std::uint32_t>& list = rankedLists.emplace_back();
            for (const ScoredChunk& hit : *dense) list.push_back(hit.id);
        } else if (denseRuns) {
            log()->error("[RAG] dense embed failed for q={}", userText(expansion));
        }
        if (lexical) {
            log()->info("[RAG] bm25  q={} \u2192 {} hits, top3=[{}]", userText(expansion), lexical->size(),
                        top3(*lexical));
            std::vector<std::uint32_t>& list = rankedLists.emplace_back();
            for (const ScoredChunk& hit : *lexical) list.push_back(hit.id);
            // The largest count, not the sum: three expansions with 2 hits each count as 2 and
            // miss the default minimum of 5.
            bm25Hits = std::max(bm25Hits, lexical->size());
        }
    }
    const std::string expansionsMs = milliseconds(expansionsStarted);

    // Without dense search denseMax is 0 and would fail a positive floor each time, so bm25Only
    // skips this gate. The BM25 gate below holds at every level.
    if (shedLevel != ShedLevel::bm25Only && denseMax < config.denseMaxFloor) {
        log()->info("[RAG] short-circuit (denseMax={:f} < {:f}) \u2014 corpus has nothing relevant",
                    static_cast<double>(denseMax), static_cast<double>(config.denseMaxFloor));
        co_return std::vector<Hit>{};
    }
    if (static_cast<std::int64_t>(bm25Hits) < config.minBM25Hits) {
        log()->info("[RAG] short-circuit (bm25Hits={} < {}) \u2014 query doesn't lexically anchor", bm25Hits,
                    config.minBM25Hits);
        co_return std::vector<Hit>{};
    }

    const auto fusionStarted = Clock::now();
    const std::vector<std::pair<std::uint32_t, float>> fusedScores = fuseRankedLists(rankedLists);
    std::vector<std::uint32_t> fused;
    for (std::size_t i = 0; i < fusedScores.size() && i < kFusedCandidates; ++i) fused.push_back(fusedScores[i].first);
    const std::string rrfMs = milliseconds(fusionStarted);
    std::string top5;
    for (std::size_t i = 0; i < fused.size() && i < 5; ++i) top5 += (i > 0 ? ", " : "") + std::to_string(fused[i]);
    log()->info("[RAG] RRF fused {} lists \u2192 {} candidates, top5 ids=[{}]", rankedLists.size(), fused.size(), top5);

    const char* path = "no-rerank";
    if (reranker && (shedLevel == ShedLevel::full || shedLevel == ShedLevel::noDraft)) {
        const auto fetchStarted = Clock::now();
        std::vector<std::uint32_t> ids;
        std::vector<std::string> texts;
        // An id is stored only together with its text, which keeps both lists parallel; the scores
        // are matched to them by index.
        for (std::uint32_t id : fused) {
            if (auto text = readText(*textStore, id)) {
                ids.push_back(id);
                texts.push_back(std::move(*text));
            }
        }
        const std::string textFetchMs = milliseconds(fetchStarted);
        const auto rerankStarted = Clock::now();
        std::optional<std::vector<float>> scores;
        try {
            // The texts are passed as a copy because they are moved into the kept candidates
            // afterwards.
            auto scoring = reranker->score(query, texts, ids);
            scores = co_await std::move(scoring);
        } catch (...) {
            scores.reset();
        }
        const std::string rerankMs = milliseconds(rerankStarted);
        if (!scores) {
            log()->error("[RAG] reranker.score failed \u2014 falling back to fused top-{}", k);
            path = "rerank-fail";
        } else {
            // An empty score list counts as 0. The floor looks at raw scores: with the defaults,
            // 0.20 and 0.18 end the retrieval although both exceed the 0.10 that a single
            // candidate needs.
            const float rerankMax = scores->empty() ? 0.0f : *std::max_element(scores->begin(), scores->end());
            if (rerankMax < config.rerankMaxFloor) {
                log()->info("[RAG] short-circuit (rerankMax={:f} < {:f}) \u2014 second model disagrees",
                            static_cast<double>(rerankMax), static_cast<double>(config.rerankMaxFloor));
                co_return std::vector<Hit>{};
            }
            // Keeps id, text and score together, so that dropping and sorting cannot mix them up.
            struct Scored {
                std::uint32_t id;
                std::string text;
                float score;
            };
            std::vector<Scored> kept;
            // Guards the indexing if the reranker returns more or fewer scores than there are ids.
            const std::size_t paired = std::min(ids.size(), scores->size());
            for (std::size_t i = 0; i < paired; ++i) {
                if ((*scores)[i] >= config.minRerankScore) kept.push_back({ids[i], std::move(texts[i]), (*scores)[i]});
            }
            if (kept.size() < paired) {
                log()->info("[RAG] score floor dropped {} of {} candidates", paired - kept.size(), ids.size());
            }
            const std::size_t aboveFloor = kept.size();
            std::erase_if(kept, [](const Scored& s) { return isBibliography(s.text); });
            if (kept.size() < aboveFloor) {
                log()->info("[RAG] bibliography filter dropped {} of {} candidates", aboveFloor - kept.size(),
                            aboveFloor);
            }
            if (kept.empty()) {
                log()->info("[RAG] all candidates fell below score floor or were bibliography \u2014 returning 0 hits");
                co_return std::vector<Hit>{};
            }
            // Weights are applied after both floors, so they alter the order and the reported
            // score but not which candidates pass. A chunk without metadata is weighted as an
            // empty source.
            for (Scored& s : kept) {
                const auto found = metadata->find(s.id);
                s.score *= sourceWeight(found != metadata->end() ? std::string_view(found->second.source) : "");
            }
            // Until here the candidates are in fused order, which stability preserves for equal
            // scores.
            std::stable_sort(kept.begin(), kept.end(),
                             [](const Scored& a, const Scored& b) { return a.score > b.score; });
            // Leaves diversify spare candidates to replace repeats with: for k = 3 it chooses from
            // up to 9.
            if (kept.size() > 3 * k) kept.resize(3 * k);
            std::vector<Hit> hits;
            for (Scored& s : kept) hits.push_back(makeHit(s.id, std::move(s.text), s.score, *metadata));
            std::vector<Hit> selection = diversify(hits, k);
            logFinal("rerank", selection);
            log()->info(
                "[BENCH] stage=retrieve_total ms={} expansions_ms={} rrf_ms={} text_fetch_ms={} rerank_ms={} "
                "n_candidates={} n_expansions={} n_hits={}",
                milliseconds(started), expansionsMs, rrfMs, textFetchMs, rerankMs, ids.size(), expansions.size(),
                selection.size());
            co_return selection;
        }
    } else {
        log()->info("[RAG] reranker skipped (shed={}) \u2014 returning fused top-{}", shedLevelName(shedLevel), k);
    }

    std::vector<Hit> hits;
    // Reached without a reranker or after its failure. Hits keep their fused order and carry score
    // 0, with no bibliography filter or source weight. An unreadable text shrinks the pool of 3 *
    // k, as no later candidate moves up.
    for (std::size_t i = 0; i < fused.size() && i < 3 * k; ++i) {
        if (auto text = readText(*textStore, fused[i]))
            hits.push_back(makeHit(fused[i], std::move(*text), 0, *metadata));
    }
    std::vector<Hit> selection = diversify(hits, k);
    logFinal(path, selection);
    // Wrapped in a string_view to compare the characters; two plain pointers would compare
    // addresses.
    if (std::string_view(path) == "rerank-fail") {
        log()->info("[BENCH] stage=retrieve_total ms={} path=rerank-fail n_hits={}", milliseconds(started),
                    selection.size());
    } else {
        log()->info("[BENCH] stage=retrieve_total ms={} expansions_ms={} rrf_ms={} path=no-rerank n_hits={}",
                    milliseconds(started), expansionsMs, rrfMs, selection.size());
    }
    co_return selection;
}

}  // namespace brevon::retrieval
