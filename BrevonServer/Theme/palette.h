#pragma once

// The app's fixed colours and gradients. Every colour is opaque sRGB; views apply opacities where they draw.
// The values are process-wide constants created on first use (a function-local static, so a first use from
// two threads at once is safe); the QML singleton `Palette` exposes the same values.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QPointF>
#include <QString>
#include <QVector>

#include "BrevonServer/Theme/gradient.h"

namespace brevon::app::theme {

struct Colours {
    QColor ink, inkSecondary, slate, hairline, surface, page, tealLight, teal, tealDeep, mint, blush, azure, ok, warn,
        danger, muted, info;
};

// The seventeen colours.
const Colours& colours();

// Gradient stops and end points (unit points of the drawn rectangle: (0, 0) top-leading, (1, 1) bottom-trailing).
GradientDefinition brandGradient();
GradientDefinition actionGradient();
GradientDefinition stripeGradient();
GradientDefinition tintGradient();
GradientDefinition washGradient();

// `color` with its opacity set to `opacity`.
QColor withOpacity(const QColor& color, double opacity);

// The colour families of pills and banners, by their case names ("ok", "warn", ...). Unknown names are a
// caller's mistake: they log a warning naming the value and give the muted (pills) or info (banners) colours.
enum class PillKind { ok, warn, bad, muted, brand, info };
enum class BannerKind { info, warn, danger, brand, success };
std::optional<PillKind> pillKindNamed(const QString& name);
std::optional<BannerKind> bannerKindNamed(const QString& name);
QColor pillForeground(PillKind kind);
QColor pillFill(PillKind kind);
QColor bannerAccent(BannerKind kind);
QColor bannerFill(BannerKind kind);
QColor bannerBorder(BannerKind kind);

// QML face of the palette: constant colour properties, the gradients as shared sealed objects, and the
// colours of the pill and banner kinds.
class PaletteObject : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Palette)
    QML_SINGLETON
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor inkSecondary READ inkSecondary CONSTANT)
    Q_PROPERTY(QColor slate READ slate CONSTANT)
    Q_PROPERTY(QColor hairline READ hairline CONSTANT)
    Q_PROPERTY(QColor surface READ surface CONSTANT)
    Q_PROPERTY(QColor page READ page CONSTANT)
    Q_PROPERTY(QColor tealLight READ tealLight CONSTANT)
    Q_PROPERTY(QColor teal READ teal CONSTANT)
    Q_PROPERTY(QColor tealDeep READ tealDeep CONSTANT)
    Q_PROPERTY(QColor mint READ mint CONSTANT)
    Q_PROPERTY(QColor blush READ blush CONSTANT)
    Q_PROPERTY(QColor azure READ azure CONSTANT)
    Q_PROPERTY(QColor ok READ ok CONSTANT)
    Q_PROPERTY(QColor warn READ warn CONSTANT)
    Q_PROPERTY(QColor danger READ danger CONSTANT)
    Q_PROPERTY(QColor muted READ muted CONSTANT)
    Q_PROPERTY(QColor info READ info CONSTANT)
    Q_PROPERTY(brevon::app::theme::Gradient* brandGradient READ brandGradient CONSTANT)
    Q_PROPERTY(brevon::app::theme::Gradient* actionGradient READ actionGradient CONSTANT)
    Q_PROPERTY(brevon::app::theme::Gradient* stripeGradient READ stripeGradient CONSTANT)
    Q_PROPERTY(brevon::app::theme::Gradient* tintGradient READ tintGradient CONSTANT)
    Q_PROPERTY(brevon::app::theme::Gradient* washGradient READ washGradient CONSTANT)
    // The names of the seventeen colours, in the palette's order (for galleries and tests).
    Q_PROPERTY(QStringList colourNames READ colourNames CONSTANT)
    Q_PROPERTY(QStringList gradientNames READ gradientNames CONSTANT)

public:
    explicit PaletteObject(QObject* parent = nullptr);

    QColor ink() const { return colours().ink; }
    QColor inkSecondary() const { return colours().inkSecondary; }
    QColor slate() const { return colours().slate; }
    QColor hairline() const { return colours().hairline; }
    QColor surface() const { return colours().surface; }
    QColor page() const { return colours().page; }
    QColor tealLight() const { return colours().tealLight; }
    QColor teal() const { return colours().teal; }
    QColor tealDeep() const { return colours().tealDeep; }
    QColor mint() const { return colours().mint; }
    QColor blush() const { return colours().blush; }
    QColor azure() const { return colours().azure; }
    QColor ok() const { return colours().ok; }
    QColor warn() const { return colours().warn; }
    QColor danger() const { return colours().danger; }
    QColor muted() const { return colours().muted; }
    QColor info() const { return colours().info; }
    Gradient* brandGradient() const { return brand_; }
    Gradient* actionGradient() const { return action_; }
    Gradient* stripeGradient() const { return stripe_; }
    Gradient* tintGradient() const { return tint_; }
    Gradient* washGradient() const { return wash_; }
    QStringList colourNames() const;
    QStringList gradientNames() const;

    Q_INVOKABLE QColor withOpacity(const QColor& color, double opacity) const;
    Q_INVOKABLE QColor pillForeground(const QString& kind) const;
    Q_INVOKABLE QColor pillFill(const QString& kind) const;
    Q_INVOKABLE QColor bannerAccent(const QString& kind) const;
    Q_INVOKABLE QColor bannerFill(const QString& kind) const;
    Q_INVOKABLE QColor bannerBorder(const QString& kind) const;

private:
    Gradient* brand_;
    Gradient* action_;
    Gradient* stripe_;
    Gradient* tint_;
    Gradient* wash_;
};

}  // namespace brevon::app::theme
