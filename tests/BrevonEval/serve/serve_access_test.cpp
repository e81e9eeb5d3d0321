// The access rules of a real daemon: `brevon-server serve --skip-model-load` started as a child process and
// driven over 127.0.0.1 with libcurl.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "support/files/files.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using Daemon = testing::ServeDaemon;
using Reply = testing::CurlReply;
using testing::httpCall;

// A test can start several daemons one after another on the same stateDir, which is how it shows
// what is kept across a restart. dir must be declared first, since stateDir is built from it.
class ServeAccessTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(stateDir); }
    testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
};

TEST_F(ServeAccessTest, KeysAreManagedOverTheAdminAPIAndGuardTheInferenceRoutes) {
    // The file ends in a newline, but the requests below send the key without one, so the daemon
    // has to drop it when it reads the file.
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw-7q\n");
    std::string stateFile = (stateDir / "state.json").string();
    // Declared outside the two blocks because the restarted daemon is tested with keys that the
    // first one issued.
    std::string key;
    std::string readonlyKey;
    {
        Daemon daemon(stateDir);
        std::uint16_t port = daemon.port();
        ASSERT_EQ(httpCall(port, "GET", "/healthz").status, 200) << daemon.errorLog();

        // As long as no key exists, the answer says that none are configured; the code
        // invalid_api_key appears only later, once the store holds keys.
        Reply unconfigured = httpCall(port, "GET", "/v1/models", std::string("brvn_nothing"));
        EXPECT_EQ(unconfigured.status, 401);
        EXPECT_EQ(unconfigured.errorCode(), "api_keys_not_configured");
        EXPECT_EQ(httpCall(port, "POST", "/admin/keys", std::nullopt, "{}").errorCode(), "missing_admin_key");
        // The key sent here is the real one without its last character, so a comparison that
        // accepted a prefix would be caught.
        EXPECT_EQ(httpCall(port, "POST", "/admin/keys", std::string("admin-pw-7"), "{}").errorCode(),
                  "invalid_admin_key");

        // No scopes are given, and the key can still call the inference routes below, so that
        // scope is part of the default. The answer carries the key's full text, which the test
        // keeps for its later calls.
        Reply created = httpCall(port, "POST", "/admin/keys", std::string("admin-pw-7q"), R"({"label":"e2e"})");
        ASSERT_EQ(created.status, 200) << created.body;
        key = created.json()["key"];
        std::string id = created.json()["record"]["id"];
        readonlyKey = httpCall(port, "POST", "/admin/keys", std::string("admin-pw-7q"),
                               R"({"label":"reader","scopes":["readonly"]})")
                          .json()["key"];

        Reply models = httpCall(port, "GET", "/v1/models", key);
        ASSERT_EQ(models.status, 200) << models.body;
        // Without a loaded model there is no snapshot to name, so the list holds just the three
        // fixed names.
        EXPECT_EQ(models.json(), Json::parse(R"({"object":"list","data":[
            {"id":"brevon","object":"model","created":0,"owned_by":"brevon"},
            {"id":"brevon-latest-visible","object":"model","created":0,"owned_by":"brevon"},
            {"id":"brevon-vantrel-8b","object":"model","created":0,"owned_by":"brevon"}]})"));
        Reply tags = httpCall(port, "GET", "/api/tags", readonlyKey);
        ASSERT_EQ(tags.status, 200);
        EXPECT_EQ(tags.json()["models"][0]["digest"], "brevon");
        EXPECT_EQ(tags.json()["models"][0]["details"]["quantization_level"], "1bit");
        std::string modifiedAt = tags.json()["models"][0]["modified_at"];
        EXPECT_TRUE(std::regex_match(modifiedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << modifiedAt;

        // The scope is checked before the model: the readonly key gets 403, while the full key
        // gets 503 for the same body just below.
        Reply refused = httpCall(port, "POST", "/v1/chat/completions", readonlyKey, R"({"messages":[]})");
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.json()["error"]["message"], "This API key does not have the required scope 'inference'.");
        EXPECT_EQ(refused.errorCode(), "insufficient_scope");
        Reply notLoaded = httpCall(port, "POST", "/v1/chat/completions", key, R"({"messages":[]})");
        EXPECT_EQ(notLoaded.status, 503);
        EXPECT_EQ(notLoaded.json()["error"]["message"], "Model not loaded (--skip-model-load was set).");
        EXPECT_EQ(httpCall(port, "POST", "/api/chat", key, R"({"messages":[]})").json()["error"]["message"],
                  "Model not loaded.");

        // Rotation keeps the record and its id but issues a new key text. The old text stops
        // working at once, with no period in which both are valid.
        Reply rotated = httpCall(port, "POST", "/admin/keys/" + id + "/rotate", std::string("admin-pw-7q"));
        ASSERT_EQ(rotated.status, 200);
        std::string oldKey = key;
        key = rotated.json()["key"];
        EXPECT_EQ(httpCall(port, "GET", "/v1/models", oldKey).errorCode(), "invalid_api_key");
        EXPECT_EQ(httpCall(port, "GET", "/v1/models", key).status, 200);

        EXPECT_EQ(httpCall(port, "POST", "/admin/keys/" + id + "/revoke", std::string("admin-pw-7q")).status, 200);
        // A revoked key gets the same code as an unknown one, so the answer does not tell the
        // caller that the key once existed.
        EXPECT_EQ(httpCall(port, "GET", "/v1/models", key).errorCode(), "invalid_api_key");

        Reply badPort = httpCall(port, "PUT", "/admin/network", std::string("admin-pw-7q"), R"({"bindPort":0})");
        EXPECT_EQ(badPort.status, 400);
        EXPECT_EQ(badPort.errorCode(), "invalid_bind_port");

        struct stat info {};
        ASSERT_EQ(::stat(stateFile.c_str(), &info), 0);
        // The mask removes the file type bits: a regular file with mode 0100600 gives 0600,
        // readable and writable by its owner only. The state file holds the key records, so no one
        // else should be able to read it.
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        // The daemon is stopped before its log is searched, so that lines written during shutdown
        // are covered too.
        EXPECT_EQ(daemon.terminate(), 0);
        // key holds the rotated text by now and oldKey the first one, so both are looked for along
        // with the admin key and the reader's key.
        for (const std::string& secret : {std::string("admin-pw-7q"), key, oldKey, readonlyKey}) {
            EXPECT_EQ(daemon.errorLog().find(secret), std::string::npos);
        }
    }
    {
        // The second daemon gets nothing but the state directory, so what it knows about keys
        // comes from the files the first one left there.
        Daemon restarted(stateDir);
        std::uint16_t port = restarted.port();
        Reply keys = httpCall(port, "GET", "/admin/keys", std::string("admin-pw-7q"));
        ASSERT_EQ(keys.status, 200);
        // Two keys were created, and the rotation did not add a third entry. The list keeps the
        // order of creation, with the revoked key first.
        ASSERT_EQ(keys.json().size(), 2u);
        EXPECT_EQ(keys.json()[0]["status"], "revoked");
        EXPECT_EQ(keys.json()[1]["label"], "reader");
        EXPECT_EQ(httpCall(port, "GET", "/v1/models", readonlyKey).status, 200);
        EXPECT_EQ(httpCall(port, "GET", "/v1/models", key).errorCode(), "invalid_api_key");
        EXPECT_EQ(restarted.terminate(), 0);
    }
}

// Each case starts a daemon with its own options and environment, then checks the admin route, the
// model list and the log. An admin key that is only a placeholder counts as none, and blanks
// around a key from the environment are removed before it is used.
TEST_F(ServeAccessTest, StartUpOptionsDecideTheGuards) {
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::map<std::string, std::string> environment;
        long adminStatus;                         // GET /admin/keys with "Bearer the-admin-key"
        std::optional<std::string> modelsBearer;  // for GET /v1/models
        long modelsStatus;
        std::vector<std::string> logged;
        std::vector<std::string> notLogged;
    };
    const std::string noBootstrap =
        "No bootstrap API key supplied. API routes require a key from the persistent key store.";
    const std::string devWarning =
        "--allow-unauthenticated-local-dev is set. This should never be used for a production server.";
    // These two texts are only the beginnings of the log lines; they are searched for with find,
    // so the rest of each line is not checked.
    const std::string optionWarning = "Admin key supplied via --admin-key. This is deprecated";
    const std::string environmentWarning = "Admin key supplied via BREVON_ADMIN_KEY env var. This is deprecated";
    const Case cases[] = {
        {"no admin key", {}, {}, 503, std::nullopt, 401, {noBootstrap}, {optionWarning, environmentWarning}},
        {"admin key option",
         {"--admin-key", "the-admin-key"},
         {},
         200,
         std::nullopt,
         401,
         {optionWarning},
         {environmentWarning}},
        {"admin key environment",
         {},
         {{"BREVON_ADMIN_KEY", "the-admin-key"}},
         200,
         std::nullopt,
         401,
         {environmentWarning},
         {}},
        {"placeholder admin key",
         {"--admin-key", "REPLACE_WITH_ADMIN"},
         {},
         503,
         std::nullopt,
         401,
         {},
         {optionWarning}},
        {"bootstrap key option",
         {"--api-key", "brvn_bootstrap-9z"},
         {},
         503,
         "brvn_bootstrap-9z",
         200,
         {},
         {noBootstrap}},
        {"bootstrap key environment",
         {},
         {{"BREVON_API_KEY", " brvn_bootstrap-9z\n"}},
         503,
         "brvn_bootstrap-9z",
         200,
         {},
         {noBootstrap}},
        {"limits spare loopback clients",
         {"--api-key", "brvn_bootstrap-9z"},
         {{"BREVON_RATE_LIMIT_PER_KEY", "1"}, {"BREVON_RATE_LIMIT_PER_IP", "1"}},
         503,
         "brvn_bootstrap-9z",
         200,
         {},
         {}},
        {"local development",
         {"--allow-unauthenticated-local-dev"},
         {},
         503,
         std::nullopt,
         200,
         {devWarning},
         {noBootstrap}},
    };
    for (const Case& c : cases) {
        // Each case needs a state directory of its own, because keys stored by one daemon would
        // change which guards the next one applies.
        testing::TempDir caseDir;
        Daemon daemon(caseDir / "state", c.arguments, c.environment);
        std::uint16_t port = daemon.port();
        Reply admin = httpCall(port, "GET", "/admin/keys", std::string("the-admin-key"));
        EXPECT_EQ(admin.status, c.adminStatus) << c.name << ": " << daemon.errorLog();
        // 503 means that the admin API is switched off for lack of a key, not that the key sent
        // was wrong.
        if (c.adminStatus == 503) {
            EXPECT_EQ(admin.errorCode(), "admin_api_disabled") << c.name;
        }
        // Three calls are needed for the case with limits of 1: the first would pass in any event,
        // and only the later ones show that loopback clients are not limited.
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(httpCall(port, "GET", "/v1/models", c.modelsBearer).status, c.modelsStatus)
                << c.name << " #" << i;
        }
        EXPECT_EQ(daemon.terminate(), 0) << c.name;
        std::string log = daemon.errorLog();
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
        for (const std::string& line : c.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << c.name;
        EXPECT_EQ(log.find("the-admin-key"), std::string::npos) << c.name;
        // The search leaves out the brvn_ prefix, so a log line that showed just the rest of the
        // key would fail as well.
        EXPECT_EQ(log.find("bootstrap-9z"), std::string::npos) << c.name;
    }
}

// The port a test picks can be taken before the daemon binds it, here by a connection whose local end sits on
// it (as any program's outgoing connection may): that daemon ends on the bind error and another port is
// tried; the neighbour's listener on its own port is never taken for the daemon's. (The test's sockets are
// closed on exec, so the daemon does not inherit them.)
TEST_F(ServeAccessTest, ADaemonWhosePortWasTakenStartsOnAnother) {
    const auto loopback = [](std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        return address;
    };
    files::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in listening = loopback(0);
    socklen_t length = sizeof listening;
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&listening), sizeof listening), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);
    // Overwrites listening with the address in use, which now holds the port the system chose; the
    // connect and the neighbour checks below depend on it.
    ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&listening), &length), 0);

    // Declared outside the callback so that the connection stays open, and the port taken, while
    // the daemon tries to bind.
    files::UniqueFd client;
    std::vector<std::uint16_t> tried;
    std::uint16_t port = 0;
    // The callback is called once for each port that is tried and starts a daemon on it. The port
    // of the daemon that came up is returned in port.
    auto process = testing::startOnFreePort(
        [&](std::uint16_t candidate) {
            tried.push_back(candidate);
            if (tried.size() == 1) {
                // On the first try only, the connection's local end is bound to the candidate
                // port. connect succeeds without an accept, because the listener's backlog
                // completes the handshake.
                client = files::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
                sockaddr_in local = loopback(candidate);
                // EXPECT and not ASSERT, because the callback returns a value and ASSERT's plain
                // return would not compile in it.
                EXPECT_EQ(::bind(client.get(), reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
                EXPECT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&listening), sizeof listening), 0);
            }
            // The error file is named after the port, so the output of the failed daemon is still
            // there to read after the second one has started.
            return std::make_unique<testing::ServerProcess>(
                std::vector<std::string>{"serve", "--skip-model-load", "--state-dir", stateDir.string(), "--port",
                                         std::to_string(candidate)},
                dir / ("serve-" + std::to_string(candidate) + ".err"),
                std::map<std::string, std::string>{{"HOME", dir.path().string()}});
        },
        port);
    // Exactly two: the first port had to fail and the second had to work, and tried[1] is read
    // below.
    ASSERT_EQ(tried.size(), 2u);
    EXPECT_NE(testing::readTextFile(dir / ("serve-" + std::to_string(tried[0]) + ".err"))
                  .find(":" + std::to_string(tried[0]) + ": Address already in use"),
              std::string::npos);
    EXPECT_EQ(port, tried[1]);
    // A health answer alone would not show who gave it; this ties the listening port to the
    // daemon's own process.
    EXPECT_TRUE(testing::listensOn(process->pid(), port));
    EXPECT_EQ(httpCall(port, "GET", "/healthz").status, 200) << process->errorLog();
    const std::uint16_t neighbour = ntohs(listening.sin_port);
    // The counter-check for the next line: the helper does find this listener under the test's own
    // process, so the false result for the daemon means something.
    EXPECT_TRUE(testing::listensOn(::getpid(), neighbour));
    EXPECT_FALSE(testing::listensOn(process->pid(), neighbour));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

TEST_F(ServeAccessTest, StoredAllowListGuardsEveryRouteButLoopbackPasses) {
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw");
    {
        Daemon daemon(stateDir);
        Reply set = httpCall(daemon.port(), "PUT", "/admin/network", std::string("admin-pw"),
                             R"({"ipAllowlist":["10.0.0.0/8","not-an-address"]})");
        // The entry that is not an address does not make the request fail; it is stored and then
        // reported in the log of the next start.
        ASSERT_EQ(set.status, 200) << set.body;
        EXPECT_EQ(daemon.terminate(), 0);
    }
    Daemon daemon(stateDir);
    EXPECT_EQ(httpCall(daemon.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(httpCall(daemon.port(), "GET", "/admin/network", std::string("admin-pw")).status, 200);
    EXPECT_EQ(daemon.terminate(), 0);
    // Read after the daemon has ended, when its log is complete.
    EXPECT_NE(daemon.errorLog().find("Ignoring unparseable IP allowlist entries: not-an-address"), std::string::npos)
        << daemon.errorLog();
}

// The official Node clients of both wire protocols, installed by scripts/install-deps, list the models.
TEST_F(ServeAccessTest, OpenAIAndOllamaNodeClientsListModelsWithACreatedKey) {
    fs::path modules = testing::sourceDir() / "build" / "node-clients" / "node_modules";
    ASSERT_TRUE(fs::exists(modules / "openai") && fs::exists(modules / "ollama"))
        << "run scripts/install-deps to install the Node clients into " << modules;
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw");
    Daemon daemon(stateDir);
    // The admin API creates the key that the clients use, so the whole path from a new key to a
    // client library is covered.
    Reply created = httpCall(daemon.port(), "POST", "/admin/keys", std::string("admin-pw"), R"({"label":"node"})");
    ASSERT_EQ(created.status, 200) << daemon.errorLog();
    std::string key = created.json()["key"];

    fs::path script = testing::sourceDir() / "tests" / "BrevonEval" / "serve" / "clients" / "list_models.cjs";
    // The script gets the port and the key as arguments. Its error output is merged into the pipe
    // and would also break the JSON comparison, so an unexpected warning fails the test.
    std::string command = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                          std::to_string(daemon.port()) + " '" + key + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose gives the wait status of the shell, which is 0 only if the command ended normally
    // with exit code 0.
    int status = ::pclose(pipe);
    ASSERT_EQ(status, 0) << output;
    // The two protocols list differently: the OpenAI route gives all three names, the Ollama route
    // a single entry for the one model.
    EXPECT_EQ(Json::parse(output), Json::parse(R"({"openai":["brevon","brevon-latest-visible","brevon-vantrel-8b"],
                                                   "ollama":["brevon"]})"))
        << output;
    EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace brevon::serve
