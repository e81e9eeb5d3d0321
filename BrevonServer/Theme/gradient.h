#pragma once

// Linear gradients with their end points as unit points of the filled rectangle: (0, 0) is the top-leading
// corner, (1, 1) the bottom-trailing one, so (0, 0.3) to (1, 0.7) runs across a shape of any size.

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QGradientStops>
#include <QLinearGradient>
#include <QObject>
#include <QPointF>
#include <QRectF>
#include <QVariantList>

namespace brevon::app::theme {

struct GradientDefinition {
    QGradientStops stops;
    QPointF start;
    QPointF end;

    // Colours at even spacing from the first to the last stop.
    static GradientDefinition evenly(const QVector<QColor>& colours, QPointF start, QPointF end);
    // The gradient laid over `rect`: the unit points mapped into it. Interpolation is premultiplied, so a
    // stop of a colour at opacity 0 fades without darkening.
    QLinearGradient over(const QRectF& rect) const;
};

// QML value of a gradient: `colors` (list of colours), optional `locations` (list of numbers in 0..1, one per
// colour; empty means evenly spaced), `start` and `end` unit points. The palette's gradients are sealed: a
// write to them is refused with a warning.
class Gradient : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(BVGradient)
    Q_PROPERTY(QVariantList colors READ colors WRITE setColors NOTIFY changed)
    Q_PROPERTY(QVariantList locations READ locations WRITE setLocations NOTIFY changed)
    Q_PROPERTY(QPointF start READ start WRITE setStart NOTIFY changed)
    Q_PROPERTY(QPointF end READ end WRITE setEnd NOTIFY changed)

public:
    explicit Gradient(QObject* parent = nullptr);
    Gradient(const GradientDefinition& definition, QObject* parent);

    QVariantList colors() const;
    QVariantList locations() const;
    QPointF start() const { return definition_.start; }
    QPointF end() const { return definition_.end; }
    void setColors(const QVariantList& colours);
    void setLocations(const QVariantList& locations);
    void setStart(QPointF point);
    void setEnd(QPointF point);

    // The stops as set: every colour at its location (or evenly spaced when no locations match the colours).
    GradientDefinition definition() const;

Q_SIGNALS:
    void changed();

private:
    bool refuseWhenSealed(const char* property) const;

    GradientDefinition definition_;
    QVector<QColor> colours_;
    QVector<double> locations_;
    bool sealed_ = false;
};

}  // namespace brevon::app::theme
