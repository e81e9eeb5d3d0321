/*
 * Forwards the model's statusChanged and derives the window subtitle and the pinned model from its
 * status, a nested map held in a QVariant. Both are computed afresh on each read, so nothing is
 * cached that could go stale. The static overloads take the status as an argument and need no
 * model.
 */
#include "BrevonServer/ui/main_window_controller.h"

#include <QCoroTask>

#include "BrevonServer/core/server_state_model.h"

namespace brevon::app {

QObject* MainWindowController::modelObject() const { return model_; }

void MainWindowController::setModel(QObject* model) {
    // An object of another type casts to null and so detaches the current model.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = state;
    if (model_) connect(model_, &ServerStateModel::statusChanged, this, &MainWindowController::statusChanged);
    Q_EMIT modelChanged();
    Q_EMIT statusChanged();
}

// Without a model the value is invalid, which the readers below turn into a dash and an empty
// string.
QVariant MainWindowController::status() const { return model_ ? model_->statusValue() : QVariant(); }

QVariantList MainWindowController::tabs() {
    // Built on the first call and shared by later ones; the order of the rows is the sidebar's
    // order.
    static const QVariantList list = [] {
        const std::pair<const char*, const char*> rows[] = {
            {"Status", "gauge.medium"},        {"API Keys", "key.fill"}, {"Models", "cube.box"},
            {"Logs", "list.bullet.rectangle"}, {"Network", "network"},   {"Updates", "arrow.down.circle"},
            {"Diagnostics", "stethoscope"},
        };
        QVariantList tabs;
        for (const auto& [title, icon] : rows) {
            tabs.append(QVariantMap{{QStringLiteral("title"), QString::fromUtf8(title)},
                                    {QStringLiteral("icon"), QString::fromUtf8(icon)}});
        }
        return tabs;
    }();
    return list;
}

QString MainWindowController::subtitle(const QVariant& status) {
    const QVariantMap map = status.toMap();
    // The dash stands for a missing version only: a serverVersion that is present but empty is
    // returned as "".
    if (!status.isValid() || !map.contains(QStringLiteral("serverVersion"))) return QStringLiteral("\u2014");
    return map.value(QStringLiteral("serverVersion")).toString();
}

QString MainWindowController::pinnedModel(const QVariant& status) {
    // A missing level converts to an empty map, so the chain needs no tests and ends in "".
    const QVariantMap running =
        status.toMap().value(QStringLiteral("model")).toMap().value(QStringLiteral("running")).toMap();
    return running.value(QStringLiteral("productionAlias")).toString();
}

// The lambda captures nothing and takes the model as a parameter. The closure is gone once the
// statement ends, whereas parameters are kept in the coroutine's frame across the wait.
void MainWindowController::refresh() {
    if (!model_) return;
    // The task runs on by itself; the model outlives the poll it starts.
    QCoro::Task<void> task = [](QPointer<ServerStateModel> model) -> QCoro::Task<void> {
        if (model) co_await model->refresh();
    }(model_);
}

}  // namespace brevon::app
