// A real `brevon-server serve -b <bundle>` with a retrieval library: the two retrieval aliases of
// /v1/chat/completions answer with a "Library facts" block in front of the question; nothing else does.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_store.h"
#include "support/json/json.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/processes.h"
#include "tests/testing/retrieval_models.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using json::Json;

// The same constant goes to the server as --api-key and into the requests of post(), so the two
// cannot drift apart.
constexpr const char* kKey = "retrieval-test-key";

class RetrievalDaemon {
public:
    // Ready once this process listens on its port and /healthz answers (never a neighbouring test's server
    // that took the same port).
    RetrievalDaemon(const fs::path& bundle, const fs::path& stateDir, const fs::path& library) {
        // The helper hands the lambda a port to try and stores the port in port_. As the port is
        // part of the log file's name, starts on different ports write to different files. HOME
        // points into the test's own folder, which keeps lookups there away from the user's real
        // home.
        process_ = testing::startOnFreePort(
            [&](std::uint16_t port) {
                return std::make_unique<testing::ServerProcess>(
                    std::vector<std::string>{"serve", "-b", bundle.string(), "--state-dir", stateDir.string(), "--port",
                                             std::to_string(port), "--api-key", kKey},
                    stateDir.parent_path() / ("retrieval-" + std::to_string(port) + ".err"),
                    std::map<std::string, std::string>{{"HOME", stateDir.parent_path().string()},
                                                       {"BREVON_KB_RESOURCES", library.string()}});
            },
            port_);
    }
    std::uint16_t port() const { return port_; }
    std::string errorLog() const { return process_->errorLog(); }
    testing::CurlReply post(const std::string& path, const Json& body) const {
        return testing::httpCall(port_, "POST", path, std::string(kKey), body.dump());
    }
    // Asks for an orderly stop and blocks until the process has ended. The tests expect 0 from it,
    // so a server that dies of the signal itself fails them.
    int terminate() {
        process_->signal(SIGTERM);
        return process_->wait();
    }

private:
    std::uint16_t port_ = 0;
    std::unique_ptr<testing::ServerProcess> process_;
};

// Four tokens keep the generation short. The tests look at the audited prompt and not at the
// generated text, so the answer may be anything.
Json chatBody(const std::string& model, const std::string& question) {
    return Json{{"model", model},
                {"messages", Json::array({Json{{"role", "user"}, {"content", question}}})},
                {"max_tokens", 4},
                {"temperature", 1.0},
                {"seed", 7}};
}

// The "prompt" of the last audit record.
std::string lastAuditedPrompt(const fs::path& stateDir) {
    // Reads the file afresh on each call and keeps the last line that isn't empty, so it must be
    // called right after the request in question. At least one record has to exist, because an
    // empty string is not valid JSON. A record without a prompt gives an empty string, which then
    // fails the comparisons in the tests.
    std::istringstream lines(testing::readTextFile(stateDir / "audit.jsonl"));
    std::string last;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) last = line;
    }
    const Json record = Json::parse(last);
    return record.contains("prompt") ? record["prompt"].get<std::string>() : std::string();
}

// The bundle and the library are built once and shared by the tests of this suite, which only read
// them. The state directory belongs to a single test, so no audit record carries over from one to
// the next.
class ServeRetrievalTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        fixtures_ = new testing::TempDir();
        bundle_ = testing::writeTinyBundle(fixtures_->path() / "BrevonAI").bundlePath;
        chunks_ = testing::strikeLibraryChunks(8);
        // A false result means the library could not be written. It is kept here and turned into a
        // skip by SetUp() for each test.
        haveLibrary_ = testing::writeModelLibrary(fixtures_->path() / "kb", chunks_);
    }
    static void TearDownTestSuite() {
        delete fixtures_;
        fixtures_ = nullptr;
    }

    void SetUp() override {
        if (!haveLibrary_) GTEST_SKIP() << "WordPiece vocabulary fixture missing";
        stateDir = dir / "state";
        testing::writeTextFile(stateDir / "admin.secret", "admin-pw");
        // The logging mode is stored before the daemon starts, because the test bodies construct
        // it after SetUp(). lastAuditedPrompt() depends on this mode: it needs the prompt text in
        // the audit record.
        state::ServerStateStore store(stateDir);
        state::UpdateLoggingSettingsRequest logging;
        logging.mode = state::AuditLogMode::audit;
        store.updateLogging(logging);
    }

    static fs::path library() { return fixtures_->path() / "kb"; }

    static testing::TempDir* fixtures_;
    static fs::path bundle_;
    static std::vector<testing::LibraryChunk> chunks_;
    static bool haveLibrary_;
    testing::TempDir dir;
    fs::path stateDir;
};

testing::TempDir* ServeRetrievalTest::fixtures_ = nullptr;
fs::path ServeRetrievalTest::bundle_;
std::vector<testing::LibraryChunk> ServeRetrievalTest::chunks_;
bool ServeRetrievalTest::haveLibrary_ = false;

TEST_F(ServeRetrievalTest, OnlyTheRetrievalAliasesOfChatCompletionsGetLibraryFacts) {
    RetrievalDaemon daemon(bundle_, stateDir, library());
    ASSERT_EQ(testing::httpCall(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();
    // The words of a chunk, asked as a question.
    const std::string question = "What does report 2 say on the general strike in the textile mills?";

    for (const char* alias : {"brevon-app-rag", "brevon-app-rag-nosoft"}) {
        SCOPED_TRACE(alias);
        const testing::CurlReply reply = daemon.post("/v1/chat/completions", chatBody(alias, question));
        ASSERT_EQ(reply.status, 200) << reply.body << daemon.errorLog();
        const std::string prompt = lastAuditedPrompt(stateDir);
        // rfind with position 0 can match at index 0 alone, so this is a prefix test that doesn't
        // search the rest of a long prompt.
        EXPECT_EQ(prompt.rfind("user: /no_think\nLibrary facts \u2014", 0), 0u) << prompt;
        EXPECT_NE(prompt.find("\n1. Title "), std::string::npos) << prompt;
        EXPECT_NE(prompt.find(" on the general strike in the textile mills."), std::string::npos) << prompt;
        // The question must come last and unchanged, after a blank line, so the facts go in front
        // of it and don't replace or reword it.
        EXPECT_TRUE(prompt.ends_with("\n\n" + question)) << prompt;
    }

    // The counter-check on the same route: another alias with the same question must leave the
    // prompt as it was. Equality is used here, since a search for the facts heading would miss
    // other additions.
    const testing::CurlReply plain = daemon.post("/v1/chat/completions", chatBody("brevon", question));
    ASSERT_EQ(plain.status, 200) << plain.body;
    EXPECT_EQ(lastAuditedPrompt(stateDir), "user: " + question);

    // Here the alias is a retrieval one but the route is not, which shows that both have to match
    // before facts are added. The body takes the form of the Ollama API: the limit moves from
    // max_tokens to options.num_predict, and streaming is switched off to get one JSON reply.
    Json ollama = chatBody("brevon-app-rag", question);
    ollama.erase("max_tokens");
    ollama["stream"] = false;
    ollama["options"] = {{"num_predict", 4}, {"temperature", 1.0}, {"seed", 7}};
    const testing::CurlReply viaOllama = daemon.post("/api/chat", ollama);
    ASSERT_EQ(viaOllama.status, 200) << viaOllama.body;
    EXPECT_EQ(lastAuditedPrompt(stateDir), "user: " + question);

    const std::string log = daemon.errorLog();
    EXPECT_NE(log.find("KB static assets loaded: chunks=8"), std::string::npos) << log;
    EXPECT_NE(log.find("embedder + reranker lazy-loaded ms="), std::string::npos) << log;
    // Finding nothing is the wanted result: the question may stand in the audit log, which this
    // fixture switches on, but not in the error log.
    EXPECT_EQ(log.find(question), std::string::npos) << "the question reached the log";
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(ServeRetrievalTest, WithoutALibraryTheRequestGoesOnWithoutFacts) {
    RetrievalDaemon daemon(bundle_, stateDir, dir / "no-library");
    ASSERT_EQ(testing::httpCall(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();
    // The question is the exact text of a fixture chunk, so it would be an easy hit if a library
    // were there. It is sent twice to show that the second request does not repeat the search for
    // the root.
    const std::string question = chunks_[2].text;
    for (int i = 0; i < 2; ++i) {
        const testing::CurlReply reply = daemon.post("/v1/chat/completions", chatBody("brevon-app-rag", question));
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(lastAuditedPrompt(stateDir), "user: " + question);
    }
    const std::string log = daemon.errorLog();
    const std::string rootLine = "KB root not found; brevon-app-rag will return unavailable";
    ASSERT_NE(log.find(rootLine), std::string::npos) << log;
    // Searches again from one character past the first hit, so finding nothing means the line
    // occurs exactly once. The ASSERT above is needed for this: without a first hit, npos + 1
    // wraps to 0 and the check would pass on a log that lacks the line.
    EXPECT_EQ(log.find(rootLine, log.find(rootLine) + 1), std::string::npos) << "the root was searched again";
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST(ServeRetrievalOverloadTest, ARequestRefusedByTheGateRetrievesNothing) {
    testing::TempDir dir;
    // A library without model folders: a retrieval that runs writes "dense embed failed" at error level, which
    // the daemon writes at its warning level too (audit logging is off).
    testing::IVFPQContent index = testing::IVFPQContent::encode(std::vector<std::vector<float>>(6, {1.0f, 0.0f}),
                                                                {{1.0f, 0.0f}}, {1.0f, 0.0f}, 1, 1);
    testing::writeFullLibrary(dir / "kb" / "full", testing::strikeLibraryChunks(6), index);
    // The scripted engine takes 1500 ms for its piece, which leaves time to send a second request
    // while the first one runs. With both limits at 1, that one running request is enough for the
    // next to be refused.
    testing::FakeServeHost host(dir / "state",
                                {{"BREVON_FAKE_PIECES", R"(["slow"])"},
                                 {"BREVON_FAKE_PIECE_DELAY_MS", "1500"},
                                 {"BREVON_KB_RESOURCES", (dir / "kb").string()}},
                                {"--max-concurrency", "1", "--max-queue-depth", "1"});
    const std::string rag = chatBody("brevon-app-rag", "What caused the general strike in the mills?").dump();
    // launch::async forces a thread of its own; a deferred task would not start before get() and
    // the slot would stay free. The future is declared after the host, so on an early return its
    // destructor waits for the request before the host goes away.
    auto running = std::async(
        std::launch::async, [&] { return host.call("POST", "/v1/chat/completions", chatBody("brevon", "Hi").dump()); });
    // Polls for up to 200 x 20 ms, about 4 seconds plus the time of the calls, until the first
    // request holds the slot. Sending the second one earlier could let it take the slot itself.
    for (int attempt = 0; attempt < 200 && host.concurrency()["inFlight"] != 1; ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(host.concurrency()["inFlight"], 1);
    const testing::CurlReply refused = host.call("POST", "/v1/chat/completions", rag);
    EXPECT_EQ(refused.status, 503) << refused.body;
    // Neither the start line nor the failure line may be there, so the gate has to decide before
    // retrieval begins.
    EXPECT_EQ(host.errorLog().find("[RAG] retrieve start"), std::string::npos) << host.errorLog();
    EXPECT_EQ(host.errorLog().find("[RAG] dense embed failed"), std::string::npos) << host.errorLog();
    // Waiting for the first request frees the slot, so this must come before the next call.
    EXPECT_EQ(running.get().status, 200);

    // The same body is now admitted. It shows that the failure line does appear once retrieval
    // runs, which gives the earlier check for its absence a meaning, and that a failed retrieval
    // still ends in a 200.
    const testing::CurlReply admitted = host.call("POST", "/v1/chat/completions", rag);
    EXPECT_EQ(admitted.status, 200) << admitted.body;
    EXPECT_NE(host.errorLog().find("error: [RAG] dense embed failed"), std::string::npos) << host.errorLog();
}

}  // namespace
}  // namespace brevon::serve
