// The model routes of a real daemon: `brevon-server serve --skip-model-load` with an installed fixture bundle.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/crypto/crypto.h"
#include "support/json/json.h"
#include "tests/testing/processes.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using json::Json;

std::vector<Json> auditLines(const fs::path& file) {
    std::vector<Json> lines;
    std::istringstream text(testing::readTextFile(file));
    for (std::string line; std::getline(text, line);) {
        if (!line.empty()) lines.push_back(json::parse(line, "audit line"));
    }
    return lines;
}

TEST(ServeModelTest, AnAdministratorPromotesAndRollsBackTheInstalledBundle) {
    testing::TempDir dir;
    const fs::path stateDir = dir / "state";
    auto bundle = testing::writeStagedBundle(dir / "BrevonAI.app");
    // The secret is in place before the daemon starts. The file ends in a newline but the password
    // sent below does not, so the 200 replies also show that the line end is no part of the
    // secret.
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw\n");
    testing::ServeDaemon daemon(stateDir, {"--bundle-path", bundle.bundlePath.string()});
    const std::string admin = "admin-pw";

    testing::CurlReply status = daemon.call("GET", "/admin/model", admin);
    ASSERT_EQ(status.status, 200) << status.body << daemon.errorLog();
    Json body = status.json();
    // One hash gives three expected values: the folder name under Models, the modelSha256 of a
    // promotion, and, by its first eight hex digits, the production alias. If the fixture's
    // weights change from this text, these expectations fail together.
    const std::string sha = crypto::sha256Hex("weights A");
    const std::string alias = "brevon-p5-" + sha.substr(0, 8);
    EXPECT_EQ(body["detectedSource"]["aliases"],
              Json::parse(R"(["brevon","brevon-latest-visible",")" + alias +
                          R"(","brevon-vantrel-8b","brevon-app","brevon-app-rag","brevon-app-nosoft",)"
                          R"("brevon-app-rag-nosoft"])"));
    EXPECT_EQ(body["detectedSource"]["id"], "brevon");
    EXPECT_EQ(body["detectedSource"]["productionAlias"], alias);
    EXPECT_EQ(body["detectedSource"]["sourceAppVersion"], "1.6.0");
    EXPECT_EQ(body["detectedSource"]["stagedBundlePath"], (stateDir / "Models" / sha).string());
    EXPECT_FALSE(body.contains("running"));
    // Before the first promotion the pin state has an empty "previous" list and no "production"
    // key at all, so code reading it has to test for the key first.
    EXPECT_EQ(body["pinState"], Json::parse(R"({"previous":[]})"));
    EXPECT_EQ(body["restartRequired"], false);

    const std::string promoted =
        "Model promoted. Restart the server process for the running runtime to load this pinned model.";
    const std::string rolledBack =
        "Rollback selected. Restart the server process for the running runtime to load this pinned model.";
    std::vector<std::string> productionIDs;
    // The same bundle is promoted twice on purpose. The second promotion moves the first record to
    // "previous", which gives the rollbacks below something to return to. The ids are collected in
    // order, so productionIDs[1] is the one in production when the loop ends.
    for (int i = 0; i < 2; ++i) {
        testing::CurlReply reply = daemon.call("POST", "/admin/model/promote", admin);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["message"], promoted);
        EXPECT_EQ(reply.json()["restartRequired"], true);
        EXPECT_EQ(reply.json()["model"]["modelSha256"], sha);
        productionIDs.push_back(daemon.call("GET", "/admin/model", admin).json()["pinState"]["production"]["id"]);
    }
    EXPECT_TRUE(fs::is_directory(stateDir / "Models" / sha / "ModelResources"));

    // Two records of the same model: each rollback swaps them.
    for (const std::string& expected : {productionIDs[0], productionIDs[1]}) {
        // Production starts at productionIDs[1], so the first rollback must give productionIDs[0]
        // and the second must give productionIDs[1] again.
        testing::CurlReply reply = daemon.call("POST", "/admin/model/rollback", admin);
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.json()["message"], rolledBack);
        Json pins = daemon.call("GET", "/admin/model", admin).json()["pinState"];
        EXPECT_EQ(pins["production"]["id"], expected);
        // A rollback puts the replaced record into "previous" instead of dropping it, so the list
        // keeps one entry. Were it dropped, the second rollback would have no target.
        ASSERT_EQ(pins["previous"].size(), 1u);
    }
    // This call sends no secret. The refusal must also leave no audit record, since the list below
    // holds just the two rollbacks that succeeded.
    EXPECT_EQ(daemon.call("POST", "/admin/model/rollback").status, 401);

    std::vector<std::string> audited;
    // The log is read while the daemon still runs, so a record has to be on disk by the time its
    // reply has come back. The comparison is exact: the GET calls on /admin/model made above must
    // not appear in it.
    for (const Json& line : auditLines(stateDir / "audit.jsonl")) audited.push_back(line["endpoint"]);
    EXPECT_EQ(audited, (std::vector<std::string>{"/admin/model/promote", "/admin/model/promote",
                                                 "/admin/model/rollback", "/admin/model/rollback"}));
    EXPECT_EQ(daemon.terminate(), 0);
}

}  // namespace
}  // namespace brevon::serve
