// A real `brevon-server serve -b <demo bundle>` serving the composed tiny model: the start-up steps that stage
// and load the bundle, the inference routes answering with real generations (also to the official Node
// clients), and the status of a loaded model.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/json/json.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Given to the daemon with --api-key and sent with the model and generation requests.
constexpr const char* kKey = "composed-test-key";
// Written to admin.secret by SetUp and sent with the /admin/status requests.
constexpr const char* kAdmin = "admin-pw";

// The daemon on a free port, ready once this process listens there, /healthz answers (never a neighbouring
// test's server that took the same port) and it has logged its start (the line follows the listener's
// start, so a request can be answered before it is written).
class ComposedDaemon {
public:
    // Returns even when the start line never appears, so a test should check a reply before
    // relying on the daemon. The wait is bounded at 200 rounds of 50 ms, about 10 seconds.
    ComposedDaemon(const fs::path& bundle, const fs::path& stateDir) {
        process_ = testing::startOnFreePort(
            [&](std::uint16_t port) {
                // HOME and the error log both point to the parent of the state directory. The
                // child therefore keeps away from the real home directory, and the log stays
                // outside the state it is serving.
                return std::make_unique<testing::ServerProcess>(
                    std::vector<std::string>{"serve", "-b", bundle.string(), "--state-dir", stateDir.string(), "--port",
                                             std::to_string(port), "--api-key", kKey},
                    stateDir.parent_path() / ("composed-" + std::to_string(port) + ".err"),
                    std::map<std::string, std::string>{{"HOME", stateDir.parent_path().string()}});
            },
            port_);
        for (int attempt = 0; attempt < 200 && errorLog().find("Server started") == std::string::npos; ++attempt) {
            // This wait also serves as the pause between two looks at the log, and it ends the
            // loop at once if the child has exited.
            if (process_->waitForExit(std::chrono::milliseconds(50))) break;
        }
    }
    std::uint16_t port() const { return port_; }
    testing::ServerProcess& process() { return *process_; }
    std::string errorLog() const { return process_->errorLog(); }
    // Works for any POST route that takes the API key, the Ollama ones included, since the caller
    // supplies both path and body.
    testing::CurlReply chat(const std::string& path, const Json& body) const {
        return testing::httpCall(port_, "POST", path, std::string(kKey), body.dump());
    }
    // Blocks until the child is gone, so the port and the state directory are free for another
    // daemon afterwards. A result of 0 means an orderly stop.
    int terminate() {
        process_->signal(SIGTERM);
        return process_->wait();
    }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::ServerProcess> process_;
};

// Sampled with a seed: at temperature 0 the random weights repeat the prompt's last token, white space that
// leaves an empty answer.
Json chatBody(const std::string& model, bool stream = false) {
    // Six tokens keep each generation short, and the fixed seed makes the sampling repeatable.
    return Json{{"model", model},  {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hello."}}})},
                {"max_tokens", 6}, {"temperature", 1.0},
                {"seed", 7},       {"stream", stream}};
}

// Tells a directory that was kept from one that was replaced, since a new directory normally has
// another inode. A failed stat gives 0, so two missing paths would compare equal: check that the
// path exists first.
ino_t inodeOf(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
}

// The demo bundle is written once and shared by the suite, so tests must treat it as read-only.
// The state directory is new for each test, which means every first daemon has to stage the bundle
// again.
class ServeComposedTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Held by pointer so that TearDownTestSuite decides when it is destroyed, rather than
        // leaving that to the end of the program.
        bundleDir_ = new testing::TempDir();
        bundle_ = testing::writeDemoBundle(bundleDir_->path() / "BrevonAI").bundlePath;
    }
    static void TearDownTestSuite() {
        delete bundleDir_;
        bundleDir_ = nullptr;
    }

    void SetUp() override {
        // One level below the temporary directory, because ComposedDaemon puts its log and HOME in
        // the parent of this path.
        stateDir = dir / "state";
        // Must be in place before a daemon starts on this directory, as the admin requests
        // authenticate with it.
        testing::writeTextFile(stateDir / "admin.secret", kAdmin);
        // Notice lines are written only while audit logging is on.
        state::ServerStateStore store(stateDir);
        state::UpdateLoggingSettingsRequest logging;
        logging.mode = state::AuditLogMode::privacy;
        store.updateLogging(logging);
    }

    static testing::TempDir* bundleDir_;
    static fs::path bundle_;
    testing::TempDir dir;
    fs::path stateDir;
};

testing::TempDir* ServeComposedTest::bundleDir_ = nullptr;
fs::path ServeComposedTest::bundle_;

TEST_F(ServeComposedTest, StartsFromTheStagedCopyAndAnswersEveryRoute) {
    ComposedDaemon daemon(bundle_, stateDir);
    ASSERT_EQ(testing::httpCall(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();

    // The start-up lines in their order.
    const std::string log = daemon.errorLog();
    // Each search starts at the previous match, so a line that appears only earlier in the log is
    // reported as missing. This checks the order as well as the presence.
    std::size_t at = 0;
    for (const char* line : {"Hardware", "Loading Brevon composition...",
                             "Composition loaded: ActiveStages(adapterApplied: true, softPromptApplied: true, "
                             "steeringApplied: true, steeringMode: additive, steeringAlpha: 0.5, "
                             "systemPromptApplied: true, systemPromptChars: 51, systemPromptCacheLoaded: true)",
                             "Soft prompt compose-state: ON \u2014 runtime toggle active for "
                             "brevon-app{,-rag}{,-nosoft}",
                             "Server started"}) {
        const std::size_t found = log.find(line, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        at = found;
    }

    // Staged by the weights' digest; the weights are mapped from the staged copy only.
    const std::string sha = crypto::sha256Hex(testing::readTextFile(bundle_ / "ModelResources" / "model.safetensors"));
    // The directory is named by the full digest of the weights file, so the same weights lead to
    // the same place on every start.
    const fs::path staged = stateDir / "Models" / sha;
    ASSERT_TRUE(fs::is_directory(staged)) << daemon.errorLog();
    // On Linux this file lists the path of every file mapped into the process, which shows where
    // the weights really come from.
    const std::string maps = testing::readTextFile("/proc/" + std::to_string(daemon.process().pid()) + "/maps");
    EXPECT_NE(maps.find((staged / "ModelResources" / "model.safetensors").string()), std::string::npos);
    // Any mapping below the original bundle would put its path in the list, so this covers all the
    // bundle's files and not just the weights.
    EXPECT_EQ(maps.find(bundle_.string()), std::string::npos);

    testing::CurlReply models = testing::httpCall(daemon.port(), "GET", "/v1/models", std::string(kKey));
    ASSERT_EQ(models.status, 200) << models.body;
    ASSERT_EQ(models.json()["data"].size(), 8u);
    // The third entry's id carries the first 8 hex digits of the same digest that names the staged
    // directory.
    EXPECT_EQ(models.json()["data"][2]["id"], "brevon-p5-" + sha.substr(0, 8));

    testing::CurlReply whole = daemon.chat("/v1/chat/completions", chatBody("brevon"));
    ASSERT_EQ(whole.status, 200) << whole.body;
    // The random weights write CJK runs, which the whole answer's clean-up removes; the stream keeps them.
    const Json usage = whole.json()["usage"];
    // The token counts are checked and not the text, because the clean-up may leave the answer
    // empty.
    EXPECT_GT(usage["prompt_tokens"].get<int>(), 0);
    EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<int>() + usage["completion_tokens"].get<int>());
    // Temperature 0 repeats exactly; so does a seed at temperature 0.7.
    Json greedy = chatBody("brevon");
    greedy["temperature"] = 0;
    // Without a seed, any repetition has to come from temperature 0 alone.
    greedy.erase("seed");
    // Each operand sends its own request, so this compares two separate generations of the same
    // body.
    EXPECT_EQ(daemon.chat("/v1/chat/completions", greedy).json()["choices"][0]["message"]["content"],
              daemon.chat("/v1/chat/completions", greedy).json()["choices"][0]["message"]["content"]);
    Json seeded = chatBody("brevon");
    seeded["temperature"] = 0.7;
    seeded["seed"] = 42;
    testing::CurlReply first = daemon.chat("/v1/chat/completions", seeded);
    testing::CurlReply second = daemon.chat("/v1/chat/completions", seeded);
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["choices"][0]["message"]["content"], second.json()["choices"][0]["message"]["content"]);

    testing::CurlReply streamed = daemon.chat("/v1/chat/completions", chatBody("brevon-app", true));
    ASSERT_EQ(streamed.status, 200);
    // Looks for a chunk whose delta starts with content, so one that only announces the role
    // doesn't satisfy it.
    EXPECT_NE(streamed.body.find(R"("delta":{"content":")"), std::string::npos) << streamed.body;
    EXPECT_NE(streamed.body.find("data: [DONE]"), std::string::npos) << streamed.body;

    // The same prompt and sampling as chatBody, in Ollama's form: the settings move into "options"
    // and max_tokens becomes num_predict. "stream" has to be set to false because Ollama's
    // protocol streams by default.
    Json ollamaBody = {{"model", "brevon"},
                       {"messages", Json::array({Json{{"role", "user"}, {"content", "Say hello."}}})},
                       {"stream", false},
                       {"options", {{"num_predict", 6}, {"temperature", 1.0}, {"seed", 7}}}};
    testing::CurlReply ollamaChat = daemon.chat("/api/chat", ollamaBody);
    ASSERT_EQ(ollamaChat.status, 200) << ollamaChat.body;
    EXPECT_EQ(ollamaChat.json()["done"], true);
    EXPECT_GT(ollamaChat.json()["prompt_eval_count"].get<int>(), 0);
    // Only the field's presence is required, with no lower bound on the number of generated
    // tokens.
    EXPECT_TRUE(ollamaChat.json().contains("eval_count"));
    Json generate = {{"model", "brevon"}, {"prompt", "Say hello."}, {"stream", false}};
    generate["options"] = {{"num_predict", 6}, {"temperature", 1.0}, {"seed", 7}};
    testing::CurlReply generated = daemon.chat("/api/generate", generate);
    ASSERT_EQ(generated.status, 200) << generated.body;
    EXPECT_GT(generated.json()["prompt_eval_count"].get<int>(), 0);
    EXPECT_TRUE(generated.json().contains("eval_count"));

    // The soft prompt switched on and off by two requests at once: both answer.
    auto withSoft =
        std::async(std::launch::async, [&] { return daemon.chat("/v1/chat/completions", chatBody("brevon-app")); });
    // The explicit async policy puts each request on its own thread. With the default policy a
    // call could be deferred until get(), and the two might then run one after the other.
    auto withoutSoft = std::async(std::launch::async,
                                  [&] { return daemon.chat("/v1/chat/completions", chatBody("brevon-app-nosoft")); });
    EXPECT_EQ(withSoft.get().status, 200);
    EXPECT_EQ(withoutSoft.get().status, 200);

    testing::CurlReply status = testing::httpCall(daemon.port(), "GET", "/admin/status", std::string(kAdmin));
    ASSERT_EQ(status.status, 200) << status.body;
    EXPECT_EQ(status.json()["stages"]["adapterApplied"], true);
    EXPECT_EQ(status.json()["stages"]["softPromptApplied"], true);
    // Both futures have been collected by now, so no generation of this test should still be
    // running.
    EXPECT_EQ(status.json()["concurrency"]["inFlight"], 0);
    // The generations so far are one whole answer, two greedy, two seeded, one streamed, two
    // through the Ollama routes and two concurrent: 1 + 2 + 2 + 1 + 2 + 2 = 10. Removing a request
    // above means lowering this bound.
    EXPECT_GE(status.json()["concurrency"]["totalCompleted"].get<int>(), 10);
    EXPECT_EQ(status.json()["model"]["running"]["modelSha256"], sha);

    EXPECT_EQ(daemon.terminate(), 0);

    // A second start with the same bundle loads the same staged copy.
    const ino_t stagedInode = inodeOf(staged);
    ComposedDaemon again(bundle_, stateDir);
    ASSERT_EQ(testing::httpCall(again.port(), "GET", "/healthz").status, 200) << again.errorLog();
    EXPECT_EQ(inodeOf(staged), stagedInode);
    // A single entry shows that the second start left neither another copy nor a partly staged one
    // beside the first.
    EXPECT_EQ(testing::entriesWithPrefix(stateDir / "Models", "").size(), 1u);
    EXPECT_EQ(again.terminate(), 0);
}

// The official Node clients of both protocols, unchanged, chat with the composed model, streamed and not.
TEST_F(ServeComposedTest, OpenAIAndOllamaNodeClientsChat) {
    const fs::path modules = testing::sourceDir() / "build" / "node-clients" / "node_modules";
    // Missing clients fail the test instead of skipping it, and the message says how to install
    // them.
    ASSERT_TRUE(fs::exists(modules / "openai") && fs::exists(modules / "ollama"))
        << "run scripts/install-deps to install the Node clients into " << modules;
    ComposedDaemon daemon(bundle_, stateDir);
    ASSERT_EQ(testing::httpCall(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();
    const fs::path script = testing::sourceDir() / "tests" / "BrevonEval" / "serve" / "clients" / "chat.cjs";
    // NODE_PATH lets the script load packages that aren't installed next to it, and the quotes
    // keep paths with spaces whole. Standard error is merged into the output so that a failure
    // message shows it, which also means the script must print nothing besides its JSON when it
    // succeeds.
    const std::string command = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                                std::to_string(daemon.port()) + " '" + kKey + "' 8 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // The output has been read to its end before this, so the script can't be stuck writing to a
    // full pipe while pclose waits for it. Zero means the shell, and with it node, exited with
    // status 0.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    const Json read = json::parse(output, "node output");
    // Random weights may end the answer themselves or run into the token limit, so either reason
    // is accepted.
    EXPECT_TRUE(read["openai"]["finish_reason"] == "stop" || read["openai"]["finish_reason"] == "length") << output;
    // Text is demanded only of the streamed answers, as the clean-up of a whole answer can leave
    // it empty.
    EXPECT_FALSE(read["openaiStream"]["content"].get<std::string>().empty()) << output;
    EXPECT_TRUE(read["openaiStream"]["finish_reason"].is_string()) << output;
    EXPECT_EQ(read["ollama"]["done"], true) << output;
    EXPECT_EQ(read["ollamaStream"]["done"], true) << output;
    EXPECT_FALSE(read["ollamaStream"]["content"].get<std::string>().empty()) << output;
    EXPECT_EQ(daemon.terminate(), 0);
}

// The program behind `scripts/demo --bundle-only DIR` writes a bundle that serve loads with every stage.
TEST_F(ServeComposedTest, TheDemoBundleProgramWritesABundleServedWithEveryStage) {
    // The demo program is found relative to the server program: two directories up, then into
    // "demo".
    const fs::path program = testing::serverProgram().parent_path().parent_path() / "demo" / "brevon-demo-bundle";
    // ServerProcess runs any program when given its path, here one that writes its files and
    // exits.
    testing::ServerProcess writer(
        program, {(dir / "demo").string(), "--tokenizer-dir", testing::qwen3TokenizerFixture().string()},
        dir / "writer.log");
    // The bundle is complete only once the writer has exited, so this wait must come before the
    // daemon starts.
    ASSERT_EQ(writer.wait(), 0) << writer.errorLog();
    for (const char* name :
         {"system-prompt.txt", "system-prompt-cache.safetensors", "system-prompt-rag-cache.safetensors"}) {
        EXPECT_TRUE(fs::exists(dir / "demo" / "PromptResources" / name)) << name;
    }
    ComposedDaemon daemon(dir / "demo", stateDir);
    testing::CurlReply status = testing::httpCall(daemon.port(), "GET", "/admin/status", std::string(kAdmin));
    ASSERT_EQ(status.status, 200) << status.body << daemon.errorLog();
    // Compares the whole object, so an added, missing or changed stage field fails here. Both
    // sides are parsed values, which makes key order and line breaks irrelevant.
    EXPECT_EQ(status.json()["stages"], Json::parse(R"({"adapterApplied":true,"softPromptApplied":true,
        "steeringApplied":true,"steeringMode":"additive","steeringAlpha":0.5,"systemPromptApplied":true,
        "systemPromptChars":51,"systemPromptCacheLoaded":true})"));
    // A request that starts from the prebuilt cache answers.
    EXPECT_EQ(daemon.chat("/v1/chat/completions", chatBody("brevon-app", true)).status, 200);
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(ServeComposedTest, AFailedLoadEndsStartUpWithStatusOne) {
    testing::TempDir other;
    // A separate bundle, so that the failing start has nothing to do with the suite's shared one.
    testing::writeTinyBundle(other / "BrevonAI");
    // Started directly, since ComposedDaemon waits for a server that answers and this one must
    // exit before it does.
    testing::ServerProcess process(
        {"serve", "-b", (other / "BrevonAI").string(), "--state-dir", stateDir.string(), "--port",
         std::to_string(testing::freeLoopbackPort()), "--steering-mode", "sideways"},
        dir / "err.log", {{"HOME", dir.path().string()}});
    // The bad mode counts as a failed start and gives 1, unlike the usage errors that exit with
    // 64.
    EXPECT_EQ(process.wait(), 1);
    const std::string log = process.errorLog();
    EXPECT_NE(log.find("Error: Unknown steering mode 'sideways' (expected 'additive' or 'rotation')"),
              std::string::npos)
        << log;
    // Daemons that do start write this line under the same stored logging settings, so its absence
    // shows that start-up ended before that point.
    EXPECT_EQ(log.find("Server started"), std::string::npos) << log;
}

}  // namespace
}  // namespace brevon::serve
