/*
 * Runs the retrieval pipeline over small real indexes, with a scripted embedder and reranker, and
 * checks the hits together with the log lines that tell which path was taken. Library writes the
 * index files and hands the opened indexes to a Retriever; run blocks until its task is done. A
 * query passes the asset and length checks, is expanded, searched in the dense and BM25 indexes,
 * held against their floors, fused, reranked and cut to three hits by default. The logger is
 * shared, so a LogCapture must be alive before the run whose lines it checks.
 */
#include "BrevonComposition/retrieval/retriever.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "BrevonComposition/retrieval/bm25_index.h"
#include "BrevonComposition/retrieval/ivfpq_index.h"
#include "BrevonComposition/retrieval/text_store.h"
#include "support/logging/log.h"
#include "tests/testing/retrieval_library.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::TempDir;

// Collects the retriever's log lines as "level|text" while it lives.
class LogCapture {
public:
    LogCapture() : logger_(logging::logger("com.brevonai.vantrel", "Retrieval.Retriever")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        // The level is part of the line so that a needle such as "error|[RAG]" checks the severity
        // along with the text.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // The logger outlives the capture. Without the reset to info, a test that switched it to debug
    // would leave later tests with readable queries where they expect <private>. The last sink is
    // the one removed, so overlapping captures must end in reverse order.
    ~LogCapture() {
        logger_->sinks().pop_back();
        logger_->set_level(spdlog::level::info);
    }
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::istringstream in(lines_.str());
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }
    // Counts lines, not occurrences: a line that holds the needle twice adds 1. A needle cannot
    // span a line break, because lines() also splits at breaks inside a logged message.
    std::size_t count(std::string_view needle) const {
        std::size_t n = 0;
        for (const auto& line : lines()) n += line.find(needle) != std::string::npos;
        return n;
    }
    bool has(std::string_view needle) const { return count(needle) > 0; }
    std::string all() const { return lines_.str(); }
    spdlog::logger& logger() { return *logger_; }

private:
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// Returns one fixed vector for every text (or fails), counting its calls.
class ScriptedEmbedder : public QueryEmbedding {
public:
    explicit ScriptedEmbedder(float denseScore, bool fails = false) : denseScore_(denseScore), fails_(fails) {}
    // This is a coroutine, so the count and the throw happen when its body runs, and the error
    // goes to the task instead of leaving a plain call. The call is counted before the failure, so
    // failed attempts show up too.
    async::Task<std::vector<float>> embed(std::string) override {
        ++calls;
        if (fails_) throw std::runtime_error("embedding failed");
        co_return std::vector<float>{denseScore_, 0.0f};
    }
    // Atomic, so the count stays right even if embeddings run on several threads at once.
    std::atomic<int> calls{0};

private:
    float denseScore_;
    bool fails_;
};

// Scores each chunk id from a table (0.3 for ids not in it), recording what it was asked.
class ScriptedReranker : public CandidateScoring {
public:
    // Filled in by the test before the run. The default of 0.3 for other ids lies above both the
    // 0.25 needed from the best candidate and the 0.10 floor for single ones, so an empty table
    // lets ordinary chunks through.
    std::map<std::uint32_t, float> scores;
    bool fails = false;
    std::vector<std::uint32_t> askedIds;
    std::string askedQuery;
    int calls = 0;

    async::Task<std::vector<float>> score(std::string query, std::vector<std::string> candidates,
                                          std::optional<std::vector<std::uint32_t>> chunkIds) override {
        ++calls;
        askedQuery = query;
        // A missing id list is treated as empty, so the size check below fails if texts arrive
        // without their ids.
        askedIds = chunkIds.value_or(std::vector<std::uint32_t>{});
        EXPECT_EQ(askedIds.size(), candidates.size());
        // The request is recorded before the throw, so a test can still see what a failing
        // reranker was asked.
        if (fails) throw std::runtime_error("reranker failed");
        std::vector<float> result;
        // The lookup tests for the id first because operator[] on its own would insert a score of
        // 0 for an unknown id.
        for (std::uint32_t id : askedIds) result.push_back(scores.contains(id) ? scores[id] : 0.3f);
        co_return result;
    }
};

struct Chunk {
    std::string text;
    std::string title;
    std::string author;
    std::string source;
    // When false, the id is left out of the metadata map only; its text and its BM25 record are
    // still written.
    bool withMetadata = true;
    // When false, the chunk gets an empty stream, so its two offsets are equal and the text store
    // gives nothing for it. The BM25 and dense indexes still find it.
    bool readable = true;
};

// A real library folder: text store, BM25 and IVF-PQ (d 2, m 1: chunk c's codebook row is (weight_c, 0), so
// a query (s, 0) scores chunk c exactly s x weight_c; weights fall with the id so dense ranks follow ids).
class Library {
public:
    // Chunk ids are the positions in the vector, and the text store, BM25 records, metadata and
    // IVF-PQ list all use the same ones. The files must be written in full before the indexes
    // below are opened on them.
    explicit Library(const std::vector<Chunk>& chunks) {
        std::vector<std::string> streams;
        std::vector<testing::LibraryChunk> records;
        auto metadata = std::make_shared<MetadataMap>();
        testing::IVFPQContent ivf;
        ivf.count = static_cast<std::uint32_t>(chunks.size());
        ivf.d = 2;
        ivf.m = 1;
        // One codebook row per chunk, which lets a chunk's code be its own id.
        ivf.ksub = static_cast<std::uint32_t>(chunks.size());
        ivf.centroids = {{1.0f, 0.0f}};
        ivf.lists.emplace_back();
        for (std::uint32_t id = 0; id < chunks.size(); ++id) {
            const Chunk& c = chunks[id];
            // Text that cannot be read is modelled by zero bytes, not by a broken stream, since a
            // stream that yields no output raises an error instead of giving nothing.
            streams.push_back(c.readable ? testing::deflateRaw(c.text) : std::string());
            records.push_back({id, c.text, c.title, c.author, c.source, "history"});
            if (c.withMetadata) metadata->emplace(id, ChunkMetadata{id, c.title, c.author, c.source, "history"});
            // The step of 1/1024 is exact in a float, and id 0 has weight 1, so the best dense
            // score equals the embedder's value. With 0.9, ids 0, 1 and 2 score 0.900, 0.899 and
            // 0.898.
            ivf.codebooks.insert(ivf.codebooks.end(), {1.0f - static_cast<float>(id) / 1024.0f, 0.0f});
            // The code is a single byte, so a library can hold at most 256 chunks before ids wrap
            // and share a row.
            ivf.codes.push_back({static_cast<std::uint8_t>(id)});
            ivf.lists[0].push_back(id);
        }
        testing::writeTextStore(dir_.path(), streams);
        testing::writeBM25(dir_ / "bm25.sqlite", records);
        testing::writeFileBytes(dir_ / "ivfpq.bin", ivf.bytes());
        textStore = std::make_shared<TextStore>(dir_ / "text.bin", dir_ / "text.offsets");
        bm25 = std::make_shared<BM25Index>(dir_ / "bm25.sqlite");
        ivfpq = std::make_shared<IVFPQIndex>(dir_ / "ivfpq.bin");
        // The local map of the same name hides the member, hence this->.
        this->metadata = std::move(metadata);
    }

    // Either pointer may be null, which stands for a part that is not there. The indexes are
    // shared, so several retrievers can be built from one library. The values fill the aggregate
    // by position and must follow the order of its members.
    Retriever retriever(std::shared_ptr<QueryEmbedding> embedder, std::shared_ptr<CandidateScoring> reranker,
                        ShedLevel level = ShedLevel::full) const {
        return Retriever{std::move(embedder), ivfpq,    bm25,  std::move(reranker),
                         textStore,           metadata, level, RetrievalConfig::defaults(),
                         QueryRewriter()};
    }

    std::shared_ptr<TextStore> textStore;
    std::shared_ptr<BM25Index> bm25;
    std::shared_ptr<IVFPQIndex> ivfpq;
    std::shared_ptr<const MetadataMap> metadata;

private:
    TempDir dir_;
};

// Leaving topK empty uses the retriever's own default, which the tests see as three hits.
std::vector<Hit> run(const Retriever& retriever, std::string query, std::optional<std::int64_t> topK = std::nullopt) {
    return async::syncWait(retriever.retrieve(std::move(query), topK));
}

std::vector<std::uint32_t> idsOf(const std::vector<Hit>& hits) {
    std::vector<std::uint32_t> ids;
    for (const Hit& hit : hits) ids.push_back(hit.chunkId);
    return ids;
}

// `count` chunks that all mention a strike, each with its own title, author and collection.
std::vector<Chunk> strikeChunks(std::size_t count) {
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < count; ++i) {
        // Distinct titles and authors keep the final selection from passing over any of these
        // chunks, so the ranking alone decides which come out.
        chunks.push_back({"Report " + std::to_string(i) + " on the general strike in the mills.",
                          "Title " + std::to_string(i), "Author " + std::to_string(i), "case-studies"});
    }
    return chunks;
}

// It has no colon and no two capitalised words in a row, and the rewriter leaves it as a single
// expansion. One dense and one BM25 list are therefore fused, which fusedOrder relies on.
constexpr const char* kQuestion = "What caused the general strike?";

// The fused order of the query's dense and BM25 lists, taken from the indexes themselves.
std::vector<std::uint32_t> fusedOrder(const Library& library, std::string_view query, float denseScore) {
    // Dense goes first, then BM25. The order matters on ties, where the id met first wins. A query
    // with several expansions would need two lists for each of them, so this helper fits
    // single-expansion queries.
    std::vector<std::vector<std::uint32_t>> lists(2);
    const std::vector<float> vector{denseScore, 0.0f};
    for (const auto& hit : library.ivfpq->search(vector, 100, 16)) lists[0].push_back(hit.id);
    for (const auto& hit : library.bm25->search(query, 100)) lists[1].push_back(hit.id);
    std::vector<std::uint32_t> ids;
    for (const auto& [id, score] : fuseRankedLists(lists)) ids.push_back(id);
    return ids;
}

TEST(RetrieverTest, FusionAddsOneOverSixtyPlusRankFromEveryList) {
    const auto fused = fuseRankedLists({{7, 1, 2}, {4, 5, 7}});
    ASSERT_EQ(fused.front().first, 7u);
    // Ranks count from 0: id 7 is first in one list and third in the other, giving 1/60 + 1/62.
    // The comparison is exact, so the terms are added in the order of the lists, as rounding could
    // differ otherwise.
    EXPECT_EQ(fused.front().second, 1.0f / 60.0f + 1.0f / 62.0f);
    const auto twice = fuseRankedLists({{7, 1}, {4, 7}, {7}, {2, 3, 7}});
    EXPECT_EQ(twice.front().first, 7u);
    EXPECT_EQ(twice.front().second, 1.0f / 60.0f + 1.0f / 61.0f + 1.0f / 60.0f + 1.0f / 62.0f);
    EXPECT_EQ(fuseRankedLists({{3, 9}, {9, 3}}).front().first, 3u);  // equal scores: first met first
}

TEST(RetrieverTest, DiversifyFavoursNewTitlesAndAuthors) {
    const auto hit = [](std::uint32_t id, std::string title, std::string author, std::string source) {
        return Hit{id, std::move(title), std::move(author), std::move(source), "text", 0};
    };
    // Titles 1 and 2 agree in their first 48 characters, ignoring case, and differ after that.
    // Title 2 still counts as a repeat, so no more than a leading part of a title is compared, and
    // hit 4 takes the place.
    const std::string longTitle = "The General Strike of 1926 and the Mills of the North";
    const std::vector<Hit> titles{hit(1, longTitle + ", part one", "A", "s"),
                                  hit(2, "THE GENERAL STRIKE OF 1926 AND THE MILLS of the south", "B", "s"),
                                  hit(3, "Salt March", "C", "s"), hit(4, "Bus Boycott", "D", "s"),
                                  hit(5, "Other", "E", "s")};
    EXPECT_EQ(idsOf(diversify(titles, 3)), (std::vector<std::uint32_t>{1, 3, 4}));
    std::vector<Hit> oneAuthor;
    for (std::uint32_t id = 1; id <= 5; ++id) oneAuthor.push_back(hit(id, "T" + std::to_string(id), "Same", "zines"));
    // A shared author does not leave places empty: with one author for all five, the selection
    // still fills up to three.
    EXPECT_EQ(idsOf(diversify(oneAuthor, 3)), (std::vector<std::uint32_t>{1, 2, 3}));
    const std::vector<Hit> duplicates{hit(1, "Same", "A", "s"), hit(1, "Same", "A", "s"), hit(2, "Same", "A", "s")};
    // Repeated ids are not removed here; three hits for three places come back unchanged.
    EXPECT_EQ(diversify(duplicates, 3), duplicates);
    // Fill-ups come after the first pass's picks, in their own order.
    const std::vector<Hit> mixed{hit(1, "X", "A", "s"), hit(2, "X", "B", "s"), hit(3, "Y", "A", "s"),
                                 hit(4, "Z", "C", "s")};
    // Hit 2 repeats the title of hit 1 and hit 3 its author, so the first pass takes 1 and 4. One
    // place is left, and hit 2 fills it as the earlier of the two passed over.
    EXPECT_EQ(idsOf(diversify(mixed, 3)), (std::vector<std::uint32_t>{1, 4, 2}));
}

TEST(RetrieverTest, ShortQueriesAndEmptyLibrariesRunNoSearch) {
    const Library library(strikeChunks(8));
    auto embedder = std::make_shared<ScriptedEmbedder>(0.9f);
    std::vector<std::string> statements;
    // The callback holds a reference to the list, which must stay alive while searches can run. An
    // empty list afterwards proves that BM25 was not queried.
    library.bm25->observeStatements([&](std::string_view sql) { statements.emplace_back(sql); });
    const Retriever retriever = library.retriever(embedder, std::make_shared<ScriptedReranker>());
    // Each of these has two words; blanks around them or extra line breaks between them do not
    // help a query past the check.
    for (const char* query : {"strike mill", "protest laws", "  strike mills  ", "strike\n\nmills"}) {
        SCOPED_TRACE(query);
        const LogCapture log;
        EXPECT_TRUE(run(retriever, query).empty());
        EXPECT_TRUE(log.has("[RAG] short-circuit (query too short: "));
    }
    EXPECT_EQ(embedder->calls, 0);
    EXPECT_TRUE(statements.empty());

    Retriever empty = retriever;
    // Changes a copy, so the library's own map is untouched. The query "ab" would also be too
    // short, which shows that the check for assets comes first.
    empty.metadata = std::make_shared<MetadataMap>();
    const LogCapture log;
    EXPECT_TRUE(run(empty, "ab").empty());
    EXPECT_TRUE(log.has("info|[RAG] short-circuit (no assets) \u2014 returning 0 hits"));
    EXPECT_FALSE(log.has("too short"));
    EXPECT_TRUE(log.has("info|[RAG] retrieve start \u2014 shed=full chunks=0 query=<private>"));
}

TEST(RetrieverTest, RerankedPathWeighsFiltersAndSelects) {
    // Sixty chunks are more than the 50 candidates kept after fusion. The first seven each set up
    // one rule: two source weights, no metadata, a bibliography text, an unreadable text, and
    // scores on and just under the floor.
    std::vector<Chunk> chunks = strikeChunks(60);
    chunks[0].source = "curated-zines";
    chunks[1].source = "encyclopedia-of-protest-timeline";
    chunks[2].withMetadata = false;
    chunks[3].text = "Marlowe, T. R. (1973) Notes on the general strike in the mills.";
    chunks[4].readable = false;
    const Library library(chunks);
    auto reranker = std::make_shared<ScriptedReranker>();
    // Chunk 3 has the highest raw score, so its absence from the hits can only come from the
    // bibliography filter. The other scores of 0.2 pass the floor but stay behind the three
    // winners.
    reranker->scores = {{0, 0.50f}, {1, 0.46f}, {2, 0.40f}, {3, 0.9f}, {5, 0.10f}, {6, 0.0999f}};
    for (std::uint32_t id = 7; id < 60; ++id) reranker->scores[id] = 0.2f;
    const LogCapture log;
    const std::vector<Hit> hits = run(library.retriever(std::make_shared<ScriptedEmbedder>(0.9f), reranker), kQuestion);
    ASSERT_EQ(hits.size(), 3u);
    // Source weights change the order: by raw score chunk 0 (0.50) leads chunk 1 (0.46), but 0.50
    // x 0.95 = 0.475 falls behind 0.46 x 1.3 = 0.598.
    EXPECT_EQ(idsOf(hits), (std::vector<std::uint32_t>{1, 0, 2}));
    EXPECT_FLOAT_EQ(hits[0].score, 0.46f * 1.3f);
    EXPECT_FLOAT_EQ(hits[0].score, 0.598f);
    EXPECT_FLOAT_EQ(hits[1].score, 0.475f);
    EXPECT_EQ(hits[2], (Hit{2, "", "", "", chunks[2].text, 0.40f}));  // no record: its score stays
    EXPECT_EQ(hits[1].title, "Title 0");
    EXPECT_EQ(hits[1].author, "Author 0");
    EXPECT_EQ(hits[1].source, "curated-zines");
    // 50 fused candidates, less the unreadable one; the reranker gets the untrimmed query.
    EXPECT_EQ(reranker->askedIds.size(), 49u);
    EXPECT_EQ(std::count(reranker->askedIds.begin(), reranker->askedIds.end(), 4u), 0);
    EXPECT_EQ(reranker->askedQuery, kQuestion);
    // Chunk 6 (0.0999) and the 0.2s survive or fall by the floor of 0.10; chunk 5 at exactly 0.10 survives.
    EXPECT_TRUE(log.has("info|[RAG] score floor dropped 1 of 49 candidates"));
    // The filters run one after the other: the floor takes one of 49, so the bibliography filter
    // starts from 48.
    EXPECT_TRUE(log.has("info|[RAG] bibliography filter dropped 1 of 48 candidates"));
    EXPECT_TRUE(log.has("info|[RAG] final hits (rerank): 3"));
    EXPECT_TRUE(
        log.has("info|[RAG]   #1 id=1 score=0.598 title=Title 1 author=Author 1 \u2014 Report 1 on the general "
                "strike in the mills."));
    EXPECT_TRUE(
        log.has("info|[RAG]   #3 id=2 score=0.400 title= author= \u2014 Report 2 on the general strike in "
                "the mills."));
    EXPECT_TRUE(log.has("n_candidates=49 n_expansions=1 n_hits=3"));
    EXPECT_TRUE(log.has("info|[RAG] rewriter expansions (1): <private>"));
    EXPECT_TRUE(log.has("info|[RAG] dense q=<private> \u2192 60 hits, top3=[0:0.900, 1:0.899, 2:0.898]"));
    EXPECT_TRUE(log.has("info|[RAG] bm25  q=<private> \u2192 60 hits, top3=["));
    EXPECT_TRUE(log.has("info|[RAG] RRF fused 2 lists \u2192 50 candidates, top5 ids=["));
    EXPECT_FALSE(log.has(kQuestion));
    // The question mark matters: chunk texts with "general strike" do appear in the hit lines,
    // while the query must not.
    EXPECT_FALSE(log.has("general strike?"));
}

TEST(RetrieverTest, RerankerFloorsAndFailures) {
    const Library library(strikeChunks(8));
    const auto embedder = std::make_shared<ScriptedEmbedder>(0.9f);
    struct Case {
        const char* name;
        std::map<std::uint32_t, float> scores;
        std::size_t hits;
        const char* line;
    };
    // Three score tables around the two limits: the best score just under 0.25, the best score
    // exactly 0.25, and scores under the 0.10 floor.
    std::map<std::uint32_t, float> low, atFloor, allBelow;
    for (std::uint32_t id = 0; id < 8; ++id) {
        low[id] = 0.2499f;
        atFloor[id] = id == 5 ? 0.25f : 0.2f;
        allBelow[id] = 0.09f;
    }
    // Chunk 3 lifts the best score to 0.25 so that the run passes that check and reaches the
    // filters. It becomes the bibliography chunk below, so the best score must be taken before
    // that filter. With 0.09 throughout, the run would stop earlier with another message.
    allBelow[3] = 0.25f;
    const Case cases[] = {
        {"rerankMax below 0.25", low, 0,
         "info|[RAG] short-circuit (rerankMax=0.249900 < 0.250000) \u2014 second model disagrees"},
        {"rerankMax exactly 0.25", atFloor, 3, "info|[RAG] final hits (rerank): 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto reranker = std::make_shared<ScriptedReranker>();
        reranker->scores = c.scores;
        const LogCapture log;
        EXPECT_EQ(run(library.retriever(embedder, reranker), kQuestion).size(), c.hits);
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    {
        // Everything but a bibliography chunk falls below the score floor.
        std::vector<Chunk> chunks = strikeChunks(8);
        chunks[3].text = "12. Dunmore, R. on the general strike in the mills.";
        const Library withNote(chunks);
        auto reranker = std::make_shared<ScriptedReranker>();
        reranker->scores = allBelow;
        const LogCapture log;
        EXPECT_TRUE(run(withNote.retriever(embedder, reranker), kQuestion).empty());
        EXPECT_TRUE(
            log.has("[RAG] all candidates fell below score floor or were bibliography \u2014 returning 0 hits"));
    }
    {
        // A failing reranker gives the unreranked selection.
        auto reranker = std::make_shared<ScriptedReranker>();
        reranker->fails = true;
        const LogCapture log;
        const std::vector<Hit> failed = run(library.retriever(embedder, reranker), kQuestion);
        const std::vector<Hit> unreranked = run(library.retriever(embedder, nullptr), kQuestion);
        // Compares whole hits, so titles and scores must agree with a run that has no reranker,
        // not just the ids.
        EXPECT_EQ(failed, unreranked);
        EXPECT_EQ(failed.size(), 3u);
        EXPECT_TRUE(log.has("error|[RAG] reranker.score failed \u2014 falling back to fused top-3"));
        EXPECT_TRUE(log.has("info|[RAG] final hits (rerank-fail): 3"));
        EXPECT_TRUE(log.has("path=rerank-fail n_hits=3"));
    }
    {
        // No candidate has a readable text: the reranker sees none and nothing passes.
        std::vector<Chunk> chunks = strikeChunks(8);
        for (Chunk& c : chunks) c.readable = false;
        const Library unreadable(chunks);
        auto reranker = std::make_shared<ScriptedReranker>();
        const LogCapture log;
        EXPECT_TRUE(run(unreadable.retriever(embedder, reranker), kQuestion).empty());
        EXPECT_EQ(reranker->calls, 1);
        EXPECT_TRUE(reranker->askedIds.empty());
        // With no scores to take a maximum from, the best score counts as 0, and the ordinary
        // short-circuit ends the run.
        EXPECT_TRUE(log.has("short-circuit (rerankMax=0.000000 < 0.250000)"));
    }
    {
        // topK 0: nothing, after the searches and the reranker.
        auto reranker = std::make_shared<ScriptedReranker>();
        EXPECT_TRUE(run(library.retriever(embedder, reranker), kQuestion, 0).empty());
        // The reranker was called once, so a topK of 0 is applied at the final selection and not
        // as an early exit. A negative value gives nothing either.
        EXPECT_EQ(reranker->calls, 1);
        EXPECT_TRUE(run(library.retriever(embedder, reranker), kQuestion, -2).empty());
    }
}

TEST(RetrieverTest, DenseAndLexicalFloors) {
    // Two sizes keep the floors apart: 120 chunks give plenty of BM25 hits, so the dense score
    // alone can stop the run, while 4 chunks fall short of the 5 hits needed even with a dense
    // score of 0.9.
    const Library many(strikeChunks(120));
    const Library four(strikeChunks(4));
    struct Case {
        const char* name;
        // A reference, so the libraries must outlive the table.
        const Library& library;
        float dense;
        std::string query;
        const char* line;
    };
    const Case cases[] = {
        {"dense top 0.549", many, 0.549f, kQuestion,
         "info|[RAG] short-circuit (denseMax=0.549000 < 0.550000) \u2014 corpus has nothing relevant"},
        {"four BM25 hits", four, 0.9f, kQuestion,
         "info|[RAG] short-circuit (bm25Hits=4 < 5) \u2014 query doesn't lexically anchor"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const LogCapture log;
        EXPECT_TRUE(run(c.library.retriever(std::make_shared<ScriptedEmbedder>(c.dense), nullptr), c.query).empty());
        EXPECT_TRUE(log.has(c.line)) << log.all();
    }
    // Counts of expansions are not added: three expansions that each find the same three chunks.
    std::vector<Chunk> chunks = strikeChunks(8);
    for (std::uint32_t id : {1u, 4u, 6u}) chunks[id].text = "The Salt March reached Dandi.";
    const Library salt(chunks);
    auto embedder = std::make_shared<ScriptedEmbedder>(0.9f);
    const LogCapture log;
    EXPECT_TRUE(run(salt.retriever(embedder, nullptr), "Tell me about the Salt March").empty());
    EXPECT_EQ(embedder->calls, 3);
    EXPECT_EQ(log.count("[RAG] bm25  q=<private> \u2192 3 hits"), 3u);
    // Adding the hits up would give 3 + 3 + 3 = 9 and pass the floor of 5; the count used is 3,
    // and the run stops.
    EXPECT_TRUE(log.has("short-circuit (bm25Hits=3 < 5)"));
}

TEST(RetrieverTest, LevelsAndMissingPartsChooseThePath) {
    std::vector<Chunk> chunks = strikeChunks(12);
    chunks[0].text = "Smith, J. (1926) general strike.";  // bibliography-like, kept: no filter here
    const Library library(chunks);
    // Computed with the same dense score of 0.9 that the embedders below return, so that it
    // matches the retriever's own order.
    const std::vector<std::uint32_t> fused = fusedOrder(library, kQuestion, 0.9f);
    const std::vector<std::uint32_t> firstThree(fused.begin(), fused.begin() + 3);
    {
        // No embedder at full: one dense failure per expansion, then the dense floor.
        const LogCapture log;
        EXPECT_TRUE(
            run(library.retriever(nullptr, std::make_shared<ScriptedReranker>()), "Tell me about the Salt March")
                .empty());
        // The query has three expansions: itself, "the Salt March" and "Salt March". A failed
        // embedding does not end the run at once; each expansion is tried and logged.
        EXPECT_EQ(log.count("error|[RAG] dense embed failed for q=<private>"), 3u);
        EXPECT_TRUE(log.has("short-circuit (denseMax=0.000000 < 0.550000)"));
    }
    {
        // A failing embedder is the same as none.
        const LogCapture log;
        EXPECT_TRUE(run(library.retriever(std::make_shared<ScriptedEmbedder>(0.9f, true), nullptr), kQuestion).empty());
        EXPECT_EQ(log.count("error|[RAG] dense embed failed"), 1u);
    }
    {
        // bm25Only: no embedding, no dense floor, the fused BM25 ranking with scores 0.
        auto embedder = std::make_shared<ScriptedEmbedder>(0.1f);
        auto reranker = std::make_shared<ScriptedReranker>();
        const LogCapture log;
        const std::vector<Hit> hits = run(library.retriever(embedder, reranker, ShedLevel::bm25Only), kQuestion);
        std::vector<std::uint32_t> bm25Order;
        // Fusing a single list keeps its order, so the index's own first three are the expected
        // hits.
        for (const auto& hit : library.bm25->search(kQuestion, 3)) bm25Order.push_back(hit.id);
        EXPECT_EQ(idsOf(hits), bm25Order);
        for (const Hit& hit : hits) EXPECT_EQ(hit.score, 0.0f);
        EXPECT_EQ(embedder->calls, 0);
        EXPECT_EQ(reranker->calls, 0);
        EXPECT_FALSE(log.has("dense"));
        EXPECT_TRUE(log.has("info|[RAG] reranker skipped (shed=bm25Only) \u2014 returning fused top-3"));
        EXPECT_TRUE(log.has("path=no-rerank n_hits=3"));
    }
    for (const ShedLevel level : {ShedLevel::noReranker, ShedLevel::full}) {
        // noReranker, or no reranker at all: fused order, scores 0, bibliography kept.
        SCOPED_TRACE(shedLevelName(level));
        auto reranker = std::make_shared<ScriptedReranker>();
        // At full the reranker is withheld, while at noReranker a working one is passed in, so
        // there the call count below shows that the level alone keeps it from being used.
        const auto retriever = library.retriever(std::make_shared<ScriptedEmbedder>(0.9f),
                                                 level == ShedLevel::full ? nullptr : reranker, level);
        const std::vector<Hit> hits = run(retriever, kQuestion);
        EXPECT_EQ(idsOf(hits), firstThree);
        for (const Hit& hit : hits) EXPECT_EQ(hit.score, 0.0f);
        EXPECT_EQ(reranker->calls, 0);
    }
    // Guards the test data: if chunk 0 were not among the first three, the checks above would say
    // nothing about bibliography texts being kept.
    EXPECT_NE(std::find(firstThree.begin(), firstThree.end(), 0u), firstThree.end())
        << "the bibliography chunk is kept";
}

TEST(RetrieverTest, DebugLevelShowsTheUntrimmedQuery) {
    const Library library(strikeChunks(8));
    LogCapture log;
    // At this level the query is written out in the log; at info its place is taken by <private>.
    // The LogCapture destructor puts the level back.
    log.logger().set_level(spdlog::level::debug);
    const std::string query = "  What caused the general strike?\n";
    (void)run(library.retriever(std::make_shared<ScriptedEmbedder>(0.9f), nullptr), query);
    // The start line shows the query with its leading blanks, the dense line the trimmed one. The
    // needle stops at the question mark because the query's own line break ends the captured line.
    EXPECT_TRUE(log.has("info|[RAG] retrieve start \u2014 shed=full chunks=8 query=  What caused the general strike?"));
    EXPECT_TRUE(log.has("info|[RAG] dense q=What caused the general strike? \u2192 8 hits"));
    EXPECT_FALSE(log.has("<private>"));
}

TEST(RetrieverTest, ShedLevelsFromRawValues) {
    EXPECT_EQ(shedLevelFromRawValue(0), ShedLevel::full);
    EXPECT_EQ(shedLevelFromRawValue(3), ShedLevel::bm25Only);
    EXPECT_EQ(shedLevelFromRawValue(4), std::nullopt);
    EXPECT_EQ(shedLevelFromRawValue(-1), std::nullopt);
    // The levels can be compared by order, with noReranker above noDraft.
    EXPECT_LT(ShedLevel::noDraft, ShedLevel::noReranker);
}

}  // namespace
}  // namespace brevon::retrieval
