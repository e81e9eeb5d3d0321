#pragma once

// A file manager on the session bus (org.freedesktop.FileManager1 on the harness's private bus) that records
// the items it was asked to show, as the file URIs it received. Registered while it lives.

#include <QDBusConnection>
#include <QObject>
#include <QStringList>

namespace brevon::app::testing {

class RecordingFileManager final : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit RecordingFileManager(QObject* parent = nullptr);
    ~RecordingFileManager() override;

    // False when the bus or the name was not there (another file manager holds it).
    bool isRegistered() const { return registered_; }

    QStringList shown;

public Q_SLOTS:
    void ShowItems(const QStringList& uris, const QString& startupId);

private:
    bool registered_ = false;
};

}  // namespace brevon::app::testing
