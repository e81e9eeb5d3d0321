#pragma once

// `tabSupport` of the tabs' Quick Tests and halcyra-shots (beside `testSupport`, ui_test_support.h): the
// platform services as stand-ins (a scripted file picker and a file manager that records what it opens and
// asks a recording org.freedesktop.FileManager1 on the session bus to show what it reveals), admin calls
// made directly to a model's daemon, and files read back.

#include <sys/stat.h>

#include <csignal>

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QSysInfo>
#include <QVariantList>
#include <QVariantMap>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"
#include "tests/BrevonServer/testing/recording_file_manager.h"
#include "tests/BrevonServer/ui/ui_test_support.h"
#include "tests/BrevonServer/ui/update_feed_support.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/command.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::app::testing {

// Gives the scripted answers in order (a cancel when none is left) and records each request.
class ScriptedFilePicker final : public FilePicker {
public:
    QCoro::Task<std::optional<QString>> pick(FilePickRequest request, QObject*) override {
        requests.append(QVariantMap{
            {QStringLiteral("kind"),
             request.kind == FilePickRequest::Kind::saveFile ? QStringLiteral("saveFile") : QStringLiteral("folder")},
            {QStringLiteral("suggestedName"), request.suggestedName},
            {QStringLiteral("nameFilter"), request.nameFilter},
        });
        std::optional<QString> answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        co_return answer;
    }

    std::deque<std::optional<QString>> answers;
    QVariantList requests;
};

// Records what it opens; reveals through the desktop's file manager (the recording one on the bus).
class RecordingOpener final : public FileManager {
public:
    void reveal(const QString& path) override {
        revealed.append(path);
        desktop.reveal(path);
    }
    void open(const QString& path) override { opened.append(path); }

    DesktopFileManager desktop;
    QStringList revealed;
    QStringList opened;
};

class TabTestSupport : public QObject {
    Q_OBJECT

public:
    explicit TabTestSupport(QObject* parent = nullptr)
        : QObject(parent),
          picker_(std::make_shared<ScriptedFilePicker>()),
          opener_(std::make_shared<RecordingOpener>()),
          bus_(new RecordingFileManager(this)) {
        setFilePicker(picker_);
        setFileManager(opener_);
    }
    ~TabTestSupport() override {
        setFilePicker(nullptr);
        setFileManager(nullptr);
    }

    // The next pick gives `path`; pickCancel(): the next pick is cancelled.
    Q_INVOKABLE void pickAnswer(const QString& path) { picker_->answers.push_back(path); }
    Q_INVOKABLE void pickCancel() { picker_->answers.push_back(std::nullopt); }
    // Each pick asked for so far: {kind, suggestedName, nameFilter}.
    Q_INVOKABLE QVariantList pickRequests() const { return picker_->requests; }
    // The file URIs the bus's file manager was asked to show.
    Q_INVOKABLE QStringList shownItems() const { return bus_->shown; }
    Q_INVOKABLE bool fileManagerOnBus() const { return bus_->isRegistered(); }
    Q_INVOKABLE QStringList openedFiles() const { return opener_->opened; }

    // The admin password in the keyring, as secret-tool reads it ("" without an item).
    Q_INVOKABLE QString secretToolLookup() const {
        return QString::fromStdString(
            brevon::testing::runCommand(
                {"secret-tool", "lookup", "service", "com.brevonai.server.gui", "account", "admin-secret"})
                .output);
    }
    // The admin.secret file the model writes.
    Q_INVOKABLE QString adminSecretFile(QObject* model) const {
        auto* state = qobject_cast<ServerStateModel*>(model);
        return state ? QString::fromStdString(state->process()->layout().adminSecretFile().string()) : QString();
    }
    // Reads the background service's state into the model's process controller (`isRunning`).
    // Starts the daemon of a model made by testSupport.newChildModel as the controller's child; false when it
    // could not be started.
    Q_INVOKABLE bool launchChild(QObject* model) {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return false;
        try {
            state->process()->launchDirect(std::nullopt);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    Q_INVOKABLE void refreshProcess(QObject* model) {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return;
        QCoro::Task<void> task = [](QPointer<DaemonProcessController> process) -> QCoro::Task<void> {
            if (process) co_await process->refreshStatus();
        }(state->process());
    }
    Q_INVOKABLE QString hostName() const { return QSysInfo::machineHostName(); }
    // A path in this run's temporary directory (nothing is made there).
    Q_INVOKABLE QString tempPath(const QString& name) const {
        return QString::fromStdString((dir_.path() / name.toStdString()).string());
    }
    // The file's bytes as Latin-1 text (byte for byte), or undefined when it cannot be read.
    Q_INVOKABLE QVariant fileBytes(const QString& path) const {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) return {};
        return QString::fromLatin1(file.readAll());
    }
    // The permission bits (0600 is 384), or -1.
    Q_INVOKABLE int fileMode(const QString& path) const {
        struct stat info {};
        if (::stat(path.toLocal8Bit().constData(), &info) != 0) return -1;
        return static_cast<int>(info.st_mode & 07777);
    }
    Q_INVOKABLE void writeFile(const QString& path, const QString& text) const {
        brevon::testing::writeTextFile(path.toStdString(), text.toStdString());
    }

    // A request to the daemon of `model` with its admin password (admin.secret of its state directory):
    // {status, body, json}. `body` is JSON text or empty for none; the answer's bytes come as Latin-1 text.
    Q_INVOKABLE QVariantMap adminCall(QObject* model, const QString& method, const QString& path,
                                      const QString& body = QString()) const {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return {};
        QFile secret(QString::fromStdString((state->process()->stateDirectory() / "admin.secret").string()));
        QString password;
        if (secret.open(QIODevice::ReadOnly)) password = QString::fromUtf8(secret.readAll().trimmed());
        return call(model, method, path, password, body);
    }
    // The same with `bearer` (none when empty) in place of the admin password.
    Q_INVOKABLE QVariantMap call(QObject* model, const QString& method, const QString& path, const QString& bearer,
                                 const QString& body = QString()) const {
        auto* state = qobject_cast<ServerStateModel*>(model);
        if (state == nullptr) return {};
        const auto port = static_cast<std::uint16_t>(state->client()->baseURL().port());
        std::optional<std::string> key;
        if (!bearer.isEmpty()) key = bearer.toStdString();
        std::optional<std::string> json;
        if (!body.isEmpty()) json = body.toStdString();
        const brevon::testing::CurlReply reply =
            brevon::testing::httpCall(port, method.toStdString(), path.toStdString(), key, json);
        const QByteArray bytes = QByteArray::fromStdString(reply.body);
        return {{QStringLiteral("status"), static_cast<int>(reply.status)},
                {QStringLiteral("body"), QString::fromLatin1(bytes)},
                {QStringLiteral("json"), QJsonDocument::fromJson(bytes).toVariant()}};
    }

    // A real daemon with a signed update feed (update_feed_support.h); gives its port. The model for it is
    // testSupport.newModel(port).
    Q_INVOKABLE int startUpdateFeed() {
        const auto directory = dir_.path() / ("feed-" + std::to_string(feeds_.size() + 1));
        auto feed = std::make_unique<SignedUpdateFeed>(directory, kUITestPassword);
        const int port = feed->port();
        feeds_[port] = std::move(feed);
        return port;
    }
    // The feed of the daemon on `port` offers `version`; `size` below 0 leaves pkgSize out, undefined notes
    // leave the notes out.
    Q_INVOKABLE void offerRelease(int port, const QString& version, double size, const QVariant& notes) {
        if (SignedUpdateFeed* feed = feedOn(port)) {
            std::optional<std::int64_t> pkgSize;
            if (size >= 0) pkgSize = static_cast<std::int64_t>(size);
            std::optional<std::string> text;
            if (notes.isValid() && !notes.isNull()) text = notes.toString().toStdString();
            feed->offer(version.toStdString(), pkgSize, text);
        }
    }
    Q_INVOKABLE void offerBadlySigned(int port, const QString& version) {
        if (SignedUpdateFeed* feed = feedOn(port)) feed->offer(version.toStdString(), std::nullopt, std::nullopt, true);
    }
    Q_INVOKABLE void offerNothing(int port) {
        if (SignedUpdateFeed* feed = feedOn(port)) feed->offerNothing();
    }
    Q_INVOKABLE void holdFeed(int port) {
        if (SignedUpdateFeed* feed = feedOn(port)) feed->hold();
    }
    Q_INVOKABLE void releaseFeed(int port) {
        if (SignedUpdateFeed* feed = feedOn(port)) feed->release();
    }
    // A stand-in daemon whose status offers 0.6.0 and whose download answers 200 with `verified` false.
    Q_INVOKABLE int startUnverifiedDownloadPeer() {
        peers_.push_back(
            std::make_unique<brevon::testing::LocalHTTPServer>([](const brevon::testing::LocalRequest& request) {
                const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
                const std::string release = R"({"version":"0.6.0","publishedAt":"2026-01-31T09:05:00Z",)"
                                            R"("pkgURL":"https://127.0.0.1:1/p.deb","pkgSha256":"00","signature":"s"})";
                if (request.target == "/admin/updates") {
                    return brevon::testing::LocalResponse{
                        200, json,
                        R"({"enabled":true,"channel":"stable","current":"0.5.0","availableUpdate":)" + release + "}"};
                }
                if (request.target == "/admin/updates/download") {
                    return brevon::testing::LocalResponse{
                        200, json,
                        R"({"stagedDownloadPath":"/tmp/p.deb","version":"0.6.0","pkgSha256":"00","verified":false,)"
                        R"("message":"Package stored without verification."})"};
                }
                return brevon::testing::LocalResponse{404, {}, "not found"};
            }));
        return peers_.back()->port();
    }

    // A real daemon without a model that finds an installed bundle ("weights A", pipeline 5, from app version
    // 1.6.0) at its bundle path, so promote and rollback work; gives its port.
    Q_INVOKABLE int startBundleDaemon() {
        const auto directory = dir_.path() / ("bundle-daemon-" + std::to_string(daemons_.size() + 1));
        const brevon::testing::StagedBundle bundle = brevon::testing::writeStagedBundle(directory / "BrevonAI.app");
        brevon::testing::writeTextFile(directory / "state" / "admin.secret", kUITestPassword);
        daemons_.push_back(std::make_unique<brevon::testing::ServeDaemon>(
            directory / "state", std::vector<std::string>{"--bundle-path", bundle.bundlePath.string()}));
        return daemons_.back()->port();
    }

    // A real daemon that loads a model: the tiny bundle A was loaded by an earlier start (so A is production
    // and runs), and bundle B (other weights) lies at the bundle path now, so B is the staged update; gives its
    // port.
    Q_INVOKABLE int startStagingDaemon() {
        const auto directory = dir_.path() / ("staging-daemon-" + std::to_string(++stagingCount_));
        brevon::testing::writeTextFile(directory / "state" / "admin.secret", kUITestPassword);
        brevon::testing::TinyBundleOptions options;
        brevon::testing::writeTinyBundle(directory / "BrevonAI", options);
        int port = startModelDaemon(directory);
        staging_[port]->terminate();
        staging_.erase(port);
        options.model.seed = 2;
        brevon::testing::writeTinyBundle(directory / "BrevonAI", options);
        return startModelDaemon(directory);
    }
    // Stops the daemon on `port` that startStagingDaemon() gave and starts it again on the same state; gives
    // its new port.
    Q_INVOKABLE int restartStagingDaemon(int port) {
        const auto found = staging_.find(port);
        if (found == staging_.end()) return 0;
        const std::filesystem::path directory = found->second->directory;
        found->second->terminate();
        staging_.erase(found);
        return startModelDaemon(directory);
    }

    // A stand-in daemon that answers every poll with a real daemon's status body changed by `patch` (merged
    // member by member into objects; a null member is removed), an empty key list, the updater status with
    // the body's `updater`, the same daemon's empty organisation preamble, and each POST with the
    // next of `answers` ({status, body}; 404 once they are used up); gives its port.
    Q_INVOKABLE int startStatusReplay(const QVariantMap& patch, const QVariantList& answers = {}) {
        if (recordedStatus_.isEmpty()) {
            const auto directory = dir_.path() / "recorded";
            brevon::testing::writeTextFile(directory / "admin.secret", kUITestPassword);
            brevon::testing::ServeDaemon daemon(directory);
            const auto reply = daemon.call("GET", "/admin/status", std::string(kUITestPassword));
            recordedStatus_ = QJsonDocument::fromJson(QByteArray::fromStdString(reply.body)).object();
            recordedPreamble_ = daemon.call("GET", "/admin/settings/preamble", std::string(kUITestPassword)).body;
        }
        QJsonObject status = recordedStatus_;
        merge(status, QJsonObject::fromVariantMap(patch));
        const std::string body = QJsonDocument(status).toJson(QJsonDocument::Compact).toStdString();
        const std::string updater = QJsonDocument(status.value(QStringLiteral("updater")).toObject())
                                        .toJson(QJsonDocument::Compact)
                                        .toStdString();
        auto script = std::make_shared<std::deque<std::pair<int, std::string>>>();
        for (const QVariant& answer : answers) {
            const QVariantMap map = answer.toMap();
            script->emplace_back(map.value(QStringLiteral("status"), 200).toInt(),
                                 map.value(QStringLiteral("body"), QStringLiteral("{}")).toString().toStdString());
        }
        auto mutex = std::make_shared<std::mutex>();
        peers_.push_back(std::make_unique<brevon::testing::LocalHTTPServer>(
            [body, updater, preamble = recordedPreamble_, script, mutex](const brevon::testing::LocalRequest& request) {
                const std::vector<std::pair<std::string, std::string>> json{{"Content-Type", "application/json"}};
                if (request.method == "POST") {
                    std::lock_guard lock(*mutex);
                    if (script->empty()) return brevon::testing::LocalResponse{404, json, "{}"};
                    auto [code, answer] = script->front();
                    script->pop_front();
                    return brevon::testing::LocalResponse{code, json, answer};
                }
                if (request.target == "/healthz") return brevon::testing::LocalResponse{200, {}, "ok"};
                if (request.target == "/admin/status") return brevon::testing::LocalResponse{200, json, body};
                if (request.target == "/admin/keys") return brevon::testing::LocalResponse{200, json, "[]"};
                if (request.target == "/admin/updates") return brevon::testing::LocalResponse{200, json, updater};
                if (request.target == "/admin/settings/preamble") {
                    return brevon::testing::LocalResponse{200, json, preamble};
                }
                return brevon::testing::LocalResponse{404, {}, "not found"};
            }));
        return peers_.back()->port();
    }

private:
    struct ModelDaemon {
        std::filesystem::path directory;
        std::unique_ptr<brevon::testing::ServerProcess> process;
        void terminate() {
            process->signal(SIGTERM);
            process->wait();
        }
    };
    // `serve -b <directory>/BrevonAI` with its model loaded, on the state directory beside it.
    int startModelDaemon(const std::filesystem::path& directory) {
        std::uint16_t port = 0;
        auto process = brevon::testing::startOnFreePort(
            [&](std::uint16_t candidate) {
                return std::make_unique<brevon::testing::ServerProcess>(
                    std::vector<std::string>{"serve", "-b", (directory / "BrevonAI").string(), "--state-dir",
                                             (directory / "state").string(), "--port", std::to_string(candidate)},
                    directory / ("serve-" + std::to_string(candidate) + ".err"),
                    std::map<std::string, std::string>{{"HOME", directory.string()}});
            },
            port);
        staging_[port] = std::make_unique<ModelDaemon>(ModelDaemon{directory, std::move(process)});
        return port;
    }

    static void merge(QJsonObject& into, const QJsonObject& patch) {
        for (auto it = patch.begin(); it != patch.end(); ++it) {
            if (it.value().isNull() || it.value().isUndefined()) {
                into.remove(it.key());
            } else if (it.value().isObject() && into.value(it.key()).isObject()) {
                QJsonObject inner = into.value(it.key()).toObject();
                merge(inner, it.value().toObject());
                into.insert(it.key(), inner);
            } else {
                into.insert(it.key(), it.value());
            }
        }
    }

    SignedUpdateFeed* feedOn(int port) const {
        const auto found = feeds_.find(port);
        return found != feeds_.end() ? found->second.get() : nullptr;
    }

    brevon::testing::TempDir dir_;
    std::map<int, std::unique_ptr<SignedUpdateFeed>> feeds_;
    std::vector<std::unique_ptr<brevon::testing::LocalHTTPServer>> peers_;
    std::vector<std::unique_ptr<brevon::testing::ServeDaemon>> daemons_;
    std::map<int, std::unique_ptr<ModelDaemon>> staging_;
    int stagingCount_ = 0;
    QJsonObject recordedStatus_;
    std::string recordedPreamble_;
    std::shared_ptr<ScriptedFilePicker> picker_;
    std::shared_ptr<RecordingOpener> opener_;
    RecordingFileManager* bus_;
};

}  // namespace brevon::app::testing
