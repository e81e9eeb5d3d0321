/*
 * Backs the diagnostics tab: its setters and state getters feed the QML properties, and its
 * actions start coroutines that work through the state model. Each action passes a QPointer to the
 * controller and drops the returned task, which lets the coroutine run on by itself. A coroutine
 * starts at once and runs up to its first wait, so it uses the controller unchecked until then and
 * tests the pointer after each wait, since the tab may be gone. Saving and clearing both end by
 * reading the keyring again, which sets the saved flag from what is really stored.
 */
#include "BrevonServer/ui/diagnostics_tab_controller.h"

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"
#include "BrevonServer/ui/platform_wording.h"
#include "BrevonServer/ui/wizard_admin_secret_controller.h"
#include "support/platform/user_directories.h"

namespace brevon::app {

void DiagnosticsTabController::modelWasSet() {
    if (ServerStateModel* state = model()) {
        connect(state, &ServerStateModel::statusChanged, this, &DiagnosticsTabController::statusChanged);
    }
    // Also sent when the model was set to null, so that the view reads the state directory again
    // and shows "?".
    Q_EMIT statusChanged();
}

void DiagnosticsTabController::setIncludeContents(bool on) {
    if (on == includeContents_) return;
    includeContents_ = on;
    Q_EMIT includeContentsChanged();
}

void DiagnosticsTabController::setNewAdminSecret(const QString& secret) {
    // The equality test stops the signal from going back and forth when a text field is bound both
    // ways.
    if (secret == newAdminSecret_) return;
    newAdminSecret_ = secret;
    Q_EMIT newAdminSecretChanged();
}

QString DiagnosticsTabController::stateDirectory() const {
    const ServerStateModel* state = model();
    if (!state || !state->status()) return QStringLiteral("?");
    return QString::fromStdString(state->status()->stateDirectory);
}

QString DiagnosticsTabController::serverLog() const {
    const ServerStateModel* state = model();
    if (!state) return QString();
    // The path comes from the process object, not from the daemon's status, so the log can be
    // named before any status has arrived.
    return QString::fromStdString(platform::daemonOutputLog(state->process()->stateDirectory()).string());
}

QString DiagnosticsTabController::errorLog() const {
    const ServerStateModel* state = model();
    if (!state) return QString();
    return QString::fromStdString(platform::daemonErrorLog(state->process()->stateDirectory()).string());
}

// Checks run in order: an empty text has no problem, then the state model's own rule applies, then
// the minimum length. With a minimum of 16, a 12-character password that passes the model's rule
// gives "Use at least 16 characters."
QString DiagnosticsTabController::passwordProblem(const QString& secret) {
    if (secret.isEmpty()) return QString();
    const std::optional<std::string> problem = ServerStateModel::adminPasswordProblem(secret.toStdString());
    if (problem) return QString::fromStdString(*problem);
    if (WizardAdminSecretController::characterCount(secret) < WizardAdminSecretController::kMinimumOwnLength) {
        return QStringLiteral("Use at least %1 characters.").arg(WizardAdminSecretController::kMinimumOwnLength);
    }
    return QString();
}

bool DiagnosticsTabController::canSave(const QString& secret) {
    // Emptiness is tested separately because passwordProblem gives no text for an empty field.
    return !secret.isEmpty() && passwordProblem(secret).isEmpty();
}

QString DiagnosticsTabController::keyringPill(bool saved) {
    return saved ? platformText(u"Saved to Keychain") : QStringLiteral("Not saved");
}

QString DiagnosticsTabController::passwordSubtitle() {
    return platformText(
        u"This Mac's Keychain holds the password the Brevon app uses to manage its own server (start, stop, "
        u"switch model). It never leaves this machine.");
}

QString DiagnosticsTabController::passwordHint() {
    return QStringLiteral(
        "If you lose it, reset it here. The server keeps running \u2014 only the GUI's admin commands need a "
        "matching password. The server reads a new password when it next starts; restart it from the Status "
        "tab.");
}

QString DiagnosticsTabController::showLabel() { return platformText(u"Reveal in Finder"); }

void DiagnosticsTabController::setKeyringSaved(bool saved) {
    if (saved == keyringSaved_) return;
    keyringSaved_ = saved;
    Q_EMIT keyringSavedChanged();
}

// The flag is passed by value, so toggling the option while the bundle is being made does not
// change the request.
void DiagnosticsTabController::generateBundle() { QCoro::Task<void> task = bundling(this, includeContents_); }

QCoro::Task<void> DiagnosticsTabController::bundling(QPointer<DiagnosticsTabController> self, bool includeContents) {
    // Clears the results of the previous action, so an old message or error does not stand beside
    // the new outcome.
    self->setStatusMessage(QString());
    self->setLastError(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        const ClientDiagnosticsResponse answer = co_await model->client()->generateDiagnostics(includeContents);
        // The bundle may take a while. If the controller was destroyed meanwhile, the answer is
        // dropped and no folder is shown.
        if (!self) co_return;
        self->setStatusMessage(QString::fromStdString(answer.message));
        fileManager()->reveal(QString::fromStdString(answer.bundlePath));
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
    }
}

void DiagnosticsTabController::saveAdminSecret() {
    // Checks again here, because an invokable can be called whatever the state of the button.
    if (!canSave()) return;
    QCoro::Task<void> task = saving(this, newAdminSecret_.toStdString());
}

QCoro::Task<void> DiagnosticsTabController::saving(QPointer<DiagnosticsTabController> self, std::string secret) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        co_await model->setAdminSecret(std::move(secret));
        if (self) {
            // The field is emptied only after a successful save; after a failure the typed
            // password stays for another try.
            self->setNewAdminSecret(QString());
            self->setStatusMessage(QStringLiteral("Saved."));
        }
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
    }
    // Placed after the try block so that it runs after success and failure alike, and because
    // co_await is not allowed inside a catch handler.
    if (self) co_await readingKeyring(self);
}

void DiagnosticsTabController::clearAdminSecret() { QCoro::Task<void> task = clearing(this); }

QCoro::Task<void> DiagnosticsTabController::clearing(QPointer<DiagnosticsTabController> self) {
    // Typed text is dropped first, even when there is no model to clear the stored password.
    self->setNewAdminSecret(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    co_await model->clearAdminSecret();
    if (self) co_await readingKeyring(self);
}

void DiagnosticsTabController::readKeyring() { QCoro::Task<void> task = readingKeyring(this); }

QCoro::Task<void> DiagnosticsTabController::readingKeyring(QPointer<DiagnosticsTabController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    // Only the presence of the password is kept; the text itself goes away with the temporary at
    // the end of the statement.
    const bool saved = (co_await model->storedAdminSecret()).has_value();
    if (self) self->setKeyringSaved(saved);
}

void DiagnosticsTabController::rerunSetup() {
    if (ServerStateModel* state = model()) state->setHasCompletedFirstRun(false);
}

void DiagnosticsTabController::revealStateDirectory() {
    const ServerStateModel* state = model();
    // Without this test the placeholder "?" from stateDirectory() would be passed to the file
    // manager as a path.
    if (!state || !state->status()) return;
    fileManager()->reveal(stateDirectory());
}

void DiagnosticsTabController::openServerLog() { fileManager()->open(serverLog()); }

void DiagnosticsTabController::openErrorLog() { fileManager()->open(errorLog()); }

}  // namespace brevon::app
