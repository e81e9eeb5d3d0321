#pragma once

// The app's small secrets (the daemon's admin password) in the user's keyring, so that the app finds them at
// its next start. SecretStore is the interface the state model uses (a test can give it a failing one);
// KeychainStore keeps the items in the Secret Service's default collection through libsecret.
//
// Items carry two attributes, `service` = "com.brevonai.server.gui" and `account` = the account's name, so
// `secret-tool lookup service com.brevonai.server.gui account admin-secret` finds the admin password.
//
// The Secret Service may ask the user to unlock the keyring, so every call runs on a worker thread and the
// caller awaits it; the calling (main) thread keeps processing events meanwhile. Calls run one at a time, in
// the order they were made.

#include <QCoroTask>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

class QThreadPool;

namespace brevon::app {

// The items the app may keep.
enum class KeychainAccount {
    adminSecret,      // "admin-secret": the daemon's admin password
    bootstrapAPIKey,  // "bootstrap-api-key": declared, not used
};

std::string_view accountName(KeychainAccount account);

// A failed keyring write. The description is "Keyring write failed (<code>)", followed by ": " and the
// keyring's message when it gave one; `code` is the keyring's error code (negative when it gave none).
class KeyringWriteError : public Error {
public:
    KeyringWriteError(std::int64_t code, const std::string& message);
    std::int64_t code() const { return code_; }

private:
    std::int64_t code_;
};

class SecretStore {
public:
    virtual ~SecretStore() = default;
    // Replaces the account's item: removes any matching items, then stores `secret` as UTF-8. Throws
    // KeyringWriteError when the store fails; the account then holds no item.
    virtual QCoro::Task<void> save(std::string secret, KeychainAccount account) = 0;
    // The stored text; nothing when there is no item, it is not valid UTF-8, the collection is locked, access
    // is refused or there is no Secret Service. Never fails.
    virtual QCoro::Task<std::optional<std::string>> read(KeychainAccount account) = 0;
    // Removes the account's items; the outcome is ignored. Never fails.
    virtual QCoro::Task<void> remove(KeychainAccount account) = 0;
};

class KeychainStore final : public SecretStore {
public:
    static constexpr const char* kService = "com.brevonai.server.gui";

    KeychainStore();
    ~KeychainStore() override;

    QCoro::Task<void> save(std::string secret, KeychainAccount account) override;
    QCoro::Task<std::optional<std::string>> read(KeychainAccount account) override;
    QCoro::Task<void> remove(KeychainAccount account) override;

private:
    std::unique_ptr<QThreadPool> worker_;  // one thread: calls keep their order
};

}  // namespace brevon::app
