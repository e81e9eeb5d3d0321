#include "BrevonServer/Theme/gradient.h"

#include <QDebug>

namespace brevon::app::theme {

GradientSpec GradientSpec::evenly(const QVector<QColor>& colours, QPointF start, QPointF end) {
    GradientSpec spec;
    spec.start = start;
    spec.end = end;
    const qsizetype n = colours.size();
    for (qsizetype i = 0; i < n; ++i) {
        spec.stops.append({n == 1 ? 0.0 : double(i) / double(n - 1), colours[i]});
    }
    return spec;
}

QLinearGradient GradientSpec::over(const QRectF& rect) const {
    const auto map = [&](QPointF unit) {
        return QPointF(rect.left() + unit.x() * rect.width(), rect.top() + unit.y() * rect.height());
    };
    QLinearGradient gradient(map(start), map(end));
    gradient.setStops(stops);
    gradient.setInterpolationMode(QGradient::ColorInterpolation);
    return gradient;
}

Gradient::Gradient(QObject* parent) : QObject(parent) {}

Gradient::Gradient(const GradientSpec& spec, QObject* parent) : QObject(parent), spec_(spec), sealed_(true) {
    for (const auto& stop : spec.stops) {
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

bool Gradient::refuseWhenSealed(const char* property) const {
    if (sealed_) qWarning("BVGradient: the palette's gradients are fixed; '%s' was not changed", property);
    return sealed_;
}

void Gradient::setColors(const QVariantList& colours) {
    if (refuseWhenSealed("colors")) return;
    colours_.clear();
    for (const auto& value : colours) colours_.append(value.value<QColor>());
    spec_ = spec();
    Q_EMIT changed();
}

void Gradient::setLocations(const QVariantList& locations) {
    if (refuseWhenSealed("locations")) return;
    locations_.clear();
    for (const auto& value : locations) locations_.append(value.toDouble());
    spec_ = spec();
    Q_EMIT changed();
}

void Gradient::setStart(QPointF point) {
    if (refuseWhenSealed("start")) return;
    spec_.start = point;
    Q_EMIT changed();
}

void Gradient::setEnd(QPointF point) {
    if (refuseWhenSealed("end")) return;
    spec_.end = point;
    Q_EMIT changed();
}

GradientSpec Gradient::spec() const {
    if (sealed_) return spec_;
    GradientSpec spec = GradientSpec::evenly(colours_, spec_.start, spec_.end);
    if (locations_.size() == colours_.size()) {
        for (qsizetype i = 0; i < colours_.size(); ++i) spec.stops[i].first = std::clamp(locations_[i], 0.0, 1.0);
    } else if (!locations_.isEmpty()) {
        qWarning("BVGradient: %lld locations for %lld colours; the colours are spaced evenly",
                 static_cast<long long>(locations_.size()), static_cast<long long>(colours_.size()));
    }
    return spec;
}

}  // namespace brevon::app::theme
