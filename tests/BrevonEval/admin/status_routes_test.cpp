/*
 * Runs the admin status, hardware, concurrency and diagnostics routes inside the test process, on
 * a wiring with no loaded model. SetUp stores network preferences that differ from the runtime
 * bind values, fills the AdminWiring and registers the admin routes behind the error middleware.
 * The status test compares parts of the reply with what the store, updater and model manager
 * report directly, so those shared objects are the reference. The diagnostics test changes the
 * stored logging settings between requests and checks how they combine with the request body.
 */
#include "BrevonEval/admin/status_routes.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "BrevonEval/admin/admin_routes.h"
#include "BrevonEval/audit/audit_log.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_manager.h"
#include "BrevonEval/state/state_store.h"
#include "BrevonEval/updates/build_secrets.h"
#include "BrevonEval/updates/updater_service.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

using http::Json;

// Feeds fixed facts through HardwareProbe::report, so the routes and the expectations work from
// the same input on whatever machine runs the tests. SetUp installs the function itself as the
// wiring's probe.
platform::HardwareReport fixedReport() {
    platform::HardwareFacts facts;
    facts.kernelRelease = "6.1.0";
    facts.machine = "x86_64";
    facts.cpuModelName = "Test CPU";
    facts.cpuFlags = {"avx2", "fma"};
    facts.cpuCount = 4;
    facts.totalMemoryBytes = 17179869184;
    facts.hostname = "test-host";
    return platform::HardwareProbe::report(facts);
}

// The admin group of a daemon that listens on "::" port 9999 without a loaded model.
class StatusRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        store = std::make_shared<state::ServerStateStore>(dir.path());
        state::UpdateNetworkPreferencesRequest stored;
        // The stored port is 8123 while the wiring says the daemon runs on 9999. The status must
        // show 9999, so a route that echoed the stored value would fail.
        stored.bindPort = 8123;
        stored.mdnsName = "brevon-office";
        stored.corsAllowedOrigins = std::vector<std::string>{"https://app.example"};
        store->updateNetworkPreferences(stored);

        wiring.stateDirectory = dir.path();
        wiring.stateStore = store;
        wiring.auditLogger = std::make_shared<audit::AuditLogger>(dir.path(), *store);
        // The bundle path does not exist, which gives a manager without a model.
        wiring.modelManager = std::make_shared<models::ServerModelManager>(dir / "no-bundle", dir.path(), store);
        spdlog::logger quiet("quiet", std::make_shared<spdlog::sinks::null_sink_mt>());
        wiring.updaterService = updates::makeUpdaterService(store, dir.path(), quiet);
        wiring.runtimeBindHost = "::";
        wiring.runtimeBindPort = 9999;
        // Starts 1.5 s in the past, so the uptime has a known lower bound; the test asks for more
        // than 1.4 to leave room for rounding.
        wiring.startedAt = std::chrono::system_clock::now() - std::chrono::milliseconds(1500);
        wiring.pid = 4242;
        wiring.hardwareProbe = fixedReport;
        app.use(gateway::openAIErrorMiddleware);
        http::RouteGroup group = app.routes().group("/admin", {});
        registerAdminRoutes(group, wiring);
    }

    // Calls the application directly. Without a body the request carries no Content-Type either,
    // which keeps the "no body" row of the diagnostics test distinct from the empty object.
    http::Response send(http::Method method, const std::string& path, std::optional<std::string> body = {}) {
        http::Request request;
        request.method = method;
        request.methodName = http::methodText(method);
        request.target = path;
        request.path = path;
        request.peerAddress = "127.0.0.1";
        if (body) {
            request.headers.add("Content-Type", "application/json");
            request.body = *body;
        }
        return app.respond(request);
    }

    testing::TempDir dir;
    std::shared_ptr<state::ServerStateStore> store;
    AdminWiring wiring;
    http::Application app;
};

TEST_F(StatusRoutesTest, StatusWithoutAModelHasEveryKeyButStagesAndConcurrency) {
    http::Response response = send(http::Method::Get, "/admin/status");
    ASSERT_EQ(response.status, 200) << response.body;
    Json status = Json::parse(response.body);
    std::vector<std::string> keys;
    // The keys are collected and sorted before the comparison, so the order of the JSON members
    // does not matter. The exact list also proves that orgPreamble is absent until one is stored.
    for (auto it = status.begin(); it != status.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"bind", "hardware", "logging", "model", "pid", "serverVersion",
                                              "startedAt", "stateDirectory", "updater", "uptimeSeconds"}));
    EXPECT_EQ(status["serverVersion"], updates::BuildSecrets::serverVersion());
    EXPECT_EQ(status["stateDirectory"], dir.path().string());
    EXPECT_EQ(status["pid"], 4242);
    EXPECT_TRUE(
        std::regex_match(status["startedAt"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << status["startedAt"];
    EXPECT_TRUE(status["uptimeSeconds"].is_number_float());
    EXPECT_GT(status["uptimeSeconds"].get<double>(), 1.4);
    // The address in use, with the stored extras.
    EXPECT_EQ(status["bind"], Json::parse(R"({"bindHost":"::","bindPort":9999,"lanEnabled":true,)"
                                          R"("mdnsName":"brevon-office","corsAllowedOrigins":["https://app.example"],)"
                                          R"("ipAllowlist":[]})"));
    EXPECT_EQ(status["hardware"], fixedReport().toJson());
    EXPECT_EQ(status["logging"], store->state().logging.toJson());
    EXPECT_EQ(status["updater"], wiring.updaterService->updaterStatus().toJson());
    EXPECT_EQ(status["model"], wiring.modelManager->modelStatus().toJson());

    // The key shows up as soon as the preamble is stored, without registering the routes again, so
    // the handler has to read the current state per request.
    store->updateOrgPreamble("Be kind.");
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/status").body)["orgPreamble"], "Be kind.");

    http::Response concurrency = send(http::Method::Get, "/admin/concurrency");
    EXPECT_EQ(concurrency.status, 503);
    EXPECT_EQ(Json::parse(concurrency.body)["error"],
              Json::parse(R"({"message":"Model not loaded; concurrency stats unavailable.","type":"server_error",)"
                          R"("code":"model_not_loaded"})"));
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/hardware").body), fixedReport().toJson());
}

TEST_F(StatusRoutesTest, DiagnosticsIncludeContentsOnlyWhenAskedAndAllowed) {
    struct Row {
        const char* name;
        bool allowed;
        std::optional<std::string> body;
        // The expected promptContentsIncluded. It is true just for the last row, where the setting
        // allows it and the body asks for it; a body that does not parse counts as not asking and
        // still gets a 200.
        bool included;
    };
    const Row rows[] = {
        {"no body", true, std::nullopt, false},
        {"empty object", true, "{}", false},
        {"not JSON", true, "{include", false},
        {"asked, not allowed", false, R"({"includePromptContents":true})", false},
        {"allowed, asked false", true, R"({"includePromptContents":false})", false},
        {"asked and allowed", true, R"({"includePromptContents":true})", true},
    };
    int made = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        state::UpdateLoggingSettingsRequest logging;
        logging.includePromptContentsInDiagnostics = row.allowed;
        store->updateLogging(logging);
        http::Response response = send(http::Method::Post, "/admin/diagnostics", row.body);
        ASSERT_EQ(response.status, 200) << response.body;
        Json body = Json::parse(response.body);
        EXPECT_EQ(body["promptContentsIncluded"], row.included);
        EXPECT_TRUE(std::filesystem::exists(body["bundlePath"].get<std::string>()));
        // Bundles made within one millisecond share a folder; keep them apart.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++made;
    }
    // Two entries carry the prefix for each bundle, so six rows leave 12. Bundles that shared a
    // folder would make the number smaller.
    EXPECT_EQ(testing::entriesWithPrefix(dir / "Diagnostics", "brevon-diagnostics-").size(), 2u * made);
}

}  // namespace
}  // namespace brevon::admin
