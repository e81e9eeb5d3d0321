#pragma once

// The Updates tab's controller: the daemon's updater status as this tab last received it (loaded when the
// view shows, replaced by each check and reloaded after a download and a deletion), the busy flags of the
// check and the download, and the tab's texts. The app installs nothing: a downloaded package is shown in
// the file manager.
//
// A download whose answer says the package was not verified is shown as an error ("Not verified: " and the
// daemon's message), never as a success.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <optional>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

class UpdatesTabController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool loaded READ loaded NOTIFY updaterChanged)
    Q_PROPERTY(bool isChecking READ isChecking NOTIFY busyChanged)
    Q_PROPERTY(bool isDownloading READ isDownloading NOTIFY busyChanged)
    Q_PROPERTY(QString checkLabel READ checkLabel NOTIFY busyChanged)
    Q_PROPERTY(bool releaseOffered READ releaseOffered NOTIFY updaterChanged)
    Q_PROPERTY(bool packageStaged READ packageStaged NOTIFY updaterChanged)
    Q_PROPERTY(QString stagedPath READ stagedPath NOTIFY updaterChanged)
    Q_PROPERTY(QString releaseVersion READ releaseVersion NOTIFY updaterChanged)
    Q_PROPERTY(QString releaseLine READ releaseLine NOTIFY updaterChanged)
    Q_PROPERTY(QString releaseTitle READ releaseTitle NOTIFY updaterChanged)
    Q_PROPERTY(bool hasNotes READ hasNotes NOTIFY updaterChanged)
    Q_PROPERTY(QString notesText READ notesText NOTIFY updaterChanged)
    Q_PROPERTY(QString pkgURL READ pkgURL NOTIFY updaterChanged)
    Q_PROPERTY(QString pkgSha256 READ pkgSha256 NOTIFY updaterChanged)
    Q_PROPERTY(QString runningVersion READ runningVersion NOTIFY updaterChanged)
    Q_PROPERTY(QString upToDateLine READ upToDateLine NOTIFY updaterChanged)
    Q_PROPERTY(QString channelTitle READ channelTitle NOTIFY updaterChanged)
    Q_PROPERTY(QString lastCheckedText READ lastCheckedText NOTIFY updaterChanged)
    // The daemon's own record of its last update failure; empty when none.
    Q_PROPERTY(QString updaterError READ updaterError NOTIFY updaterChanged)
    Q_PROPERTY(QString signatureText READ signatureText CONSTANT)
    Q_PROPERTY(QString installerTitle READ installerTitle CONSTANT)
    Q_PROPERTY(QString installerMessage READ installerMessage CONSTANT)
    Q_PROPERTY(QString showLabel READ showLabel CONSTANT)

public:
    using TabController::TabController;

    bool loaded() const { return updater_.has_value(); }
    bool isChecking() const { return isChecking_; }
    bool isDownloading() const { return isDownloading_; }
    QString checkLabel() const { return checkLabel(isChecking_); }
    bool releaseOffered() const { return release() != nullptr; }
    bool packageStaged() const { return updater_ && updater_->stagedDownloadPath; }
    QString stagedPath() const;
    QString releaseVersion() const;
    QString releaseLine() const;
    QString releaseTitle() const;
    bool hasNotes() const { return release() && hasNotes(release()->releaseNotes); }
    QString notesText() const;
    QString pkgURL() const;
    QString pkgSha256() const;
    QString runningVersion() const { return updater_ ? runningVersion(*updater_) : QString(); }
    QString upToDateLine() const { return updater_ ? upToDateLine(*updater_) : QString(); }
    QString channelTitle() const { return updater_ ? channelTitle(updater_->channel) : QString(); }
    QString lastCheckedText() const { return updater_ ? lastCheckedText(updater_->lastCheckedAt) : QString(); }
    QString updaterError() const;
    const std::optional<ClientUpdaterStatus>& updater() const { return updater_; }

    static QString checkLabel(bool checking);
    // "Released <publishedAt> · <channel> channel" and, from 1 MiB, " · <n> MB".
    static QString releaseLine(const ClientAppcastRelease& release, const QString& channel);
    static QString sizePart(const std::optional<std::int64_t>& bytes);
    static bool hasNotes(const std::optional<std::string>& notes);
    static QString runningVersion(const ClientUpdaterStatus& status);
    static QString upToDateLine(const ClientUpdaterStatus& status);
    // The first letter of each word upper case, the others lower case.
    static QString channelTitle(const std::string& channel);
    static QString lastCheckedText(const std::optional<std::string>& lastCheckedAt);
    // The line a download's answer gives: {text, isError}.
    static std::pair<QString, bool> downloadOutcome(const ClientUpdateDownloadResponse& answer);
    static QString signatureText();
    static QString installerTitle();
    static QString installerMessage();
    static QString showLabel();

    // Each starts its task and returns at once.
    Q_INVOKABLE void load();
    Q_INVOKABLE void checkNow();
    Q_INVOKABLE void downloadAndVerify();
    Q_INVOKABLE void deleteDownload();
    // Shows the staged package in the file manager; nothing without one.
    Q_INVOKABLE void showInFileManager();

Q_SIGNALS:
    void updaterChanged();
    void busyChanged();

private:
    const ClientAppcastRelease* release() const {
        return updater_ && updater_->availableUpdate ? &*updater_->availableUpdate : nullptr;
    }
    void setUpdater(ClientUpdaterStatus status);
    static QCoro::Task<void> checking(QPointer<UpdatesTabController> self);
    static QCoro::Task<void> downloading(QPointer<UpdatesTabController> self);
    static QCoro::Task<void> deleting(QPointer<UpdatesTabController> self);
    // Loads the status (again); a failure goes to lastError.
    static QCoro::Task<void> reload(QPointer<UpdatesTabController> self);

    std::optional<ClientUpdaterStatus> updater_;
    bool isChecking_ = false;
    bool isDownloading_ = false;
};

}  // namespace brevon::app
