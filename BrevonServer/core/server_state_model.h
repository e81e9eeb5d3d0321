#pragma once

// ServerStateModel: the app's one observable picture of the daemon, shared by every screen. It owns the
// admin client and the process controller, polls the daemon (health, then status, then keys), publishes a
// phase with the last status, key list, error and refresh time, wires the admin password (from
// "admin.secret" in the state directory, else from the keyring), and remembers whether first-run set-up is
// complete (QSettings, key "BrevonServer.firstRunComplete").
//
// Published fields are Qt properties; every assignment notifies (also when the value does not change),
// after the change. Thread: the main thread only; refresh() and the poll loop suspend at their requests
// without blocking it.

#include <QCoroTask>
#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/admin_password.h"
#include "BrevonServer/core/client_records.h"
#include "BrevonServer/core/daemon_client.h"
#include "BrevonServer/core/daemon_process_controller.h"
#include "BrevonServer/core/server_phase.h"
#include "BrevonServer/platform/secret_store.h"

class QSettings;

namespace brevon::app {

inline constexpr const char* kFirstRunCompleteKey = "BrevonServer.firstRunComplete";

class ServerStateModel final : public QObject {
    Q_OBJECT
    Q_PROPERTY(brevon::app::ServerPhase phase READ phase NOTIFY phaseChanged)
    // The last status body as a QML value (see client_variant.h), undefined when absent.
    Q_PROPERTY(QVariant status READ statusValue NOTIFY statusChanged)
    Q_PROPERTY(QVariantList keys READ keysValue NOTIFY keysChanged)
    Q_PROPERTY(QVariant lastError READ lastErrorValue NOTIFY lastErrorChanged)
    Q_PROPERTY(QDateTime lastRefreshedAt READ lastRefreshedAtValue NOTIFY lastRefreshedAtChanged)
    Q_PROPERTY(bool hasCompletedFirstRun READ hasCompletedFirstRun WRITE setHasCompletedFirstRun NOTIFY
                   hasCompletedFirstRunChanged)
    Q_PROPERTY(double pollIntervalSeconds READ pollIntervalSeconds WRITE setPollIntervalSeconds NOTIFY
                   pollIntervalSecondsChanged)
    Q_PROPERTY(QVariant lastIssuedKey READ lastIssuedKeyValue NOTIFY lastIssuedKeyChanged)
    Q_PROPERTY(brevon::app::DaemonClient* client READ client CONSTANT)
    Q_PROPERTY(brevon::app::DaemonProcessController* process READ process CONSTANT)

public:
    static constexpr double kDefaultPollIntervalSeconds = 5.0;

    // Takes the client and the controller as children. Reads "admin.secret" in the controller's state
    // directory (trimmed; a blank or unreadable file gives nothing) and the first-run flag from
    // `settingsFile` (an INI file). The keyring is read by loadAdminSecret().
    ServerStateModel(DaemonClient* client, DaemonProcessController* process, std::shared_ptr<SecretStore> secrets,
                     std::filesystem::path settingsFile, QObject* parent = nullptr);
    ~ServerStateModel() override;

    // $XDG_CONFIG_HOME/brevon/BrevonServer.conf.
    static std::filesystem::path defaultSettingsFile();

    // Completes the making of the model: when "admin.secret" gave no password, the keyring item's text, as
    // stored (an empty text too), becomes the client's password; without an item the client keeps its own.
    QCoro::Task<void> loadAdminSecret();

    const ServerPhase& phase() const { return phase_; }
    const std::optional<ClientServerStatus>& status() const { return status_; }
    QVariant statusValue() const;
    const std::vector<ClientAPIKeyPublic>& keys() const { return keys_; }
    QVariantList keysValue() const;
    const std::optional<std::string>& lastError() const { return lastError_; }
    QVariant lastErrorValue() const;
    const std::optional<QDateTime>& lastRefreshedAt() const { return lastRefreshedAt_; }
    QDateTime lastRefreshedAtValue() const { return lastRefreshedAt_.value_or(QDateTime()); }
    bool hasCompletedFirstRun() const { return hasCompletedFirstRun_; }
    // Publishes, then writes the settings file.
    void setHasCompletedFirstRun(bool value);
    double pollIntervalSeconds() const { return pollIntervalSeconds_; }
    // Refused (kept) unless finite, not negative and below 2^64 nanoseconds.
    void setPollIntervalSeconds(double seconds);
    const std::optional<ClientCreatedAPIKey>& lastIssuedKey() const { return lastIssuedKey_; }
    QVariant lastIssuedKeyValue() const;
    void setLastIssuedKey(std::optional<ClientCreatedAPIKey> key);
    std::int64_t consecutiveHealthFailures() const { return consecutiveHealthFailures_; }

    DaemonClient* client() const { return client_; }
    DaemonProcessController* process() const { return process_; }

    // One pass: health probe, then status, then keys (see the phase rules in the .cpp). Never fails.
    QCoro::Task<void> refresh() { return refresh(nullptr); }
    // Cancels the running loop (and its request in flight) and starts a new one: refresh, pause
    // `pollIntervalSeconds`, again, for as long as the model exists.
    Q_INVOKABLE void startPolling();
    // Keyring first, then the client, then the state directory and "admin.secret" (0600 from its creation).
    // Throws the first failure (KeyringWriteError, files::FileError); what was done before it stays done.
    QCoro::Task<void> setAdminSecret(std::string secret);
    // Removes the keyring item, the client's password and "admin.secret"; reports nothing.
    QCoro::Task<void> clearAdminSecret();
    // The keyring item's text, or nothing (no item, or it could not be read).
    QCoro::Task<std::optional<std::string>> storedAdminSecret();

    // The app's settings (the first-run flag, the wizard's choices), written as they change.
    QSettings& settings() const { return *settings_; }

    // Why a password cannot be used, or nothing (see admin_password.h).
    static std::optional<std::string> adminPasswordProblem(const std::string& text) {
        return app::adminPasswordProblem(text);
    }

Q_SIGNALS:
    void phaseChanged();
    void statusChanged();
    void keysChanged();
    void lastErrorChanged();
    void lastRefreshedAtChanged();
    void hasCompletedFirstRunChanged();
    void pollIntervalSecondsChanged();
    void lastIssuedKeyChanged();

private:
    static QCoro::Task<void> pollLoop(QPointer<ServerStateModel> model, QPointer<RequestGroup> group);

    QCoro::Task<void> refresh(RequestGroup* group);
    void setPhase(ServerPhase phase);
    void setStatus(std::optional<ClientServerStatus> status);
    void setKeys(std::vector<ClientAPIKeyPublic> keys);
    void setLastError(std::optional<std::string> error);
    void setLastRefreshedAt(std::optional<QDateTime> time);

    DaemonClient* client_;
    DaemonProcessController* process_;
    std::shared_ptr<SecretStore> secrets_;
    std::unique_ptr<QSettings> settings_;
    bool secretFromFile_ = false;

    ServerPhase phase_;
    std::optional<ClientServerStatus> status_;
    std::vector<ClientAPIKeyPublic> keys_;
    std::optional<std::string> lastError_;
    std::optional<QDateTime> lastRefreshedAt_;
    bool hasCompletedFirstRun_ = false;
    double pollIntervalSeconds_ = kDefaultPollIntervalSeconds;
    std::optional<ClientCreatedAPIKey> lastIssuedKey_;
    std::int64_t consecutiveHealthFailures_ = 0;
    QPointer<RequestGroup> pollGroup_;  // the running loop's
};

}  // namespace brevon::app
