// The inference routes of the real serve configuration, with a scripted engine in place of the model
// (brevon-serve-fake), driven over 127.0.0.1 with libcurl, raw sockets and the official Node clients.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "support/crypto/crypto.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;
using testing::FakeServeHost;

// gtest builds a new fixture object for each test, so no state file carries over from one test to
// the next. dir must stay declared before stateDir, because stateDir's initializer reads it.
class InferenceRoutesTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(stateDir); }
    testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
};

// Builds a chat request with one user message. extra is pasted in raw after the messages array, so
// it must start with a comma: chatBody(R"(,"stream":true)") ends in ...}],"stream":true}. content
// is not escaped either, so a quote or backslash in it would break the JSON.
std::string chatBody(const std::string& extra = "", const std::string& content = "Hello there") {
    return R"({"messages":[{"role":"user","content":")" + content + R"("}])" + extra + "}";
}

// The data lines of a server-sent-event body.
std::vector<std::string> events(const std::string& body) {
    std::vector<std::string> result;
    std::size_t start = 0;
    // Example: in "data: a\n\ndata: [DONE]\n\n" the first hit is at 0 and its blank line at 7, so
    // substr(6, 1) gives "a" and the search goes on at 9.
    while ((start = body.find("data: ", start)) != std::string::npos) {
        const std::size_t end = body.find("\n\n", start);
        // Without a closing blank line end is npos. The length is then still larger than what is
        // left, substr cuts it to the end of the body, and the last event is kept.
        result.push_back(body.substr(start + 6, end - start - 6));
        start = end == std::string::npos ? body.size() : end + 2;
    }
    return result;
}

// Parses a newline-delimited JSON body into one value per line. Empty lines are skipped, and a
// last line without a newline still counts, since the end of the body then stands in for it.
std::vector<Json> lines(const std::string& body) {
    std::vector<Json> result;
    std::size_t start = 0;
    while (start < body.size()) {
        std::size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        if (end > start) result.push_back(json::parse(body.substr(start, end - start), "line"));
        // When the body had no final newline this sets start to one past its size, which ends the
        // loop.
        start = end + 1;
    }
    return result;
}

// Polls ready about every 10 ms until it holds or the limit has passed. ready runs at least once
// and a true result returns without sleeping. The time is checked only between calls, so a slow
// ready, such as one that makes an HTTP call, can stretch the wait beyond the limit. The steady
// clock keeps a change of the system time from shortening or extending it.
template <class Ready>
bool eventually(Ready ready, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A version 4 UUID in upper case: the third group starts with the version digit 4, the fourth with
// a variant digit 8, 9, A or B. Lower-case hex digits do not match.
const std::regex kCompletionID("chatcmpl-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
// UTC with exactly three fraction digits; a time without a fraction or with microseconds fails the
// match.
const std::regex kMilliseconds(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");

TEST_F(InferenceRoutesTest, JSONAnswersStreamsAndLinesHaveTheProtocolShapes) {
    // Of these five pieces the first three form the reasoning block, and the newlines after it are
    // dropped. Two visible fragments remain, "Hi" and " there/now", and the chunk and line counts
    // below follow from them.
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", R"(["<think>","plan it","</think>","\n\nHi"," there/now"])"}});
    host.setAuditMode("privacy");

    // One JSON answer; the reasoning block is split off; an absent model is answered with the snapshot alias.
    const auto before = std::chrono::system_clock::now();
    auto reply = host.call("POST", "/v1/chat/completions", chatBody());
    ASSERT_EQ(reply.status, 200) << reply.body << host.errorLog();
    const Json answer = reply.json();
    EXPECT_TRUE(std::regex_match(answer["id"].get<std::string>(), kCompletionID)) << answer;
    EXPECT_EQ(answer["object"], "chat.completion");
    // before is cut to whole seconds and taken ahead of the request, so the difference is normally
    // 0 or slightly above. The 5 seconds leave room for a slow machine.
    EXPECT_NEAR(answer["created"].get<double>(),
                std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
    EXPECT_EQ(answer["model"], "brevon-p5-0123abcd");
    // Comparing the dumped text, not single members, also pins the order of the keys and shows
    // that no further member was added.
    EXPECT_EQ(answer["choices"].dump(),
              R"([{"index":0,"message":{"role":"assistant","content":"Hi there/now"},"finish_reason":"stop"}])");
    // "You are the test host.\nHello there" is 7 words; "Hi there/now" 2.
    EXPECT_EQ(answer["usage"].dump(), R"({"prompt_tokens":7,"completion_tokens":2,"total_tokens":9})");

    // Server-sent events: role chunk, one chunk per visible fragment, the final {} chunk, [DONE].
    long status = 0;
    std::map<std::string, std::string> headers;
    const std::string sse =
        testing::streamedCall(host.port(), "/v1/chat/completions", host.key(),
                              chatBody(R"(,"stream":true,"model":"brevon-app")"), std::nullopt, &status, &headers);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(headers["content-type"], "text/event-stream");
    EXPECT_EQ(headers["cache-control"], "no-cache");
    const auto data = events(sse);
    // 1 role chunk + 2 fragments + 1 final chunk + [DONE] = 5. This has to be an ASSERT, because
    // chunks[0] to chunks[3] are indexed below without another check.
    ASSERT_EQ(data.size(), 5u) << sse;
    EXPECT_EQ(data.back(), "[DONE]");
    std::vector<Json> chunks;
    // The bound i + 1 < size leaves out the last event, since [DONE] is not JSON and cannot be
    // parsed.
    for (std::size_t i = 0; i + 1 < data.size(); ++i) chunks.push_back(json::parse(data[i], "event"));
    // A client joins the chunks of one answer by id, so id and created must not change between
    // them. The model is the alias from the request here, not the snapshot alias used when the
    // request names none.
    for (const auto& chunk : chunks) {
        EXPECT_EQ(chunk["id"], chunks[0]["id"]);
        EXPECT_EQ(chunk["created"], chunks[0]["created"]);
        EXPECT_EQ(chunk["model"], "brevon-app");
        EXPECT_EQ(chunk["object"], "chat.completion.chunk");
    }
    EXPECT_TRUE(std::regex_match(chunks[0]["id"].get<std::string>(), kCompletionID));
    EXPECT_EQ(chunks[0]["choices"].dump(), R"([{"index":0,"delta":{"role":"assistant"}}])");
    EXPECT_EQ(chunks[1]["choices"].dump(), R"([{"index":0,"delta":{"content":"Hi"}}])");
    EXPECT_EQ(chunks[2]["choices"].dump(), R"([{"index":0,"delta":{"content":" there/now"}}])");
    EXPECT_EQ(chunks[3]["choices"].dump(), R"([{"index":0,"delta":{},"finish_reason":"stop"}])");
    // Parsing turns "\/" back into "/", so the escaping can only be seen in the raw body.
    EXPECT_NE(sse.find(R"(" there\/now")"), std::string::npos);  // "/" written as "\/"

    // /api/chat streams NDJSON by default; the final line has no message.
    headers.clear();
    const std::string ndjson =
        testing::streamedCall(host.port(), "/api/chat", host.key(), chatBody(), std::nullopt, &status, &headers);
    EXPECT_EQ(headers["content-type"], "application/x-ndjson");
    const auto chatLines = lines(ndjson);
    // Two fragments and the final line make 3. Unlike the server-sent events, this stream has no
    // opening line that carries just the role.
    ASSERT_EQ(chatLines.size(), 3u) << ndjson;
    EXPECT_EQ(chatLines[0]["message"].dump(), R"({"role":"assistant","content":"Hi"})");
    EXPECT_EQ(chatLines[0]["done"], false);
    // The counts and the reason belong to the final line; a client that found them earlier could
    // take the answer for finished.
    EXPECT_FALSE(chatLines[0].contains("done_reason") || chatLines[0].contains("eval_count"));
    EXPECT_TRUE(std::regex_match(chatLines[0]["created_at"].get<std::string>(), kMilliseconds));
    EXPECT_FALSE(chatLines[2].contains("message"));
    EXPECT_EQ(chatLines[2]["done"], true);
    EXPECT_EQ(chatLines[2]["done_reason"], "stop");
    EXPECT_EQ(chatLines[2]["prompt_eval_count"], 7);
    EXPECT_EQ(chatLines[2]["eval_count"], 2);
    for (const auto& line : chatLines) EXPECT_FALSE(line.contains("total_duration"));

    // "stream": false gives one object.
    auto whole = host.call("POST", "/api/chat", chatBody(R"(,"stream":false)"));
    ASSERT_EQ(whole.status, 200) << whole.body;
    EXPECT_EQ(whole.json()["message"].dump(), R"({"role":"assistant","content":"Hi there/now"})");
    EXPECT_EQ(whole.json()["done"], true);
    EXPECT_FALSE(whole.json().contains("total_duration"));

    // /api/generate: fragments in `response`, the final line's `response` empty.
    const auto generateLines =
        lines(testing::streamedCall(host.port(), "/api/generate", host.key(), R"({"prompt":"Hello there"})"));
    ASSERT_EQ(generateLines.size(), 3u);
    EXPECT_EQ(generateLines[1]["response"], " there/now");
    EXPECT_EQ(generateLines[2]["response"], "");
    EXPECT_EQ(generateLines[2]["done"], true);

    // Every success left its record, and the key counted each request.
    EXPECT_EQ(host.generationRecords().size(), 5u);
    EXPECT_EQ(host.keyRecord()["totalRequests"], 5);
}

TEST_F(InferenceRoutesTest, AGenerationWithoutVisibleTextStillClosesTheStream) {
    // The reasoning block is never closed, so the whole output counts as reasoning and no content
    // chunk is sent. That leaves the role chunk, the final chunk and [DONE], 3 events in all.
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", R"(["<think>","only thoughts"])"}});
    // The audit mode stores the response text, which lets the test below see that the hidden
    // reasoning did not reach the record.
    host.setAuditMode("audit");
    const auto data =
        events(testing::streamedCall(host.port(), "/v1/chat/completions", host.key(), chatBody(R"(,"stream":true)")));
    ASSERT_EQ(data.size(), 3u);
    EXPECT_EQ(json::parse(data[0], "event")["choices"][0]["delta"].dump(), R"({"role":"assistant"})");
    EXPECT_EQ(json::parse(data[1], "event")["choices"][0].dump(), R"({"index":0,"delta":{},"finish_reason":"stop"})");
    EXPECT_EQ(data[2], "[DONE]");
    const auto records = host.generationRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["response"], "");
    EXPECT_EQ(records[0]["status"], 200);
}

// A body that does not parse and a model name that is not known are turned down before the request
// asks for a slot. Such calls are neither recorded nor counted against the key, even in the audit
// mode, which stores the most. Model names are matched exactly, so a different letter case or a
// trailing blank makes a name unknown.
TEST_F(InferenceRoutesTest, RefusalsBeforeTheQueueLeaveNoTrace) {
    FakeServeHost host(stateDir, {});
    host.setAuditMode("audit");
    struct Case {
        const char* name;
        const char* path;
        std::string body;
        long status;
        const char* code;  // "" for none
    } cases[] = {
        {"not JSON", "/v1/chat/completions", "{", 400, ""},
        {"content parts", "/v1/chat/completions",
         R"({"messages":[{"role":"user","content":[{"type":"text","text":"x"}]}]})", 400, ""},
        {"letter case", "/v1/chat/completions", chatBody(R"(,"model":"Brevon")"), 400, "model_not_found"},
        {"trailing blank", "/api/chat", chatBody(R"(,"model":"brevon ")"), 400, "model_not_found"},
        {"unknown on generate", "/api/generate", R"({"prompt":"x","model":"gpt-4"})", 400, "model_not_found"},
    };
    for (const auto& c : cases) {
        auto reply = host.call("POST", c.path, c.body);
        EXPECT_EQ(reply.status, c.status) << c.name << reply.body;
        EXPECT_EQ(reply.errorCode(), c.code) << c.name;
        EXPECT_EQ(reply.json()["error"]["type"], "invalid_request_error") << c.name;
    }
    EXPECT_EQ(host.call("POST", "/v1/chat/completions", chatBody(R"(,"model":"Brevon")")).json()["error"]["message"],
              "Unknown model 'Brevon'. Use /v1/models for supported aliases.");
    // Six refused calls have been made by now, the five cases and the one for the message text,
    // and both totals are still at zero.
    EXPECT_TRUE(host.generationRecords().empty());
    EXPECT_EQ(host.keyRecord()["totalRequests"], 0);

    // An empty model name is accepted and echoed, in the answer and the record.
    auto empty = host.call("POST", "/v1/chat/completions", chatBody(R"(,"model":"")"));
    ASSERT_EQ(empty.status, 200) << empty.body;
    EXPECT_EQ(empty.json()["model"], "");
    ASSERT_EQ(host.generationRecords().size(), 1u);
    EXPECT_EQ(host.generationRecords()[0]["model"], "");
    // The two fields are separate: model holds the name as the client sent it, modelVersion the
    // alias of the running snapshot.
    EXPECT_EQ(host.generationRecords()[0]["modelVersion"], "brevon-p5-0123abcd");

    // The model lists of a running snapshot.
    auto models = host.call("GET", "/v1/models").json();
    std::vector<std::string> ids;
    for (const auto& model : models["data"]) ids.push_back(model["id"]);
    // Comparing whole vectors checks the order too. A daemon without a loaded model lists three
    // names; here the snapshot alias and the brevon-app names come on top.
    EXPECT_EQ(ids,
              (std::vector<std::string>{"brevon", "brevon-latest-visible", "brevon-p5-0123abcd", "brevon-vantrel-8b",
                                        "brevon-app", "brevon-app-rag", "brevon-app-nosoft", "brevon-app-rag-nosoft"}));
    auto tags = host.call("GET", "/api/tags").json()["models"][0];
    EXPECT_EQ(tags["name"], "brevon-p5-0123abcd");
    // The digest is longer than the alias shows: brevon-p5-0123abcd carries its first eight
    // characters.
    EXPECT_EQ(tags["digest"], "0123abcd0123abcd");
}

TEST_F(InferenceRoutesTest, WithoutAModelTheGeneratingRoutesAnswer503) {
    // This daemon has no engine at all, unlike the fake host of the other tests. The development
    // option lets the calls through without a key, so the 503 comes from the absent model and not
    // from the key check.
    testing::ServeDaemon daemon(stateDir, {"--allow-unauthenticated-local-dev"});
    auto chat = daemon.call("POST", "/v1/chat/completions", std::nullopt, chatBody());
    EXPECT_EQ(chat.status, 503);
    EXPECT_EQ(chat.json()["error"].dump(),
              R"({"message":"Model not loaded (--skip-model-load was set).","type":"server_error"})");
    for (const char* path : {"/api/chat", "/api/generate"}) {
        // One body serves both routes, with messages for /api/chat and prompt for /api/generate.
        // The list holds no user message, yet the answer is 503 and not 400, so the absent model
        // is reported first.
        auto reply = daemon.call("POST", path, std::nullopt, R"({"messages":[],"prompt":""})");
        EXPECT_EQ(reply.status, 503);
        EXPECT_EQ(reply.json()["error"].dump(), R"({"message":"Model not loaded.","type":"server_error"})");
    }
    // The slot counters belong to a loaded model, so this route answers 503 as well.
    EXPECT_EQ(daemon.call("GET", "/admin/concurrency").status, 503);
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(InferenceRoutesTest, OverloadIsA503BeforeAnyStreamAndPlanErrorsAreReal400s) {
    // The one piece takes 1500 ms, and the three refused calls below must all be made within that
    // time. A queue depth of 1 leaves no room to wait while one request runs: the second request
    // is refused at once, so the running one counts towards the depth.
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", R"(["slow"])"}, {"BREVON_FAKE_PIECE_DELAY_MS", "1500"}},
                       {"--max-concurrency", "1", "--max-queue-depth", "1"});
    host.setAuditMode("privacy");
    // The future's destructor waits for the thread. As running is declared after host, the host
    // outlives the call even if a failed ASSERT leaves the test early.
    auto running =
        std::async(std::launch::async, [&] { return host.call("POST", "/v1/chat/completions", chatBody()); });
    // Without this wait the next call could reach the slot first, and the one in the background
    // would be refused in its place.
    ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 1; }));
    auto json = host.call("POST", "/v1/chat/completions", chatBody());
    EXPECT_EQ(json.status, 503);
    EXPECT_EQ(json.errorCode(), "server_overloaded");
    EXPECT_EQ(json.headers["retry-after"], "1");
    for (const char* path : {"/v1/chat/completions", "/api/chat"}) {
        long status = 0;
        std::map<std::string, std::string> headers;
        const std::string body = testing::streamedCall(host.port(), path, host.key(), chatBody(R"(,"stream":true)"),
                                                       std::nullopt, &status, &headers);
        // A status can no longer be changed once a stream has begun, so the slot has to be decided
        // before the first byte is sent. Otherwise the client would see a 200 with an error
        // inside.
        EXPECT_EQ(status, 503) << path;
        EXPECT_EQ(headers["retry-after"], "1") << path;
        EXPECT_NE(body.find("server_overloaded"), std::string::npos) << body;
    }
    // Waiting for the slow request also frees the slot; the call below would otherwise meet the
    // overload answer and not the 400.
    EXPECT_EQ(running.get().status, 200);

    // A streamed conversation without a user message is a 400 body, not a 200 stream.
    long status = 0;
    const std::string refused =
        testing::streamedCall(host.port(), "/v1/chat/completions", host.key(),
                              R"({"stream":true,"messages":[{"role":"system","content":"S"}]})", std::nullopt, &status);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(json::parse(refused, "body")["error"]["message"], "messages[] must contain at least one user message");

    const auto records = host.generationRecords();
    // 1 finished request + 3 overloads + 1 refused conversation = 5. Both kinds of refusal are
    // recorded here, unlike those for a bad body or an unknown model.
    ASSERT_EQ(records.size(), 5u);
    int overloaded = 0;
    // The overloads are counted by status and not by position, because the slow request that began
    // first is recorded only after it has ended.
    for (const auto& record : records) {
        if (record["status"] == 503) {
            EXPECT_EQ(record["errorCode"], "server_overloaded");
            ++overloaded;
        }
    }
    EXPECT_EQ(overloaded, 3);
    EXPECT_EQ(records.back()["status"], 400);
    EXPECT_FALSE(records.back().contains("errorCode"));
    // Of the five recorded requests only the one that generated something is counted on the key.
    EXPECT_EQ(host.keyRecord()["totalRequests"], 1);
}

// A raw connection that sends one request and can then be closed or left unread.
class RawClient {
public:
    // Connects to the loopback address. A receiveBuffer of 0 keeps the system's default size; a
    // small one makes a client that stops reading hold up the sender sooner.
    RawClient(std::uint16_t port, int receiveBuffer = 0) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Set before connect, because the TCP handshake settles the window scaling from the buffer
        // size.
        if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // gtest's ASSERT macros contain a return statement that does not compile in a constructor,
        // so this records a failure and lets the test go on.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    }
    ~RawClient() { close(); }
    // Writes one complete HTTP request by hand and does not wait for the answer, so the caller
    // decides whether to read or to hang up. MSG_NOSIGNAL turns a broken connection into an error
    // result, where SIGPIPE would end the whole test program. A failed ASSERT leaves only this
    // method, not the calling test.
    void post(const std::string& path, const std::string& key, const std::string& body) {
        const std::string request =
            "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + key +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        ASSERT_EQ(::send(fd_, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }
    // Makes a single recv, which blocks until some bytes arrive and returns at most 4096 of them.
    // An empty string means that the peer closed or that the read failed; the two are not told
    // apart.
    std::string readSome() {
        char buffer[4096];
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    // Setting fd_ to -1 makes a second call harmless. The destructor runs after an explicit close,
    // and by then the same descriptor number may belong to another file.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

TEST_F(InferenceRoutesTest, AClientThatGoesAwayFreesItsSlotAndIsChargedForWhatWasProduced) {
    constexpr auto kDelay = 300ms;
    // The engine repeats one word every 300 ms and does not stop by itself, so in the cases below
    // it is the closed connection that ends the generation.
    FakeServeHost host(stateDir,
                       {{"BREVON_FAKE_PIECES", R"(["word "])"},
                        {"BREVON_FAKE_REPEAT", "1"},
                        {"BREVON_FAKE_PIECE_DELAY_MS", std::to_string(kDelay.count())}},
                       {"--max-concurrency", "1", "--max-queue-depth", "3"});
    host.setAuditMode("privacy");
    struct Case {
        const char* name;
        const char* path;
        std::string body;
    } cases[] = {
        {"JSON client closes", "/v1/chat/completions", chatBody()},
        {"streamed client closes", "/v1/chat/completions", chatBody(R"(,"stream":true)")},
        {"NDJSON client closes", "/api/generate", R"({"prompt":"Hello there"})"},
    };
    std::int64_t completionTokens = 0;
    std::size_t records = 0;
    for (const auto& c : cases) {
        RawClient client(host.port());
        client.post(c.path, host.key(), c.body);
        ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 1; })) << c.name;
        // 2 * 300 + 50 = 650 ms, long enough for two words to be produced before the client hangs
        // up. The token check below relies on these two.
        std::this_thread::sleep_for(kDelay * 2 + 50ms);
        client.close();
        const auto closedAt = std::chrono::steady_clock::now();
        ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 0; })) << c.name;
        // The limit is 300 + 250 = 550 ms: the generation may run for about one more word after
        // the close, but not much longer.
        EXPECT_LT(std::chrono::steady_clock::now() - closedAt, kDelay + 250ms) << c.name;
        // A free slot does not prove that the record has been written yet, so the record is waited
        // for separately.
        ASSERT_TRUE(eventually([&] { return host.generationRecords().size() == records + 1; })) << c.name;
        const Json record = host.generationRecords().back();
        ++records;
        // The client is gone and sees no status; the 500 exists for the record, which marks the
        // generation as failed.
        EXPECT_EQ(record["status"], 500) << c.name;
        EXPECT_EQ(record["errorCode"], "generation_failed") << c.name;
        const Json key = host.keyRecord();
        // The key holds a running total, so the sum after the previous case is subtracted to get
        // this case's tokens. At least 2 are expected from the 650 ms.
        EXPECT_GE(key["completionTokens"].get<std::int64_t>() - completionTokens, 2) << c.name;
        completionTokens = key["completionTokens"];
    }
    // Requests that were broken off count like finished ones once they have generated something.
    EXPECT_EQ(host.keyRecord()["totalRequests"], 3);

    // A queued request whose client left never runs.
    auto first = std::async(std::launch::async,
                            [&] { return host.call("POST", "/v1/chat/completions", chatBody(R"(,"max_tokens":3)")); });
    ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 1; }));
    {
        // The inner block ends as soon as the request is seen in the queue, and the destructor
        // then closes the connection while the first request still runs.
        RawClient queued(host.port());
        queued.post("/v1/chat/completions", host.key(), chatBody(R"(,"max_tokens":3)"));
        ASSERT_TRUE(eventually([&] { return host.concurrency()["queued"] == 1; }));
    }
    ASSERT_TRUE(eventually([&] { return host.concurrency()["queued"] == 0; }));
    EXPECT_EQ(first.get().status, 200);
    // 3 broken-off requests + the first one here = 4. Had the abandoned request run as well, the
    // total would be 5.
    EXPECT_EQ(host.concurrency()["totalCompleted"], 4);
}

TEST_F(InferenceRoutesTest, AStreamedClientThatStopsReadingIsCutAfterTheWriteTimeout) {
    const std::string piece(4000, 'x');
    // The C++ text "\\n" becomes \n in the JSON list, which the JSON parser then turns into a
    // newline. Long pieces without any delay fill the socket buffers quickly, and the write
    // timeout is 400 ms.
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", "[\"\\n\\n" + piece + "\"]"},
                                  {"BREVON_FAKE_REPEAT", "1"},
                                  {"BREVON_FAKE_WRITE_TIMEOUT_MS", "400"}});
    host.setAuditMode("privacy");
    RawClient client(host.port(), 4096);
    client.post("/v1/chat/completions", host.key(), chatBody(R"(,"stream":true)"));
    // Reading once shows that the stream had really begun, so what follows is a stalled reader and
    // not a request that never started.
    EXPECT_FALSE(client.readSome().empty());
    // Nothing more is read: the socket buffers fill, a write times out, the slot is freed.
    ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 0; }, 10s));
    ASSERT_TRUE(eventually([&] { return host.generationRecords().size() == 1; }));
    EXPECT_EQ(host.generationRecords()[0]["errorCode"], "generation_failed");
    EXPECT_GT(host.keyRecord()["completionTokens"].get<std::int64_t>(), 0);
}

TEST_F(InferenceRoutesTest, AuditModesRecordWhatWasSent) {
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", R"(["Alpha."," Beta"])"}});
    // The stored prompt is the role, a colon and the content. It leaves out the host's own system
    // text, although promptTokens counts that too: 5 + 2 = 7 words.
    const std::string prompt = "user: Hello there";
    struct Case {
        const char* mode;
        std::function<void(const Json&)> check;
    } cases[] = {
        {"privacy",
         [](const Json& r) {
             EXPECT_FALSE(r.contains("prompt") || r.contains("response") || r.contains("promptHash"));
         }},
        {"hash",
         [&](const Json& r) {
             // The hashes are taken over the same texts that the audit mode stores, so records of
             // the two modes can be matched with each other.
             EXPECT_EQ(r["promptHash"], crypto::sha256Hex(prompt));
             EXPECT_EQ(r["responseHash"], crypto::sha256Hex("Alpha. Beta"));
             EXPECT_FALSE(r.contains("prompt"));
         }},
        {"audit",
         [&](const Json& r) {
             EXPECT_EQ(r["prompt"], prompt);
             EXPECT_EQ(r["response"], "Alpha. Beta");
         }},
    };
    for (const auto& c : cases) {
        // The mode is switched on the running host and applies to the next request; no restart is
        // needed between the cases.
        host.setAuditMode(c.mode);
        const std::string body =
            testing::streamedCall(host.port(), "/api/chat", host.key(), chatBody(R"(,"model":"brevon-app-nosoft")"));
        std::string sent;
        // The final line has no message member, so only the fragments are joined.
        for (const auto& line : lines(body)) {
            if (line.contains("message")) sent += line["message"]["content"].get<std::string>();
        }
        EXPECT_EQ(sent, "Alpha. Beta") << c.mode;
        const Json record = host.generationRecords().back();
        EXPECT_EQ(record["status"], 200) << c.mode;
        EXPECT_EQ(record["endpoint"], "/api/chat");
        EXPECT_EQ(record["model"], "brevon-app-nosoft");
        EXPECT_EQ(record["apiKeyID"], host.keyID());
        EXPECT_EQ(record["promptTokens"], 7);  // "You are the test host.\nHello there" in words
        c.check(record);
    }
    // With this mode no record is written, but the key still counts the request: 3 cases + 1 = 4.
    host.setAuditMode("none");
    const std::size_t before = host.generationRecords().size();
    ASSERT_EQ(host.call("POST", "/v1/chat/completions", chatBody()).status, 200);
    EXPECT_EQ(host.generationRecords().size(), before);
    EXPECT_EQ(host.keyRecord()["totalRequests"], 4);
}

TEST_F(InferenceRoutesTest, WithoutAuthenticationRecordsHaveNoKeyAndNothingIsCounted) {
    FakeServeHost host(stateDir, {}, {"--allow-unauthenticated-local-dev"}, false);
    host.setAuditMode("privacy");
    // Uses httpCall directly so that the request goes out without a bearer key, where host.call is
    // for requests that carry the host's key.
    auto reply = testing::httpCall(host.port(), "POST", "/v1/chat/completions", std::nullopt, chatBody());
    ASSERT_EQ(reply.status, 200) << reply.body;
    // at throws on an empty list, so an absent record fails the test where an index would read
    // past the end.
    const Json record = host.generationRecords().at(0);
    EXPECT_FALSE(record.contains("apiKeyID") || record.contains("apiKeyLabel"));
    EXPECT_EQ(record["clientIP"], "127.0.0.1");
}

TEST_F(InferenceRoutesTest, RetrievalAliasesPutLibraryFactsInFrontInsideTheSlot) {
    // The 800 ms retrieval delay is the time in which the second call has to arrive and be
    // refused.
    FakeServeHost host(stateDir,
                       {{"BREVON_FAKE_LIBRARY_FACTS", "Library facts:\n- The river is long."},
                        {"BREVON_FAKE_RETRIEVAL_DELAY_MS", "800"}},
                       {"--max-concurrency", "1", "--max-queue-depth", "1"});
    host.setAuditMode("audit");
    auto rag = std::async(std::launch::async, [&] {
        return host.call("POST", "/v1/chat/completions", chatBody(R"(,"model":"brevon-app-rag")", "How long?"));
    });
    // While retrieval runs, the request holds the only slot.
    ASSERT_TRUE(eventually([&] { return host.concurrency()["inFlight"] == 1; }));
    // The refusal shows the order of work: the slot is taken first and retrieval runs inside it,
    // so slow lookups are limited by the same concurrency setting as generation.
    EXPECT_EQ(host.call("POST", "/v1/chat/completions", chatBody()).errorCode(), "server_overloaded");
    ASSERT_EQ(rag.get().status, 200);
    auto records = host.generationRecords();
    // The refused call was recorded earlier, so back() is the retrieval request. Its user message
    // now reads /no_think, the facts, a blank line and then the question.
    EXPECT_EQ(records.back()["prompt"], "user: /no_think\nLibrary facts:\n- The river is long.\n\nHow long?");

    // Ollama routes never retrieve; without a user message nothing is added.
    ASSERT_EQ(
        host.call("POST", "/api/chat", chatBody(R"(,"model":"brevon-app-rag","stream":false)", "How long?")).status,
        200);
    EXPECT_EQ(host.generationRecords().back()["prompt"], "user: How long?");
    // This alias retrieves too, but there is no user message to hold the facts. The request is
    // refused, and its record shows the conversation unchanged.
    auto noUser = host.call("POST", "/v1/chat/completions",
                            R"({"model":"brevon-app-rag-nosoft","messages":[{"role":"system","content":"S"}]})");
    EXPECT_EQ(noUser.status, 400);
    EXPECT_EQ(host.generationRecords().back()["prompt"], "system: S");
}

// The official Node clients of both protocols, unchanged, chat streamed and not.
TEST_F(InferenceRoutesTest, OpenAIAndOllamaNodeClientsChat) {
    // The packages are looked up in the build tree; if they are not there the test fails with a
    // hint and is not skipped.
    fs::path modules = testing::sourceDir() / "build" / "node-clients" / "node_modules";
    ASSERT_TRUE(fs::exists(modules / "openai") && fs::exists(modules / "ollama"))
        << "run scripts/install-deps to install the Node clients into " << modules;
    FakeServeHost host(stateDir, {{"BREVON_FAKE_PIECES", R"(["Hello"," from"," Node."])"}});
    fs::path script = testing::sourceDir() / "tests" / "BrevonEval" / "serve" / "clients" / "chat.cjs";
    // NODE_PATH lets the script find the packages outside its own directory. The script's error
    // output goes into the same pipe, so the failure message below can show it.
    std::string command = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                          std::to_string(host.port()) + " '" + host.key() + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // Reading goes on to the end of the output before pclose, which waits for the script; 0 means
    // that it ran and exited without an error.
    ASSERT_EQ(::pclose(pipe), 0) << output;
    // Both sides are parsed, so the spacing of the script's output does not matter. The count of 3
    // is one for each word of "Hello from Node."
    EXPECT_EQ(json::parse(output, "node output"), json::parse(R"({
        "openai": {"content": "Hello from Node.", "finish_reason": "stop", "completion_tokens": 3},
        "openaiStream": {"content": "Hello from Node.", "finish_reason": "stop"},
        "ollama": {"content": "Hello from Node.", "done": true, "eval_count": 3},
        "ollamaStream": {"content": "Hello from Node.", "done": true, "eval_count": 3}
    })",
                                                              "expected"))
        << output;
}

}  // namespace
}  // namespace brevon::serve
