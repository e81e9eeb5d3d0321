/*
 * Implements the setters shared by the tabs' controllers; an equal value returns early, so
 * bindings are notified only of real changes.
 */
#include "BrevonServer/ui/tab_controller.h"

#include "BrevonServer/core/server_state_model.h"

namespace brevon::app {

QObject* TabController::modelObject() const { return model_; }

ServerStateModel* TabController::model() const { return model_; }

void TabController::setModel(QObject* model) {
    // An object of another type gives null here and so clears the model.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = state;
    // The hook runs before the signal, so a subclass is already connected when listeners react.
    modelWasSet();
    Q_EMIT modelChanged();
}

void TabController::setStatusMessage(const QString& message) {
    if (message == statusMessage_) return;
    statusMessage_ = message;
    Q_EMIT statusMessageChanged();
}

void TabController::setLastError(const QString& error) {
    if (error == lastError_) return;
    lastError_ = error;
    Q_EMIT lastErrorChanged();
}

QString TabController::describe(const std::exception& error) { return QString::fromUtf8(error.what()); }

}  // namespace brevon::app
