#pragma once

// The first-run wizard's shell: the five steps in order, the current one (always welcome when the wizard is
// made), moving on and back, the step rail's rows and jumps (back only), and finish, which marks set-up
// complete so that the root view shows the main window. Made by FirstRunWizardView, so it lives as long as
// the wizard.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <optional>

namespace brevon::app {

class ServerStateModel;

class FirstRunWizardController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(int step READ stepValue NOTIFY stepChanged)
    Q_PROPERTY(QString stepName READ stepName NOTIFY stepChanged)
    // One map per step in order: {number, title, state ("done", "active" or "upcoming")}.
    Q_PROPERTY(QVariantList rows READ rows NOTIFY stepChanged)

public:
    enum class Step { welcome = 0, readiness, adminSecret, setupAndStart, done };
    Q_ENUM(Step)
    static constexpr int kStepCount = 5;

    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);

    Step step() const { return step_; }
    int stepValue() const { return static_cast<int>(step_); }
    QString stepName() const;
    QVariantList rows() const;

    // The step of a raw value; none outside 0 to 4.
    static std::optional<Step> stepFromRaw(int raw);
    // The rail title ("Computer readiness").
    static QString title(Step step);
    // "Step <n> of 5 · <title>", as the step views show it (upper-cased by the view).
    static QString caption(Step step);
    // "done" before the current step, "active" on it, "upcoming" after it.
    static QString rowState(Step row, Step current);

    Q_INVOKABLE QString captionOf(int raw) const;
    // The next step; nothing on the last.
    Q_INVOKABLE void advance();
    // The previous step; nothing on the first.
    Q_INVOKABLE void back();
    // A rail row: jumps to that step when it is the current one or an earlier one; a later one does nothing.
    Q_INVOKABLE void select(int raw);
    // Marks first-run set-up complete (stored at once); the root view then replaces the wizard.
    Q_INVOKABLE void finish();

Q_SIGNALS:
    void modelChanged();
    void stepChanged();

private:
    void setStep(Step step);

    QPointer<ServerStateModel> model_;
    Step step_ = Step::welcome;
};

}  // namespace brevon::app
