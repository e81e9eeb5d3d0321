#pragma once

// The main window's controller: the sidebar's tabs, the window subtitle and the pinned model drawn from the
// state model's status, and the toolbar's Refresh. Made by MainWindowView, so it lives as long as the view.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

namespace brevon::app {

class ServerStateModel;

class MainWindowController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    Q_PROPERTY(QString subtitle READ subtitle NOTIFY statusChanged)
    Q_PROPERTY(QString pinnedModel READ pinnedModel NOTIFY statusChanged)
    Q_PROPERTY(QVariantList tabs READ tabs CONSTANT)

public:
    using QObject::QObject;

    QObject* modelObject() const;
    void setModel(QObject* model);

    QString subtitle() const { return subtitle(status()); }
    QString pinnedModel() const { return pinnedModel(status()); }

    // The sidebar's tabs in their order, each {title, icon}.
    static QVariantList tabs();
    // The status's serverVersion unchanged, else "—".
    static QString subtitle(const QVariant& status);
    // The running model's productionAlias, else "" (no pinned block).
    static QString pinnedModel(const QVariant& status);

    // One poll of the daemon; returns at once.
    Q_INVOKABLE void refresh();

Q_SIGNALS:
    void modelChanged();
    void statusChanged();

private:
    QVariant status() const;

    QPointer<ServerStateModel> model_;
};

}  // namespace brevon::app
