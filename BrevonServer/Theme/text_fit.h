#pragma once

// Shortening text in the middle so that it fits a number of wrapped lines (QML elides only single lines in
// the middle).

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QObject>
#include <QString>

namespace brevon::app::theme {

// The number of lines `text` takes when wrapped at word boundaries (or anywhere inside a word too long for a
// line) to `width` pixels.
int wrappedLineCount(const QString& text, const QFont& font, qreal width);
// `text` unchanged when it fits in `maxLines` lines of `width`; otherwise its start and end around "…",
// keeping as many characters as fit, the start getting the odd one.
QString middleElided(const QString& text, const QFont& font, qreal width, int maxLines);

class TextFit : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    explicit TextFit(QObject* parent = nullptr);

    Q_INVOKABLE QString middleElided(const QString& text, const QFont& font, qreal width, int maxLines) const {
        return theme::middleElided(text, font, width, maxLines);
    }
    Q_INVOKABLE int lineCount(const QString& text, const QFont& font, qreal width) const {
        return wrappedLineCount(text, font, width);
    }
};

}  // namespace brevon::app::theme
