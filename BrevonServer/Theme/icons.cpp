/*
 * Looks up icon names in a fixed table of font code points and turns the result into text, an
 * image or a yes/no answer. Lookups go through iconGlyph(), so renderIcon() and the Icons methods
 * agree on which names exist. Icons::glyph() hands QML a string to draw in the icon font, while
 * renderIcon() paints the same glyph for callers that need pixels. Knowing a name doesn't mean the
 * font can show it; fontHasGlyph() checks that separately.
 */
#include "BrevonServer/Theme/icons.h"

#include <QFont>
#include <QFontMetrics>
#include <QPainter>
#include <algorithm>
#include <array>
#include <utility>

namespace brevon::app::theme {
namespace {

// Symbol name -> Material Icons code point (the glyph's own name in that font after the comment).
constexpr std::array<std::pair<const char*, char32_t>, 33> kGlyphs{{
    {"antenna.radiowaves.left.and.right", 0xe1e2},        // wifi_tethering
    {"antenna.radiowaves.left.and.right.slash", 0xe0ce},  // portable_wifi_off
    {"arrow.clockwise", 0xe5d5},                          // refresh
    {"arrow.down.circle", 0xf181},                        // arrow_circle_down
    {"arrow.triangle.2.circlepath", 0xe627},              // sync
    {"checkmark", 0xe5ca},                                // check
    {"checkmark.circle.fill", 0xe86c},                    // check_circle
    {"checkmark.seal", 0xef76},                           // verified
    {"cpu", 0xe322},                                      // memory
    {"cube", 0xe9fe},                                     // view_in_ar
    {"cube.box", 0xe1a1},                                 // inventory_2
    {"doc.on.doc", 0xe14d},                               // content_copy
    {"ellipsis.circle", 0xef64},                          // pending
    {"exclamationmark.triangle.fill", 0xe002},            // warning
    {"folder", 0xe2c7},                                   // folder
    {"gauge.medium", 0xe9e4},                             // speed
    {"info.circle", 0xe88e},                              // info
    {"key.fill", 0xe0da},                                 // vpn_key
    {"list.bullet.rectangle", 0xe0ee},                    // list_alt
    {"lock.fill", 0xe897},                                // lock
    {"macwindow", 0xe069},                                // web_asset
    {"magnifyingglass", 0xe8b6},                          // search
    {"network", 0xeb2f},                                  // lan
    {"paperplane.fill", 0xe163},                          // send
    {"play.fill", 0xe037},                                // play_arrow
    {"sparkles", 0xe65f},                                 // auto_awesome
    {"square.and.arrow.down", 0xe2c4},                    // file_download
    {"stethoscope", 0xf109},                              // medical_services
    {"stop.fill", 0xe047},                                // stop
    {"trash", 0xe872},                                    // delete
    {"wand.and.stars", 0xe663},                           // auto_fix_high
    {"wifi", 0xe63e},                                     // wifi
    {"xmark", 0xe5cd},                                    // close
}};

// The conversion goes through UCS-4, so a code point above 0xFFFF would also come out right, as a
// surrogate pair.
QString glyphText(char32_t codePoint) { return QString::fromUcs4(&codePoint, 1); }

}  // namespace

QString iconFontFamily() { return QStringLiteral("Material Icons"); }

// Compares the whole name, case included, against the table from the top: "lock.fill" is found,
// but "lock" or "Lock.fill" gives nullopt. Nothing is logged here, so callers can probe names
// quietly.
std::optional<char32_t> iconGlyph(const QString& name) {
    for (const auto& [symbol, codePoint] : kGlyphs) {
        if (name == QLatin1String(symbol)) return codePoint;
    }
    return std::nullopt;
}

QStringList iconNames() {
    QStringList names;
    for (const auto& entry : kGlyphs) names.append(QString::fromLatin1(entry.first));
    // Sorting here keeps the result in order even if a new row is added to the table out of place.
    names.sort();
    return names;
}

QImage renderIcon(const QString& name, int pixels, const QColor& color) {
    const auto glyph = iconGlyph(name);
    // An unknown name and a size of zero or less both end in a null image, without the warning
    // that Icons::glyph() logs.
    if (!glyph || pixels <= 0) return {};
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory, so it has to be cleared before the glyph is blended
    // onto it.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(iconFontFamily());
    // The size is set in pixels, not points, so the glyph scales with the image and not with the
    // screen's DPI: a 32 pixel image gets a 32 pixel font.
    font.setPixelSize(pixels);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, pixels, pixels), Qt::AlignCenter, glyphText(*glyph));
    return image;
}

Icons::Icons(QObject* parent) : QObject(parent) {}

QString Icons::glyph(const QString& name) const {
    const auto glyph = iconGlyph(name);
    if (!glyph) {
        qWarning("Icon: no glyph for the symbol name '%s'", qPrintable(name));
        return {};
    }
    return glyphText(*glyph);
}

bool Icons::fontHasGlyph(const QString& name) const {
    const auto glyph = iconGlyph(name);
    if (!glyph) return false;
    QFont font(iconFontFamily());
    // Qt quietly substitutes another font when the family isn't installed. QFontInfo reports the
    // family really in use, so without this comparison the answer could come from the substitute
    // font.
    if (QFontInfo(font).family() != iconFontFamily()) return false;
    return QFontMetrics(font).inFontUcs4(*glyph);
}

}  // namespace brevon::app::theme
