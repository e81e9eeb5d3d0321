#pragma once

// `testSupport` of the screens' Quick Tests and halcyra-shots: real daemons on free loopback ports
// (brevon-server serve --skip-model-load, and the test host with a running model), a stand-in answering with
// a real daemon's status body, state models whose client points at one of them, and a poll on request.

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "BrevonServer/core/server_state_model.h"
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
        if (recordedStatus_.empty()) {
            const int port = startDaemon();
            recordedStatus_ = daemons_.back()->call("GET", "/admin/status", std::string(kUITestPassword)).body;
            (void)port;
        }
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

    // A state model for the daemon on `port` (its state directory and password when the runner started it);
    // first-run set-up complete unless `firstRunComplete` is false.
    Q_INVOKABLE QObject* newModel(int port, bool firstRunComplete = true) {
        DaemonLayout layout;
        const auto known = states_.find(port);
        if (known != states_.end()) {
            layout.stateDirectory = known->second;
        } else {
            layout.stateDirectory = nextStateDirectory();
            brevon::testing::writeTextFile(layout.stateDirectory / "admin.secret", kUITestPassword);
        }
        auto* client = new DaemonClient(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)));
        auto* process = new DaemonProcessController(layout);
        const fs::path settings = nextStateDirectory() / "BrevonServer.conf";
        auto* model = new ServerStateModel(client, process, std::make_shared<EmptySecretStore>(), settings, this);
        model->setHasCompletedFirstRun(firstRunComplete);
        return model;
    }
    // Starts one poll of `model`; the test waits for what it publishes.
    Q_INVOKABLE void refresh(QObject* model) {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return;
        QCoro::Task<void> task = [](QPointer<ServerStateModel> state) -> QCoro::Task<void> {
            if (state) co_await state->refresh();
        }(state);
    }

private:
    fs::path nextStateDirectory() { return dir_ / ("state-" + std::to_string(++count_)); }

    brevon::testing::TempDir dir_;
    int count_ = 0;
    std::map<int, fs::path> states_;
    std::vector<std::unique_ptr<brevon::testing::ServeDaemon>> daemons_;
    std::vector<std::unique_ptr<brevon::testing::FakeServeHost>> hosts_;
    std::vector<std::unique_ptr<brevon::testing::LocalHTTPServer>> replays_;
    std::string recordedStatus_;
};

}  // namespace brevon::app::testing
