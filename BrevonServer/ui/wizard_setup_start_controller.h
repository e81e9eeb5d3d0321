#pragma once

// The wizard's set-up and start step: the exposure choice and the port (stored at once), the start-at-login
// setting, and the start: the background service or a child process with the stored bundle path and the
// admin password, the health wait (ten probes half a second apart, then on while the daemon's process runs,
// up to three minutes, with Cancel), one refresh, and the exposure written into the daemon's network
// preferences (read first, so the rest is kept), then the next step. Made by its view.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <chrono>

#include "BrevonServer/ui/wizard_settings.h"

namespace brevon::app {

class ServerStateModel;

class WizardSetupStartController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool lanEnabled READ lanEnabled WRITE chooseExposure NOTIFY changed)
    Q_PROPERTY(int port READ port NOTIFY changed)
    Q_PROPERTY(bool startAtLogin READ startAtLogin WRITE setStartAtLogin NOTIFY changed)
    Q_PROPERTY(bool isWorking READ isWorking NOTIFY changed)
    // The daemon is known to run (the controller's flag).
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY changed)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    // Past the first probes, while the daemon loads its model: "Waiting for the server to load its model…
    // (N s)"; "" otherwise. Cancel is offered while it shows.
    Q_PROPERTY(QString waitingText READ waitingText NOTIFY changed)
    Q_PROPERTY(QString localDetail READ localDetail NOTIFY changed)
    Q_PROPERTY(QString startAtLoginSubtitle READ startAtLoginSubtitle NOTIFY changed)
    // Health probes made by the running start (for tests).
    Q_PROPERTY(int probes READ probes NOTIFY changed)

public:
    static constexpr int kDefaultPort = 11434;
    static constexpr int kFirstProbes = 10;
    static constexpr std::chrono::milliseconds kProbeInterval{500};
    static constexpr std::chrono::seconds kWaitLimit{180};
    static constexpr std::chrono::milliseconds kAdvanceDelay{800};

    using QObject::QObject;

    QObject* modelObject() const;
    // Also reloads the stored choices.
    void setModel(QObject* model);

    bool lanEnabled() const { return lanEnabled_; }
    int port() const { return port_; }
    bool startAtLogin() const;
    void setStartAtLogin(bool on);
    bool isWorking() const { return isWorking_; }
    bool isRunning() const;
    const QString& statusMessage() const { return statusMessage_; }
    const QString& errorMessage() const { return errorMessage_; }
    const QString& waitingText() const { return waitingText_; }
    QString localDetail() const;
    QString startAtLoginSubtitle() const;
    int probes() const { return probes_; }

    // The stored port: an integer from 1 to 65535, else 11434.
    static int storedPort(const QVariant& value);

    // Reads "BrevonServer.wizard.lanEnabled" and "BrevonServer.wizard.bindPort" again.
    Q_INVOKABLE void reload();
    // Chooses the exposure and stores it at once; nothing goes to the daemon.
    Q_INVOKABLE void chooseExposure(bool lan);
    QCoro::Task<void> start();
    Q_INVOKABLE void startServer();
    // Stops a health wait; nothing is sent and the step stays.
    Q_INVOKABLE void cancelWait();

Q_SIGNALS:
    void modelChanged();
    void changed();
    void advanceRequested();

private:
    // True when a probe answered; false when the wait was cancelled, ran out or the daemon ended (the
    // error then says so).
    QCoro::Task<bool> waitForHealth();
    QCoro::Task<void> sendNetworkChoice();
    QString errorLogPath() const;

    QPointer<ServerStateModel> model_;
    bool lanEnabled_ = false;
    int port_ = kDefaultPort;
    bool isWorking_ = false;
    QString statusMessage_;
    QString errorMessage_;
    QString waitingText_;
    bool cancelled_ = false;
    int probes_ = 0;
};

}  // namespace brevon::app
