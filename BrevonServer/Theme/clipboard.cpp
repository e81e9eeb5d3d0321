/*
 * Puts text on the system clipboard, adding a marker for clipboard managers when it is secret.
 */
#include "BrevonServer/Theme/clipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>

namespace brevon::app::theme {

void copyText(const QString& text, bool secret) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (!secret) {
        clipboard->setText(text);
        return;
    }
    // No parent or delete is needed: setMimeData hands the object to the clipboard, which owns it
    // afterwards.
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QStringLiteral("x-kde-passwordManagerHint"), QByteArrayLiteral("secret"));
    clipboard->setMimeData(data);
}

Clipboard::Clipboard(QObject* parent) : QObject(parent) {}

}  // namespace brevon::app::theme
