/*
 * Holds an optional working copy of the logging settings and runs load, save and the exports as
 * coroutines. Until a load succeeds the copy is empty: the getters give "", 0 or false, and the
 * setters for the settings and save() do nothing. Edits change only the copy and emit
 * settingsChanged; save() sends the whole copy and puts the daemon's answer in its place. Exports
 * do not use the copy: they fetch the bytes, ask for a path and write the file. Each coroutine
 * holds a guarded pointer and tests it after a wait, since the tab may close meanwhile.
 */
#include "BrevonServer/ui/logs_tab_controller.h"

#include <filesystem>
#include <string_view>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/platform/platform_services.h"
#include "support/files/files.h"

namespace brevon::app {

namespace {

// The fixed texts of one mode card. They point at string literals, so the table can be constexpr
// and owns nothing.
struct ModeCardRow {
    ClientAuditMode mode;
    const char* title;
    const char* otherwise;  // the label when not selected
    const char* description;
};

constexpr ModeCardRow kModeCards[] = {
    {ClientAuditMode::none, "None", "Default",
     "Nothing is logged. The server keeps no record of who called it or what they asked."},
    {ClientAuditMode::privacy, "Privacy", "Standard",
     "Timestamps, key ID, response time, token counts. No prompts, no responses."},
    {ClientAuditMode::audit, "Audit", "Compliance",
     "Everything in Privacy, plus prompt and response text. Required for many regulated contexts."},
};

// Feeds both the option list and the matching in retentionSelection(), so a period added here
// appears in both.
constexpr int kRetentionDays[] = {7, 30, 90, 365};

// Passes the length along because a string_view need not end in a null character.
QString text(std::string_view raw) { return QString::fromUtf8(raw.data(), static_cast<qsizetype>(raw.size())); }

}  // namespace

QString LogsTabController::mode() const { return settings_ ? text(rawText(settings_->mode)) : QString(); }

int LogsTabController::retentionDays() const { return settings_ ? static_cast<int>(settings_->retentionDays) : 0; }

// Takes any number without a range check. One outside the listed periods, such as 14, is kept and
// sent by save(), but no option shows as selected.
void LogsTabController::setRetentionDays(int days) {
    if (!settings_) return;
    settings_->retentionDays = days;
    Q_EMIT settingsChanged();
}

void LogsTabController::setMasterSwitch(bool on) {
    if (!settings_) return;
    settings_->includePromptContentsInDiagnostics = on;
    Q_EMIT settingsChanged();
}

// Belongs to the JSONL export, not to the settings: it works without a working copy, and save()
// does not send it.
void LogsTabController::setIncludeContents(bool on) {
    if (on == includeContents_) return;
    includeContents_ = on;
    Q_EMIT includeContentsChanged();
}

QVariantList LogsTabController::modeCards(const QString& mode) {
    QVariantList cards;
    for (const ModeCardRow& row : kModeCards) {
        const QString raw = text(rawText(row.mode));
        // At most one card matches. For "audit" the third reads "Active", while the others keep
        // "Default" and "Standard".
        const bool on = raw == mode;
        cards.append(QVariantMap{
            {QStringLiteral("mode"), raw},
            {QStringLiteral("title"), QString::fromUtf8(row.title)},
            {QStringLiteral("label"), on ? QStringLiteral("Active") : QString::fromUtf8(row.otherwise)},
            {QStringLiteral("description"), QString::fromUtf8(row.description)},
            {QStringLiteral("isOn"), on},
        });
    }
    return cards;
}

QVariantList LogsTabController::retentionOptions() {
    QVariantList options;
    for (const int days : kRetentionDays) {
        options.append(QVariantMap{{QStringLiteral("label"), QStringLiteral("%1 days").arg(days)},
                                   {QStringLiteral("value"), QString::number(days)}});
    }
    return options;
}

QString LogsTabController::retentionSelection(std::int64_t days) {
    // Returns the same text that retentionOptions() gives as `value`, so the two can be compared
    // directly: 90 gives "90", 45 gives "".
    for (const int option : kRetentionDays) {
        if (option == days) return QString::number(option);
    }
    return QString();
}

// Written as an exclusion, so a mode added to the enum later can be exported unless it is named
// here.
bool LogsTabController::canExportAudit(ClientAuditMode mode) {
    return mode != ClientAuditMode::none && mode != ClientAuditMode::privacy;
}

QString LogsTabController::savedLine(const QString& path) { return QStringLiteral("Saved ") + path; }

void LogsTabController::setSettings(std::optional<ClientAuditLoggingSettings> settings) {
    settings_ = std::move(settings);
    Q_EMIT settingsChanged();
}

void LogsTabController::load() { QCoro::Task<void> task = loading(this); }

// The body runs inside load() up to the first wait, so self can be used at once and needs testing
// only afterwards.
QCoro::Task<void> LogsTabController::loading(QPointer<LogsTabController> self) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        ClientAuditLoggingSettings settings = co_await model->client()->loggingSettings();
        // Replaces the whole copy, including edits not yet saved. A failed load leaves the copy as
        // it was.
        if (self) self->setSettings(settings);
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
    }
}

void LogsTabController::selectMode(const QString& mode) {
    // "hash" is a mode the daemon's settings may hold, but it has no card, so it is refused before
    // the text is parsed.
    if (!settings_ || mode == QStringLiteral("hash")) return;
    const std::optional<ClientAuditMode> chosen = clientAuditMode(mode.toStdString());
    if (!chosen) return;
    settings_->mode = *chosen;
    Q_EMIT settingsChanged();
}

void LogsTabController::save() {
    if (!settings_) return;
    // The settings are passed by value, so an edit made while the request runs does not change
    // what is sent.
    QCoro::Task<void> task = saving(this, *settings_);
}

QCoro::Task<void> LogsTabController::saving(QPointer<LogsTabController> self, ClientAuditLoggingSettings settings) {
    // Both lines are cleared first, so that an old "Saved." does not stand beside a new error.
    self->setLastError(QString());
    self->setStatusMessage(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        ClientAuditLoggingSettings answer = co_await model->client()->updateLoggingSettings(settings);
        if (!self) co_return;
        // The daemon's answer, not the copy that was sent, becomes the new working copy, so the
        // cards show what the daemon reported.
        self->setSettings(answer);
        self->setStatusMessage(QStringLiteral("Saved."));
    } catch (const std::exception& error) {
        // The working copy keeps its edits, so Save can be pressed again.
        if (self) self->setLastError(describe(error));
    }
}

// A default Export has jsonl false, which selects the CSV branch.
void LogsTabController::exportUsageCSV() { QCoro::Task<void> task = exporting(this, Export{}); }

void LogsTabController::exportAuditJSONL() {
    // The box is read at the press, so ticking it while the fetch runs does not affect this
    // export.
    QCoro::Task<void> task = exporting(this, Export{.jsonl = true, .includeContents = includeContents_});
}

// The whole export is fetched into memory before a path is asked for, so a failed fetch never
// opens the dialog.
QCoro::Task<void> LogsTabController::exporting(QPointer<LogsTabController> self, Export what) {
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    QByteArray bytes;
    try {
        if (what.jsonl) {
            bytes = co_await model->client()->exportAuditJSONL(what.includeContents);
        } else {
            bytes = co_await model->client()->exportAuditCSV();
        }
    } catch (const std::exception& error) {
        if (self) self->setLastError(describe(error));
        co_return;
    }
    // With the tab gone there is nobody to ask for a path, and the fetched bytes are discarded.
    if (!self) co_return;
    if (what.jsonl) {
        co_await saveExport(self, bytes, QStringLiteral("brevon-server-audit.jsonl"),
                            QStringLiteral("JSON Lines (*.jsonl)"));
    } else {
        co_await saveExport(self, bytes, QStringLiteral("brevon-server-usage.csv"), QStringLiteral("CSV (*.csv)"));
    }
}

QCoro::Task<void> LogsTabController::saveExport(QPointer<LogsTabController> self, QByteArray bytes,
                                                QString suggestedName, QString nameFilter) {
    // The shared pointer lives in the coroutine's frame and keeps the picker alive while its
    // dialog is open.
    const std::shared_ptr<FilePicker> picker = filePicker();
    if (!picker) co_return;
    FilePickRequest request;
    request.kind = FilePickRequest::Kind::saveFile;
    request.suggestedName = suggestedName;
    request.nameFilter = nameFilter;
    const std::optional<QString> path = co_await picker->pick(request, self);
    // self is tested first, since the tab may close while the dialog is open. No path, or an empty
    // one, ends the export without a message. Nothing is awaited after this, so self stays valid
    // to the end, in the catch block too.
    if (!self || !path || path->isEmpty()) co_return;
    try {
        // Mode 0600 lets only the file's owner read and write it. The saved message follows the
        // write, so it appears only if the write did not throw.
        files::writeFileAtomically(std::filesystem::path(path->toStdString()),
                                   std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())), 0600);
        self->setStatusMessage(savedLine(*path));
    } catch (const std::exception& error) {
        self->setLastError(describe(error));
    }
}

}  // namespace brevon::app
