#pragma once

// `testSupport` of the screens' Quick Tests and halcyra-shots: real daemons on free loopback ports
// (brevon-server serve --skip-model-load, and the test host with a running model), a stand-in answering with
// a real daemon's status body, state models whose client points at one of them, a poll on request, requests
// to a daemon, a stop of one, and the clipboard as another X client reads it.

#include <QClipboard>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <QSysInfo>
#include <QTcpServer>
#include <QTimer>
#include <QVariantMap>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/server_state_model.h"
#include "support/platform/user_directories.h"
#include "tests/testing/fake_serve_host.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app::testing {

namespace fs = std::filesystem;

inline constexpr const char* kUITestPassword = "ui-admin-pw";

// A keyring that holds nothing: the password comes from admin.secret in the daemon's state directory.
class EmptySecretStore final : public SecretStore {
public:
    QCoro::Task<void> save(std::string, KeychainAccount) override { co_return; }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

// A keyring that refuses every write.
class RefusingSecretStore final : public SecretStore {
public:
    QCoro::Task<void> save(std::string, KeychainAccount) override {
        throw KeyringWriteError(7, "the keyring is locked");
        co_return;
    }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

class TestSupport : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    // A real daemon without a model, its admin password in its state directory; gives its port.
    Q_INVOKABLE int startDaemon() {
        const fs::path state = nextStateDirectory();
        brevon::testing::writeTextFile(state / "admin.secret", kUITestPassword);
        daemons_.push_back(std::make_unique<brevon::testing::ServeDaemon>(state));
        states_[daemons_.back()->port()] = state;
        return daemons_.back()->port();
    }
    // A real daemon without a model that listens on every address (LAN on); gives its port.
    Q_INVOKABLE int startLANDaemon() {
        const fs::path state = nextStateDirectory();
        brevon::testing::writeTextFile(state / "admin.secret", kUITestPassword);
        daemons_.push_back(
            std::make_unique<brevon::testing::ServeDaemon>(state, std::vector<std::string>{"--host", "0.0.0.0"}));
        states_[daemons_.back()->port()] = state;
        return daemons_.back()->port();
    }
    // A stand-in daemon that is healthy but answers the status request with HTTP 500; gives its port.
    Q_INVOKABLE int startFailingStatus() {
        replays_.push_back(
            std::make_unique<brevon::testing::LocalHTTPServer>([](const brevon::testing::LocalRequest& request) {
                if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
                return brevon::testing::LocalResponse{500, {}, "state store unavailable"};
            }));
        return replays_.back()->port();
    }
    // The test host with a running model (alias "brevon-p5-0123abcd"); gives its port.
    Q_INVOKABLE int startModelHost() {
        const fs::path state = nextStateDirectory();
        hosts_.push_back(std::make_unique<brevon::testing::FakeServeHost>(state, std::map<std::string, std::string>{},
                                                                          std::vector<std::string>{}, false));
        states_[hosts_.back()->port()] = state;
        return hosts_.back()->port();
    }
    // A stand-in daemon that answers every poll with a real daemon's status body whose model runs `running`
    // (a ClientModelMetadata map) and an empty key list; gives its port.
    Q_INVOKABLE int startStatusReplay(const QVariantMap& running) {
        if (recordedStatus_.empty()) recordStatus();
        QJsonObject status = QJsonDocument::fromJson(QByteArray::fromStdString(recordedStatus_)).object();
        QJsonObject model = status.value(QStringLiteral("model")).toObject();
        model.insert(QStringLiteral("running"), QJsonObject::fromVariantMap(running));
        status.insert(QStringLiteral("model"), model);
        const std::string body = QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
        replays_.push_back(
            std::make_unique<brevon::testing::LocalHTTPServer>([body](const brevon::testing::LocalRequest& request) {
                const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
                if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
                if (request.target == "/admin/status") return brevon::testing::LocalResponse{200, json, body};
                if (request.target == "/admin/keys") return brevon::testing::LocalResponse{200, json, "[]"};
                return brevon::testing::LocalResponse{404, {}, "not found"};
            }));
        return replays_.back()->port();
    }
    // A port nothing listens on.
    Q_INVOKABLE int closedPort() const { return brevon::testing::freeLoopbackPort(); }
    // Stops the daemon on `port` that startDaemon() started; its port then refuses connections.
    Q_INVOKABLE void stopDaemon(int port) {
        for (auto& daemon : daemons_) {
            if (daemon && daemon->port() == port) {
                daemon->terminate();
                daemon.reset();
            }
        }
    }
    // One request to the daemon on `port`, with the test's admin password unless `bearer` is given: {status,
    // body} (status 0 when nothing answered).
    Q_INVOKABLE QVariantMap call(int port, const QString& method, const QString& path,
                                 const QString& jsonBody = QString(), const QString& bearer = QString()) const {
        const brevon::testing::CurlReply reply = brevon::testing::httpCall(
            static_cast<std::uint16_t>(port), method.toStdString(), path.toStdString(),
            bearer.isEmpty() ? std::string(kUITestPassword) : bearer.toStdString(),
            jsonBody.isEmpty() ? std::nullopt : std::optional<std::string>(jsonBody.toStdString()));
        return {{QStringLiteral("status"), static_cast<int>(reply.status)},
                {QStringLiteral("body"), QString::fromStdString(reply.body)}};
    }
    // Points `model`'s client at another port (the password stays).
    Q_INVOKABLE void setPort(QObject* model, int port) {
        if (auto* state = qobject_cast<ServerStateModel*>(model))
            state->client()->setBaseURL(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
    }
    // What another X client reads from the clipboard for `target` (xclip -o -selection clipboard -t target),
    // or "<failed>". The event loop runs meanwhile, so this process can answer the request.
    Q_INVOKABLE QString readClipboardWithXclip(const QString& target = QStringLiteral("UTF8_STRING")) {
        QProcess xclip;
        QEventLoop loop;
        QObject::connect(&xclip, &QProcess::finished, &loop, &QEventLoop::quit);
        QObject::connect(&xclip, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        xclip.start(QStringLiteral("xclip"), {QStringLiteral("-o"), QStringLiteral("-selection"),
                                              QStringLiteral("clipboard"), QStringLiteral("-t"), target});
        loop.exec();
        if (xclip.state() != QProcess::NotRunning) {
            xclip.kill();
            xclip.waitForFinished();
            return QStringLiteral("<failed>");
        }
        if (xclip.exitStatus() != QProcess::NormalExit || xclip.exitCode() != 0) return QStringLiteral("<failed>");
        return QString::fromUtf8(xclip.readAllStandardOutput());
    }

    // A state model for the daemon on `port` (its state directory and password when the runner started it);
    // first-run set-up complete unless `firstRunComplete` is false; a `password` other than "" replaces the
    // daemon's.
    // `keyring`: the model keeps its password in the session's keyring (a test run with one), else in none.
    Q_INVOKABLE QObject* newModel(int port, bool firstRunComplete = true, const QString& password = {},
                                  bool keyring = false) {
        DaemonLayout layout;
        const auto known = states_.find(port);
        if (!password.isEmpty()) {
            layout.stateDirectory = nextStateDirectory();
            brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret", password.toStdString());
        } else if (known != states_.end()) {
            layout.stateDirectory = known->second;
        } else {
            layout.stateDirectory = nextStateDirectory();
            brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret", kUITestPassword);
        }
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        auto* process = new DaemonProcessController(layout);
        const fs::path settings = nextStateDirectory() / "BrevonServer.conf";
        std::shared_ptr<SecretStore> secrets;
        if (keyring) {
            secrets = std::make_shared<KeychainStore>();
        } else {
            secrets = std::make_shared<EmptySecretStore>();
        }
        auto* model = new ServerStateModel(client, process, std::move(secrets), settings, this);
        model->setHasCompletedFirstRun(firstRunComplete);
        return model;
    }
    // A state model whose process controller starts a real daemon as its child (serve --skip-model-load on
    // a port of its own, its password in its state directory) and runs a stand-in for systemctl that logs
    // its calls. Options: `serviceEnabled` (the stand-in reports the background service registered and
    // enabled), `serviceActive` (the stand-in reports the service's unit active), `daemonPassword` (the
    // daemon's password differs from the model's), `noDaemon` (the daemon's
    // executable is missing), `failingVerb` (the stand-in exits 1 for that systemctl verb).
    Q_INVOKABLE QObject* newChildModel(const QVariantMap& options = {}) {
        const bool serviceEnabled = options.value(QStringLiteral("serviceEnabled")).toBool();
        const fs::path dir = nextStateDirectory();
        DaemonLayout layout;
        layout.installPrefix = dir / "prefix";
        layout.appExecutable = layout.installPrefix / "bin" / "brevon-halcyra";
        layout.daemonExecutable = layout.installPrefix / "bin" / "brevon-server";
        layout.unitDirectory = dir / "systemd" / "user";
        layout.environmentFile = dir / "prefix" / "brevon-server.env";
        layout.stateDirectory = dir / "state";
        layout.systemctl = (dir / "tool" / "systemctl").string();
        brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret", kUITestPassword);
        const std::uint16_t port = brevon::testing::freeLoopbackPort();
        brevon::testing::writeTextFile(layout.daemonExecutable,
                                       "#!/bin/sh\nexec '" + brevon::testing::serverProgram().string() +
                                           "' \"$@\" --skip-model-load --port " + std::to_string(port) +
                                           " --state-dir '" + layout.stateDirectory.string() + "'\n");
        fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
        if (options.value(QStringLiteral("noDaemon")).toBool()) fs::remove(layout.daemonExecutable);
        // "show -p Version" answers as a user manager; "is-enabled" prints is-enabled.out.
        brevon::testing::writeTextFile(dir / "tool" / "systemctl", R"SH(#!/bin/sh
here=$(dirname "$0")
for a in "$@"; do printf '%s ' "$a"; done >>"$here/calls.log"
echo >>"$here/calls.log"
case "$2" in
show) if [ "$3 $4" = "-p Version" ]; then echo "Version=252"; elif [ -f "$here/active" ]; then echo "ActiveState=active"; else echo "ActiveState=inactive"; fi ;;
is-enabled) cat "$here/is-enabled.out" 2>/dev/null ;;
esac
exit "$(cat "$here/$2.status" 2>/dev/null || echo 0)"
)SH");
        fs::permissions(dir / "tool" / "systemctl", fs::perms::owner_all);
        const QString failing = options.value(QStringLiteral("failingVerb")).toString();
        if (!failing.isEmpty()) brevon::testing::writeTextFile(dir / "tool" / (failing.toStdString() + ".status"), "1");
        if (serviceEnabled) {
            brevon::testing::writeTextFile(dir / "tool" / "is-enabled.out", "enabled\n");
            brevon::testing::writeTextFile(layout.unitFile(), "[Service]\n");
        }
        if (options.value(QStringLiteral("serviceActive")).toBool())
            brevon::testing::writeTextFile(dir / "tool" / "active", "");
        states_[port] = layout.stateDirectory;
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        auto* process = new DaemonProcessController(layout);
        const fs::path settings = dir / "BrevonServer.conf";
        auto* model = new ServerStateModel(client, process, std::make_shared<EmptySecretStore>(), settings, this);
        model->setHasCompletedFirstRun(true);
        // The model has read its password; the daemon reads the file when it starts.
        if (options.contains(QStringLiteral("daemonPassword"))) {
            brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret",
                                           options.value(QStringLiteral("daemonPassword")).toString().toStdString());
        }
        ports_[model] = port;
        tools_[model] = dir / "tool";
        return model;
    }
    // What the child daemon of a model made by newChildModel wrote to its error log, for failure messages.
    Q_INVOKABLE QString daemonErrors(QObject* model) const {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (!state) return {};
        const fs::path log = brevon::platform::daemonErrorLog(state->process()->stateDirectory());
        std::error_code error;
        if (!fs::exists(log, error)) return QStringLiteral("(no error log)");
        return QString::fromStdString(brevon::testing::readTextFile(log));
    }
    // The port of a model made by newChildModel.
    Q_INVOKABLE int portOf(QObject* model) const { return ports_.count(model) ? ports_.at(model) : 0; }
    // The stand-in systemctl calls of a model made by newChildModel, one "arg arg …" line each.
    Q_INVOKABLE QStringList serviceCalls(QObject* model) const {
        const fs::path log = tools_.count(model) ? tools_.at(model) / "calls.log" : fs::path();
        std::error_code error;
        if (log.empty() || !fs::exists(log, error)) return {};
        return QString::fromStdString(brevon::testing::readTextFile(log)).split(u'\n', Qt::SkipEmptyParts);
    }
    // The host name this machine reports.
    Q_INVOKABLE QString machineHostName() const { return QSysInfo::machineHostName(); }

    // The same before set-up, with a keyring that refuses writes.
    Q_INVOKABLE QObject* newRefusingKeyringModel(int port) {
        return makeModel(port, false, std::make_shared<RefusingSecretStore>(), QString());
    }
    // The same before set-up, whose controller starts a shell script with `daemonScript` as its body.
    Q_INVOKABLE QObject* newModelWithDaemon(int port, const QString& daemonScript) {
        return makeModel(port, false, std::make_shared<EmptySecretStore>(), daemonScript);
    }
    // Starts `model`'s daemon as its child.
    Q_INVOKABLE void launchDaemon(QObject* model) {
        if (auto* state = qobject_cast<ServerStateModel*>(model)) state->process()->launchDirect(std::nullopt);
    }
    // A port that accepts connections and never answers.
    Q_INVOKABLE int silentPort() {
        silent_.push_back(std::make_unique<QTcpServer>());
        silent_.back()->listen(QHostAddress::LocalHost);
        return silent_.back()->serverPort();
    }
    // A stand-in answering with a real daemon's status whose bind is `port` with LAN on, an empty key list,
    // and a real daemon's created key for every POST of /admin/keys.
    Q_INVOKABLE int startLanReplay(int port) {
        if (recordedStatus_.empty()) recordStatus();
        QJsonObject status = QJsonDocument::fromJson(QByteArray::fromStdString(recordedStatus_)).object();
        QJsonObject bind = status.value(QStringLiteral("bind")).toObject();
        bind.insert(QStringLiteral("bindPort"), port);
        bind.insert(QStringLiteral("bindHost"), QStringLiteral("0.0.0.0"));
        bind.insert(QStringLiteral("lanEnabled"), true);
        status.insert(QStringLiteral("bind"), bind);
        const std::string body = QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
        const std::string created = recordedKey_;
        replays_.push_back(std::make_unique<brevon::testing::LocalHTTPServer>(
            [body, created](const brevon::testing::LocalRequest& request) {
                const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
                if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
                if (request.target == "/admin/status") return brevon::testing::LocalResponse{200, json, body};
                if (request.target == "/admin/keys" && request.method == "POST") {
                    return brevon::testing::LocalResponse{200, json, created};
                }
                if (request.target == "/admin/keys") return brevon::testing::LocalResponse{200, json, "[]"};
                return brevon::testing::LocalResponse{404, {}, "not found"};
            }));
        return replays_.back()->port();
    }
    // A path in the support's temporary directory (nothing is made there).
    Q_INVOKABLE QString tempPath(const QString& name) const {
        return QString::fromStdString((dir_ / name.toStdString()).string());
    }
    // Writes `text` to `path`, making its folders.
    Q_INVOKABLE void writeFile(const QString& path, const QString& text) const {
        brevon::testing::writeTextFile(path.toStdString(), text.toStdString());
    }
    Q_INVOKABLE void setClipboardText(const QString& text) const { QGuiApplication::clipboard()->setText(text); }
    // Starts one poll of `model`; the test waits for what it publishes.
    Q_INVOKABLE void refresh(QObject* model) {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return;
        QCoro::Task<void> task = [](QPointer<ServerStateModel> state, QPointer<TestSupport> self) -> QCoro::Task<void> {
            if (state) co_await state->refresh();
            if (self) ++self->refreshesDone_;
        }(state, this);
    }
    // How many polls started by refresh() have ended.
    Q_INVOKABLE int refreshesDone() const { return refreshesDone_; }

private:
    QObject* makeModel(int port, bool firstRunComplete, std::shared_ptr<SecretStore> secrets,
                       const QString& daemonScript) {
        DaemonLayout layout;
        const auto known = states_.find(port);
        if (known != states_.end()) {
            layout.stateDirectory = known->second;
        } else {
            layout.stateDirectory = nextStateDirectory();
            brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret", kUITestPassword);
        }
        if (!daemonScript.isEmpty()) {
            layout.daemonExecutable = nextStateDirectory() / "brevon-server";
            brevon::testing::writeTextFile(layout.daemonExecutable, "#!/bin/sh\n" + daemonScript.toStdString() + "\n");
            fs::permissions(layout.daemonExecutable, fs::perms::owner_all);
        }
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        auto* process = new DaemonProcessController(layout);
        const fs::path settings = nextStateDirectory() / "BrevonServer.conf";
        auto* model = new ServerStateModel(client, process, std::move(secrets), settings, this);
        model->setHasCompletedFirstRun(firstRunComplete);
        return model;
    }
    // A real daemon's status body and the answer to a key issue, for the stand-ins.
    void recordStatus() {
        startDaemon();
        recordedStatus_ = daemons_.back()->call("GET", "/admin/status", std::string(kUITestPassword)).body;
        recordedKey_ =
            daemons_.back()
                ->call("POST", "/admin/keys", std::string(kUITestPassword), std::string(R"({"label":"First key"})"))
                .body;
    }
    fs::path nextStateDirectory() { return dir_ / ("state-" + std::to_string(++count_)); }

    brevon::testing::TempDir dir_;
    int count_ = 0;
    std::map<int, fs::path> states_;
    std::vector<std::unique_ptr<brevon::testing::ServeDaemon>> daemons_;
    std::vector<std::unique_ptr<brevon::testing::FakeServeHost>> hosts_;
    std::vector<std::unique_ptr<brevon::testing::LocalHTTPServer>> replays_;
    std::vector<std::unique_ptr<QTcpServer>> silent_;
    std::string recordedStatus_;
    int refreshesDone_ = 0;
    std::map<QObject*, int> ports_;
    std::map<QObject*, fs::path> tools_;
    std::string recordedKey_;
};

}  // namespace brevon::app::testing
