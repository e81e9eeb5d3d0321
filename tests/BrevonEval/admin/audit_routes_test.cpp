// The audit log of a real daemon: `brevon-server serve --skip-model-load` started as a child process and
// driven over 127.0.0.1 with libcurl.

#include "BrevonEval/admin/audit_routes.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/audit/audit_log.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

namespace fs = std::filesystem;
using audit::AuditRecord;
using json::Json;

constexpr const char* kAdminKey = "audit-admin-pw";

fs::path serverBinary() {
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "BrevonEval" / "brevon-server";
}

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
    long status = 0;  // 0: no answer
    std::string body;
    std::map<std::string, std::string> headers;  // lower-case names
    Json json() const { return json::parse(body, "reply"); }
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

Reply call(int port, const std::string& method, const std::string& path,
           const std::optional<std::string>& bearer = std::string(kAdminKey),
           const std::optional<std::string>& body = {}) {
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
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

// A serve process on a free port with the admin key in "admin.secret"; killed when still running at the end.
class Daemon {
public:
    explicit Daemon(const fs::path& stateDir) : port_(freePort()), errorLog_(stateDir.parent_path() / "serve.err") {
        fs::create_directories(stateDir);
        testing::writeTextFile(stateDir / "admin.secret", kAdminKey);
        std::vector<std::string> arguments = {serverBinary().string(), "serve",  "--skip-model-load",  "--state-dir",
                                              stateDir.string(),       "--port", std::to_string(port_)};
        std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + stateDir.parent_path().string()};
        pid_ = ::fork();
        if (pid_ == 0) {
            FILE* err = std::fopen(errorLog_.c_str(), "w");
            ::dup2(::fileno(err), STDERR_FILENO);
            std::vector<char*> argv, envp;
            for (auto& argument : arguments) argv.push_back(argument.data());
            for (auto& variable : environment) envp.push_back(variable.data());
            argv.push_back(nullptr);
            envp.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        for (int attempt = 0; attempt < 300 && call(port_, "GET", "/healthz").status != 200; ++attempt) {
            if (waitForExit(std::chrono::milliseconds(50))) break;
        }
    }

    ~Daemon() {
        if (!exitStatus_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    int port() const { return port_; }
    std::string errorLog() const { return testing::readTextFile(errorLog_); }

    // True once the process has ended, polling for at most `limit`.
    bool waitForExit(std::chrono::milliseconds limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        do {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
    std::optional<int> exitStatus() const { return exitStatus_; }

    int terminate() {
        ::kill(pid_, SIGTERM);
        waitForExit(std::chrono::seconds(20));
        return exitStatus_.value_or(-1);
    }

private:
    int port_;
    fs::path errorLog_;
    pid_t pid_ = -1;
    std::optional<int> exitStatus_;
};

class AuditRoutesTest : public ::testing::Test {
protected:
    std::string file() const { return testing::readTextFile(stateDir / "audit.jsonl"); }
    std::vector<AuditRecord> records() const {
        std::vector<AuditRecord> result;
        const std::string text = file();
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = text.find('\n', start);
            result.push_back(AuditRecord::decodeLine(text.substr(start, end - start)));
            start = end + 1;
        }
        return result;
    }

    testing::TempDir dir;
    fs::path stateDir = dir / "state";
};

TEST_F(AuditRoutesTest, AdminChangesAreRecordedAndExported) {
    // A generation record from an earlier run, written in "audit" mode.
    audit::GenerationAuditEntry generation;
    generation.endpoint = "/v1/chat/completions";
    generation.model = "brevon";
    generation.modelVersion = "brevon-p5-1";
    generation.apiKeyLabel = "Team, \"North\"";
    generation.prompt = "user: the secret plan";
    generation.response = "kept in clear";
    generation.startedAt = std::chrono::system_clock::now();
    const AuditRecord earlier =
        audit::makeGenerationRecord(generation, state::AuditLogMode::audit, std::chrono::system_clock::now());
    fs::create_directories(stateDir);
    testing::writeTextFile(stateDir / "audit.jsonl", earlier.encodeLine());

    Daemon daemon(stateDir);
    const int port = daemon.port();
    ASSERT_EQ(call(port, "GET", "/healthz").status, 200) << daemon.errorLog();

    // Refused by the admin key, read-only or refused by the handler: no line.
    EXPECT_EQ(call(port, "POST", "/admin/keys", std::nullopt, "{}").status, 401);
    EXPECT_EQ(call(port, "POST", "/admin/keys", std::string("wrong"), "{}").status, 401);
    EXPECT_EQ(call(port, "GET", "/admin/keys").status, 200);
    EXPECT_EQ(call(port, "GET", "/admin/audit/export").status, 200);
    EXPECT_EQ(call(port, "DELETE", "/admin/keys/NO-SUCH-KEY").status, 404);
    EXPECT_EQ(call(port, "PUT", "/admin/settings/logging", std::string(kAdminKey), R"({"retentionDays":0})").status,
              400);
    EXPECT_EQ(file(), earlier.encodeLine());

    const Reply created = call(port, "POST", "/admin/keys", std::string(kAdminKey), R"({"label":"ci"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["record"]["id"];
    EXPECT_EQ(call(port, "DELETE", "/admin/keys/" + id).status, 204);
    EXPECT_EQ(call(port, "PUT", "/admin/network?secret=x", std::string(kAdminKey), "{}").status, 200);

    const std::vector<AuditRecord> lines = records();
    ASSERT_EQ(lines.size(), 4u) << file();
    EXPECT_EQ(lines[0], earlier);
    struct Expected {
        const char* method;
        std::string endpoint;
        int status;
    } expected[] = {{"POST", "/admin/keys", 200}, {"DELETE", "/admin/keys/" + id, 204}, {"PUT", "/admin/network", 200}};
    for (std::size_t i = 0; i < 3; ++i) {
        const AuditRecord& line = lines[i + 1];
        SCOPED_TRACE(expected[i].endpoint);
        EXPECT_EQ(line.method, expected[i].method);
        EXPECT_EQ(line.endpoint, expected[i].endpoint);
        EXPECT_EQ(line.status, expected[i].status);
        EXPECT_EQ(line.model, "admin");
        EXPECT_EQ(line.modelVersion, "-");
        EXPECT_EQ(line.apiKeyLabel, "admin");
        EXPECT_EQ(line.clientIP, "127.0.0.1");
        EXPECT_FALSE(line.apiKeyID || line.prompt || line.promptHash);
    }
    EXPECT_NE(file().find(R"("endpoint":"\/admin\/keys")"), std::string::npos) << file();

    // Exports: CSV by default; JSON lines redacted unless the setting and the query both allow contents.
    const Reply csv = call(port, "GET", "/admin/audit/export");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.headers.at("content-type"), "text/csv; charset=utf-8");
    const std::string csvHead =
        std::string(audit::kAuditCSVHeader) + "\n\"" + earlier.timestamp +
        "\",\"POST\",\"/v1/chat/completions\",\"brevon\",\"brevon-p5-1\",\"Team, \"\"North\"\"\"";
    EXPECT_EQ(csv.body.substr(0, csvHead.size()), csvHead) << csv.body;
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4);
    EXPECT_EQ(csv.body.find("the secret plan"), std::string::npos);

    enum class Body { csv, redacted, stored, refused };
    struct ExportCase {
        const char* name;
        std::optional<bool> allowContents;  // PUT before the export; absent: leave the setting
        std::string query;
        Body body;
    } cases[] = {
        {"upper-case CSV", {}, "?format=CSV", Body::csv},
        {"jsonl redacted by default", {}, "?format=JSONL", Body::redacted},
        {"the query alone does not unredact", {}, "?format=jsonl&includePromptContents=true", Body::redacted},
        {"the setting alone does not unredact", true, "?format=jsonl", Body::redacted},
        {"setting on, query false", {}, "?format=jsonl&includePromptContents=false", Body::redacted},
        {"setting and query unredact", {}, "?format=jsonl&includePromptContents=true", Body::stored},
        {"xml refused", {}, "?format=xml", Body::refused},
        {"empty format refused", {}, "?format=", Body::refused},
    };
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.allowContents) {
            const std::string body =
                std::string(R"({"includePromptContentsInDiagnostics":)") + (*c.allowContents ? "true" : "false") + "}";
            ASSERT_EQ(call(port, "PUT", "/admin/settings/logging", std::string(kAdminKey), body).status, 200);
        }
        const std::string stored = file();
        std::string redacted;
        for (AuditRecord record : records()) {
            record.prompt.reset();
            record.response.reset();
            redacted += record.encodeLine();
        }
        const Reply reply = call(port, "GET", "/admin/audit/export" + c.query);
        switch (c.body) {
            case Body::csv:
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.headers.at("content-type"), "text/csv; charset=utf-8");
                EXPECT_EQ(reply.body, call(port, "GET", "/admin/audit/export?format=csv").body);
                break;
            case Body::redacted:
            case Body::stored:
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.headers.at("content-type"), "application/x-ndjson");
                EXPECT_EQ(reply.body, c.body == Body::stored ? stored : redacted);
                EXPECT_EQ(reply.body.find("the secret plan") != std::string::npos, c.body == Body::stored);
                break;
            case Body::refused:
                EXPECT_EQ(reply.status, 400);
                EXPECT_EQ(reply.json()["error"]["code"], "invalid_export_format");
                EXPECT_EQ(reply.json()["error"]["message"], "format must be csv or jsonl.");
                EXPECT_EQ(reply.json()["error"]["type"], "invalid_request_error");
                break;
        }
        EXPECT_EQ(file(), stored);  // exports write nothing
    }

    // A log removed while the daemon runs is created again by the next admin change.
    fs::remove(stateDir / "audit.jsonl");
    EXPECT_EQ(call(port, "POST", "/admin/keys", std::string(kAdminKey), "{}").status, 200);
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].endpoint, "/admin/keys");
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(AuditRoutesTest, ShutdownAnswersThenEndsTheProcessWithStatusZero) {
    Daemon daemon(stateDir);
    ASSERT_EQ(call(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();

    const Reply reply = call(daemon.port(), "POST", "/admin/shutdown");
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), json::parse(R"({"message":"Server will exit in ~0.5s. launchd will restart it if )"
                                        R"(KeepAlive is enabled.","willExitInSeconds":1})",
                                        "expected"));
    const std::vector<AuditRecord> lines = records();  // written before the answer
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].endpoint, "/admin/shutdown");

    ASSERT_TRUE(daemon.waitForExit(std::chrono::seconds(20))) << "the daemon did not exit";
    EXPECT_EQ(daemon.exitStatus(), 0);
}

}  // namespace
}  // namespace brevon::admin
