#pragma once

// The Diagnostics tab's controller: the support bundle (with or without prompt contents; the bundle is shown
// in the file manager), the admin password (Save through the state model with the same rule as set-up, and
// Clear), the state directory and the daemon's two log files, and re-running first-run set-up.
//
// The keyring pill reads "Saved to keyring" only while the keyring gives the item back (read when the view
// shows and after each save and clear).

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <optional>

#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

class DiagnosticsTabController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool includeContents READ includeContents WRITE setIncludeContents NOTIFY includeContentsChanged)
    Q_PROPERTY(QString newAdminSecret READ newAdminSecret WRITE setNewAdminSecret NOTIFY newAdminSecretChanged)
    // Why the typed password cannot be saved; empty for an empty field or a usable password.
    Q_PROPERTY(QString passwordProblem READ passwordProblem NOTIFY newAdminSecretChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY newAdminSecretChanged)
    Q_PROPERTY(bool keyringSaved READ keyringSaved NOTIFY keyringSavedChanged)
    Q_PROPERTY(QString keyringPill READ keyringPill NOTIFY keyringSavedChanged)
    Q_PROPERTY(QString stateDirectory READ stateDirectory NOTIFY statusChanged)
    Q_PROPERTY(QString serverLog READ serverLog NOTIFY modelChanged)
    Q_PROPERTY(QString errorLog READ errorLog NOTIFY modelChanged)
    Q_PROPERTY(QString passwordSubtitle READ passwordSubtitle CONSTANT)
    Q_PROPERTY(QString passwordHint READ passwordHint CONSTANT)
    Q_PROPERTY(QString showLabel READ showLabel CONSTANT)

public:
    using TabController::TabController;

    bool includeContents() const { return includeContents_; }
    void setIncludeContents(bool on);
    const QString& newAdminSecret() const { return newAdminSecret_; }
    void setNewAdminSecret(const QString& secret);
    QString passwordProblem() const { return passwordProblem(newAdminSecret_); }
    bool canSave() const { return canSave(newAdminSecret_); }
    bool keyringSaved() const { return keyringSaved_; }
    QString keyringPill() const { return keyringPill(keyringSaved_); }
    QString stateDirectory() const;
    QString serverLog() const;
    QString errorLog() const;

    // The rule of set-up's own-password step (a password the daemon can use, of at least 16 user-perceived
    // characters); "" for an empty field (Save is then disabled without a text).
    static QString passwordProblem(const QString& secret);
    static bool canSave(const QString& secret);
    static QString keyringPill(bool saved);
    static QString passwordSubtitle();
    static QString passwordHint();
    static QString showLabel();

    // Each starts its task (or acts) and returns at once.
    Q_INVOKABLE void generateBundle();
    Q_INVOKABLE void saveAdminSecret();
    Q_INVOKABLE void clearAdminSecret();
    // Reads whether the keyring holds the admin password (the pill).
    Q_INVOKABLE void readKeyring();
    Q_INVOKABLE void rerunSetup();
    // Nothing while no status is known.
    Q_INVOKABLE void revealStateDirectory();
    Q_INVOKABLE void openServerLog();
    Q_INVOKABLE void openErrorLog();

Q_SIGNALS:
    void includeContentsChanged();
    void newAdminSecretChanged();
    void keyringSavedChanged();
    void statusChanged();

protected:
    void modelWasSet() override;

private:
    static QCoro::Task<void> bundling(QPointer<DiagnosticsTabController> self, bool includeContents);
    static QCoro::Task<void> saving(QPointer<DiagnosticsTabController> self, std::string secret);
    static QCoro::Task<void> clearing(QPointer<DiagnosticsTabController> self);
    static QCoro::Task<void> readingKeyring(QPointer<DiagnosticsTabController> self);
    void setKeyringSaved(bool saved);

    bool includeContents_ = false;
    QString newAdminSecret_;
    bool keyringSaved_ = false;
};

}  // namespace brevon::app
