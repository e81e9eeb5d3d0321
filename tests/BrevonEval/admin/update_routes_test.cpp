// The update routes of a real daemon (`brevon-server serve --skip-model-load` as a child process) with the
// build settings given through the environment, against a feed on http and a package on https.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>

#include "BrevonEval/updates/appcast.h"
#include "BrevonEval/updates/internal/build_secrets_values.h"
#include "support/crypto/ed25519.h"
#include "support/json/json.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

namespace fs = std::filesystem;
using testing::LocalRequest;
using testing::LocalResponse;
using updates::AppcastRelease;

// A fixed signing seed, so the public key handed to the daemon and the signature in the feed come
// from the same key pair.
const crypto::Bytes kSeed =
    crypto::hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();
constexpr const char* kAdminPassword = "admin-pw-updates";

// Holds a feed server on http and a package server on https with a test certificate. The tests
// change the feed or the environment and then drive a child daemon through its admin routes.
class UpdateRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Compiled values would take the place of the environment, and the daemon would then use
        // another key or feed than the test's. Skipping in SetUp keeps the test body from running.
        if (*updates::internal::kCompiledUpdatePublicKeyHex != '\0' ||
            *updates::internal::kCompiledAppcastURL != '\0') {
            GTEST_SKIP() << "this build has compiled update settings; the environment cannot supply the test's";
        }
        testing::writeTextFile(stateDir / "admin.secret", kAdminPassword);
    }

    // The key is a parameter so that a test can pass an unusable one. The CA file is the test
    // certificate itself, which lets the daemon accept the package server's https.
    std::map<std::string, std::string> environment(const std::string& key) const {
        return {{"BREVON_UPDATE_PUBLIC_KEY", key},
                {"BREVON_APPCAST_URL", feedServer.url("/server/appcast.json")},
                {"BREVON_UPDATE_CA_FILE", certificate.certificate.string()},
                {"BREVON_SERVER_VERSION", "0.5.0"}};
    }

    static std::string publicKeyHex() {
        return crypto::hexEncode(crypto::Ed25519PrivateKey(kSeed).publicKey().rawRepresentation());
    }

    // A compiled server version wins over BREVON_SERVER_VERSION, so the expected version follows
    // the same choice. SetUp does not skip for it.
    static std::string expectedVersion() {
        return *updates::internal::kCompiledServerVersion != '\0' ? updates::internal::kCompiledServerVersion : "0.5.0";
    }

    // Puts a feed with one signed release in place. The hash is taken over the same text that
    // packageServer sends, so the download matches it.
    void serveRelease(const std::string& version) {
        AppcastRelease release;
        release.version = version;
        release.publishedAt = "2026-01-31T09:05:00Z";
        release.pkgURL = packageServer.url("/brevon-server.deb");
        release.pkgSha256 = crypto::sha256Hex(std::string_view("the package"));
        // Signed last, because the signing bytes are computed from the release as filled in so
        // far.
        release.signature = updates::encodeSignatureText(
            crypto::Ed25519PrivateKey(kSeed).signature(updates::canonicalSigningBytes(release)));
        // The feed server's handler reads feed under this mutex, so the text can be replaced while
        // the server runs.
        std::lock_guard lock(mutex);
        feed = updates::AppcastFeed{1, {release}}.toJson().dump();
    }

    testing::CurlReply call(const testing::ServeDaemon& daemon, const std::string& method, const std::string& path) {
        return daemon.call(method, path, std::string(kAdminPassword),
                           method == "POST" ? std::optional<std::string>("{}") : std::nullopt);
    }

    // Member order matters: the certificate needs dir, and the servers need the certificate, the
    // mutex and the feed text. Destruction runs in reverse, so the feed server is gone before the
    // mutex and the string its handler uses.
    testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
    testing::TestCertificate certificate = testing::makeTestCertificate(dir.path());
    std::mutex mutex;
    std::string feed = R"({"version": 1, "releases": []})";
    testing::LocalHTTPServer feedServer{[this](const LocalRequest&) {
        std::lock_guard lock(mutex);
        return LocalResponse{200, {{"Content-Type", "application/json"}}, feed};
    }};
    testing::LocalHTTPServer packageServer{[](const LocalRequest&) {
                                               return LocalResponse{200, {}, "the package"};
                                           },
                                           certificate.certificate, certificate.key};
};

TEST_F(UpdateRoutesTest, CheckDownloadAndClearThroughTheAdminAPI) {
    testing::ServeDaemon daemon(stateDir, {}, environment(publicKeyHex()));
    const testing::CurlReply status = call(daemon, "GET", "/admin/updates");
    ASSERT_EQ(status.status, 200) << status.body << daemon.errorLog();
    EXPECT_EQ(
        status.json(),
        json::parse(R"({"enabled": true, "channel": "stable", "current": ")" + expectedVersion() + "\"}", "expected"));

    serveRelease("99.0.0");
    const testing::CurlReply check = call(daemon, "POST", "/admin/updates/check");
    ASSERT_EQ(check.status, 200) << check.body;
    EXPECT_FALSE(check.json().contains("error")) << check.body;
    EXPECT_EQ(check.json()["status"]["availableUpdate"]["version"], "99.0.0");
    EXPECT_TRUE(check.json()["status"]["enabled"].get<bool>());

    const testing::CurlReply download = call(daemon, "POST", "/admin/updates/download");
    ASSERT_EQ(download.status, 200) << download.body << daemon.errorLog();
    const std::string path = download.json()["stagedDownloadPath"];
    // The file name is built from the release version, not from the package URL, whose last part
    // is brevon-server.deb.
    EXPECT_EQ(path, fs::absolute(stateDir / "Updates" / "brevon-server-99.0.0.deb").string());
    EXPECT_EQ(testing::readTextFile(path), "the package");
    EXPECT_NE(download.json()["message"].get<std::string>().find("sudo apt install '" + path + "'"), std::string::npos);
    EXPECT_EQ(call(daemon, "GET", "/admin/updates").json()["stagedDownloadPath"], path);

    const testing::CurlReply cleared = call(daemon, "POST", "/admin/updates/clear");
    EXPECT_EQ(cleared.status, 204);
    EXPECT_TRUE(cleared.body.empty());
    EXPECT_FALSE(fs::exists(path));

    // Nothing newer: the check answers 200 with the error, and a download is a coded 404.
    serveRelease("0.0.1");
    const testing::CurlReply none = call(daemon, "POST", "/admin/updates/check");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.json()["error"], "No update is currently available.");
    const testing::CurlReply refused = call(daemon, "POST", "/admin/updates/download");
    EXPECT_EQ(refused.status, 404);
    EXPECT_EQ(refused.json(), json::parse(R"({"error": {"message": "No update is currently available.",
        "type": "invalid_request_error", "code": "update_none_available"}})",
                                          "expected"));

    // The admin audit middleware recorded the successful POSTs.
    std::istringstream lines(testing::readTextFile(stateDir / "audit.jsonl"));
    std::vector<std::string> recorded;
    for (std::string line; std::getline(lines, line);) {
        const json::Json record = json::parse(line, "audit line");
        recorded.push_back(record["endpoint"].get<std::string>() + " " + std::to_string(record["status"].get<int>()));
    }
    // The GETs and the refused download are missing from the list: reading leaves no line, and
    // neither does a refusal thrown as an abort. The comparison also fixes the order of the lines.
    EXPECT_EQ(recorded, (std::vector<std::string>{"/admin/updates/check 200", "/admin/updates/download 200",
                                                  "/admin/updates/clear 204", "/admin/updates/check 200"}));
}

TEST_F(UpdateRoutesTest, AnUnusableKeyTextLeavesTheUpdaterDisabled) {
    // An empty text, 64 hex digits plus a line feed, and 62 digits. An Ed25519 public key is 32
    // bytes, so exactly 64 digits are needed, and the text is not trimmed first.
    for (const std::string& key : {std::string(), publicKeyHex() + "\n", publicKeyHex().substr(0, 62)}) {
        SCOPED_TRACE("key text of " + std::to_string(key.size()) + " characters");
        testing::ServeDaemon daemon(stateDir, {}, environment(key));
        const testing::CurlReply status = call(daemon, "GET", "/admin/updates");
        ASSERT_EQ(status.status, 200) << daemon.errorLog();
        EXPECT_FALSE(status.json()["enabled"].get<bool>());
        const testing::CurlReply refused = call(daemon, "POST", "/admin/updates/download");
        EXPECT_EQ(refused.status, 503);
        EXPECT_EQ(refused.json(), json::parse(R"({"error": {"message":
            "Update signing public key is not configured in this server build.", "type": "server_error",
            "code": "update_public_key_missing"}})",
                                              "expected"));
        // Even the first 16 digits of the key must stay out of the log, so a message about the bad
        // text may not quote it.
        EXPECT_EQ(daemon.errorLog().find(publicKeyHex().substr(0, 16)), std::string::npos);
        // Ends this daemon before the next pass starts another one on the same state directory.
        EXPECT_EQ(daemon.terminate(), 0);
    }
}

TEST_F(UpdateRoutesTest, AFeedAddressThatIsNoHttpURLIsReportedOnceAtStartUp) {
    auto settings = environment(publicKeyHex());
    // A URL with another scheme. The key is good here, so the address alone disables the updater.
    settings["BREVON_APPCAST_URL"] = "file:///etc/passwd";
    testing::ServeDaemon daemon(stateDir, {}, settings);
    const testing::CurlReply check = call(daemon, "POST", "/admin/updates/check");
    ASSERT_EQ(check.status, 200) << daemon.errorLog();
    EXPECT_EQ(check.json()["error"],
              "Could not fetch update feed: No update feed address is configured in this server build.");
    EXPECT_FALSE(check.json()["status"]["enabled"].get<bool>());
    EXPECT_EQ(daemon.terminate(), 0);
    // Read after the daemon has ended, so the log is complete. The second search starts one past
    // the first match and must find nothing, even though a check ran in between.
    const std::string log = daemon.errorLog();
    const std::size_t first = log.find("No usable update feed address");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("No usable update feed address", first + 1), std::string::npos);
}

}  // namespace
}  // namespace brevon::admin
