#pragma once

// The organisation preamble editor's controller: the edited text with its character count against the
// daemon's maximum, the load (once it succeeds, never again for this controller), save and clear, and the
// saved and error messages. Made by OrgPreambleEditor, so it lives as long as the card.
//
// Characters are user-perceived characters (grapheme clusters) of the text as edited, surrounding white
// space included, as the daemon counts them after trimming.

#include <QtQml/qqmlregistration.h>
#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace brevon::app {

class ServerStateModel;
struct ClientOrgPreambleResponse;

class OrgPreambleController : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QObject* model READ modelObject WRITE setModel NOTIFY modelChanged)
    // An edit (a change of the text) removes the saved message.
    Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
    Q_PROPERTY(qint64 maxLength READ maxLength NOTIFY maxLengthChanged)
    Q_PROPERTY(bool loaded READ loaded NOTIFY loadedChanged)
    // Empty when absent.
    Q_PROPERTY(QString savedMessage READ savedMessage NOTIFY savedMessageChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(qint64 characterCount READ characterCount NOTIFY textChanged)
    Q_PROPERTY(bool overLimit READ overLimit NOTIFY countChanged)
    Q_PROPERTY(QString counterText READ counterText NOTIFY countChanged)
    Q_PROPERTY(bool canSave READ canSave NOTIFY buttonsChanged)
    Q_PROPERTY(bool canClear READ canClear NOTIFY buttonsChanged)

public:
    static constexpr std::int64_t kDefaultMaxLength = 2000;

    explicit OrgPreambleController(QObject* parent = nullptr);

    QObject* modelObject() const;
    void setModel(QObject* model);

    const QString& text() const { return text_; }
    void setText(const QString& text);
    std::int64_t maxLength() const { return maxLength_; }
    bool loaded() const { return loaded_; }
    const QString& savedMessage() const { return savedMessage_; }
    const QString& error() const { return error_; }
    bool saving() const { return saving_; }
    std::int64_t characterCount() const { return count_; }
    bool overLimit() const { return count_ > maxLength_; }
    QString counterText() const { return counterText(count_, maxLength_); }
    bool canSave() const { return !saving_ && !overLimit(); }
    bool canClear() const { return !saving_ && !text_.isEmpty(); }

    // The number of user-perceived characters.
    static std::int64_t characterCount(const QString& text);
    // "n / max characters".
    static QString counterText(std::int64_t count, std::int64_t maxLength);
    // The text without white space and line breaks at either end, or nothing when that leaves it empty.
    static std::optional<std::string> valueToSend(const QString& text);
    // The message of a successful save by its answer.
    static QString savedMessageFor(const std::optional<std::string>& stored);

    // Loads the stored preamble and the maximum unless a load has already succeeded; returns at once.
    Q_INVOKABLE void load();
    // Sends the trimmed text (nothing when blank, which clears the stored one); returns at once.
    Q_INVOKABLE void save();
    // Empties the text, then saves.
    Q_INVOKABLE void clear();

Q_SIGNALS:
    void modelChanged();
    void textChanged();
    void maxLengthChanged();
    void loadedChanged();
    void savedMessageChanged();
    void errorChanged();
    void savingChanged();
    void countChanged();
    void buttonsChanged();

private:
    static QCoro::Task<void> loadTask(QPointer<OrgPreambleController> self, QPointer<ServerStateModel> model);
    static QCoro::Task<void> saveTask(QPointer<OrgPreambleController> self, QPointer<ServerStateModel> model,
                                      std::optional<std::string> value);
    void setSavedMessage(const QString& message);
    void setError(const QString& error);
    void setSaving(bool saving);
    void setMaxLength(std::int64_t maxLength);

    QPointer<ServerStateModel> model_;
    QString text_;
    std::int64_t count_ = 0;
    std::int64_t maxLength_ = kDefaultMaxLength;
    bool loaded_ = false;
    QString savedMessage_;
    QString error_;
    bool saving_ = false;
};

}  // namespace brevon::app
