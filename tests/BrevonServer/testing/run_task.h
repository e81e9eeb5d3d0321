#pragma once

// Runs a QCoro task to completion on a nested event loop of the calling (main) thread and gives its result,
// or rethrows what it threw. A task that has not finished within `limit` stops the test program: its frame
// still refers to the caller's stack, so there is no way to go on.

#include <QCoreApplication>
#include <QCoroTask>
#include <QEventLoop>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace brevon::app::testing {

template <class T>
T runTask(QCoro::Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    using Stored = std::conditional_t<std::is_void_v<T>, bool, T>;
    QEventLoop loop;
    std::optional<Stored> result;
    std::exception_ptr error;
    bool done = false;
    auto drive = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(task);
                result = true;
            } else {
                result = co_await std::move(task);
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    QCoro::Task<void> driver = drive();
    if (!done) {
        QTimer::singleShot(limit, &loop, [&] { loop.quit(); });
        loop.exec();
    }
    if (!done) {
        std::fprintf(stderr, "runTask: the task did not finish within %lld ms\n",
                     static_cast<long long>(limit.count()));
        std::abort();
    }
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace brevon::app::testing
