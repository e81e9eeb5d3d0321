// The admin client against a scripted loopback peer, for the answers and failures no daemon gives, and for
// the exact bytes of every request.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "BrevonServer/core/daemon_client.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/BrevonServer/testing/scripted_peer.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using testing::PeerAnswer;
using testing::PeerRequest;
using testing::runTask;
using testing::ScriptedPeer;

// Runs `task` and gives the DaemonClientError it threw; fails the test when it succeeded.
template <class T>
std::optional<DaemonClientError> failureOf(QCoro::Task<T> task) {
    // Only DaemonClientError is caught. Another exception type leaves the helper and fails the
    // test by itself.
    try {
        runTask(std::move(task));
    } catch (const DaemonClientError& error) {
        return error;
    }
    // This records a failure but does not stop the caller. The empty optional returned next is why
    // callers assert on the result before they read from it.
    ADD_FAILURE() << "the call succeeded";
    return std::nullopt;
}

// Passing the size keeps zero bytes and copes with an empty array, where a plain C string
// conversion would stop at the first zero.
std::string text(const QByteArray& bytes) { return std::string(bytes.constData(), bytes.size()); }

TEST(DaemonClientPeerTest, StatusesMapToBytesOrErrors) {
    struct Case {
        int status;
        std::string body;
        std::optional<DaemonClientError::Kind> failure;  // absent: the bytes come back
        std::string description;
    };
    const std::string errorBody = R"({"error":{"message":"No such key.","type":"invalid_request_error"}})";
    // The rows sit on both sides of the limits: 299 still returns its bytes and 300 is already an
    // error. 401 and 403 get a fixed text without status or body. The body of the 500 row is given
    // with its length of 6 and is not valid UTF-8, so the message shows a placeholder instead of
    // the raw bytes.
    const std::vector<Case> cases = {
        {200, R"({"ok":true})", std::nullopt, ""},
        {204, "", std::nullopt, ""},
        {299, "edge", std::nullopt, ""},
        {300, "choose", DaemonClientError::Kind::http, "Server returned HTTP 300: choose"},
        {400, errorBody, DaemonClientError::Kind::http, "Server returned HTTP 400: " + errorBody},
        {402, errorBody, DaemonClientError::Kind::http, "Server returned HTTP 402: " + errorBody},
        {404, errorBody, DaemonClientError::Kind::http, "Server returned HTTP 404: " + errorBody},
        {503, "", DaemonClientError::Kind::http, "Server returned HTTP 503: "},
        {500, std::string("\xff\xfe bad", 6), DaemonClientError::Kind::http, "Server returned HTTP 500: <binary>"},
        {401, errorBody, DaemonClientError::Kind::unauthenticated,
         "Admin secret missing or rejected. Set it in Settings."},
        {403, "", DaemonClientError::Kind::unauthenticated, "Admin secret missing or rejected. Set it in Settings."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        // The handler refers to the current row, which is fine because peer and client both end
        // with this iteration.
        ScriptedPeer peer([&](const PeerRequest&) { return PeerAnswer{c.status, c.body}; });
        DaemonClient client(peer.url(), "pw");
        if (!c.failure) {
            // postEmpty hands back the raw bytes without decoding them, so a body such as "edge",
            // which is not JSON, still counts as success.
            EXPECT_EQ(text(runTask(client.postEmpty("/admin/model/promote"))), c.body);
            continue;
        }
        const std::optional<DaemonClientError> error = failureOf(client.exportAuditCSV());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), *c.failure);
        EXPECT_EQ(error->what(), c.description);
        // The status is compared for the http kind only; the rows for 401 and 403 are told apart
        // from the others by their kind and text.
        if (c.failure == DaemonClientError::Kind::http) {
            EXPECT_EQ(error->status(), c.status);
        }
    }
}

TEST(DaemonClientPeerTest, BodiesThatDoNotDecodeAreDecodeFailures) {
    // In turn an empty body, a cut-off object, an object without maxLength and an array where an
    // object is expected. All of them arrive with status 200, so the failure can come only from
    // decoding.
    for (const std::string body : {"", "{", R"({"preamble": "x"})", "[1]"}) {
        SCOPED_TRACE(body);
        ScriptedPeer peer([&](const PeerRequest&) { return PeerAnswer{200, body}; });
        DaemonClient client(peer.url(), "pw");
        const std::optional<DaemonClientError> error = failureOf(client.orgPreamble());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DaemonClientError::Kind::decodeFailed);
        // Only the fixed beginning is compared, since the detail after it differs with each kind
        // of broken body.
        EXPECT_TRUE(std::string(error->what()).starts_with("Could not decode server response: ")) << error->what();
    }
    // A 204 without a body is fine where nothing is decoded.
    ScriptedPeer empty([](const PeerRequest&) { return PeerAnswer{204, ""}; });
    DaemonClient client(empty.url(), "pw");
    EXPECT_NO_THROW(runTask(client.deleteKey("K1")));
}

TEST(DaemonClientPeerTest, RequestsCarryExactlyTheirPathsHeadersAndBodies) {
    // One answer serves all calls. Those that decode a record fail on null, while those that
    // return bytes succeed.
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, "null"}; });
    DaemonClient client(peer.url(), "s3cret");
    // A generic lambda, because each client method returns a task with its own result type.
    const auto call = [&](auto task) {
        try {
            runTask(std::move(task));
        } catch (const DaemonClientError&) {
            // The peer's "null" decodes as nothing; only the request matters here.
        }
    };
    // The order of these calls matters: the request at index i is compared with row i of the table
    // below. A new call needs its row at the same place.
    call(client.status());
    call(client.listKeys());
    // Absent scopes must leave the key out of the body, so that only the label is sent. The next
    // call shows the body with scopes.
    call(client.createKey("Wizard", std::nullopt));
    call(client.createKey("CI", std::vector{ClientAPIKeyScope::inference, ClientAPIKeyScope::readonly}));
    call(client.revokeKey("0A1B-2C"));
    call(client.rotateKey("0A1B-2C"));
    call(client.deleteKey("0A1B-2C"));
    call(client.loggingSettings());
    call(client.updateLoggingSettings({ClientAuditMode::hash, 7, true}));
    call(client.exportAuditCSV());
    call(client.exportAuditJSONL(false));
    call(client.exportAuditJSONL(true));
    call(client.generateDiagnostics(false));
    call(client.orgPreamble());
    // An absent preamble is sent as an empty object, without a null member.
    call(client.setOrgPreamble(std::nullopt));
    call(client.setOrgPreamble("Be brief."));
    call(client.networkPreferences());
    // The two kinds of emptiness differ: the absent mdnsName is left out, while the empty origin
    // list is sent as [].
    call(client.updateNetworkPreferences({"0.0.0.0", 8080, true, std::nullopt, {}, {"10.0.0.0/8"}}));
    call(client.updaterStatus());
    call(client.checkForUpdates());
    call(client.downloadUpdate());
    call(client.postEmpty("/admin/updates/clear"));
    // Not wrapped in call, because the result counts. Status 200 is enough for true, whatever the
    // body says.
    EXPECT_TRUE(runTask(client.isHealthy()));

    // What the peer must have received for one call. Only the health probe's row sets authorized
    // to false; the others keep the default.
    struct Expected {
        std::string method;
        std::string target;
        std::optional<std::string> body;  // absent: none, and no Content-Type
        bool authorized = true;
    };
    const std::vector<Expected> expected = {
        {"GET", "/admin/status", std::nullopt},
        {"GET", "/admin/keys", std::nullopt},
        {"POST", "/admin/keys", R"({"label":"Wizard"})"},
        {"POST", "/admin/keys", R"({"label":"CI","scopes":["inference","readonly"]})"},
        {"POST", "/admin/keys/0A1B-2C/revoke", "{}"},
        {"POST", "/admin/keys/0A1B-2C/rotate", "{}"},
        {"DELETE", "/admin/keys/0A1B-2C", std::nullopt},
        {"GET", "/admin/settings/logging", std::nullopt},
        {"PUT", "/admin/settings/logging",
         R"({"mode":"hash","retentionDays":7,"includePromptContentsInDiagnostics":true})"},
        {"GET", "/admin/audit/export?format=csv", std::nullopt},
        {"GET", "/admin/audit/export?format=jsonl&includePromptContents=false", std::nullopt},
        {"GET", "/admin/audit/export?format=jsonl&includePromptContents=true", std::nullopt},
        {"POST", "/admin/diagnostics", R"({"includePromptContents":false})"},
        {"GET", "/admin/settings/preamble", std::nullopt},
        {"PUT", "/admin/settings/preamble", "{}"},
        {"PUT", "/admin/settings/preamble", R"({"preamble":"Be brief."})"},
        {"GET", "/admin/network", std::nullopt},
        {"PUT", "/admin/network",
         R"({"bindHost":"0.0.0.0","bindPort":8080,"lanEnabled":true,"corsAllowedOrigins":[],"ipAllowlist":["10.0.0.0/8"]})"},
        {"GET", "/admin/updates", std::nullopt},
        {"POST", "/admin/updates/check", "{}"},
        {"POST", "/admin/updates/download", "{}"},
        {"POST", "/admin/updates/clear", "{}"},
        {"GET", "/healthz", std::nullopt, false},
    };
    const std::vector<PeerRequest>& seen = peer.requests();
    // Fatal, because the loop indexes both lists with the same number and must not run past the
    // shorter one.
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Expected& e = expected[i];
        const PeerRequest& r = seen[i];
        SCOPED_TRACE(e.method + " " + e.target);
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.target, e.target);
        // A request without a body is seen as an empty text. That differs from "{}", which the
        // calls without parameters send.
        EXPECT_EQ(r.body, e.body.value_or(""));
        if (e.body) {
            // Asking count first keeps at() from throwing, so a missing header shows up as an
            // ordinary mismatch in the trace of its row.
            EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/json");
        } else {
            EXPECT_FALSE(r.headers.count("content-type"));
        }
        if (e.authorized) {
            EXPECT_EQ(r.headers.count("authorization") ? r.headers.at("authorization") : "", "Bearer s3cret");
        } else {
            EXPECT_FALSE(r.headers.count("authorization"));
        }
        EXPECT_FALSE(r.headers.count("cookie"));
    }
}

TEST(DaemonClientPeerTest, NoAuthorizationWithoutAPasswordOrOutsideAdminPaths) {
    // Answering 401 to everything makes each call fail, which is what failureOf expects, while the
    // peer still records the headers.
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{401, ""}; });
    // An empty password is treated like an absent one: no header at all, instead of a "Bearer"
    // without a token.
    for (const std::optional<std::string>& secret : {std::optional<std::string>(), std::optional<std::string>("")}) {
        DaemonClient client(peer.url(), secret);
        const std::optional<DaemonClientError> error = failureOf(client.status());
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), DaemonClientError::Kind::unauthenticated);
    }
    // Only paths that begin with "/admin/" carry the password.
    DaemonClient client(peer.url(), "pw");
    // The returned error is not needed. Both paths come close to the prefix without matching it,
    // since neither has a slash directly after "/admin".
    failureOf(client.postEmpty("/administrator"));
    failureOf(client.postEmpty("/admin"));
    // Two requests from the loop and two from the near-miss paths.
    ASSERT_EQ(peer.requests().size(), 4U);
    for (const PeerRequest& request : peer.requests()) {
        EXPECT_FALSE(request.headers.count("authorization")) << request.target;
    }
}

TEST(DaemonClientPeerTest, SecretChangesApplyToRequestsBuiltAfterThem) {
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{204, ""}; });
    DaemonClient client(peer.url());
    int changes = 0;
    QObject::connect(&client, &DaemonClient::adminSecretChanged, [&] { ++changes; });
    // Sent before a secret is set, as the baseline without a header.
    runTask(client.postEmpty("/admin/model/promote"));
    client.setAdminSecret("first");
    runTask(client.postEmpty("/admin/model/promote"));
    // Taking the secret away must also remove the header from the next request, not leave the last
    // value in use.
    client.setAdminSecret(std::nullopt);
    runTask(client.postEmpty("/admin/model/promote"));
    // One signal for each of the two calls to setAdminSecret, both of which change the value.
    EXPECT_EQ(changes, 2);
    ASSERT_EQ(peer.requests().size(), 3U);
    EXPECT_FALSE(peer.requests()[0].headers.count("authorization"));
    EXPECT_EQ(peer.requests()[1].headers.at("authorization"), "Bearer first");
    EXPECT_FALSE(peer.requests()[2].headers.count("authorization"));
}

TEST(DaemonClientPeerTest, TheHealthProbeIsTrueOnlyFor200) {
    // 204 counts as success for other calls, but here it means not healthy. The probe gives false
    // for the error statuses too instead of throwing.
    for (const int status : {200, 204, 503, 401}) {
        ScriptedPeer peer([&](const PeerRequest&) { return PeerAnswer{status, "ok"}; });
        DaemonClient client(peer.url(), "pw");
        EXPECT_EQ(runTask(client.isHealthy()), status == 200) << status;
    }
    // Nothing is expected to listen on this port, so the connection is refused, and the probe must
    // turn that into false as well.
    DaemonClient refused(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(brevon::testing::freeLoopbackPort())));
    EXPECT_FALSE(runTask(refused.isHealthy()));
}

TEST(DaemonClientPeerTest, ARefusedConnectionIsNotReachable) {
    DaemonClient client(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(brevon::testing::freeLoopbackPort())), "pw");
    const std::optional<DaemonClientError> error = failureOf(client.status());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DaemonClientError::Kind::notReachable);
    // The message joins a fixed beginning with the network layer's own reason, so a change in
    // either part fails here.
    EXPECT_EQ(std::string(error->what()), "Brevon Halcyra is not reachable: Connection refused");
}

TEST(DaemonClientPeerTest, ASilentPeerFailsTheHealthProbeWithinEightSeconds) {
    // The third member makes the peer take the request and stay silent, so only the client's own
    // time limit can end the call.
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, "", true}; });
    DaemonClient client(peer.url(), "pw");
    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(runTask(client.isHealthy()));
    EXPECT_LT(timer.elapsed(), 8500);
    // The lower bound shows that the limit of eight seconds ended the probe and not some earlier
    // failure. The upper one leaves half a second for delays.
    EXPECT_GE(timer.elapsed(), 7900);
    // The request did arrive, and it was not sent a second time after the timeout.
    EXPECT_EQ(peer.requests().size(), 1U);
}

// The suite has its own name, so a test filter can leave out this wait, which may last up to a
// minute.
TEST(SlowDaemonClientPeerTest, ASilentPeerFailsAStatusCallWithinTheRequestLimit) {
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, "", true}; });
    DaemonClient client(peer.url(), "pw");
    QElapsedTimer timer;
    timer.start();
    const std::optional<DaemonClientError> error = failureOf(client.status());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), DaemonClientError::Kind::notReachable);
    // The request limit of 60 seconds plus one for delays. There is no lower bound, so an earlier
    // end by the idle limit passes as well.
    EXPECT_LT(timer.elapsed(), 61000);
    std::cerr << "silent peer: " << error->what() << " after " << timer.elapsed() << " ms\n";
}

TEST(DaemonClientPeerTest, AWholeTransferEndsAtTheRequestLimitEvenWhileDataComes) {
    // Shortened limits, the same mechanism as the 60 and 30 seconds of the app's client.
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, "", false, 50}; });
    DaemonClient::Configuration configuration;
    configuration.requestLimit = std::chrono::milliseconds(2000);
    // The peer keeps sending data, so this limit of one second between pieces does not run out.
    // Only the limit on the whole transfer can end the call.
    configuration.idleLimit = std::chrono::milliseconds(1000);
    DaemonClient client(peer.url(), "pw", configuration);
    QElapsedTimer timer;
    timer.start();
    const std::optional<DaemonClientError> error = failureOf(client.exportAuditCSV());
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Brevon Halcyra is not reachable: the request timed out after 2 seconds");
    // Close to the full 2000 ms, which rules out the idle limit of 1000 ms as the cause.
    EXPECT_GE(timer.elapsed(), 1950);
    EXPECT_LT(timer.elapsed(), 3500);
}

TEST(DaemonClientPeerTest, NoRequestGoesThroughAProxyFromTheEnvironment) {
    // Its answer would make both calls below fail, so a request that took the proxy could not go
    // unnoticed.
    ScriptedPeer proxy([](const PeerRequest&) { return PeerAnswer{502, "proxied"}; });
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, R"({"maxLength": 2000})"}; });
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    brevon::testing::ScopedEnvironmentVariable lowerCase("http_proxy", proxyURL);
    brevon::testing::ScopedEnvironmentVariable upperCase("HTTP_PROXY", proxyURL);
    brevon::testing::ScopedEnvironmentVariable all("all_proxy", proxyURL);
    brevon::testing::ScopedEnvironmentVariable noProxy("no_proxy", std::nullopt);
    brevon::testing::ScopedEnvironmentVariable noProxyUpper("NO_PROXY", std::nullopt);
    // Nor with the system's proxy settings and an application-wide proxy, which a library may set.
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    // This setting and the one above hold for the whole process, not just for this client, hence
    // the reset at the end.
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    DaemonClient client(peer.url(), "pw");
    EXPECT_EQ(runTask(client.orgPreamble()).maxLength, 2000);
    EXPECT_TRUE(runTask(client.isHealthy()));
    EXPECT_EQ(peer.requests().size(), 2U);
    // Counts connections and not requests, so even opening one to the proxy without sending
    // anything fails the test.
    EXPECT_EQ(proxy.connections(), 0);

    // Later tests in the same process would otherwise inherit the proxy. The checks above do not
    // return on a mismatch, so the reset still runs after one.
    QNetworkProxy::setApplicationProxy(QNetworkProxy());
    QNetworkProxyFactory::setUseSystemConfiguration(false);
}

TEST(DaemonClientPeerTest, RedirectsAreNotFollowed) {
    ScriptedPeer elsewhere([](const PeerRequest&) { return PeerAnswer{200, "{}"}; });
    ScriptedPeer peer([&](const PeerRequest&) { return PeerAnswer{307, ""}; });
    DaemonClient client(peer.url(), "pw");
    const std::optional<DaemonClientError> error = failureOf(client.exportAuditCSV());
    ASSERT_TRUE(error);
    // A 307 lies outside the 2xx range and is reported like any other http failure, with its
    // status kept.
    EXPECT_EQ(error->kind(), DaemonClientError::Kind::http);
    EXPECT_EQ(error->status(), 307);
    EXPECT_EQ(elsewhere.connections(), 0);
}

TEST(DaemonClientPeerTest, InvalidPathsSendNothing) {
    ScriptedPeer peer([](const PeerRequest&) { return PeerAnswer{200, ""}; });
    DaemonClient client(peer.url(), "pw");
    // "%zz" is not a valid percent escape, since z is no hexadecimal digit. The path must be
    // refused, not repaired or escaped again.
    const std::optional<DaemonClientError> error = failureOf(client.postEmpty("/admin/%zz"));
    ASSERT_TRUE(error);
    EXPECT_EQ(std::string(error->what()), "Brevon Halcyra is not reachable: invalid path /admin/%zz");
    // The refusal comes before any network use: not even a connection is opened.
    EXPECT_EQ(peer.connections(), 0);
}

}  // namespace
}  // namespace brevon::app
