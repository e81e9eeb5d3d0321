#pragma once

// The API keys tab's controller: the create form (label, scope), the one-time banner of the last issued key,
// the key list's rows and subtitle, and the tab's four actions (create, revoke, rotate, delete), each a task
// on the main thread that shows its failure under the form and polls the state model after a success.
//
// Made by KeysTab, so it lives exactly as long as the tab's view: a new view starts with the banner hidden,
// and when the view goes away it clears the model's last issued key, so the secret is not kept after it
// has left the screen.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <string>
#include <vector>

#include "BrevonServer/core/client_records.h"

namespace brevon::app {

class ServerStateModel;

class KeysTabController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString newLabel READ newLabel WRITE setNewLabel NOTIFY newLabelChanged)
    // "inference" or "readonly".
    Q_PROPERTY(QString newScope READ newScope WRITE setNewScope NOTIFY newScopeChanged)
    // The last failed action's description; empty when none.
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
    Q_PROPERTY(bool revealNewKey READ revealNewKey NOTIFY revealNewKeyChanged)
    Q_PROPERTY(bool canCreate READ canCreate NOTIFY newLabelChanged)
    Q_PROPERTY(QString scopeDescription READ scopeDescription NOTIFY newScopeChanged)
    Q_PROPERTY(QVariantList scopes READ scopes CONSTANT)
    Q_PROPERTY(QString labelPlaceholder READ labelPlaceholder CONSTANT)
    // One map per key in the daemon's order (see row()).
    Q_PROPERTY(QVariantList rows READ rows NOTIFY keysChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY keysChanged)
    Q_PROPERTY(bool bannerVisible READ bannerVisible NOTIFY bannerChanged)
    Q_PROPERTY(QString bannerLabel READ bannerLabel NOTIFY bannerChanged)
    Q_PROPERTY(QString bannerToken READ bannerToken NOTIFY bannerChanged)

public:
    using QObject::QObject;
    ~KeysTabController() override;

    QObject* modelObject() const;
    void setModel(QObject* model);

    const QString& newLabel() const { return newLabel_; }
    void setNewLabel(const QString& label);
    QString newScope() const;
    // Another text than a scope's raw text is ignored.
    void setNewScope(const QString& scope);
    const QString& lastError() const { return lastError_; }
    bool revealNewKey() const { return revealNewKey_; }
    bool canCreate() const { return canCreate(newLabel_); }
    QString scopeDescription() const { return scopeDescription(newScope_); }
    QVariantList rows() const;
    QString subtitle() const;
    bool bannerVisible() const;
    QString bannerLabel() const;
    QString bannerToken() const;

    // The scope choices in their order, each {label, value}.
    static QVariantList scopes();
    static QString labelPlaceholder();
    // A label counts once it has more than spaces and tabs (line breaks are not removed for this test).
    static bool canCreate(const QString& label);
    static QString scopeDescription(ClientAPIKeyScope scope);
    // "a active · r revoked · t total"; a key is active when its status is exactly "active".
    static QString keysSubtitle(const std::vector<ClientAPIKeyPublic>& keys);
    static bool isActive(const ClientAPIKeyPublic& key);
    // The first scope's raw text, or "" (no pill) without scopes.
    static QString scopePill(const ClientAPIKeyPublic& key);
    static QString prefixText(const ClientAPIKeyPublic& key);
    static QString lastUsedText(const ClientAPIKeyPublic& key);
    static QString requestsText(const ClientAPIKeyPublic& key);
    // {id, label, active, statusText, statusKind, scopePill, prefixText, lastUsedText, requestsText}.
    static QVariantMap row(const ClientAPIKeyPublic& key);

    // Each starts its task and returns at once; presses are not serialised.
    Q_INVOKABLE void createKey();
    Q_INVOKABLE void revoke(const QString& id);
    Q_INVOKABLE void rotate(const QString& id);
    Q_INVOKABLE void deleteKey(const QString& id);

Q_SIGNALS:
    void modelChanged();
    void newLabelChanged();
    void newScopeChanged();
    void lastErrorChanged();
    void revealNewKeyChanged();
    void keysChanged();
    void bannerChanged();

private:
    enum class Action { revoke, rotate, remove };

    static QCoro::Task<void> create(QPointer<KeysTabController> self, QPointer<ServerStateModel> model,
                                    std::string label, ClientAPIKeyScope scope);
    static QCoro::Task<void> act(QPointer<KeysTabController> self, QPointer<ServerStateModel> model, Action action,
                                 std::string id);
    void start(Action action, const QString& id);
    void setLastError(const QString& error);
    void showIssuedKey(ClientCreatedAPIKey key);

    QPointer<ServerStateModel> model_;
    QString newLabel_;
    ClientAPIKeyScope newScope_ = ClientAPIKeyScope::inference;
    QString lastError_;
    bool revealNewKey_ = false;
};

}  // namespace brevon::app
