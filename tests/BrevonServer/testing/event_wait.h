#pragma once

// Waiting on the main thread's event loop until a condition holds, and a keyring that holds nothing (the
// password then comes from "admin.secret"), for the app's tests.

#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "BrevonServer/platform/secret_store.h"

namespace brevon::app::testing {

// Handles events until `done()` holds or `limit` has passed; gives `done()`.
inline bool processEventsUntil(const std::function<bool()>& done,
                               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return done();
}

class NoSecretStore final : public SecretStore {
public:
    QCoro::Task<void> save(std::string, KeychainAccount) override { co_return; }
    QCoro::Task<std::optional<std::string>> read(KeychainAccount) override { co_return std::nullopt; }
    QCoro::Task<void> remove(KeychainAccount) override { co_return; }
};

}  // namespace brevon::app::testing
