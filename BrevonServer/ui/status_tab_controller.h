#pragma once

// The Status tab's controller: its texts drawn from the state model's phase and status, the start/stop and
// start-at-login actions through the model's process controller, and the tab's view state (the last action's
// error, the start-at-login switch, the removal confirmation, the technical details' expansion). Made by
// StatusTab, so it lives as long as the view; an action still running when the view goes ends without
// touching it.
//
// Every action ends with the controller's and the model's refresh, also after a failure, so the tab shows
// the real state. Actions are not serialised: a second press while one runs starts another.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "BrevonServer/core/server_phase.h"

namespace brevon::app {

class ServerStateModel;
class DaemonProcessController;

class StatusTabController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString headerTitle READ headerTitle NOTIFY displayChanged)
    Q_PROPERTY(QString headerLead READ headerLead NOTIFY displayChanged)
    Q_PROPERTY(QString phaseLabel READ phaseLabel NOTIFY displayChanged)
    // The Palette colour name of the phase label.
    Q_PROPERTY(QString phaseColour READ phaseColour NOTIFY displayChanged)
    Q_PROPERTY(QString phaseDetail READ phaseDetail NOTIFY displayChanged)
    // The button offers Stop while the phase is running or the process controller holds a running daemon.
    Q_PROPERTY(bool showsStop READ showsStop NOTIFY displayChanged)
    Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY displayChanged)
    // [{label, url, dashed, muted}], empty without a status.
    Q_PROPERTY(QVariantList endpoints READ endpoints NOTIFY displayChanged)
    // [{icon, label, value, detail}] for Model, Hardware, Concurrency; empty without a status.
    Q_PROPERTY(QVariantList tiles READ tiles NOTIFY displayChanged)
    // [{label, value, copyable}], all monospaced; empty without a status.
    Q_PROPERTY(QVariantList technicalRows READ technicalRows NOTIFY displayChanged)
    Q_PROPERTY(bool requiresApproval READ requiresApproval NOTIFY displayChanged)
    Q_PROPERTY(QString startError READ startError NOTIFY startErrorChanged)
    Q_PROPERTY(bool startAtLogin READ startAtLogin NOTIFY startAtLoginChanged)
    // Whether the background service was enabled when last read (on showing and after each action).
    Q_PROPERTY(bool serviceEnabled READ serviceEnabled NOTIFY serviceEnabledChanged)
    Q_PROPERTY(QString startAtLoginSubtitle READ startAtLoginSubtitle NOTIFY startAtLoginChanged)
    Q_PROPERTY(bool showRemoveConfirm READ showRemoveConfirm WRITE setShowRemoveConfirm NOTIFY showRemoveConfirmChanged)
    Q_PROPERTY(bool showTechnical READ showTechnical WRITE setShowTechnical NOTIFY showTechnicalChanged)

public:
    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);

    QString headerTitle() const;
    QString headerLead() const;
    QString phaseLabel() const;
    QString phaseColour() const;
    QString phaseDetail() const;
    bool showsStop() const;
    bool hasStatus() const;
    QVariantList endpoints() const;
    QVariantList tiles() const;
    QVariantList technicalRows() const;
    bool requiresApproval() const;
    QString startError() const { return startError_; }
    bool startAtLogin() const { return startAtLogin_; }
    bool serviceEnabled() const { return serviceEnabled_; }
    QString startAtLoginSubtitle() const;
    bool showRemoveConfirm() const { return showRemoveConfirm_; }
    void setShowRemoveConfirm(bool value);
    bool showTechnical() const { return showTechnical_; }
    void setShowTechnical(bool value);

    // Start/stop with the flag the button was drawn with: stop when `running`; else restart the background
    // service when it is enabled, or start the daemon as this session's child. Returns at once.
    Q_INVOKABLE void startOrStop(bool running);
    // The switch's change by the user. Returns at once.
    Q_INVOKABLE void setStartAtLogin(bool on);
    // The confirmed removal: unregisters the background service. Returns at once.
    Q_INVOKABLE void removeFromLoginItems();
    // The background service needs no approval here, so there is no settings page to open.
    Q_INVOKABLE void openLoginItems() {}
    // Sets the switch to whether the background service is enabled. Returns at once.
    Q_INVOKABLE void syncStartAtLogin();

Q_SIGNALS:
    void modelChanged();
    void displayChanged();
    void startErrorChanged();
    void startAtLoginChanged();
    void serviceEnabledChanged();
    void showRemoveConfirmChanged();
    void showTechnicalChanged();
    // An action (start/stop, switch, removal, sync) has run to its end, refreshes included.
    void actionFinished();

private:
    using Self = QPointer<StatusTabController>;

    ServerPhase phase() const;
    DaemonProcessController* process() const;
    void setStartError(QString error);
    void setStartAtLoginValue(bool value);
    void setServiceEnabled(bool value);

    // Each action as its task; `self` is checked after every wait, since the view may have gone.
    static QCoro::Task<void> startOrStopTask(Self self, bool running);
    static QCoro::Task<void> setStartAtLoginTask(Self self, bool on);
    static QCoro::Task<void> removeTask(Self self);
    static QCoro::Task<void> syncTask(Self self);
    // Whether the background service is enabled now; records it in serviceEnabled.
    static QCoro::Task<bool> readServiceEnabled(Self self);
    // The process controller's and then the model's refresh.
    static QCoro::Task<void> refreshBoth(QPointer<ServerStateModel> model);

    QPointer<ServerStateModel> model_;
    QString startError_;
    bool startAtLogin_ = false;
    bool serviceEnabled_ = false;
    bool showRemoveConfirm_ = false;
    bool showTechnical_ = false;
};

}  // namespace brevon::app
