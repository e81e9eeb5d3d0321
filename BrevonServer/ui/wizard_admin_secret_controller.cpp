/*
 * Holds a proposed password and the user's own typed pair, decides whether saving is allowed, and
 * passes the chosen one to the state model. One shared signal announces every property except the
 * model, because several of them are computed from the same fields. The two coroutines run on the
 * object itself, so they take a QPointer before waiting and test it before touching a member
 * again.
 */
#include "BrevonServer/ui/wizard_admin_secret_controller.h"

#include <QTextBoundaryFinder>
#include <exception>

#include "BrevonServer/Theme/clipboard.h"
#include "BrevonServer/core/admin_password.h"
#include "BrevonServer/core/server_state_model.h"
#include "support/crypto/crypto.h"

namespace brevon::app {

QObject* WizardAdminSecretController::modelObject() const { return model_; }

void WizardAdminSecretController::setModel(QObject* model) {
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    model_ = state;
    Q_EMIT modelChanged();
}

void WizardAdminSecretController::setShowCustom(bool value) {
    if (value == showCustom_) return;
    showCustom_ = value;
    Q_EMIT changed();
}

void WizardAdminSecretController::setCustomSecret(const QString& value) {
    if (value == customSecret_) return;
    customSecret_ = value;
    Q_EMIT changed();
}

void WizardAdminSecretController::setCustomConfirm(const QString& value) {
    if (value == customConfirm_) return;
    customConfirm_ = value;
    Q_EMIT changed();
}

QString WizardAdminSecretController::generateAdminSecret() { return QString::fromStdString(crypto::randomToken(32)); }

int WizardAdminSecretController::characterCount(const QString& text) {
    // An "e" followed by a combining accent counts as one, although it takes two QString units.
    // The finder returns -1 past the end, so an empty text gives 0.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

bool WizardAdminSecretController::sameText(const QString& a, const QString& b) {
    // Composed and decomposed forms of an accented letter, which keyboards may enter differently,
    // become the same sequence before the comparison.
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString WizardAdminSecretController::customProblem() const {
    // Nothing typed yet is not reported as a problem; the length test in isSaveDisabled still
    // blocks saving.
    if (customSecret_.isEmpty()) return {};
    const auto problem = adminPasswordProblem(customSecret_.toStdString());
    return problem ? QString::fromStdString(*problem) : QString();
}

bool WizardAdminSecretController::isSaveDisabled() const {
    if (saving_) return true;
    // A proposal only has to exist; the length and confirmation rules apply to the user's own
    // password.
    if (!showCustom_) return secret_.isEmpty();
    return characterCount(customSecret_) < kMinimumOwnLength || !sameText(customSecret_, customConfirm_) ||
           !customProblem().isEmpty();
}

bool WizardAdminSecretController::showMismatch() const {
    // Shows as soon as the first field has text, even while the confirmation is still empty.
    return showCustom_ && !customSecret_.isEmpty() && !sameText(customSecret_, customConfirm_);
}

QCoro::Task<void> WizardAdminSecretController::prepareSecret() {
    if (!secret_.isEmpty() || !model_) co_return;
    QPointer<WizardAdminSecretController> self(this);
    const std::optional<std::string> stored = co_await model_->storedAdminSecret();
    // Tested again after the wait: the user may have regenerated meanwhile, and that newer
    // proposal must not be overwritten.
    if (!self || !secret_.isEmpty()) co_return;
    secret_ = stored ? QString::fromStdString(*stored) : generateAdminSecret();
    Q_EMIT changed();
}

void WizardAdminSecretController::prepare() { QCoro::Task<void> task = prepareSecret(); }

void WizardAdminSecretController::regenerateSecret() {
    secret_ = generateAdminSecret();
    // The clipboard still holds the earlier password, so "Copied" would no longer be true.
    copied_ = false;
    Q_EMIT changed();
}

void WizardAdminSecretController::copySecret() {
    theme::copyText(secret_, true);
    copied_ = true;
    Q_EMIT changed();
}

QCoro::Task<void> WizardAdminSecretController::saveAndContinue() {
    // isSaveDisabled also covers saving_, so a second click during a running save does nothing.
    if (!model_ || isSaveDisabled()) co_return;
    QPointer<WizardAdminSecretController> self(this);
    const QString candidate = showCustom_ ? customSecret_ : secret_;
    saving_ = true;
    Q_EMIT changed();
    // Carries the error text out of the handler, so that the pointer test comes before any member
    // is written.
    std::optional<QString> failure;
    try {
        co_await model_->setAdminSecret(candidate.toStdString());
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    if (!self) co_return;
    saving_ = false;
    if (failure) errorMessage_ = *failure;
    Q_EMIT changed();
    // Comes last, so saving_ is already cleared when the listener moves on.
    if (!failure) Q_EMIT advanceRequested();
}

void WizardAdminSecretController::save() { QCoro::Task<void> task = saveAndContinue(); }

}  // namespace brevon::app
