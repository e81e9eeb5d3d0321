// The finishing step against a real daemon: one first key however often it is asked for, the error and its
// retry, the endpoint URLs from the reported bind, and the smoke-test command run in bash.

#include "BrevonServer/ui/wizard_done_controller.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "BrevonServer/core/server_state_model.h"
#include "tests/BrevonServer/testing/event_wait.h"
#include "tests/BrevonServer/testing/run_task.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app {
namespace {

using testing::processEventsUntil;
using testing::runTask;
using namespace std::chrono_literals;

// Shared by both sides: the daemon finds it in its secret file and the client is built with it.
constexpr const char* kPassword = "done-admin-password";

class WizardDoneTest : public ::testing::Test {
protected:
    // Runs before the test body, so the secret file is there when a test starts its daemon over
    // the same folder, and the admin calls can use the password at once.
    WizardDoneTest() { brevon::testing::writeTextFile(dir / "daemon" / "admin.secret", kPassword); }

    // The app's state directory is kept apart from the daemon's, so what the app writes cannot
    // replace the daemon's "admin.secret". The port is a parameter because the tests point the
    // client at a daemon, at a closed port or at a replay server.
    std::unique_ptr<ServerStateModel> makeModel(int port) {
        DaemonLayout layout;
        layout.stateDirectory = dir / "app-state";
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), std::string(kPassword));
        return std::make_unique<ServerStateModel>(client, new DaemonProcessController(layout),
                                                  std::make_shared<testing::NoSecretStore>(),
                                                  dir / "BrevonServer.conf");
    }
    // Asks the daemon directly and not through the model, so the count shows what was really
    // issued. A fatal assertion is not possible in a function returning a value; a reply that is
    // no JSON array gives an empty one.
    QJsonArray daemonKeys(brevon::testing::ServeDaemon& daemon) {
        const auto reply = daemon.call("GET", "/admin/keys", std::string(kPassword));
        EXPECT_EQ(reply.status, 200) << reply.body;
        return QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).array();
    }
    static int labelled(const QJsonArray& keys, const QString& label) {
        int count = 0;
        for (const QJsonValue& key : keys) count += key.toObject().value("label").toString() == label ? 1 : 0;
        return count;
    }

    brevon::testing::TempDir dir;
};

TEST_F(WizardDoneTest, OneFirstKeyWithTheDefaultScopesAndASecondOnARerun) {
    brevon::testing::ServeDaemon daemon(dir / "daemon");
    auto model = makeModel(daemon.port());
    auto step = std::make_unique<WizardDoneController>();
    step->setModel(model.get());
    // Starts the request and returns while it is still open, since the reply needs the event loop,
    // which has not run yet.
    step->appear();
    // Pressed while the first request is in flight: no second key.
    step->create();
    EXPECT_TRUE(step->creating());
    // Waits for the key and for the end of the work, so that the later checks, the model's key
    // list among them, do not run halfway through.
    ASSERT_TRUE(processEventsUntil([&] { return step->hasKey() && !step->creating(); }))
        << step->keyError().toStdString();
    // Once a key is there, neither another press nor another showing may start a request. The
    // check of `creating()` follows without running the event loop, so a started request would
    // still be visible.
    step->create();
    step->appear();
    EXPECT_FALSE(step->creating());
    EXPECT_EQ(step->keyLabel().toStdString(), "First key");
    EXPECT_TRUE(step->keyToken().size() > 20);

    // A key asked for with a label alone gets the daemon's default scopes, which makes it the
    // yardstick for the first key.
    const auto plain = daemon.call("POST", "/admin/keys", std::string(kPassword), std::string(R"({"label":"plain"})"));
    ASSERT_EQ(plain.status, 200) << plain.body;
    const QJsonArray keys = daemonKeys(daemon);
    EXPECT_EQ(labelled(keys, "First key"), 1);
    QJsonValue firstScopes, plainScopes;
    for (const QJsonValue& key : keys) {
        // The conditional below yields a variable to assign to: the key labelled "plain" fills
        // one, any other label fills the other.
        const QJsonObject object = key.toObject();
        (object.value("label") == "plain" ? plainScopes : firstScopes) = object.value("scopes");
    }
    EXPECT_EQ(firstScopes, plainScopes);
    // Two keys without scopes would also compare equal above, so the list must hold something.
    EXPECT_FALSE(firstScopes.toArray().isEmpty());
    // The refresh after the issue brought the key list.
    EXPECT_FALSE(model->keys().empty());

    // Re-run and forward again: a new step issues another key.
    step = std::make_unique<WizardDoneController>();
    // The model and the daemon stay the same and just the step is new: the memory of having issued
    // a key lives in the step.
    step->setModel(model.get());
    step->appear();
    ASSERT_TRUE(processEventsUntil([&] { return step->hasKey() && !step->creating(); }));
    EXPECT_EQ(labelled(daemonKeys(daemon), "First key"), 2);
}

TEST_F(WizardDoneTest, AFailureIsShownAndARetryClearsIt) {
    brevon::testing::ServeDaemon daemon(dir / "daemon");
    // The daemon is running, but the client is given another, unused port, so the first request
    // finds nobody listening.
    auto model = makeModel(brevon::testing::freeLoopbackPort());
    WizardDoneController step;
    step.setModel(model.get());
    runTask(step.createFirstKey());
    EXPECT_FALSE(step.hasKey());
    // Only the start is compared, because the rest is the network error's own text.
    EXPECT_TRUE(step.keyError().startsWith("Brevon Halcyra is not reachable: ")) << step.keyError().toStdString();
    EXPECT_FALSE(step.creating());
    // The same client is redirected to the running daemon, so the retry goes through the same step
    // and has an old error to clear.
    model->client()->setBaseURL(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(daemon.port())));
    step.create();
    // Checked before the event loop runs again: the error goes away when the retry starts, not
    // when it succeeds.
    EXPECT_TRUE(step.keyError().isEmpty());
    ASSERT_TRUE(processEventsUntil([&] { return step.hasKey() && !step.creating(); }));
    EXPECT_TRUE(step.keyError().isEmpty());
}

TEST_F(WizardDoneTest, EndpointsFollowTheReportedBindAndTheCommandUsesLoopback) {
    brevon::testing::ServeDaemon daemon(dir / "daemon");
    // A real status is recorded and then altered in its bind part alone, so the replayed answer
    // keeps the complete shape the client has to parse.
    const auto recorded = daemon.call("GET", "/admin/status", std::string(kPassword));
    ASSERT_EQ(recorded.status, 200);
    QJsonObject status = QJsonDocument::fromJson(QByteArray::fromStdString(recorded.body)).object();
    QJsonObject bind = status.value("bind").toObject();
    bind.insert("bindPort", 8080);
    bind.insert("lanEnabled", true);
    bind.insert("bindHost", "0.0.0.0");
    status.insert("bind", bind);
    const std::string body = QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
    // The handler refers to `body`, which is declared earlier and so outlives the server.
    brevon::testing::LocalHTTPServer replay([&](const brevon::testing::LocalRequest& request) {
        const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
        if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
        if (request.target == "/admin/status") return brevon::testing::LocalResponse{200, json, body};
        if (request.target == "/admin/keys" && request.method == "GET")
            return brevon::testing::LocalResponse{200, json, "[]"};
        return brevon::testing::LocalResponse{404, {}, "not found"};
    });
    auto model = makeModel(replay.port());
    WizardDoneController step;
    step.setModel(model.get());
    // No status has been fetched yet: the step falls back to port 11434 and offers no LAN address.
    EXPECT_EQ(step.endpointURL().toStdString(), "http://127.0.0.1:11434/v1");
    EXPECT_TRUE(step.lanURL().isEmpty());
    runTask(model->refresh());
    ASSERT_TRUE(model->status().has_value());
    EXPECT_EQ(step.endpointURL().toStdString(), "http://127.0.0.1:8080/v1");
    EXPECT_EQ(step.lanURL(), QStringLiteral("http://%1:8080/v1").arg(QHostInfo::localHostName()));
    // This form takes the address and token as arguments, so the text can be compared without
    // issuing a key. A backslash and line break join its two lines into one shell command.
    EXPECT_EQ(WizardDoneController::smokeCommand(step.endpointURL(), "tok").toStdString(),
              "curl http://127.0.0.1:8080/v1/models \\\n  -H \"Authorization: Bearer tok\"");
}

TEST_F(WizardDoneTest, TheShownCommandListsTheModels) {
    brevon::testing::ServeDaemon daemon(dir / "daemon");
    // The status reports the port the daemon listens on.
    auto model = makeModel(daemon.port());
    // Without this the step has no status and the command would name port 11434 instead of the
    // port the daemon got.
    runTask(model->refresh());
    WizardDoneController step;
    step.setModel(model.get());
    runTask(step.createFirstKey());
    ASSERT_TRUE(step.hasKey()) << step.keyError().toStdString();
    const QString command = step.smokeCommand();
    // The one line break is the shell continuation; another would cut the command in two.
    EXPECT_EQ(command.count('\n'), 1);
    EXPECT_TRUE(command.startsWith(QStringLiteral("curl http://127.0.0.1:%1/v1/models \\\n").arg(daemon.port())))
        << command.toStdString();
    QProcess bash;
    // `-s` silences the progress output and `-w` prints the HTTP status on a line of its own after
    // the body. The single quotes keep bash from touching the `\n`, which curl itself turns into a
    // line break.
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), command + QStringLiteral(" -s -w '\\n%{http_code}'")});
    ASSERT_TRUE(bash.waitForFinished(60000));
    const QString output = QString::fromUtf8(bash.readAllStandardOutput());
    EXPECT_TRUE(output.endsWith(QStringLiteral("\n200"))) << output.toStdString();
    // Drops the last line, the status code, and keeps the rest: a body followed by "\n200" becomes
    // the body again.
    const QJsonObject list = QJsonDocument::fromJson(output.section('\n', 0, -2).toUtf8()).object();
    EXPECT_EQ(list.value("object").toString(), "list") << output.toStdString();
    EXPECT_TRUE(list.value("data").isArray());
}

}  // namespace
}  // namespace brevon::app
