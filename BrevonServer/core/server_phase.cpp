/*
 * Maps phases to and from text through Qt's meta-enum of Kind. The enumerator spellings are
 * therefore the names that named() accepts and QML reads, and renaming one changes both.
 */
#include "BrevonServer/core/server_phase.h"

#include <QMetaEnum>

namespace brevon::app {

std::optional<ServerPhase> ServerPhase::named(const QString& name, const QString& message) {
    bool ok = false;
    const int value = QMetaEnum::fromType<Kind>().keyToValue(name.toLatin1().constData(), &ok);
    // The returned value means nothing for an unknown name, so `ok` is checked before the cast.
    if (!ok) return std::nullopt;
    const auto kind = static_cast<Kind>(value);
    return kind == Kind::error ? error(message) : ServerPhase(kind);
}

QString ServerPhase::name() const { return QString::fromLatin1(QMetaEnum::fromType<Kind>().valueToKey(int(kind_))); }

QString ServerPhase::label() const {
    switch (kind_) {
        case Kind::unknown:
            return QStringLiteral("Unknown");
        case Kind::probing:
            return QStringLiteral("Checking\u2026");
        case Kind::stopped:
            return QStringLiteral("Stopped");
        case Kind::running:
            return QStringLiteral("Running");
        case Kind::unauthenticated:
            return QStringLiteral("Admin password required");
        case Kind::error:
            return QStringLiteral("Error: ") + message_;
    }
    // Reached only if kind_ holds a value outside the enumerators.
    return QStringLiteral("Unknown");
}

}  // namespace brevon::app
