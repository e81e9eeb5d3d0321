/*
 * Checks the model routes under /admin by handing requests straight to an http::Application, with
 * no socket in between. The fixture writes a staged bundle into a temporary directory, builds a
 * state store and a model manager over it, and registers the routes behind openAIErrorMiddleware,
 * so thrown errors come back as JSON bodies. One test follows status, a refused rollback and a
 * promotion; the other makes a promotion fail and checks the error body and the unchanged state.
 */
#include "BrevonEval/admin/model_routes.h"

#include <gtest/gtest.h>

#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/models/model_manager.h"
#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::admin {
namespace {

using http::Json;

class ModelRoutesTest : public ::testing::Test {
protected:
    void SetUp() override {
        bundle = testing::writeStagedBundle(dir / "BrevonAI.app");
        // The manager shares this store, so a test can look here for what a promotion did or did
        // not write.
        store = std::make_shared<state::ServerStateStore>(dir / "state");
        manager = std::make_shared<models::ServerModelManager>(bundle.bundlePath, dir / "state", store);
        app.use(gateway::openAIErrorMiddleware);
        http::RouteGroup group = app.routes().group("/admin", {});
        registerModelRoutes(group, manager);
    }

    http::Response send(http::Method method, const std::string& path) {
        http::Request request;
        request.method = method;
        request.methodName = http::methodText(method);
        request.target = path;
        request.path = path;
        request.peerAddress = "127.0.0.1";
        return app.respond(request);
    }

    testing::TempDir dir;
    testing::StagedBundle bundle;
    std::shared_ptr<state::ServerStateStore> store;
    std::shared_ptr<models::ServerModelManager> manager;
    http::Application app;
};

TEST_F(ModelRoutesTest, StatusPromotionAndRollbackAnswerTheManagersRecords) {
    http::Response status = send(http::Method::Get, "/admin/model");
    ASSERT_EQ(status.status, 200) << status.body;
    Json body = Json::parse(status.body);
    EXPECT_FALSE(body.contains("running"));
    EXPECT_EQ(body["detectedSource"]["modelSha256"], crypto::sha256Hex("weights A"));
    EXPECT_EQ(body["pinState"], Json::parse(R"({"previous":[]})"));
    EXPECT_EQ(body["updateAvailable"], false);
    EXPECT_EQ(body["restartRequired"], false);

    // Nothing has been promoted, so the list of previous pins is empty and there is nothing to go
    // back to: a coded 400, not a 500.
    http::Response rollback = send(http::Method::Post, "/admin/model/rollback");
    EXPECT_EQ(rollback.status, 400);
    EXPECT_EQ(Json::parse(rollback.body)["error"]["code"], "no_model_rollback");

    http::Response promoted = send(http::Method::Post, "/admin/model/promote");
    ASSERT_EQ(promoted.status, 200) << promoted.body;
    EXPECT_EQ(Json::parse(promoted.body)["restartRequired"], true);
    EXPECT_EQ(Json::parse(send(http::Method::Get, "/admin/model").body)["restartRequired"], true);
}

TEST_F(ModelRoutesTest, FailuresOtherThanAbortsAreInternalErrors) {
    // Overwrites the bundle that SetUp wrote, after the manager was built, so the promotion meets
    // the changed manifest.
    testing::writeStagedBundle(dir / "BrevonAI.app", {.manifestVersion = 4});
    http::Response promoted = send(http::Method::Post, "/admin/model/promote");
    EXPECT_EQ(promoted.status, 500);
    EXPECT_EQ(
        Json::parse(promoted.body),
        Json::parse(R"({"error":{"message":"Internal server error.","type":"server_error","code":"internal_error"}})"));
    // The failed promotion must leave no production pin behind, and the status route must still
    // answer.
    EXPECT_FALSE(store->state().model.production);
    EXPECT_EQ(send(http::Method::Get, "/admin/model").status, 200);
}

}  // namespace
}  // namespace brevon::admin
