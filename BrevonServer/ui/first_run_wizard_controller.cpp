/*
 * Drives the set-up wizard: it holds the current step and gives QML the titles, captions and row
 * states that follow from it. Step numbers from outside or from arithmetic pass through
 * stepFromRaw, which rejects those out of range, and step changes go through setStep, which
 * signals only a real change. The state model is needed only at the end, to record that set-up was
 * completed.
 */
#include "BrevonServer/ui/first_run_wizard_controller.h"

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/platform_wording.h"

namespace brevon::app {

QObject* FirstRunWizardController::modelObject() const { return model_; }

void FirstRunWizardController::setModel(QObject* model) {
    // An object of another type casts to null and so unsets the model, just as nullptr does.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    model_ = state;
    Q_EMIT modelChanged();
}

std::optional<FirstRunWizardController::Step> FirstRunWizardController::stepFromRaw(int raw) {
    // The range test must come before the cast, so that a Step made here is one of the wizard's
    // steps.
    if (raw < 0 || raw >= kStepCount) return std::nullopt;
    return static_cast<Step>(raw);
}

QString FirstRunWizardController::title(Step step) {
    switch (step) {
        case Step::welcome:
            return QStringLiteral("Welcome");
        case Step::readiness:
            return platformText(u"Mac readiness");
        case Step::adminSecret:
            return QStringLiteral("Admin password");
        case Step::setupAndStart:
            return QStringLiteral("Set up & start");
        case Step::done:
            return QStringLiteral("You're set");
    }
    return {};
}

QString FirstRunWizardController::caption(Step step) {
    // Steps count from zero and the caption from one: with five steps, the step of value 2 titled
    // "Admin password" gives "Step 3 of 5 · Admin password".
    return QStringLiteral("Step %1 of %2 \u00B7 %3").arg(static_cast<int>(step) + 1).arg(kStepCount).arg(title(step));
}

QString FirstRunWizardController::rowState(Step row, Step current) {
    // Relies on the enum values being in the order in which the wizard shows the steps.
    if (row < current) return QStringLiteral("done");
    if (row == current) return QStringLiteral("active");
    return QStringLiteral("upcoming");
}

QString FirstRunWizardController::stepName() const {
    switch (step_) {
        case Step::welcome:
            return QStringLiteral("welcome");
        case Step::readiness:
            return QStringLiteral("readiness");
        case Step::adminSecret:
            return QStringLiteral("adminSecret");
        case Step::setupAndStart:
            return QStringLiteral("setupAndStart");
        case Step::done:
            return QStringLiteral("done");
    }
    return {};
}

QVariantList FirstRunWizardController::rows() const {
    QVariantList list;
    // The states depend on step_, so the list is built anew at each call and holds only for the
    // current step.
    for (int raw = 0; raw < kStepCount; ++raw) {
        const Step row = static_cast<Step>(raw);
        list.append(QVariantMap{{QStringLiteral("number"), raw + 1},
                                {QStringLiteral("title"), title(row)},
                                {QStringLiteral("state"), rowState(row, step_)}});
    }
    return list;
}

QString FirstRunWizardController::captionOf(int raw) const {
    const auto step = stepFromRaw(raw);
    return step ? caption(*step) : QString();
}

void FirstRunWizardController::setStep(Step step) {
    if (step == step_) return;
    step_ = step;
    Q_EMIT stepChanged();
}

void FirstRunWizardController::advance() {
    // On the last step there is no next value, so the call does nothing; back() is held at the
    // first step in the same way.
    if (const auto next = stepFromRaw(stepValue() + 1)) setStep(*next);
}

void FirstRunWizardController::back() {
    if (const auto previous = stepFromRaw(stepValue() - 1)) setStep(*previous);
}

void FirstRunWizardController::select(int raw) {
    const auto row = stepFromRaw(raw);
    // Only the current row or an earlier one can be chosen. Going back lowers the limit too: from
    // step 3, choosing 1 makes 3 unreachable here until advance() gets there again.
    if (row && *row <= step_) setStep(*row);
}

void FirstRunWizardController::finish() {
    // Sets only the model's flag; the step stays as it is, and without a model nothing happens.
    if (model_) model_->setHasCompletedFirstRun(true);
}

}  // namespace brevon::app
