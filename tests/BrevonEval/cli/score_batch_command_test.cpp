/*
 * Covers batch scoring from the raw text to the exit status. Input text is split into requests,
 * the requests are checked, and only then does runScoreBatch call the loader it is given and write
 * one JSON line per scored request, with diagnostics on a separate stream. The first tests call
 * the parsing, checking and formatting functions directly. The fixture tests run whole batches
 * against one tiny composition shared by the suite, and the last test goes through the root
 * command with real files. The recurring rule is the order of work: bad input must fail before the
 * load and before the output file is touched.
 */
#include "BrevonEval/cli/score_batch_command.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <sstream>

#include "BrevonComposition/compose.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonEval/cli/root_command.h"
#include "support/files/files.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

namespace fs = std::filesystem;
using composition::Composition;
using json::Json;
using testing::TempDir;

// Runs the action and hands back the text of a CLI::ValidationError. Another exception type passes
// through and fails the test, and an action that does not throw yields a marker text, so comparing
// it with an expected message fails visibly.
std::string validationMessage(const std::function<void()>& action) {
    try {
        action();
    } catch (const CLI::ValidationError& error) {
        return error.what();
    }
    return "(no validation failure)";
}

TEST(ScoreBatchInput, LinesAreSplitTrimmedAndNumberedByTheNonEmptyOnes) {
    const std::string good = R"({"user":"q","options":["a","b"]})";
    struct Case {
        const char* name;
        std::string text;
        std::string message;  // empty: parses
        std::size_t count;
    };
    const Case cases[] = {
        {"blank and tab-only lines are skipped", "\n" + good + "\n \t\n\t\n\n" + good + "\n", "", 2},
        {"an empty line does not count, a blank-only line does", good + "\n\n \n{bad\n",
         "Line 3: JSON decode failed: ", 0},
        {"CRLF line ends", good + "\r\n\r\n" + good + "\r\n", "", 2},
        {"Unicode spaces trimmed", "\u00a0\u3000" + good + " \u2003\t", "", 1},
        {"no final line feed", good, "", 1},
        {"empty input", "", "No requests parsed from input", 0},
        {"only blank lines", "  \n\t\n\n", "No requests parsed from input", 0},
        {"a required key missing", R"({"options":["a"]})", "Line 1: JSON decode failed: key 'user': missing", 0},
        {"a wrong type", good + "\n" + R"({"user":"q","options":"a"})", "Line 2: JSON decode failed: key 'options'", 0},
        {"not an object", "[1]", "Line 1: JSON decode failed: ", 0},
    };
    for (const auto& c : cases) {
        if (c.message.empty()) {
            EXPECT_EQ(parseBatchRequests(c.text).size(), c.count) << c.name;
        } else {
            // The parsed requests are dropped because only the exception matters here.
            const std::string message = validationMessage([&] { parseBatchRequests(c.text); });
            // rfind with position 0 can match only at the start, so this is a prefix test. The
            // text after the prefix, where the JSON failure is detailed, is left unpinned.
            EXPECT_EQ(message.rfind(c.message, 0), 0u) << c.name << ": " << message;
        }
    }

    // All optional keys are given at once, together with the unknown key "extra", which must be
    // ignored and not rejected.
    const auto requests = parseBatchRequests(
        R"({"user":"u","options":["a"],"labelTokens":[],"averageOrders":true,"template":"{user}","extra":1})");
    // An assertion that stops the test, because the lines below index the first element.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].labelTokens, std::vector<std::string>{});  // present and empty, not the defaults
    EXPECT_EQ(requests[0].averageOrders, true);
    EXPECT_EQ(requests[0].templateText, "{user}");
    // With the optional keys absent, labels() falls back to letters, here A and B for two options,
    // while averageOrders and templateText stay unset.
    const auto defaults = parseBatchRequests(good);
    EXPECT_EQ(defaults[0].labels(), (std::vector<std::string>{"A", "B"}));
    EXPECT_FALSE(defaults[0].averageOrders);
    EXPECT_FALSE(defaults[0].templateText);
}

TEST(ScoreBatchInput, EveryRequestNeedsOptionsAndALabelPerOption) {
    // Builds a request with the options o0 to o10. The comma goes before each element except the
    // first, where i is 0. Eleven is the smallest count that the ten default labels cannot cover.
    std::string eleven = R"({"user":"q","options":[)";
    for (int i = 0; i < 11; ++i) eleven += (i ? ",\"o" : "\"o") + std::to_string(i) + "\"";
    eleven += "]}";
    const std::string good = R"({"user":"q","options":["a","b"]})";
    struct Case {
        const char* name;
        std::string text, message;
    };
    // Requests are numbered from 0 here, unlike the lines in parse errors, which start at 1. In
    // the first case two good requests take 0 and 1, so the failing third one is reported as
    // request 2.
    const Case cases[] = {
        {"empty labelTokens", good + "\n" + good + "\n" + R"({"user":"q","options":["a","b"],"labelTokens":[]})",
         "Request 2: labelTokens count (0) must cover options count (2)"},
        {"one label for two options", R"({"user":"q","options":["a","b"],"labelTokens":["A"]})",
         "Request 0: labelTokens count (1) must cover options count (2)"},
        {"no options", R"({"user":"q","options":[]})", "Request 0: options must not be empty"},
        {"eleven options without labels", good + "\n" + eleven,
         "Request 1: labelTokens count (10) must cover options count (11)"},
    };
    for (const auto& c : cases) {
        // These messages are compared whole. Parsing has to succeed first, since a parse failure
        // is also a ValidationError and would show up here as a different text.
        EXPECT_EQ(validationMessage([&] { checkBatchRequests(parseBatchRequests(c.text)); }), c.message) << c.name;
    }
    // More labels than options is allowed.
    EXPECT_NO_THROW(checkBatchRequests(parseBatchRequests(R"({"user":"q","options":["a"],"labelTokens":["A","B"]})")));
}

TEST(ScoreBatchInput, InputTextFromAFileOrStandardInput) {
    TempDir work;
    // The stream parameter has to be supplied even when a path is given. It stays empty, so text
    // can only have come from the file.
    std::istringstream unused;
    // The bytes c3 a9 are one valid two-byte UTF-8 character and must come back unchanged.
    testing::writeTextFile(work / "in.jsonl", "{\"user\":\"\xc3\xa9\"}\n");
    EXPECT_EQ(readBatchInput((work / "in.jsonl").string(), unused), "{\"user\":\"\xc3\xa9\"}\n");
    // A lone c3 announces a second byte, but a quote follows, so the file is not valid UTF-8 and
    // reading it throws.
    testing::writeTextFile(work / "bad.jsonl", "{\"user\":\"\xc3\"}\n");
    EXPECT_THROW(readBatchInput((work / "bad.jsonl").string(), unused), Error);
    EXPECT_THROW(readBatchInput((work / "missing.jsonl").string(), unused), files::FileError);

    // The byte ff cannot occur in UTF-8. Standard input treats such text differently from a file:
    // the result is empty text and not an exception.
    std::istringstream valid("line\n"), invalid("{\"user\":\"\xff\"}\n");
    EXPECT_EQ(readBatchInput(std::nullopt, valid), "line\n");
    EXPECT_EQ(readBatchInput(std::nullopt, invalid), "");  // then "No requests parsed from input"
}

TEST(ScoreBatchOutput, ProgressAndStagesLines) {
    ScoreResult result;
    result.probs = {0.7, 0.3};
    result.preferredIdx = 0;
    // The index passed in starts at 0 and is shown plus one, so index 0 of 3 prints as 1/3.
    // Probabilities are printed as quoted strings with three decimals.
    EXPECT_EQ(progressLine(0, 3, result), R"([score-batch] 1/3 (33%) preferred=0 probs=["0.700", "0.300"])");
    // The percentage is cut, not rounded: 2 of 3 is 66.67 and prints as 66. The first 24
    // characters end with the space after the closing parenthesis; with 100% the same part takes
    // 25.
    EXPECT_EQ(progressLine(1, 3, result).substr(0, 24), "[score-batch] 2/3 (66%) ");
    EXPECT_EQ(progressLine(2, 3, result).substr(0, 25), "[score-batch] 3/3 (100%) ");
    // The three decimals are rounded: 0.12345 becomes 0.123 and 0.37655 becomes 0.377.
    result.probs = {0.12345, 0.5, 0.37655};
    result.preferredIdx = 1;
    EXPECT_EQ(progressLine(6, 7, result), R"([score-batch] 7/7 (100%) preferred=1 probs=["0.123", "0.500", "0.377"])");

    // Optional fields that hold a value print as Optional(...), with text in quotes, and empty
    // ones print as nil. The value 0.5f is exact in binary, so it prints without trailing digits.
    const composition::ActiveStages all{.adapterApplied = true,
                                        .softPromptApplied = false,
                                        .steeringApplied = true,
                                        .steeringMode = "additive",
                                        .steeringAlpha = 0.5f,
                                        .systemPromptApplied = true,
                                        .systemPromptChars = 1800,
                                        .systemPromptCacheLoaded = true};
    EXPECT_EQ(describeStages(all),
              "ActiveStages(adapterApplied: true, softPromptApplied: false, steeringApplied: true, steeringMode: "
              "Optional(\"additive\"), steeringAlpha: Optional(0.5), systemPromptApplied: true, systemPromptChars: "
              "Optional(1800), systemPromptCacheLoaded: true)");
    // Every optional field is empty here, so each of the three must print as nil and not as a zero
    // or an empty text.
    const composition::ActiveStages none{.adapterApplied = false,
                                         .softPromptApplied = false,
                                         .steeringApplied = false,
                                         .steeringMode = std::nullopt,
                                         .steeringAlpha = std::nullopt,
                                         .systemPromptApplied = false,
                                         .systemPromptChars = std::nullopt,
                                         .systemPromptCacheLoaded = false};
    EXPECT_EQ(describeStages(none),
              "ActiveStages(adapterApplied: false, softPromptApplied: false, steeringApplied: false, steeringMode: "
              "nil, steeringAlpha: nil, systemPromptApplied: false, systemPromptChars: nil, systemPromptCacheLoaded: "
              "false)");
}

// One stage-free composition of the tiny bundle for the runs below.
class ScoreBatchRun : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so the bundle is written and composed a single
    // time. syncWait blocks until the asynchronous compose has finished.
    static void SetUpTestSuite() {
        directory_ = new TempDir();
        const auto bundle = testing::writeTinyBundle(directory_->path() / "bundle");
        using namespace composition;
        plain_ = new Composition(async::syncWait(compose(CompositionRequest{
            .modelDir = bundle.modelDir,
            .bundlePath = bundle.bundlePath,
            .modelHubID = std::string(BrevonPipeline::modelHubID),
            .cacheLimit = 64 << 20,
            .systemPrompt = SystemPromptSource::disabled(),
            .adapter = AdapterSource::disabled(),
            .softPrompt = SoftPromptSource::disabled(),
            .steering = SteeringRequest::disabled(),
            .systemPromptCache = SystemPromptCacheSource::disabled(),
            .ragSystemPromptCache = SystemPromptCacheSource::disabled(),
        })));
    }
    // The composition is deleted before the directory that holds the bundle it was composed from.
    static void TearDownTestSuite() {
        delete plain_;
        delete directory_;
    }

    // A copy whose temporary adapter directory exists, so that its removal shows; counts the loads.
    CompositionLoader loader() {
        // The closure keeps a pointer to the fixture, so it must not be used after the test that
        // made it.
        return [this]() {
            ++loads;
            // Only the copy gets the temporary directory. The shared composition stays as it was
            // for the tests that follow.
            Composition copy = *plain_;
            copy.adapterTempDir = work / "adapter-temp";
            fs::create_directories(*copy.adapterTempDir);
            return copy;
        };
    }

    // A new fixture object is made for each test, so the directory is private to the test and the
    // count of loads starts at 0.
    TempDir work;
    int loads = 0;

private:
    // Static because the suite-level set-up and tear-down run without a fixture object. Both
    // pointers are null until the set-up has run.
    static inline TempDir* directory_ = nullptr;
    static inline Composition* plain_ = nullptr;
};

// getline drops the line feed and adds no empty last element, so "a\nb\n" and "a\nb" both give two
// lines. A test that cares about the final line feed has to check it separately.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    std::string line;
    while (std::getline(stream, line)) lines.push_back(line);
    return lines;
}

TEST_F(ScoreBatchRun, ScoresEveryRequestOnOneLoad) {
    // Three requests with CRLF line ends and an empty line before the last. They cover averaging
    // with two options, averaging asked for with three options plus a custom template, and more
    // labels than options.
    const std::string input = R"({"user":"Pick one","options":["tea","coffee"],"averageOrders":true})"
                              "\r\n"
                              R"({"user":"Pick","options":["x","y","z"],"averageOrders":true,"template":"{options}"})"
                              "\r\n\r\n"
                              R"({"user":"Yes?","options":["ok"],"labelTokens":["Yes","No"]})"
                              "\r\n";
    std::istringstream in(input);
    std::ostringstream out, err;
    ScoreBatchArguments arguments;
    arguments.progress = true;
    runScoreBatch(arguments, loader(), in, out, err);
    // Three requests, yet the model is loaded once and reused.
    EXPECT_EQ(loads, 1);
    // The loader created this directory, so its absence shows that the run removed it.
    EXPECT_FALSE(fs::exists(work / "adapter-temp"));

    // Standard output holds only the compact result lines, keys sorted.
    const auto lines = linesOf(out.str());
    // Stops the test here if a line is missing, because the results are indexed up to 2 below.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(out.str().back(), '\n');
    std::vector<Json> results;
    for (const auto& line : lines) {
        results.push_back(json::parse(line, "line"));
        // Parsing the line and writing it again in compact sorted form must give the same text,
        // which proves both the spacing and the key order.
        EXPECT_EQ(line, json::writeCompactSorted(results.back()));
    }
    // Averaging scores both orders of two options. The next request sets the same flag but has
    // three options, so it is scored in one order only.
    EXPECT_EQ(results[0]["averagedOrders"], 2);
    EXPECT_EQ(results[1]["averagedOrders"], 1);
    EXPECT_EQ(results[0]["options"], Json::parse(R"(["tea","coffee"])"));
    // Extra labels are all resolved and listed; only the first option's logit counts.
    EXPECT_EQ(results[2]["labels"], Json::parse(R"(["Yes","No"])"));
    EXPECT_EQ(results[2]["labelTokenIds"].size(), 2u);
    EXPECT_EQ(results[2]["logits"].size(), 1u);
    // The softmax of a single logit is exactly 1, whatever the logit is.
    EXPECT_EQ(results[2]["probs"], Json::parse("[1.0]"));

    const auto diagnostics = linesOf(err.str());
    // One loading line, one ready line and one progress line for each of the three requests.
    ASSERT_EQ(diagnostics.size(), 5u) << err.str();
    EXPECT_EQ(diagnostics[0], "[score-batch] Loading model...");
    EXPECT_EQ(diagnostics[1],
              "[score-batch] Model ready. Stages: ActiveStages(adapterApplied: false, "
              "softPromptApplied: false, steeringApplied: false, steeringMode: nil, steeringAlpha: "
              "nil, systemPromptApplied: false, systemPromptChars: nil, systemPromptCacheLoaded: "
              "false)");
    // Only the start is compared, because the preferred index and the probabilities depend on the
    // model's weights. The last request has a single option, so its line can be compared whole.
    EXPECT_EQ(diagnostics[2].rfind("[score-batch] 1/3 (33%) preferred=", 0), 0u);
    EXPECT_EQ(diagnostics[3].rfind("[score-batch] 2/3 (66%) preferred=", 0), 0u);
    EXPECT_EQ(diagnostics[4], R"([score-batch] 3/3 (100%) preferred=0 probs=["1.000"])");
}

TEST_F(ScoreBatchRun, AFailingLabelKeepsTheFinishedLinesAndCleansUp) {
    const std::string good = R"({"user":"q","options":["a","b"]})";
    // The first two requests are sound. The third passes the checks made before the load, since it
    // has one label for one option, and fails only when the tokenizer splits that label into
    // several tokens.
    testing::writeTextFile(work / "in.jsonl", good + "\n" + good + "\n" +
                                                  R"({"user":"q","options":["a"],"labelTokens":["Xylophonequartz"]})");
    ScoreBatchArguments arguments;
    arguments.input = (work / "in.jsonl").string();
    arguments.output = (work / "out.jsonl").string();
    // Existing content makes it visible whether the run replaces the file or appends to it.
    testing::writeTextFile(work / "out.jsonl", "old content that is replaced\n");
    std::istringstream in;
    std::ostringstream out, err;
    EXPECT_EQ(validationMessage([&] { runScoreBatch(arguments, loader(), in, out, err); }),
              "Label 'Xylophonequartz' did not encode to a single token (request 2)");
    // Exactly two lines remain: the old content is gone, and the results finished before the
    // failure have been kept.
    const auto lines = linesOf(testing::readTextFile(work / "out.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(json::parse(lines[1], "line")["options"], Json::parse(R"(["a","b"])"));
    EXPECT_TRUE(out.str().empty());
    // The clean-up must also happen when the run ends with an exception.
    EXPECT_FALSE(fs::exists(work / "adapter-temp"));
}

TEST_F(ScoreBatchRun, BadInputFailsBeforeTheLoadAndLeavesTheOutputAlone) {
    testing::writeTextFile(work / "out.jsonl", "kept\n");
    const std::string good = R"({"user":"q","options":["a","b"]})";
    // Three ways to fail early: no requests at all, a second line that does not parse, and a
    // second request that parses but has no options.
    for (const std::string& input : {std::string(), good + "\n{oops", good + "\n" + R"({"user":"q","options":[]})"}) {
        std::istringstream in(input);
        std::ostringstream out, err;
        ScoreBatchArguments arguments;
        arguments.output = (work / "out.jsonl").string();
        EXPECT_THROW(runScoreBatch(arguments, loader(), in, out, err), CLI::ValidationError) << input;
        // Not even the loading line may appear, since it announces a step that is never reached.
        EXPECT_TRUE(err.str().empty()) << input;
    }
    EXPECT_EQ(loads, 0);
    // The output file may be opened only after the checks have passed; opening it for writing
    // earlier would already have emptied it.
    EXPECT_EQ(testing::readTextFile(work / "out.jsonl"), "kept\n");
}

}  // namespace
}  // namespace brevon::cli

namespace brevon::cli {
namespace {

TEST(ScoreBatchCommandLine, ExitStatusesAndFiles) {
    TempDir work;
    // Only the successful run at the end uses this bundle. The failing cases name a bundle path
    // that does not exist.
    const std::string bundle = testing::writeTinyBundle(work / "bundle").bundlePath.string();
    const std::string missing = (work / "no-bundle").string();
    const std::string good = R"({"user":"q","options":["a","b"]})";
    testing::writeTextFile(work / "empty.jsonl", "\n\n");
    testing::writeTextFile(work / "bad.jsonl", good + "\n" + R"({"user":"q","options":["a","b"],"labelTokens":[]})");
    testing::writeTextFile(work / "good.jsonl", good + "\n" + good + "\n");
    const std::string in = (work / "good.jsonl").string(), out = (work / "out.jsonl").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        const char* errContains;
    };
    // Validation failures exit with 64 and print the usage text, while file and load failures exit
    // with 1. In the last case the loading line comes first, which shows that the input had
    // already been accepted.
    const Case cases[] = {
        // A missing bundle would fail the load with 1: these fail before it.
        {"no requests",
         {"score-batch", "-b", missing, "-i", (work / "empty.jsonl").string()},
         64,
         "Error: No requests parsed from input\nUsage: "},
        {"a request without labels",
         {"score-batch", "-b", missing, "-i", (work / "bad.jsonl").string()},
         64,
         "Error: Request 1: labelTokens count (0) must cover options count (2)\n"},
        {"missing input file", {"score-batch", "-b", missing, "-i", (work / "none.jsonl").string()}, 1, "Error: "},
        {"failed load", {"score-batch", "-b", missing, "-i", in}, 1, "[score-batch] Loading model...\nError: "},
    };
    for (const auto& c : cases) {
        std::ostringstream outStream, errStream;
        EXPECT_EQ(runRootCommand(c.arguments, outStream, errStream), c.status) << c.name << ": " << errStream.str();
        // Matched at the start of the stream, so nothing may be printed before the expected text.
        EXPECT_EQ(errStream.str().rfind(c.errContains, 0), 0u) << c.name << ": " << errStream.str();
        EXPECT_TRUE(outStream.str().empty()) << c.name;
    }

    std::ostringstream outStream, errStream;
    ASSERT_EQ(runRootCommand({"score-batch", "-b", bundle, "--input", in, "--output", out, "--progress"}, outStream,
                             errStream),
              0)
        << errStream.str();
    // With --output the results go to the file, and the diagnostics still go to the error stream.
    EXPECT_TRUE(outStream.str().empty());
    EXPECT_EQ(linesOf(testing::readTextFile(out)).size(), 2u);
    // Searched for anywhere in the text, because the loading and ready lines come before the
    // progress lines.
    EXPECT_NE(errStream.str().find("[score-batch] 2/2 (100%) preferred="), std::string::npos);
}

}  // namespace
}  // namespace brevon::cli
