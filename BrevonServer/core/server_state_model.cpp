/*
 * Keeps the published state of the daemon up to date by running refresh() in a polling loop and
 * passing each result through setters that store and then signal. One RequestGroup per loop
 * carries cancellation into both the requests and the pause between passes. The admin password
 * lives in three places, the keyring, the client and a file, and the methods at the end change
 * them in a fixed order. Coroutines here can outlast the model, so several hold a QPointer to it
 * and test that after suspending.
 */
#include "BrevonServer/core/server_state_model.h"

#include <QCoroSignal>
#include <QSettings>
#include <QTimer>
#include <cmath>
#include <fstream>
#include <sstream>
#include <system_error>

#include "BrevonServer/core/client_variant.h"
#include "support/files/files.h"
#include "support/platform/user_directories.h"
#include "support/text/trim.h"
#include "support/text/utf8.h"

namespace brevon::app {

namespace fs = std::filesystem;

namespace {

// The password "admin.secret" gives: its text trimmed as the daemon trims it, or nothing when the file is
// missing, unreadable, not UTF-8 or blank.
std::optional<std::string> passwordFromFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) return std::nullopt;
    const std::string text = bytes.str();
    if (!text::isValidUTF8(text)) return std::nullopt;
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(text);
    if (trimmed.empty()) return std::nullopt;
    // The trimmed view points into the local `text`, so the result has to be a copy.
    return std::string(trimmed);
}

// Waits `interval`, or less when `group` is cancelled meanwhile.
QCoro::Task<void> pause(std::chrono::milliseconds interval, QPointer<RequestGroup> group) {
    // Checked first because a group cancelled earlier would not wake the timer connected below,
    // and the full interval would pass.
    if (!group || group->isCancelled()) co_return;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    // Cancelling restarts the timer at zero instead of resuming directly, so the coroutine has a
    // single wake-up, the timeout, which comes from the event loop. With the timer as context, the
    // connection ends when the timer does.
    QObject::connect(group, &RequestGroup::cancelled, &timer, [&timer] { timer.start(0); });
    timer.start(interval);
    co_await qCoro(&timer, &QTimer::timeout);
}

}  // namespace

ServerStateModel::ServerStateModel(DaemonClient* client, DaemonProcessController* process,
                                   std::shared_ptr<SecretStore> secrets, fs::path settingsFile, QObject* parent)
    : QObject(parent),
      client_(client),
      process_(process),
      secrets_(std::move(secrets)),
      settings_(std::make_unique<QSettings>(QString::fromStdString(settingsFile.string()), QSettings::IniFormat)) {
    client_->setParent(this);
    process_->setParent(this);
    if (auto password = passwordFromFile(process_->layout().adminSecretFile())) {
        client_->setAdminSecret(std::move(password));
        // Makes loadAdminSecret() return at once, so a keyring item cannot replace the password
        // from the file.
        secretFromFile_ = true;
    }
    hasCompletedFirstRun_ = settings_->value(QString::fromLatin1(kFirstRunCompleteKey), false).toBool();
}

ServerStateModel::~ServerStateModel() {
    // Ends a running pause early. The loop resumes from the event loop afterwards, finds its
    // pointers null and stops.
    if (pollGroup_) pollGroup_->cancel();
}

fs::path ServerStateModel::defaultSettingsFile() {
    return platform::userConfigDirectory() / "brevon" / "BrevonServer.conf";
}

QCoro::Task<void> ServerStateModel::loadAdminSecret() {
    if (secretFromFile_) co_return;
    // The model may be destroyed while the keyring is read, and client_ is its child, so neither
    // may be touched afterwards without this check.
    QPointer<ServerStateModel> self(this);
    std::optional<std::string> stored = co_await secrets_->read(KeychainAccount::adminSecret);
    if (self && stored) client_->setAdminSecret(std::move(stored));
}

// ---- Published fields

void ServerStateModel::setPhase(ServerPhase phase) {
    phase_ = std::move(phase);
    Q_EMIT phaseChanged();
}

void ServerStateModel::setStatus(std::optional<ClientServerStatus> status) {
    status_ = std::move(status);
    Q_EMIT statusChanged();
}

void ServerStateModel::setKeys(std::vector<ClientAPIKeyPublic> keys) {
    keys_ = std::move(keys);
    Q_EMIT keysChanged();
}

void ServerStateModel::setLastError(std::optional<std::string> error) {
    lastError_ = std::move(error);
    Q_EMIT lastErrorChanged();
}

void ServerStateModel::setLastRefreshedAt(std::optional<QDateTime> time) {
    lastRefreshedAt_ = std::move(time);
    Q_EMIT lastRefreshedAtChanged();
}

void ServerStateModel::setHasCompletedFirstRun(bool value) {
    hasCompletedFirstRun_ = value;
    Q_EMIT hasCompletedFirstRunChanged();
    settings_->setValue(QString::fromLatin1(kFirstRunCompleteKey), value);
    // Writes the flag out now; QSettings would otherwise delay it until a later turn of the event
    // loop.
    settings_->sync();
}

void ServerStateModel::setPollIntervalSeconds(double seconds) {
    // The large constant is 2^64, so the limit is about 18.4 billion seconds. Zero is accepted and
    // makes the loop refresh again after one turn of the event loop.
    if (!std::isfinite(seconds) || seconds < 0 || seconds * 1e9 >= 18446744073709551616.0) return;
    pollIntervalSeconds_ = seconds;
    Q_EMIT pollIntervalSecondsChanged();
}

void ServerStateModel::setLastIssuedKey(std::optional<ClientCreatedAPIKey> key) {
    lastIssuedKey_ = std::move(key);
    Q_EMIT lastIssuedKeyChanged();
}

QVariant ServerStateModel::statusValue() const { return status_ ? QVariant(toVariantMap(*status_)) : QVariant(); }

QVariantList ServerStateModel::keysValue() const { return toVariantList(keys_); }

QVariant ServerStateModel::lastErrorValue() const {
    return lastError_ ? QVariant(QString::fromStdString(*lastError_)) : QVariant();
}

QVariant ServerStateModel::lastIssuedKeyValue() const {
    return lastIssuedKey_ ? QVariant(toVariantMap(*lastIssuedKey_)) : QVariant();
}

// ---- Refresh and polling

// Without a password nothing is asked. A failed probe is tolerated once; the second in a row means stopped
// (the status is dropped). A rejected password keeps everything else; any other status failure is an error
// phase with the same text in lastError; a good status clears lastError and is followed by the key list,
// whose failure changes nothing.
QCoro::Task<void> ServerStateModel::refresh(RequestGroup* group) {
    if (!client_->adminSecret()) {
        setPhase(ServerPhase(ServerPhase::Kind::unauthenticated));
        co_return;
    }
    // Only the first pass shows the probing phase; later ones leave the current phase visible
    // until they have a result.
    if (phase_.kind() == ServerPhase::Kind::unknown) setPhase(ServerPhase(ServerPhase::Kind::probing));

    const bool healthy = co_await client_->isHealthy(group);
    if (!healthy) {
        ++consecutiveHealthFailures_;
        // With the counter at 0, one failure makes it 1 and leaves the phase alone, and the next
        // makes it 2 and publishes the stop. Further failures publish it again. The keys and
        // lastError are kept.
        if (consecutiveHealthFailures_ >= 2) {
            setPhase(ServerPhase(ServerPhase::Kind::stopped));
            setStatus(std::nullopt);
        }
        co_return;
    }
    consecutiveHealthFailures_ = 0;

    // The outcome is carried out of the try block in these locals. Either a status arrives or a
    // handler fills `failure`, which is why `*failure` can be read below when there is no status.
    std::optional<ClientServerStatus> status;
    std::optional<std::string> failure;
    bool rejected = false;
    try {
        status = co_await client_->status(group);
    } catch (const DaemonClientError& error) {
        rejected = error.kind() == DaemonClientError::Kind::unauthenticated;
        failure = error.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    if (rejected) {
        setPhase(ServerPhase(ServerPhase::Kind::unauthenticated));
        co_return;
    }
    if (!status) {
        setLastError(failure);
        setPhase(ServerPhase::error(QString::fromStdString(*failure)));
        co_return;
    }
    setStatus(std::move(status));
    setLastError(std::nullopt);
    setLastRefreshedAt(QDateTime::currentDateTimeUtc());
    // Set after the status, error and time, so a slot on phaseChanged that sees "running" also
    // reads the new values. The key list is still the previous one at this point.
    setPhase(ServerPhase(ServerPhase::Kind::running));

    std::optional<std::vector<ClientAPIKeyPublic>> keys;
    try {
        keys = co_await client_->listKeys(group);
    } catch (const std::exception&) {
        // The old list stays.
    }
    if (keys) setKeys(std::move(*keys));
}

void ServerStateModel::startPolling() {
    // The old loop is only cancelled here; it deletes its own group when it ends. The new group is
    // stored in its place, so at most one loop is left uncancelled.
    if (pollGroup_) pollGroup_->cancel();
    auto* group = new RequestGroup(this);
    pollGroup_ = group;
    // The loop's task is not kept: it runs on by itself and ends when its group is cancelled or the model
    // is gone.
    QCoro::Task<void> loop = pollLoop(QPointer<ServerStateModel>(this), QPointer<RequestGroup>(group));
}

QCoro::Task<void> ServerStateModel::pollLoop(QPointer<ServerStateModel> model, QPointer<RequestGroup> group) {
    for (;;) {
        if (!model || !group || group->isCancelled()) break;
        co_await model->refresh(group);
        // Tested again because the model or the group may have gone during the refresh, and the
        // next line reads from the model.
        if (!model || !group || group->isCancelled()) break;
        // Read on every pass, so a changed interval applies from the next pause, not the one in
        // progress. The default 5.0 seconds gives 5000 milliseconds.
        const auto interval = std::chrono::milliseconds(std::llround(model->pollIntervalSeconds() * 1000.0));
        co_await pause(interval, group);
    }
    if (group) group->deleteLater();
}

// ---- The admin password

QCoro::Task<void> ServerStateModel::setAdminSecret(std::string secret) {
    QPointer<ServerStateModel> self(this);
    co_await secrets_->save(secret, KeychainAccount::adminSecret);
    // If the model went during the save, the keyring keeps the new password but the client and the
    // file are not updated.
    if (!self) co_return;
    client_->setAdminSecret(secret);
    const fs::path directory = process_->stateDirectory();
    std::error_code error;
    // A directory that already exists is not an error.
    fs::create_directories(directory, error);
    if (error) throw files::FileError("create the directory", directory, error.value());
    // The next model made on this state directory reads this file before the keyring.
    files::writeFileAtomically(process_->layout().adminSecretFile(), secret, 0600);
}

QCoro::Task<void> ServerStateModel::clearAdminSecret() {
    QPointer<ServerStateModel> self(this);
    co_await secrets_->remove(KeychainAccount::adminSecret);
    if (!self) co_return;
    client_->setAdminSecret(std::nullopt);
    std::error_code error;
    // The error_code overload keeps a failed removal from throwing, and a missing file is no
    // error.
    fs::remove(process_->layout().adminSecretFile(), error);
}

QCoro::Task<std::optional<std::string>> ServerStateModel::storedAdminSecret() {
    const std::shared_ptr<SecretStore> secrets = secrets_;  // the model may go while the read runs
    co_return co_await secrets->read(KeychainAccount::adminSecret);
}

}  // namespace brevon::app
