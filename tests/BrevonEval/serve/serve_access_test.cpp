// The access rules of a real daemon: `brevon-server serve --skip-model-load` started as a child process and
// driven over 127.0.0.1 with libcurl.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path serverBinary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "BrevonEval" / "brevon-server";
}

// A port that was free a moment ago.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

struct Reply {
    long status = 0;
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    Json json() const { return Json::parse(body); }
    std::string code() const { return json()["error"].value("code", ""); }
};

size_t appendBody(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

size_t appendHeader(char* data, size_t size, size_t count, void* target) {
    std::string line(data, size * count);
    if (auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        value.erase(value.find_last_not_of("\r\n") + 1);
        (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
    }
    return size * count;
}

// One request; status 0 when the server could not be reached.
Reply call(int port, const std::string& method, const std::string& path, const std::optional<std::string>& bearer = {},
           const std::optional<std::string>& body = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
    curl_slist* headers = nullptr;
    if (bearer) headers = curl_slist_append(headers, ("Authorization: Bearer " + *bearer).c_str());
    if (body) headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, appendBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, appendHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return reply;
}

// A serve process with its own environment; its standard error goes to a file.
class Daemon {
public:
    Daemon(const fs::path& stateDir, std::vector<std::string> extraArguments = {},
           std::map<std::string, std::string> environment = {})
        : port_(freePort()), errorLog_(stateDir.parent_path() / ("serve-" + std::to_string(port_) + ".err")) {
        std::vector<std::string> arguments = {serverBinary().string(), "serve",  "--skip-model-load",  "--state-dir",
                                              stateDir.string(),       "--port", std::to_string(port_)};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        environment.emplace("PATH", "/usr/bin:/bin");
        environment.emplace("HOME", stateDir.parent_path().string());

        pid_ = ::fork();
        if (pid_ == 0) {
            FILE* err = std::fopen(errorLog_.c_str(), "w");
            ::dup2(::fileno(err), STDERR_FILENO);
            std::vector<std::string> pairs;
            for (const auto& [name, value] : environment) pairs.push_back(name + "=" + value);
            std::vector<char*> argv, envp;
            for (auto& argument : arguments) argv.push_back(argument.data());
            for (auto& pair : pairs) envp.push_back(pair.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        // Ready once /healthz answers; the bound keeps a daemon that never listens from hanging the test.
        for (int attempt = 0; attempt < 300 && call(port_, "GET", "/healthz").status != 200; ++attempt) {
            if (exited()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    ~Daemon() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    std::string errorLog() const { return testing::readTextFile(errorLog_); }

    // Sends SIGTERM and returns the exit status.
    int terminate() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        status_ = status;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    bool exited() {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = status;
            return true;
        }
        return false;
    }

    int port_;
    fs::path errorLog_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

class ServeAccessTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(stateDir); }
    testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
};

TEST_F(ServeAccessTest, KeysAreManagedOverTheAdminAPIAndGuardTheInferenceRoutes) {
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw-7q\n");
    std::string stateFile = (stateDir / "state.json").string();
    std::string key;
    std::string readonlyKey;
    {
        Daemon daemon(stateDir);
        int port = daemon.port();
        ASSERT_EQ(call(port, "GET", "/healthz").status, 200) << daemon.errorLog();

        Reply unconfigured = call(port, "GET", "/v1/models", std::string("brvn_nothing"));
        EXPECT_EQ(unconfigured.status, 401);
        EXPECT_EQ(unconfigured.code(), "api_keys_not_configured");
        EXPECT_EQ(call(port, "POST", "/admin/keys", std::nullopt, "{}").code(), "missing_admin_key");
        EXPECT_EQ(call(port, "POST", "/admin/keys", std::string("admin-pw-7"), "{}").code(), "invalid_admin_key");

        Reply created = call(port, "POST", "/admin/keys", std::string("admin-pw-7q"), R"({"label":"e2e"})");
        ASSERT_EQ(created.status, 200) << created.body;
        key = created.json()["key"];
        std::string id = created.json()["record"]["id"];
        readonlyKey =
            call(port, "POST", "/admin/keys", std::string("admin-pw-7q"), R"({"label":"reader","scopes":["readonly"]})")
                .json()["key"];

        Reply models = call(port, "GET", "/v1/models", key);
        ASSERT_EQ(models.status, 200) << models.body;
        EXPECT_EQ(models.json(), Json::parse(R"({"object":"list","data":[
            {"id":"brevon","object":"model","created":0,"owned_by":"brevon"},
            {"id":"brevon-latest-visible","object":"model","created":0,"owned_by":"brevon"},
            {"id":"brevon-vantrel-8b","object":"model","created":0,"owned_by":"brevon"}]})"));
        Reply tags = call(port, "GET", "/api/tags", readonlyKey);
        ASSERT_EQ(tags.status, 200);
        EXPECT_EQ(tags.json()["models"][0]["digest"], "brevon");
        EXPECT_EQ(tags.json()["models"][0]["details"]["quantization_level"], "1bit");
        std::string modifiedAt = tags.json()["models"][0]["modified_at"];
        EXPECT_TRUE(std::regex_match(modifiedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
            << modifiedAt;

        Reply refused = call(port, "POST", "/v1/chat/completions", readonlyKey, R"({"messages":[]})");
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.json()["error"]["message"], "This API key does not have the required scope 'inference'.");
        EXPECT_EQ(refused.code(), "insufficient_scope");
        Reply notLoaded = call(port, "POST", "/v1/chat/completions", key, R"({"messages":[]})");
        EXPECT_EQ(notLoaded.status, 503);
        EXPECT_EQ(notLoaded.json()["error"]["message"], "Model not loaded (--skip-model-load was set).");
        EXPECT_EQ(call(port, "POST", "/api/chat", key, R"({"messages":[]})").json()["error"]["message"],
                  "Model not loaded.");

        Reply rotated = call(port, "POST", "/admin/keys/" + id + "/rotate", std::string("admin-pw-7q"));
        ASSERT_EQ(rotated.status, 200);
        std::string oldKey = key;
        key = rotated.json()["key"];
        EXPECT_EQ(call(port, "GET", "/v1/models", oldKey).code(), "invalid_api_key");
        EXPECT_EQ(call(port, "GET", "/v1/models", key).status, 200);

        EXPECT_EQ(call(port, "POST", "/admin/keys/" + id + "/revoke", std::string("admin-pw-7q")).status, 200);
        EXPECT_EQ(call(port, "GET", "/v1/models", key).code(), "invalid_api_key");

        Reply badPort = call(port, "PUT", "/admin/network", std::string("admin-pw-7q"), R"({"bindPort":0})");
        EXPECT_EQ(badPort.status, 400);
        EXPECT_EQ(badPort.code(), "invalid_bind_port");

        struct stat info {};
        ASSERT_EQ(::stat(stateFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(daemon.terminate(), 0);
        for (const std::string& secret : {std::string("admin-pw-7q"), key, oldKey, readonlyKey}) {
            EXPECT_EQ(daemon.errorLog().find(secret), std::string::npos);
        }
    }
    {
        Daemon restarted(stateDir);
        int port = restarted.port();
        Reply keys = call(port, "GET", "/admin/keys", std::string("admin-pw-7q"));
        ASSERT_EQ(keys.status, 200);
        ASSERT_EQ(keys.json().size(), 2u);
        EXPECT_EQ(keys.json()[0]["status"], "revoked");
        EXPECT_EQ(keys.json()[1]["label"], "reader");
        EXPECT_EQ(call(port, "GET", "/v1/models", readonlyKey).status, 200);
        EXPECT_EQ(call(port, "GET", "/v1/models", key).code(), "invalid_api_key");
        EXPECT_EQ(restarted.terminate(), 0);
    }
}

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
        testing::TempDir caseDir;
        Daemon daemon(caseDir / "state", c.arguments, c.environment);
        int port = daemon.port();
        Reply admin = call(port, "GET", "/admin/keys", std::string("the-admin-key"));
        EXPECT_EQ(admin.status, c.adminStatus) << c.name << ": " << daemon.errorLog();
        if (c.adminStatus == 503) {
            EXPECT_EQ(admin.code(), "admin_api_disabled") << c.name;
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(call(port, "GET", "/v1/models", c.modelsBearer).status, c.modelsStatus) << c.name << " #" << i;
        }
        EXPECT_EQ(daemon.terminate(), 0) << c.name;
        std::string log = daemon.errorLog();
        for (const std::string& line : c.logged) EXPECT_NE(log.find(line), std::string::npos) << c.name << ": " << log;
        for (const std::string& line : c.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << c.name;
        EXPECT_EQ(log.find("the-admin-key"), std::string::npos) << c.name;
        EXPECT_EQ(log.find("bootstrap-9z"), std::string::npos) << c.name;
    }
}

TEST_F(ServeAccessTest, StoredAllowListGuardsEveryRouteButLoopbackPasses) {
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw");
    {
        Daemon daemon(stateDir);
        Reply set = call(daemon.port(), "PUT", "/admin/network", std::string("admin-pw"),
                         R"({"ipAllowlist":["10.0.0.0/8","not-an-address"]})");
        ASSERT_EQ(set.status, 200) << set.body;
        EXPECT_EQ(daemon.terminate(), 0);
    }
    Daemon daemon(stateDir);
    EXPECT_EQ(call(daemon.port(), "GET", "/healthz").status, 200);
    EXPECT_EQ(call(daemon.port(), "GET", "/admin/network", std::string("admin-pw")).status, 200);
    EXPECT_EQ(daemon.terminate(), 0);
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
    Reply created = call(daemon.port(), "POST", "/admin/keys", std::string("admin-pw"), R"({"label":"node"})");
    ASSERT_EQ(created.status, 200) << daemon.errorLog();
    std::string key = created.json()["key"];

    fs::path script = testing::sourceDir() / "tests" / "BrevonEval" / "serve" / "clients" / "list_models.cjs";
    std::string command = "NODE_PATH='" + modules.string() + "' node '" + script.string() + "' " +
                          std::to_string(daemon.port()) + " '" + key + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    int status = ::pclose(pipe);
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(Json::parse(output), Json::parse(R"({"openai":["brevon","brevon-latest-visible","brevon-vantrel-8b"],
                                                   "ollama":["brevon"]})"))
        << output;
    EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace brevon::serve
