// The admin client against a real daemon on 127.0.0.1 (brevon-server serve --skip-model-load on an ephemeral
// port, its admin password in the state directory's admin.secret): every admin route the app calls, end to
// end, with the answers compared to direct requests.

#include "BrevonServer/core/daemon_client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "BrevonEval/updates/appcast.h"
#include "BrevonEval/updates/internal/build_secrets_values.h"
#include "support/crypto/crypto.h"
#include "support/crypto/ed25519.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using testing::runTask;

// Runs a client against a daemon process started afresh for each test, and judges it by decoded
// records, by raw bodies fetched around the client, and by files on disk. SetUp lays out the state
// directory and the bundle, starts the daemon, and then builds the client on the port the daemon
// reports. Two local servers play the update feed and the package host, and a test picks what the
// feed offers before asking for a check. The client's calls are run one at a time through runTask,
// so each step sees the effects of the one before it. Refused calls surface as DaemonClientError,
// whose kind, status and body the tests inspect.
constexpr const char* kPassword = "admin-pw-client";
// One seed serves both sides: its public key goes to the daemon in SetUp and its private key signs
// in serveRelease. If the two came from different seeds, the download would not verify.
const crypto::Bytes kSeed =
    crypto::hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();

// The size is passed explicitly, so a zero byte inside the body does not cut the text short and
// comparisons cover every byte.
std::string text(const QByteArray& bytes) { return std::string(bytes.constData(), bytes.size()); }

// GoogleTest builds a new fixture object per test, so keys, settings and pins start from nothing
// each time. Exact counts, such as two listed keys or one earlier pin, rely on that.
class DaemonClientTest : public ::testing::Test {
protected:
    // The password file and the bundle must exist before the daemon starts, and the client comes
    // last because it needs the port. A failed ASSERT here keeps the test body from running.
    void SetUp() override {
        brevon::testing::writeTextFile(stateDir / "admin.secret", kPassword);
        bundle = brevon::testing::writeStagedBundle(dir / "BrevonAI.app");
        std::map<std::string, std::string> environment;
        // Either setting being non-empty is enough to set the flag. The environment then stays
        // empty and the update test is skipped, since the feed and key below would not be the ones
        // in force.
        compiledUpdateSettings =
            *updates::internal::kCompiledUpdatePublicKeyHex != '\0' || *updates::internal::kCompiledAppcastURL != '\0';
        if (!compiledUpdateSettings) {
            // The certificate that packageServer presents is also handed over as the CA file, so
            // the daemon can accept its TLS connection. Version 0.5.0 lies between the two
            // releases offered later, 0.0.1 and 99.0.0.
            environment = {{"BREVON_UPDATE_PUBLIC_KEY",
                            crypto::hexEncode(crypto::Ed25519PrivateKey(kSeed).publicKey().rawRepresentation())},
                           {"BREVON_APPCAST_URL", feedServer.url("/server/appcast.json")},
                           {"BREVON_UPDATE_CA_FILE", certificate.certificate.string()},
                           {"BREVON_SERVER_VERSION", "0.5.0"}};
        }
        daemon = std::make_unique<brevon::testing::ServeDaemon>(
            stateDir, std::vector<std::string>{"--bundle-path", bundle.bundlePath.string()}, environment);
        ASSERT_EQ(daemon->call("GET", "/healthz").status, 200) << daemon->errorLog();
        client =
            std::make_unique<DaemonClient>(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(daemon->port())), kPassword);
    }

    // The body of a direct request to the daemon, with the password.
    std::string direct(const std::string& method, const std::string& path) const {
        // A wrong status is recorded but does not stop the test: ASSERT macros cannot be used in a
        // function that returns a value. The body still goes back to the caller.
        const brevon::testing::CurlReply reply = daemon->call(method, path, std::string(kPassword));
        EXPECT_EQ(reply.status, 200) << path << ": " << reply.body;
        return reply.body;
    }

    // Replaces the whole feed with a single release, so a later call withdraws the earlier version
    // instead of adding to it.
    void serveRelease(const std::string& version) {
        updates::AppcastRelease release;
        release.version = version;
        release.publishedAt = "2026-01-31T09:05:00Z";
        release.pkgURL = packageServer.url("/brevon-server.deb");
        // This must be the hash of the exact text packageServer sends; change one and the other
        // has to follow.
        release.pkgSha256 = crypto::sha256Hex(std::string_view("the package"));
        // Signing comes after the other fields are filled in, because the signature is computed
        // from the release's canonical bytes. A field changed after this step would no longer
        // match it.
        release.signature = updates::encodeSignatureText(
            crypto::Ed25519PrivateKey(kSeed).signature(updates::canonicalSigningBytes(release)));
        std::lock_guard lock(mutex);
        feed = updates::AppcastFeed{1, {release}}.toJson().dump();
    }

    // Members are built from top to bottom and destroyed in reverse. Paths need the directory, the
    // feed handler needs the mutex and the feed text, and the package server needs the
    // certificate. The client and the daemon go first at the end, while both servers and the
    // directory still exist.
    brevon::testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
    brevon::testing::StagedBundle bundle;
    brevon::testing::TestCertificate certificate = brevon::testing::makeTestCertificate(dir.path());
    std::mutex mutex;
    std::string feed = R"({"version": 1, "releases": []})";
    // The answer is built under the lock that serveRelease takes, so a request sees either the old
    // feed or the new one, never a mix. The requested path is ignored.
    brevon::testing::LocalHTTPServer feedServer{[this](const brevon::testing::LocalRequest&) {
        std::lock_guard lock(mutex);
        return brevon::testing::LocalResponse{200, {{"Content-Type", "application/json"}}, feed};
    }};
    brevon::testing::LocalHTTPServer packageServer{[](const brevon::testing::LocalRequest&) {
                                                       return brevon::testing::LocalResponse{200, {}, "the package"};
                                                   },
                                                   certificate.certificate, certificate.key};
    bool compiledUpdateSettings = false;
    std::unique_ptr<brevon::testing::ServeDaemon> daemon;
    std::unique_ptr<DaemonClient> client;
};

TEST_F(DaemonClientTest, HealthAndStatus) {
    EXPECT_TRUE(runTask(client->isHealthy()));
    const ClientServerStatus status = runTask(client->status());
    EXPECT_EQ(status.bind.bindPort, daemon->port());
    EXPECT_EQ(status.pid, daemon->process().pid());
    EXPECT_EQ(fs::path(status.stateDirectory), fs::absolute(stateDir));
    // An absent source falls back to an empty record, so the comparison fails cleanly instead of
    // reading an empty optional. SetUp names no weights, so the bundle carries the default
    // "weights A".
    EXPECT_EQ(status.model.detectedSource.value_or(ClientModelMetadata{}).modelSha256,
              crypto::sha256Hex(std::string_view("weights A")));
    // The same record as the daemon's body, but for the uptime, which runs on.
    ClientServerStatus now = ClientServerStatus::fromJson(json::parse(direct("GET", "/admin/status"), "status"));
    EXPECT_GT(now.uptimeSeconds, status.uptimeSeconds);
    now.uptimeSeconds = status.uptimeSeconds;
    // Free disk space can change between the two requests. Such fields are copied over so that the
    // comparison of whole records still covers all the others.
    now.hardware.freeDiskBytes = status.hardware.freeDiskBytes;
    // The detected bundle is looked at afresh for each status, with its time of looking.
    if (now.model.detectedSource && status.model.detectedSource) {
        now.model.detectedSource->importedAt = status.model.detectedSource->importedAt;
    }
    EXPECT_EQ(now, status) << now.toJson().dump() << "\n" << status.toJson().dump();
}

TEST_F(DaemonClientTest, KeysFromCreationToDeletion) {
    const ClientCreatedAPIKey plain = runTask(client->createKey("Wizard", std::nullopt));
    EXPECT_EQ(plain.record.label, "Wizard");
    EXPECT_EQ(plain.record.status, "active");
    EXPECT_TRUE(plain.key.starts_with(plain.record.prefix)) << plain.key << " / " << plain.record.prefix;
    const ClientCreatedAPIKey scoped = runTask(client->createKey("CI", std::vector{ClientAPIKeyScope::readonly}));
    EXPECT_EQ(scoped.record.scopes, std::vector{ClientAPIKeyScope::readonly});

    std::vector<ClientAPIKeyPublic> keys = runTask(client->listKeys());
    // Must be fatal, because the next lines index into the list. They also fix the order: the key
    // created first comes first.
    ASSERT_EQ(keys.size(), 2U);
    EXPECT_EQ(keys[0].id, plain.record.id);
    EXPECT_EQ(keys[1], scoped.record);
    EXPECT_EQ(keys, decodeAPIKeyList(json::parse(direct("GET", "/admin/keys"), "keys")));

    // Rotation keeps the record's id and replaces only the secret, so the id remains valid for the
    // deletion further down.
    const ClientCreatedAPIKey rotated = runTask(client->rotateKey(plain.record.id));
    EXPECT_EQ(rotated.record.id, plain.record.id);
    EXPECT_NE(rotated.key, plain.key);
    EXPECT_TRUE(rotated.record.lastRotatedAt);

    const ClientAPIKeyPublic revoked = runTask(client->revokeKey(scoped.record.id));
    EXPECT_EQ(revoked.status, "revoked");
    EXPECT_TRUE(revoked.revokedAt);

    runTask(client->deleteKey(plain.record.id));
    keys = runTask(client->listKeys());
    // Revoking leaves a record in the list and deleting removes it: of the two keys, only the
    // revoked one remains.
    ASSERT_EQ(keys.size(), 1U);
    EXPECT_EQ(keys[0], revoked);

    // An id the daemon does not know: its JSON error text, unparsed.
    try {
        runTask(client->deleteKey("NO-SUCH-KEY"));
        FAIL() << "deleted";
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.kind(), DaemonClientError::Kind::http);
        EXPECT_EQ(error.status(), 404);
        EXPECT_EQ(json::parse(error.body(), "error")["error"]["code"], "api_key_not_found");
        EXPECT_EQ(std::string(error.what()), "Server returned HTTP 404: " + error.body());
    }
}

TEST_F(DaemonClientTest, LoggingPreambleAndNetworkSettings) {
    EXPECT_EQ(runTask(client->loggingSettings()), (ClientAuditLoggingSettings{ClientAuditMode::none, 30, false}));
    const ClientAuditLoggingSettings logging{ClientAuditMode::hash, 7, true};
    EXPECT_EQ(runTask(client->updateLoggingSettings(logging)), logging);
    EXPECT_EQ(runTask(client->loggingSettings()), logging);

    EXPECT_EQ(runTask(client->orgPreamble()), (ClientOrgPreambleResponse{std::nullopt, 2000}));
    // The answer carries the stored form, with the surrounding spaces trimmed, and the next read
    // gives the same.
    EXPECT_EQ(runTask(client->setOrgPreamble("  Answer in English.  ")).preamble, "Answer in English.");
    EXPECT_EQ(runTask(client->orgPreamble()).preamble, "Answer in English.");
    // Here an absent value clears the preamble, unlike the absent network name below, which leaves
    // the stored one alone.
    EXPECT_EQ(runTask(client->setOrgPreamble(std::nullopt)), (ClientOrgPreambleResponse{std::nullopt, 2000}));
    EXPECT_FALSE(runTask(client->orgPreamble()).preamble);

    const ClientNetworkPreferences stored = runTask(client->networkPreferences());
    EXPECT_EQ(stored.bindHost, "127.0.0.1");
    const ClientNetworkPreferences lan{"0.0.0.0", 11500, true, "brevon-lab", {"http://lab.example"}, {"10.0.0.0/8"}};
    // Storing port 11500 does not move the running listener: the calls that follow still reach the
    // daemon at the address the client was built with.
    EXPECT_EQ(runTask(client->updateNetworkPreferences(lan)), lan);
    EXPECT_EQ(runTask(client->networkPreferences()), lan);
    ClientNetworkPreferences withoutName = lan;
    withoutName.mdnsName.reset();
    // An absent name is left out of the body, so the stored one stays.
    EXPECT_EQ(runTask(client->updateNetworkPreferences(withoutName)).mdnsName, "brevon-lab");
    try {
        runTask(client->updateLoggingSettings({ClientAuditMode::audit, 0, false}));
        FAIL() << "stored";
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(json::parse(error.body(), "error")["error"]["code"], "invalid_retention_days");
    }
}

TEST_F(DaemonClientTest, ExportsAreTheDaemonsBytesAndDiagnosticsABundle) {
    // Auditing has to be switched on first, since the default mode is none and the requests below
    // are meant to leave lines in the export.
    runTask(client->updateLoggingSettings({ClientAuditMode::audit, 30, true}));
    runTask(client->createKey("one", std::nullopt));  // admin requests are audited
    runTask(client->setOrgPreamble("x"));

    const QByteArray csv = runTask(client->exportAuditCSV());
    // The two exports run one after the other, so they match only if the first leaves no line that
    // the second would show.
    EXPECT_EQ(text(csv), direct("GET", "/admin/audit/export?format=csv"));
    EXPECT_NE(text(csv).find("/admin/keys"), std::string::npos) << text(csv);
    for (const bool include : {false, true}) {
        const std::string path =
            std::string("/admin/audit/export?format=jsonl&includePromptContents=") + (include ? "true" : "false");
        const QByteArray lines = runTask(client->exportAuditJSONL(include));
        // Without this, two empty bodies would compare equal and the check below would prove
        // nothing.
        EXPECT_FALSE(lines.isEmpty());
        EXPECT_EQ(text(lines), direct("GET", path)) << path;
    }

    const ClientDiagnosticsResponse diagnostics = runTask(client->generateDiagnostics(false));
    EXPECT_FALSE(diagnostics.promptContentsIncluded);
    EXPECT_TRUE(fs::exists(diagnostics.bundlePath)) << diagnostics.bundlePath;
    EXPECT_FALSE(diagnostics.message.empty());
    EXPECT_TRUE(runTask(client->generateDiagnostics(true)).promptContentsIncluded);
}

TEST_F(DaemonClientTest, UpdatesFromCheckToClear) {
    if (compiledUpdateSettings) GTEST_SKIP() << "this build has compiled update settings";
    ClientUpdaterStatus updater = runTask(client->updaterStatus());
    EXPECT_TRUE(updater.enabled);
    // A compiled version takes precedence over the one given in the environment.
    EXPECT_EQ(updater.current,
              *updates::internal::kCompiledServerVersion != '\0' ? updates::internal::kCompiledServerVersion : "0.5.0");
    EXPECT_FALSE(updater.availableUpdate);

    serveRelease("99.0.0");
    // The daemon is already running when the feed changes, so the check has to fetch it anew. The
    // download that follows acts on the update found here.
    const ClientUpdateCheckResponse check = runTask(client->checkForUpdates());
    EXPECT_FALSE(check.error);
    ASSERT_TRUE(check.status.availableUpdate);
    EXPECT_EQ(check.status.availableUpdate->version, "99.0.0");
    EXPECT_TRUE(check.status.lastCheckedAt);

    const ClientUpdateDownloadResponse download = runTask(client->downloadUpdate());
    EXPECT_TRUE(download.verified);
    EXPECT_EQ(download.version, "99.0.0");
    EXPECT_EQ(brevon::testing::readTextFile(download.stagedDownloadPath), "the package");
    EXPECT_EQ(runTask(client->updaterStatus()).stagedDownloadPath, download.stagedDownloadPath);

    // Clearing answers with an empty body, deletes the staged file and drops its path from the
    // status.
    EXPECT_TRUE(runTask(client->postEmpty("/admin/updates/clear")).isEmpty());
    EXPECT_FALSE(fs::exists(download.stagedDownloadPath));
    EXPECT_FALSE(runTask(client->updaterStatus()).stagedDownloadPath);

    // A failed check comes back in the answer, not as a failure of the call.
    serveRelease("0.0.1");
    EXPECT_EQ(runTask(client->checkForUpdates()).error, "No update is currently available.");
}

TEST_F(DaemonClientTest, PromoteAndRollback) {
    const QByteArray promoted = runTask(client->postEmpty("/admin/model/promote"));
    EXPECT_TRUE(json::parse(text(promoted), "promote")["restartRequired"].get<bool>()) << text(promoted);
    const ClientServerStatus status = runTask(client->status());
    ASSERT_TRUE(status.model.pinState.production);
    EXPECT_TRUE(status.model.restartRequired);
    EXPECT_FALSE(status.model.pinState.production->checksums.empty());

    // One pin only: nothing to roll back to.
    try {
        // A first promotion has no predecessor, so the daemon refuses with 400 and the pin stays
        // as it was for the steps below.
        runTask(client->postEmpty("/admin/model/rollback"));
        FAIL() << "rolled back";
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(json::parse(error.body(), "error")["error"]["code"], "no_model_rollback");
    }
    // The new weights are written over the same bundle path. Promoting them makes B the production
    // pin and moves A to the previous list, so the rollback brings back the hash of "weights A".
    brevon::testing::writeStagedBundle(dir / "BrevonAI.app", {.weights = "weights B"});
    runTask(client->postEmpty("/admin/model/promote"));
    EXPECT_EQ(runTask(client->status()).model.pinState.previous.size(), 1U);
    EXPECT_FALSE(runTask(client->postEmpty("/admin/model/rollback")).isEmpty());
    EXPECT_EQ(runTask(client->status()).model.pinState.production->modelSha256,
              crypto::sha256Hex(std::string_view("weights A")));
}

TEST_F(DaemonClientTest, AWrongOrEmptyPasswordIsUnauthenticated) {
    // A wrong, an empty and an absent password must all end in the same error kind and text, so a
    // caller need not tell them apart.
    for (const std::optional<std::string>& secret : {std::optional<std::string>("not-the-password"),
                                                     std::optional<std::string>(""), std::optional<std::string>()}) {
        // The secret is swapped on the existing client and applies to its next request.
        client->setAdminSecret(secret);
        try {
            runTask(client->listKeys());
            FAIL() << "listed";
        } catch (const DaemonClientError& error) {
            EXPECT_EQ(error.kind(), DaemonClientError::Kind::unauthenticated);
            EXPECT_EQ(std::string(error.what()), "Admin secret missing or rejected. Set it in Settings.");
        }
        // The health check needs no password, so it still succeeds with each of the three rejected
        // values.
        EXPECT_TRUE(runTask(client->isHealthy()));
    }
}

}  // namespace
}  // namespace brevon::app
