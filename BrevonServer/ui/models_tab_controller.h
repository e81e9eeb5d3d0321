#pragma once

// The Models tab's controller: its texts drawn from the state model's last status (the running model, the
// composition stages, the staged update and the history of earlier production models), the promote and
// rollback actions, and the tab's view state (the last action's message or error, the technical details'
// expansion). Both actions change only the daemon's pins; after a success the model is asked to poll once.
// Made by ModelsTab, so it lives as long as the view; an action still running when the view goes ends
// without touching it. Presses are not serialised: each starts its own task.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QString>
#include <QVariant>
#include <optional>
#include <string>

#include "BrevonServer/core/client_records.h"
#include "BrevonServer/ui/tab_controller.h"

namespace brevon::app {

namespace models_texts {

// The hero's name: the running model's productionAlias or "No model loaded", upper-cased.
QString heroName(const ClientModelStatus& model);
// "Imported <importedAt>[ · from Brevon AI <version>]"; empty without a running model.
QString importedLine(const ClientModelStatus& model);
// {label, kind} of the stage pills in order; "Base model only" when none of adapter, steering and system
// prompt is applied.
QVariantList stagePills(const ClientCompositionStages& stages);
// [{label, value}] of the running model: Alias, Pipeline version, SHA-256 cut at 32, Staged path, and Source
// app version when known.
QVariantList technicalRows(const ClientModelMetadata& running);
QString stagedBannerTitle(const ClientModelSnapshot& staged);
QString stagedTitle(const ClientModelSnapshot& staged);
// "From Brevon AI <version> · imported <date> · pipeline <n>", without the first part when no version.
QString stagedSubtitle(const ClientModelSnapshot& staged);
// One row per previous snapshot: {alias, pill ("" for none), promoted, canRollBack, divider}.
QVariantList historyRows(const std::vector<ClientModelSnapshot>& previous);

}  // namespace models_texts

class ModelsTabController : public TabController {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool hasStatus READ hasStatus NOTIFY displayChanged)
    Q_PROPERTY(bool hasRunning READ hasRunning NOTIFY displayChanged)
    Q_PROPERTY(QString heroName READ heroName NOTIFY displayChanged)
    Q_PROPERTY(QString importedLine READ importedLine NOTIFY displayChanged)
    Q_PROPERTY(QString healthLabel READ healthLabel NOTIFY displayChanged)
    Q_PROPERTY(QString healthKind READ healthKind NOTIFY displayChanged)
    // Absent stages: no pill row at all.
    Q_PROPERTY(bool hasStages READ hasStages NOTIFY displayChanged)
    Q_PROPERTY(QVariantList stagePills READ stagePills NOTIFY displayChanged)
    Q_PROPERTY(QVariantList technicalRows READ technicalRows NOTIFY displayChanged)
    Q_PROPERTY(bool hasStaged READ hasStaged NOTIFY displayChanged)
    Q_PROPERTY(QString stagedBannerTitle READ stagedBannerTitle NOTIFY displayChanged)
    Q_PROPERTY(QString stagedTitle READ stagedTitle NOTIFY displayChanged)
    Q_PROPERTY(QString stagedSubtitle READ stagedSubtitle NOTIFY displayChanged)
    Q_PROPERTY(bool restartRequired READ restartRequired NOTIFY displayChanged)
    // Whether there is a previous model to roll back to.
    Q_PROPERTY(bool canRollBack READ canRollBack NOTIFY displayChanged)
    Q_PROPERTY(QVariantList historyRows READ historyRows NOTIFY displayChanged)
    Q_PROPERTY(bool showTechnical READ showTechnical WRITE setShowTechnical NOTIFY showTechnicalChanged)

public:
    using TabController::TabController;

    bool hasStatus() const;
    bool hasRunning() const;
    QString heroName() const;
    QString importedLine() const;
    QString healthLabel() const;
    QString healthKind() const;
    bool hasStages() const;
    QVariantList stagePills() const;
    QVariantList technicalRows() const;
    bool hasStaged() const;
    QString stagedBannerTitle() const;
    QString stagedTitle() const;
    QString stagedSubtitle() const;
    bool restartRequired() const;
    bool canRollBack() const;
    QVariantList historyRows() const;
    bool showTechnical() const { return showTechnical_; }
    void setShowTechnical(bool value);

    // Each starts its task and returns at once.
    Q_INVOKABLE void promote();
    Q_INVOKABLE void rollback();

Q_SIGNALS:
    void displayChanged();
    void showTechnicalChanged();
    // A promote or rollback has run to its end, the refresh after a success included.
    void actionFinished();

protected:
    void modelWasSet() override;

private:
    const ClientModelStatus* modelStatus() const;
    const ClientModelSnapshot* staged() const;

    static QCoro::Task<void> acting(QPointer<ModelsTabController> self, std::string path, QString success);

    bool showTechnical_ = false;
};

}  // namespace brevon::app
