// The controller's child-process path: a real brevon-server (serve --skip-model-load on a free port, through
// a wrapper that adds those options) and fixture scripts for what a real daemon cannot show: one that ignores
// SIGTERM, one that exits at once, one that prints its environment. Also the admin password file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BrevonServer/core/daemon_process_controller.h"
#include "support/files/files.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using brevon::testing::writeTextFile;
using testing::runTask;
using namespace std::chrono_literals;

unsigned modeOf(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// The file's content, or "" when it cannot be read.
std::string readTextFile(const fs::path& path) {
    std::error_code error;
    if (!fs::is_regular_file(path, error)) return {};
    return brevon::testing::readTextFile(path);
}

// Runs the event loop until `done` holds or `limit` passes; gives `done()`.
bool processEventsUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

class ChildControllerTest : public ::testing::Test {
protected:
    ChildControllerTest() {
        layout.installPrefix = dir / "prefix";
        layout.appExecutable = layout.installPrefix / "bin" / "brevon-halcyra";
        layout.daemonExecutable = layout.installPrefix / "bin" / "brevon-server";
        layout.unitDirectory = dir / "config" / "systemd" / "user";
        layout.environmentFile = dir / "prefix" / "share" / "brevon-halcyra" / "brevon-server.env";
        layout.stateDirectory = dir / "data" / "Brevon Server";
        layout.systemctl = (dir / "no-systemctl").string();
    }

    void daemonScript(const std::string& body) {
        writeTextFile(layout.daemonExecutable, "#!/bin/sh\n" + body + "\n");
        fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
    }
    fs::path outputLog() const { return layout.stateDirectory / "logs" / "brevon-server.out.log"; }
    fs::path errorLog() const { return layout.stateDirectory / "logs" / "brevon-server.err.log"; }

    // Starts the fixture and waits until it has ended by itself.
    void runToEnd(DaemonProcessController& controller) {
        controller.launchDirect(std::nullopt);
        ASSERT_TRUE(processEventsUntil([&] { return !controller.isRunning(); }));
    }

    brevon::testing::TempDir dir;
    DaemonLayout layout;
};

TEST_F(ChildControllerTest, ARealDaemonStartsAndStops) {
    const std::uint16_t port = brevon::testing::freeLoopbackPort();
    daemonScript("exec '" + brevon::testing::serverProgram().string() + "' \"$@\" --skip-model-load --port " +
                 std::to_string(port) + " --state-dir '" + layout.stateDirectory.string() + "'");
    DaemonProcessController controller(layout);
    std::vector<std::string> signals;
    QObject::connect(&controller, &DaemonProcessController::isRunningChanged, [&] { signals.push_back("running"); });
    QObject::connect(&controller, &DaemonProcessController::pidChanged, [&] { signals.push_back("pid"); });

    controller.launchDirect("first password");
    ASSERT_TRUE(controller.isRunning());
    ASSERT_TRUE(controller.pid());
    const pid_t pid = *controller.pid();
    EXPECT_EQ(signals, (std::vector<std::string>{"running", "pid"}));
    EXPECT_EQ(readTextFile(layout.adminSecretFile()), "first password");
    EXPECT_TRUE(processEventsUntil([&] { return brevon::testing::httpCall(port, "GET", "/healthz").status == 200; }))
        << readTextFile(errorLog());
    EXPECT_EQ(brevon::testing::httpCall(port, "GET", "/admin/status", std::string("first password")).status, 200);

    // A second start while it runs: the same process, the password file untouched.
    controller.launchDirect("second password");
    EXPECT_EQ(controller.pid(), pid);
    EXPECT_EQ(readTextFile(layout.adminSecretFile()), "first password");

    signals.clear();
    runTask(controller.stop());
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.pid());
    // The child's end may be seen during the wait too; then both fields are set twice, in the same order.
    EXPECT_TRUE(signals == (std::vector<std::string>{"running", "pid"}) ||
                signals == (std::vector<std::string>{"running", "pid", "running", "pid"}))
        << ::testing::PrintToString(signals);
    EXPECT_EQ(brevon::testing::httpCall(port, "GET", "/healthz").status, 0);
    EXPECT_EQ(::kill(pid, 0), -1);  // reaped, not a zombie

    EXPECT_EQ(modeOf(layout.stateDirectory), 0700U);
    EXPECT_EQ(modeOf(layout.stateDirectory / "logs"), 0700U);
    EXPECT_EQ(modeOf(outputLog()), 0600U);
    EXPECT_EQ(modeOf(errorLog()), 0600U);
    EXPECT_NE(readTextFile(errorLog()), "");
}

TEST_F(ChildControllerTest, AChildIgnoringSIGTERMIsKilled) {
    daemonScript("trap '' TERM\necho started\nwhile :; do sleep 1; done");
    DaemonProcessController controller(layout);
    controller.launchDirect(std::nullopt);
    // The trap is set before "started" is written, so the signal comes after it.
    ASSERT_TRUE(processEventsUntil([&] { return readTextFile(outputLog()) == "started\n"; }));
    const auto start = std::chrono::steady_clock::now();
    runTask(controller.stop());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 5s);
    EXPECT_LT(took, 30s);
    EXPECT_FALSE(controller.isRunning());
    EXPECT_FALSE(controller.pid());
}

TEST_F(ChildControllerTest, AChildThatEndsByItself) {
    daemonScript("exit 3");
    DaemonProcessController controller(layout);
    runToEnd(controller);
    EXPECT_FALSE(controller.pid());
    // Nothing restarts it, and a later start starts a new one.
    daemonScript("exit 0");
    runToEnd(controller);
}

TEST_F(ChildControllerTest, AMissingExecutableWritesNothing) {
    DaemonProcessController controller(layout);
    try {
        controller.launchDirect("password");
        ADD_FAILURE() << "no error";
    } catch (const DaemonProcessError& error) {
        EXPECT_EQ(error.kind(), DaemonProcessError::Kind::daemonBinaryMissing);
        EXPECT_EQ(std::string(error.what()), "brevon-server binary not found at " + layout.daemonExecutable.string() +
                                                 ". Reinstall Brevon Halcyra.");
    }
    EXPECT_FALSE(fs::exists(layout.stateDirectory));
    EXPECT_FALSE(controller.isRunning());

    // A file that cannot be run is a failed launch, with nothing held.
    writeTextFile(layout.daemonExecutable, "not a program");
    try {
        controller.launchDirect(std::nullopt);
        ADD_FAILURE() << "no error";
    } catch (const DaemonProcessError& error) {
        EXPECT_EQ(error.kind(), DaemonProcessError::Kind::registrationFailed);
        EXPECT_TRUE(std::string(error.what())
                        .starts_with("Could not start the background service: Could not launch brevon-server: "))
            << error.what();
    }
    EXPECT_FALSE(controller.isRunning());
}

TEST_F(ChildControllerTest, LogsAreAppendedAndLinksNotFollowed) {
    daemonScript("echo out-line\necho err-line >&2");
    DaemonProcessController controller(layout);
    runToEnd(controller);
    runToEnd(controller);
    EXPECT_EQ(readTextFile(outputLog()), "out-line\nout-line\n");
    EXPECT_EQ(readTextFile(errorLog()), "err-line\nerr-line\n");

    // A link planted at the output log's name is not followed; that stream goes to the app's standard error.
    fs::remove(outputLog());
    const fs::path target = dir / "target.log";
    fs::create_symlink(target, outputLog());
    const fs::path appError = dir / "app-stderr.log";
    const int saved = ::dup(STDERR_FILENO);
    const int capture = ::open(appError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(capture, STDERR_FILENO);
    controller.launchDirect(std::nullopt);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    ::close(capture);
    ASSERT_TRUE(processEventsUntil([&] { return !controller.isRunning(); }));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(outputLog()));
    EXPECT_EQ(readTextFile(appError), "out-line\n");
    EXPECT_EQ(readTextFile(errorLog()), "err-line\nerr-line\nerr-line\n");
}

TEST_F(ChildControllerTest, TheChildsEnvironment) {
    daemonScript("env");
    brevon::testing::ScopedEnvironmentVariable app("BREVON_TEST_SETTING", std::string("from the app"));
    brevon::testing::ScopedEnvironmentVariable home("BREVON_SERVER_HOME", std::string("/elsewhere"));
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "BREVON_TEST_SETTING=from the app"},
        {"the file wins", "# set by the package\nBREVON_TEST_SETTING=\"from the file\"\n",
         "BREVON_TEST_SETTING=from the file"},
        {"a malformed file gives nothing", "BREVON_TEST_SETTING=from the file\nnot an assignment\n",
         "BREVON_TEST_SETTING=from the app"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(layout.environmentFile);
        if (c.file) writeTextFile(layout.environmentFile, *c.file);
        fs::remove(outputLog());
        DaemonProcessController controller(layout);
        runToEnd(controller);
        const std::string environment = "\n" + readTextFile(outputLog());
        EXPECT_NE(environment.find("\n" + c.expected + "\n"), std::string::npos) << environment;
        EXPECT_EQ(environment.find("\nBREVON_SERVER_HOME="), std::string::npos) << environment;
    }
}

// The other half of KillingTheAppEndsItsChild: an app that starts a child and waits to be killed.
TEST(HelperProcess, StartAChildAndWait) {
    const char* root = std::getenv("BREVON_TEST_HELPER_DIR");
    if (root == nullptr) GTEST_SKIP() << "run by KillingTheAppEndsItsChild";
    DaemonLayout layout;
    layout.daemonExecutable = fs::path(root) / "brevon-server";
    layout.stateDirectory = fs::path(root) / "state";
    auto* controller = new DaemonProcessController(layout);  // never destroyed: the process is killed
    controller->launchDirect(std::nullopt);
    writeTextFile(fs::path(root) / "child.pid", std::to_string(*controller->pid()));
    for (;;) ::pause();
}

TEST_F(ChildControllerTest, KillingTheAppEndsItsChild) {
    daemonScript("exec sleep 600");
    // Orphans come to this process, so the ended child can be reaped and seen to be gone.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    brevon::testing::ServerProcess app(
        fs::read_symlink("/proc/self/exe"), {"--gtest_filter=HelperProcess.StartAChildAndWait"}, dir / "helper.log",
        {{"BREVON_TEST_HELPER_DIR", layout.daemonExecutable.parent_path().string()}, {"QT_QPA_PLATFORM", "offscreen"}});
    const fs::path pidFile = layout.daemonExecutable.parent_path() / "child.pid";
    ASSERT_TRUE(processEventsUntil([&] { return fs::exists(pidFile) && !readTextFile(pidFile).empty(); }))
        << app.errorLog();
    const pid_t child = std::stoi(readTextFile(pidFile));
    ASSERT_EQ(::kill(child, 0), 0);
    app.signal(SIGKILL);
    app.wait();
    // The child gets SIGTERM as its parent dies; a second is the goal, five allow for a loaded machine.
    bool ended = false;
    for (int i = 0; i < 500 && !ended; ++i) {
        int status = 0;
        ended = ::waitpid(child, &status, WNOHANG) == child;
        if (!ended) std::this_thread::sleep_for(10ms);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(ended);
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
    }
}

// ---- The admin password file

// Looks at the directory while the atomic write is under way (between creating the temporary file and the
// rename) and remembers every entry's mode.
class WatchingCalls : public files::FileSystemCalls {
public:
    explicit WatchingCalls(fs::path directory) : directory_(std::move(directory)) {}
    ssize_t write(int fd, const void* data, std::size_t size) override {
        for (const auto& entry : fs::directory_iterator(directory_)) {
            modes[entry.path().filename().string()].insert(modeOf(entry.path()));
        }
        return files::FileSystemCalls::write(fd, data, size);
    }
    std::map<std::string, std::set<unsigned>> modes;

private:
    fs::path directory_;
};

TEST_F(ChildControllerTest, TheAdminPasswordFileIsPrivateFromTheStart) {
    const mode_t previous = ::umask(0);
    DaemonProcessController controller(layout);
    controller.writeAdminSecret(std::string(4096, 'a'));
    EXPECT_EQ(modeOf(layout.stateDirectory), 0700U);
    EXPECT_EQ(modeOf(layout.adminSecretFile()), 0600U);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, layout.stateDirectory.c_str(), IN_CREATE | IN_MOVED_TO), 0);
    WatchingCalls calls(layout.stateDirectory);
    {
        files::ScopedFileSystemCalls scoped(calls);
        controller.writeAdminSecret(" new\npassword\n");
    }
    ::umask(previous);
    std::set<std::string> created;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
        for (char* p = buffer; p < buffer + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) created.insert(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(watch);
    EXPECT_FALSE(created.empty());
    for (const std::string& name : created) {
        if (name == "admin.secret") continue;
        EXPECT_EQ(calls.modes[name], std::set<unsigned>{0600U}) << name;
    }
    EXPECT_EQ(calls.modes["admin.secret"], std::set<unsigned>{0600U});
    EXPECT_EQ(readTextFile(layout.adminSecretFile()), " new\npassword\n");
    EXPECT_EQ(modeOf(layout.adminSecretFile()), 0600U);

    // A state directory that cannot be made.
    layout.stateDirectory = layout.adminSecretFile() / "below a file";
    DaemonProcessController blocked(layout);
    try {
        blocked.writeAdminSecret("x");
        ADD_FAILURE() << "no error";
    } catch (const DaemonProcessError& error) {
        EXPECT_EQ(error.kind(), DaemonProcessError::Kind::secretWriteFailed);
        EXPECT_TRUE(std::string(error.what()).starts_with("Could not save the admin password: ")) << error.what();
    }
}

}  // namespace
}  // namespace brevon::app
