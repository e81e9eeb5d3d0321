#pragma once

// The picker through which the screens ask the user for a place on disk: a file to save to (with a
// suggested name and one name filter) or a folder. FilePicker is the interface; the app installs the Qt
// Quick dialogs' picker (BrevonServer/ui/file_dialog_picker.h), tests a scripted one.

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <optional>

namespace brevon::app {

struct FilePickRequest {
    enum class Kind { saveFile, folder };

    Kind kind = Kind::saveFile;
    QString title;          // the dialog's title; empty: the dialog's own
    QString suggestedName;  // saveFile: the name the dialog proposes
    QString nameFilter;     // saveFile: the one filter offered, "CSV files (*.csv)"; empty: all files
    QString startFolder;    // a local folder to start in; empty: the user's documents folder
};

class FilePicker {
public:
    virtual ~FilePicker() = default;
    // The local path the user chose, or nothing when the user cancelled. `context` is the QML object that
    // asks (a screen's controller or item): its engine makes the dialog and its window is the dialog's parent.
    virtual QCoro::Task<std::optional<QString>> pick(FilePickRequest request, QObject* context) = 0;
};

}  // namespace brevon::app
