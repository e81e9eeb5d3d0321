#pragma once

// The app's text styles. Sizes are design points: one point is one logical pixel, as for every other length of
// the components. Qt sets font sizes in typographic points, converted at the font DPI that the app fixes at
// 96, so a design size s is the point size s × 72 / 96. The default design is Inter (it has the Black weight
// of the big figures), the monospaced one JetBrains Mono; a missing family falls back to the platform's font.

#include <QtQml/qqmlregistration.h>
#include <QFont>
#include <QObject>
#include <QString>

namespace brevon::app::theme {

// Typographic points per design point at 96 DPI.
inline constexpr double kPointsPerDesignPoint = 72.0 / 96.0;

QString defaultFamily();
QString monospacedFamily();

// A font of `size` design points, `weight` (QFont::Weight values), in the monospaced design or the default
// one, with `tracking` extra pixels between letters.
QFont font(double size, int weight, bool monospaced = false, double tracking = 0);
// The design size of a font made by font().
double designSize(const QFont& font);

// Makes Inter at the control text size the application's font (the app and its test programs call it once).
void installApplicationFont();

// QML face: every named style of the type scale as a font property, and font() for the one-off fonts that a
// single component gives.
class TypeScale : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QFont fieldCaption READ fieldCaption CONSTANT)
    Q_PROPERTY(QFont eyebrow READ eyebrow CONSTANT)
    Q_PROPERTY(QFont tabTitle READ tabTitle CONSTANT)
    Q_PROPERTY(QFont lead READ lead CONSTANT)
    Q_PROPERTY(QFont cardTitle READ cardTitle CONSTANT)
    Q_PROPERTY(QFont cardSubtitle READ cardSubtitle CONSTANT)
    Q_PROPERTY(QFont body READ body CONSTANT)
    Q_PROPERTY(QFont secondary READ secondary CONSTANT)
    Q_PROPERTY(QFont small READ small CONSTANT)
    Q_PROPERTY(QFont controlText READ controlText CONSTANT)
    Q_PROPERTY(QFont monoInput READ monoInput CONSTANT)
    Q_PROPERTY(QFont monoValue READ monoValue CONSTANT)
    Q_PROPERTY(QFont bigFigure READ bigFigure CONSTANT)
    Q_PROPERTY(QStringList styleNames READ styleNames CONSTANT)

public:
    explicit TypeScale(QObject* parent = nullptr);

    static QFont fieldCaption() { return theme::font(9.5, QFont::DemiBold, true, 2); }
    static QFont eyebrow() { return theme::font(10, QFont::DemiBold, true, 1.8); }
    static QFont tabTitle() { return theme::font(28, QFont::Bold, false, -0.6); }
    static QFont lead() { return theme::font(13.5, QFont::Normal); }
    static QFont cardTitle() { return theme::font(14, QFont::Bold); }
    static QFont cardSubtitle() { return theme::font(12.5, QFont::Normal); }
    static QFont body() { return theme::font(12, QFont::Normal); }
    static QFont secondary() { return theme::font(11.5, QFont::Normal); }
    static QFont small() { return theme::font(11, QFont::Normal); }
    static QFont controlText() { return theme::font(13, QFont::Normal); }
    static QFont monoInput() { return theme::font(12.5, QFont::Medium, true); }
    static QFont monoValue() { return theme::font(11, QFont::Medium, true); }
    static QFont bigFigure() { return theme::font(28, QFont::Black, false, 0.6); }
    QStringList styleNames() const;

    // `weight` is a Font.Weight value of QML (Font.DemiBold, Font.Black, ...).
    Q_INVOKABLE QFont font(double size, int weight, bool monospaced = false, double tracking = 0) const;
    Q_INVOKABLE double designSize(const QFont& font) const;
};

}  // namespace brevon::app::theme
