/*
 * Turns design sizes into QFont objects: font() converts the size and sets weight, style hint and
 * tracking, and both the named styles and the application font are built through it.
 */
#include "BrevonServer/Theme/type_scale.h"

#include <QFontDatabase>
#include <QGuiApplication>

namespace brevon::app::theme {
namespace {

// A missing family is only logged, once per family, because the callers keep the result in a
// static.
QString familyOrDefault(const QString& family) {
    if (QFontDatabase::hasFamily(family)) return family;
    qWarning("Theme: font family '%s' is not installed; using the platform's font", qPrintable(family));
    return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
}

}  // namespace

// Looked up once (the font database does not change while the app runs).
QString defaultFamily() {
    static const QString family = familyOrDefault(QStringLiteral("Inter"));
    return family;
}

QString monospacedFamily() {
    static const QString family = familyOrDefault(QStringLiteral("JetBrains Mono"));
    return family;
}

QFont font(double size, int weight, bool monospaced, double tracking) {
    QFont result(monospaced ? monospacedFamily() : defaultFamily());
    // Size 12 becomes 12 × 0.75 = 9 points.
    result.setPointSizeF(size * kPointsPerDesignPoint);
    result.setWeight(static_cast<QFont::Weight>(weight));
    if (monospaced) result.setStyleHint(QFont::Monospace);
    if (tracking != 0) result.setLetterSpacing(QFont::AbsoluteSpacing, tracking);
    return result;
}

// Needs a font sized in points: 9.75 gives 13, but one sized in pixels reports -1.
double designSize(const QFont& font) { return font.pointSizeF() / kPointsPerDesignPoint; }

void installApplicationFont() { QGuiApplication::setFont(TypeScale::controlText()); }

TypeScale::TypeScale(QObject* parent) : QObject(parent) {}

// The names match the QFont properties in the header one by one; a style added there has to be
// added here too.
QStringList TypeScale::styleNames() const {
    return {"fieldCaption", "eyebrow", "tabTitle",    "lead",      "cardTitle", "cardSubtitle", "body",
            "secondary",    "small",   "controlText", "monoInput", "monoValue", "bigFigure"};
}

QFont TypeScale::font(double size, int weight, bool monospaced, double tracking) const {
    return theme::font(size, weight, monospaced, tracking);
}

double TypeScale::designSize(const QFont& font) const { return theme::designSize(font); }

}  // namespace brevon::app::theme
