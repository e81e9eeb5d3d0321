/*
 * Starts the daemon from the wizard, as an installed service or as a direct child, and moves on
 * once it answers. The start coroutine stores the choices, launches, waits in waitForHealth, then
 * sends the network choice through sendNetworkChoice before requesting the next step. Both helpers
 * report trouble through errorMessage_, which start clears first. isWorking_ spans the whole run
 * and blocks a second one. Since the controller or model can vanish at a suspension, the
 * coroutines hold guarded pointers and test them on resuming.
 */
#include "BrevonServer/ui/wizard_setup_start_controller.h"

#include <QCoroTimer>
#include <QElapsedTimer>
#include <QSettings>
#include <exception>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/platform_wording.h"
#include "support/platform/user_directories.h"

namespace brevon::app {

QObject* WizardSetupStartController::modelObject() const { return model_; }

void WizardSetupStartController::setModel(QObject* model) {
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    // Must run while model_ still points to the old model, whose process is the sender.
    if (model_) disconnect(model_->process(), nullptr, this, nullptr);
    model_ = state;
    if (model_) {
        connect(model_->process(), &DaemonProcessController::isRunningChanged, this,
                &WizardSetupStartController::changed);
    }
    // Replaces the exposure and port held in memory with the new model's stored values; with a
    // null model they stay as they were.
    reload();
    Q_EMIT modelChanged();
}

// Reads through text, so numbers and strings both work: " 8080 " gives 8080. "abc", "70000", 0 and
// an absent value all give kDefaultPort.
int WizardSetupStartController::storedPort(const QVariant& value) {
    bool ok = false;
    const int port = value.toString().trimmed().toInt(&ok);
    return ok && port >= 1 && port <= 65535 ? port : kDefaultPort;
}

void WizardSetupStartController::reload() {
    if (!model_) return;
    QSettings& settings = model_->settings();
    lanEnabled_ = settings.value(QString::fromLatin1(kWizardLanEnabledKey), false).toBool();
    port_ = storedPort(settings.value(QString::fromLatin1(kWizardBindPortKey)));
    Q_EMIT changed();
}

// Read from the settings each time, unlike the exposure and port, which are held in members.
// Without a model it is off.
bool WizardSetupStartController::startAtLogin() const {
    return model_ && model_->settings().value(QString::fromLatin1(kWizardStartAtLoginKey), false).toBool();
}

void WizardSetupStartController::setStartAtLogin(bool on) {
    if (!model_) return;
    model_->settings().setValue(QString::fromLatin1(kWizardStartAtLoginKey), on);
    model_->settings().sync();
    Q_EMIT changed();
}

bool WizardSetupStartController::isRunning() const { return model_ && model_->process()->isRunning(); }

QString WizardSetupStartController::localDetail() const {
    return QStringLiteral("127.0.0.1 only \u00B7 port %1").arg(port_);
}

QString WizardSetupStartController::startAtLoginSubtitle() const {
    return startAtLogin() ? platformText(u"macOS will launch the server in the background every time you sign in.")
                          : platformText(
                                u"Off means you'll start it manually from the Status tab. Either way the menu-bar icon "
                                u"stays.");
}

void WizardSetupStartController::chooseExposure(bool lan) {
    // Without a model the choice lives only in memory, and a later setModel overwrites it through
    // reload.
    lanEnabled_ = lan;
    if (model_) {
        model_->settings().setValue(QString::fromLatin1(kWizardLanEnabledKey), lan);
        model_->settings().sync();
    }
    Q_EMIT changed();
}

QString WizardSetupStartController::errorLogPath() const {
    if (!model_) return {};
    return QString::fromStdString(platform::daemonErrorLog(model_->process()->stateDirectory()).string());
}

void WizardSetupStartController::cancelWait() {
    // The waiting text is present only once the wait has gone on for kFirstProbes probes, so
    // earlier calls do nothing. The flag ends the wait, not the server, and waitForHealth notices
    // it at its next test.
    if (waitingText_.isEmpty()) return;
    cancelled_ = true;
}

void WizardSetupStartController::startServer() {
    // The running test is made only here; start itself refuses just a missing model or a run in
    // progress.
    if (isWorking_ || isRunning()) return;
    QCoro::Task<void> task = start();
}

QCoro::Task<void> WizardSetupStartController::start() {
    if (!model_ || isWorking_) co_return;
    QPointer<WizardSetupStartController> self(this);
    QPointer<ServerStateModel> model(model_);
    // Set before the first suspension, so it also stops a second call made during the launch.
    isWorking_ = true;
    cancelled_ = false;
    probes_ = 0;
    statusMessage_.clear();
    errorMessage_.clear();
    Q_EMIT changed();

    QSettings& settings = model->settings();
    settings.setValue(QString::fromLatin1(kWizardLanEnabledKey), lanEnabled_);
    // Writes back the port in use, so an unreadable stored value is replaced by a valid number.
    settings.setValue(QString::fromLatin1(kWizardBindPortKey), port_);
    settings.sync();
    // Read once, so the launch method and the message below agree even if the switch is flipped
    // during the install.
    const bool atLogin = startAtLogin();
    const std::optional<std::string> secret = model->client()->adminSecret();
    // The folder the readiness step found or the user chose; without it the daemon finds its own.
    const QString bundle = settings.value(QString::fromLatin1(kBundlePathKey)).toString();
    DaemonProcessController* process = model->process();
    // An empty setting must become no value, or the daemon would be given an empty path.
    process->setBundlePath(bundle.isEmpty() ? std::nullopt : std::optional(bundle.toStdString()));

    // Held in a local because the controller may be gone when the install fails; it is copied to
    // the member only after the check below.
    std::optional<QString> failure;
    try {
        if (atLogin) {
            co_await process->install(secret);
        } else {
            process->launchDirect(secret);
        }
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self) co_return;
    if (failure) {
        errorMessage_ = *failure;
        isWorking_ = false;
        Q_EMIT changed();
        co_return;
    }
    if (process->requiresApproval()) {
        // Kept for the table's sake: a user service never waits for approval.
        errorMessage_ = platformText(
            u"macOS asked for permission. Open System Settings \u2192 General \u2192 Login Items, turn on Brevon "
            u"Halcyra, then come back here.");
        isWorking_ = false;
        Q_EMIT changed();
        co_return;
    }
    // At this point the launch has succeeded, but whether the server answers is not yet known.
    statusMessage_ = atLogin
                         ? QStringLiteral("Server started. It'll start automatically next time you log in.")
                         : QStringLiteral("Server started for this session. Start it from the Status tab next time.");
    Q_EMIT changed();

    // False covers a cancel, a stopped server and a timeout. A cancel leaves errorMessage_ empty,
    // while the other two fill it.
    const bool healthy = co_await waitForHealth();
    if (!self || !model) co_return;
    // Also makes cancelWait do nothing from here on.
    waitingText_.clear();
    // Process and model are refreshed even after a failed wait, so the view shows the state the
    // server was left in.
    co_await process->refreshStatus();
    if (!self || !model) co_return;
    co_await model->refresh();
    if (!self) co_return;
    if (!healthy) {
        isWorking_ = false;
        Q_EMIT changed();
        co_return;
    }
    co_await sendNetworkChoice();
    if (!self) co_return;
    // The message was empty before the call on this path, so any text here means the network
    // choice wasn't saved.
    if (!errorMessage_.isEmpty()) {
        isWorking_ = false;
        Q_EMIT changed();
        co_return;
    }
    co_await QCoro::sleepFor(kAdvanceDelay);
    if (!self) co_return;
    Q_EMIT advanceRequested();
    // A slot may destroy this controller while handling the signal, so the members need one more
    // check.
    if (!self) co_return;
    isWorking_ = false;
    Q_EMIT changed();
}

QCoro::Task<bool> WizardSetupStartController::waitForHealth() {
    QPointer<WizardSetupStartController> self(this);
    QPointer<ServerStateModel> model(model_);
    DaemonProcessController* process = model_->process();
    // A service is looked at through the service manager, the child directly.
    const bool child = process->holdsRunningChild();
    QElapsedTimer elapsed;
    elapsed.start();
    for (;;) {
        // Sleeping first gives the server one interval before the first probe.
        co_await QCoro::sleepFor(kProbeInterval);
        if (!self || !model) co_return false;
        if (cancelled_) co_return false;
        const bool healthy = co_await model->client()->isHealthy();
        if (!self || !model) co_return false;
        ++probes_;
        // Tested before the cancel, so an answer that arrives along with a cancel counts as
        // success.
        if (healthy) co_return true;
        if (cancelled_) co_return false;
        bool runs = false;
        if (child) {
            runs = process->holdsRunningChild();
        } else {
            // The status is refreshed each round so that isRunning isn't judged on an earlier
            // look.
            co_await process->refreshStatus();
            if (!self || !model) co_return false;
            runs = process->isRunning();
        }
        // Comes before the time limit, so a server that died is reported as stopped and not as
        // slow.
        if (!runs) {
            errorMessage_ = QStringLiteral("The server stopped while starting. See %1.").arg(errorLogPath());
            Q_EMIT changed();
            co_return false;
        }
        // Checked once a round, after the probe, so the wait can run past the limit by the length
        // of a round.
        if (elapsed.elapsed() >= std::chrono::milliseconds(kWaitLimit).count()) {
            errorMessage_ = QStringLiteral("The server did not answer within %1 s. See %2.")
                                .arg(kWaitLimit.count())
                                .arg(errorLogPath());
            Q_EMIT changed();
            co_return false;
        }
        if (probes_ >= kFirstProbes) {
            // Whole seconds, rounded down: 12999 ms shows as 12 s.
            waitingText_ =
                QStringLiteral("Waiting for the server to load its model\u2026 (%1 s)").arg(elapsed.elapsed() / 1000);
        }
        Q_EMIT changed();
    }
}

QCoro::Task<void> WizardSetupStartController::sendNetworkChoice() {
    QPointer<WizardSetupStartController> self(this);
    QPointer<ServerStateModel> model(model_);
    try {
        // The current preferences are fetched first because the update sends the whole record; a
        // fresh one would lose the fields not set below.
        ClientNetworkPreferences preferences = co_await model_->client()->networkPreferences();
        if (!self || !model) co_return;
        // The choice current now, over what the daemon holds (CORS, allow-list, mDNS name stay).
        preferences.lanEnabled = lanEnabled_;
        preferences.bindHost = lanEnabled_ ? "0.0.0.0" : "127.0.0.1";
        preferences.bindPort = port_;
        co_await model->client()->updateNetworkPreferences(std::move(preferences));
    } catch (const std::exception& error) {
        if (!self) co_return;
        // Not rethrown: start sees the text and stays on this step, with the server left running.
        errorMessage_ = QStringLiteral("Could not save the network choice: %1. You can set it in the Network tab.")
                            .arg(QString::fromUtf8(error.what()));
        Q_EMIT changed();
    }
}

}  // namespace brevon::app
