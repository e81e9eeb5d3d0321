/*
 * Swaps whole interface texts for this platform's wording by looking them up in a fixed table. The
 * rows are compile-time constants holding pointers to literals, and the first lookup builds a hash
 * from them that later lookups share. Matching is on the complete text, character for character,
 * so a changed space, dash or capital in a screen's text needs the same change in its row. A text
 * that finds no row comes back as it was, which means a mismatch shows up as the old wording and
 * not as an error.
 */
#include "BrevonServer/ui/platform_wording.h"

#include <QHash>
#include <array>

namespace brevon::app {

namespace {

// One row per text, exactly as the screen writes it. The rules: the Mac as the machine is "computer";
// launchd's agent and Login Items are the background service (a systemd user unit); Finder is the file
// manager; the Keychain is the keyring; the menu-bar icon is the tray icon; texts naming the app stay.
// Keep the rows of a screen together.
constexpr std::array kRows = std::to_array<WordingRow>({
    // Status tab
    {u"Tools to start, monitor, and tune the Brevon server running on this Mac.",
     u"Tools to start, monitor, and tune the Brevon server running on this computer."},
    {u"Start it whenever you need it. The Brevon app launches in the background and the menu-bar icon stays "
     u"visible.",
     u"Start it whenever you need it. The Brevon app launches in the background and the tray icon stays visible."},
    {u"One Mac, two endpoints, no surveillance. Everything below reflects what the server is doing right now.",
     u"One computer, two endpoints, no surveillance. Everything below reflects what the server is doing right "
     u"now."},
    {u"The launchd agent is not running.", u"The background service is not running."},
    {u"%.0f GB \u00B7 macOS %@", u"%1 GB \u00B7 %2"},
    {u"macOS will launch Brevon Halcyra every time you sign in.",
     u"Your session will start the Brevon server every time you sign in."},
    {u"Open Login Items\u2026", u"Open background service settings\u2026"},
    {u"Remove from Login Items\u2026", u"Remove background service\u2026"},
    {u"Stop Brevon Halcyra and remove it from Login Items?", u"Stop Brevon Halcyra and remove its background service?"},
    {u"The server will stop and the Login Items entry will be deleted. You'll need to re-run setup to bring it "
     u"back.",
     u"The server will stop and the background service will be deleted. You'll need to re-run setup to bring it "
     u"back."},
    // Network tab
    {u"This Mac", u"This computer"},
    {u"Apps on this Mac (127.0.0.1) can reach the server. Always on.",
     u"Apps on this computer (127.0.0.1) can reach the server. Always on."},
    // Updates tab
    {u"Privilege escalation stays with the macOS Installer. After download we open it in Finder \u2014 double-click "
     u"to install.",
     u"Installing stays with the system's package tools. After download the package is shown in your file manager; "
     u"install it from there or with your package manager."},
    {u"Open in Finder", u"Show in file manager"},
    // Diagnostics tab
    {u"Saved to Keychain", u"Saved to keyring"},
    {u"This Mac's Keychain holds the password the Brevon app uses to manage its own server (start, stop, switch "
     u"model). It never leaves this machine.",
     u"This computer's keyring holds the password the Brevon app uses to manage its own server (start, stop, "
     u"switch model). It never leaves this machine."},
    // First-run wizard
    {u"Mac readiness", u"Computer readiness"},
    {u"Brevon Halcyra turns this Mac into an AI server for your team. About six minutes of setup, and you'll be "
     u"running on localhost. No cloud account, no data leaving the machine.",
     u"Brevon Halcyra turns this computer into an AI server for your team. About six minutes of setup, and you'll be "
     u"running on localhost. No cloud account, no data leaving the machine."},
    {u"The Halcyra server uses its model. If you don't have it yet, we'll point you at the App Store.",
     u"The Halcyra server uses its model. If you don't have it yet, we'll tell you how to get it."},
    {u"Your data stays on this Mac. Always.", u"Your data stays on this computer. Always."},
    {u"Let's make sure this Mac is up to it.", u"Let's make sure this computer is up to it."},
    {u"Two checks: the free Brevon AI app needs to be installed (we use its model file), and your Mac needs enough "
     u"horsepower to run it well.",
     u"Two checks: the free Brevon AI app needs to be installed (we use its model file), and your computer needs "
     u"enough horsepower to run it well."},
    {u"Install the free Brevon AI app from the Mac App Store, then click Check again.",
     u"Install the free Brevon AI app, then click Check again."},
    {u"Open App Store", u"Get the Brevon AI app"},
    {u"An admin password, just for this Mac.", u"An admin password, just for this computer."},
    {u"This is the password the Brevon app uses to manage its own server \u2014 starting, stopping, switching models. "
     u"It stays in this Mac's Keychain. It is never sent over the network.",
     u"This is the password the Brevon app uses to manage its own server \u2014 starting, stopping, switching models. "
     u"It stays in this computer's keyring. It is never sent over the network."},
    {u"Just this Mac", u"Just this computer"},
    {u"macOS will launch the server in the background every time you sign in.",
     u"The server will start in the background every time you log in."},
    {u"Off means you'll start it manually from the Status tab. Either way the menu-bar icon stays.",
     u"Off means you'll start it manually from the Status tab. Either way the tray icon stays."},
    {u"macOS may ask for permission. That's expected \u2014 just approve and you're done.",
     u"Nothing needs an administrator password: the server runs as your user."},
    {u"macOS asked for permission. Open System Settings \u2192 General \u2192 Login Items, turn on Brevon Halcyra, "
     u"then come back here.",
     u"Your system asked for permission. Allow the background service, then come back here."},
    // Tray panel
    {u"\u2318L", u"Ctrl+L"},
    {u"\u2318O", u"Ctrl+O"},
    {u"\u2318Q", u"Ctrl+Q"},
    // Shared by several tabs
    {u"Reveal in Finder", u"Show in file manager"},
});

}  // namespace

// The span refers to kRows itself and copies nothing. It stays valid for the whole run because the
// array has static storage, and its order is that of the source, which the hash behind
// platformText does not keep.
std::span<const WordingRow> wordingRows() { return kRows; }

QString platformText(QStringView original) {
    // Built on the first call and constant afterwards; C++ makes the initialisation of a local
    // static run once even when several threads arrive together. The keys are views and own no
    // characters, which works only because they point at literals that live as long as the
    // program.
    static const QHash<QStringView, QString> table = [] {
        QHash<QStringView, QString> map;
        // The view measures its literal up to the terminating null, and fromUtf16 makes an owned
        // string that can be handed out. Two rows may share a replacement, as the two Finder
        // buttons do, but an original must be unique: insert overwrites, so the later of two equal
        // originals would win.
        for (const WordingRow& row : kRows) map.insert(QStringView(row.original), QString::fromUtf16(row.here));
        return map;
    }();
    const auto found = table.constFind(original);
    // For example, This Mac gives This computer, while Model has no row and is returned as Model.
    // Both branches give an owned string, so the caller's view may end after the call.
    return found != table.constEnd() ? *found : original.toString();
}

}  // namespace brevon::app
