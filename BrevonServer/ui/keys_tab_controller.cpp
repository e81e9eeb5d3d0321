/*
 * Keeps the create form's label and scope, turns the model's keys into display rows, and runs the
 * key actions as coroutines. An action needs a model and clears the old error, then a static
 * coroutine awaits the daemon client and touches the controller again only if it still exists. A
 * success ends in a model refresh, whose keysChanged signal is passed on to the rows and subtitle.
 * A created or rotated key is stored in the model through showIssuedKey(), and the banner reads it
 * back from there once revealNewKey_ is set.
 */
#include "BrevonServer/ui/keys_tab_controller.h"

#include <exception>
#include <optional>
#include <utility>

#include "BrevonServer/core/server_state_model.h"
#include "support/text/trim.h"

namespace brevon::app {

KeysTabController::~KeysTabController() {
    // The one-time display ends with the view: the secret goes with it.
    if (model_ && model_->lastIssuedKey()) model_->setLastIssuedKey(std::nullopt);
}

QObject* KeysTabController::modelObject() const { return model_; }

void KeysTabController::setModel(QObject* model) {
    // The cast gives null for an object of another type, so passing one detaches the current model
    // just as null does.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    // Drops the connections made below for the old model; otherwise its changes would still update
    // this tab.
    if (model_) disconnect(model_, nullptr, this, nullptr);
    model_ = state;
    if (model_) {
        connect(model_, &ServerStateModel::keysChanged, this, &KeysTabController::keysChanged);
        connect(model_, &ServerStateModel::lastIssuedKeyChanged, this, &KeysTabController::bannerChanged);
    }
    // The rows, the subtitle and the banner are all read from the model, so a swap has to announce
    // each of them.
    Q_EMIT modelChanged();
    Q_EMIT keysChanged();
    Q_EMIT bannerChanged();
}

void KeysTabController::setNewLabel(const QString& label) {
    // An unchanged text emits nothing, so a text field bound in both directions does not loop.
    if (label == newLabel_) return;
    newLabel_ = label;
    Q_EMIT newLabelChanged();
}

QString KeysTabController::newScope() const { return QString::fromUtf8(rawText(newScope_)); }

void KeysTabController::setNewScope(const QString& scope) {
    const std::optional<ClientAPIKeyScope> parsed = clientAPIKeyScope(scope.toStdString());
    if (!parsed || *parsed == newScope_) return;
    newScope_ = *parsed;
    Q_EMIT newScopeChanged();
}

QVariantList KeysTabController::rows() const {
    QVariantList list;
    if (!model_) return list;
    for (const ClientAPIKeyPublic& key : model_->keys()) list.append(row(key));
    return list;
}

QString KeysTabController::subtitle() const {
    return keysSubtitle(model_ ? model_->keys() : std::vector<ClientAPIKeyPublic>{});
}

// The flag starts false in each controller, so a key already in the model from elsewhere stays
// hidden until this one has issued a key itself. Clearing the model's key hides the banner again
// without touching the flag.
bool KeysTabController::bannerVisible() const { return revealNewKey_ && model_ && model_->lastIssuedKey(); }

QString KeysTabController::bannerLabel() const {
    return bannerVisible() ? QString::fromStdString(model_->lastIssuedKey()->record.label) : QString();
}

// The key is dereferenced only after bannerVisible() has found both the model and an issued key;
// bannerLabel() relies on the same test.
QString KeysTabController::bannerToken() const {
    return bannerVisible() ? QString::fromStdString(model_->lastIssuedKey()->key) : QString();
}

QVariantList KeysTabController::scopes() {
    return {
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Inference")},
                    {QStringLiteral("value"), QStringLiteral("inference")}},
        QVariantMap{{QStringLiteral("label"), QStringLiteral("Read-only")},
                    {QStringLiteral("value"), QStringLiteral("readonly")}},
    };
}

QString KeysTabController::labelPlaceholder() { return QStringLiteral("e.g. \"Chat client \u2014 Tamsin laptop\""); }

// Trimming serves this test only: two spaces give false and " a " gives true, but createKey()
// still sends the label untrimmed.
bool KeysTabController::canCreate(const QString& label) {
    return !text::trimSpacesAndTabs(label.toStdString()).empty();
}

QString KeysTabController::scopeDescription(ClientAPIKeyScope scope) {
    switch (scope) {
        case ClientAPIKeyScope::readonly:
            return QStringLiteral(
                "Can list models but cannot generate text. Useful for monitoring or audit-only integrations.");
        case ClientAPIKeyScope::inference:
            // Leaves the switch for the return below it, so a value without its own case also gets
            // the inference text.
            break;
    }
    return QStringLiteral("Can call /v1/chat/completions, /v1/models, /api/chat, /api/generate.");
}

QString KeysTabController::keysSubtitle(const std::vector<ClientAPIKeyPublic>& keys) {
    qsizetype active = 0;
    // Whatever is not active counts as revoked: the statuses active, active and revoked give "2
    // active · 1 revoked · 3 total".
    for (const ClientAPIKeyPublic& key : keys) active += isActive(key) ? 1 : 0;
    const auto total = static_cast<qsizetype>(keys.size());
    return QStringLiteral("%1 active \u00B7 %2 revoked \u00B7 %3 total").arg(active).arg(total - active).arg(total);
}

bool KeysTabController::isActive(const ClientAPIKeyPublic& key) { return key.status == "active"; }

QString KeysTabController::scopePill(const ClientAPIKeyPublic& key) {
    if (!key.scopes || key.scopes->empty()) return {};
    return QString::fromUtf8(rawText(key.scopes->front()));
}

QString KeysTabController::prefixText(const ClientAPIKeyPublic& key) {
    return QString::fromStdString(key.prefix) + QStringLiteral("\u2026");
}

QString KeysTabController::lastUsedText(const ClientAPIKeyPublic& key) {
    // The time is shown as the text the record holds; it is not parsed or converted to local time.
    return QStringLiteral("Last used ") +
           (key.lastUsedAt ? QString::fromStdString(*key.lastUsedAt) : QStringLiteral("never"));
}

QString KeysTabController::requestsText(const ClientAPIKeyPublic& key) {
    return QString::number(key.totalRequests) + QStringLiteral(" requests");
}

QVariantMap KeysTabController::row(const ClientAPIKeyPublic& key) {
    // Worked out once so that the flag, the status text and the status kind in one row agree.
    const bool active = isActive(key);
    return {
        {QStringLiteral("id"), QString::fromStdString(key.id)},
        {QStringLiteral("label"), QString::fromStdString(key.label)},
        {QStringLiteral("active"), active},
        {QStringLiteral("statusText"), active ? QStringLiteral("Active") : QStringLiteral("Revoked")},
        {QStringLiteral("statusKind"), active ? QStringLiteral("ok") : QStringLiteral("muted")},
        {QStringLiteral("scopePill"), scopePill(key)},
        {QStringLiteral("prefixText"), prefixText(key)},
        {QStringLiteral("lastUsedText"), lastUsedText(key)},
        {QStringLiteral("requestsText"), requestsText(key)},
    };
}

// ---- Actions

void KeysTabController::createKey() {
    // create() uses the model before its first wait without testing it, so the test has to be
    // here.
    if (!model_) return;
    setLastError({});
    // The label goes as typed, surrounding spaces included.
    QCoro::Task<void> task = create(this, model_, newLabel_.toStdString(), newScope_);
}

void KeysTabController::revoke(const QString& id) { start(Action::revoke, id); }
void KeysTabController::rotate(const QString& id) { start(Action::rotate, id); }
void KeysTabController::deleteKey(const QString& id) { start(Action::remove, id); }

// Shared entry of the three actions on an existing key. As with createKey(), the model test here
// is what act() relies on.
void KeysTabController::start(Action action, const QString& id) {
    if (!model_) return;
    setLastError({});
    QCoro::Task<void> task = act(this, model_, action, id.toStdString());
}

// Static, with guarded pointers and a label of its own, because the coroutine can outlive the
// controller: after a wait, self or model may read null. A QCoro task runs at once up to its first
// suspension, and dropping the returned task object does not cancel it.
QCoro::Task<void> KeysTabController::create(QPointer<KeysTabController> self, QPointer<ServerStateModel> model,
                                            std::string label, ClientAPIKeyScope scope) {
    std::optional<ClientCreatedAPIKey> created;
    std::vector<ClientAPIKeyScope> scopes(1, scope);
    try {
        created = co_await model->client()->createKey(std::move(label), std::move(scopes));
    } catch (const std::exception& error) {
        // The label and scope stay in the form, so the user can try again without retyping. No
        // refresh follows a failure.
        if (self) self->setLastError(QString::fromUtf8(error.what()));
        co_return;
    }
    // A key issued after its view went away is not kept: no view could show it again.
    if (self) {
        // The value is present here, since the failure path has already returned.
        self->showIssuedKey(std::move(*created));
        self->setNewLabel({});
        self->setNewScope(QStringLiteral("inference"));
    }
    // Runs even when the tab has gone, because the daemon's key list has changed and the model may
    // still be in use.
    if (model) co_await model->refresh();
}

// One body for revoke, rotate and remove, so that error handling and the closing refresh are the
// same for all three.
QCoro::Task<void> KeysTabController::act(QPointer<KeysTabController> self, QPointer<ServerStateModel> model,
                                         Action action, std::string id) {
    std::optional<ClientCreatedAPIKey> rotated;
    try {
        // The plain pointer is used for one call, before any suspension, and not read after it.
        DaemonClient* client = model->client();
        switch (action) {
            case Action::revoke:
                (void)co_await client->revokeKey(std::move(id));
                break;
            case Action::rotate:
                // Only this case fills `rotated`, since only a rotation returns a new secret to
                // show; the result of a revoke is dropped.
                rotated = co_await client->rotateKey(std::move(id));
                break;
            case Action::remove:
                co_await client->deleteKey(std::move(id));
                break;
        }
    } catch (const std::exception& error) {
        if (self) self->setLastError(QString::fromUtf8(error.what()));
        co_return;
    }
    if (rotated && self) self->showIssuedKey(std::move(*rotated));
    if (model) co_await model->refresh();
}

void KeysTabController::setLastError(const QString& error) {
    lastError_ = error;
    Q_EMIT lastErrorChanged();
}

// The key goes into the model first, so that it is already there when revealNewKeyChanged fires.
void KeysTabController::showIssuedKey(ClientCreatedAPIKey key) {
    // The model may have gone while the reply was awaited; the key is then dropped.
    if (!model_) return;
    model_->setLastIssuedKey(std::move(key));
    if (!revealNewKey_) {
        revealNewKey_ = true;
        Q_EMIT revealNewKeyChanged();
    }
    // On the first key, the model's own signal can arrive while the flag is still false and the
    // banner reads as hidden. This emit makes the banner properties be read again with both
    // conditions met.
    Q_EMIT bannerChanged();
}

}  // namespace brevon::app
