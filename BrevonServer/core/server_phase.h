#pragma once

// The app's view of the daemon: a plain value that views receive by copy. In QML a phase reads as an object
// with `name` (the case name: "error", "unknown", ...), `message` (the error's text, empty otherwise) and
// `label` (its one display text).

#include <QMetaType>
#include <QObject>
#include <QString>
#include <optional>

namespace brevon::app {

class ServerPhase {
    Q_GADGET
    Q_PROPERTY(QString name READ name CONSTANT)
    Q_PROPERTY(QString message READ message CONSTANT)
    Q_PROPERTY(QString label READ label CONSTANT)

public:
    enum class Kind { error, unknown, probing, stopped, running, unauthenticated };
    Q_ENUM(Kind)

    ServerPhase() = default;
    explicit ServerPhase(Kind kind) : kind_(kind) {}
    static ServerPhase error(QString message) {
        ServerPhase phase(Kind::error);
        phase.message_ = std::move(message);
        return phase;
    }
    // The phase of a case name; nothing for another name. Only `error` keeps the message.
    static std::optional<ServerPhase> named(const QString& name, const QString& message = {});

    Kind kind() const { return kind_; }
    QString name() const;
    QString message() const { return message_; }
    // "Unknown", "Checking…", "Stopped", "Running", "Admin password required", "Error: <message>".
    QString label() const;

    bool operator==(const ServerPhase&) const = default;

private:
    Kind kind_ = Kind::unknown;
    QString message_;
};

}  // namespace brevon::app

Q_DECLARE_METATYPE(brevon::app::ServerPhase)
