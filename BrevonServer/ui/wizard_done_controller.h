#pragma once

// The wizard's finishing step: issues the first API key ("First key", the daemon's default scopes) once,
// keeps its token only here, and gives the endpoint URLs (loopback, and the host name's with LAN on, both
// with the reported port) and the ready-to-paste check command. Made by its view, so the token goes with
// the step.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <optional>

#include "BrevonServer/core/client_records.h"

namespace brevon::app {

class ServerStateModel;

class WizardDoneController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(bool hasKey READ hasKey NOTIFY changed)
    Q_PROPERTY(QString keyToken READ keyToken NOTIFY changed)
    Q_PROPERTY(QString keyLabel READ keyLabel NOTIFY changed)
    Q_PROPERTY(QString keyError READ keyError NOTIFY changed)
    Q_PROPERTY(bool creating READ creating NOTIFY changed)
    Q_PROPERTY(QString endpointURL READ endpointURL NOTIFY changed)
    // "" unless the last status reports LAN on.
    Q_PROPERTY(QString lanURL READ lanURL NOTIFY changed)
    Q_PROPERTY(QString smokeCommand READ smokeCommand NOTIFY changed)

public:
    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);

    bool hasKey() const { return firstKey_.has_value(); }
    QString keyToken() const;
    QString keyLabel() const;
    const QString& keyError() const { return keyError_; }
    bool creating() const { return creating_; }
    QString endpointURL() const;
    QString lanURL() const;
    QString smokeCommand() const;

    // "http://127.0.0.1:<port>/v1", the port of the status's bind (11434 without a status).
    static QString endpointURL(const std::optional<ClientServerStatus>& status);
    // "curl <endpoint>/models \\\n  -H \"Authorization: Bearer <token>\"".
    static QString smokeCommand(const QString& endpoint, const QString& token);

    // One issue at a time, and none once a key is held.
    QCoro::Task<void> createFirstKey();
    Q_INVOKABLE void create();
    // What the step runs each time it comes on screen: an issue while no key is held.
    Q_INVOKABLE void appear();
    // Puts exactly the token on the clipboard, as a secret.
    Q_INVOKABLE void copyKey() const;

Q_SIGNALS:
    void modelChanged();
    void changed();

private:
    QPointer<ServerStateModel> model_;
    std::optional<ClientCreatedAPIKey> firstKey_;
    QString keyError_;
    bool creating_ = false;
};

}  // namespace brevon::app
