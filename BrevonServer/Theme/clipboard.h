#pragma once

// Copy actions: the text replaces the clipboard's contents. A secret also carries the hint that clipboard
// managers read to leave an entry out of their history.

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QString>

namespace brevon::app::theme {

void copyText(const QString& text, bool secret = false);

class Clipboard : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit Clipboard(QObject* parent = nullptr);

    Q_INVOKABLE void copy(const QString& text) const { copyText(text, false); }
    Q_INVOKABLE void copySecret(const QString& text) const { copyText(text, true); }
};

}  // namespace brevon::app::theme
