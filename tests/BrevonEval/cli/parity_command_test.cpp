/*
 * Checks the parity command, which records the model's answer with its settings as a golden JSON
 * file and later compares a new answer with it. The first tests cover the JSON form, the
 * comparison and the generation settings without a model. The ParityRun tests then record and
 * check with a tiny bundle, first through the functions and then through the command line and a
 * real shell. Throughout, status 0 means a match, 1 a different text and 2 different stages;
 * stages are compared first, and drift there ends the check.
 */
#include "BrevonEval/cli/parity_command.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "BrevonComposition/compose.h"
#include "BrevonEval/cli/composition_options.h"
#include "BrevonEval/cli/root_command.h"
#include "support/files/files.h"
#include "support/text/graphemes.h"
#include "support/text/shell.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

namespace fs = std::filesystem;
using composition::ActiveStages;
using composition::Composition;
using json::Json;
using testing::TempDir;

// The starting point for the comparison cases, which copy it and change one or two fields.
const ActiveStages kAllStages{.adapterApplied = true,
                              .softPromptApplied = true,
                              .steeringApplied = true,
                              .steeringMode = "additive",
                              .steeringAlpha = 0.5f,
                              .systemPromptApplied = true,
                              .systemPromptChars = 1800,
                              .systemPromptCacheLoaded = true};

TEST(ParityGolden, KeysPresenceAndStagesText) {
    ParityGolden golden;
    golden.prompt = "a/b";
    // The largest unsigned 64-bit value; it must be written in full and read back exactly, which a
    // signed integer or a double could not do.
    golden.seed = 18446744073709551615ull;
    golden.temperature = 0.7f;
    golden.maxTokens = 64;
    golden.expected = "x";
    golden.stages = ParityStages::of(kAllStages);
    const std::string text = json::makeJSONEncoder().encode(golden.toJson());
    // Keys come out sorted, the slash is not escaped, and 0.7f prints as 0.7 and not as a widened
    // double. The stages object has five keys: soft prompt, steering mode and steering alpha are
    // dropped by ParityStages::of. The text ends without a line feed.
    EXPECT_EQ(
        text,
        "{\n  \"expected\": \"x\",\n  \"maxTokens\": 64,\n  \"prompt\": \"a/b\",\n  \"seed\": 18446744073709551615,\n"
        "  \"stages\": {\n    \"adapterApplied\": true,\n    \"steeringApplied\": true,\n"
        "    \"systemPromptApplied\": true,\n    \"systemPromptCacheLoaded\": true,\n"
        "    \"systemPromptChars\": 1800\n  },\n  \"temperature\": 0.7\n}");
    const ParityGolden back = ParityGolden::fromJson(json::parse(text, "golden"));
    EXPECT_EQ(back.seed, golden.seed);
    EXPECT_EQ(back.temperature, 0.7f);
    EXPECT_EQ(back.stages, golden.stages);

    EXPECT_EQ(golden.stages->describe(),
              "ParityStages(adapterApplied: true, steeringApplied: true, systemPromptApplied: true, "
              "systemPromptCacheLoaded: true, systemPromptChars: Optional(1800))");
    // Changes a copy, so the original stays available for the inequality check below.
    ParityStages without = *golden.stages;
    without.systemPromptChars.reset();
    without.adapterApplied = false;
    EXPECT_EQ(without.describe(),
              "ParityStages(adapterApplied: false, steeringApplied: true, systemPromptApplied: true, "
              "systemPromptCacheLoaded: true, systemPromptChars: nil)");
    EXPECT_NE(without, *golden.stages);

    // Unknown keys are ignored; the five keys are required, stages optional with its four Booleans required.
    const Json minimal = Json::parse(R"({"prompt":"p","seed":1,"temperature":0,"maxTokens":8,"expected":"e","x":1})");
    EXPECT_FALSE(ParityGolden::fromJson(minimal).stages);
    // Removes one key at a time from an otherwise valid golden, so each failure is due to that key
    // alone.
    for (const char* key : {"prompt", "seed", "temperature", "maxTokens", "expected"}) {
        Json edited = minimal;
        edited.erase(key);
        EXPECT_THROW(ParityGolden::fromJson(edited), json::DecodeError) << key;
    }
    // Lacks systemPromptCacheLoaded. Leaving out the whole stages object is allowed, but a partial
    // one is an error and not filled with defaults.
    Json partialStages = minimal;
    partialStages["stages"] =
        Json::parse(R"({"adapterApplied":true,"steeringApplied":true,"systemPromptApplied":true})");
    EXPECT_THROW(ParityGolden::fromJson(partialStages), json::DecodeError);
    // The seed is unsigned, so -1 must be refused and not wrap around to 18446744073709551615.
    Json negativeSeed = minimal;
    negativeSeed["seed"] = -1;
    EXPECT_THROW(ParityGolden::fromJson(negativeSeed), json::DecodeError);
}

TEST(ParityGolden, ComparisonStagesFirstThenCanonicalText) {
    ActiveStages noChars = kAllStages;
    noChars.systemPromptChars.reset();
    ActiveStages noAdapter = kAllStages;
    noAdapter.adapterApplied = false;
    ActiveStages otherSoftPrompt = kAllStages;  // not recorded, so never compared
    otherSoftPrompt.softPromptApplied = false;
    otherSoftPrompt.steeringAlpha = 2.0f;

    // Matches are reported on the output stream and both kinds of drift on the error stream, so
    // each case fixes both texts in full.
    struct Case {
        const char* name;
        std::optional<ParityStages> goldenStages;
        std::string expected;
        ParityResult result;
        bool verbose;
        int status;
        std::string out, err;
    };
    const auto all = ParityStages::of(kAllStages);
    const auto allNoChars = ParityStages::of(noChars);
    // Expected for the prompt it's "q". Inside single quotes the apostrophe is written as '\'',
    // which closes the quotes, adds an escaped apostrophe and opens them again; double quotes need
    // nothing. The space in the path is why it is quoted as well.
    const std::string hint =
        "If this drift is intentional (model/prompt/adapter update), regenerate the golden:\n"
        "  brevon-eval parity record --prompt 'it'\\''s \"q\"' --out '/g dir/golden.json'\n";
    // The accented word is stored as one code point and answered as letter plus combining accent;
    // both are four characters and count as equal. A golden without stages skips the stage
    // comparison, but one whose stages lack systemPromptChars does not: nil differs from 1800 and
    // matches only nil. When stages and text both differ, just the stages are reported, with
    // status 2. Verbose adds the answer to a match and nothing to a text mismatch.
    const Case cases[] = {
        {"match", all, "Hello", {"Hello", kAllStages}, false, 0, "OK: output matches golden (5 chars).\n", ""},
        {"verbose", all, "Hello", {"Hello", kAllStages}, true, 0, "OK: output matches golden (5 chars).\nHello\n", ""},
        {"canonically equivalent",
         all,
         "caf\xc3\xa9",
         {"cafe\xcc\x81", kAllStages},
         false,
         0,
         "OK: output matches golden (4 chars).\n",
         ""},
        {"soft prompt and alpha are not recorded",
         all,
         "Hi",
         {"Hi", otherSoftPrompt},
         false,
         0,
         "OK: output matches golden (2 chars).\n",
         ""},
        {"no stages: text alone",
         std::nullopt,
         "Hi",
         {"Hi", noAdapter},
         false,
         0,
         "OK: output matches golden (2 chars).\n",
         ""},
        {"no systemPromptChars against a composition that sets them",
         allNoChars,
         "Hi",
         {"Hi", kAllStages},
         false,
         2,
         "",
         "Stages differ from golden \u2014 composition has drifted:\n"
         "  expected: ParityStages(adapterApplied: true, steeringApplied: true, systemPromptApplied: true, "
         "systemPromptCacheLoaded: true, systemPromptChars: nil)\n"
         "  actual:   ParityStages(adapterApplied: true, steeringApplied: true, systemPromptApplied: true, "
         "systemPromptCacheLoaded: true, systemPromptChars: Optional(1800))\n"},
        {"no systemPromptChars against one that sets none",
         allNoChars,
         "Hi",
         {"Hi", noChars},
         false,
         0,
         "OK: output matches golden (2 chars).\n",
         ""},
        {"stage drift hides the text diff",
         all,
         "Hi",
         {"Bye", noAdapter},
         false,
         2,
         "",
         "Stages differ from golden \u2014 composition has drifted:\n"
         "  expected: ParityStages(adapterApplied: true, steeringApplied: true, systemPromptApplied: true, "
         "systemPromptCacheLoaded: true, systemPromptChars: Optional(1800))\n"
         "  actual:   ParityStages(adapterApplied: false, steeringApplied: true, systemPromptApplied: true, "
         "systemPromptCacheLoaded: true, systemPromptChars: Optional(1800))\n"},
        {"text drift",
         all,
         "Hi",
         {"Bye", kAllStages},
         true,
         1,
         "",
         "MISMATCH: server output diverges from golden\n--- expected ---\nHi\n--- actual ---\nBye\n--- end ---\n" +
             hint},
    };
    for (const auto& c : cases) {
        ParityGolden golden;
        // Matters only for the text drift case, where the prompt goes into the suggested command.
        golden.prompt = "it's \"q\"";
        golden.expected = c.expected;
        golden.stages = c.goldenStages;
        std::ostringstream out, err;
        EXPECT_EQ(compareWithGolden(golden, c.result, "/g dir/golden.json", c.verbose, out, err), c.status) << c.name;
        EXPECT_EQ(out.str(), c.out) << c.name;
        EXPECT_EQ(err.str(), c.err) << c.name;
    }
    // An empty argument must still be written as a pair of quotes, or the shell would drop it and
    // shift the ones after it.
    EXPECT_EQ(text::shellQuoted(""), "''");
    EXPECT_EQ(text::shellQuoted("a'b"), "'a'\\''b'");
}

TEST(ParityGolden, GenerationSettingsAreTheDaemonsAndChatsKeepTheirOwn) {
    // The three arguments end up in maxTokens, temperature and seed. The other settings are fixed
    // and pinned one by one, since changing one could alter the generated text and make recorded
    // goldens fail.
    const auto parity = parityGenerateParameters(64, 0.5f, 7);
    EXPECT_EQ(parity.maxTokens, 64);
    EXPECT_EQ(parity.maxKVSize, 61440);
    EXPECT_FALSE(parity.kvBits);
    EXPECT_EQ(parity.kvGroupSize, 64);
    EXPECT_EQ(parity.quantizedKVStart, 0);
    EXPECT_EQ(parity.temperature, 0.5f);
    EXPECT_EQ(parity.topP, 1.0f);
    EXPECT_EQ(parity.topK, 0);
    EXPECT_EQ(parity.minP, 0.0f);
    EXPECT_EQ(parity.repetitionPenalty, 1.2f);
    EXPECT_EQ(parity.repetitionContextSize, 1024);
    EXPECT_FALSE(parity.presencePenalty);
    EXPECT_FALSE(parity.frequencyPenalty);
    EXPECT_EQ(parity.prefillStepSize, 512);
    EXPECT_EQ(parity.seed, 7u);
}

// One tiny bundle composed with every stage, shared by the runs; each run gets a copy whose temporary adapter
// directory exists, so that its removal shows.
class ParityRun : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the composition is loaded a single time. The order
    // matters: the bundle is written into the directory, and the composition is loaded from the
    // bundle.
    static void SetUpTestSuite() {
        directory_ = new TempDir();
        bundle_ = new testing::TinyBundle(testing::writeTinyBundle(directory_->path() / "bundle"));
        CompositionOptions options;
        options.bundlePath = bundle_->bundlePath.string();
        composition_ = new Composition(async::syncWait(options.loadComposition()));
    }
    // Releases in the reverse order of creation, with the directory that holds the files last.
    static void TearDownTestSuite() {
        delete composition_;
        delete bundle_;
        delete directory_;
    }

    // The returned function captures this fixture and must not outlive the test. It changes a
    // copy, so the shared composition keeps its own adapterTempDir and later runs are not
    // affected.
    CompositionLoader loader() {
        return [this] {
            Composition copy = *composition_;
            copy.adapterTempDir = work / "adapter-temp";
            fs::create_directories(*copy.adapterTempDir);
            return copy;
        };
    }

    // Records with the default seed and temperature and returns the message printed. Six tokens
    // keep the run short.
    std::string record(const std::string& out) {
        ParityRecordArguments arguments;
        arguments.prompt = "Say something";
        arguments.maxTokens = 6;
        arguments.out = out;
        std::ostringstream stream;
        runParityRecord(arguments, loader(), stream);
        // The loader created this directory, so its absence shows that the run removed it.
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
        return stream.str();
    }

    // Static because the suite functions run without a fixture object; the tests share these and
    // only read them.
    static inline TempDir* directory_ = nullptr;
    static inline testing::TinyBundle* bundle_ = nullptr;
    static inline Composition* composition_ = nullptr;
    // Belongs to the single test, as a new fixture object is made for each one, so recorded files
    // do not mix.
    TempDir work;
};

TEST_F(ParityRun, TwoGreedyRecordsAreIdenticalAndBothCheck) {
    const std::string first = (work / "first.json").string(), second = (work / "second.json").string();
    const std::string said = record(first);
    record(second);
    const std::string file = testing::readTextFile(first);
    // Compares whole files, so the golden may hold nothing that changes between runs, such as its
    // own path.
    EXPECT_EQ(file, testing::readTextFile(second));
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '}');
    const ParityGolden golden = ParityGolden::fromJson(json::parse(file, first));
    EXPECT_EQ(golden.stages, ParityStages::of(composition_->stages));
    EXPECT_EQ(golden.maxTokens, 6);
    // No seed was passed in record, so this is the default one.
    EXPECT_EQ(golden.seed, 42u);
    // The message counts characters as a reader sees them, not bytes.
    EXPECT_EQ(said, "Recorded golden to " + first + " (" + std::to_string(text::characterCount(golden.expected)) +
                        " chars).\n");

    // Both goldens are checked with a fresh copy of the composition, and verbose adds the answer
    // after the OK line.
    for (const auto& path : {first, second}) {
        std::ostringstream out, err;
        EXPECT_EQ(runParityCheck({.golden = path, .verbose = true}, loader(), out, err), 0) << err.str();
        EXPECT_EQ(out.str(), "OK: output matches golden (" + std::to_string(text::characterCount(golden.expected)) +
                                 " chars).\n" + golden.expected + "\n");
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
    }

    // A golden that cannot be read fails before anything loads.
    int loads = 0;
    std::ostringstream out, err;
    // The loader counts its calls; a count of zero afterwards proves that the golden is read
    // before the costly load begins.
    EXPECT_THROW(runParityCheck(
                     {.golden = (work / "none.json").string(), .verbose = false},
                     [&]() -> Composition {
                         ++loads;
                         return *composition_;
                     },
                     out, err),
                 files::FileError);
    EXPECT_EQ(loads, 0);
}

// Through the program: a stage drift exits 2; the hint of a text drift is a safe shell command that records a
// golden with exactly the stored prompt.
TEST_F(ParityRun, CommandLineExitStatusesAndTheReRecordHint) {
    const std::string golden = (work / "golden.json").string();
    // Recorded with the adapter applied, so the check below with --no-adapter differs in exactly
    // that stage.
    record(golden);
    {
        std::ostringstream out, err;
        EXPECT_EQ(
            runRootCommand({"parity", "check", "-b", bundle_->bundlePath.string(), "--no-adapter", "--golden", golden},
                           out, err),
            2);
        EXPECT_TRUE(out.str().empty());
        EXPECT_EQ(err.str().rfind("Stages differ from golden \u2014 composition has drifted:\n  expected: "
                                  "ParityStages(adapterApplied: true, ",
                                  0),
                  0u)
            << err.str();
        EXPECT_NE(err.str().find("\n  actual:   ParityStages(adapterApplied: false, "), std::string::npos);
        // The text is not compared once the stages differ, so no mismatch is reported.
        EXPECT_EQ(err.str().find("MISMATCH"), std::string::npos);
    }

    // Holds both kinds of quotes and two forms of command substitution. If quoting failed, the
    // shell would run touch and create a file named x.
    const std::string prompt = "say \"hi\" it's $(touch x) and `touch x`";
    ParityGolden edited;
    edited.prompt = prompt;
    // Stages stay unset in this golden, so the check goes straight to the text, which the next
    // line makes differ.
    edited.maxTokens = 4;
    edited.expected = "surely not what the model says";
    // An apostrophe and a space in the file name put the --out argument through the same quoting.
    const std::string tricky = (work / "it's golden.json").string();
    testing::writeTextFile(tricky, json::makeJSONEncoder().encode(edited.toJson()));
    std::ostringstream out, err;
    ASSERT_EQ(runRootCommand({"parity", "check", "-b", bundle_->bundlePath.string(), "--golden", tricky}, out, err), 1)
        << err.str();
    EXPECT_TRUE(out.str().empty());
    const std::string text = err.str();
    const std::string lead = "  brevon-eval parity record --prompt ";
    const std::size_t at = text.find(lead);
    ASSERT_NE(at, std::string::npos) << text;
    // Comparing to the end of the text also shows that nothing follows the suggested command.
    EXPECT_EQ(text.substr(at), lead + text::shellQuoted(prompt) + " --out " + text::shellQuoted(tricky) + "\n");

    // The hint, run by the shell with this build's program, records exactly that prompt and runs nothing else.
    const std::string command = "cd " + text::shellQuoted(work.path().string()) + " && " +
                                text::shellQuoted(testing::serverProgram().string()) +
                                text.substr(at + std::string("  brevon-eval").size());
    // The suggested command names no bundle, so the program has to find it through the
    // environment.
    testing::ScopedEnvironmentVariable bundlePath("BREVON_BUNDLE_PATH", bundle_->bundlePath.string());
    // The command first changes into the work directory, where a stray touch would leave its file,
    // and replaces the program name with the path of the built one; the arguments are kept as
    // printed.
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The --out path is the golden that was just checked, so recording writes to the same file.
    EXPECT_EQ(ParityGolden::fromJson(json::parse(testing::readTextFile(tricky), tricky)).prompt, prompt);
    EXPECT_FALSE(fs::exists(work / "x"));
}

}  // namespace
}  // namespace brevon::cli
