#pragma once

// The file manager as the screens use it: show a file selected in its folder, or open a file with its
// default application. FileManager is the interface (tests record the calls); DesktopFileManager asks the
// desktop's file manager over D-Bus (org.freedesktop.FileManager1.ShowItems) and falls back to opening the
// folder, and opens files with QDesktopServices (xdg-open). Neither reports an outcome: a file that does
// not exist is the file manager's to show.
//
// Thread: the main thread only (the session bus calls are asynchronous).

#include <QObject>
#include <QString>

namespace brevon::app {

class FileManager {
public:
    virtual ~FileManager() = default;
    // Shows the file or folder at the local `path` selected in its parent folder.
    virtual void reveal(const QString& path) = 0;
    // Opens the file at the local `path` with its default application.
    virtual void open(const QString& path) = 0;
};

class DesktopFileManager final : public FileManager {
public:
    void reveal(const QString& path) override;
    void open(const QString& path) override;
};

}  // namespace brevon::app
