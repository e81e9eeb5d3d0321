/*
 * Hands paths to the desktop as file URLs: reveal() makes an asynchronous D-Bus call and opens the
 * containing folder if that fails, and open() goes straight to QDesktopServices.
 */
#include "BrevonServer/platform/file_manager.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

namespace brevon::app {

void DesktopFileManager::reveal(const QString& path) {
    const QUrl item = QUrl::fromLocalFile(path);
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("/org/freedesktop/FileManager1"),
        QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
    // ShowItems takes a list of URIs and a startup id, left empty here. Full encoding turns a
    // space into %20.
    call << QStringList{item.toString(QUrl::FullyEncoded)} << QString();
    // The watcher lives with the application; the fallback opens the item's folder.
    auto* watcher =
        new QDBusPendingCallWatcher(QDBusConnection::sessionBus().asyncCall(call), QCoreApplication::instance());
    // The path is captured by value because the reply arrives after reveal() has returned.
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [path](QDBusPendingCallWatcher* finished) {
        if (finished->isError()) QDesktopServices::openUrl(QUrl::fromLocalFile(QFileInfo(path).absolutePath()));
        // Deferred because the watcher is still emitting this signal.
        finished->deleteLater();
    });
}

void DesktopFileManager::open(const QString& path) { QDesktopServices::openUrl(QUrl::fromLocalFile(path)); }

}  // namespace brevon::app
