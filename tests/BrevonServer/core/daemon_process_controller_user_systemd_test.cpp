// The background service for real, on a desktop with a systemd user manager (ctest label needs-user-systemd,
// run outside the harness so that it reaches the user's own manager). Elsewhere every case skips, saying why.
// The unit goes into the user's real unit directory, so a case refuses to run when one is installed already.

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "BrevonServer/core/daemon_process_controller.h"
#include "BrevonServer/platform/service_unit.h"
#include "support/platform/user_directories.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::runTask;

// Installs a real service through the controller, with a wrapper script as its daemon, and follows
// it by HTTP and by the published pid. SetUp claims the unit path only after both skip checks
// pass, and TearDown cleans up only what was claimed, so a unit that was there before stays
// untouched. Since a tool call can return before the daemon answers or goes silent, the tests wait
// with a helper that runs the Qt event loop in 50 ms steps until the condition holds or the limit
// passes, then asks one last time.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

class UserSystemdTest : public ::testing::Test {
protected:
    // Done here and not in a constructor because GTEST_SKIP returns from the function it stands
    // in, and a skip in SetUp keeps the test body from running. TearDown still runs after a skip.
    void SetUp() override {
        layout.installPrefix = dir / "prefix";
        layout.appExecutable = layout.installPrefix / "bin" / "brevon-halcyra";
        layout.daemonExecutable = layout.installPrefix / "bin" / "brevon-server";
        layout.unitDirectory = platform::userConfigDirectory() / "systemd" / "user";
        layout.environmentFile = layout.installPrefix / "share" / "brevon-halcyra" / "brevon-server.env";
        layout.stateDirectory = dir / "Brevon Server";
        DaemonProcessController probe(layout);
        if (runTask(probe.serviceStatus()) == ServiceStatus::notFound) {
            GTEST_SKIP() << "no systemd user manager answers here (`systemctl --user show -p Version` fails)";
        }
        if (fs::exists(layout.unitFile())) {
            GTEST_SKIP() << layout.unitFile().string() << " exists already; this case does not replace it";
        }
        // The real daemon, on a free port and with the test's state directory.
        brevon::testing::writeTextFile(layout.daemonExecutable,
                                       "#!/bin/sh\nexec '" + brevon::testing::serverProgram().string() +
                                           "' \"$@\" --skip-model-load --port " + std::to_string(port) +
                                           " --state-dir '" + layout.stateDirectory.string() + "'\n");
        // The unit starts the wrapper by path, hence the execute bit. Its exec replaces the shell,
        // so the main pid systemd sees is the server's own, and the test's port and state
        // directory follow the arguments the unit passes.
        fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
        // Set last, so a skip or an exception further up leaves TearDown with nothing to do.
        owned = true;
    }
    void TearDown() override {
        if (!owned) return;
        DaemonProcessController controller(layout);
        // A test that ran to its end has already unregistered. The file is still here only when an
        // assertion or exception cut the test short.
        if (fs::exists(layout.unitFile())) {
            try {
                runTask(controller.unregister());
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                // Removes at least the file, or the next run would find it and skip.
                fs::remove(layout.unitFile());
            }
        }
    }
    bool healthy() const { return brevon::testing::httpCall(port, "GET", "/healthz").status == 200; }

    brevon::testing::TempDir dir;
    // Chosen once per test, so the daemon comes back on the same port after a restart.
    std::uint16_t port = brevon::testing::freeLoopbackPort();
    DaemonLayout layout;
    bool owned = false;
};

TEST_F(UserSystemdTest, InstallRestartStopUnregister) {
    DaemonProcessController controller(layout);
    runTask(controller.install("service password"));
    EXPECT_TRUE(processEventsUntil([&] { return healthy(); })) << "the service's daemon did not answer";
    EXPECT_EQ(runTask(controller.serviceStatus()), ServiceStatus::enabled);
    runTask(controller.refreshStatus());
    ASSERT_TRUE(controller.isRunning());
    // An ASSERT, because the next line dereferences the optional.
    ASSERT_TRUE(controller.pid());
    const pid_t first = *controller.pid();

    runTask(controller.kickstart());
    EXPECT_TRUE(processEventsUntil([&] { return healthy(); }));
    runTask(controller.refreshStatus());
    ASSERT_TRUE(controller.pid());
    // A different pid shows that the process was replaced; a healthy answer alone could come from
    // the old one.
    EXPECT_NE(*controller.pid(), first);

    runTask(controller.stop());
    // No refreshStatus in between: stop itself updates the published state. The port may take
    // longer to fall silent, so that is waited for.
    EXPECT_FALSE(controller.isRunning());
    EXPECT_TRUE(processEventsUntil([&] { return !healthy(); }));

    runTask(controller.unregister());
    EXPECT_FALSE(fs::exists(layout.unitFile()));
    EXPECT_EQ(runTask(controller.serviceStatus()), ServiceStatus::notRegistered);
}

// Goes through registration without a separate install: switching on writes and enables the unit,
// switching off removes its file.
TEST_F(UserSystemdTest, StartAtLogin) {
    DaemonProcessController controller(layout);
    runTask(controller.setStartAtLogin(true));
    EXPECT_EQ(runTask(controller.serviceStatus()), ServiceStatus::enabled);
    runTask(controller.setStartAtLogin(true));  // already on: nothing changes
    EXPECT_EQ(runTask(controller.serviceStatus()), ServiceStatus::enabled);
    runTask(controller.setStartAtLogin(false));
    EXPECT_EQ(runTask(controller.serviceStatus()), ServiceStatus::notRegistered);
    EXPECT_FALSE(fs::exists(layout.unitFile()));
    runTask(controller.setStartAtLogin(false));  // already off: nothing to do
}

}  // namespace
}  // namespace brevon::app
