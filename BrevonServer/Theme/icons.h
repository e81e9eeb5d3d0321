#pragma once

// The app's icons: each symbol name that the screens use maps to one glyph of the Material Icons font. The
// table is the only place a name is known; a name outside it draws nothing and logs a warning naming it.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QString>
#include <QStringList>
#include <optional>

namespace brevon::app::theme {

QString iconFontFamily();
// The glyph's code point for a symbol name, or nothing when the table has no such name.
std::optional<char32_t> iconGlyph(const QString& name);
// Every name of the table, sorted.
QStringList iconNames();
// The symbol drawn into a square image `pixels` wide (for window and tray icons); a null image for an unknown
// name.
QImage renderIcon(const QString& name, int pixels, const QColor& color);

class Icons : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString family READ family CONSTANT)
    Q_PROPERTY(QStringList names READ names CONSTANT)

public:
    explicit Icons(QObject* parent = nullptr);

    QString family() const { return iconFontFamily(); }
    QStringList names() const { return iconNames(); }
    // The glyph as a one-character string; empty (with a warning) for a name outside the table.
    Q_INVOKABLE QString glyph(const QString& name) const;
    Q_INVOKABLE bool has(const QString& name) const { return iconGlyph(name).has_value(); }
    // Whether the installed icon font has a glyph for the name.
    Q_INVOKABLE bool fontHasGlyph(const QString& name) const;
};

}  // namespace brevon::app::theme
