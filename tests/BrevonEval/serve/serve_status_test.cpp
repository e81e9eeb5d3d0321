// The status and diagnostics of a real daemon: `brevon-server serve --skip-model-load`, driven over 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/json/json.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;
using json::Json;

// Sorted, so that a comparison with a literal list doesn't depend on the order in which the object
// keeps its keys. The expected lists have to be in sorted order too.
std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    return keys;
}

TEST(ServeStatusTest, StatusAndADiagnosticsBundleOfADaemonWithoutAModel) {
    testing::TempDir dir;
    const fs::path stateDir = dir / "state";
    testing::writeTextFile(stateDir / "admin.secret", "admin-pw\n");
    testing::writeTextFile(stateDir / "logs" / "brevon-server.out.log", "daemon output\n");
    testing::writeTextFile(dir / "private.txt", "someone else's secret");
    // The link has the name of a daemon log but leads to a file outside the state directory.
    // Neither its name nor its target's text may turn up in the diagnostics archive.
    fs::create_symlink(dir / "private.txt", stateDir / "logs" / "brevon-server.err.log");
    testing::ServeDaemon daemon(stateDir);
    const std::string admin = "admin-pw";

    testing::CurlReply status = daemon.call("GET", "/admin/status", admin);
    ASSERT_EQ(status.status, 200) << status.body << daemon.errorLog();
    Json body = status.json();
    EXPECT_EQ(keysOf(body), (std::vector<std::string>{"bind", "hardware", "logging", "model", "pid", "serverVersion",
                                                      "startedAt", "stateDirectory", "updater", "uptimeSeconds"}));
    // Twenty characters fit an ISO 8601 time in UTC: ten for the date, one for the T, eight for
    // the time and one for the Z. Fractions of a second would make the string longer.
    EXPECT_EQ(body["startedAt"].get<std::string>().size(), 20u);  // whole seconds
    EXPECT_EQ(body["bind"]["bindHost"], "127.0.0.1");
    EXPECT_EQ(body["bind"]["bindPort"], daemon.port());
    EXPECT_EQ(body["bind"]["lanEnabled"], false);
    EXPECT_GE(body["hardware"]["recommendedConcurrency"], 1);
    EXPECT_FALSE(body["model"].contains("running"));

    // A stored port change waits for the next start.
    ASSERT_EQ(daemon.call("PUT", "/admin/network", admin, R"({"bindPort":8123})").status, 200);
    // The two routes differ on purpose after the change: the status gives the port the daemon
    // listens on, while the network route gives the stored 8123.
    EXPECT_EQ(daemon.call("GET", "/admin/status", admin).json()["bind"]["bindPort"], daemon.port());
    EXPECT_EQ(daemon.call("GET", "/admin/network", admin).json()["bindPort"], 8123);
    // Without a model there is no queue to count, so the route answers with an error code and not
    // with zeros.
    EXPECT_EQ(daemon.call("GET", "/admin/concurrency", admin).errorCode(), "model_not_loaded");
    EXPECT_TRUE(daemon.call("GET", "/admin/hardware", admin).json().contains("chipTier"));

    testing::CurlReply made = daemon.call("POST", "/admin/diagnostics", admin);
    ASSERT_EQ(made.status, 200) << made.body;
    Json diagnostics = made.json();
    EXPECT_EQ(diagnostics["promptContentsIncluded"], false);
    EXPECT_TRUE(diagnostics["message"].get<std::string>().ends_with("redacted."));
    // The reply names a path on the server's machine. Daemon and test share it here, so the
    // archive can be opened directly.
    const fs::path archive = diagnostics["bundlePath"].get<std::string>();
    EXPECT_EQ(archive.parent_path(), stateDir / "Diagnostics");

    // The archive unpacks to one folder: the five files and the daemon's own output log; the planted link
    // was not followed.
    const fs::path unpacked = dir / "unpacked";
    fs::create_directories(unpacked);
    // The single quotes keep the shell from splitting the paths at spaces. The test needs an unzip
    // program on the PATH; without one, the command gives a status other than 0 and the next line
    // stops the test.
    const std::string command = "unzip -q '" + archive.string() + "' -d '" + unpacked.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::vector<std::string> top = testing::entriesWithPrefix(unpacked, "");
    // The folder inside has the archive's file name without its extension. This has to be an
    // ASSERT, because top[0] is used below and an empty list would be read out of bounds.
    ASSERT_EQ(top, std::vector<std::string>{archive.stem().string()});
    EXPECT_EQ(testing::entriesWithPrefix(unpacked / top[0], ""),
              (std::vector<std::string>{"audit.jsonl", "brevon-server.out.log", "hardware.txt", "model-status.json",
                                        "state-summary.json", "usage.csv"}));
    EXPECT_EQ(testing::readTextFile(unpacked / top[0] / "brevon-server.out.log"), "daemon output\n");
    // The PUT above is in the audit log, without contents.
    EXPECT_NE(testing::readTextFile(unpacked / top[0] / "audit.jsonl").find(R"(\/admin\/network)"), std::string::npos);
    EXPECT_EQ(daemon.terminate(), 0);
}

// With a queue (the test host's scripted engine) the status carries the gate's six counters and the stages.
TEST(ServeStatusTest, StatusAndConcurrencyOfADaemonWithAQueue) {
    testing::TempDir dir;
    testing::FakeServeHost host(dir / "state", {}, {"--max-concurrency", "2", "--max-queue-depth", "5"});
    // One finished request before the counters are read makes totalCompleted 1. As the reply is
    // complete by then, inFlight and queued must be back at 0.
    ASSERT_EQ(
        host.call("POST", "/v1/chat/completions", R"({"model":"brevon","messages":[{"role":"user","content":"Hi"}]})")
            .status,
        200);

    const Json expectedCounters = Json::parse(
        R"({"maxConcurrency":2,"maxQueueDepth":5,"inFlight":0,"queued":0,"totalCompleted":1,"totalRejected":0})");
    // The same expected object serves this route and the status below. It stays valid for both
    // because the admin calls in between don't pass through the counted queue.
    testing::CurlReply concurrency = host.admin("GET", "/admin/concurrency");
    ASSERT_EQ(concurrency.status, 200) << concurrency.body;
    EXPECT_EQ(concurrency.json(), expectedCounters);

    testing::CurlReply status = host.admin("GET", "/admin/status");
    ASSERT_EQ(status.status, 200) << status.body;
    const Json body = status.json();
    EXPECT_EQ(body["concurrency"], expectedCounters);
    // The list is exact, so a new stage field has to be added here, in sorted order.
    EXPECT_EQ(keysOf(body["stages"]),
              (std::vector<std::string>{"adapterApplied", "softPromptApplied", "steeringAlpha", "steeringApplied",
                                        "steeringMode", "systemPromptApplied", "systemPromptCacheLoaded",
                                        "systemPromptChars"}));
    EXPECT_EQ(body["stages"]["softPromptApplied"], true);
    EXPECT_EQ(body["stages"]["steeringMode"], "additive");
    // Every other key of the status is still there.
    for (const char* key : {"serverVersion", "stateDirectory", "pid", "startedAt", "bind", "uptimeSeconds", "model",
                            "logging", "updater", "hardware"}) {
        // These are the ten keys that the test above lists exactly. Here they are looked up one at
        // a time, because "concurrency" and "stages" come on top of them.
        EXPECT_TRUE(body.contains(key)) << key;
    }
}

}  // namespace
}  // namespace brevon::serve
