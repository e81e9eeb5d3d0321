/*
 * Drives the admin HTTP routes in process: requests are built by hand, pass the error middleware
 * and the admin password check, and are judged by status and JSON body. The fixture wires the
 * routes to a state store, an audit logger and a model manager rooted in a fresh temporary
 * directory, so a test starts without keys and with default settings. Requests inside one test
 * share that store, and later ones read back what earlier ones wrote, so their order matters. The
 * tests follow a key from creation to deletion, send bodies that must be refused, and check that
 * settings are trimmed, validated and kept.
 */
#include "BrevonEval/admin/admin_routes.h"

#include <gtest/gtest.h>

#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/auth_middleware.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_manager.h"
#include "BrevonEval/state/state_store.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

using http::Json;

// The admin group as serve mounts it, answered in process.
class AdminRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The store comes first because the logger is built from a reference to it and the model
        // manager from the shared pointer.
        store = std::make_shared<state::ServerStateStore>(dir.path());
        app.use(gateway::openAIErrorMiddleware);
        // This password has to match the bearer token that send() adds, or the requests would stop
        // at the middleware and never reach a handler.
        http::RouteGroup group = app.routes().group("/admin", {gateway::AdminAuthMiddleware("admin-pw")});
        auto auditLogger = std::make_shared<audit::AuditLogger>(dir.path(), *store);
        auto modelManager = std::make_shared<models::ServerModelManager>(dir / "no-bundle", dir.path(), store);
        AdminWiring wiring;
        wiring.stateDirectory = dir.path();
        wiring.stateStore = store;
        wiring.auditLogger = auditLogger;
        wiring.modelManager = modelManager;
        // ReadsAndWritesSettings expects GET /admin/network to report this same host and port
        // before anything has been changed.
        wiring.runtimeBindHost = "127.0.0.1";
        wiring.runtimeBindPort = 11434;
        wiring.pid = 1;
        registerAdminRoutes(group, wiring);
    }

    // Answers a request without a socket. Target and path get the same text, so a path passed here
    // should not carry a query string. A request without a body also goes out without a
    // Content-Type header.
    http::Response send(http::Method method, const std::string& path, std::optional<std::string> body = {}) {
        http::Request request;
        request.method = method;
        request.methodName = http::methodText(method);
        request.target = path;
        request.path = path;
        request.peerAddress = "127.0.0.1";
        request.headers.add("Authorization", "Bearer admin-pw");
        if (body) {
            request.headers.add("Content-Type", "application/json");
            request.body = *body;
        }
        return app.respond(request);
    }

    // Checks an error answer against one status and code. The expected type follows from the
    // status: 404 needs "invalid_request_error", 500 needs "server_error". A missing code reads as
    // an empty string and so shows up as a plain mismatch.
    static void expectError(const http::Response& response, int status, const std::string& code,
                            const std::string& label) {
        EXPECT_EQ(response.status, status) << label;
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["error"].value("code", ""), code) << label << ": " << response.body;
        EXPECT_EQ(body["error"]["type"], status < 500 ? "invalid_request_error" : "server_error") << label;
    }

    // Members are destroyed in reverse order: the application with its routes goes first, then
    // this pointer to the store, and the directory they work in last.
    testing::TempDir dir;
    std::shared_ptr<state::ServerStateStore> store;
    http::Application app;
};

TEST_F(AdminRoutesTest, ManagesKeysThroughTheirLifecycle) {
    // The spaces around the label are there to be trimmed: "  Team  " must come back as "Team".
    http::Response created = send(http::Method::Post, "/admin/keys", R"({"label":"  Team  ","scopes":["readonly"]})");
    ASSERT_EQ(created.status, 200) << created.body;
    Json body = Json::parse(created.body);
    std::string id = body["record"]["id"];
    std::string key = body["key"];
    EXPECT_TRUE(key.starts_with("brvn_"));
    EXPECT_EQ(body["record"]["label"], "Team");
    EXPECT_EQ(body["record"]["scopes"], Json::parse(R"(["readonly"])"));
    EXPECT_EQ(body["record"]["status"], "active");

    Json listed = Json::parse(send(http::Method::Get, "/admin/keys").body);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_FALSE(listed[0].contains("key"));
    // Searches the whole entry for the key text, so a key listed under some other member name
    // would be found too.
    EXPECT_EQ(listed[0].dump().find(key), std::string::npos);

    http::Response rotated = send(http::Method::Post, "/admin/keys/" + id + "/rotate");
    ASSERT_EQ(rotated.status, 200);
    // Rotation replaces the key but not the record: the same id is used for the revoke and the
    // delete that follow.
    EXPECT_NE(Json::parse(rotated.body)["key"], key);
    EXPECT_TRUE(Json::parse(rotated.body)["record"].contains("lastRotatedAt"));

    http::Response revoked = send(http::Method::Post, "/admin/keys/" + id + "/revoke");
    ASSERT_EQ(revoked.status, 200);
    EXPECT_EQ(Json::parse(revoked.body)["status"], "revoked");

    // A revoked key still has its record, which is why it can be deleted here; the second delete
    // gets 404 because the record is then gone.
    http::Response deleted = send(http::Method::Delete, "/admin/keys/" + id);
    EXPECT_EQ(deleted.status, 204);
    EXPECT_TRUE(deleted.body.empty());
    expectError(send(http::Method::Delete, "/admin/keys/" + id), 404, "api_key_not_found", "second delete");
    expectError(send(http::Method::Post, "/admin/keys/nope/revoke"), 404, "api_key_not_found", "unknown revoke");
    expectError(send(http::Method::Post, "/admin/keys/nope/rotate"), 404, "api_key_not_found", "unknown rotate");
    EXPECT_TRUE(Json::parse(send(http::Method::Get, "/admin/keys").body).empty());
}

TEST_F(AdminRoutesTest, CreatesDefaultKeysAndRefusesBadBodies) {
    // An empty object is a complete request: both label and scopes fall back to defaults.
    Json created = Json::parse(send(http::Method::Post, "/admin/keys", "{}").body);
    EXPECT_EQ(created["record"]["label"], "Unnamed key");
    EXPECT_EQ(created["record"]["scopes"], Json::parse(R"(["inference"])"));

    struct Case {
        const char* name;
        http::Method method;
        const char* path;
        const char* body;
    };
    // The first body is not JSON at all; the others parse but hold a value of the wrong type or
    // one outside the accepted set.
    const Case cases[] = {
        {"not JSON", http::Method::Post, "/admin/keys", "{label"},
        {"wrong type", http::Method::Post, "/admin/keys", R"({"label":5})"},
        {"unknown scope", http::Method::Post, "/admin/keys", R"({"scopes":["admin"]})"},
        {"logging mode", http::Method::Put, "/admin/settings/logging", R"({"mode":"loud"})"},
        {"network port type", http::Method::Put, "/admin/network", R"({"bindPort":"80"})"},
    };
    for (const Case& c : cases) {
        http::Response response = send(c.method, c.path, std::string(c.body));
        EXPECT_EQ(response.status, 400) << c.name;
        Json error = Json::parse(response.body)["error"];
        EXPECT_EQ(error["type"], "invalid_request_error") << c.name;
        // The missing member is checked directly because expectError would treat an absent code
        // and an empty one alike.
        EXPECT_FALSE(error.contains("code")) << c.name;
    }
    // The one key is the default key from the start of the test, so the three refused POSTs stored
    // nothing.
    EXPECT_EQ(store->listAPIKeys().size(), 1u);
}

TEST_F(AdminRoutesTest, ReadsAndWritesSettings) {
    Json logging = Json::parse(send(http::Method::Get, "/admin/settings/logging").body);
    EXPECT_EQ(logging, Json::parse(R"({"mode":"none","retentionDays":30,"includePromptContentsInDiagnostics":false})"));
    http::Response changed = send(http::Method::Put, "/admin/settings/logging", R"({"mode":"hash","retentionDays":7})");
    EXPECT_EQ(Json::parse(changed.body)["mode"], "hash");
    EXPECT_EQ(Json::parse(changed.body)["retentionDays"], 7);
    expectError(send(http::Method::Put, "/admin/settings/logging", R"({"retentionDays":0})"), 400,
                "invalid_retention_days", "retention 0");
    // Still 7 from the accepted PUT: a refused value must not reach the store.
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/settings/logging").body)["retentionDays"], 7);

    // With no preamble set the member is left out, rather than sent as null or as an empty string.
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/settings/preamble").body),
              Json::parse(R"({"maxLength":2000})"));
    Json preamble =
        Json::parse(send(http::Method::Put, "/admin/settings/preamble", R"({"preamble":"  Be kind.\n"})").body);
    EXPECT_EQ(preamble, Json::parse(R"({"preamble":"Be kind.","maxLength":2000})"));
    // One character more than the maxLength of 2000 that the route reports.
    std::string tooLong = R"({"preamble":")" + std::string(2001, 'x') + R"("})";
    expectError(send(http::Method::Put, "/admin/settings/preamble", tooLong), 400, "preamble_too_long", "2001 chars");
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/settings/preamble").body)["preamble"], "Be kind.");
    // A PUT without the member clears the stored preamble.
    EXPECT_EQ(Json::parse(send(http::Method::Put, "/admin/settings/preamble", "{}").body),
              Json::parse(R"({"maxLength":2000})"));

    Json network = Json::parse(send(http::Method::Get, "/admin/network").body);
    EXPECT_EQ(network["bindHost"], "127.0.0.1");
    EXPECT_EQ(network["bindPort"], 11434);
    http::Response lan = send(http::Method::Put, "/admin/network",
                              R"({"lanEnabled":true,"bindPort":8080,"ipAllowlist":["10.0.0.0/8"]})");
    ASSERT_EQ(lan.status, 200) << lan.body;
    EXPECT_EQ(Json::parse(lan.body)["bindHost"], "0.0.0.0");
    EXPECT_EQ(Json::parse(lan.body)["bindPort"], 8080);
    // 70000 lies above 65535, the highest TCP port.
    expectError(send(http::Method::Put, "/admin/network", R"({"bindPort":70000})"), 400, "invalid_bind_port", "port");
    // The blank host is reported although port 0 stands beside it, which pins the order of the
    // checks.
    expectError(send(http::Method::Put, "/admin/network", R"({"bindHost":"  ","bindPort":0})"), 400,
                "invalid_bind_host", "host before port");
    // Both refused PUTs left the accepted port 8080 in place.
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/network").body)["bindPort"], 8080);
}

}  // namespace
}  // namespace brevon::admin
