#pragma once

// The Logs tab's controller: the working copy of the daemon's logging settings (loaded when the view
// shows, changed by the mode cards, the retention choice and the master switch, sent whole by Save), the
// export card's "Include prompt contents" box, and the two exports: fetch the bytes, ask the file picker
// where (platform_services.h), write them there. An export file is written atomically with mode 0600, since
// a JSONL export may hold prompt texts.

#include <QtQml/qqmlregistration.h>
#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <optional>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

class LogsTabController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    // A working copy is there (the cards replace the loading indicator).
    Q_PROPERTY(bool loaded READ loaded NOTIFY settingsChanged)
    // "none", "privacy", "hash" or "audit"; "" before the load.
    Q_PROPERTY(QString mode READ mode NOTIFY settingsChanged)
    Q_PROPERTY(int retentionDays READ retentionDays WRITE setRetentionDays NOTIFY settingsChanged)
    Q_PROPERTY(bool includePromptContentsInDiagnostics READ masterSwitch WRITE setMasterSwitch NOTIFY settingsChanged)
    Q_PROPERTY(bool includeContents READ includeContents WRITE setIncludeContents NOTIFY includeContentsChanged)
    // Each {mode, title, label, description, isOn}, in their order.
    Q_PROPERTY(QVariantList modeCards READ modeCards NOTIFY settingsChanged)
    // Each {label, value}; `value` is the days as text.
    Q_PROPERTY(QVariantList retentionOptions READ retentionOptions CONSTANT)
    // The selected option's value, "" when the copy's period is none of them.
    Q_PROPERTY(QString retentionSelection READ retentionSelection NOTIFY settingsChanged)
    Q_PROPERTY(bool showsAuditWarning READ showsAuditWarning NOTIFY settingsChanged)
    Q_PROPERTY(bool canExportAudit READ canExportAudit NOTIFY settingsChanged)

public:
    using TabController::TabController;

    bool loaded() const { return settings_.has_value(); }
    QString mode() const;
    int retentionDays() const;
    void setRetentionDays(int days);
    bool masterSwitch() const { return settings_ && settings_->includePromptContentsInDiagnostics; }
    void setMasterSwitch(bool on);
    bool includeContents() const { return includeContents_; }
    void setIncludeContents(bool on);
    QVariantList modeCards() const { return modeCards(mode()); }
    QString retentionSelection() const { return settings_ ? retentionSelection(settings_->retentionDays) : QString(); }
    bool showsAuditWarning() const { return settings_ && settings_->mode == ClientAuditMode::audit; }
    bool canExportAudit() const { return settings_ && canExportAudit(settings_->mode); }
    const std::optional<ClientAuditLoggingSettings>& settings() const { return settings_; }

    // The three cards for a copy whose mode has the raw text `mode` (no card is on for "hash" or "").
    static QVariantList modeCards(const QString& mode);
    static QVariantList retentionOptions();
    static QString retentionSelection(std::int64_t days);
    // Only the modes that record prompts have an audit log to export.
    static bool canExportAudit(ClientAuditMode mode);
    static QString savedLine(const QString& path);

    // Each starts its task and returns at once.
    Q_INVOKABLE void load();
    // A mode card's tap: "none", "privacy" or "audit"; anything else, or no copy yet, changes nothing.
    Q_INVOKABLE void selectMode(const QString& mode);
    Q_INVOKABLE void save();
    Q_INVOKABLE void exportUsageCSV();
    Q_INVOKABLE void exportAuditJSONL();

Q_SIGNALS:
    void settingsChanged();
    void includeContentsChanged();

private:
    struct Export {
        bool jsonl = false;
        bool includeContents = false;
    };

    static QCoro::Task<void> loading(QPointer<LogsTabController> self);
    static QCoro::Task<void> saving(QPointer<LogsTabController> self, ClientAuditLoggingSettings settings);
    static QCoro::Task<void> exporting(QPointer<LogsTabController> self, Export what);
    static QCoro::Task<void> saveExport(QPointer<LogsTabController> self, QByteArray bytes, QString suggestedName,
                                        QString nameFilter);
    void setSettings(std::optional<ClientAuditLoggingSettings> settings);

    std::optional<ClientAuditLoggingSettings> settings_;
    bool includeContents_ = false;
};

}  // namespace brevon::app
