/*
 * Runs MiniLMReranker on a small BERT folder written to disk and compares its two ways of getting
 * candidate vectors: encoding the texts at run time, or reading precomputed rows by chunk id. Rows
 * pass a size check when loaded and then a cosine check against a fresh encoding before they may
 * score; the verdict holds until another file is loaded. The fixture encodes the chunks on its
 * own, so it can write rows that match the model or differ from it on purpose. Since both paths
 * can give the same scores, the tests read the captured log to see which one ran.
 */
#include "BrevonComposition/retrieval/minilm_reranker.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrevonComposition/tokenizer_bridge.h"
#include "embedders/embedding_loader.h"
#include "support/logging/log.h"
#include "tensor/eval.h"
#include "tensor/ops.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/retrieval_library.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::TempDir;

// Captures what the reranker logs while the object lives, by adding a sink to the shared named
// logger. The destructor removes the last sink, whichever it is, so overlapping objects must end
// in reverse order of creation, as nested scopes do. Sinks should not be added or removed while
// another thread logs, because spdlog does not guard that list.
class RerankLog {
public:
    RerankLog() : logger_(logging::logger("com.brevonai.vantrel", "Retrieval.Rerank")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        // A line reads level|message, so a check can pin the severity along with the text.
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    ~RerankLog() { logger_->sinks().pop_back(); }
    std::string text() const { return lines_.str(); }
    bool has(std::string_view needle) const { return text().find(needle) != std::string::npos; }

private:
    // The sink writes into this stream by reference, so the stream is declared before it and
    // outlives it.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A chunk's position here is its id and its row in the files written below.
const std::vector<std::string> kChunks = {"The general strike closed the textile mills.", "Salt March to Dandi, 1930.",
                                          "Textile workers went on strike; the strike spread.",
                                          "A quiet village life."};

// A 384-wide BERT reranker folder with the real WordPiece tokenizer and mean pooling, and the pooled vectors
// of the chunk texts computed the way the reranker does (optionally with another pooling).
class MiniLMRerankerModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on
        // container_ being set.
        if (testing::bertVocabularyFile().empty()) GTEST_SKIP() << "WordPiece vocabulary fixture missing";
        testing::BertFixtureOptions bert;
        // The rows are 384 wide and the model must match them; 4 heads then take 96 values each.
        bert.hidden = 384;
        bert.heads = 4;
        bert.intermediate = 64;
        bert.layers = 1;
        // The table must cover the ids the real tokenizer produces, and the 512 positions must
        // cover the 384 ids a candidate can reach.
        bert.vocabulary = 30522;
        bert.positions = 512;
        testing::EmbedderFolderOptions options;
        options.tokenizer = "bert";
        options.poolingConfig = R"({"word_embedding_dimension": 384, "pooling_mode_mean_tokens": true})";
        folder_ = dir_ / "reranker";
        testing::writeEmbedderFolder(folder_, testing::bertCheckpoint(bert), options);
        composition::HFTokenizerLoader loader;
        // This copy of the model is separate from the one a reranker loads, so expected vectors do
        // not come from the object under test.
        container_ = async::syncWait(embedders::loadEmbeddingModelContainer(folder_, loader));
    }

    // The pooled vector of a text's first `limit` ids, by `strategy` (the folder's own when absent).
    std::vector<float> encode(const std::string& text, std::size_t limit = 384,
                              std::optional<embedders::Pooling::Strategy> strategy = std::nullopt) {
        return async::syncWait(
            container_->perform([&](embedders::EmbeddingModel& model, const loading::Tokenizer& tokenizer,
                                    const embedders::Pooling& pooler) {
                std::vector<std::int64_t> ids = tokenizer->encode(text);
                // Longer texts are cut, not refused, and the cut drops whatever ids stand at the
                // end.
                if (ids.size() > limit) ids.resize(limit);
                const int n = static_cast<int>(ids.size());
                const tensor::Array input(std::vector<std::int32_t>(ids.begin(), ids.end()), {1, n}, tensor::int32);
                // A batch of one text has no padding, so the mask is all ones.
                const tensor::Array mask = tensor::ones({1, n}, tensor::int32);
                const auto output = model(input, std::nullopt, std::nullopt, mask);
                const tensor::Array pooled =
                    strategy ? embedders::Pooling(*strategy)(output, mask, true) : pooler(output, mask, true);
                // The result is evaluated and copied into plain floats inside the callback, so no
                // tensor leaves it.
                tensor::eval(pooled);
                return pooled.toVector<float>();
            }));
    }

    std::filesystem::path writeRows(const std::string& name, const std::vector<std::vector<float>>& rows) {
        const auto path = dir_ / name;
        testing::writeRerankerVectors(path, rows);
        return path;
    }

    // Row i is the encoding of kChunks[i]. Passing another pooling gives rows of the right size
    // that disagree with the model.
    std::vector<std::vector<float>> ownRows(std::optional<embedders::Pooling::Strategy> strategy = std::nullopt) {
        std::vector<std::vector<float>> rows;
        for (const auto& chunk : kChunks) rows.push_back(encode(chunk, 384, strategy));
        return rows;
    }

    // Members are destroyed in reverse order, so the container is released before the directory
    // that holds its folder.
    TempDir dir_;
    std::filesystem::path folder_;
    std::shared_ptr<embedders::EmbeddingModelContainer> container_;
};

// Blocks until the scoring is done and rethrows its error, so tests can use it like a plain
// function.
std::vector<float> score(MiniLMReranker& reranker, const std::string& query, const std::vector<std::string>& texts,
                         std::optional<std::vector<std::uint32_t>> ids) {
    return async::syncWait(reranker.score(query, texts, std::move(ids)));
}

TEST(MiniLMRerankerTest, NoCandidatesLoadNothing) {
    TempDir dir;
    // Constructing with a missing folder succeeds, and so does scoring an empty list, because the
    // model is loaded on the first real use.
    MiniLMReranker reranker(dir / "missing");
    EXPECT_TRUE(score(reranker, "query", {}, std::nullopt).empty());
    EXPECT_ANY_THROW(score(reranker, "query", {"text"}, std::nullopt));  // the load fails only when needed
}

TEST_F(MiniLMRerankerModelTest, PrecomputedRowsAreTrustedOnlyAfterValidation) {
    MiniLMReranker reranker(folder_);
    const std::string query = "general strike in the textile mills";
    // The ids are out of order on purpose: texts[i] belongs to ids[i], so taking rows by position
    // would score the wrong chunks.
    const std::vector<std::uint32_t> ids{2, 0, 3};
    const std::vector<std::string> texts{kChunks[2], kChunks[0], kChunks[3]};
    const std::vector<float> runtime = score(reranker, query, texts, std::nullopt);
    ASSERT_EQ(runtime.size(), 3u);

    {
        const RerankLog log;
        // A missing file is a normal state, logged as info with the bare file name. Comparing the
        // whole text also proves that nothing else was logged.
        reranker.loadPrecomputed(dir_ / "absent" / "reranker-vectors.bin", 4);
        EXPECT_EQ(log.text(), "info|[KB] no precomputed reranker vectors at reranker-vectors.bin\n");
    }
    {
        std::vector<std::vector<float>> rows = ownRows();
        const auto path = writeRows("long.bin", rows);
        // 4 rows x 384 values x 4 bytes are 6144, and one extra byte is enough to discard the
        // file.
        testing::writeFileBytes(path, testing::readTextFile(path) + "x");
        const RerankLog log;
        reranker.loadPrecomputed(path, 4);
        EXPECT_TRUE(
            log.has("error|[KB] precomputed reranker vectors size mismatch: 6145 vs expected 6144 \u2014 discarding"));
        EXPECT_EQ(async::syncWait(reranker.validatePrecomputed(kChunks[0])), std::nullopt);
        // With the file discarded the ids have no effect, so the scores equal the runtime ones
        // exactly.
        EXPECT_EQ(score(reranker, query, texts, ids), runtime);
    }
    const RerankLog log;
    reranker.loadPrecomputed(writeRows("good.bin", ownRows()), 4);
    EXPECT_TRUE(log.has("info|[KB] precomputed reranker vectors loaded: 4 \u00d7 384 (mmap, 0 MB)"));
    // The call that decides returns the cosine; once the verdict stands, later calls return
    // nothing.
    const std::optional<float> cosine = async::syncWait(reranker.validatePrecomputed(kChunks[0]));
    ASSERT_TRUE(cosine.has_value());
    EXPECT_NEAR(*cosine, 1.0f, 1e-5f);
    EXPECT_TRUE(log.has("info|[KB] precomputed reranker validated at load: cos=1.0000"));
    EXPECT_EQ(async::syncWait(reranker.validatePrecomputed(kChunks[0])), std::nullopt);  // decided already
    const std::vector<float> precomputed = score(reranker, query, texts, ids);
    ASSERT_EQ(precomputed.size(), 3u);
    // A tolerance is needed here because the rows come from separate encodings, whose last digits
    // may differ.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(precomputed[i], runtime[i], 1e-4f) << i;
    EXPECT_TRUE(log.has("path=precomputed"));
    // Absent ids, a different count, or an id beyond the rows: the runtime path.
    const RerankLog paths;
    // Two ids for three texts cannot be paired up, so the whole call encodes at run time.
    EXPECT_EQ(score(reranker, query, texts, std::vector<std::uint32_t>{2, 0}), runtime);
    // Rows 0 to 3 exist, so id 4 has none. One bad id sends all three texts down the runtime path,
    // so the two kinds of vectors are not mixed in one answer.
    EXPECT_EQ(score(reranker, query, texts, std::vector<std::uint32_t>{2, 0, 4}), runtime);
    EXPECT_TRUE(paths.has("error|[KB] precomputed cache miss for chunkId=4; falling back to runtime encode"));
    EXPECT_EQ(paths.text().find("path=precomputed"), std::string::npos);
}

TEST_F(MiniLMRerankerModelTest, RowsOfAnotherPoolingAreRejectedUntilANewFileArrives) {
    MiniLMReranker reranker(folder_);
    const RerankLog log;
    // These rows have the right count and width and pass the size check; just the cosine shows
    // that they were pooled differently.
    reranker.loadPrecomputed(writeRows("cls.bin", ownRows(embedders::Pooling::Strategy::cls)), 4);
    const auto cosine = async::syncWait(reranker.validatePrecomputed(kChunks[0]));
    ASSERT_TRUE(cosine.has_value());
    EXPECT_LT(*cosine, 0.99f);
    EXPECT_TRUE(log.has("error|[KB] precomputed reranker REJECTED at load: cos="));
    // The flag has three states: empty while undecided, false after a rejection, true after
    // acceptance.
    EXPECT_EQ(reranker.precomputedValidated(), false);
    EXPECT_EQ(async::syncWait(reranker.validatePrecomputed(kChunks[0])), std::nullopt);
    const std::vector<float> runtime = score(reranker, "strike", {kChunks[1]}, std::nullopt);
    // After a rejection the ids are still accepted but ignored, and the caller gets runtime scores
    // without an error.
    EXPECT_EQ(score(reranker, "strike", {kChunks[1]}, std::vector<std::uint32_t>{1}), runtime);
    EXPECT_EQ(log.text().find("path=precomputed"), std::string::npos);

    reranker.loadPrecomputed(writeRows("good.bin", ownRows()), 4);
    // Loading a file clears the old verdict, so a rejection does not carry over to new rows, nor
    // an acceptance.
    EXPECT_EQ(reranker.precomputedValidated(), std::nullopt);
    // The first precomputed scoring validates with its first candidate.
    (void)score(reranker, "strike", {kChunks[1]}, std::vector<std::uint32_t>{1});
    EXPECT_TRUE(log.has("info|[KB] precomputed reranker validated: cos=1.0000"));
    EXPECT_EQ(reranker.precomputedValidated(), true);
}

TEST_F(MiniLMRerankerModelTest, ValidationThresholdIsExactlyPointNineNine) {
    const std::vector<float> encoded = encode(kChunks[0]);
    // Looks for a component of at least 0.01 in size, which keeps the factor computed from it
    // below 100.
    std::size_t index = 0;
    while (std::fabs(encoded[index]) < 0.01f) ++index;
    // A row with one component whose product with the encoding is exactly the wanted cosine.
    const auto rowFor = [&](float cosine) {
        // The quotient is rounded, so multiplying back can miss the wanted value by a last digit.
        // The loop tries the quotient and then its neighbouring floats on both sides, up to 63
        // steps away, until one product is exact.
        float up = cosine / encoded[index];
        float down = up;
        float scale = up;
        for (int step = 0; step < 64;
             ++step, up = std::nextafter(up, INFINITY), down = std::nextafter(down, -INFINITY)) {
            if (encoded[index] * up == cosine || encoded[index] * down == cosine) {
                scale = encoded[index] * up == cosine ? up : down;
                break;
            }
        }
        EXPECT_EQ(encoded[index] * scale, cosine);
        // With the other components zero the dot product is a single term: an encoded value of
        // 0.05 and a factor of 19.8 give 0.99. The row is not of unit length, so this works
        // because validation takes the plain dot product and does not divide by lengths.
        std::vector<std::vector<float>> rows(4, std::vector<float>(384, 0.0f));
        rows[0][index] = scale;
        return rows;
    };
    struct Case {
        const char* name;
        float cosine;
        bool accepted;
    };
    // 0.99 itself is accepted, so the comparison includes its limit.
    for (const Case& c : {Case{"0.99", 0.99f, true}, Case{"0.9899", 0.9899f, false}}) {
        SCOPED_TRACE(c.name);
        // A new reranker per case keeps the first verdict from affecting the second.
        MiniLMReranker reranker(folder_);
        reranker.loadPrecomputed(writeRows(std::string("crafted-") + c.name, rowFor(c.cosine)), 4);
        EXPECT_EQ(async::syncWait(reranker.validatePrecomputed(kChunks[0])), c.cosine);
        EXPECT_EQ(reranker.precomputedValidated(), c.accepted);
    }
}

TEST_F(MiniLMRerankerModelTest, TokenLimitsAndConcurrentFirstCalls) {
    MiniLMReranker reranker(folder_);
    std::string shared;
    // 127 words and the tokenizer's leading id fill the 128 ids of a query, so the words appended
    // below fall outside.
    for (int i = 0; i < 127; ++i) shared += "strike ";
    // Queries agreeing in their first 128 ids score alike; so do candidates agreeing in their first 384.
    const std::string candidate = "the general strike";
    EXPECT_EQ(score(reranker, shared + "mills mills", {candidate}, std::nullopt),
              score(reranker, shared + "village life", {candidate}, std::nullopt));
    // Short queries that differ must score differently; otherwise the equality above would also
    // hold for a model that ignores its query.
    EXPECT_NE(score(reranker, "strike mills", {candidate}, std::nullopt),
              score(reranker, "village life", {candidate}, std::nullopt));
    std::string long383;
    // Here 383 words and the leading id fill the 384 ids of a candidate.
    for (int i = 0; i < 383; ++i) long383 += "mills ";
    const RerankLog log;
    EXPECT_EQ(score(reranker, "strike", {long383 + "strike strike"}, std::nullopt),
              score(reranker, "strike", {long383 + "village"}, std::nullopt));
    // The logged average is the length after cutting, which shows that the candidate was shortened
    // to 384.
    EXPECT_TRUE(log.has("n=1 avg_tokens=384\n")) << log.text();

    // This reranker has loaded nothing yet, so both threads may reach the first load together and
    // must still get identical scores.
    MiniLMReranker fresh(folder_);
    std::vector<std::vector<float>> results(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            // Each thread writes its own element of a vector that was sized beforehand, so no lock
            // is needed.
            results[t] = score(fresh, "general strike", {kChunks[0], kChunks[1]}, std::nullopt);
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_EQ(results[0].size(), 2u);
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
}  // namespace brevon::retrieval

namespace brevon::retrieval {
namespace {

// Uses its own folder because the shared fixture's model is 384 wide, while this one keeps the
// default width of 16.
TEST(MiniLMRerankerTest, AModelNarrowerThanTheRowsCannotUseThem) {
    if (testing::bertVocabularyFile().empty()) GTEST_SKIP() << "WordPiece vocabulary fixture missing";
    TempDir dir;
    testing::BertFixtureOptions bert;
    bert.vocabulary = 30522;
    bert.layers = 1;
    testing::EmbedderFolderOptions options;
    options.tokenizer = "bert";
    testing::writeEmbedderFolder(dir / "reranker", testing::bertCheckpoint(bert), options);
    // The size check compares the file with 2 rows of 384 values and passes; the mismatch shows up
    // when a text is encoded and held against a row.
    testing::writeRerankerVectors(dir / "rows.bin", std::vector<std::vector<float>>(2, std::vector<float>(384, 0.05f)));
    MiniLMReranker reranker(dir / "reranker");
    reranker.loadPrecomputed(dir / "rows.bin", 2);
    try {
        (void)async::syncWait(reranker.validatePrecomputed("Salt March"));
        ADD_FAILURE() << "validated with a 16-value vector";
    } catch (const Error& error) {
        EXPECT_NE(std::string(error.what()).find("has 16 values"), std::string::npos) << error.what();
    }
    EXPECT_EQ(reranker.precomputedValidated(), std::nullopt);  // no flag changes on an error
    // Unlike a rejected file or an unknown id, a width mismatch does not fall back to runtime
    // encoding: scoring with ids throws, while the same call without ids succeeds.
    EXPECT_THROW((void)score(reranker, "strike", {"Salt March"}, std::vector<std::uint32_t>{1}), Error);
    EXPECT_EQ(score(reranker, "strike", {"Salt March"}, std::nullopt).size(), 1u);  // the runtime path works
}

}  // namespace
}  // namespace brevon::retrieval
