// The state model against a real daemon (serve --skip-model-load) and, for the answers a real daemon cannot
// be made to give on cue (one missed probe, a failing key list), a scripted server that replays a status
// body recorded from a real daemon. The keyring is the harness's gnome-keyring.

#include "BrevonServer/core/server_state_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QEventLoop>
#include <QSettings>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/files/files.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/BrevonServer/testing/scripted_peer.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

namespace fs = std::filesystem;
using brevon::testing::writeTextFile;
using testing::runTask;
using namespace std::chrono_literals;
using Kind = ServerPhase::Kind;

// Shared by both sides: the tests give it to the daemon as its key and to the model through the
// password file or the keyring.
constexpr const char* kPassword = "model-admin-pw";

// Guards what changes the keyring through KeychainStore, so that a run outside the harness leaves
// the developer's own keyring alone. The null check comes first because a std::string must not be
// built from a null pointer.
bool inHarnessKeyring() {
    const char* keyring = std::getenv("BREVON_HEADLESS_KEYRING");
    return keyring != nullptr && std::string(keyring) == "gnome-keyring";
}

// Blocks the caller but keeps delivering events, so timers and network replies of the model make
// progress in the meantime. A plain sleep would stall them.
void processEventsFor(std::chrono::milliseconds span) {
    QEventLoop loop;
    QTimer::singleShot(span, &loop, &QEventLoop::quit);
    loop.exec();
}

// A keyring that refuses every write and holds nothing.
class FailingSecretStore final : public SecretStore {
public:
    // The co_return is never reached, but it makes this function a coroutine. The exception
    // therefore travels in the task and surfaces where the task is awaited, as with a store that
    // fails while it works.
    QCoro::Task<void> save(std::string, KeychainAccount) override {
        throw KeyringWriteError(7, "refused");
        co_return;
    }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

// Gives each test its own state directory and settings file, and builds models on them. The
// keyring entry is the one thing shared between tests, so it is removed before and after each one.
class ServerStateModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (inHarnessKeyring()) runTask(KeychainStore().remove(KeychainAccount::adminSecret));
    }
    void TearDown() override {
        if (inHarnessKeyring()) runTask(KeychainStore().remove(KeychainAccount::adminSecret));
    }

    // A model for the daemon on `port`, with its state directory in `stateDir`.
    std::unique_ptr<ServerStateModel> makeModel(
        std::uint16_t port, std::shared_ptr<SecretStore> secrets = std::make_shared<KeychainStore>()) {
        // Only the state directory is replaced; this is where the model looks for admin.secret.
        DaemonLayout layout;
        layout.stateDirectory = stateDir;
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        auto* process = new DaemonProcessController(layout);
        auto model = std::make_unique<ServerStateModel>(client, process, std::move(secrets), settingsFile);
        // The password is loaded before the model is handed out, so a test has to write the file
        // or the keyring entry before it calls makeModel.
        runTask(model->loadAdminSecret());
        return model;
    }

    // Must stay the first member: the two paths below are built from it, and members are
    // initialised in the order of their declaration.
    brevon::testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
    fs::path settingsFile = dir / "config" / "brevon" / "BrevonServer.conf";
};

// The status body of a real daemon, fetched once.
const std::string& recordedStatus() {
    // The lambda runs on the first call only, and later calls share the string. The daemon ends
    // with the lambda, so the pid in the recorded body belongs to a process that is gone.
    static const std::string body = [] {
        brevon::testing::TempDir dir;
        // This daemon gets no key through its environment, so the file has to be there before it
        // starts.
        writeTextFile(dir / "state" / "admin.secret", kPassword);
        brevon::testing::ServeDaemon daemon(dir / "state");
        const brevon::testing::CurlReply reply = daemon.call("GET", "/admin/status", std::string(kPassword));
        EXPECT_EQ(reply.status, 200) << reply.body << daemon.errorLog();
        return reply.body;
    }();
    return body;
}

// A daemon stand-in answering from a script the test changes as it goes.
struct ScriptedDaemon {
    // The handler holds this for the whole of each request. A test takes it to change the script
    // once requests may be coming in.
    std::mutex mutex;
    std::vector<int> healthAnswers;  // consumed one per probe; 200 once empty
    int keysStatus = 200;
    std::string keysBody = R"([])";
    // Atomic because the poll test reads it without taking the mutex.
    std::atomic<int> healthRequests{0};
    // Declared last on purpose: the server starts after the fields its handler uses exist, and is
    // destroyed before they are. The handler captures `this`, so the object must stay where it was
    // built.
    brevon::testing::LocalHTTPServer server{[this](const brevon::testing::LocalRequest& request) {
        std::lock_guard lock(mutex);
        if (request.target == "/healthz") {
            ++healthRequests;
            int status = 200;
            // With healthAnswers = {503} the next probe gets 503 and all later ones 200.
            if (!healthAnswers.empty()) {
                status = healthAnswers.front();
                healthAnswers.erase(healthAnswers.begin());
            }
            return brevon::testing::LocalResponse{status, {}, "ok"};
        }
        if (request.target == "/admin/status") return brevon::testing::LocalResponse{200, {}, recordedStatus()};
        if (request.target == "/admin/keys") return brevon::testing::LocalResponse{keysStatus, {}, keysBody};
        return brevon::testing::LocalResponse{404, {}, "{}"};
    }};
};

// Neither the file nor the keyring holds a password, so refresh settles on unauthenticated before
// it probes. The request log stays empty, and the failure count stays at 0.
TEST_F(ServerStateModelTest, WithoutAPasswordNothingIsAsked) {
    ScriptedDaemon daemon;
    auto model = makeModel(daemon.server.port());
    EXPECT_FALSE(model->client()->adminSecret());
    runTask(model->refresh());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::unauthenticated));
    EXPECT_EQ(model->phase().label().toStdString(), "Admin password required");
    EXPECT_TRUE(daemon.server.requests().empty());
    EXPECT_EQ(model->consecutiveHealthFailures(), 0);
}

// One daemon serves all cases, since its key comes from its own environment; only what the model
// can find changes. The file wins over the keyring, and a file with nothing but whitespace counts
// as absent.
TEST_F(ServerStateModelTest, WhereThePasswordComesFrom) {
    if (!inHarnessKeyring()) GTEST_SKIP() << "needs the harness's keyring";
    brevon::testing::ServeDaemon daemon(dir / "daemon", {}, {{"BREVON_ADMIN_KEY", kPassword}});
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> keyring;
        // No value means that no password was found. An empty string is a password that happens to
        // be empty, and the model keeps the two apart although both end as unauthenticated.
        std::optional<std::string> expected;
        Kind phase;
    };
    // File text is trimmed and keyring text is not: the trailing newline in the file does no harm,
    // while " spaced " reaches the client with its spaces and is refused by the daemon.
    const std::vector<Case> cases = {
        {"file, trimmed", std::string(kPassword) + "\n", std::nullopt, kPassword, Kind::running},
        {"blank file, keyring", std::string(" \n\t\r\n "), std::string(kPassword), kPassword, Kind::running},
        {"keyring text as stored", std::nullopt, " spaced ", " spaced ", Kind::unauthenticated},
        {"empty keyring text", std::nullopt, std::string(), std::string(), Kind::unauthenticated},
        {"nothing", std::nullopt, std::nullopt, std::nullopt, Kind::unauthenticated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file and the keyring entry outlive a model, so both are put into a known state for
        // every case.
        fs::remove_all(stateDir);
        if (c.file) writeTextFile(stateDir / "admin.secret", *c.file);
        KeychainStore keyring;
        if (c.keyring) {
            runTask(keyring.save(*c.keyring, KeychainAccount::adminSecret));
        } else {
            runTask(keyring.remove(KeychainAccount::adminSecret));
        }
        auto model = makeModel(daemon.port());
        EXPECT_EQ(model->client()->adminSecret(), c.expected);
        runTask(model->refresh());
        EXPECT_EQ(model->phase().kind(), c.phase);
        // An empty password still probes and asks for the status (the daemon refuses it).
        if (c.expected) {
            EXPECT_EQ(model->consecutiveHealthFailures(), 0);
        }
        // A status is there only if the daemon accepted the password.
        EXPECT_EQ(model->status().has_value(), c.phase == Kind::running);
    }
}

// Follows one model through a good refresh, a refused password and the end of the daemon. Each
// part starts from the state the part before it left.
TEST_F(ServerStateModelTest, ARefreshAgainstARealDaemon) {
    brevon::testing::ServeDaemon daemon(dir / "daemon", {}, {{"BREVON_ADMIN_KEY", kPassword}});
    ASSERT_EQ(daemon.call("POST", "/admin/keys", std::string(kPassword), R"({"label": "CI"})").status, 200);
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(daemon.port());
    std::vector<std::string> changes;
    // Connected after makeModel, so nothing the loading of the password may emit is in the list.
    // All slots append to one vector, which turns the order of the signals into something to
    // compare.
    QObject::connect(model.get(), &ServerStateModel::phaseChanged,
                     [&] { changes.push_back("phase " + model->phase().label().toStdString()); });
    QObject::connect(model.get(), &ServerStateModel::statusChanged, [&] { changes.push_back("status"); });
    QObject::connect(model.get(), &ServerStateModel::lastErrorChanged, [&] { changes.push_back("lastError"); });
    QObject::connect(model.get(), &ServerStateModel::lastRefreshedAtChanged,
                     [&] { changes.push_back("lastRefreshedAt"); });
    QObject::connect(model.get(), &ServerStateModel::keysChanged, [&] { changes.push_back("keys"); });
    runTask(model->refresh());
    // The order is part of the contract: statusChanged comes before the phase turns to Running, so
    // a view that reacts to Running has already been told of the new status. The keys come last.
    EXPECT_EQ(changes, (std::vector<std::string>{"phase Checking\u2026", "status", "lastError", "lastRefreshedAt",
                                                 "phase Running", "keys"}));
    ASSERT_TRUE(model->status());
    // The pid ties the status to this very daemon.
    EXPECT_EQ(model->status()->pid, daemon.process().pid());
    ASSERT_EQ(model->keys().size(), 1U);
    EXPECT_EQ(model->keys()[0].label, "CI");
    EXPECT_TRUE(model->lastRefreshedAt());
    EXPECT_EQ(model->statusValue().toMap().value("pid").toLongLong(), daemon.process().pid());

    // A wrong password: unauthenticated, the rest kept.
    const ClientServerStatus before = *model->status();
    // Set on the client directly, so the password file keeps the right text.
    model->client()->setAdminSecret(std::string("wrong"));
    changes.clear();
    runTask(model->refresh());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::unauthenticated));
    // A single change: a refresh from Running does not pass through Checking again.
    EXPECT_EQ(changes, std::vector<std::string>{"phase Admin password required"});
    EXPECT_EQ(model->status(), before);
    EXPECT_EQ(model->keys().size(), 1U);
    EXPECT_FALSE(model->lastError());

    // The daemon ends: one missed probe changes nothing, the second means stopped without a status.
    model->client()->setAdminSecret(std::string(kPassword));
    // Brings the model back to Running, the state from which a first missed probe is tolerated.
    runTask(model->refresh());
    EXPECT_EQ(model->phase().kind(), Kind::running);
    daemon.terminate();
    runTask(model->refresh());
    EXPECT_EQ(model->phase().kind(), Kind::running);
    EXPECT_TRUE(model->status());
    runTask(model->refresh());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::stopped));
    EXPECT_FALSE(model->status());
    // The status is dropped when the daemon stops, but the last key list stays.
    EXPECT_EQ(model->keys().size(), 1U);
    EXPECT_FALSE(model->lastError());
}

// From Unknown, a first missed probe leaves the model at Checking, where a running model would
// have stayed at Running. The second one in a row means stopped in both cases.
TEST_F(ServerStateModelTest, ADaemonThatIsNotRunningFromTheStart) {
    // Without a password the refresh would end as unauthenticated and never probe.
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(brevon::testing::freeLoopbackPort());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::unknown));
    EXPECT_EQ(model->phase().label().toStdString(), "Unknown");
    runTask(model->refresh());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::probing));
    EXPECT_EQ(model->phase().label().toStdString(), "Checking\u2026");
    runTask(model->refresh());
    EXPECT_EQ(model->phase(), ServerPhase(Kind::stopped));
    EXPECT_EQ(model->consecutiveHealthFailures(), 2);
}

// The health probe succeeds here and the status request fails, so the result is the error phase
// and not stopped.
TEST_F(ServerStateModelTest, ADaemonWithoutAnAdminKeyIsAnError) {
    brevon::testing::ServeDaemon daemon(dir / "daemon");
    // Asked directly first, so that the expected text is built from the daemon's own body and not
    // from a copy of its wording.
    const brevon::testing::CurlReply direct = daemon.call("GET", "/admin/status", std::string(kPassword));
    ASSERT_EQ(direct.status, 503) << direct.body;
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(daemon.port());
    runTask(model->refresh());
    const std::string text = "Server returned HTTP 503: " + direct.body;
    EXPECT_EQ(model->phase(), ServerPhase::error(QString::fromStdString(text)));
    EXPECT_EQ(model->phase().label().toStdString(), "Error: " + text);
    EXPECT_EQ(model->lastError(), text);
    EXPECT_EQ(model->lastErrorValue().toString().toStdString(), text);
}

// Three refreshes: one that goes well, one with a missed probe, and one where only the key list
// fails. Neither failure may take away what the first refresh brought.
TEST_F(ServerStateModelTest, MissedProbesAndFailedKeyLists) {
    ScriptedDaemon daemon;
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(daemon.server.port());
    // Set without the lock because no request has been sent yet.
    daemon.keysBody = R"([{"id": "k1", "label": "Kept", "prefix": "brvn_abc", "createdAt": "2026-01-01T00:00:00Z",
                          "totalRequests": 0, "promptTokens": 0, "completionTokens": 0, "status": "active"}])";
    runTask(model->refresh());
    ASSERT_EQ(model->phase().kind(), Kind::running) << model->phase().label().toStdString();
    ASSERT_EQ(model->keys().size(), 1U);

    {
        // The lock has to be released before the refresh: the handler needs the same mutex to
        // answer, and the refresh would wait for a reply that cannot come.
        std::lock_guard lock(daemon.mutex);
        daemon.healthAnswers = {503};
        daemon.keysStatus = 500;
    }
    runTask(model->refresh());  // the missed probe
    EXPECT_EQ(model->phase().kind(), Kind::running);
    EXPECT_TRUE(model->status());
    // A 503 from the health endpoint counts as a missed probe, just like a refused connection.
    EXPECT_EQ(model->consecutiveHealthFailures(), 1);
    runTask(model->refresh());  // a good probe and status, a failing key list
    // One good probe sets the count back to 0, so only misses in a row can add up to stopped.
    EXPECT_EQ(model->consecutiveHealthFailures(), 0);
    EXPECT_EQ(model->phase().kind(), Kind::running);
    EXPECT_FALSE(model->lastError());
    ASSERT_EQ(model->keys().size(), 1U);
    EXPECT_EQ(model->keys()[0].label, "Kept");
}

// A second startPolling must replace the loop of the first and not add another.
TEST_F(ServerStateModelTest, OnePollLoopAtATime) {
    ScriptedDaemon daemon;
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(daemon.server.port());
    // Negative, not-a-number and far too large values are ignored, which leaves the initial 5
    // seconds in place.
    for (double refused : {-1.0, std::nan(""), 1e300}) model->setPollIntervalSeconds(refused);
    EXPECT_EQ(model->pollIntervalSeconds(), 5.0);
    model->setPollIntervalSeconds(1.0);
    model->startPolling();
    model->startPolling();
    // One loop probes at 0, 1, 2 and 3 s; two would probe twice as often.
    processEventsFor(3500ms);
    // One loop makes about 4 probes in 3.5 s, two would make about 8. The bounds of 2 and 5 leave
    // room for a slow machine and still tell the two apart.
    const int probes = daemon.healthRequests.load();
    EXPECT_GE(probes, 2);
    EXPECT_LE(probes, 5);
    EXPECT_EQ(model->phase().kind(), Kind::running);
}

// A new loop cancels the old one's request in flight: the cancelled probe counts as failed at once (long
// before the probe's own 8-second limit), and the new loop's probe follows.
TEST_F(ServerStateModelTest, ANewLoopCancelsTheRequestInFlight) {
    testing::ScriptedPeer peer([](const testing::PeerRequest&) { return testing::PeerAnswer{200, "", true}; });
    writeTextFile(stateDir / "admin.secret", kPassword);
    auto model = makeModel(peer.port());
    model->startPolling();
    // Waits at most 150 × 20 ms = 3 s. That is well below the probe's own limit, so a failure seen
    // within this time comes from the cancelling and not from a timeout.
    const auto wait = [](const std::function<bool()>& done) {
        for (int i = 0; i < 150 && !done(); ++i) processEventsFor(20ms);
        return done();
    };
    // The first probe has to reach the peer before polling restarts, or there would be no request
    // in flight to cancel.
    ASSERT_TRUE(wait([&] { return peer.requests().size() == 1; }));
    EXPECT_EQ(model->consecutiveHealthFailures(), 0);
    model->startPolling();
    EXPECT_TRUE(wait([&] { return model->consecutiveHealthFailures() == 1 && peer.requests().size() == 2; }))
        << model->consecutiveHealthFailures() << " failures, " << peer.requests().size() << " requests";

    // The client's side of it: a cancelled group ends its requests as failed transfers.
    RequestGroup group;
    // Cancelled before any request joins it: requests started on such a group fail as well.
    // isHealthy reports that as false, while status throws.
    group.cancel();
    EXPECT_FALSE(runTask(model->client()->isHealthy(&group)));
    try {
        runTask(model->client()->status(&group));
        ADD_FAILURE() << "no error";
    } catch (const DaemonClientError& error) {
        EXPECT_EQ(error.kind(), DaemonClientError::Kind::notReachable);
        EXPECT_NE(std::string(error.what()).find("the request was cancelled"), std::string::npos) << error.what();
    }
}

// The password lives in three places: the file, the client and the keyring. Setting and clearing
// must reach all of them.
TEST_F(ServerStateModelTest, SettingAndClearingThePassword) {
    if (!inHarnessKeyring()) GTEST_SKIP() << "needs the harness's keyring";
    auto model = makeModel(brevon::testing::freeLoopbackPort());
    // The leading space and the newline show that nothing is trimmed on the way in.
    runTask(model->setAdminSecret(" exact\n"));
    EXPECT_EQ(brevon::testing::readTextFile(stateDir / "admin.secret"), " exact\n");
    // The word struct is needed because the function stat has the same name.
    struct stat info {};
    ASSERT_EQ(::stat((stateDir / "admin.secret").c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and set-id bits; 0600 lets only the
    // owner read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600U);
    EXPECT_EQ(model->client()->adminSecret(), " exact\n");
    EXPECT_EQ(runTask(KeychainStore().read(KeychainAccount::adminSecret)), " exact\n");

    runTask(model->clearAdminSecret());
    EXPECT_FALSE(fs::exists(stateDir / "admin.secret"));
    EXPECT_FALSE(model->client()->adminSecret());
    EXPECT_FALSE(runTask(KeychainStore().read(KeychainAccount::adminSecret)));
    runTask(model->clearAdminSecret());  // again, without a file: silent

    // A file write that fails (a directory stands at the file's name, which no rename can replace): the keyring
    // and the client already hold the new password.
    fs::create_directories(stateDir / "admin.secret" / "in the way");
    EXPECT_THROW(runTask(model->setAdminSecret("second")), files::FileError);
    EXPECT_EQ(model->client()->adminSecret(), "second");
    EXPECT_EQ(runTask(KeychainStore().read(KeychainAccount::adminSecret)), "second");
    EXPECT_TRUE(fs::is_directory(stateDir / "admin.secret"));
}

// The keyring is written first when a password is set. If that throws, the client and the file are
// untouched and still agree on the old password.
TEST_F(ServerStateModelTest, AKeyringFailureChangesNothingElse) {
    writeTextFile(stateDir / "admin.secret", "old");
    // This store reads as empty, so "old" can only come from the file.
    auto model = makeModel(brevon::testing::freeLoopbackPort(), std::make_shared<FailingSecretStore>());
    EXPECT_THROW(runTask(model->setAdminSecret("new")), KeyringWriteError);
    EXPECT_EQ(model->client()->adminSecret(), "old");
    EXPECT_EQ(brevon::testing::readTextFile(stateDir / "admin.secret"), "old");
}

// Each model built here stands for one start of the app, and the settings file is all they share.
// Nothing is refreshed, so no request goes to port 1.
TEST_F(ServerStateModelTest, TheFirstRunFlagSurvivesARestart) {
    {
        auto model = makeModel(1, std::make_shared<FailingSecretStore>());
        EXPECT_FALSE(model->hasCompletedFirstRun());
        int notified = 0;
        QObject::connect(model.get(), &ServerStateModel::hasCompletedFirstRunChanged, [&] { ++notified; });
        model->setHasCompletedFirstRun(true);
        model->setHasCompletedFirstRun(true);
        // The signal is sent for every call, even when the value stays the same.
        EXPECT_EQ(notified, 2);
    }
    // Read without the model, which pins down the file format and the key. Changing either would
    // lose the flag of existing installations.
    EXPECT_EQ(QSettings(QString::fromStdString(settingsFile.string()), QSettings::IniFormat)
                  .value(QStringLiteral("BrevonServer.firstRunComplete"))
                  .toBool(),
              true);
    EXPECT_TRUE(makeModel(1, std::make_shared<FailingSecretStore>())->hasCompletedFirstRun());
    // A false has to be stored over the earlier true; the next model reads it back from the file.
    makeModel(1, std::make_shared<FailingSecretStore>())->setHasCompletedFirstRun(false);
    EXPECT_FALSE(makeModel(1, std::make_shared<FailingSecretStore>())->hasCompletedFirstRun());
    // XDG_CONFIG_HOME must be set for this line: a path cannot be built from a null pointer.
    EXPECT_EQ(ServerStateModel::defaultSettingsFile(),
              fs::path(std::getenv("XDG_CONFIG_HOME")) / "brevon" / "BrevonServer.conf");
}

}  // namespace
}  // namespace brevon::app
