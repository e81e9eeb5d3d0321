/*
 * Keeps a text, its cached count, a limit and the flags and messages around them in step with a
 * daemon reached through the model's client. The setters compare first and return on an equal
 * value, then store and emit, so a slot reading the changed property sees the new value. Load and
 * save need a model and hand weak pointers to a coroutine, because the controller may be destroyed
 * while a request waits. Both write the answer back through setText, which also drops the saved
 * message, so the order of the calls after it matters.
 */
#include "BrevonServer/ui/org_preamble_controller.h"

#include <exception>
#include <utility>

#include "BrevonServer/core/server_state_model.h"
#include "support/text/graphemes.h"
#include "support/text/trim.h"

namespace brevon::app {

OrgPreambleController::OrgPreambleController(QObject* parent) : QObject(parent) {
    // Every input of the derived values notifies them.
    for (auto signal : {&OrgPreambleController::textChanged, &OrgPreambleController::maxLengthChanged}) {
        connect(this, signal, this, &OrgPreambleController::countChanged);
    }
    // Signals are connected to signals: a text change emits countChanged, which in turn emits
    // buttonsChanged, so canSave and canClear are read again after an edit.
    for (auto signal : {&OrgPreambleController::countChanged, &OrgPreambleController::savingChanged}) {
        connect(this, signal, this, &OrgPreambleController::buttonsChanged);
    }
}

QObject* OrgPreambleController::modelObject() const { return model_; }

void OrgPreambleController::setModel(QObject* model) {
    // An object of another type casts to null and so clears the model, after which load and save
    // return without doing anything.
    auto* state = qobject_cast<ServerStateModel*>(model);
    if (state == model_) return;
    model_ = state;
    Q_EMIT modelChanged();
}

void OrgPreambleController::setText(const QString& text) {
    if (text == text_) return;
    text_ = text;
    // The count must be renewed before textChanged, which is the signal that makes bindings read
    // characterCount and, through countChanged, overLimit.
    count_ = characterCount(text_);
    Q_EMIT textChanged();
    setSavedMessage({});
}

std::int64_t OrgPreambleController::characterCount(const QString& text) {
    return static_cast<std::int64_t>(text::characterCount(text.toStdString()));
}

QString OrgPreambleController::counterText(std::int64_t count, std::int64_t maxLength) {
    return QStringLiteral("%1 / %2 characters").arg(count).arg(maxLength);
}

std::optional<std::string> OrgPreambleController::valueToSend(const QString& text) {
    const std::string utf8 = text.toStdString();
    // The view points into utf8, so the result is copied before that string ends. A text of two
    // spaces, Hi and a line break gives Hi.
    const std::string_view trimmed = text::trimWhitespaceAndNewlines(utf8);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

QString OrgPreambleController::savedMessageFor(const std::optional<std::string>& stored) {
    return stored ? QStringLiteral("Preamble saved. Future requests will include it.")
                  : QStringLiteral("Preamble cleared.");
}

void OrgPreambleController::load() {
    if (loaded_ || !model_) return;
    // The coroutine starts at once and runs on after this handle is destroyed; its outcome arrives
    // through the property signals.
    QCoro::Task<void> task = loadTask(this, model_);
}

void OrgPreambleController::save() {
    if (!model_) return;
    setSaving(true);
    setSavedMessage({});
    setError({});
    // The value is taken from the text now, so edits made while the request waits are not part of
    // it.
    QCoro::Task<void> task = saveTask(this, model_, valueToSend(text_));
}

void OrgPreambleController::clear() {
    setText({});
    save();
}

QCoro::Task<void> OrgPreambleController::loadTask(QPointer<OrgPreambleController> self,
                                                  QPointer<ServerStateModel> model) {
    std::optional<ClientOrgPreambleResponse> answer;
    try {
        answer = co_await model->client()->orgPreamble();
    } catch (const std::exception& error) {
        // The next showing tries again.
        if (self) self->setError(QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self) co_return;
    self->setText(QString::fromStdString(answer->preamble.value_or(std::string())));
    // Until this point the limit is kDefaultMaxLength. With a count of 2100, going from 2000 to
    // 3000 turns overLimit false.
    self->setMaxLength(answer->maxLength);
    self->loaded_ = true;
    Q_EMIT self->loadedChanged();
}

QCoro::Task<void> OrgPreambleController::saveTask(QPointer<OrgPreambleController> self,
                                                  QPointer<ServerStateModel> model, std::optional<std::string> value) {
    std::optional<ClientOrgPreambleResponse> answer;
    try {
        answer = co_await model->client()->setOrgPreamble(std::move(value));
    } catch (const std::exception& error) {
        if (self) {
            self->setError(QString::fromUtf8(error.what()));
            // The flag has to fall on failure too, or canSave and canClear would stay false.
            self->setSaving(false);
        }
        co_return;
    }
    if (!self) co_return;
    // The daemon's answer replaces the text, then the message shows (the replacement is no edit of the user's).
    self->setText(QString::fromStdString(answer->preamble.value_or(std::string())));
    self->setSavedMessage(savedMessageFor(answer->preamble));
    self->setSaving(false);
}

void OrgPreambleController::setSavedMessage(const QString& message) {
    if (message == savedMessage_) return;
    savedMessage_ = message;
    Q_EMIT savedMessageChanged();
}

void OrgPreambleController::setError(const QString& error) {
    if (error == error_) return;
    error_ = error;
    Q_EMIT errorChanged();
}

void OrgPreambleController::setSaving(bool saving) {
    if (saving == saving_) return;
    saving_ = saving;
    Q_EMIT savingChanged();
}

void OrgPreambleController::setMaxLength(std::int64_t maxLength) {
    if (maxLength == maxLength_) return;
    maxLength_ = maxLength;
    Q_EMIT maxLengthChanged();
}

}  // namespace brevon::app
