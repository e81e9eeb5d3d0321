/*
 * Keeps an editable copy of the daemon's network preferences and moves it to and from the admin
 * client. prefs_ is empty until a load succeeds, and until then its setters and save() do nothing.
 * The two list editors are held apart as raw text, so half-typed lines survive; save() parses them
 * into a copy of the preferences and sends that. The daemon's answer then replaces prefs_, so what
 * is shown afterwards is what it returned.
 */
#include "BrevonServer/ui/network_tab_controller.h"

#include <QSysInfo>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/platform_wording.h"

namespace brevon::app {

namespace {

// Spaces of every kind and tabs; line breaks are not trimmed (lines are split at line feeds before).
bool isTrimmed(QChar c) { return c == u'\t' || c.category() == QChar::Separator_Space; }

}  // namespace

void NetworkTabController::setLanEnabled(bool on) {
    const char* host = on ? "0.0.0.0" : "127.0.0.1";
    // Both fields are compared, not just the switch: if LAN is already on but the host was typed
    // by hand, switching on again still puts the host back to 0.0.0.0.
    if (!prefs_ || (prefs_->lanEnabled == on && prefs_->bindHost == host)) return;
    prefs_->lanEnabled = on;
    prefs_->bindHost = host;
    Q_EMIT preferencesChanged();
}

// Changes the host alone; lanEnabled keeps its value, and so does the exposure map, which follows
// that flag.
void NetworkTabController::setBindHost(const QString& host) {
    if (!prefs_ || host.toStdString() == prefs_->bindHost) return;
    prefs_->bindHost = host.toStdString();
    Q_EMIT preferencesChanged();
}

void NetworkTabController::setPortText(const QString& text) {
    if (!prefs_) return;
    bool whole = false;
    // Parsed as base 10, and the whole text must be a number: "8080" is stored, while "80a" and ""
    // leave the port alone and emit nothing. No port range is applied here, so 70000 is stored as
    // well.
    const qint64 port = text.toLongLong(&whole);
    if (!whole || port == prefs_->bindPort) return;
    prefs_->bindPort = port;
    Q_EMIT preferencesChanged();
}

QString NetworkTabController::mdnsName() const {
    return prefs_ && prefs_->mdnsName ? QString::fromStdString(*prefs_->mdnsName) : QString();
}

void NetworkTabController::setMdnsName(const QString& name) {
    // Compared through mdnsName(), which reads an absent name as empty, so clearing a field that
    // is already empty counts as no change.
    if (!prefs_ || name == mdnsName()) return;
    if (name.isEmpty()) {
        prefs_->mdnsName.reset();
    } else {
        prefs_->mdnsName = name.toStdString();
    }
    Q_EMIT preferencesChanged();
}

// Unlike the preference setters this works before a load, but a later successful load overwrites
// the text.
void NetworkTabController::setCorsText(const QString& text) {
    if (text == corsText_) return;
    corsText_ = text;
    Q_EMIT editorsChanged();
}

void NetworkTabController::setAllowlistText(const QString& text) {
    if (text == allowlistText_) return;
    allowlistText_ = text;
    Q_EMIT editorsChanged();
}

QVariantList NetworkTabController::mapNodes() const { return prefs_ ? mapNodes(*prefs_, hostName()) : QVariantList(); }

QString NetworkTabController::hostName() { return QSysInfo::machineHostName(); }

QString NetworkTabController::portNumberText(std::int64_t port) { return QString::number(port); }

std::vector<std::string> NetworkTabController::editorLines(const QString& text) {
    std::vector<std::string> entries;
    // The pieces are views into the caller's text, so nothing is copied until an entry is kept.
    // The text " a", an empty line and "b " give the two entries "a" and "b".
    for (const QStringView line : QStringView(text).split(u'\n')) {
        qsizetype begin = 0;
        qsizetype end = line.size();
        while (begin < end && isTrimmed(line[begin])) ++begin;
        while (end > begin && isTrimmed(line[end - 1])) --end;
        // Both trimming loops stop where begin meets end, so a line of blanks only has zero length
        // here and is dropped.
        if (end > begin) entries.push_back(line.sliced(begin, end - begin).toString().toStdString());
    }
    return entries;
}

QString NetworkTabController::editorText(const std::vector<std::string>& entries) {
    QStringList lines;
    for (const std::string& entry : entries) lines.append(QString::fromStdString(entry));
    return lines.join(u'\n');
}

QVariantList NetworkTabController::mapNodes(const ClientNetworkPreferences& prefs, const QString& hostName) {
    const auto node = [](const char16_t* icon, const QString& head, const QString& title, const QString& detail,
                         bool active) {
        return QVariantMap{{QStringLiteral("icon"), QString::fromUtf16(icon)},
                           {QStringLiteral("head"), head},
                           {QStringLiteral("title"), title},
                           {QStringLiteral("detail"), detail},
                           {QStringLiteral("isActive"), active}};
    };
    QVariantList nodes;
    nodes.append(node(u"cpu", platformText(u"This Mac"), QStringLiteral("Localhost"),
                      platformText(u"Apps on this Mac (127.0.0.1) can reach the server. Always on."), true));
    // The second node depends on lanEnabled and not on bindHost; the first is active in either
    // case.
    if (prefs.lanEnabled) {
        nodes.append(node(u"wifi", QStringLiteral("Your network"), QStringLiteral("LAN \u2014 Wi-Fi & Ethernet"),
                          QStringLiteral("Other devices on Wi-Fi can reach http://") + hostName + u':' +
                              portNumberText(prefs.bindPort),
                          true));
    } else {
        nodes.append(node(u"wifi", QStringLiteral("Your network"), QStringLiteral("LAN \u2014 disabled"),
                          QStringLiteral("Toggle below to expose the server to other machines on this network."),
                          false));
    }
    return nodes;
}

QString NetworkTabController::mdnsHelp() {
    return QStringLiteral(
        "Broadcast a friendly hostname like brevon-server.local so colleagues don't have to remember an IP.");
}

void NetworkTabController::load() { QCoro::Task<void> task = loading(this); }

// On failure the earlier preferences and editor texts stay as they were and only the error is set.
QCoro::Task<void> NetworkTabController::loading(QPointer<NetworkTabController> self) {
    self->setLastError(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        ClientNetworkPreferences prefs = co_await model->client()->networkPreferences();
        if (!self) co_return;
        // Both editor texts must be built before the move below, which empties the source. All
        // three fields are set before the first signal, so a slot that reads any of them sees one
        // consistent load.
        self->corsText_ = editorText(prefs.corsAllowedOrigins);
        self->allowlistText_ = editorText(prefs.ipAllowlist);
        self->prefs_ = std::move(prefs);
        Q_EMIT self->editorsChanged();
        Q_EMIT self->preferencesChanged();
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
    }
}

void NetworkTabController::save() {
    if (!prefs_) return;
    // Working on a copy leaves prefs_ untouched if the save fails; in particular an absent name
    // stays absent here although an empty one is sent.
    ClientNetworkPreferences prefs = *prefs_;
    prefs.corsAllowedOrigins = editorLines(corsText_);
    prefs.ipAllowlist = editorLines(allowlistText_);
    // The daemon keeps its name for a body without the key; an empty name is how it is told to drop it.
    if (!prefs.mdnsName) prefs.mdnsName = std::string();
    QCoro::Task<void> task = saving(this, std::move(prefs));
}

// The preferences are taken by value so that they live in the coroutine frame until the request is
// done, after save() has returned.
QCoro::Task<void> NetworkTabController::saving(QPointer<NetworkTabController> self, ClientNetworkPreferences prefs) {
    self->setStatusMessage(QString());
    self->setLastError(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        ClientNetworkPreferences answer = co_await model->client()->updateNetworkPreferences(prefs);
        if (!self) co_return;
        // Only the preferences are taken from the answer. The editors keep the text as typed,
        // blank lines included, until the next load.
        self->prefs_ = std::move(answer);
        Q_EMIT self->preferencesChanged();
        self->setStatusMessage(QStringLiteral("Saved. Restart the server to apply."));
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
    }
}

}  // namespace brevon::app
