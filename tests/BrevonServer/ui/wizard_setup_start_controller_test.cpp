// The set-up and start step: stored choices, and starts against the real daemon (as a child, behind a
// wrapper that gives it a free port and its state directory), daemon fixtures that never listen or end at
// once, a stand-in that refuses the preferences, and the background service through a stand-in systemctl.

#include "BrevonServer/ui/wizard_setup_start_controller.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "BrevonServer/core/server_state_model.h"
#include "support/platform/user_directories.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using brevon::testing::readTextFile;
using brevon::testing::writeTextFile;
using testing::processEventsUntil;
using testing::runTask;
using namespace std::chrono_literals;

// Given to the client directly; the daemon gets it through the secret file that the start writes.
constexpr const char* kPassword = "setup-admin-password";

// The variable's value in a process's environment, or nothing.
std::optional<std::string> environmentOf(pid_t pid, const std::string& name) {
    // The kernel presents the environment as NAME=value entries, each ended by a NUL byte.
    const std::string text = readTextFile("/proc/" + std::to_string(pid) + "/environ");
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\0', start);
        // For a last entry without a NUL, `end` is `npos` and the length far too large; `substr`
        // then simply takes the rest.
        const std::string entry = text.substr(start, end - start);
        // The "=" belongs to the comparison, so a variable whose name merely begins with `name`
        // does not match.
        if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
        // Without this, `npos + 1` would wrap round to 0 and the search would start over for ever.
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

class WizardSetupStartTest : public ::testing::Test {
protected:
    // Puts the whole layout under the temporary folder, so no installed program, unit file or real
    // systemctl is used. The daemon and systemctl are just paths at this point; a test writes the
    // scripts it needs there.
    WizardSetupStartTest() {
        layout.installPrefix = dir / "prefix";
        layout.appExecutable = layout.installPrefix / "bin" / "brevon-halcyra";
        layout.daemonExecutable = layout.installPrefix / "bin" / "brevon-server";
        layout.unitDirectory = dir / "config" / "systemd" / "user";
        layout.environmentFile = dir / "no-such.env";
        layout.stateDirectory = dir / "state";
        layout.systemctl = (dir / "tool" / "systemctl").string();
    }
    void daemonScript(const std::string& body) {
        writeTextFile(layout.daemonExecutable, "#!/bin/sh\n" + body + "\n");
        // A newly written file is not executable, and the controller has to be able to run this
        // one.
        fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
    }
    // The real daemon, without a model, on `port`.
    void realDaemon() {
        // `exec` replaces the shell, so the child's process id becomes the daemon's own. `"$@"`
        // hands on the controller's arguments, followed by the port and state directory of this
        // test; the quotes keep paths with spaces whole.
        daemonScript("exec '" + brevon::testing::serverProgram().string() + "' \"$@\" --skip-model-load --port " +
                     std::to_string(port) + " --state-dir '" + layout.stateDirectory.string() + "'");
    }
    // The client's address is fixed here from `port`, so a test that wants another port has to set
    // it before this call.
    ServerStateModel& makeModel() {
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), std::string(kPassword));
        model =
            std::make_unique<ServerStateModel>(client, new DaemonProcessController(layout),
                                               std::make_shared<testing::NoSecretStore>(), dir / "BrevonServer.conf");
        return *model;
    }
    // Needs `makeModel` to have run, as the step takes its model from the fixture. Each call gives
    // a new step over the same model and settings.
    std::unique_ptr<WizardSetupStartController> makeStep() {
        auto step = std::make_unique<WizardSetupStartController>();
        step->setModel(model.get());
        return step;
    }
    // Goes to the daemon directly with its own request, so it shows what the daemon holds and not
    // what the app believes it sent.
    QJsonObject daemonNetwork() const {
        const auto reply = brevon::testing::httpCall(port, "GET", "/admin/network", std::string(kPassword));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
    }
    void TearDown() override {
        // Also runs after a failed assertion, so no child outlives its test. It comes before the
        // members are destroyed, while the model can still stop the process and its folder exists.
        // A test may have made no model.
        if (model && model->process()->holdsRunningChild()) runTask(model->process()->stop());
    }

    brevon::testing::TempDir dir;
    DaemonLayout layout;
    std::uint16_t port = brevon::testing::freeLoopbackPort();
    std::unique_ptr<ServerStateModel> model;
};

TEST_F(WizardSetupStartTest, TheFirstShowingAndTheStoredChoices) {
    makeModel();
    auto step = makeStep();
    EXPECT_FALSE(step->lanEnabled());
    EXPECT_EQ(step->port(), 11434);
    EXPECT_EQ(step->localDetail().toStdString(), "127.0.0.1 only \u00B7 port 11434");
    EXPECT_FALSE(step->startAtLogin());
    EXPECT_FALSE(step->isRunning());

    step->chooseExposure(true);
    step->setStartAtLogin(true);
    // A second step over the same model shows that the choices are stored as they are made, before
    // any start.
    auto again = makeStep();
    EXPECT_TRUE(again->lanEnabled());
    EXPECT_TRUE(again->startAtLogin());

    // A stored port counts only if it is a whole number in the valid range: "8080" is kept, while
    // "abc", "0", "12.5" and "70000", which is above 65535, fall back to 11434.
    const struct {
        const char* stored;
        int port;
    } ports[] = {{"abc", 11434}, {"8080", 8080}, {"", 11434}, {"0", 11434}, {"70000", 11434}, {"12.5", 11434}};
    for (const auto& c : ports) {
        model->settings().setValue(kWizardBindPortKey, QString::fromLatin1(c.stored));
        EXPECT_EQ(makeStep()->port(), c.port) << c.stored;
    }
}

TEST_F(WizardSetupStartTest, AChildStartsWithTheBundlePathAndTheLastChoiceIsSent) {
    realDaemon();
    makeModel();
    // The space in the folder's name shows that the path reaches the daemon's environment in one
    // piece.
    model->settings().setValue(kBundlePathKey, QString::fromStdString((dir / "My Bundle").string()));
    auto step = makeStep();
    int advanced = 0;
    QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    step->startServer();
    // The child exists as soon as the call returns; just the waiting and what follows it need the
    // event loop.
    ASSERT_TRUE(model->process()->pid());
    // The password has to be in the file by the time the daemon reads it, or the client's admin
    // calls would be refused.
    EXPECT_EQ(readTextFile(layout.adminSecretFile()), kPassword);
    EXPECT_EQ(step->statusMessage().toStdString(),
              "Server started for this session. Start it from the Status tab next time.");
    // Switched while the step waits: the choice made last is the one sent.
    step->chooseExposure(true);
    // On failure both the step's message and the daemon's own error log are printed, since either
    // may hold the cause.
    ASSERT_TRUE(processEventsUntil([&] { return advanced == 1; }))
        << step->errorMessage().toStdString() << readTextFile(platform::daemonErrorLog(layout.stateDirectory));
    EXPECT_FALSE(step->isWorking());
    EXPECT_TRUE(step->errorMessage().isEmpty());
    // Read once the daemon answers: while the wrapper execs it, its environment can read as empty.
    EXPECT_EQ(environmentOf(*model->process()->pid(), "BREVON_BUNDLE_PATH"), (dir / "My Bundle").string());
    EXPECT_GE(step->probes(), 1);
    EXPECT_TRUE(model->status().has_value());
    const QJsonObject network = daemonNetwork();
    EXPECT_EQ(network.value("lanEnabled").toBool(), true);
    EXPECT_EQ(network.value("bindHost").toString(), "0.0.0.0");
    // This is the stored preference, the step's default port. The daemon itself listens on the
    // test's free port, which the wrapper passes on its command line.
    EXPECT_EQ(network.value("bindPort").toInt(), 11434);
    EXPECT_TRUE(step->isRunning());
    // Running already: the start does nothing more.
    step->startServer();
    EXPECT_FALSE(step->isWorking());
}

TEST_F(WizardSetupStartTest, ARerunKeepsWhatTheDaemonHeldBesideTheExposure) {
    realDaemon();
    makeModel();
    {
        auto step = makeStep();
        int advanced = 0;
        QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
        step->startServer();
        ASSERT_TRUE(processEventsUntil([&] { return advanced == 1; })) << step->errorMessage().toStdString();
    }
    // Sets the daemon's preferences from outside the app, including three the step offers no
    // choice for: the mDNS name, the allowed origins and the address list.
    const auto reply = brevon::testing::httpCall(
        port, "PUT", "/admin/network", std::string(kPassword),
        std::string(R"({"bindHost":"127.0.0.1","bindPort":11434,"lanEnabled":false,"mdnsName":"studio",)"
                    R"("corsAllowedOrigins":["http://localhost:3000"],"ipAllowlist":["192.168.1.0/24"]})"));
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A start does nothing while the server runs, so it is stopped to make the second run a real
    // one. The preferences survive in the state directory, which both runs share.
    runTask(model->process()->stop());

    auto rerun = makeStep();
    rerun->chooseExposure(true);
    int advanced = 0;
    QObject::connect(rerun.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    rerun->startServer();
    ASSERT_TRUE(processEventsUntil([&] { return advanced == 1; })) << rerun->errorMessage().toStdString();
    const QJsonObject network = daemonNetwork();
    EXPECT_EQ(network.value("lanEnabled").toBool(), true);
    // A request made from the step's own choices alone would not carry these values. They remain
    // only if the step sends them back together with the changed exposure.
    EXPECT_EQ(network.value("mdnsName").toString(), "studio");
    EXPECT_EQ(network.value("corsAllowedOrigins").toArray(), QJsonArray{"http://localhost:3000"});
    EXPECT_EQ(network.value("ipAllowlist").toArray(), QJsonArray{"192.168.1.0/24"});
}

TEST_F(WizardSetupStartTest, ADaemonThatNeverListensIsWaitedForUntilCancelled) {
    // The process stays alive but never opens a port, so every probe fails and nothing but the
    // user can end the wait. With `exec`, stopping the child stops the sleep itself.
    daemonScript("exec sleep 600");
    makeModel();
    auto step = makeStep();
    int advanced = 0;
    QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    step->startServer();
    // Going past this count shows that the step does not give up there while the process lives; it
    // goes on probing and shows the waiting text.
    ASSERT_TRUE(processEventsUntil([&] { return step->probes() > WizardSetupStartController::kFirstProbes; }));
    EXPECT_TRUE(step->waitingText().startsWith("Waiting for the server to load its model\u2026 ("))
        << step->waitingText().toStdString();
    EXPECT_TRUE(step->isWorking());
    step->cancelWait();
    // The cancel takes effect once the event loop runs, so the probe count is read after the work
    // has ended and not right after the call.
    ASSERT_TRUE(processEventsUntil([&] { return !step->isWorking(); }));
    const int probes = step->probes();
    EXPECT_TRUE(step->waitingText().isEmpty());
    EXPECT_EQ(advanced, 0);
    // Cancelled: no more probes.
    processEventsUntil([] { return false; }, 1500ms);
    EXPECT_EQ(step->probes(), probes);
    // Cancelling ends the wait, not the server: the child still runs and is left for `TearDown` to
    // stop.
    EXPECT_TRUE(step->isRunning());
}

TEST_F(WizardSetupStartTest, ADaemonThatEndsAtOnceEndsTheWait) {
    // The process is gone almost at once, so there is nothing left to wait for.
    daemonScript("exit 3");
    makeModel();
    auto step = makeStep();
    int advanced = 0;
    QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    step->startServer();
    // Waits for the end of the work, because `advanceRequested` is not expected in this case.
    ASSERT_TRUE(processEventsUntil([&] { return !step->isWorking(); }));
    // The message names the log file, which is worked out here from the same state directory.
    EXPECT_EQ(step->errorMessage().toStdString(), "The server stopped while starting. See " +
                                                      platform::daemonErrorLog(layout.stateDirectory).string() + ".");
    // Ended by the process's end, not by the probe count.
    EXPECT_LT(step->probes(), WizardSetupStartController::kFirstProbes);
    EXPECT_EQ(advanced, 0);
    EXPECT_FALSE(step->isRunning());
}

// A daemon stand-in: healthy, with network preferences; `putStatus` answers the PUT.
struct NetworkStandIn {
    // Read when the PUT arrives, so a test can set it after construction, as long as it does so
    // before the start.
    int putStatus = 200;
    // Atomic, so the count may be raised in the handler while the test reads it.
    std::atomic<int> puts{0};
    // The handler uses this object through `this`. The server is declared last, so the other two
    // members exist before it starts and are destroyed after it stops.
    brevon::testing::LocalHTTPServer server{[this](const brevon::testing::LocalRequest& request) {
        const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
        const std::string body =
            R"({"bindHost":"127.0.0.1","bindPort":11434,"lanEnabled":false,"corsAllowedOrigins":[],"ipAllowlist":[]})";
        if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
        if (request.target == "/admin/network" && request.method == "GET")
            return brevon::testing::LocalResponse{200, json, body};
        if (request.target == "/admin/network" && request.method == "PUT") {
            ++puts;
            // An accepted PUT is answered with the fixed preferences, not with those sent. Tests
            // can count the requests here but not read the changes back.
            return brevon::testing::LocalResponse{putStatus, json, putStatus == 200 ? body : R"({"error":"refused"})"};
        }
        return brevon::testing::LocalResponse{404, {}, "not found"};
    }};
};

TEST_F(WizardSetupStartTest, ARefusedPreferencesRequestIsShownAndDoesNotAdvance) {
    NetworkStandIn daemon;
    daemon.putStatus = 500;
    port = static_cast<std::uint16_t>(daemon.server.port());
    daemonScript("exec sleep 600");
    makeModel();
    auto step = makeStep();
    int advanced = 0;
    QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    step->startServer();
    ASSERT_TRUE(processEventsUntil([&] { return !step->isWorking(); }));
    // One attempt: the refused request is not repeated.
    EXPECT_EQ(daemon.puts, 1);
    EXPECT_EQ(step->errorMessage().toStdString(),
              "Could not save the network choice: Server returned HTTP 500: {\"error\":\"refused\"}. You can set it in "
              "the Network tab.");
    EXPECT_EQ(advanced, 0);
    EXPECT_TRUE(step->isRunning());  // so "Continue →" stays enabled
}

TEST_F(WizardSetupStartTest, StartAtLoginInstallsTheServiceWithTheBundlePath) {
    NetworkStandIn daemon;
    port = static_cast<std::uint16_t>(daemon.server.port());
    // Logs each call as one line with a '|' after every argument, so arguments containing spaces
    // stay distinguishable. `$2` is the command because `$1` is "--user". "show" answers the
    // version or an active service with process id 4242; other commands succeed silently.
    writeTextFile(dir / "tool" / "systemctl", R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s|' "$a"; done >>"$here/calls.log"
echo >>"$here/calls.log"
case "$2" in
show) if [ "$3 $4" = "-p Version" ]; then echo "Version=252"; else printf 'ActiveState=active\nMainPID=4242\n'; fi ;;
esac
exit 0
)SH");
    fs::permissions(dir / "tool" / "systemctl", fs::perms::owner_all);
    daemonScript("exit 0");
    makeModel();
    model->settings().setValue(kBundlePathKey, "/srv/bundle");
    auto step = makeStep();
    // This choice makes the start go through the background service instead of a child process.
    step->setStartAtLogin(true);
    int advanced = 0;
    QObject::connect(step.get(), &WizardSetupStartController::advanceRequested, [&] { ++advanced; });
    step->startServer();
    ASSERT_TRUE(processEventsUntil([&] { return advanced == 1; })) << step->errorMessage().toStdString();
    EXPECT_EQ(step->statusMessage().toStdString(), "Server started. It'll start automatically next time you log in.");
    const std::string calls = readTextFile(dir / "tool" / "calls.log");
    // The bars on both sides pin whole arguments and their order: the unit is enabled and started
    // in a single call.
    EXPECT_NE(calls.find("--user|enable|--now|"), std::string::npos) << calls;
    // A service does not inherit the app's environment, so the bundle path has to be written into
    // the unit file.
    EXPECT_NE(readTextFile(layout.unitFile()).find("BREVON_BUNDLE_PATH=/srv/bundle"), std::string::npos);
    // The network choice is sent once on this way too, just as after starting a child.
    EXPECT_EQ(daemon.puts, 1);
}

}  // namespace
}  // namespace brevon::app
