/*
 * Requests one API key through the model's client and holds the reply in firstKey_, from which the
 * token, label and check command are read. Showing the step calls appear, which reaches the
 * createFirstKey coroutine through create. The key is published as soon as it arrives, and the
 * model is refreshed afterwards. Status changes of the model are passed on as changed, so the URLs
 * follow the reported port.
 */
#include "BrevonServer/ui/wizard_done_controller.h"

#include <QHostInfo>
#include <exception>

#include "BrevonServer/Theme/clipboard.h"
#include "BrevonServer/core/server_state_model.h"

namespace brevon::app {

namespace {

constexpr std::int64_t kDefaultPort = 11434;

}  // namespace

QObject* WizardDoneController::modelObject() const { return model_; }

void WizardDoneController::setModel(QObject* model) {
    // An object of another type casts to null, which clears the model.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    // Without this, the previous model's status changes would still raise changed here.
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = state;
    if (model_) connect(model_, &ServerStateModel::statusChanged, this, &WizardDoneController::changed);
    Q_EMIT modelChanged();
    Q_EMIT changed();
}

QString WizardDoneController::keyToken() const {
    return firstKey_ ? QString::fromStdString(firstKey_->key) : QString();
}

QString WizardDoneController::keyLabel() const {
    return firstKey_ ? QString::fromStdString(firstKey_->record.label) : QString();
}

QString WizardDoneController::endpointURL(const std::optional<ClientServerStatus>& status) {
    const std::int64_t port = status ? status->bind.bindPort : kDefaultPort;
    return QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
}

QString WizardDoneController::endpointURL() const { return endpointURL(model_ ? model_->status() : std::nullopt); }

QString WizardDoneController::lanURL() const {
    if (!model_ || !model_->status() || !model_->status()->bind.lanEnabled) return {};
    return QStringLiteral("http://%1:%2/v1").arg(QHostInfo::localHostName()).arg(model_->status()->bind.bindPort);
}

QString WizardDoneController::smokeCommand(const QString& endpoint, const QString& token) {
    // Joined piece by piece rather than with arg(), so a percent sign in the token can't be taken
    // for a placeholder.
    return QStringLiteral("curl ") + endpoint + QStringLiteral("/models \\\n  -H \"Authorization: Bearer ") + token +
           QStringLiteral("\"");
}

QString WizardDoneController::smokeCommand() const {
    return firstKey_ ? smokeCommand(endpointURL(), keyToken()) : QString();
}

QCoro::Task<void> WizardDoneController::createFirstKey() {
    if (firstKey_ || creating_ || !model_) co_return;
    QPointer<WizardDoneController> self(this);
    QPointer<ServerStateModel> model(model_);
    // Set before the first suspension, so a second call made while the request is pending returns
    // at once.
    creating_ = true;
    keyError_.clear();
    Q_EMIT changed();
    std::optional<ClientCreatedAPIKey> key;
    QString failure;
    try {
        key = co_await model->client()->createKey("First key", std::nullopt);
    } catch (const std::exception& error) {
        failure = QString::fromUtf8(error.what());
    }
    // The controller may be destroyed during the request, so no member is touched before this
    // check.
    if (!self) co_return;
    if (!key) {
        keyError_ = failure;
        creating_ = false;
        Q_EMIT changed();
        co_return;
    }
    firstKey_ = std::move(key);
    // Shows the key before the refresh; until that ends, hasKey and creating are both true.
    Q_EMIT changed();
    if (model) co_await model->refresh();
    if (!self) co_return;
    creating_ = false;
    Q_EMIT changed();
}

// Dropping the task doesn't stop the coroutine, which runs on by itself.
void WizardDoneController::create() { QCoro::Task<void> task = createFirstKey(); }

void WizardDoneController::appear() {
    if (!firstKey_) create();
}

void WizardDoneController::copyKey() const {
    if (firstKey_) theme::copyText(keyToken(), true);
}

}  // namespace brevon::app
