// The audit log of a real daemon: `brevon-server serve --skip-model-load` started as a child process and
// driven over 127.0.0.1 with libcurl.

#include "BrevonEval/admin/audit_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/audit/audit_log.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

namespace fs = std::filesystem;
using audit::AuditRecord;
using json::Json;

// Goes into "admin.secret" for the daemon and is the default bearer token of call(), so the two
// sides agree.
constexpr const char* kAdminKey = "audit-admin-pw";

using Reply = testing::CurlReply;

// Sends one request to the daemon, with the admin key unless told otherwise. Passing std::nullopt
// as the bearer asks for a request without a key, which the first 401 check relies on.
Reply call(std::uint16_t port, const std::string& method, const std::string& path,
           const std::optional<std::string>& bearer = std::string(kAdminKey),
           const std::optional<std::string>& body = {}) {
    return testing::httpCall(port, method, path, bearer, body);
}

// Returns its argument so that it can be used inside a base class initialiser: the secret file is
// then in place before the ServeDaemon constructor runs.
const fs::path& withAdminSecret(const fs::path& stateDir) {
    fs::create_directories(stateDir);
    testing::writeTextFile(stateDir / "admin.secret", kAdminKey);
    return stateDir;
}

// A serve process on a free port with the admin key in "admin.secret".
class Daemon : public testing::ServeDaemon {
public:
    explicit Daemon(const fs::path& stateDir) : ServeDaemon(withAdminSecret(stateDir)) {}
    // For a daemon that has to end by itself after a shutdown request, without a call to
    // terminate().
    bool waitForExit(std::chrono::milliseconds limit) { return process().waitForExit(limit); }
    std::optional<int> exitStatus() { return process().exitStatus(); }
};

class AuditRoutesTest : public ::testing::Test {
protected:
    // Reads the file anew on each call, so a test sees what the daemon has written up to that
    // moment.
    std::string file() const { return testing::readTextFile(stateDir / "audit.jsonl"); }
    // Splits the log at its newlines and decodes the pieces in file order. For "a\nb\n" the starts
    // are 0 and 2, and 4 equals the size and ends the loop. Each line has to end in a newline, as
    // encodeLine writes it, because the next start is counted from the newline found.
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
    // Declared after dir because it is built from it. The directory does not exist yet; a test or
    // withAdminSecret creates it.
    fs::path stateDir = dir / "state";
};

TEST_F(AuditRoutesTest, AdminChangesAreRecordedAndExported) {
    // A generation record from an earlier run, written in "audit" mode.
    audit::GenerationAuditEntry generation;
    generation.endpoint = "/v1/chat/completions";
    generation.model = "brevon";
    generation.modelVersion = "brevon-p5-1";
    // The comma and the quotes are there for the CSV check below, where the field has to be quoted
    // and its inner quotes doubled.
    generation.apiKeyLabel = "Team, \"North\"";
    generation.prompt = "user: the secret plan";
    generation.response = "kept in clear";
    generation.startedAt = std::chrono::system_clock::now();
    const AuditRecord earlier =
        audit::makeGenerationRecord(generation, state::AuditLogMode::audit, std::chrono::system_clock::now());
    fs::create_directories(stateDir);
    // Written before the daemon starts, so the log must be continued and not begun anew. This is
    // also the one record with a prompt and a response, which gives the exports something to
    // redact.
    testing::writeTextFile(stateDir / "audit.jsonl", earlier.encodeLine());

    Daemon daemon(stateDir);
    const std::uint16_t port = daemon.port();
    ASSERT_EQ(call(port, "GET", "/healthz").status, 200) << daemon.errorLog();

    // Refused by the admin key, read-only or refused by the handler: no line.
    EXPECT_EQ(call(port, "POST", "/admin/keys", std::nullopt, "{}").status, 401);
    EXPECT_EQ(call(port, "POST", "/admin/keys", std::string("wrong"), "{}").status, 401);
    EXPECT_EQ(call(port, "GET", "/admin/keys").status, 200);
    EXPECT_EQ(call(port, "GET", "/admin/audit/export").status, 200);
    EXPECT_EQ(call(port, "DELETE", "/admin/keys/NO-SUCH-KEY").status, 404);
    EXPECT_EQ(call(port, "PUT", "/admin/settings/logging", std::string(kAdminKey), R"({"retentionDays":0})").status,
              400);
    // Comparing the whole text shows both that no line was added and that the old line was not
    // rewritten.
    EXPECT_EQ(file(), earlier.encodeLine());

    const Reply created = call(port, "POST", "/admin/keys", std::string(kAdminKey), R"({"label":"ci"})");
    ASSERT_EQ(created.status, 200) << created.body;
    const std::string id = created.json()["record"]["id"];
    EXPECT_EQ(call(port, "DELETE", "/admin/keys/" + id).status, 204);
    // The query must stay out of the log: the endpoint expected below is the bare
    // "/admin/network". An empty object is accepted and still counts as an admin change.
    EXPECT_EQ(call(port, "PUT", "/admin/network?secret=x", std::string(kAdminKey), "{}").status, 200);

    const std::vector<AuditRecord> lines = records();
    // The earlier record plus one each for the create, the delete and the network change.
    ASSERT_EQ(lines.size(), 4u) << file();
    EXPECT_EQ(lines[0], earlier);
    struct Expected {
        const char* method;
        std::string endpoint;
        int status;
    } expected[] = {{"POST", "/admin/keys", 200}, {"DELETE", "/admin/keys/" + id, 204}, {"PUT", "/admin/network", 200}};
    for (std::size_t i = 0; i < 3; ++i) {
        // Index 0 holds the earlier record, so expected[0] belongs to lines[1].
        const AuditRecord& line = lines[i + 1];
        SCOPED_TRACE(expected[i].endpoint);
        EXPECT_EQ(line.method, expected[i].method);
        EXPECT_EQ(line.endpoint, expected[i].endpoint);
        EXPECT_EQ(line.status, expected[i].status);
        EXPECT_EQ(line.model, "admin");
        EXPECT_EQ(line.modelVersion, "-");
        EXPECT_EQ(line.apiKeyLabel, "admin");
        EXPECT_EQ(line.clientIP, "127.0.0.1");
        // One present optional is enough to make this fail: an admin line carries no key id and no
        // prompt, hashed or clear.
        EXPECT_FALSE(line.apiKeyID || line.prompt || line.promptHash);
    }
    // Decoding would hide how slashes are written, so the raw text is searched for the escaped
    // form.
    EXPECT_NE(file().find(R"("endpoint":"\/admin\/keys")"), std::string::npos) << file();

    // Exports: CSV by default; JSON lines redacted unless the setting and the query both allow contents.
    const Reply csv = call(port, "GET", "/admin/audit/export");
    ASSERT_EQ(csv.status, 200);
    EXPECT_EQ(csv.headers.at("content-type"), "text/csv; charset=utf-8");
    // The header and the start of the first row. The label Team, "North" becomes "Team, ""North"""
    // under CSV quoting.
    const std::string csvHead =
        std::string(audit::kAuditCSVHeader) + "\n\"" + earlier.timestamp +
        "\",\"POST\",\"/v1/chat/completions\",\"brevon\",\"brevon-p5-1\",\"Team, \"\"North\"\"\"";
    EXPECT_EQ(csv.body.substr(0, csvHead.size()), csvHead) << csv.body;
    // A header and four rows make five lines with four newlines between them, so the last row ends
    // without one.
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 4);
    EXPECT_EQ(csv.body.find("the secret plan"), std::string::npos);

    enum class Body { csv, redacted, stored, refused };
    // The rows run in order against one daemon and the setting persists: the fourth row switches
    // it on, and the rows after it depend on that. Moving a row can change what it should expect.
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
        // Taken after the PUT above, which adds a line of its own, so this is the log the export
        // will read.
        const std::string stored = file();
        std::string redacted;
        // Each record is a copy, so dropping its contents and encoding it again gives the expected
        // redacted text without touching the file. The comparison relies on decoding and encoding
        // giving back the same line otherwise.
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
                // The upper-case format must give the same bytes as the lower-case one. A second
                // export is comparable because exporting adds no line.
                EXPECT_EQ(reply.body, call(port, "GET", "/admin/audit/export?format=csv").body);
                break;
            case Body::redacted:
            case Body::stored:
                EXPECT_EQ(reply.status, 200);
                EXPECT_EQ(reply.headers.at("content-type"), "application/x-ndjson");
                EXPECT_EQ(reply.body, c.body == Body::stored ? stored : redacted);
                // Compares two booleans: the prompt must be present for a stored export and absent
                // for a redacted one.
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
    // A single record shows that the lines lost with the old file are not written back.
    ASSERT_EQ(records().size(), 1u);
    EXPECT_EQ(records()[0].endpoint, "/admin/keys");
    EXPECT_EQ(daemon.terminate(), 0);
}

TEST_F(AuditRoutesTest, ShutdownAnswersThenEndsTheProcessWithStatusZero) {
    Daemon daemon(stateDir);
    ASSERT_EQ(call(daemon.port(), "GET", "/healthz").status, 200) << daemon.errorLog();

    const Reply reply = call(daemon.port(), "POST", "/admin/shutdown");
    ASSERT_EQ(reply.status, 200) << reply.body;
    // The two raw strings join into one JSON text. Comparing whole objects also rejects extra
    // members; the message speaks of about half a second while the number is the whole second 1.
    EXPECT_EQ(reply.json(), json::parse(R"({"message":"Server will exit in ~0.5s. launchd will restart it if )"
                                        R"(KeepAlive is enabled.","willExitInSeconds":1})",
                                        "expected"));
    const std::vector<AuditRecord> lines = records();  // written before the answer
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].endpoint, "/admin/shutdown");

    // Nothing here calls terminate(), so the exit must come from the request itself. The assertion
    // stops the test before the exit status of a running process is looked at.
    ASSERT_TRUE(daemon.waitForExit(std::chrono::seconds(20))) << "the daemon did not exit";
    EXPECT_EQ(daemon.exitStatus(), 0);
}

}  // namespace
}  // namespace brevon::admin
