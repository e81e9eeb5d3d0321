/*
 * Covers the scoring of one question whose answer is chosen by comparing the logits of label
 * tokens. The helpers for softmax, option lines and the template are tested on plain values. The
 * fixture then compares score() with logits read directly from the model's own forward pass, using
 * one bundle composed with and without its stages. The last tests drive runScore with a substitute
 * loader and the root command with real arguments, checking that argument errors come before the
 * load, that label errors come after it, and that the temporary adapter directory is gone on each
 * path.
 */
#include "BrevonEval/cli/score_command.h"

#include <gtest/gtest.h>
#include <CLI/CLI.hpp>

#include <cmath>
#include <sstream>

#include "BrevonComposition/compose.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonEval/cli/root_command.h"
#include "model-loading/model_container.h"
#include "model-runtime/language_model.h"
#include "support/files/files.h"
#include "tensor/ops.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

namespace fs = std::filesystem;
using composition::Composition;
using composition::CompositionRequest;
using json::Json;
using testing::TempDir;

// One flag switches the system prompt, adapter, soft prompt and steering together. Both prompt
// caches stay disabled either way, so the two compositions differ only in those four stages.
CompositionRequest requestFor(const testing::TinyBundle& bundle, bool stages) {
    using namespace composition;
    return CompositionRequest{
        .modelDir = bundle.modelDir,
        .bundlePath = bundle.bundlePath,
        .modelHubID = std::string(BrevonPipeline::modelHubID),
        .cacheLimit = 64 << 20,
        .systemPrompt = stages ? SystemPromptSource::bundled() : SystemPromptSource::disabled(),
        .adapter = stages ? AdapterSource::bundled() : AdapterSource::disabled(),
        .softPrompt = stages ? SoftPromptSource::bundled() : SoftPromptSource::disabled(),
        .steering = stages ? SteeringRequest(SteeringFeature::revolutionary, 0.5f, SteeringRequest::Mode::additive, {})
                           : SteeringRequest::disabled(),
        .systemPromptCache = SystemPromptCacheSource::disabled(),
        .ragSystemPromptCache = SystemPromptCacheSource::disabled(),
    };
}

// One tiny bundle, composed twice: with every stage (system prompt included) and with none.
class ScoreTest : public ::testing::Test {
protected:
    // Composing is done once for the whole suite. Both compositions come from the same bundle, so
    // differences between them are due to the stages alone.
    static void SetUpTestSuite() {
        directory_ = new TempDir();
        const auto bundle = testing::writeTinyBundle(directory_->path() / "bundle");
        composed_ = new Composition(async::syncWait(composition::compose(requestFor(bundle, true))));
        plain_ = new Composition(async::syncWait(composition::compose(requestFor(bundle, false))));
    }
    // Both compositions are deleted before the directory that holds their bundle.
    static void TearDownTestSuite() {
        delete composed_;
        delete plain_;
        delete directory_;
    }

    // The references are valid only between the suite's set-up and its tear-down, and they are
    // const so that one test cannot alter what the next one sees.
    static const Composition& composed() { return *composed_; }
    static const Composition& plain() { return *plain_; }

    // The label logits of the last position of the model's own forward pass over the chat template of these
    // messages.
    static std::vector<double> directLogits(const Composition& composition, const std::vector<Json>& messages,
                                            const std::vector<std::int64_t>& labelIds) {
        // Builds the token sequence independently of score(), so the comparison also covers how
        // score() puts its prompt together.
        const auto ids = composition.tokenizer->applyChatTemplate(messages);
        auto model = async::syncWait(
            composition.container->perform([](loading::ModelContext context) { return context.model; }));
        // The tokenizer gives wider integers, while the input array is built as int32, so the ids
        // are copied into a narrower vector.
        std::vector<std::int32_t> narrow(ids.begin(), ids.end());
        const int length = static_cast<int>(narrow.size());
        // The input is a batch of one sequence, and the output has the shape batch, position,
        // vocabulary.
        tensor::Array logits = (*model)(tensor::Array(narrow, {1, length}, tensor::int32), {});
        const int vocabulary = logits.shape(2);
        // Slice ends are exclusive. With 5 tokens the position range is 4 to 5, which leaves one
        // row with an entry per vocabulary token. It is converted to float32 to match the element
        // type read out by toVector.
        const auto row = tensor::slice(logits, {0, length - 1, 0}, {1, length, vocabulary})
                             .astype(tensor::float32)
                             .toVector<float>();
        std::vector<double> picked;
        // A token id is directly the index into the row.
        for (const auto id : labelIds) picked.push_back(row[static_cast<std::size_t>(id)]);
        return picked;
    }

    static ScoreResult scoreNow(const Composition& composition, const std::vector<std::string>& options,
                                const std::vector<std::string>& labels, bool averageOrders,
                                const std::string& user = "Which one?") {
        std::vector<std::int64_t> ids;
        // The result is dereferenced without a check, so callers must pass labels that encode to a
        // single token.
        for (const auto& label : labels) ids.push_back(*resolveLabelTokenId(*composition.tokenizer, label));
        // Uses the default template throughout; other templates are tried on fillScoreTemplate
        // alone.
        return async::syncWait(score(composition, user, options, labels, ids, kDefaultScoreTemplate, averageOrders));
    }

private:
    static inline TempDir* directory_ = nullptr;
    static inline Composition* composed_ = nullptr;
    static inline Composition* plain_ = nullptr;
};

// Forward passes split their work over the thread pool, so repeated passes agree to float rounding only.
constexpr double kRounding = 1e-3;

void expectNear(const std::vector<double>& actual, const std::vector<double>& expected, const std::string& name) {
    // Guards the indexing below. A failed ASSERT leaves only this helper, so the calling test
    // carries on.
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_NEAR(actual[i], expected[i], kRounding) << name << " [" << i << "]";
}

TEST(ScoreHelpers, SoftmaxOptionLinesAndTemplate) {
    // No logits give no probabilities, and no maximum is taken of an empty list.
    EXPECT_TRUE(labelLogitSoftmax({}).empty());
    EXPECT_EQ(labelLogitSoftmax({2.5, 2.5}), (std::vector<double>{0.5, 0.5}));
    // The largest value is subtracted first, so large logits neither overflow nor lose the result.
    const auto large = labelLogitSoftmax({1000.0, 1000.0 + std::log(3.0)});
    // After the subtraction the exponentials are 1/3 and 1, which sum to 4/3 and give 0.25 and
    // 0.75. Without it, exp(1000) would be infinite in double precision.
    EXPECT_NEAR(large[0], 0.25, 1e-12);
    EXPECT_NEAR(large[1], 0.75, 1e-12);
    // exp(-1000) is too small for a double and becomes 0, so the other share is exactly 1 and can
    // be compared without a tolerance.
    const auto tiny = labelLogitSoftmax({-1000.0, 0.0});
    EXPECT_EQ(tiny[1], 1.0);

    // Option texts are taken as they are, including the outer spaces of " x ".
    EXPECT_EQ(formatOptionLines({"A", "B", "C"}, {" x ", "y"}), (std::vector<std::string>{"A)  x ", "B) y"}));
    // Pairs stop at the shorter list: one label for two options gives one line. The callers' count
    // checks are what keep options from being dropped this way.
    EXPECT_EQ(formatOptionLines({"Yes"}, {"p", "q"}), (std::vector<std::string>{"Yes) p"}));
    EXPECT_EQ(defaultLabels(3), (std::vector<std::string>{"A", "B", "C"}));
    // The default labels end at ten, so a request for eleven returns fewer than asked and the
    // caller has to notice.
    EXPECT_EQ(defaultLabels(11).size(), 10u);

    struct Case {
        const char* name;
        std::string templateText, user, expected;
    };
    // The cases pin the order of replacement. {user} is filled first and {options} afterwards over
    // the whole text, so an {options} typed by the user is expanded too, while a {user} inside the
    // message is not filled again.
    const Case cases[] = {
        {"default", kDefaultScoreTemplate, "Q?", "Q?\n\nA) x\n\nAnswer with a single letter."},
        {"{options} inside the user message", kDefaultScoreTemplate,
         "see {options}:", "see A) x:\n\nA) x\n\nAnswer with a single letter."},
        {"{user} inside the user message stays", "{user}|{options}", "{user}", "{user}|A) x"},
        {"no placeholders", "Pick one.", "Q?", "Pick one."},
        {"every placeholder", "{user}{user}{options}{options}", "u", "uuA) xA) x"},
    };
    for (const auto& c : cases) EXPECT_EQ(fillScoreTemplate(c.templateText, c.user, "A) x"), c.expected) << c.name;
}

// The reported logits are those of the model's own forward pass over the chat template of the filled prompt,
// with the system message exactly when the composition has a system prompt.
TEST_F(ScoreTest, LogitsAreTheLastPositionOfTheModelsOwnForwardPass) {
    struct Case {
        const char* name;
        const Composition* composition;
        std::vector<std::string> options, labels;
        std::string user, prompt;
    };
    // The prompt is written out in full and not built with the helpers, so an error in them cannot
    // cancel itself out. In the second case the user text contains {options}, so the option lines
    // appear twice.
    const Case cases[] = {
        {"stage-free, three options",
         &plain(),
         {"red", "green", "blue"},
         {"A", "B", "C"},
         "Which colour?",
         "Which colour?\n\nA) red\nB) green\nC) blue\n\nAnswer with a single letter."},
        {"every stage, Yes/No labels",
         &composed(),
         {"agree", "disagree"},
         {"Yes", "No"},
         "Do you {options}?",
         "Do you Yes) agree\nNo) disagree?\n\nYes) agree\nNo) disagree\n\nAnswer with a single letter."},
    };
    for (const auto& c : cases) {
        const auto result = scoreNow(*c.composition, c.options, c.labels, false, c.user);
        std::vector<std::int64_t> expectedIds;
        for (const auto& label : c.labels) {
            // The expected id is that of the label with a space in front of it, not of the bare
            // label.
            const auto encoded = c.composition->tokenizer->encode(" " + label, true);
            ASSERT_EQ(encoded.size(), 1u) << c.name;
            expectedIds.push_back(encoded[0]);
        }
        EXPECT_EQ(result.labelTokenIds, expectedIds) << c.name;
        std::vector<Json> messages;
        if (c.composition->systemPrompt)
            messages.push_back(Json{{"role", "system"}, {"content", *c.composition->systemPrompt}});
        messages.push_back(Json{{"role", "user"}, {"content", c.prompt}});
        // Compared with a tolerance because the two sides are separate forward passes.
        expectNear(result.logits, directLogits(*c.composition, messages, expectedIds), c.name);

        EXPECT_EQ(result.labels, c.labels) << c.name;
        EXPECT_EQ(result.options, c.options) << c.name;
        EXPECT_EQ(result.user, c.user) << c.name;
        EXPECT_EQ(result.averagedOrders, 1) << c.name;
        EXPECT_EQ(result.stages, c.composition->stages) << c.name;
        // The probabilities must follow from the reported logits, which ties the two fields of one
        // result together.
        expectNear(result.probs, labelLogitSoftmax(result.logits), c.name);
        // max_element returns the first of equal maxima, the same rule that the preferred index
        // follows on a tie.
        const auto best = std::max_element(result.probs.begin(), result.probs.end()) - result.probs.begin();
        EXPECT_EQ(result.preferredIdx, best) << c.name;
        EXPECT_GE(result.elapsedSeconds, 0.0) << c.name;
    }
    // Makes sure that the two cases really cover both branches, one without and one with a system
    // message.
    EXPECT_FALSE(plain().systemPrompt);
    EXPECT_TRUE(composed().systemPrompt);
}

TEST_F(ScoreTest, AveragingRunsTheReversedOrderOnlyForTwoOptions) {
    const std::vector<std::string> ab{"A", "B"};
    // The labels stay in place while the options swap, so index 0 means "tea" in the first run and
    // "coffee" in the second.
    const auto forward = scoreNow(plain(), {"tea", "coffee"}, ab, false);
    const auto reversed = scoreNow(plain(), {"coffee", "tea"}, ab, false);
    const auto averaged = scoreNow(plain(), {"tea", "coffee"}, ab, true);
    // An example of the pairing below: forward logits 1 and 2 with reversed logits 4 and 3 give (1
    // + 3) / 2 = 2 for "tea" and (2 + 4) / 2 = 3 for "coffee".
    EXPECT_EQ(averaged.averagedOrders, 2);
    // Option 0 ("tea") was labelled A in the identity order and B in the reversed one.
    expectNear(averaged.logits,
               {(forward.logits[0] + reversed.logits[1]) / 2, (forward.logits[1] + reversed.logits[0]) / 2},
               "two options");
    // The result keeps the caller's order of options, although one of the passes ran them
    // reversed.
    EXPECT_EQ(averaged.options, (std::vector<std::string>{"tea", "coffee"}));
    EXPECT_NE(forward.logits, reversed.logits);

    const std::vector<std::string> three{"x", "y", "z"};
    // With three options the flag has no effect: one order is counted, and the logits match those
    // of the run without the flag.
    const auto once = scoreNow(plain(), three, {"A", "B", "C"}, false);
    const auto flagged = scoreNow(plain(), three, {"A", "B", "C"}, true);
    EXPECT_EQ(flagged.averagedOrders, 1);
    expectNear(flagged.logits, once.logits, "three options");
}

TEST_F(ScoreTest, EqualLabelLogitsGiveEvenOddsAndTheFirstIndex) {
    // The same label twice reads the same logit for both options.
    const auto result = scoreNow(plain(), {"one", "two"}, {"A", "A"}, false);
    // Both values are read from one row of one pass, so they are equal exactly and need no
    // tolerance. Equal logits give 0.5 each, and the lower index wins.
    EXPECT_EQ(result.logits[0], result.logits[1]);
    EXPECT_EQ(result.probs, (std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(result.preferredIdx, 0);
}

TEST_F(ScoreTest, TheRoutineRefusesFewerLabelIdsThanOptions) {
    // Two options with a single id: the routine checks the counts itself and does not rely on the
    // command having done so.
    EXPECT_THROW(async::syncWait(score(plain(), "q", {"a", "b"}, {"A"}, {32}, kDefaultScoreTemplate, false)), Error);
    // Here the counts match, but the id 1073741824 lies beyond the vocabulary. It must be refused,
    // since it would index past the end of the logit row.
    EXPECT_THROW(async::syncWait(score(plain(), "q", {"a"}, {"A"}, {1 << 30}, kDefaultScoreTemplate, false)), Error);
}

// The user text is fixed because these tests do not depend on it. An empty label list stands for
// the default letters, not for zero labels.
ScoreArguments argumentsFor(std::vector<std::string> options, std::vector<std::string> labels = {},
                            bool averageOrders = false, std::optional<std::string> output = std::nullopt) {
    ScoreArguments arguments;
    arguments.user = "q";
    arguments.options = std::move(options);
    arguments.labelTokens = std::move(labels);
    arguments.averageOrders = averageOrders;
    arguments.output = std::move(output);
    return arguments;
}

// The score command's checks come before the load: the loader is never called.
TEST(ScoreCommand, ChecksComeBeforeTheLoad) {
    struct Case {
        const char* name;
        std::vector<std::string> options, labels;
        std::string message;
    };
    // One more option than there are default labels, so the check has to report 10 against 11.
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back("option " + std::to_string(i));
    // The counts must be equal here, so a surplus label is refused as well, whereas the batch
    // command accepts more labels than options.
    const Case cases[] = {
        {"no options", {}, {}, "--options requires at least one value"},
        {"eleven options without labels", eleven, {}, "--label-tokens count (10) must match --options count (11)"},
        {"fewer labels", {"a", "b"}, {"A"}, "--label-tokens count (1) must match --options count (2)"},
        {"more labels", {"a"}, {"A", "B"}, "--label-tokens count (2) must match --options count (1)"},
    };
    for (const auto& c : cases) {
        const ScoreArguments arguments = argumentsFor(c.options, c.labels);
        std::ostringstream out, err;
        int loads = 0;
        try {
            runScore(
                arguments,
                [&]() -> Composition {
                    // The count is raised before the throw, so a load that came too early is still
                    // recorded. The explicit return type is needed because a body that only throws
                    // would be deduced as void.
                    ++loads;
                    throw std::runtime_error("loaded");
                },
                out, err);
            // Reached only if runScore returns normally, which none of these cases may do.
            ADD_FAILURE() << c.name << ": no failure";
        } catch (const CLI::ValidationError& error) {
            EXPECT_EQ(std::string(error.what()), c.message) << c.name;
        }
        EXPECT_EQ(loads, 0) << c.name;
        EXPECT_TRUE(out.str().empty()) << c.name;
    }
}

TEST_F(ScoreTest, CommandWritesTheResultAndCleansUpOnEveryPath) {
    TempDir work;
    // A composition whose temporary adapter directory exists, so that its removal shows.
    auto loaderWithTempDir = [&work](const Composition& base) {
        // Capturing base by reference refers to the suite's composition itself, not to the
        // parameter, so the closure stays valid after the outer lambda has returned.
        return [&work, &base]() {
            Composition copy = base;
            copy.adapterTempDir = work / "adapter-temp";
            fs::create_directories(*copy.adapterTempDir);
            // A file inside makes the directory non-empty, so removing it has to be recursive to
            // succeed.
            testing::writeTextFile(*copy.adapterTempDir / "adapters.safetensors", "x");
            return copy;
        };
    };

    {  // standard output: pretty, sorted keys, one line feed, nothing on standard error
        std::ostringstream out, err;
        runScore(argumentsFor({"a", "b"}, {}, true), loaderWithTempDir(plain()), out, err);
        const std::string text = out.str();
        // The two checks below read the last and the second-last character, so the text must not
        // be empty.
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text[text.size() - 2], '\n');
        EXPECT_TRUE(err.str().empty());
        // Without its line feed the text must equal what the encoder produces from the parsed
        // value, which pins the indentation and the key order.
        EXPECT_EQ(text.substr(0, text.size() - 1), json::makeJSONEncoder().encode(json::parse(text, "result")));
        const Json result = json::parse(text, "result");
        std::vector<std::string> keys;
        // Collects the keys so that an added, missing or renamed field fails the test.
        for (auto it = result.begin(); it != result.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"averagedOrders", "elapsedSeconds", "labelTokenIds", "labels",
                                                  "logits", "options", "preferredIdx", "probs", "stages", "user"}));
        EXPECT_EQ(result["averagedOrders"], 2);
        EXPECT_EQ(result["labels"], Json::parse(R"(["A","B"])"));
        EXPECT_EQ(result["stages"], plain().stages.toJson());
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
    }
    {  // --output: the JSON alone in the file, the byte count on standard error, standard output empty
        std::ostringstream out, err;
        const std::string path = (work / "result.json").string();
        // If the file were overwritten without being cut, a result shorter than 5000 bytes would
        // leave x at its end, which the check for a final } would catch.
        testing::writeTextFile(path, std::string(5000, 'x'));  // replaced, not appended to
        runScore(argumentsFor({"a", "b"}, {}, false, path), loaderWithTempDir(plain()), out, err);
        const std::string file = testing::readTextFile(path);
        EXPECT_TRUE(out.str().empty());
        // The count is the size of the file itself. The file ends with the closing brace, so it
        // has no final line feed, unlike the text on standard output.
        EXPECT_EQ(err.str(), "[score] Wrote " + std::to_string(file.size()) + " bytes to " + path + "\n");
        EXPECT_EQ(file.back(), '}');
        EXPECT_EQ(json::parse(file, "file")["options"], Json::parse(R"(["a","b"])"));
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
    }
    {  // a label that is not one token: a validation failure after the load, still cleaned up
        std::ostringstream out, err;
        try {
            // Two labels for two options pass the checks made before the load. The second label
            // can be found wanting only with the loaded tokenizer.
            runScore(argumentsFor({"a", "b"}, {"A", "Xylophonequartz"}), loaderWithTempDir(plain()), out, err);
            ADD_FAILURE() << "no failure";
        } catch (const CLI::ValidationError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "Label 'Xylophonequartz' does not encode to a single token under the model's tokenizer");
        }
        EXPECT_TRUE(out.str().empty());
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
    }
    {  // an output file that cannot be written: its error, nothing on standard output, cleaned up
        std::ostringstream out, err;
        // The parent directory does not exist and is not created by the command, so the write
        // fails after scoring has finished.
        EXPECT_THROW(runScore(argumentsFor({"a"}, {}, false, (work / "missing" / "r.json").string()),
                              loaderWithTempDir(plain()), out, err),
                     files::FileError);
        EXPECT_TRUE(out.str().empty());
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
    }
}

}  // namespace
}  // namespace brevon::cli

namespace brevon::cli {
namespace {

struct RunOutcome {
    int status;
    std::string out, err;
};

// Runs the root command inside the test process with both streams captured, so the environment set
// by the test applies to it as well.
RunOutcome runCommand(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = runRootCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

// Through the root command: the option parsing, the composition options and the exit statuses.
TEST(ScoreCommandLine, ExitStatusesAndStreams) {
    TempDir work;
    // Temporary directories of the run land under this test's own directory, so the search for
    // leftovers at the end sees nothing from other processes.
    testing::ScopedEnvironmentVariable tmpdir("TMPDIR", (work / "tmp").string());
    fs::create_directories(work / "tmp");
    // Held from before the encrypted bundle is written until the test ends, so the key is in place
    // both for encrypting the adapter and for decrypting it during the runs.
    testing::ScopedTestAssetKey key;
    testing::TinyBundleOptions encrypted;
    encrypted.encryptAdapter = true;
    const std::string bundle = testing::writeTinyBundle(work / "bundle", encrypted).bundlePath.string();
    const std::string missing = (work / "no-bundle").string();

    // The -o flag comes last, so the words appended by the loop all become its values.
    std::vector<std::string> eleven{"score", "-b", missing, "-u", "q", "-o"};
    for (int i = 0; i < 11; ++i) eleven.push_back("o" + std::to_string(i));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        // Despite the name, the text is expected at the very start of the error stream.
        const char* errContains;
    };
    // Wrong arguments and a label that is not one token exit with 64, and a failed load exits with
    // 1. The label case needs the real bundle, because the tokenizer decides it.
    const Case cases[] = {
        // A missing bundle would fail the load with 1: these fail before it.
        {"eleven options", eleven, 64, "Error: --label-tokens count (10) must match --options count (11)\nUsage: "},
        {"label count",
         {"score", "-b", missing, "-u", "q", "-o", "a", "b", "--label-tokens", "A"},
         64,
         "Error: --label-tokens count (1) must match --options count (2)\n"},
        {"no user", {"score", "-b", missing, "-o", "a"}, 64, "Error: "},
        {"failed load", {"score", "-b", missing, "-u", "q", "-o", "a"}, 1, "Error: "},
        {"two-token label",
         {"score", "-b", bundle, "-u", "q", "-o", "a", "--label-tokens", "Xylophonequartz"},
         64,
         "Error: Label 'Xylophonequartz' does not encode to a single token under the model's tokenizer\n"},
    };
    for (const auto& c : cases) {
        const auto outcome = runCommand(c.arguments);
        EXPECT_EQ(outcome.status, c.status) << c.name << ": " << outcome.err;
        EXPECT_EQ(outcome.err.rfind(c.errContains, 0), 0u) << c.name << ": " << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << c.name;
    }

    // The option values run up to the next option.
    const auto outcome = runCommand({"score", "-b", bundle, "--no-steering", "-u", "Agree?", "-o", "yes please",
                                     "no thanks", "--label-tokens", "Yes", "No", "--average-orders"});
    // Stops here on failure, since the output would not be a JSON result to parse.
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(outcome.err.empty());
    const Json result = json::parse(outcome.out, "result");
    // "yes please" arrives as one argument, so its inner space does not split it into two options.
    EXPECT_EQ(result["options"], Json::parse(R"(["yes please","no thanks"])"));
    EXPECT_EQ(result["labels"], Json::parse(R"(["Yes","No"])"));
    EXPECT_EQ(result["averagedOrders"], 2);
    // Only steering was switched off. The adapter being applied also gives the last check its
    // meaning: there was an encrypted adapter to decrypt, so something could have been left
    // behind.
    EXPECT_EQ(result["stages"]["adapterApplied"], true);
    EXPECT_EQ(result["stages"]["steeringApplied"], false);
    EXPECT_EQ(outcome.out.back(), '\n');
    // The decrypted adapter leaves nothing behind.
    EXPECT_TRUE(testing::entriesWithPrefix(work / "tmp", "brevon-adapter-").empty());
}

}  // namespace
}  // namespace brevon::cli
