/*
 * Turns the model's phase and status into display values on each read and runs the tab's actions
 * as coroutines. Changes in the model or its process controller are funnelled into displayChanged,
 * so the display getters hold no cache that could go stale. Start/stop, the login switch and
 * removal share one course: clear the old error, await the process controller, keep a failure in a
 * local, show it, refresh process and model, read the service state again and emit actionFinished.
 * The tasks hold weak pointers, since view and model can disappear during a wait.
 */
#include "BrevonServer/ui/status_tab_controller.h"

#include <QCoroTimer>
#include <QSysInfo>
#include <chrono>
#include <exception>
#include <optional>

#include "BrevonServer/core/daemon_process_controller.h"
#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/platform_wording.h"
#include "BrevonServer/ui/status_texts.h"

namespace brevon::app {

namespace {

QString describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace

QObject* StatusTabController::modelObject() const { return model_; }

void StatusTabController::setModel(QObject* model) {
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    if (model_) {
        // Both senders of the old model must be cut off before model_ changes, because its process
        // controller is reached through it. Otherwise a replaced model would go on triggering
        // displayChanged here.
        disconnect(model_, nullptr, this, nullptr);
        disconnect(model_->process(), nullptr, this, nullptr);
    }
    model_ = state;
    if (model_) {
        connect(model_, &ServerStateModel::phaseChanged, this, &StatusTabController::displayChanged);
        connect(model_, &ServerStateModel::statusChanged, this, &StatusTabController::displayChanged);
        DaemonProcessController* process = model_->process();
        connect(process, &DaemonProcessController::isRunningChanged, this, &StatusTabController::displayChanged);
        connect(process, &DaemonProcessController::requiresApprovalChanged, this, &StatusTabController::displayChanged);
    }
    Q_EMIT modelChanged();
    // The display properties are all notified by this signal, so a new or cleared model has to
    // emit it once itself; the connections above report only later changes.
    Q_EMIT displayChanged();
}

// Without a model the texts are drawn from a default-constructed phase, so the header and label
// getters need no null case of their own.
ServerPhase StatusTabController::phase() const { return model_ ? model_->phase() : ServerPhase(); }

DaemonProcessController* StatusTabController::process() const { return model_ ? model_->process() : nullptr; }

QString StatusTabController::headerTitle() const { return status_texts::headerTitle(phase()); }

QString StatusTabController::headerLead() const { return status_texts::headerLead(phase()); }

QString StatusTabController::phaseLabel() const { return phase().label().toUpper(); }

QString StatusTabController::phaseColour() const { return status_texts::labelColour(phase()); }

QString StatusTabController::phaseDetail() const {
    return status_texts::phaseDetail(phase(), model_ ? model_->status() : std::nullopt);
}

bool StatusTabController::showsStop() const {
    // Either source is enough: a process controller that reports a running daemon gives true even
    // while the phase is still of another kind.
    return phase().kind() == ServerPhase::Kind::running || (process() && process()->isRunning());
}

// Guards the dereference of the optional status in endpoints, tiles and technicalRows, so it must
// stay their first test.
bool StatusTabController::hasStatus() const { return model_ && model_->status(); }

QVariantList StatusTabController::endpoints() const {
    QVariantList list;
    if (!hasStatus()) return list;
    for (const status_texts::EndpointBox& box :
         status_texts::endpointBoxes(*model_->status(), QSysInfo::machineHostName())) {
        list.append(QVariantMap{{QStringLiteral("label"), box.label},
                                {QStringLiteral("url"), box.url},
                                {QStringLiteral("dashed"), box.dashed},
                                {QStringLiteral("muted"), box.muted}});
    }
    return list;
}

QVariantList StatusTabController::tiles() const {
    if (!hasStatus()) return {};
    const ClientServerStatus& status = *model_->status();
    const auto tile = [](const char* icon, const char* label, const QString& value, const QString& detail) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromUtf8(icon)},
                           {QStringLiteral("label"), QString::fromUtf8(label)},
                           {QStringLiteral("value"), value},
                           {QStringLiteral("detail"), detail}};
    };
    return {
        tile("cube", "Model", status_texts::modelValue(status), status_texts::modelDetail(status)),
        tile("cpu", "Hardware", status_texts::hardwareValue(status.hardware),
             status_texts::hardwareDetail(status.hardware)),
        tile("paperplane.fill", "Concurrency", status_texts::concurrencyValue(status.concurrency),
             status_texts::concurrencyDetail(status.concurrency)),
    };
}

QVariantList StatusTabController::technicalRows() const {
    QVariantList list;
    if (!hasStatus()) return list;
    for (const status_texts::TechnicalRow& row : status_texts::technicalRows(*model_->status())) {
        list.append(QVariantMap{{QStringLiteral("label"), row.label},
                                {QStringLiteral("value"), row.value},
                                {QStringLiteral("copyable"), row.copyable}});
    }
    return list;
}

bool StatusTabController::requiresApproval() const { return process() && process()->requiresApproval(); }

QString StatusTabController::startAtLoginSubtitle() const {
    // The argument is a lookup key and must equal its row in the wording table exactly. What
    // appears is the replacement, Your session will start the Brevon server every time you sign
    // in.
    if (startAtLogin_) return platformText(u"macOS will launch Brevon Halcyra every time you sign in.");
    return QStringLiteral("Currently off. You'll start the server manually from this tab.");
}

void StatusTabController::setShowRemoveConfirm(bool value) {
    if (value == showRemoveConfirm_) return;
    showRemoveConfirm_ = value;
    Q_EMIT showRemoveConfirmChanged();
}

void StatusTabController::setShowTechnical(bool value) {
    if (value == showTechnical_) return;
    showTechnical_ = value;
    Q_EMIT showTechnicalChanged();
}

void StatusTabController::setStartError(QString error) {
    // An empty string stands for no error. As the actions clear it first, the same failure twice
    // in a row still notifies twice.
    if (error == startError_) return;
    startError_ = std::move(error);
    Q_EMIT startErrorChanged();
}

void StatusTabController::setStartAtLoginValue(bool value) {
    if (value == startAtLogin_) return;
    startAtLogin_ = value;
    Q_EMIT startAtLoginChanged();
}

void StatusTabController::setServiceEnabled(bool value) {
    if (value == serviceEnabled_) return;
    serviceEnabled_ = value;
    Q_EMIT serviceEnabledChanged();
}

// The coroutine runs up to its first real wait inside this call and continues after the local task
// object is destroyed. With a model set, an old error is therefore gone before the call returns.
void StatusTabController::startOrStop(bool running) { QCoro::Task<void> task = startOrStopTask(this, running); }

void StatusTabController::setStartAtLogin(bool on) {
    // The switch shows the user's choice until the action says otherwise.
    setStartAtLoginValue(on);
    QCoro::Task<void> task = setStartAtLoginTask(this, on);
}

void StatusTabController::removeFromLoginItems() { QCoro::Task<void> task = removeTask(this); }

void StatusTabController::syncStartAtLogin() { QCoro::Task<void> task = syncTask(this); }

QCoro::Task<bool> StatusTabController::readServiceEnabled(Self self) {
    DaemonProcessController* process = self ? self->process() : nullptr;
    // Without a model the answer is false and serviceEnabled_ keeps its last value.
    if (process == nullptr) co_return false;
    QPointer<DaemonProcessController> held(process);
    const bool enabled = (co_await held->serviceStatus()) == ServiceStatus::enabled;
    // The view may have gone during the wait; the answer is still returned, as it does not depend
    // on the controller.
    if (self) self->setServiceEnabled(enabled);
    co_return enabled;
}

QCoro::Task<void> StatusTabController::refreshBoth(QPointer<ServerStateModel> model) {
    if (!model) co_return;
    co_await model->process()->refreshStatus();
    // The first refresh can outlast the model, so the pointer is tested again before the second.
    if (model) co_await model->refresh();
}

QCoro::Task<void> StatusTabController::startOrStopTask(Self self, bool running) {
    if (!self || !self->model_) co_return;
    // A separate weak pointer to the model lets the refresh below run even after the controller is
    // destroyed, and keeps the action on the same model if setModel is called meanwhile.
    const QPointer<ServerStateModel> model = self->model_;
    self->setStartError({});
    std::optional<QString> error;
    try {
        if (running) {
            co_await model->process()->stop();
        } else if (co_await readServiceEnabled(self)) {
            co_await model->process()->kickstart();
        } else if (model) {
            // The inner try exists so that only a failed direct launch gets the hint about setup.
            // A failed stop or kickstart reaches the outer handler and shows its own message
            // alone.
            try {
                model->process()->launchDirect(std::nullopt);
            } catch (const std::exception& failure) {
                error = describe(failure) + QStringLiteral(" Re-run setup from Diagnostics \u2192 Re-run setup.");
            }
        }
    } catch (const std::exception& failure) {
        error = describe(failure);
    }
    if (self && error) self->setStartError(*error);
    // Let the main thread's other work run before reading the state again.
    co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    // Also when the view has gone meanwhile: the model's state is shown elsewhere too.
    co_await refreshBoth(model);
    if (self) self->setStartAtLoginValue(co_await readServiceEnabled(self));
    if (self) Q_EMIT self->actionFinished();
}

QCoro::Task<void> StatusTabController::setStartAtLoginTask(Self self, bool on) {
    if (!self || !self->model_) co_return;
    const QPointer<ServerStateModel> model = self->model_;
    self->setStartError({});
    std::optional<QString> error;
    try {
        co_await model->process()->setStartAtLogin(on);
    } catch (const std::exception& failure) {
        // C++ allows no co_await inside a handler, so the failure is only noted here and the
        // waiting recovery follows after the try block.
        error = describe(failure);
    }
    if (self && error) {
        self->setStartError(*error);
        // The switch already shows the user's choice, so a failure has to put it back to the real
        // state. If turning it on fails and the service reads as disabled, it returns to false.
        // After success the choice stands.
        const bool enabled = co_await readServiceEnabled(self);
        if (self) self->setStartAtLoginValue(enabled);
    }
    co_await refreshBoth(model);
    // Whether the removal button shows follows the service's registration.
    if (self) co_await readServiceEnabled(self);
    if (self) Q_EMIT self->actionFinished();
}

QCoro::Task<void> StatusTabController::removeTask(Self self) {
    if (!self || !self->model_) co_return;
    const QPointer<ServerStateModel> model = self->model_;
    self->setStartError({});
    std::optional<QString> error;
    try {
        co_await model->process()->unregister();
    } catch (const std::exception& failure) {
        error = describe(failure);
    }
    if (self) {
        // Only a successful removal turns the switch off; after a failure it keeps its position.
        // The removal's effect on serviceEnabled is read separately after the refresh.
        if (error)
            self->setStartError(*error);
        else
            self->setStartAtLoginValue(false);
    }
    co_await refreshBoth(model);
    if (self) co_await readServiceEnabled(self);
    if (self) Q_EMIT self->actionFinished();
}

QCoro::Task<void> StatusTabController::syncTask(Self self) {
    // Only reads, without refreshing process or model. Unlike the other actions it does not stop
    // early without a model: the switch then goes to false and actionFinished is still emitted.
    const bool enabled = co_await readServiceEnabled(self);
    if (self) self->setStartAtLoginValue(enabled);
    if (self) Q_EMIT self->actionFinished();
}

}  // namespace brevon::app
