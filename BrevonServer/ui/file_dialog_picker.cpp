/*
 * Shows a save or folder dialog and turns its outcome into a local path or nothing. The dialog is
 * made from a short QML text in the engine of the asking object, set up through named properties,
 * and opened; the coroutine then waits on a DialogOutcome that joins the accepted and rejected
 * signals. The component, the dialog and the outcome are locals of the coroutine, so they live
 * through the wait and are destroyed when it ends.
 */
#include "BrevonServer/ui/file_dialog_picker.h"

#include <QCoroSignal>
#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QUrl>
#include <memory>

namespace brevon::app {

namespace {

// The window of the item that `context` is or belongs to (a controller's parent is its view's item).
QQuickWindow* windowOf(QObject* context) {
    // Walks up the parents until an item in a window, or a window itself, is found. An item not
    // yet in a window is passed over.
    for (QObject* object = context; object != nullptr; object = object->parent()) {
        if (auto* item = qobject_cast<QQuickItem*>(object); item && item->window()) return item->window();
        if (auto* window = qobject_cast<QQuickWindow*>(object)) return window;
    }
    // May be null, in which case the dialog gets no parent window.
    return qobject_cast<QQuickWindow*>(QGuiApplication::focusWindow());
}

}  // namespace

QCoro::Task<std::optional<QString>> FileDialogPicker::pick(FilePickRequest request, QObject* context) {
    // The context is used only before the wait, so it may be destroyed while the dialog is open.
    QQmlEngine* engine = context ? qmlEngine(context) : nullptr;
    if (engine == nullptr) {
        qWarning("brevon-halcyra: a file picker was asked for outside a QML engine");
        co_return std::nullopt;
    }
    const bool save = request.kind == FilePickRequest::Kind::saveFile;
    QQmlComponent component(engine);
    component.setData(save ? "import QtQuick.Dialogs\nFileDialog { fileMode: FileDialog.SaveFile }"
                           : "import QtQuick.Dialogs\nFolderDialog {}",
                      QUrl());
    std::unique_ptr<QObject> dialog(component.create());
    if (!dialog) {
        qWarning("brevon-halcyra: cannot make the file dialog: %s", qPrintable(component.errorString()));
        co_return std::nullopt;
    }
    QString folder = request.startFolder;
    if (folder.isEmpty()) folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    if (folder.isEmpty()) folder = QDir::homePath();
    const QUrl folderURL = QUrl::fromLocalFile(folder);
    if (!request.title.isEmpty()) dialog->setProperty("title", request.title);
    dialog->setProperty("currentFolder", folderURL);
    if (save) {
        if (!request.nameFilter.isEmpty()) dialog->setProperty("nameFilters", QStringList{request.nameFilter});
        if (!request.suggestedName.isEmpty())
            dialog->setProperty("selectedFile", QUrl::fromLocalFile(QDir(folder).filePath(request.suggestedName)));
    }
    if (QQuickWindow* window = windowOf(context)) dialog->setProperty("parentWindow", QVariant::fromValue(window));

    internal::DialogOutcome outcome;
    // The dialog's C++ type is not known here, so the signals are connected by name.
    QObject::connect(dialog.get(), SIGNAL(accepted()), &outcome, SLOT(accept()));
    QObject::connect(dialog.get(), SIGNAL(rejected()), &outcome, SLOT(reject()));
    QMetaObject::invokeMethod(dialog.get(), "open");
    const bool accepted = co_await qCoro(&outcome, &internal::DialogOutcome::finished);
    if (!accepted) co_return std::nullopt;
    const QUrl chosen = dialog->property(save ? "selectedFile" : "selectedFolder").toUrl();
    // The caller expects a path on disk, so a remote place counts as a cancel.
    if (!chosen.isLocalFile()) co_return std::nullopt;
    co_return chosen.toLocalFile();
}

}  // namespace brevon::app
