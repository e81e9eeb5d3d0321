/*
 * Checks the diag-rerank command from the outside, by passing argument lists to runRootCommand and
 * reading back its status and its two captured streams. The fingerprint on the output stream is
 * split into lines, and its float lists are parsed to check their length and their printed form.
 * Progress and errors are expected on the error stream alone, so a failed load must leave the
 * output stream empty.
 */
#include "BrevonEval/cli/diag_rerank_command.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "BrevonEval/cli/root_command.h"
#include "tests/testing/embedder_fixtures.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

using testing::TempDir;

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Runs the program in this process with string streams in place of the console, so a test sees
// status, output and errors of one call together.
Outcome run(std::vector<std::string> arguments) {
    std::ostringstream out, err;
    const int status = runRootCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

// A final line feed adds no empty entry, so the sizes checked below count printed lines.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

// The floats of a printed list "[a, b, ...]" after `prefix`.
std::vector<float> floatsAfter(const std::string& line, const std::string& prefix) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    // Drops the opening and closing brackets: for prefix "P: " and line "P: [1, 2]" it takes 4
    // characters from index 4, "1, 2". The line must therefore hold at least the prefix and both
    // brackets.
    std::string body = line.substr(prefix.size() + 1, line.size() - prefix.size() - 2);
    std::vector<float> values;
    std::istringstream in(body);
    for (std::string item; std::getline(in, item, ',');) {
        // Splitting at the comma leaves a space before each later item, and from_chars does not
        // skip leading spaces.
        if (item.front() == ' ') item.erase(0, 1);
        float value = 0;
        const auto parsed = std::from_chars(item.data(), item.data() + item.size(), value);
        EXPECT_EQ(parsed.ptr, item.data() + item.size()) << item;
        EXPECT_EQ(shortestFloat(value), item);  // reads back to the value printed
        values.push_back(value);
    }
    return values;
}

TEST(DiagRerankCommandTest, ShortestFloatsReadBack) {
    // The values cover a repeating fraction, a negative number, a very small one, one close to the
    // float maximum, and zero.
    for (float value : {0.1f, -0.25f, 1.0f / 3.0f, 1e-7f, 3.4e38f, 0.0f}) {
        const std::string text = shortestFloat(value);
        float back = 0;
        std::from_chars(text.data(), text.data() + text.size(), back);
        EXPECT_EQ(back, value) << text;
    }
    // Reading back alone would also accept a longer text such as 0.100000001, so this pins the
    // short form.
    EXPECT_EQ(shortestFloat(0.1f), "0.1");
}

TEST(DiagRerankCommandTest, PrintsTheFingerprintOfASmallModel) {
    if (testing::bertVocabularyFile().empty()) GTEST_SKIP() << "WordPiece vocabulary fixture missing";
    TempDir dir;
    testing::BertFixtureOptions bert;
    // Eight matches the dimension in the pooling settings and the "first 8" of the output, so the
    // printed part is the complete pooled vector and its norm can be compared with 1.
    bert.hidden = 8;
    bert.intermediate = 16;
    bert.layers = 1;
    bert.vocabulary = 30522;
    testing::EmbedderFolderOptions options;
    options.tokenizer = "bert";
    options.poolingConfig = R"({"word_embedding_dimension": 8, "pooling_mode_mean_tokens": true})";
    testing::writeEmbedderFolder(dir / "reranker", testing::bertCheckpoint(bert), options);

    const Outcome outcome = run({"diag-rerank", "--model-dir", (dir / "reranker").string(), "--text", "Salt March"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "loading model from " + (dir / "reranker").string() + "\n");
    const std::vector<std::string> printed = lines(outcome.out);
    ASSERT_EQ(printed.size(), 6u) << outcome.out;
    EXPECT_EQ(printed[0], "Test sentence: Salt March");
    // The two words give two inner ids, and the count also includes the leading 101 and the
    // trailing 102.
    EXPECT_EQ(printed[1], "Token IDs (count=4): [101, 5474, 2233, 102]");
    EXPECT_EQ(floatsAfter(printed[2], "Raw CLS hidden (first 4): ").size(), 4u);
    EXPECT_EQ(floatsAfter(printed[3], "Raw last-token hidden (first 4): ").size(), 4u);
    const std::vector<float> pooled = floatsAfter(printed[4], "Pooled+normalized (first 8): ");
    ASSERT_EQ(pooled.size(), 8u);  // the whole vector
    const std::string normPrefix = "Pooled norm of first 8 elements: ";
    ASSERT_EQ(printed[5].rfind(normPrefix, 0), 0u);
    const std::string suffix = "  (full vec should L2-norm to 1.0)";
    ASSERT_TRUE(printed[5].ends_with(suffix));
    const std::string norm =
        printed[5].substr(normPrefix.size(), printed[5].size() - normPrefix.size() - suffix.size());
    // Rounding in the model and in the printed text keeps the norm from being exactly 1, hence the
    // tolerance.
    EXPECT_NEAR(std::stof(norm), 1.0f, 1e-6f);
}

TEST(DiagRerankCommandTest, AMissingModelFailsAfterTheLoadingLine) {
    TempDir dir;
    const Outcome outcome = run({"diag-rerank", "--model-dir", (dir / "missing").string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    const std::vector<std::string> printed = lines(outcome.err);
    // Stops here on a wrong count, because both entries are indexed next.
    ASSERT_EQ(printed.size(), 2u) << outcome.err;
    EXPECT_EQ(printed[0], "loading model from " + (dir / "missing").string());
    EXPECT_EQ(printed[1].rfind("Error: ", 0), 0u);
    // Without --model-dir the default is relative to the working directory.
    const Outcome defaulted = run({"diag-rerank"});
    // Expects a working directory from which the default folder does not load.
    EXPECT_EQ(defaulted.status, 1);
    EXPECT_EQ(defaulted.err.rfind("loading model from ../BrevonAI/KBResources/reranker\nError: ", 0), 0u)
        << defaulted.err;
    const Outcome help = run({"diag-rerank", "--help"});
    EXPECT_NE(help.out.find("Path to the reranker model directory."), std::string::npos);
    EXPECT_NE(help.out.find("Test sentence to embed."), std::string::npos);
}

}  // namespace
}  // namespace brevon::cli
