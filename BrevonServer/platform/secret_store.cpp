/*
 * Stores, reads and removes passwords in the Secret Service through libsecret's blocking calls.
 * Each KeychainStore method hands a plain function to the store's one-thread pool and awaits its
 * future, so the blocking happens off the calling thread. Failures come back from the worker as
 * values: a failed save becomes a KeyringWriteError on the awaiting side, a failed read becomes an
 * empty result, and a failed removal is dropped. The GLib error and value pointers are held in
 * unique_ptr handles that free them on every path.
 */
#include "BrevonServer/platform/secret_store.h"

#include <libsecret/secret.h>

#include <QCoroFuture>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include "support/text/utf8.h"

namespace brevon::app {

namespace {

// The item schema. Its name becomes the `xdg:schema` attribute of what it stores, but lookups and removals
// match the two attributes alone, as `secret-tool` does, so items of the same account are found whoever made
// them.
const SecretSchema* schema() {
    // The entry with a null name ends the attribute list. The static lives until the process ends,
    // so the pointer handed out stays valid on the worker thread.
    static const SecretSchema value = {"com.brevonai.server.gui",
                                       SECRET_SCHEMA_DONT_MATCH_NAME,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// The label is the text a keyring application shows for the item. It takes no part in lookups,
// which go by the service and account attributes.
const char* label(KeychainAccount account) {
    return account == KeychainAccount::adminSecret ? "Brevon Halcyra admin password"
                                                   : "Brevon Halcyra bootstrap API key";
}

struct GErrorFree {
    // unique_ptr skips its deleter for null, so g_error_free is not called when a libsecret call
    // reported no error.
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorHandle = std::unique_ptr<GError, GErrorFree>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValueHandle = std::unique_ptr<SecretValue, ValueUnref>;

void clearItems(const std::string& account) {
    GError* raw = nullptr;
    // The first nullptr is the cancellable, so the call cannot be cancelled; the last one ends the
    // variable list of attribute names and values and must stay.
    secret_password_clear_sync(schema(), nullptr, &raw, "service", KeychainStore::kService, "account", account.c_str(),
                               nullptr);
    // Takes ownership only to free the error. Finding nothing to clear is no reason to stop a save
    // or a removal.
    ErrorHandle ignored(raw);
}

// What a store gave back to the calling thread: nothing on success.
struct WriteFailure {
    // Stays -1 when the store fails without giving a GError.
    std::int64_t code = -1;
    std::string message;
};

std::optional<WriteFailure> storeItem(const std::string& secret, KeychainAccount account) {
    const std::string name(accountName(account));
    // Clearing first keeps an older item with the same two attributes, perhaps made under another
    // schema name, from being found later in place of the new secret.
    clearItems(name);
    GError* raw = nullptr;
    const gboolean stored =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label(account), secret.c_str(), nullptr, &raw,
                                   "service", KeychainStore::kService, "account", name.c_str(), nullptr);
    ErrorHandle error(raw);
    // Success needs both a true result and no error; anything else is reported as a failure.
    if (stored && !error) return std::nullopt;
    WriteFailure failure;
    if (error) {
        failure.code = error->code;
        if (error->message != nullptr) failure.message = error->message;
    }
    return failure;
}

std::optional<std::string> lookUp(KeychainAccount account) {
    const std::string name(accountName(account));
    GError* raw = nullptr;
    // The binary lookup gives the bytes with their length, so the text is built without relying on
    // a terminator and its encoding can be checked below.
    ValueHandle value(secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", KeychainStore::kService,
                                                         "account", name.c_str(), nullptr));
    ErrorHandle error(raw);
    if (error || !value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Copies the bytes, which belong to the SecretValue and go away with its handle.
    std::string text(bytes, length);
    if (!text::isValidUTF8(text)) return std::nullopt;
    return text;
}

}  // namespace

std::string_view accountName(KeychainAccount account) {
    return account == KeychainAccount::adminSecret ? "admin-secret" : "bootstrap-api-key";
}

// Code -1 without a message gives "Keyring write failed (-1)"; code 2 with "denied" gives "Keyring
// write failed (2): denied".
KeyringWriteError::KeyringWriteError(std::int64_t code, const std::string& message)
    : Error(ErrorKind::io,
            "Keyring write failed (" + std::to_string(code) + ")" + (message.empty() ? "" : ": " + message)),
      code_(code) {}

KeychainStore::KeychainStore() : worker_(std::make_unique<QThreadPool>()) {
    // With a single thread, jobs of equal priority run in the order they were queued, so a read
    // started after a save sees that save's result.
    worker_->setMaxThreadCount(1);
    // A negative timeout keeps the thread alive between calls instead of letting it expire when
    // idle.
    worker_->setExpiryTimeout(-1);
}

// Blocks until the queued jobs have run, so a save already started is still carried out when the
// store is destroyed.
KeychainStore::~KeychainStore() { worker_->waitForDone(); }

namespace {

// The worker's jobs are started by plain functions, so that no lambda capture lives in a coroutine frame.
QFuture<std::optional<WriteFailure>> startStore(QThreadPool* pool, std::string secret, KeychainAccount account) {
    return QtConcurrent::run(pool, &storeItem, std::move(secret), account);
}

QFuture<std::optional<std::string>> startLookUp(QThreadPool* pool, KeychainAccount account) {
    return QtConcurrent::run(pool, &lookUp, account);
}

QFuture<void> startRemove(QThreadPool* pool, KeychainAccount account) {
    // The name is copied into a std::string that the job owns, because clearItems needs a
    // null-terminated string.
    return QtConcurrent::run(pool, &clearItems, std::string(accountName(account)));
}

}  // namespace

QCoro::Task<void> KeychainStore::save(std::string secret, KeychainAccount account) {
    // The worker returns the failure as data, and the exception is made here, where the awaiting
    // caller can catch it.
    const std::optional<WriteFailure> failure = co_await startStore(worker_.get(), std::move(secret), account);
    if (failure) throw KeyringWriteError(failure->code, failure->message);
}

QCoro::Task<std::optional<std::string>> KeychainStore::read(KeychainAccount account) {
    co_return co_await startLookUp(worker_.get(), account);
}

QCoro::Task<void> KeychainStore::remove(KeychainAccount account) { co_await startRemove(worker_.get(), account); }

}  // namespace brevon::app
