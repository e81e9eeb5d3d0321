/*
 * Holds gradients in unit coordinates and lays them over real rectangles for painting. The QML
 * type keeps the colours and locations as they were written and rebuilds its stops from both after
 * each write, while the end points live directly in the definition. Objects built from a ready
 * definition are sealed and refuse changes.
 */
#include "BrevonServer/Theme/gradient.h"

#include <QDebug>

namespace brevon::app::theme {

GradientDefinition GradientDefinition::evenly(const QVector<QColor>& colours, QPointF start, QPointF end) {
    GradientDefinition definition;
    definition.start = start;
    definition.end = end;
    const qsizetype n = colours.size();
    for (qsizetype i = 0; i < n; ++i) {
        // Three colours land at 0, 0.5 and 1. A single colour is put at 0, since i / (n - 1) would
        // divide zero by zero.
        definition.stops.append({n == 1 ? 0.0 : double(i) / double(n - 1), colours[i]});
    }
    return definition;
}

QLinearGradient GradientDefinition::over(const QRectF& rect) const {
    const auto map = [&](QPointF unit) {
        // For a rectangle at (10, 20) of 200 by 100, the unit point (0, 0.3) maps to (10, 50).
        return QPointF(rect.left() + unit.x() * rect.width(), rect.top() + unit.y() * rect.height());
    };
    QLinearGradient gradient(map(start), map(end));
    gradient.setStops(stops);
    gradient.setInterpolationMode(QGradient::ColorInterpolation);
    return gradient;
}

Gradient::Gradient(QObject* parent) : QObject(parent) {}

Gradient::Gradient(const GradientDefinition& definition, QObject* parent)
    : QObject(parent), definition_(definition), sealed_(true) {
    // The stops are split into the two lists so that QML can read the colours and locations of a
    // sealed gradient too.
    for (const auto& stop : definition.stops) {
        colours_.append(stop.second);
        locations_.append(stop.first);
    }
}

QVariantList Gradient::colors() const {
    QVariantList list;
    for (const auto& colour : colours_) list.append(colour);
    return list;
}

QVariantList Gradient::locations() const {
    QVariantList list;
    for (double location : locations_) list.append(location);
    return list;
}

// Each setter asks this first, so a refused write alters nothing and emits no signal.
bool Gradient::refuseWhenSealed(const char* property) const {
    if (sealed_) qWarning("BVGradient: the palette's gradients are fixed; '%s' was not changed", property);
    return sealed_;
}

void Gradient::setColors(const QVariantList& colours) {
    if (refuseWhenSealed("colors")) return;
    colours_.clear();
    for (const auto& value : colours) colours_.append(value.value<QColor>());
    // Recomputes the stops from the new colours and current locations; the end points carry over.
    definition_ = definition();
    Q_EMIT changed();
}

void Gradient::setLocations(const QVariantList& locations) {
    if (refuseWhenSealed("locations")) return;
    locations_.clear();
    for (const auto& value : locations) locations_.append(value.toDouble());
    definition_ = definition();
    Q_EMIT changed();
}

void Gradient::setStart(QPointF point) {
    if (refuseWhenSealed("start")) return;
    definition_.start = point;
    Q_EMIT changed();
}

void Gradient::setEnd(QPointF point) {
    if (refuseWhenSealed("end")) return;
    definition_.end = point;
    Q_EMIT changed();
}

GradientDefinition Gradient::definition() const {
    if (sealed_) return definition_;
    GradientDefinition definition = GradientDefinition::evenly(colours_, definition_.start, definition_.end);
    // Locations count only when there is one for each colour, and are clamped, so 1.2 becomes 1.
    // Since colours and locations are set separately, the counts can differ between two writes;
    // the even spacing then stands in.
    if (locations_.size() == colours_.size()) {
        for (qsizetype i = 0; i < colours_.size(); ++i) definition.stops[i].first = std::clamp(locations_[i], 0.0, 1.0);
    } else if (!locations_.isEmpty()) {
        qWarning("BVGradient: %lld locations for %lld colours; the colours are spaced evenly",
                 static_cast<long long>(locations_.size()), static_cast<long long>(colours_.size()));
    }
    return definition;
}

}  // namespace brevon::app::theme
