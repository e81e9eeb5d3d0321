/*
 * Exercises the coroutine tools: tasks, the async mutex, spawned tasks with cancellation, a
 * container whose actions run under a lock, and a box that can be emptied once. The tests avoid
 * timed sleeps. A Gate parks a task at a known point, waitUntil watches from the test thread until
 * the task is there or queued on the mutex, and opening the gate lets it go on. Spawned tasks
 * refer to locals of the test, so each test waits for its handles before it returns.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/async/async_mutex.h"
#include "support/async/sendable_box.h"
#include "support/async/serial_access_container.h"
#include "support/async/task.h"

namespace brevon::async {
namespace {

// An awaitable the test opens by hand: the awaiting task stays suspended (holding whatever it holds) until
// open() resumes it on the shared executor.
class Gate {
public:
    struct Awaiter {
        Gate* gate;
        bool await_ready() {
            std::lock_guard lock(gate->mutex_);
            return gate->open_;
        }
        // The gate may open between await_ready and this call, so the flag is checked again under
        // the lock. Returning false resumes the task at once; storing the handle then would leave
        // it suspended, since open() has already passed. There is room for one waiter: a second
        // would overwrite the first.
        bool await_suspend(std::coroutine_handle<> h) {
            std::lock_guard lock(gate->mutex_);
            if (gate->open_) return false;
            gate->waiter_ = h;
            return true;
        }
        void await_resume() {}
    };
    Awaiter operator co_await() { return Awaiter{this}; }

    // The gate stays open, so later awaits do not suspend. The handle is taken out under the lock
    // but posted after its release, so the resumed task never competes with this call for the
    // mutex.
    void open() {
        std::coroutine_handle<> h;
        {
            std::lock_guard lock(mutex_);
            open_ = true;
            h = std::exchange(waiter_, {});
        }
        if (h) Executor::shared().post(h);
    }
    bool hasWaiter() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(waiter_);
    }

private:
    std::mutex mutex_;
    bool open_ = false;
    std::coroutine_handle<> waiter_;
};

// Spins without a time limit: a condition that never comes true hangs the test instead of failing
// it.
template <class F>
void waitUntil(F condition) {
    while (!condition()) std::this_thread::yield();
}

Task<int> answer() { co_return 42; }
// The unreachable co_return makes this function a coroutine. Without it the exception would leave
// the call itself, before any Task existed.
Task<int> failing() {
    throw std::runtime_error("boom");
    co_return 0;
}
Task<int> sumOfTwo() { co_return co_await answer() + co_await answer(); }

TEST(Task, SyncWaitReturnsResultsAndRethrowsFailures) {
    EXPECT_EQ(syncWait(sumOfTwo()), 84);
    EXPECT_THROW(syncWait(failing()), std::runtime_error);
}

// Tasks on executor threads append while the test thread reads, hence the lock and the copy
// returned by snapshot().
struct Log {
    std::mutex mutex;
    std::vector<std::string> entries;
    void add(std::string s) {
        std::lock_guard lock(mutex);
        entries.push_back(std::move(s));
    }
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return entries;
    }
};

TEST(AsyncMutex, HoldersRunOneAtATimeInArrivalOrderAcrossSuspensions) {
    AsyncMutex mutex;
    Log log;
    Gate gate;
    // Captures of a coroutine lambda live in the closure, not in the coroutine frame. The section
    // is therefore moved into withLock, as it must outlive the suspension at the gate.
    auto holder = [&](std::string name, Gate* wait) -> Task<void> {
        auto section = [&log, name, wait]() -> Task<void> {
            log.add(name + " start");
            if (wait) co_await *wait;
            log.add(name + " end");
        };
        co_await mutex.withLock(std::move(section));
    };
    auto first = spawn(holder("A", &gate));
    // Each spawn waits until the task before it holds the lock or is counted as a waiter. Without
    // these waits B and C could arrive in either order and the expected log would not be fixed.
    waitUntil([&] { return gate.hasWaiter(); });
    auto second = spawn(holder("B", nullptr));
    waitUntil([&] { return mutex.waiterCount() == 1; });
    auto third = spawn(holder("C", nullptr));
    waitUntil([&] { return mutex.waiterCount() == 2; });
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A start"}));
    gate.open();
    first.wait();
    second.wait();
    third.wait();
    EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"A start", "A end", "B start", "B end", "C start", "C end"}));
    EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, UnlockHandsOverWithoutTheLockLookingFree) {
    AsyncMutex mutex;
    Gate gate;
    std::atomic<bool> waiterRan{false};
    // The lock stays held after this task has ended. Ownership belongs to no task or thread, which
    // is why the test thread can unlock it below.
    syncWait([&]() -> Task<void> { co_await mutex.lock(); }());
    // A named closure, because the spawned task outlives the statement that starts it and still
    // uses the captures.
    auto body = [&]() -> Task<void> {
        co_await mutex.lock();
        waiterRan = true;
        co_await gate;
        mutex.unlock();
    };
    auto waiter = spawn(body());
    waitUntil([&] { return mutex.waiterCount() == 1; });
    mutex.unlock();
    EXPECT_TRUE(mutex.isLocked());  // handed to the waiter, never free
    waitUntil([&] { return gate.hasWaiter(); });
    EXPECT_TRUE(waiterRan);
    gate.open();
    waiter.wait();
    EXPECT_FALSE(mutex.isLocked());
}

TEST(AsyncMutex, AFailingBodyReleasesTheLockForTheNextWaiter) {
    AsyncMutex mutex;
    // The body may be a plain function as well as a coroutine; its exception passes through
    // withLock after the release.
    EXPECT_THROW(syncWait(mutex.withLock([]() -> int { throw std::runtime_error("body failed"); })),
                 std::runtime_error);
    EXPECT_FALSE(mutex.isLocked());
    EXPECT_EQ(syncWait(mutex.withLock([] { return 7; })), 7);
}

TEST(AsyncMutex, ManyTasksSerialiseTheirSections) {
    AsyncMutex mutex;
    // Plain integers on purpose: only the mutex guards them. If two sections overlapped at the hop
    // between threads, maxInside would reach 2.
    int inside = 0;
    int maxInside = 0;
    long total = 0;
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; i < 64; ++i) {
        handles.push_back(spawn(mutex.withLock([&]() -> Task<void> {
            maxInside = std::max(maxInside, ++inside);
            co_await Executor::shared().schedule();  // hop threads while holding the lock
            total += 1;
            --inside;
        })));
    }
    // All tasks must be finished before the unguarded counters are read.
    for (auto& h : handles) h.wait();
    EXPECT_EQ(maxInside, 1);
    EXPECT_EQ(total, 64);
}

TEST(Spawn, ChildTasksSeeCancellationAndReportResults) {
    Gate gate;
    auto child = [&]() -> Task<bool> {
        co_await gate;
        co_return co_await isCancelled();
    };
    auto outer = [&]() -> Task<bool> { co_return co_await child(); };
    auto handle = spawn(outer());
    waitUntil([&] { return gate.hasWaiter(); });
    // The task is parked at the gate, so the flag is set before the nested child asks for it.
    // Cancelling does not stop the task: it runs on after open() and returns true.
    handle.cancel();
    gate.open();
    EXPECT_TRUE(handle.wait());

    EXPECT_FALSE(syncWait([]() -> Task<bool> { co_return co_await isCancelled(); }()));
    auto failed = spawn(failing());
    EXPECT_THROW(failed.wait(), std::runtime_error);
    auto awaited = syncWait([]() -> Task<int> { co_return co_await spawn(answer()); }());
    EXPECT_EQ(awaited, 42);
}

TEST(SerialAccessContainer, ActionsGetACopyAndTheLockIsHeldForTheirRun) {
    SerialAccessContainer<std::vector<int>> container(std::vector<int>{1, 2});
    // The action changes its own copy: that grows to 3 elements while the container keeps 2.
    auto size = syncWait(container.read([&](std::vector<int> copy) -> Task<std::size_t> {
        EXPECT_TRUE(container.lock().isLocked());
        copy.push_back(3);
        co_return copy.size();
    }));
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(container.value().size(), 2u);
    EXPECT_FALSE(container.lock().isLocked());
    EXPECT_THROW(syncWait(container.read([](std::vector<int>) -> int { throw std::logic_error("x"); })),
                 std::logic_error);
    EXPECT_FALSE(container.lock().isLocked());
}

TEST(SendableBoxDeathTest, ASecondConsumeStopsTheProcess) {
    SendableBox<std::string> box("payload");
    EXPECT_EQ(box.consume(), "payload");
    // The death test runs the statement in a child process, so the abort does not end the test
    // run.
    EXPECT_DEATH(box.consume(), "value already consumed");
}

}  // namespace
}  // namespace brevon::async
