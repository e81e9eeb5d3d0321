#pragma once

// The app's file picker: the Qt Quick dialogs' FileDialog in save mode (the suggested name in its name
// field, one name filter) and FolderDialog, made in the asking object's QML engine over its window (the
// platform's own dialog where the platform theme offers one, else Qt Quick's).

#include <QObject>

#include "BrevonServer/platform/file_picker.h"

namespace brevon::app {

namespace internal {

// Turns a dialog's accepted or rejected into one signal a task can await.
class DialogOutcome final : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

public Q_SLOTS:
    void accept() { Q_EMIT finished(true); }
    void reject() { Q_EMIT finished(false); }

Q_SIGNALS:
    void finished(bool accepted);
};

}  // namespace internal

class FileDialogPicker final : public FilePicker {
public:
    QCoro::Task<std::optional<QString>> pick(FilePickRequest request, QObject* context) override;
};

}  // namespace brevon::app
