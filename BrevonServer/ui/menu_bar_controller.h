#pragma once

// The tray panel's controller: its texts from the state model's phase and last status, the copy actions,
// and Start/Stop, Refresh, Open, Re-run setup and Quit. Opening the window and ending the app belong to the
// program; the controller asks for them with its signals.
//
// Stop (and Quit while the daemon runs) stops a daemon child the app holds and otherwise unregisters the
// background service (which stops it); failures are dropped. Start starts nothing: when the background
// service is not enabled it brings the window forward.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <optional>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/core/server_phase.h"
#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

class MenuBarController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString statusLine READ statusLine NOTIFY changed)
    Q_PROPERTY(bool statusKnown READ statusKnown NOTIFY changed)
    Q_PROPERTY(bool lanEnabled READ lanEnabled NOTIFY changed)
    Q_PROPERTY(QString modelText READ modelText NOTIFY changed)
    Q_PROPERTY(QString uptimeText READ uptimeText NOTIFY changed)
    // "" when the status has no concurrency figures (no row).
    Q_PROPERTY(QString inFlightText READ inFlightText NOTIFY changed)
    // "" when no release is offered (no line).
    Q_PROPERTY(QString updateLine READ updateLine NOTIFY changed)
    Q_PROPERTY(bool isRunning READ isRunning NOTIFY changed)
    Q_PROPERTY(QString localShortcut READ localShortcut CONSTANT)
    Q_PROPERTY(QString openShortcut READ openShortcut CONSTANT)
    Q_PROPERTY(QString quitShortcut READ quitShortcut CONSTANT)

public:
    using TabController::TabController;

    QString statusLine() const;
    bool statusKnown() const { return status() != nullptr; }
    bool lanEnabled() const { return status() && status()->bind.lanEnabled; }
    QString modelText() const { return status() ? modelText(*status()) : QString(); }
    QString uptimeText() const;
    QString inFlightText() const { return status() ? inFlightText(status()->concurrency) : QString(); }
    QString updateLine() const { return status() ? updateLine(status()->updater) : QString(); }
    bool isRunning() const;

    static QString statusLine(const ServerPhase& phase) { return phase.label(); }
    static QString sectionHeader(const QString& title) { return title.toUpper(); }
    static QString modelText(const ClientServerStatus& status);
    // "a / b max", or "" without figures.
    static QString inFlightText(const std::optional<ClientConcurrencyStats>& concurrency);
    static QString updateLine(const ClientUpdaterStatus& updater);
    static QString localEndpoint(std::int64_t port);
    static QString lanEndpoint(const QString& hostName, std::int64_t port);
    static QString localShortcut();
    static QString openShortcut();
    static QString quitShortcut();

    // The copy rows: the endpoint of the status shown (nothing without one).
    Q_INVOKABLE void copyLocalEndpoint();
    Q_INVOKABLE void copyLANEndpoint();
    // Each starts its task and returns at once.
    Q_INVOKABLE void toggleServer();
    Q_INVOKABLE void refresh();
    Q_INVOKABLE void quit();
    Q_INVOKABLE void openMainWindow();
    Q_INVOKABLE void rerunSetup();

Q_SIGNALS:
    void changed();
    // The program shows the main window, making it anew when it was closed, and raises it.
    void showWindowRequested();
    // The program ends.
    void quitRequested();

protected:
    void modelWasSet() override;

private:
    const ClientServerStatus* status() const;
    static QCoro::Task<void> toggling(QPointer<MenuBarController> self);
    static QCoro::Task<void> quitting(QPointer<MenuBarController> self);
    // Stops what runs: a held child with stop(), else the background service with unregister().
    static QCoro::Task<void> stopServer(QPointer<ServerStateModel> model);
};

}  // namespace brevon::app
