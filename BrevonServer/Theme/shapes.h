#pragma once

// The drawing primitives of the app's components, painted in C++ so that they look the same on every scene
// graph back end (the software one runs no shader effects): rounded rectangles and capsules with continuous
// corners, colour or gradient fills, borders inset by half their width with optional dashes, soft shadows
// blurred on the CPU, and gradient-filled text. All lengths are logical pixels (one design point each).

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QQmlListProperty>
#include <QQuickPaintedItem>
#include <QVariantList>
#include <QVector>

#include "BrevonServer/Theme/gradient.h"

namespace brevon::app::theme {

// A rounded rectangle whose corners blend into the sides along a curve (a cubic on each side of a shortened
// circular arc) instead of meeting them at a tangent point: the corner starts (1 + smoothing) × radius from
// the corner point. The radius is limited to half the shorter side, where the shape becomes a capsule.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);

// `image` (premultiplied) blurred with a Gaussian of standard deviation `sigma` device pixels.
QImage gaussianBlurred(const QImage& image, qreal sigma);

class ShadowLayer;

// A filled and bordered outline with an optional shadow. Layers, bottom first: the shadow (outside the item's
// bounds, on a child drawn below it), the fill colour, the gradient, the overlay gradients, the bar along the
// top edge, the border. Everything but the shadow is clipped to the outline.
class PathItem : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY appearanceChanged)
    Q_PROPERTY(brevon::app::theme::Gradient* gradient READ gradient WRITE setGradient NOTIFY appearanceChanged)
    Q_PROPERTY(QQmlListProperty<brevon::app::theme::Gradient> overlays READ overlays NOTIFY appearanceChanged)
    Q_PROPERTY(qreal barHeight READ barHeight WRITE setBarHeight NOTIFY appearanceChanged)
    Q_PROPERTY(brevon::app::theme::Gradient* barGradient READ barGradient WRITE setBarGradient NOTIFY appearanceChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY appearanceChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY appearanceChanged)
    // Lengths drawn and left out along the border, in pixels, starting at the outline's first point.
    Q_PROPERTY(QVariantList dashPattern READ dashPatternList WRITE setDashPatternList NOTIFY appearanceChanged)
    Q_PROPERTY(QColor shadowColor READ shadowColor WRITE setShadowColor NOTIFY appearanceChanged)
    Q_PROPERTY(qreal shadowBlur READ shadowBlur WRITE setShadowBlur NOTIFY appearanceChanged)
    Q_PROPERTY(qreal shadowOffsetX READ shadowOffsetX WRITE setShadowOffsetX NOTIFY appearanceChanged)
    Q_PROPERTY(qreal shadowOffsetY READ shadowOffsetY WRITE setShadowOffsetY NOTIFY appearanceChanged)

public:
    explicit PathItem(QQuickItem* parent = nullptr);
    ~PathItem() override;

    // The outline in item coordinates.
    virtual QPainterPath outline() const = 0;
    // The border's centre line: the outline inset by half of `width`.
    virtual QPainterPath borderLine(qreal width) const = 0;

    void paint(QPainter* painter) override;

    QColor color() const { return color_; }
    Gradient* gradient() const { return gradient_; }
    QQmlListProperty<Gradient> overlays();
    qreal barHeight() const { return barHeight_; }
    Gradient* barGradient() const { return barGradient_; }
    QColor borderColor() const { return borderColor_; }
    qreal borderWidth() const { return borderWidth_; }
    QVector<qreal> dashPattern() const { return dashPattern_; }
    QVariantList dashPatternList() const;
    QColor shadowColor() const { return shadowColor_; }
    qreal shadowBlur() const { return shadowBlur_; }
    qreal shadowOffsetX() const { return shadowOffsetX_; }
    qreal shadowOffsetY() const { return shadowOffsetY_; }
    void setColor(const QColor& color);
    void setGradient(Gradient* gradient);
    void setBarHeight(qreal height);
    void setBarGradient(Gradient* gradient);
    void setBorderColor(const QColor& color);
    void setBorderWidth(qreal width);
    void setDashPattern(const QVector<qreal>& pattern);
    void setDashPatternList(const QVariantList& pattern);
    void setShadowColor(const QColor& color);
    void setShadowBlur(qreal blur);
    void setShadowOffsetX(qreal offset);
    void setShadowOffsetY(qreal offset);

Q_SIGNALS:
    void appearanceChanged();

protected:
    // Redraws the item and its shadow after a change of outline or appearance.
    void changed();
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void watch(Gradient* gradient);
    static void appendOverlay(QQmlListProperty<Gradient>* list, Gradient* gradient);
    static qsizetype overlayCount(QQmlListProperty<Gradient>* list);
    static Gradient* overlayAt(QQmlListProperty<Gradient>* list, qsizetype index);
    static void clearOverlays(QQmlListProperty<Gradient>* list);

    QColor color_ = Qt::transparent;
    QPointer<Gradient> gradient_;
    QVector<QPointer<Gradient>> overlays_;
    qreal barHeight_ = 0;
    QPointer<Gradient> barGradient_;
    QColor borderColor_ = Qt::transparent;
    qreal borderWidth_ = 0;
    QVector<qreal> dashPattern_;
    QColor shadowColor_ = Qt::transparent;
    qreal shadowBlur_ = 0;
    qreal shadowOffsetX_ = 0;
    qreal shadowOffsetY_ = 0;
    ShadowLayer* shadow_ = nullptr;
};

// A rounded rectangle (`radius`) or, with `capsule`, a shape whose ends are half circles.
class ShapeItem : public PathItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(BVShape)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(bool capsule READ capsule WRITE setCapsule NOTIFY radiusChanged)

public:
    explicit ShapeItem(QQuickItem* parent = nullptr);

    QPainterPath outline() const override;
    QPainterPath borderLine(qreal width) const override;

    qreal radius() const { return radius_; }
    bool capsule() const { return capsule_; }
    void setRadius(qreal radius);
    void setCapsule(bool capsule);

Q_SIGNALS:
    void radiusChanged();

private:
    qreal effectiveRadius(const QRectF& rect) const;

    qreal radius_ = 0;
    bool capsule_ = false;
};

// One line of text drawn as an outline, so that it can be filled with a gradient and cast a shadow. The text's
// line box (ascent + descent by its advance) is centred in the item; that box is its implicit size.
class GradientTextItem : public PathItem {
    Q_OBJECT
    QML_NAMED_ELEMENT(BVGradientText)
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY textChanged)

public:
    explicit GradientTextItem(QQuickItem* parent = nullptr);

    QPainterPath outline() const override;
    QPainterPath borderLine(qreal width) const override;

    QString text() const { return text_; }
    QFont font() const { return font_; }
    void setText(const QString& text);
    void setFont(const QFont& font);

Q_SIGNALS:
    void textChanged();

private:
    void relayout();

    QString text_;
    QFont font_;
};

}  // namespace brevon::app::theme
