#pragma once

// The wizard's admin password step: proposes the keyring's password, else a fresh one (32 random bytes as
// unpadded base64url, 43 characters); Regenerate, and Copy, which copies only when clicked, as a secret;
// the user's own password (at least 16 user-perceived characters, confirmed, and usable by the daemon); Save
// through the state model, then on to the next step. Made by its view, so it lives as long as the step.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

namespace brevon::app {

class ServerStateModel;

class WizardAdminSecretController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString secret READ secret NOTIFY changed)
    Q_PROPERTY(bool copied READ copied NOTIFY changed)
    Q_PROPERTY(bool showCustom READ showCustom WRITE setShowCustom NOTIFY changed)
    Q_PROPERTY(QString customSecret READ customSecret WRITE setCustomSecret NOTIFY changed)
    Q_PROPERTY(QString customConfirm READ customConfirm WRITE setCustomConfirm NOTIFY changed)
    // The last failed save's description; "" when none.
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY changed)
    Q_PROPERTY(bool isSaveDisabled READ isSaveDisabled NOTIFY changed)
    // "Passwords don't match." is shown.
    Q_PROPERTY(bool showMismatch READ showMismatch NOTIFY changed)
    // Why the own password cannot serve the daemon (surrounding blanks, a placeholder), or "".
    Q_PROPERTY(QString customProblem READ customProblem NOTIFY changed)
    Q_PROPERTY(bool saving READ saving NOTIFY changed)

public:
    static constexpr int kMinimumOwnLength = 16;

    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);

    const QString& secret() const { return secret_; }
    bool copied() const { return copied_; }
    bool showCustom() const { return showCustom_; }
    void setShowCustom(bool value);
    const QString& customSecret() const { return customSecret_; }
    void setCustomSecret(const QString& value);
    const QString& customConfirm() const { return customConfirm_; }
    void setCustomConfirm(const QString& value);
    const QString& errorMessage() const { return errorMessage_; }
    bool isSaveDisabled() const;
    bool showMismatch() const;
    QString customProblem() const;
    bool saving() const { return saving_; }

    // 32 secure random bytes as unpadded base64url: 43 characters of [A-Za-z0-9_-].
    static QString generateAdminSecret();
    // User-perceived characters (extended grapheme clusters).
    static int characterCount(const QString& text);
    // Unicode equality: canonically equivalent texts are equal.
    static bool sameText(const QString& a, const QString& b);

    // Fills an empty proposal: the keyring's text as stored (an empty text too), else a generated one.
    QCoro::Task<void> prepareSecret();
    Q_INVOKABLE void prepare();
    Q_INVOKABLE void regenerateSecret();
    // Puts the proposal on the clipboard as a secret (clipboard managers are told to skip it).
    Q_INVOKABLE void copySecret();
    // Stores the own password while its section is open, else the proposal; on success asks for the next
    // step (advanceRequested), on failure keeps the step with the error shown.
    QCoro::Task<void> saveAndContinue();
    Q_INVOKABLE void save();

Q_SIGNALS:
    void modelChanged();
    void changed();
    void advanceRequested();

private:
    QPointer<ServerStateModel> model_;
    QString secret_;
    bool copied_ = false;
    bool showCustom_ = false;
    QString customSecret_;
    QString customConfirm_;
    QString errorMessage_;
    bool saving_ = false;
};

}  // namespace brevon::app
