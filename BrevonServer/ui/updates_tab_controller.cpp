/*
 * Keeps the daemon's updater status in one optional and derives the tab's release and version
 * texts from it. The invokable actions start QCoro coroutines that run on after the call returns.
 * Each coroutine holds a QPointer to the controller and tests it after every wait, because the
 * view may have destroyed the controller meanwhile. New statuses go through setUpdater, whose
 * signal makes the bound properties read their texts again. Failures end up in lastError and leave
 * the held status as it was.
 */
#include "BrevonServer/ui/updates_tab_controller.h"

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"
#include "BrevonServer/ui/platform_wording.h"

namespace brevon::app {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

constexpr double kBytesPerMiB = 1048576.0;

}  // namespace

QString UpdatesTabController::stagedPath() const {
    // packageStaged covers both dereferences: the status is present and it has a path.
    return packageStaged() ? text(*updater_->stagedDownloadPath) : QString();
}

QString UpdatesTabController::releaseVersion() const { return release() ? text(release()->version) : QString(); }

QString UpdatesTabController::releaseLine() const {
    // A release pointer that is not null implies that updater_ holds a status, so the channel can
    // be read without another test.
    return release() ? releaseLine(*release(), text(updater_->channel)) : QString();
}

QString UpdatesTabController::releaseTitle() const {
    return release() ? QStringLiteral("What's in ") + text(release()->version) : QString();
}

QString UpdatesTabController::notesText() const {
    // Missing notes and empty notes count the same and give the fixed sentence.
    return hasNotes() ? text(*release()->releaseNotes) : QStringLiteral("No release notes published.");
}

QString UpdatesTabController::pkgURL() const { return release() ? text(release()->pkgURL) : QString(); }

QString UpdatesTabController::pkgSha256() const { return release() ? text(release()->pkgSha256) : QString(); }

QString UpdatesTabController::updaterError() const {
    return updater_ && updater_->lastError ? text(*updater_->lastError) : QString();
}

QString UpdatesTabController::checkLabel(bool checking) {
    return checking ? QStringLiteral("Checking\u2026") : QStringLiteral("Check now");
}

QString UpdatesTabController::releaseLine(const ClientAppcastRelease& release, const QString& channel) {
    // The publication time is shown as received, without parsing. The size part brings its own
    // separator, so it can be appended even when it is empty.
    return QStringLiteral("Released ") + text(release.publishedAt) + QStringLiteral(" \u00B7 ") + channel +
           QStringLiteral(" channel") + sizePart(release.pkgSize);
}

// 52428800 bytes are 50 MiB and give " · 50 MB". An unknown size, or one below 1 MiB such as
// 1048575 bytes, gives an empty text.
QString UpdatesTabController::sizePart(const std::optional<std::int64_t>& bytes) {
    if (!bytes) return QString();
    const double mebibytes = static_cast<double>(*bytes) / kBytesPerMiB;
    if (mebibytes < 1) return QString();
    // Rounds to whole units, so 1.6 MiB shows as 2 MB although the smaller sizes were cut off
    // above by the unrounded value.
    return QString::asprintf(" \u00B7 %.0f MB", mebibytes);
}

bool UpdatesTabController::hasNotes(const std::optional<std::string>& notes) { return notes && !notes->empty(); }

QString UpdatesTabController::runningVersion(const ClientUpdaterStatus& status) {
    return QStringLiteral("v") + text(status.current);
}

QString UpdatesTabController::upToDateLine(const ClientUpdaterStatus& status) {
    return QStringLiteral("Latest stable on the ") + text(status.channel) +
           QStringLiteral(" channel \u00B7 last checked ") + lastCheckedText(status.lastCheckedAt);
}

QString UpdatesTabController::channelTitle(const std::string& channel) {
    QString title = text(channel);
    bool wordStart = true;
    // The loop changes the title in place through the reference. "nightly-BETA" becomes
    // "Nightly-Beta": the hyphen is neither letter nor digit, so the next character starts a word.
    // A digit does not start one, so "rc2X" becomes "Rc2x".
    for (QChar& c : title) {
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = !c.isLetterOrNumber();
    }
    return title;
}

QString UpdatesTabController::lastCheckedText(const std::optional<std::string>& lastCheckedAt) {
    return lastCheckedAt ? text(*lastCheckedAt) : QStringLiteral("never");
}

std::pair<QString, bool> UpdatesTabController::downloadOutcome(const ClientUpdateDownloadResponse& answer) {
    // The flag tells the caller which outcome line the text belongs to; the daemon's message is
    // kept in both cases.
    if (answer.verified) return {text(answer.message), false};
    return {QStringLiteral("Not verified: ") + text(answer.message), true};
}

QString UpdatesTabController::signatureText() {
    return QStringLiteral("ed25519 \u00B7 verified against pinned public key");
}

QString UpdatesTabController::installerTitle() { return platformText(u"The installer runs separately"); }

QString UpdatesTabController::installerMessage() {
    return platformText(
        u"Privilege escalation stays with the macOS Installer. After download we open it in Finder \u2014 "
        u"double-click to install.");
}

QString UpdatesTabController::showLabel() { return platformText(u"Open in Finder"); }

// The status is stored before the signal, because bindings call the getters again while it is
// being emitted.
void UpdatesTabController::setUpdater(ClientUpdaterStatus status) {
    updater_ = std::move(status);
    Q_EMIT updaterChanged();
}

// A QCoro task starts running when called, and destroying the Task object does not cancel it, so
// the local variable may go out of scope at once.
void UpdatesTabController::load() { QCoro::Task<void> task = reload(this); }

void UpdatesTabController::checkNow() { QCoro::Task<void> task = checking(this); }

// A static function with a QPointer parameter, so the coroutine's own frame holds the guarded
// pointer. Up to the first wait it runs directly inside checkNow, which is why self is used there
// without a test.
QCoro::Task<void> UpdatesTabController::checking(QPointer<UpdatesTabController> self) {
    self->isChecking_ = true;
    Q_EMIT self->busyChanged();
    self->setStatusMessage(QString());
    self->setLastError(QString());
    QPointer<ServerStateModel> model = self->model();
    if (model) {
        try {
            ClientUpdateCheckResponse answer = co_await model->client()->checkForUpdates();
            if (self) {
                // Read before the next line moves the status away; afterwards the answer's copy
                // could no longer be relied on.
                const bool found = answer.status.availableUpdate.has_value();
                self->setUpdater(std::move(answer.status));
                // An answer can bring a status and an error together. The status is kept either
                // way, but the error takes the place of the success line.
                if (answer.error) {
                    self->setLastError(text(*answer.error));
                } else {
                    self->setStatusMessage(found ? QStringLiteral("Update found.") : QStringLiteral("Up to date."));
                }
            }
        } catch (const std::exception& error) {
            if (self) self->setLastError(describe(error));
        }
    }
    // Success, failure and a missing model all arrive here, so the flag is cleared on each of
    // these paths while the controller lives. Otherwise the label would stay at "Checking…".
    if (!self) co_return;
    self->isChecking_ = false;
    Q_EMIT self->busyChanged();
}

void UpdatesTabController::downloadAndVerify() { QCoro::Task<void> task = downloading(this); }

QCoro::Task<void> UpdatesTabController::downloading(QPointer<UpdatesTabController> self) {
    self->isDownloading_ = true;
    Q_EMIT self->busyChanged();
    self->setStatusMessage(QString());
    self->setLastError(QString());
    QPointer<ServerStateModel> model = self->model();
    if (model) {
        // Records that an answer arrived, not that the package was verified, so an unverified
        // download reloads the status too.
        bool downloaded = false;
        try {
            const ClientUpdateDownloadResponse answer = co_await model->client()->downloadUpdate();
            downloaded = true;
            if (self) {
                const auto [line, isError] = downloadOutcome(answer);
                if (isError) {
                    self->setLastError(line);
                } else {
                    self->setStatusMessage(line);
                }
            }
        } catch (const std::exception& error) {
            if (self) self->setLastError(describe(error));
        }
        // The reload is awaited before the busy flag is cleared, so the tab stays busy until the
        // new status is in or has failed to load. It handles its own exceptions and therefore
        // needs no try here.
        if (downloaded && self) co_await reload(self);
    }
    // The reload was another wait, so the pointer has to be tested again.
    if (!self) co_return;
    self->isDownloading_ = false;
    Q_EMIT self->busyChanged();
}

void UpdatesTabController::deleteDownload() { QCoro::Task<void> task = deleting(this); }

QCoro::Task<void> UpdatesTabController::deleting(QPointer<UpdatesTabController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        co_await model->client()->postEmpty("/admin/updates/clear");
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
        // After a failed deletion there is no reload, and the staged package stays shown as
        // before.
        co_return;
    }
    if (self) co_await reload(self);
}

QCoro::Task<void> UpdatesTabController::reload(QPointer<UpdatesTabController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        ClientUpdaterStatus status = co_await model->client()->updaterStatus();
        if (self) self->setUpdater(std::move(status));
    } catch (const std::exception& error) {
        // The earlier status is kept on failure, so the tab goes on showing its last known texts
        // beside the error.
        if (self) self->setLastError(describe(error));
    }
}

void UpdatesTabController::showInFileManager() {
    // Tested again at the call, since the status may have changed since the view was drawn.
    if (packageStaged()) fileManager()->reveal(stagedPath());
}

}  // namespace brevon::app
