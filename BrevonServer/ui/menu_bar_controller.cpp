/*
 * Turns the state model's phase, last status and process state into the tray panel's texts and
 * flags, and passes the panel's actions on to the daemon process. The status texts go through
 * status(), which is null until there is both a model and a status, and they are empty until then.
 * The actions start coroutines whose task handle is dropped at once. These hold QPointers and test
 * them before use after a wait, since the controller or the model may be gone by then.
 */
#include "BrevonServer/ui/menu_bar_controller.h"

#include <QSysInfo>

#include "BrevonServer/Theme/clipboard.h"
#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/platform_wording.h"
#include "BrevonServer/ui/status_texts.h"

namespace brevon::app {

void MenuBarController::modelWasSet() {
    if (ServerStateModel* state = model()) {
        connect(state, &ServerStateModel::phaseChanged, this, &MenuBarController::changed);
        connect(state, &ServerStateModel::statusChanged, this, &MenuBarController::changed);
        // The running state has its own signal on the process object; without this connection
        // isRunning would go stale in QML until the phase or status next changed.
        connect(state->process(), &DaemonProcessController::isRunningChanged, this, &MenuBarController::changed);
    }
    // Emitted without a model too, so that bindings drop the old model's values.
    Q_EMIT changed();
}

// The pointer borrows from the model's own record, so read it at once and do not keep it across a
// co_await or a status change.
const ClientServerStatus* MenuBarController::status() const {
    const ServerStateModel* state = model();
    return state && state->status() ? &*state->status() : nullptr;
}

QString MenuBarController::statusLine() const {
    const ServerStateModel* state = model();
    return state ? statusLine(state->phase()) : QString();
}

QString MenuBarController::uptimeText() const {
    return status() ? status_texts::uptimeText(status()->uptimeSeconds) : QString();
}

bool MenuBarController::isRunning() const {
    const ServerStateModel* state = model();
    return state && state->process()->isRunning();
}

QString MenuBarController::modelText(const ClientServerStatus& status) {
    if (!status.model.running) return QStringLiteral("not loaded");
    return QString::fromStdString(status.model.running->productionAlias);
}

QString MenuBarController::inFlightText(const std::optional<ClientConcurrencyStats>& concurrency) {
    if (!concurrency) return QString();
    return QStringLiteral("%1 / %2 max").arg(concurrency->inFlight).arg(concurrency->maxConcurrency);
}

QString MenuBarController::updateLine(const ClientUpdaterStatus& updater) {
    if (!updater.availableUpdate) return QString();
    return QStringLiteral("Update available \u00B7 ") + QString::fromStdString(updater.availableUpdate->version);
}

QString MenuBarController::localEndpoint(std::int64_t port) {
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
}

QString MenuBarController::lanEndpoint(const QString& hostName, std::int64_t port) {
    return QStringLiteral("http://%1:%2/v1").arg(hostName).arg(port);
}

QString MenuBarController::localShortcut() { return platformText(u"\u2318L"); }

QString MenuBarController::openShortcut() { return platformText(u"\u2318O"); }

QString MenuBarController::quitShortcut() { return platformText(u"\u2318Q"); }

void MenuBarController::copyLocalEndpoint() {
    if (status()) theme::copyText(localEndpoint(status()->bind.bindPort));
}

void MenuBarController::copyLANEndpoint() {
    if (status()) theme::copyText(lanEndpoint(QSysInfo::machineHostName(), status()->bind.bindPort));
}

QCoro::Task<void> MenuBarController::stopServer(QPointer<ServerStateModel> model) {
    try {
        if (model->process()->holdsRunningChild()) {
            co_await model->process()->stop();
        } else {
            co_await model->process()->unregister();
        }
    } catch (const std::exception& error) {
        // Ending the error here lets toggling() go on to its refresh and quitting() to its quit
        // request even when the stop failed.
        qInfo("brevon-halcyra: stopping the server failed: %s", error.what());
    }
}

// A QCoro task runs at once up to its first suspension and carries on after its handle is
// destroyed, so dropping the local does not cancel the work.
void MenuBarController::toggleServer() { QCoro::Task<void> task = toggling(this); }

QCoro::Task<void> MenuBarController::toggling(QPointer<MenuBarController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    if (model->process()->isRunning()) {
        co_await stopServer(model);
    } else {
        const ServiceStatus service = co_await model->process()->serviceStatus();
        if (service != ServiceStatus::enabled && self) Q_EMIT self->showWindowRequested();
    }
    // Reached on both branches, so the panel also catches up after a failed stop.
    if (model) co_await model->refresh();
}

void MenuBarController::refresh() {
    // The lambda captures nothing and takes the model as a parameter, which is copied into the
    // coroutine frame; a capture would die with the temporary lambda at the first suspension.
    QCoro::Task<void> task = [](QPointer<ServerStateModel> model) -> QCoro::Task<void> {
        if (model) co_await model->refresh();
    }(model());
}

void MenuBarController::quit() { QCoro::Task<void> task = quitting(this); }

QCoro::Task<void> MenuBarController::quitting(QPointer<MenuBarController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (model && model->process()->isRunning()) co_await stopServer(model);
    if (self) Q_EMIT self->quitRequested();
}

void MenuBarController::openMainWindow() { Q_EMIT showWindowRequested(); }

void MenuBarController::rerunSetup() {
    // Cleared before the signal, so a directly connected slot already sees the new value.
    if (ServerStateModel* state = model()) state->setHasCompletedFirstRun(false);
    Q_EMIT showWindowRequested();
}

}  // namespace brevon::app
