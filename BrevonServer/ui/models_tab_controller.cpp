/*
 * Derives everything the models tab displays from the state model's last status and posts the
 * promote and rollback requests. The functions in models_texts are pure formatters over the
 * records; the controller's getters guard them, returning empty values while the record they need
 * is absent. Nothing derived is cached: a status change emits displayChanged and QML reads the
 * getters again. Both actions share acting(), which posts, reports and then refreshes the model,
 * and it is that refresh which brings the new state back into the getters.
 */
#include "BrevonServer/ui/models_tab_controller.h"

#include <QStringList>

#include "BrevonServer/core/server_state_model.h"
#include "BrevonServer/ui/status_texts.h"

namespace brevon::app {

namespace {

QString text(const std::string& value) { return QString::fromStdString(value); }

// The kind is a style key that the view interprets, passed as a Latin-1 literal; here it is
// "brand" or "muted".
QVariantMap pill(const QString& label, const char* kind) {
    return {{QStringLiteral("label"), label}, {QStringLiteral("kind"), QString::fromLatin1(kind)}};
}

QVariantMap row(const QString& label, const QString& value) {
    return {{QStringLiteral("label"), label}, {QStringLiteral("value"), value}};
}

}  // namespace

namespace models_texts {

QString heroName(const ClientModelStatus& model) {
    return (model.running ? text(model.running->productionAlias) : QStringLiteral("No model loaded")).toUpper();
}

QString importedLine(const ClientModelStatus& model) {
    if (!model.running) return {};
    QString line = QStringLiteral("Imported ") + text(model.running->importedAt);
    if (model.running->sourceAppVersion) {
        line += QStringLiteral(" \u00b7 from Brevon AI ") + text(*model.running->sourceAppVersion);
    }
    return line;
}

// The order of the tests is the order on screen. The muted pill is added only to an empty list, so
// it cannot stand beside a brand one: adapter and system prompt applied gives those two pills and
// nothing else.
QVariantList stagePills(const ClientCompositionStages& stages) {
    QVariantList pills;
    if (stages.adapterApplied) pills.append(pill(QStringLiteral("Adapter \u2713"), "brand"));
    if (stages.steeringApplied) pills.append(pill(QStringLiteral("Steering \u2713"), "brand"));
    if (stages.systemPromptApplied) pills.append(pill(QStringLiteral("System prompt \u2713"), "brand"));
    if (pills.isEmpty()) pills.append(pill(QStringLiteral("Base model only"), "muted"));
    return pills;
}

QVariantList technicalRows(const ClientModelMetadata& running) {
    QVariantList rows{
        row(QStringLiteral("Alias"), text(running.productionAlias)),
        row(QStringLiteral("Pipeline version"), QString::number(running.manifestPipelineVersion)),
        row(QStringLiteral("SHA-256"), status_texts::shaCut(text(running.modelSha256))),
        row(QStringLiteral("Staged path"), text(running.stagedBundlePath)),
    };
    // Appended last, so the four fixed rows keep their positions whether or not the version is
    // known.
    if (running.sourceAppVersion)
        rows.append(row(QStringLiteral("Source app version"), text(*running.sourceAppVersion)));
    return rows;
}

QString stagedBannerTitle(const ClientModelSnapshot& staged) {
    return text(staged.alias) + QStringLiteral(" is ready to promote");
}

QString stagedTitle(const ClientModelSnapshot& staged) { return text(staged.alias) + QStringLiteral(" \u00b7 staged"); }

QString stagedSubtitle(const ClientModelSnapshot& staged) {
    // Joining a list keeps the separator strictly between parts, so leaving out the version does
    // not leave a stray dot in front of "imported".
    QStringList parts;
    if (staged.sourceAppVersion) parts.append(QStringLiteral("From Brevon AI ") + text(*staged.sourceAppVersion));
    parts.append(QStringLiteral("imported ") + text(staged.importedAt));
    parts.append(QStringLiteral("pipeline ") + QString::number(staged.manifestPipelineVersion));
    return parts.join(QStringLiteral(" \u00b7 "));
}

// Relies on the order of the vector: the front entry is treated as the rollback target and the
// back one as the oldest. Three entries get the pills "Previous", "" and "First install", with
// dividers after the first two; only the first can roll back.
QVariantList historyRows(const std::vector<ClientModelSnapshot>& previous) {
    QVariantList rows;
    const std::size_t count = previous.size();
    // With an empty vector the body does not run, so the unsigned count - 1 below is not evaluated
    // at zero.
    for (std::size_t i = 0; i < count; ++i) {
        QString label;
        // Tested before the last-entry case, so a single entry, which is both first and last, is
        // labelled "Previous".
        if (i == 0) {
            label = QStringLiteral("Previous");
        } else if (i == count - 1) {
            label = QStringLiteral("First install");
        }
        rows.append(
            QVariantMap{{QStringLiteral("alias"), text(previous[i].alias)},
                        {QStringLiteral("pill"), label},
                        {QStringLiteral("promoted"), QStringLiteral("Promoted ") + text(previous[i].importedAt)},
                        {QStringLiteral("canRollBack"), i == 0},
                        {QStringLiteral("divider"), i + 1 < count}});
    }
    return rows;
}

}  // namespace models_texts

// The status signal is enough here, because no getter depends on the phase or on the process. The
// closing emit also runs for a null model, which empties the tab.
void ModelsTabController::modelWasSet() {
    if (ServerStateModel* state = model()) {
        connect(state, &ServerStateModel::statusChanged, this, &ModelsTabController::displayChanged);
    }
    Q_EMIT displayChanged();
}

// The common guard of the getters: null without a model or before its first status. The pointer
// reaches into the model's record, so fetch it anew for each use instead of storing it.
const ClientModelStatus* ModelsTabController::modelStatus() const {
    const ServerStateModel* state = model();
    return state && state->status() ? &state->status()->model : nullptr;
}

const ClientModelSnapshot* ModelsTabController::staged() const {
    const ClientModelStatus* status = modelStatus();
    return status && status->pinState.stagedUpdate ? &*status->pinState.stagedUpdate : nullptr;
}

bool ModelsTabController::hasStatus() const { return modelStatus() != nullptr; }

bool ModelsTabController::hasRunning() const { return modelStatus() && modelStatus()->running; }

QString ModelsTabController::heroName() const {
    return hasStatus() ? models_texts::heroName(*modelStatus()) : QString();
}

QString ModelsTabController::importedLine() const {
    return hasStatus() ? models_texts::importedLine(*modelStatus()) : QString();
}

// Health is judged only by whether a running model is recorded; before the first status this reads
// "Not loaded" too. healthKind() uses the same test, so keep the two in step.
QString ModelsTabController::healthLabel() const {
    return hasRunning() ? QStringLiteral("Healthy") : QStringLiteral("Not loaded");
}

QString ModelsTabController::healthKind() const {
    return hasRunning() ? QStringLiteral("ok") : QStringLiteral("muted");
}

// The stages sit on the whole status, not on its model part, hence the way through model(). The
// dereferences hold because hasStatus() has already shown that both the model and its status
// exist.
bool ModelsTabController::hasStages() const { return hasStatus() && model()->status()->stages.has_value(); }

QVariantList ModelsTabController::stagePills() const {
    return hasStages() ? models_texts::stagePills(*model()->status()->stages) : QVariantList();
}

QVariantList ModelsTabController::technicalRows() const {
    return hasRunning() ? models_texts::technicalRows(*modelStatus()->running) : QVariantList();
}

bool ModelsTabController::hasStaged() const { return staged() != nullptr; }

QString ModelsTabController::stagedBannerTitle() const {
    return staged() ? models_texts::stagedBannerTitle(*staged()) : QString();
}

QString ModelsTabController::stagedTitle() const { return staged() ? models_texts::stagedTitle(*staged()) : QString(); }

QString ModelsTabController::stagedSubtitle() const {
    return staged() ? models_texts::stagedSubtitle(*staged()) : QString();
}

bool ModelsTabController::restartRequired() const { return hasStatus() && modelStatus()->restartRequired; }

bool ModelsTabController::canRollBack() const { return hasStatus() && !modelStatus()->pinState.previous.empty(); }

QVariantList ModelsTabController::historyRows() const {
    return hasStatus() ? models_texts::historyRows(modelStatus()->pinState.previous) : QVariantList();
}

// Returning early on an equal value avoids needless signals and stops a two-way QML binding from
// going round in circles.
void ModelsTabController::setShowTechnical(bool value) {
    if (value == showTechnical_) return;
    showTechnical_ = value;
    Q_EMIT showTechnicalChanged();
}

void ModelsTabController::promote() {
    QCoro::Task<void> task =
        acting(this, "/admin/model/promote",
               QStringLiteral("Promoted. Restart the server for the runtime to load the new model."));
}

void ModelsTabController::rollback() {
    QCoro::Task<void> task =
        acting(this, "/admin/model/rollback",
               QStringLiteral("Rolled back. Restart the server for the runtime to load the previous model."));
}

// The path and message are taken by value because the coroutine outlives the caller's temporaries:
// promote() and rollback() return while the request is still under way.
QCoro::Task<void> ModelsTabController::acting(QPointer<ModelsTabController> self, std::string path, QString success) {
    // Used without a test, as the body runs synchronously from the caller up to its first
    // co_await. Clearing both texts first keeps an earlier result from showing during the new
    // request.
    self->setLastError(QString());
    self->setStatusMessage(QString());
    QPointer<ServerStateModel> model = self->model();
    if (!model) co_return;
    try {
        co_await model->client()->postEmpty(std::move(path));
        // The view may have closed during the request; then the message and the refresh are both
        // skipped.
        if (!self) co_return;
        self->setStatusMessage(success);
    } catch (const std::exception& error) {
        if (self) {
            self->setLastError(describe(error));
            Q_EMIT self->actionFinished();
        }
        // A failed request ends here, so the model is not refreshed and the error text stays the
        // only result.
        co_return;
    }
    // Tested again because the model could have been destroyed during the request. Awaiting the
    // refresh before the signal means that listeners run after the poll has finished.
    if (model) co_await model->refresh();
    if (self) Q_EMIT self->actionFinished();
}

}  // namespace brevon::app
