/*
 * Runs the chat command in-process on a tiny bundle and checks the JSON it prints or writes to a
 * file, along with the command lines that are refused before a load. The suite composes the bundle
 * once, and each run goes through a loader that copies this shared composition and gives the copy
 * a fresh adapter directory, which runChat has to remove before it returns or throws. The
 * command-line test uses no fixture: it calls runRootCommand with a bundle path that does not
 * exist, so the exit status tells how far a run got.
 */
#include "BrevonEval/cli/chat_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "BrevonComposition/compose.h"
#include "BrevonEval/cli/composition_options.h"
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

// One tiny bundle composed with every stage, shared by the runs; each run gets a copy whose temporary adapter
// directory exists, so that its removal shows.
class ChatCommandTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Each step needs the one before: the bundle is written under the temporary directory, and
        // the composition is loaded from the bundle's path.
        directory_ = new TempDir();
        bundle_ = new testing::TinyBundle(testing::writeTinyBundle(directory_->path() / "bundle"));
        CompositionOptions options;
        options.bundlePath = bundle_->bundlePath.string();
        composition_ = new Composition(async::syncWait(options.loadComposition()));
    }
    static void TearDownTestSuite() {
        delete composition_;
        delete bundle_;
        delete directory_;
    }

    CompositionLoader loader() {
        // The adapter directory is created when the loader is called, not when it is made, so
        // calling it again for a second run recreates the directory. The lambda captures the
        // fixture and must not outlive it.
        return [this] {
            Composition copy = *composition_;
            copy.adapterTempDir = work / "adapter-temp";
            fs::create_directories(*copy.adapterTempDir);
            return copy;
        };
    }

    // Parses all that the run wrote to the stream, so stray text around the JSON would show. The
    // exact text goes to raw when given, for checks on layout that a parsed value can no longer
    // answer.
    Json chat(ChatArguments arguments, std::string* raw = nullptr) {
        std::ostringstream out;
        runChat(arguments, loader(), out);
        EXPECT_FALSE(fs::exists(work / "adapter-temp"));
        if (raw) *raw = out.str();
        return json::parse(out.str(), "chat output");
    }

    static ChatArguments argumentsFor(std::string user, float temperature, std::uint64_t seed) {
        ChatArguments arguments;
        arguments.user = std::move(user);
        arguments.maxTokens = 6;
        arguments.temperature = temperature;
        arguments.seed = seed;
        return arguments;
    }

    static inline TempDir* directory_ = nullptr;
    static inline testing::TinyBundle* bundle_ = nullptr;
    static inline Composition* composition_ = nullptr;
    TempDir work;
};

TEST_F(ChatCommandTest, TheSeedDecidesTheDrawsAndGreedyIgnoresIt) {
    std::string raw;
    const Json greedy1 = chat(argumentsFor("Hello there", 0, 1), &raw);
    const Json greedy2 = chat(argumentsFor("Hello there", 0, 2));
    // Temperature 0 with seeds 1 and 2 must give the same text, while the output still reports the
    // seed each run was given.
    EXPECT_EQ(greedy1["response"], greedy2["response"]);
    EXPECT_FALSE(greedy1["response"].get<std::string>().empty());
    EXPECT_EQ(greedy1["seed"], 1);
    EXPECT_EQ(greedy2["seed"], 2);
    EXPECT_EQ(greedy1["maxTokens"], 6);
    EXPECT_EQ(greedy1["temperature"], 0.0);
    EXPECT_EQ(composition::ActiveStages::fromJson(greedy1["stages"]), composition_->stages);
    EXPECT_GT(greedy1["elapsedSeconds"].get<double>(), 0.0);

    // Pretty, keys sorted, one line feed.
    ASSERT_EQ(raw.back(), '\n');
    // Encoding the parsed value again and comparing the whole text pins down indentation, key
    // order and the single line feed at once.
    EXPECT_EQ(raw, json::makeJSONEncoder().encode(greedy1) + "\n");
    std::vector<std::string> keys;
    for (auto it = greedy1.begin(); it != greedy1.end(); ++it) keys.push_back(it.key());
    // The full list is compared, so an added key fails here as well as a missing one.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"elapsedSeconds", "maxTokens", "response", "seed", "stages", "temperature"}));

    const Json warm1 = chat(argumentsFor("Hello there", 0.7f, 9));
    const Json warm2 = chat(argumentsFor("Hello there", 0.7f, 9));
    EXPECT_EQ(warm1["response"], warm2["response"]);
    // Widening 0.7f to double gives about 0.69999999, which would not equal the 0.7 expected here.
    EXPECT_EQ(warm1["temperature"], 0.7);  // the float as typed, not its double widening

    // An empty message is answered.
    EXPECT_TRUE(chat(argumentsFor("", 0, 42)).contains("response"));
}

TEST_F(ChatCommandTest, OutputFileHoldsTheJsonAlone) {
    ChatArguments arguments = argumentsFor("Hi", 0, 42);
    arguments.output = (work / "answer.json").string();
    // The file starts out full of x characters, so if the write left old content behind a shorter
    // answer, the last character would be an x and not the closing brace.
    testing::writeTextFile(*arguments.output, std::string(4000, 'x'));
    std::ostringstream out;
    runChat(arguments, loader(), out);
    EXPECT_TRUE(out.str().empty());
    const std::string file = testing::readTextFile(*arguments.output);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.back(), '}');
    EXPECT_EQ(json::parse(file, "file")["seed"], 42);
    EXPECT_FALSE(fs::exists(work / "adapter-temp"));

    // A file that cannot be written fails the command after the load, which is still cleaned up.
    arguments.output = (work / "missing" / "answer.json").string();
    // The parent folder "missing" is never created, so the write fails. The answer must not fall
    // back to the stream either, which is why out is checked again.
    EXPECT_THROW(runChat(arguments, loader(), out), files::FileError);
    EXPECT_TRUE(out.str().empty());
    EXPECT_FALSE(fs::exists(work / "adapter-temp"));
}

TEST(ChatCommandLine, ParseErrorsComeBeforeTheLoad) {
    TempDir work;
    const std::string missing = (work / "nowhere").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    // Status 64 marks a command line that was refused, and 1 marks one that parsed and then failed
    // on the missing bundle. The largest seed, 18446744073709551615, is 2^64 - 1, the top of the
    // unsigned 64-bit range. An empty user message counts as given, unlike a missing one.
    const Case cases[] = {
        {"negative seed", {"chat", "-b", missing, "-u", "hi", "--seed", "-1"}, 64},
        {"negative record seed",
         {"parity", "record", "-b", missing, "--prompt", "p", "--out", "g", "--seed", "-5"},
         64},
        {"largest seed reaches the load", {"chat", "-b", missing, "-u", "hi", "--seed", "18446744073709551615"}, 1},
        {"no user", {"chat", "-b", missing}, 64},
        {"non-number temperature", {"chat", "-b", missing, "-u", "hi", "--temperature", "warm"}, 64},
        {"empty user reaches the load", {"chat", "-b", missing, "-u", ""}, 1},
    };
    for (const auto& c : cases) {
        std::ostringstream out, err;
        EXPECT_EQ(runRootCommand(c.arguments, out, err), c.status) << c.name << ": " << err.str();
        EXPECT_TRUE(out.str().empty()) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(err.str().rfind("Error: ", 0), 0u) << c.name << ": " << err.str();
    }
}

}  // namespace
}  // namespace brevon::cli
