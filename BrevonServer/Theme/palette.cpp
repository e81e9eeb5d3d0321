/*
 * Holds the theme's colour values and derives the gradients and the pill and banner colours from
 * them. The free functions work on enum kinds and colours() and keep no state beyond that one
 * constant. PaletteObject puts them before QML: it turns kind names into enum values, falling back
 * with a warning, and then calls the free function of the same name. Its gradients are built once,
 * in the constructor, and the same objects are handed out afterwards.
 */
#include "BrevonServer/Theme/palette.h"

#include <QDebug>

namespace brevon::app::theme {
namespace {

// Channels run from 0 to 1 and alpha is fixed at 1, so translucency has to be added afterwards
// with withOpacity().
QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b), 1.0f); }

constexpr QPointF kTopLeading{0, 0};
constexpr QPointF kBottomTrailing{1, 1};

}  // namespace

const Colours& colours() {
    // Designated initialisers must follow the order in which Colours declares its fields, or this
    // won't compile. A field left out does compile, but holds an invalid QColor.
    static const Colours value{
        .ink = rgb(0.063, 0.078, 0.137),
        .inkSecondary = rgb(0.224, 0.259, 0.373),
        .slate = rgb(0.176, 0.204, 0.29),
        .hairline = rgb(0.894, 0.91, 0.941),
        .surface = rgb(1, 1, 1),
        .page = rgb(0.973, 0.98, 1.0),
        .tealLight = rgb(0.424, 0.784, 0.816),
        .teal = rgb(0.165, 0.478, 0.51),
        .tealDeep = rgb(0.106, 0.227, 0.235),
        .mint = rgb(0.722, 0.878, 0.753),
        .blush = rgb(0.961, 0.722, 0.765),
        .azure = rgb(0.0, 0.55, 0.95),
        .ok = rgb(0.122, 0.541, 0.357),
        .warn = rgb(0.95, 0.65, 0.1),
        .danger = rgb(0.86, 0.2, 0.2),
        .muted = rgb(0.45, 0.45, 0.5),
        .info = rgb(0.227, 0.463, 0.941),
    };
    return value;
}

// Replaces the alpha and doesn't multiply it: a colour at 0.5 passed with 0.13 comes back at 0.13,
// not 0.065. Opacities outside 0 to 1 are clamped, so 1.4 gives an opaque colour and -0.2 a fully
// transparent one.
QColor withOpacity(const QColor& color, double opacity) {
    QColor result = color;
    result.setAlphaF(float(std::clamp(opacity, 0.0, 1.0)));
    return result;
}

GradientDefinition brandGradient() {
    const auto& c = colours();
    return GradientDefinition::evenly({c.tealLight, c.mint, c.blush}, kTopLeading, kBottomTrailing);
}

GradientDefinition actionGradient() {
    const auto& c = colours();
    GradientDefinition definition;
    // The positions are written out because the middle colour sits at 0.52, slightly past halfway.
    definition.stops = {{0.0, c.tealLight}, {0.52, c.mint}, {1.0, c.blush}};
    // The end points tilt the line gently downwards: on a 100 by 50 rectangle it runs from (0, 15)
    // to (100, 35).
    definition.start = {0, 0.3};
    definition.end = {1, 0.7};
    return definition;
}

GradientDefinition stripeGradient() {
    const auto& c = colours();
    // Both points lie at half height, so the colour changes from left to right only.
    return GradientDefinition::evenly({c.tealLight, c.blush}, {0, 0.5}, {1, 0.5});
}

GradientDefinition tintGradient() {
    const auto& c = colours();
    // The opacity is part of the stops themselves, so whatever lies beneath the gradient shows
    // through.
    return GradientDefinition::evenly({withOpacity(c.tealLight, 0.1), withOpacity(c.blush, 0.12)}, kTopLeading,
                                      kBottomTrailing);
}

GradientDefinition washGradient() {
    // These three opaque pastels are separate values, so a change to tealLight, mint or blush in
    // colours() doesn't reach this gradient.
    return GradientDefinition::evenly({rgb(0.784, 0.91, 0.902), rgb(0.847, 0.91, 0.816), rgb(0.957, 0.847, 0.859)},
                                      kTopLeading, kBottomTrailing);
}

// Matches the exact, case-sensitive name and returns nullopt without logging; the warning is left
// to pillKindOrMuted(). A new PillKind needs a row here too, or its name will be treated as
// unknown.
std::optional<PillKind> pillKindNamed(const QString& name) {
    static const std::pair<const char*, PillKind> kinds[] = {{"ok", PillKind::ok},       {"warn", PillKind::warn},
                                                             {"bad", PillKind::bad},     {"muted", PillKind::muted},
                                                             {"brand", PillKind::brand}, {"info", PillKind::info}};
    for (const auto& [text, kind] : kinds) {
        if (name == QLatin1String(text)) return kind;
    }
    return std::nullopt;
}

// Works like pillKindNamed() but with its own set: "danger" is a banner name and "bad" a pill
// name, and neither is accepted by the other lookup.
std::optional<BannerKind> bannerKindNamed(const QString& name) {
    static const std::pair<const char*, BannerKind> kinds[] = {{"info", BannerKind::info},
                                                               {"warn", BannerKind::warn},
                                                               {"danger", BannerKind::danger},
                                                               {"brand", BannerKind::brand},
                                                               {"success", BannerKind::success}};
    for (const auto& [text, kind] : kinds) {
        if (name == QLatin1String(text)) return kind;
    }
    return std::nullopt;
}

// Text colours for pills. The warn, bad and info cases use darker tones than the palette's warn,
// danger and info, which pillFill() uses as a tint behind them. Changing one of those palette
// colours therefore alters the fill but not the text.
QColor pillForeground(PillKind kind) {
    const auto& c = colours();
    switch (kind) {
        case PillKind::ok:
            return c.ok;
        case PillKind::warn:
            return rgb(0.784, 0.329, 0.039);
        case PillKind::bad:
            return rgb(0.776, 0.212, 0.153);
        case PillKind::muted:
            return c.inkSecondary;
        case PillKind::brand:
            return c.ink;
        case PillKind::info:
            return rgb(0.125, 0.333, 0.761);
    }
    // Reached only for a value that is none of the enumerators. With no default label in the
    // switch, a compiler can warn when a new kind lacks a case.
    return c.inkSecondary;
}

// Fills are the kind's base colour at 0.1 to 0.16 opacity, so the background behind the pill
// affects the final shade.
QColor pillFill(PillKind kind) {
    const auto& c = colours();
    switch (kind) {
        case PillKind::ok:
            return withOpacity(c.ok, 0.13);
        case PillKind::warn:
            return withOpacity(c.warn, 0.16);
        case PillKind::bad:
            return withOpacity(c.danger, 0.13);
        case PillKind::muted:
            return withOpacity(c.inkSecondary, 0.1);
        case PillKind::brand:
            return withOpacity(c.tealLight, 0.15);
        case PillKind::info:
            return withOpacity(c.info, 0.12);
    }
    return withOpacity(c.inkSecondary, 0.1);
}

// The info accent repeats the value of the info pill's text, so the two need changing together to
// stay equal. The warn and danger accents are separate from the pill tones.
QColor bannerAccent(BannerKind kind) {
    const auto& c = colours();
    switch (kind) {
        case BannerKind::info:
            return rgb(0.125, 0.333, 0.761);
        case BannerKind::warn:
            return rgb(0.722, 0.322, 0.039);
        case BannerKind::danger:
            return rgb(0.71, 0.2, 0.149);
        case BannerKind::brand:
            return c.teal;
        case BannerKind::success:
            return c.ok;
    }
    return c.teal;
}

QColor bannerFill(BannerKind kind) {
    const auto& c = colours();
    switch (kind) {
        case BannerKind::info:
            return withOpacity(c.info, 0.07);
        case BannerKind::warn:
            return withOpacity(c.warn, 0.1);
        case BannerKind::danger:
            return withOpacity(c.danger, 0.08);
        case BannerKind::brand:
            return withOpacity(c.tealLight, 0.07);
        case BannerKind::success:
            return withOpacity(c.ok, 0.09);
    }
    return withOpacity(c.info, 0.07);
}

QColor bannerBorder(BannerKind kind) {
    const auto& c = colours();
    switch (kind) {
        case BannerKind::info:
            return withOpacity(c.info, 0.25);
        case BannerKind::warn:
            return withOpacity(c.warn, 0.3);
        case BannerKind::danger:
            return withOpacity(c.danger, 0.25);
        case BannerKind::brand:
            return withOpacity(c.tealLight, 0.3);
        case BannerKind::success:
            return withOpacity(c.ok, 0.3);
    }
    return withOpacity(c.info, 0.25);
}

namespace {

// Nothing remembers names already reported, so a binding that is evaluated again with a bad name
// logs again.
PillKind pillKindOrMuted(const QString& name) {
    if (auto kind = pillKindNamed(name)) return *kind;
    qWarning("BVPill: unknown pill kind '%s'; drawn as muted", qPrintable(name));
    return PillKind::muted;
}

BannerKind bannerKindOrInfo(const QString& name) {
    if (auto kind = bannerKindNamed(name)) return *kind;
    qWarning("BVBanner: unknown banner kind '%s'; drawn as info", qPrintable(name));
    return BannerKind::info;
}

}  // namespace

// The gradients are children of this object and are deleted with it. The theme:: prefix is
// required, because a bare brandGradient() would find the member function of that name, which
// returns a Gradient pointer and not a definition.
PaletteObject::PaletteObject(QObject* parent)
    : QObject(parent),
      brand_(new Gradient(theme::brandGradient(), this)),
      action_(new Gradient(theme::actionGradient(), this)),
      stripe_(new Gradient(theme::stripeGradient(), this)),
      tint_(new Gradient(theme::tintGradient(), this)),
      wash_(new Gradient(theme::washGradient(), this)) {}

// Written by hand, so a colour added to Colours also needs a property, a getter and an entry here.
// Each string has to equal its property name if QML is to look the colour up by it.
QStringList PaletteObject::colourNames() const {
    return {"ink",  "inkSecondary", "slate", "hairline", "surface", "page",   "tealLight", "teal", "tealDeep",
            "mint", "blush",        "azure", "ok",       "warn",    "danger", "muted",     "info"};
}

QStringList PaletteObject::gradientNames() const {
    return {"brandGradient", "actionGradient", "stripeGradient", "tintGradient", "washGradient"};
}

QColor PaletteObject::withOpacity(const QColor& color, double opacity) const {
    // Without theme:: this would call itself and recurse without end.
    return theme::withOpacity(color, opacity);
}
QColor PaletteObject::pillForeground(const QString& kind) const { return theme::pillForeground(pillKindOrMuted(kind)); }
QColor PaletteObject::pillFill(const QString& kind) const { return theme::pillFill(pillKindOrMuted(kind)); }
// The three banner methods resolve the name separately, so a banner that asks for accent, fill and
// border with an unknown kind logs three warnings and gets a matching info set.
QColor PaletteObject::bannerAccent(const QString& kind) const { return theme::bannerAccent(bannerKindOrInfo(kind)); }
QColor PaletteObject::bannerFill(const QString& kind) const { return theme::bannerFill(bannerKindOrInfo(kind)); }
QColor PaletteObject::bannerBorder(const QString& kind) const { return theme::bannerBorder(bannerKindOrInfo(kind)); }

}  // namespace brevon::app::theme
