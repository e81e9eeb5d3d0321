// Stopping serve while it starts: the test host's scripted slow model load, a signal before and after it
// listens.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/admin_bodies.h"
#include "BrevonEval/state/state_store.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::serve {
namespace {

namespace fs = std::filesystem;

// Waits (bounded, generously: a loaded machine can take seconds to start a process) until the log holds `text`.
bool logShows(const testing::ServerProcess& process, const std::string& text) {
    for (int i = 0; i < 2400; ++i) {
        if (process.errorLog().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

class ServeStartupTest : public ::testing::Test {
protected:
    void SetUp() override {
        stateDir = dir / "state";
        // Notice lines (the load's) are written only while audit logging is on.
        state::ServerStateStore store(stateDir);
        state::UpdateLoggingSettingsRequest logging;
        logging.mode = state::AuditLogMode::privacy;
        store.updateLogging(logging);
    }

    testing::TempDir dir;
    fs::path stateDir;
};

TEST_F(ServeStartupTest, ASignalDuringTheLoadEndsStartUpWithStatusZeroBeforeListening) {
    for (int signalNumber : {SIGTERM, SIGINT}) {
        const std::uint16_t port = testing::freeLoopbackPort();
        testing::ServerProcess process(testing::fakeServeProgram(),
                                       {"--state-dir", stateDir.string(), "--port", std::to_string(port)},
                                       dir / ("err-" + std::to_string(signalNumber) + ".log"),
                                       {{"BREVON_FAKE_LOAD_MS", "120000"}, {"HOME", dir.path().string()}});
        ASSERT_TRUE(logShows(process, "Loading Brevon composition...")) << process.errorLog();
        process.signal(signalNumber);
        ASSERT_TRUE(process.waitForExit(std::chrono::seconds(60))) << strsignal(signalNumber);
        EXPECT_EQ(process.exitStatus(), 0) << process.errorLog();
        const std::string log = process.errorLog();
        EXPECT_EQ(log.find("Composition loaded"), std::string::npos) << log;
        EXPECT_EQ(log.find("Server started"), std::string::npos) << log;
        EXPECT_NE(log.find("Stop requested during start-up; exiting before the server starts."), std::string::npos)
            << log;
        EXPECT_EQ(testing::httpCall(port, "GET", "/healthz").status, 0);
        // What start-up wrote stays.
        EXPECT_TRUE(fs::is_directory(stateDir / "Models"));
        EXPECT_FALSE(testing::entriesWithPrefix(stateDir, "").empty());
    }
}

// A server on a free port, ready once it listens there and /healthz answers.
std::unique_ptr<testing::ServerProcess> listeningFake(const fs::path& stateDir, const fs::path& logs,
                                                      std::map<std::string, std::string> environment,
                                                      std::uint16_t& port) {
    return testing::startOnFreePort(
        [&](std::uint16_t p) {
            return std::make_unique<testing::ServerProcess>(
                testing::fakeServeProgram(),
                std::vector<std::string>{"--state-dir", stateDir.string(), "--port", std::to_string(p)},
                logs / ("err-" + std::to_string(p) + ".log"), environment);
        },
        port);
}

TEST_F(ServeStartupTest, ASignalAfterListeningStillStopsWithStatusZero) {
    std::uint16_t port = 0;
    const auto started =
        listeningFake(stateDir, dir.path(), {{"BREVON_FAKE_LOAD_MS", "100"}, {"HOME", dir.path().string()}}, port);
    testing::ServerProcess& process = *started;
    ASSERT_TRUE(logShows(process, "Server started")) << process.errorLog();
    ASSERT_EQ(testing::httpCall(port, "GET", "/healthz").status, 200);
    const std::string log = process.errorLog();
    EXPECT_LT(log.find("Loading Brevon composition..."), log.find("Composition loaded: ActiveStages("));
    EXPECT_LT(log.find("Composition loaded: ActiveStages("), log.find("Server started"));
    process.signal(SIGTERM);
    EXPECT_EQ(process.wait(), 0) << process.errorLog();
}

// A signal that arrives while the main thread handles the one before went to a thread the BLAS library had
// started before main(), where its default action ended the process (status 143 about every second run).
TEST_F(ServeStartupTest, SignalsInQuickSuccessionStillStopWithStatusZero) {
    for (int round = 0; round < 6; ++round) {
        std::uint16_t port = 0;
        const auto started = listeningFake(stateDir, dir.path(), {{"HOME", dir.path().string()}}, port);
        testing::ServerProcess& process = *started;
        ASSERT_TRUE(logShows(process, "Server started")) << process.errorLog();
        for (int signalNumber : {SIGTERM, SIGTERM, SIGINT, SIGTERM}) process.signal(signalNumber);
        ASSERT_TRUE(process.waitForExit(std::chrono::seconds(60))) << "round " << round;
        EXPECT_EQ(process.exitStatus(), 0) << "round " << round << ": " << process.errorLog();
    }
}

}  // namespace
}  // namespace brevon::serve
