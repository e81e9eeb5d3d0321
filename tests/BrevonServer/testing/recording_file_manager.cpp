/*
 * Claims the file manager's name on the session bus and exports this object's slots there, so that
 * a ShowItems call from the code under test lands in a list the test can read.
 */
#include "tests/BrevonServer/testing/recording_file_manager.h"

namespace brevon::app::testing {

namespace {

const QString kService = QStringLiteral("org.freedesktop.FileManager1");
const QString kPath = QStringLiteral("/org/freedesktop/FileManager1");

}  // namespace

RecordingFileManager::RecordingFileManager(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    // The chain stops at the first failure, so the object is exported only once the name is held.
    registered_ = bus.isConnected() && bus.registerService(kService) &&
                  bus.registerObject(kPath, this, QDBusConnection::ExportAllSlots);
}

RecordingFileManager::~RecordingFileManager() {
    QDBusConnection bus = QDBusConnection::sessionBus();
    bus.unregisterObject(kPath);
    bus.unregisterService(kService);
}

void RecordingFileManager::ShowItems(const QStringList& uris, const QString&) { shown += uris; }

}  // namespace brevon::app::testing
