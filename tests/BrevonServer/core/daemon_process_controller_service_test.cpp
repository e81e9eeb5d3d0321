// The controller's background-service path against a recording stand-in for systemctl (a script that logs
// its arguments and answers with canned output and exit statuses), plus the parsing of `show` output.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/daemon_process_controller.h"
#include "BrevonServer/platform/service_unit.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using brevon::testing::readTextFile;
using brevon::testing::writeTextFile;
using testing::runTask;

// Each test points a DaemonProcessController at paths inside one temporary directory, runs its
// coroutines to the end with runTask, and compares what comes out: the error text, the published
// state, the files on disk and the logged tool calls. A case steers the controller by writing
// answer files beside the script before the operation starts. The operation and status tables
// share one fixture among their rows, so they rebuild the tool directory and drop the unit
// directory before each row; otherwise the log and answers of one row would leak into the next.
const std::string kUnit(kServiceUnitName);

// A stand-in service tool in `dir`: every call appends its arguments, each followed by "|", as one line to
// calls.log; "show -p Version" prints manager.out (a user manager answers by default), other "show" calls
// print show.out, "is-enabled" prints is-enabled.out; the exit status is in <verb>.status (0 by default).
void writeStandIn(const fs::path& dir) {
    // The script finds its files through its own path, so copies in different directories do not
    // disturb each other. The calls start with --user, which makes the verb $2:
    // answer("stop.status", "5") turns `--user stop <unit>` into exit status 5. A show.status file
    // applies to both kinds of show call, the version query and the property query.
    writeTextFile(dir / "systemctl", R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s|' "$a"; done >>"$here/calls.log"
echo >>"$here/calls.log"
case "$2" in
show) if [ "$3 $4" = "-p Version" ]; then cat "$here/manager.out"; else cat "$here/show.out" 2>/dev/null; fi ;;
is-enabled) cat "$here/is-enabled.out" 2>/dev/null ;;
esac
exit "$(cat "$here/$2.status" 2>/dev/null || echo 0)"
)SH");
    // The controller runs the script as a program, so the file needs its execute bit.
    fs::permissions(dir / "systemctl", fs::perms::owner_all);
    // Written here so that a case has a user manager unless it overwrites this file; the "no user
    // manager" row does so with empty text and a failing show.
    writeTextFile(dir / "manager.out", "Version=252.39-1~deb12u2\n");
}

class ServiceControllerTest : public ::testing::Test {
protected:
    // Only the tool directory and the daemon binary are put on disk. The unit and state
    // directories are just named, and InstallRefusalsWriteNothing depends on their being absent
    // until an install creates them.
    ServiceControllerTest() {
        layout.installPrefix = dir / "prefix";
        layout.appExecutable = layout.installPrefix / "bin" / "brevon-halcyra";
        layout.daemonExecutable = layout.installPrefix / "bin" / "brevon-server";
        layout.unitDirectory = dir / "config" / "systemd" / "user";
        layout.environmentFile = layout.installPrefix / "share" / "brevon-halcyra" / "brevon-server.env";
        // The blank in the last component means that the log paths handed to the unit text contain
        // a space.
        layout.stateDirectory = dir / "data" / "Brevon Server";
        layout.systemctl = (dir / "tool" / "systemctl").string();
        writeStandIn(dir / "tool");
        writeTextFile(layout.daemonExecutable, "#!/bin/sh\nexit 0\n");
        fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
    }

    // Cuts the log into one entry per tool call, in call order. A missing log means the tool was
    // not run and gives an empty list. The script ends each entry with a newline, so find has a
    // match each time round: for "stop|\n" (6 characters) end is 5, start becomes 6, and the loop
    // stops there.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        if (!fs::exists(dir / "tool" / "calls.log")) return lines;
        const std::string text = readTextFile(dir / "tool" / "calls.log");
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }
    // Replaces an earlier answer of the same name. It has to come after writeStandIn in a row,
    // because the row first deletes the whole tool directory.
    void answer(const std::string& file, const std::string& text) { writeTextFile(dir / "tool" / file, text); }
    // Puts a file at the unit path without an install, so nothing is logged. Its presence is what
    // moves the status check on from the manager query to is-enabled.
    void registerUnit() { writeTextFile(layout.unitFile(), "[Service]\n"); }

    brevon::testing::TempDir dir;
    DaemonLayout layout;
};

// The "|" after each argument shows where arguments end, so "-p|Version|" cannot be mistaken for a
// single argument "-p Version".
const std::string kManagerCall = "--user|show|-p|Version|";
// Built from kUnit during start-up, which works because constants in one source file are
// initialised in the order they are written; kUnit has to stay above it.
const std::string kEnabledCall = "--user|is-enabled|" + kUnit + "|";
const std::string kShowCall = "--user|show|-p|MainPID|-p|ActiveState|" + kUnit + "|";

// Compares the complete, ordered list of calls, not just whether a call occurred. The order
// matters to systemd: install reloads before it enables, so that the manager knows the new unit
// file, and unregister disables before it reloads.
TEST_F(ServiceControllerTest, OperationsAndTheirToolCalls) {
    using Operation = QCoro::Task<void> (*)(DaemonProcessController&);
    struct Case {
        const char* name;
        std::function<void()> setup;
        // A plain function pointer accepts only lambdas without captures, so a suspended coroutine
        // cannot refer back to captured state that has gone.
        Operation operation;
        // Where a step fails, the list ends with that step: a failed disable is not followed by
        // daemon-reload.
        std::vector<std::string> expectedCalls;
        std::string error;  // the user text thrown, or "" for success
    };
    // The controller uses this prefix for stop, restart and unregister errors as well, followed by
    // "systemctl <verb> exited <status>" or by the hint to re-run setup.
    const std::string prefix = "Could not start the background service: ";
    // kickstart and setStartAtLogin first work out the service status: manager query, then the
    // unit file, then is-enabled. With no unit file the list therefore stops at kManagerCall. A
    // stop that exits 5, systemctl's status for a unit that is not loaded, counts as success,
    // while 1 is an error. setStartAtLogin(true) on an unregistered service makes the same calls
    // as install, setStartAtLogin(false) on an enabled one the same calls as unregister, and a
    // state that already matches adds no call.
    const std::vector<Case> cases = {
        {"install",
         [] {},
         [](DaemonProcessController& c) { return c.install(std::nullopt); },
         {"--user|daemon-reload|", "--user|enable|--now|" + kUnit + "|"},
         ""},
        {"install, enable fails",
         [&] { answer("enable.status", "1"); },
         [](DaemonProcessController& c) { return c.install(std::nullopt); },
         {"--user|daemon-reload|", "--user|enable|--now|" + kUnit + "|"},
         prefix + "systemctl enable exited 1"},
        {"unregister",
         [&] { registerUnit(); },
         [](DaemonProcessController& c) { return c.unregister(); },
         {"--user|disable|--now|" + kUnit + "|", "--user|daemon-reload|"},
         ""},
        {"unregister, disable fails",
         [&] { answer("disable.status", "1"); },
         [](DaemonProcessController& c) { return c.unregister(); },
         {"--user|disable|--now|" + kUnit + "|"},
         prefix + "systemctl disable exited 1"},
        {"stop", [] {}, [](DaemonProcessController& c) { return c.stop(); }, {"--user|stop|" + kUnit + "|"}, ""},
        {"stop, not loaded",
         [&] { answer("stop.status", "5"); },
         [](DaemonProcessController& c) { return c.stop(); },
         {"--user|stop|" + kUnit + "|"},
         ""},
        {"stop fails",
         [&] { answer("stop.status", "1"); },
         [](DaemonProcessController& c) { return c.stop(); },
         {"--user|stop|" + kUnit + "|"},
         prefix + "systemctl stop exited 1"},
        {"restart",
         [&] { registerUnit(), answer("is-enabled.out", "enabled\n"); },
         [](DaemonProcessController& c) { return c.kickstart(); },
         {kManagerCall, kEnabledCall, "--user|restart|" + kUnit + "|"},
         ""},
        {"restart fails",
         [&] { registerUnit(), answer("is-enabled.out", "enabled\n"), answer("restart.status", "4"); },
         [](DaemonProcessController& c) { return c.kickstart(); },
         {kManagerCall, kEnabledCall, "--user|restart|" + kUnit + "|"},
         prefix + "systemctl restart exited 4"},
        {"restart, not registered",
         [] {},
         [](DaemonProcessController& c) { return c.kickstart(); },
         {kManagerCall},
         prefix + "Brevon Halcyra is not registered. Re-run setup."},
        {"restart, disabled",
         [&] { registerUnit(), answer("is-enabled.out", "disabled\n"); },
         [](DaemonProcessController& c) { return c.kickstart(); },
         {kManagerCall, kEnabledCall},
         prefix + "Brevon Halcyra is not registered. Re-run setup."},
        {"show", [] {}, [](DaemonProcessController& c) { return c.refreshStatus(); }, {kShowCall, kManagerCall}, ""},
        {"start at login, not registered",
         [] {},
         [](DaemonProcessController& c) { return c.setStartAtLogin(true); },
         {kManagerCall, "--user|daemon-reload|", "--user|enable|--now|" + kUnit + "|"},
         ""},
        {"start at login, enabled",
         [&] { registerUnit(), answer("is-enabled.out", "enabled\n"); },
         [](DaemonProcessController& c) { return c.setStartAtLogin(true); },
         {kManagerCall, kEnabledCall},
         ""},
        {"no start at login, enabled",
         [&] { registerUnit(), answer("is-enabled.out", "enabled\n"); },
         [](DaemonProcessController& c) { return c.setStartAtLogin(false); },
         {kManagerCall, kEnabledCall, "--user|disable|--now|" + kUnit + "|", "--user|daemon-reload|"},
         ""},
        {"no start at login, not registered",
         [] {},
         [](DaemonProcessController& c) { return c.setStartAtLogin(false); },
         {kManagerCall},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "tool");
        // The install rows can leave a unit file behind, which would send "restart, not
        // registered" on to is-enabled.
        fs::remove_all(layout.unitDirectory);
        writeStandIn(dir / "tool");
        c.setup();
        // A new controller for each row, so no running state or pid carries over.
        DaemonProcessController controller(layout);
        std::string thrown;
        // On success thrown stays empty and matches the "" of the row. Another exception type is
        // not caught here and fails the test.
        try {
            runTask(c.operation(controller));
        } catch (const DaemonProcessError& error) {
            thrown = error.what();
            // Holds for each failing row, including stop and restart: the kind does not tell the
            // verbs apart, the text does.
            EXPECT_EQ(error.kind(), DaemonProcessError::Kind::registrationFailed);
        }
        EXPECT_EQ(thrown, c.error);
        EXPECT_EQ(calls(), c.expectedCalls);
        EXPECT_FALSE(controller.requiresApproval());
    }
}

// Follows one install through to the files it leaves, then checks that unregister takes the unit
// file away again.
TEST_F(ServiceControllerTest, InstallWritesTheUnitAndThePassword) {
    DaemonProcessController controller(layout);
    controller.setBundlePath("/models/Brevon AI");
    runTask(controller.install("s3cret"));
    // The password is stored byte for byte, with no newline added.
    EXPECT_EQ(readTextFile(layout.adminSecretFile()), "s3cret");
    // The values are positional: daemon, environment file, model path, then the output and error
    // logs. The expected text comes from serviceUnitText itself, so this test pins which values
    // install passes on, not the syntax of the unit.
    ServiceUnitSettings settings{layout.daemonExecutable, layout.environmentFile, "/models/Brevon AI",
                                 layout.stateDirectory / "logs" / "brevon-server.out.log",
                                 layout.stateDirectory / "logs" / "brevon-server.err.log"};
    EXPECT_EQ(readTextFile(layout.unitFile()), serviceUnitText(settings));
    struct stat info {};
    ASSERT_EQ(::stat((layout.stateDirectory / "logs").c_str(), &info), 0);
    // The mask drops the file type bits and keeps permissions with setuid, setgid and sticky, so
    // the log directory must be open to its owner and nobody else.
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    runTask(controller.unregister());
    EXPECT_FALSE(fs::exists(layout.unitFile()));
    EXPECT_FALSE(controller.isRunning());
}

TEST_F(ServiceControllerTest, InstallRefusalsWriteNothing) {
    struct Case {
        const char* name;
        std::function<void(DaemonLayout&)> change;
        DaemonProcessError::Kind kind;
        std::string text;
    };
    // The location message names directories, not executables: the one expected, prefix/bin, and
    // the parent of the current path. The second row breaks both rules at once and still expects
    // daemonBinaryMissing, which fixes the order of the two checks.
    const std::vector<Case> cases = {
        {"outside the prefix", [&](DaemonLayout& l) { l.appExecutable = dir / "elsewhere" / "brevon-halcyra"; },
         DaemonProcessError::Kind::wrongAppLocation,
         "Brevon Halcyra must be installed in " + (dir / "prefix" / "bin").string() + ". Currently at " +
             (dir / "elsewhere").string() + ". Install it from its package and re-run setup."},
        {"no daemon (checked first)",
         [&](DaemonLayout& l) {
             l.appExecutable = dir / "elsewhere" / "brevon-halcyra";
             l.daemonExecutable = dir / "elsewhere" / "brevon-server";
         },
         DaemonProcessError::Kind::daemonBinaryMissing,
         "brevon-server binary not found at " + (dir / "elsewhere" / "brevon-server").string() +
             ". Reinstall Brevon Halcyra."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The change goes into a copy and touches only the executables, so layout still names the
        // state and unit directories that are checked below.
        DaemonLayout changed = layout;
        c.change(changed);
        DaemonProcessController controller(changed);
        try {
            runTask(controller.install("s3cret"));
            // Records the failure without leaving the row, so the checks for leftover files still
            // run.
            ADD_FAILURE() << "no error";
        } catch (const DaemonProcessError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.text);
        }
        EXPECT_FALSE(fs::exists(layout.stateDirectory));
        EXPECT_FALSE(fs::exists(layout.unitDirectory));
        // Both refusals come before the first tool call. As a refusal leaves nothing behind, these
        // rows need no reset between them.
        EXPECT_TRUE(calls().empty());
    }
}

TEST_F(ServiceControllerTest, ServiceStatus) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        ServiceStatus expected;
    };
    // The rows fix the precedence of the checks. The first one has a unit file and still expects
    // notFound, so a silent manager wins over a file on disk. A unit that is present but disabled
    // counts as notRegistered, the same as no file at all. A tool that cannot be started looks
    // like a missing manager.
    const std::vector<Case> cases = {
        {"no user manager", [&] { answer("manager.out", ""), answer("show.status", "1"), registerUnit(); },
         ServiceStatus::notFound},
        {"no unit file", [] {}, ServiceStatus::notRegistered},
        {"enabled", [&] { registerUnit(), answer("is-enabled.out", "enabled\n"); }, ServiceStatus::enabled},
        {"disabled", [&] { registerUnit(), answer("is-enabled.out", "disabled\n"), answer("is-enabled.status", "1"); },
         ServiceStatus::notRegistered},
        {"no tool", [&] { fs::remove(dir / "tool" / "systemctl"); }, ServiceStatus::notFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "tool");
        fs::remove_all(layout.unitDirectory);
        writeStandIn(dir / "tool");
        c.setup();
        DaemonProcessController controller(layout);
        EXPECT_EQ(runTask(controller.serviceStatus()), c.expected);
    }
}

TEST_F(ServiceControllerTest, RefreshStatusPublishesShow) {
    struct Case {
        std::string output;
        bool running;
        std::optional<pid_t> pid;
    };
    // The running flag and the pid are parsed independently. "reloading" counts as running,
    // "activating" does not. A pid of 0 means no main process. "abc" and 99999999999, which is
    // beyond the 2147483647 of a 32-bit pid_t, give no pid yet leave the service running. A bad
    // second MainPID does not erase the 4242 read before it. Order of lines, unknown keys,
    // trailing blanks or "\r" and a leading "+" do no harm.
    const std::vector<Case> cases = {
        {"MainPID=4242\nActiveState=active\n", true, 4242},
        {"ActiveState=reloading\nMainPID=77\n", true, 77},
        {"MainPID=0\nActiveState=inactive\nSubState=dead\n", false, std::nullopt},
        {"MainPID=0\nActiveState=activating\n", false, std::nullopt},
        {"ActiveState=failed\n", false, std::nullopt},
        {"MainPID=abc\nActiveState=active\n", true, std::nullopt},
        {"MainPID=4242\nMainPID=abc\nActiveState=active\n", true, 4242},
        {"MainPID=99999999999\nActiveState=active\n", true, std::nullopt},
        {"state = running\nActiveState=inactive\n", false, std::nullopt},
        {"ActiveState=active \r\nMainPID=+12\n", true, 12},
        {"", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        // Overwriting show.out is reset enough here, since the log is not compared.
        answer("show.out", c.output);
        DaemonProcessController controller(layout);
        // Collects the notifications in the order they arrive, so the slots have to be connected
        // before refreshStatus runs.
        std::vector<std::string> signals;
        QObject::connect(&controller, &DaemonProcessController::isRunningChanged,
                         [&] { signals.push_back("running"); });
        QObject::connect(&controller, &DaemonProcessController::pidChanged, [&] { signals.push_back("pid"); });
        QObject::connect(&controller, &DaemonProcessController::requiresApprovalChanged,
                         [&] { signals.push_back("approval"); });
        runTask(controller.refreshStatus());
        EXPECT_EQ(controller.isRunning(), c.running);
        EXPECT_EQ(controller.pid(), c.pid);
        // Each signal comes exactly once and in this order, even in rows that end with no running
        // service and no pid.
        EXPECT_EQ(signals, (std::vector<std::string>{"running", "pid", "approval"}));
    }
}

TEST_F(ServiceControllerTest, AMissingToolGivesMinusOne) {
    layout.systemctl = (dir / "no-such-tool").string();
    DaemonProcessController controller(layout);
    const ToolResult result = runTask(controller.runSystemctl({QStringLiteral("show")}));
    // -1 lies outside the 0 to 255 of a real exit status, so a tool that did not start cannot be
    // confused with one that failed.
    EXPECT_EQ(result.status, -1);
    EXPECT_EQ(result.output, "");
    try {
        // -1 is neither 0 nor the tolerated 5, so stop reports it like another failed call.
        runTask(controller.stop());
        ADD_FAILURE() << "no error";
    } catch (const DaemonProcessError& error) {
        EXPECT_EQ(std::string(error.what()), "Could not start the background service: systemctl stop exited -1");
    }
    // Unlike stop, a refresh does not throw without a tool: empty output reads as not running, as
    // in the "" row above.
    runTask(controller.refreshStatus());
    EXPECT_FALSE(controller.isRunning());
}

}  // namespace
}  // namespace brevon::app
