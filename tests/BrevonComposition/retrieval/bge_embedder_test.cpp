/*
 * Runs the embedder on a tiny one-layer BERT checkpoint with a real WordPiece vocabulary and
 * checks the vector and the log line for each text. The asynchronous calls are awaited in place
 * with syncWait, and a log capture attached to the shared logger reveals the token count, which
 * the vector does not show. Tests that need the vocabulary are skipped when its file is absent.
 */
#include "BrevonComposition/retrieval/bge_embedder.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "support/logging/log.h"
#include "tensor/ops.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::TempDir;

// Collects what the embedding logger writes while the object lives. The logger is shared, so the
// extra sink is attached in the constructor and has to be taken off again.
class EmbedLog {
public:
    EmbedLog() : logger_(logging::logger("com.brevonai.vantrel", "Retrieval.Embed")) {
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines_);
        // Level and message only, without a time stamp, so that tests can search for exact text
        // such as "info|[BENCH]".
        sink_->set_pattern("%l|%v");
        logger_->sinks().push_back(sink_);
    }
    // Removes the last sink, which is ours only if later additions are already gone; captures must
    // therefore end in reverse order. Left attached, the sink would write to a destroyed stream.
    ~EmbedLog() { logger_->sinks().pop_back(); }
    std::string text() const { return lines_.str(); }

private:
    // Declared before the sink, which keeps a reference to it.
    std::ostringstream lines_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A BERT folder with the real WordPiece tokenizer; `zeroOutput` makes every hidden state 0.
std::filesystem::path bgeFolder(const TempDir& dir, bool zeroOutput = false) {
    // An empty path tells the caller that the vocabulary is missing and the test should be
    // skipped.
    if (testing::bertVocabularyFile().empty()) return {};
    testing::BertFixtureOptions bert;
    bert.hidden = 32;
    bert.intermediate = 64;
    bert.layers = 1;
    // Has to cover the ids the real tokenizer produces, however small the other sizes are.
    bert.vocabulary = 30522;
    // Leaves room for the 512 tokens that remain after the cut.
    bert.positions = 520;
    testing::EmbedderCheckpoint checkpoint = testing::bertCheckpoint(bert);
    if (zeroOutput) {
        // Layer normalisation scales by the weight and adds the bias. With both at zero in the
        // only layer, its output is zero whatever the text.
        for (const char* name :
             {"bert.encoder.layer.0.output.LayerNorm.weight", "bert.encoder.layer.0.output.LayerNorm.bias"}) {
            checkpoint.weights[name] = tensor::zeros({32}, tensor::float32);
        }
    }
    testing::EmbedderFolderOptions options;
    options.tokenizer = "bert";
    const auto folder = dir / "bge-small";
    testing::writeEmbedderFolder(folder, checkpoint, options);
    return folder;
}

TEST(BGEEmbedderTest, MillisecondsHaveOneDecimal) {
    EXPECT_EQ(formatMilliseconds(12.34), "12.3");
    EXPECT_EQ(formatMilliseconds(0.0), "0.0");
    // Rounded, not cut off: 1234.56 becomes 1234.6.
    EXPECT_EQ(formatMilliseconds(1234.56), "1234.6");
}

TEST(BGEEmbedderTest, EmbedsTheFirstTokenNormalised) {
    TempDir dir;
    const auto folder = bgeFolder(dir);
    if (folder.empty()) GTEST_SKIP() << "WordPiece vocabulary fixture missing (scripts/install-deps)";
    const auto embedder = async::syncWait(BGEEmbedder::load(folder));
    {
        const EmbedLog log;
        // Blank text gives 384 zeros although this model's hidden size is 32, so that length does
        // not come from the loaded checkpoint. No benchmark line is logged for it either.
        EXPECT_EQ(async::syncWait(embedder->embed(" \n\t ")), std::vector<float>(384, 0.0f));
        EXPECT_EQ(log.text(), "");
    }
    const EmbedLog log;
    const std::vector<float> vector = async::syncWait(embedder->embed("  the general strike  "));
    ASSERT_EQ(vector.size(), 32u);
    double norm = 0;
    // Summed in double so that rounding in the sum stays well below the tolerance of 1e-6.
    for (float v : vector) norm += static_cast<double>(v) * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-6);
    // Trimmed before encoding: [CLS] the general strike [SEP].
    EXPECT_NE(log.text().find("info|[BENCH] stage=bge_embed ms="), std::string::npos) << log.text();
    // The line break ends the number; without it, "tokens=5" would also match "tokens=512".
    EXPECT_NE(log.text().find(" tokens=5\n"), std::string::npos) << log.text();
    // Exact equality is expected, because surrounding blanks are removed before the text reaches
    // the tokenizer.
    EXPECT_EQ(async::syncWait(embedder->embed("the general strike")), vector);

    // 600 token ids ([CLS], 598 words, [SEP]) are cut to their first 512.
    std::string words;
    for (int i = 0; i < 598; ++i) words += "strike ";
    const std::vector<float> cut = async::syncWait(embedder->embed(words));
    EXPECT_NE(log.text().find(" tokens=512\n"), std::string::npos) << log.text();
    EXPECT_EQ(cut.size(), 32u);
}

TEST(BGEEmbedderTest, AZeroFirstTokenStaysZero) {
    TempDir dir;
    const auto folder = bgeFolder(dir, true);
    if (folder.empty()) GTEST_SKIP() << "WordPiece vocabulary fixture missing (scripts/install-deps)";
    const auto embedder = async::syncWait(BGEEmbedder::load(folder));
    // The norm is 0 here, and dividing by it would give NaN. NaN equals nothing, so this
    // comparison would catch it.
    EXPECT_EQ(async::syncWait(embedder->embed("the general strike")), std::vector<float>(32, 0.0f));
}

TEST(BGEEmbedderTest, LoadingErrorsPassOn) {
    TempDir dir;
    EXPECT_ANY_THROW(async::syncWait(BGEEmbedder::load(dir / "missing")));
}

}  // namespace
}  // namespace brevon::retrieval
