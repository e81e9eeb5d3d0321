/*
 * Draws vector outlines as Qt Quick items, filled with colours and gradients and with a blurred
 * shadow beneath. PathItem paints the path its subclass returns from outline() and strokes the one
 * from borderLine(); ShapeItem supplies smoothed rounded rectangles and GradientTextItem supplies
 * glyph outlines. Setters and watched gradients end in changed(), which refreshes the shadow,
 * schedules a repaint and emits a signal. The shadow layer keeps its blurred image until refresh()
 * drops it, so a change to the outline or the shadow must reach refresh() through changed() or
 * geometryChange().
 */
#include "BrevonServer/Theme/shapes.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QQuickWindow>
#include <algorithm>
#include <cmath>
#include <numbers>

namespace brevon::app::theme {
namespace {

// How far past the radius a corner's curve reaches along each side, as a share of the radius.
constexpr qreal kCornerSmoothing = 0.6;

// A Gaussian's standard deviation for a shadow's blur radius (the radius spans two deviations).
qreal sigmaForBlur(qreal blur) { return blur / 2; }

}  // namespace

// Builds a closed, clockwise path whose corners ease into the sides instead of starting as a bare
// arc. An empty rectangle gives an empty path, a radius of zero or less gives a plain rectangle,
// and a radius too large is cut to half the shorter side. For 100 by 40 with radius 10, smoothing
// is 0.6, so each corner takes up 16 along its sides.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius) {
    QPainterPath path;
    if (rect.width() <= 0 || rect.height() <= 0) return path;
    const qreal maxRadius = std::min(rect.width(), rect.height()) / 2;
    const qreal r = std::clamp(radius, 0.0, maxRadius);
    if (r <= 0) {
        path.addRect(rect);
        return path;
    }
    // Corner geometry in corner-local coordinates: the corner point at the origin, u along the side the path
    // arrives on (pointing away from the corner), v along the side it leaves on. The circle of radius r sits at
    // (r, r); the arc keeps the middle of the quarter and cubics join it to the sides with matching tangents.
    const qreal smoothing = std::clamp(maxRadius / r - 1, 0.0, kCornerSmoothing);
    // Smoothing is limited by the space left, so reach can't exceed maxRadius and neighbouring
    // corners don't overlap. At radius 20 on a side of 40, smoothing drops to 0 and the corner is
    // a plain quarter circle.
    const qreal reach = (1 + smoothing) * r;
    const qreal alpha = smoothing * std::numbers::pi / 4;
    const qreal arcU = r * (1 - std::sin(alpha));
    const qreal arcV = r * (1 - std::cos(alpha));
    // Distance along the side from below the arc's start to where the arc's tangent meets the
    // side. With alpha at 0 the division would be 0 / 0, hence the guard.
    const qreal run = alpha > 0 ? arcV / std::tan(alpha) : 0;
    // Splits what is left of the reach into equal steps for the control points. With radius 10 and
    // reach 16, arcU is about 5.46 and run 2.14, so third is 2.8 and the cubic's points on the
    // side lie at 16, 10.4 and 7.6.
    const qreal third = (reach - run - arcU) / 3;

    struct Corner {
        QPointF at, u, v;
    };
    // Clockwise order matters: each corner begins on the side where the previous one ended, and
    // the top left corner finishes at the path's starting point.
    const Corner corners[] = {
        {rect.topRight(), {-1, 0}, {0, 1}},
        {rect.bottomRight(), {0, -1}, {-1, 0}},
        {rect.bottomLeft(), {1, 0}, {0, -1}},
        {rect.topLeft(), {0, 1}, {1, 0}},
    };
    // psi is the angle along the quarter: 0 gives (r, 0) on the arriving side and a quarter turn
    // gives (0, r) on the leaving side. arcSlope is the derivative, which sets the direction and
    // length of the handles below.
    const auto arcPoint = [&](qreal psi) { return QPointF(r - r * std::sin(psi), r - r * std::cos(psi)); };
    const auto arcSlope = [&](qreal psi) { return QPointF(-r * std::cos(psi), r * std::sin(psi)); };

    path.moveTo(rect.left() + reach, rect.top());
    for (const Corner& corner : corners) {
        const auto map = [&](QPointF local) { return corner.at + corner.u * local.x() + corner.v * local.y(); };
        // Swapping u and v reflects a point across the corner's diagonal, so the leaving curve is
        // the arriving one run backwards.
        const auto mirrored = [&](QPointF local) { return map({local.y(), local.x()}); };
        path.lineTo(map({reach, 0}));
        if (alpha > 0) {
            path.cubicTo(map({reach - 2 * third, 0}), map({arcU + run, 0}), map({arcU, arcV}));
        }
        const qreal from = alpha;
        const qreal to = std::numbers::pi / 2 - alpha;
        // The usual handle length for a cubic that approximates a circular arc. A full quarter
        // (alpha 0) gives about 0.552; at 0.6 smoothing the arc spans 36 degrees and gives about
        // 0.211.
        const qreal handle = 4.0 / 3.0 * std::tan((to - from) / 4);
        path.cubicTo(map(arcPoint(from) + arcSlope(from) * handle), map(arcPoint(to) - arcSlope(to) * handle),
                     map(arcPoint(to)));
        if (alpha > 0) {
            path.cubicTo(mirrored({arcU + run, 0}), mirrored({reach - 2 * third, 0}), mirrored({reach, 0}));
        }
    }
    path.closeSubpath();
    return path;
}

// Blurs with one horizontal and one vertical pass, which gives the same result as a square kernel
// at far less cost. Working on premultiplied pixels keeps the colour of transparent pixels from
// bleeding into the edges. A sigma of 0.05 or less returns the converted image unblurred.
QImage gaussianBlurred(const QImage& source, qreal sigma) {
    QImage image = source.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    if (sigma <= 0.05) return image;
    // Beyond three deviations the weights are negligible. A sigma of 2 gives radius 6 and 13
    // weights.
    const int radius = int(std::ceil(3 * sigma));
    std::vector<float> kernel(size_t(2 * radius + 1));
    float total = 0;
    for (int i = -radius; i <= radius; ++i) {
        kernel[size_t(i + radius)] = float(std::exp(-(i * i) / (2 * sigma * sigma)));
        total += kernel[size_t(i + radius)];
    }
    // Weights that sum to 1 keep evenly coloured areas at their strength. Near the image's border
    // the skipped pixels aren't compensated for, so the result fades there.
    for (float& weight : kernel) weight /= total;

    const int width = image.width();
    const int height = image.height();
    // Floats carry the fractions from one pass to the next, so values are rounded only once, at
    // the end.
    std::vector<float> buffer(size_t(width) * size_t(height) * 4);
    // Horizontal pass into the float buffer, vertical pass back into the image; outside pixels are clear.
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (int k = -radius; k <= radius; ++k) {
                const int sx = x + k;
                if (sx < 0 || sx >= width) continue;
                const QRgb pixel = row[sx];
                const float w = kernel[size_t(k + radius)];
                sum[0] += w * float(qAlpha(pixel));
                sum[1] += w * float(qRed(pixel));
                sum[2] += w * float(qGreen(pixel));
                sum[3] += w * float(qBlue(pixel));
            }
            std::copy(sum, sum + 4, buffer.begin() + (ptrdiff_t(y) * width + x) * 4);
        }
    }
    for (int y = 0; y < height; ++y) {
        // The non-const scanLine() detaches the image, so the caller's source stays unchanged even
        // when the conversion above merely shared its data.
        auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < width; ++x) {
            float sum[4] = {0, 0, 0, 0};
            for (int k = -radius; k <= radius; ++k) {
                const int sy = y + k;
                if (sy < 0 || sy >= height) continue;
                const float w = kernel[size_t(k + radius)];
                const float* in = &buffer[(size_t(sy) * size_t(width) + size_t(x)) * 4];
                for (int c = 0; c < 4; ++c) sum[c] += w * in[c];
            }
            const auto channel = [&](int c) { return std::clamp(int(std::lround(sum[c])), 0, 255); };
            const int alpha = channel(0);
            // A premultiplied colour channel may not exceed its alpha. Each channel is rounded
            // separately, so min() catches one that lands a step above.
            row[x] =
                qRgba(std::min(channel(1), alpha), std::min(channel(2), alpha), std::min(channel(3), alpha), alpha);
        }
    }
    return image;
}

// The blurred silhouette of its owner's outline, drawn below the owner (z -1) and offset by the shadow's
// offset; its margin holds the blur's extent.
class ShadowLayer : public QQuickPaintedItem {
public:
    // Being a child item, the layer moves with its owner and is deleted with it, which is why a
    // plain pointer back is enough.
    explicit ShadowLayer(PathItem* owner) : QQuickPaintedItem(owner), owner_(owner) {
        setZ(-1);
        setAntialiasing(true);
    }

    // Recomputes visibility, position and size from the owner. A blur of 12 has sigma 6 and margin
    // 19, so a 100 by 40 owner with a vertical offset of 4 puts the layer at (-19, -15) with size
    // 138 by 78. While hidden, the old geometry is left alone, since the next visible refresh sets
    // it again.
    void refresh() {
        const bool shown = owner_->shadowColor().alpha() > 0 && owner_->width() > 0 && owner_->height() > 0;
        setVisible(shown);
        if (!shown) return;
        const qreal margin = std::ceil(3 * sigmaForBlur(owner_->shadowBlur())) + 1;
        margin_ = margin;
        setPosition({owner_->shadowOffsetX() - margin, owner_->shadowOffsetY() - margin});
        setSize({owner_->width() + 2 * margin, owner_->height() + 2 * margin});
        // The size check in paint() can't notice a new colour or outline, so the cache is emptied
        // here.
        cache_ = QImage();
        update();
    }

    void paint(QPainter* painter) override {
        const qreal ratio = window() ? window()->effectiveDevicePixelRatio() : 1.0;
        const QSize pixels(int(std::ceil(width() * ratio)), int(std::ceil(height() * ratio)));
        // An emptied cache has size 0 by 0 and fails this test, as does one made for another
        // device pixel ratio. Otherwise repaints reuse the blurred image.
        if (cache_.size() != pixels) {
            QImage silhouette(pixels, QImage::Format_ARGB32_Premultiplied);
            silhouette.fill(Qt::transparent);
            {
                // The inner block ends this painter before the image is read for blurring.
                QPainter shape(&silhouette);
                shape.setRenderHint(QPainter::Antialiasing);
                shape.scale(ratio, ratio);
                // The translation comes after the scale, so the margin is in item units: 19 at a
                // ratio of 2 moves the shape by 38 pixels.
                shape.translate(margin_, margin_);
                shape.fillPath(owner_->outline(), owner_->shadowColor());
            }
            // The blur runs on device pixels, so sigma grows with the ratio. Setting the ratio on
            // the result then makes it draw at the item's own size.
            cache_ = gaussianBlurred(silhouette, sigmaForBlur(owner_->shadowBlur()) * ratio);
            cache_.setDevicePixelRatio(ratio);
        }
        painter->drawImage(QPointF(0, 0), cache_);
    }

private:
    PathItem* owner_;
    qreal margin_ = 0;
    QImage cache_;
};

PathItem::PathItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // The layer stays hidden until changed() or geometryChange() calls refresh() and finds a
    // visible shadow colour and a size.
    shadow_ = new ShadowLayer(this);
    shadow_->setVisible(false);
}

PathItem::~PathItem() = default;

// Paints from the bottom up: colour, gradient, overlays in list order, then the bar across the
// top. An empty outline skips everything, the border included.
void PathItem::paint(QPainter* painter) {
    const QRectF bounds(0, 0, width(), height());
    const QPainterPath shape = outline();
    if (shape.isEmpty()) return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->save();
    // The clip gives the bar, a plain rectangle, the rounded corners of the shape.
    painter->setClipPath(shape);
    if (color_.alpha() > 0) painter->fillPath(shape, color_);
    if (gradient_) painter->fillPath(shape, gradient_->definition().over(bounds));
    for (const auto& overlay : overlays_) {
        if (overlay) painter->fillPath(shape, overlay->definition().over(bounds));
    }
    if (barHeight_ > 0 && barGradient_) {
        // The bar's gradient is stretched over the bar itself, not over the whole item.
        const QRectF bar(0, 0, width(), barHeight_);
        painter->fillRect(bar, barGradient_->definition().over(bar));
    }
    // The clip is lifted before the border is drawn, since a stroke that straddles the outline, as
    // for text, would lose its outer half.
    painter->restore();
    if (borderWidth_ > 0 && borderColor_.alpha() > 0) {
        QPen pen(borderColor_, borderWidth_, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        if (dashPattern_.size() >= 2) {
            QVector<qreal> pattern;
            // Qt measures dashes in pen widths, so lengths are divided by the width: 6 and 4 with
            // a border of 2 become 3 and 2. The check on borderWidth_ above also rules out
            // dividing by zero.
            for (qreal length : dashPattern_) pattern.append(length / borderWidth_);
            pen.setDashPattern(pattern);
            pen.setDashOffset(0);
        }
        painter->strokePath(borderLine(borderWidth_), pen);
    }
}

QQmlListProperty<Gradient> PathItem::overlays() {
    return {this,
            nullptr,
            &PathItem::appendOverlay,
            &PathItem::overlayCount,
            &PathItem::overlayAt,
            &PathItem::clearOverlays};
}

// The list callbacks are static, so the item comes from list->object. A null gradient is stored as
// well, and paint() skips it.
void PathItem::appendOverlay(QQmlListProperty<Gradient>* list, Gradient* gradient) {
    auto* item = static_cast<PathItem*>(list->object);
    item->overlays_.append(gradient);
    item->watch(gradient);
    item->changed();
}

qsizetype PathItem::overlayCount(QQmlListProperty<Gradient>* list) {
    return static_cast<PathItem*>(list->object)->overlays_.size();
}

Gradient* PathItem::overlayAt(QQmlListProperty<Gradient>* list, qsizetype index) {
    return static_cast<PathItem*>(list->object)->overlays_.value(index);
}

void PathItem::clearOverlays(QQmlListProperty<Gradient>* list) {
    auto* item = static_cast<PathItem*>(list->object);
    item->overlays_.clear();
    item->changed();
}

void PathItem::watch(Gradient* gradient) {
    // The unique connection means a gradient used both as fill and as overlay triggers one repaint
    // per change, not two.
    if (gradient) connect(gradient, &Gradient::changed, this, &PathItem::changed, Qt::UniqueConnection);
}

// The common end of the setters, which must store the new value first because refresh() reads it
// back from the item.
void PathItem::changed() {
    shadow_->refresh();
    update();
    Q_EMIT appearanceChanged();
}

void PathItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // A move alone changes neither the outline nor the shadow, so the costly blur is redone only
    // for a new size.
    if (newGeometry.size() != oldGeometry.size()) {
        shadow_->refresh();
        update();
    }
}

void PathItem::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    changed();
}

// Null is accepted and removes the gradient layer: watch() ignores it and paint() tests for it.
void PathItem::setGradient(Gradient* gradient) {
    if (gradient == gradient_) return;
    gradient_ = gradient;
    watch(gradient);
    changed();
}

void PathItem::setBarHeight(qreal height) {
    if (height == barHeight_) return;
    barHeight_ = height;
    changed();
}

void PathItem::setBarGradient(Gradient* gradient) {
    if (gradient == barGradient_) return;
    barGradient_ = gradient;
    watch(gradient);
    changed();
}

void PathItem::setBorderColor(const QColor& color) {
    if (color == borderColor_) return;
    borderColor_ = color;
    changed();
}

void PathItem::setBorderWidth(qreal width) {
    if (width == borderWidth_) return;
    // Negative widths are stored as 0, which turns the border off.
    borderWidth_ = std::max<qreal>(width, 0);
    changed();
}

void PathItem::setDashPattern(const QVector<qreal>& pattern) {
    if (pattern == dashPattern_) return;
    dashPattern_ = pattern;
    changed();
}

QVariantList PathItem::dashPatternList() const {
    QVariantList list;
    for (qreal length : dashPattern_) list.append(length);
    return list;
}

void PathItem::setDashPatternList(const QVariantList& pattern) {
    QVector<qreal> lengths;
    for (const auto& value : pattern) lengths.append(value.toDouble());
    setDashPattern(lengths);
}

void PathItem::setShadowColor(const QColor& color) {
    if (color == shadowColor_) return;
    shadowColor_ = color;
    changed();
}

void PathItem::setShadowBlur(qreal blur) {
    if (blur == shadowBlur_) return;
    shadowBlur_ = std::max<qreal>(blur, 0);
    changed();
}

void PathItem::setShadowOffsetX(qreal offset) {
    if (offset == shadowOffsetX_) return;
    shadowOffsetX_ = offset;
    changed();
}

void PathItem::setShadowOffsetY(qreal offset) {
    if (offset == shadowOffsetY_) return;
    shadowOffsetY_ = offset;
    changed();
}

ShapeItem::ShapeItem(QQuickItem* parent) : PathItem(parent) {}

// With capsule set, radius_ is ignored but kept, so switching capsule off brings the earlier
// corners back.
qreal ShapeItem::effectiveRadius(const QRectF& rect) const {
    return capsule_ ? std::min(rect.width(), rect.height()) / 2 : radius_;
}

QPainterPath ShapeItem::outline() const {
    const QRectF rect(0, 0, width(), height());
    return continuousRoundedRect(rect, effectiveRadius(rect));
}

// A stroke is centred on its path, so the path is moved inwards by half the width to keep the
// border inside the item. With width 2 and radius 10 the path is inset by 1 with radius 9, and the
// stroke covers the outermost 2 units. A border wider than the item leaves an empty rectangle and
// no stroke.
QPainterPath ShapeItem::borderLine(qreal lineWidth) const {
    const qreal inset = lineWidth / 2;
    const QRectF rect = QRectF(0, 0, width(), height()).adjusted(inset, inset, -inset, -inset);
    const qreal radius = capsule_ ? std::min(rect.width(), rect.height()) / 2 : std::max<qreal>(radius_ - inset, 0);
    return continuousRoundedRect(rect, radius);
}

void ShapeItem::setRadius(qreal radius) {
    if (radius == radius_) return;
    radius_ = radius;
    Q_EMIT radiusChanged();
    changed();
}

void ShapeItem::setCapsule(bool capsule) {
    if (capsule == capsule_) return;
    capsule_ = capsule;
    // Capsule mode changes the effective radius, so it shares the radius signal.
    Q_EMIT radiusChanged();
    changed();
}

GradientTextItem::GradientTextItem(QQuickItem* parent) : PathItem(parent) {}

// Turns the text into glyph outlines centred in the item, so fills, gradients and the shadow
// follow the letters. addText() expects the baseline, hence the ascent: with height 40, line
// height 20 and ascent 15, y is 10 + 15 = 25.
QPainterPath GradientTextItem::outline() const {
    QPainterPath path;
    if (text_.isEmpty()) return path;
    const QFontMetricsF metrics(font_);
    const qreal x = (width() - metrics.horizontalAdvance(text_)) / 2;
    const qreal y = (height() - metrics.height()) / 2 + metrics.ascent();
    path.addText(QPointF(x, y), font_, text_);
    return path;
}

// The width is ignored because glyphs aren't inset, so half of the stroke falls outside the
// letters.
QPainterPath GradientTextItem::borderLine(qreal) const { return outline(); }

void GradientTextItem::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    relayout();
}

void GradientTextItem::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    relayout();
}

// Runs for text and font changes alike, so textChanged is emitted for both. The call to changed()
// is needed even though a new implicit size may resize the item, because different text can
// measure the same and would otherwise not be redrawn.
void GradientTextItem::relayout() {
    const QFontMetricsF metrics(font_);
    setImplicitSize(metrics.horizontalAdvance(text_), metrics.height());
    Q_EMIT textChanged();
    changed();
}

}  // namespace brevon::app::theme
