#pragma once

// The Network tab's controller: the working copy of the daemon's network preferences (loaded when the view
// shows, edited by the LAN switch and the fields, sent by "Save changes" with the two editors' lines) and
// the exposure map drawn from it. The daemon applies saved preferences at its next start; the tab checks
// nothing itself, a refusal comes back as the admin client's error.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>
#include <vector>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

class NetworkTabController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY preferencesChanged)
    Q_PROPERTY(bool lanEnabled READ lanEnabled WRITE setLanEnabled NOTIFY preferencesChanged)
    Q_PROPERTY(QString bindHost READ bindHost WRITE setBindHost NOTIFY preferencesChanged)
    // The port as plain decimal digits; a text that is not a whole number leaves the port as it was.
    Q_PROPERTY(QString portText READ portText WRITE setPortText NOTIFY preferencesChanged)
    // Empty for an absent name; an empty entry stores an absent name.
    Q_PROPERTY(QString mdnsName READ mdnsName WRITE setMdnsName NOTIFY preferencesChanged)
    Q_PROPERTY(QString corsText READ corsText WRITE setCorsText NOTIFY editorsChanged)
    Q_PROPERTY(QString allowlistText READ allowlistText WRITE setAllowlistText NOTIFY editorsChanged)
    // The two exposure-map nodes, each {icon, head, title, detail, isActive}.
    Q_PROPERTY(QVariantList mapNodes READ mapNodes NOTIFY preferencesChanged)
    Q_PROPERTY(QString mdnsHelp READ mdnsHelp CONSTANT)

public:
    using TabController::TabController;

    bool loaded() const { return prefs_.has_value(); }
    bool lanEnabled() const { return prefs_ && prefs_->lanEnabled; }
    // On: bindHost "0.0.0.0"; off: "127.0.0.1". The other fields stay.
    void setLanEnabled(bool on);
    QString bindHost() const { return prefs_ ? QString::fromStdString(prefs_->bindHost) : QString(); }
    void setBindHost(const QString& host);
    QString portText() const { return prefs_ ? portNumberText(prefs_->bindPort) : QString(); }
    void setPortText(const QString& text);
    QString mdnsName() const;
    void setMdnsName(const QString& name);
    const QString& corsText() const { return corsText_; }
    void setCorsText(const QString& text);
    const QString& allowlistText() const { return allowlistText_; }
    void setAllowlistText(const QString& text);
    QVariantList mapNodes() const;
    const std::optional<ClientNetworkPreferences>& preferences() const { return prefs_; }

    // The machine's host name as the network names it.
    static QString hostName();
    static QString portNumberText(std::int64_t port);
    // The editor's entries: split at line feeds, spaces and tabs trimmed from each line, empty lines dropped,
    // order kept.
    static std::vector<std::string> editorLines(const QString& text);
    // The entries one per line.
    static QString editorText(const std::vector<std::string>& entries);
    static QVariantList mapNodes(const ClientNetworkPreferences& prefs, const QString& hostName);
    static QString mdnsHelp();

    // Each starts its task and returns at once.
    Q_INVOKABLE void load();
    Q_INVOKABLE void save();

Q_SIGNALS:
    void preferencesChanged();
    void editorsChanged();

private:
    static QCoro::Task<void> loading(QPointer<NetworkTabController> self);
    static QCoro::Task<void> saving(QPointer<NetworkTabController> self, ClientNetworkPreferences prefs);

    std::optional<ClientNetworkPreferences> prefs_;
    QString corsText_;
    QString allowlistText_;
};

}  // namespace brevon::app
