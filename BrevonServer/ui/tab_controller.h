#pragma once

// The base of the tabs' controllers: the state model the view gives it (`model`, kept weakly, so a task that
// outlives the model finds it gone) and the two outcome lines most tabs show, the last success message and
// the last error (empty when none). A controller is made by its view and lives exactly as long as it.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>

namespace brevon::app {

class ServerStateModel;

class TabController : public QObject {
    Q_OBJECT
    QML_ANONYMOUS
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusMessageChanged)
    Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)

public:
    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);
    ServerStateModel* model() const;

    const QString& statusMessage() const { return statusMessage_; }
    const QString& lastError() const { return lastError_; }
    void setStatusMessage(const QString& message);
    void setLastError(const QString& error);
    // The failure's description, as the screens show it unchanged.
    static QString describe(const std::exception& error);

Q_SIGNALS:
    void modelChanged();
    void statusMessageChanged();
    void lastErrorChanged();

protected:
    // Called after the model changed (connect to its signals here).
    virtual void modelWasSet() {}

private:
    QPointer<ServerStateModel> model_;
    QString statusMessage_;
    QString lastError_;
};

}  // namespace brevon::app
