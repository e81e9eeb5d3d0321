/*
 * Turns the byte demands of concurrent tickets into one wired limit. Starting a ticket captures a
 * baseline, asks the policy for admission and registers the ticket; then the largest limit wanted
 * by a policy group is applied. Ending one recomputes that limit, or puts the baseline back after
 * the last ticket, and wakes the waiting starts to try again. Scoped runs wrap a body in such a
 * start and end, and a guard settles the race between normal completion and cancellation. A limit
 * change takes the evaluation lock while the manager's mutex is held, so that lock order must be
 * kept.
 */
#include "model-runtime/memory/wired_memory.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "support/async/task.h"
#include "support/check.h"
#include "support/crypto/crypto.h"
#include "support/logging/log.h"
#include "tensor/eval.h"
#include "tensor/memory.h"

namespace brevon::memory {

WiredMemoryTicket WiredMemoryPolicy::ticket(Bytes size, WiredMemoryManager& manager, WiredMemoryTicketKind kind) const {
    // The policy must already be owned by a shared_ptr, otherwise shared_from_this throws. The
    // ticket keeps the policy alive but holds the manager as a plain pointer, so the manager must
    // outlive it.
    return {crypto::uuidV4(), size, &manager, shared_from_this(), kind};
}

Bytes WiredKeyedSumPolicy::limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const {
    return baseline + std::accumulate(activeSizes.begin(), activeSizes.end(), Bytes{0});
}

Bytes WiredKeyedMaxPolicy::limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const {
    // With baseline 100 and sizes 30 and 50 this gives 150, where the sum policy gives 180. An
    // empty group gives the baseline, and the check also keeps the end iterator from being
    // dereferenced.
    return baseline + (activeSizes.empty() ? 0 : *std::max_element(activeSizes.begin(), activeSizes.end()));
}

WiredMemoryManagerConfiguration WiredMemoryManagerConfiguration::make(double shrinkThresholdRatio,
                                                                      double shrinkCooldown,
                                                                      bool policyOnlyWhenUnsupported,
                                                                      std::optional<Bytes> baselineOverride,
                                                                      bool useRecommendedWorkingSetWhenUnsupported) {
    WiredMemoryManagerConfiguration c;
    // NaN is tested first because clamp would let it through: its comparisons with NaN are all
    // false.
    c.shrinkThresholdRatio = std::isnan(shrinkThresholdRatio) ? 1.0 : std::clamp(shrinkThresholdRatio, 0.0, 1.0);
    c.shrinkCooldown = std::isnan(shrinkCooldown) ? 0.0 : std::max(shrinkCooldown, 0.0);
    c.policyOnlyWhenUnsupported = policyOnlyWhenUnsupported;
    c.baselineOverride = baselineOverride;
    c.useRecommendedWorkingSetWhenUnsupported = useRecommendedWorkingSetWhenUnsupported;
    return c;
}

std::string rawValue(WiredMemoryEvent::Kind kind) {
    // Indexed by the enum value, so the names must stay in the declaration order of Kind.
    static const char* const names[] = {
        "baselineCaptured", "admissionWait",      "admissionGranted", "admissionCancelled",
        "ticketStarted",    "ticketStartIgnored", "ticketEnded",      "ticketEndIgnored",
        "limitComputed",    "limitApplied",       "limitApplyFailed", "baselineRestored",
    };
    return names[static_cast<int>(kind)];
}

WiredMemoryManager& WiredMemoryManager::shared() {
    // Never destroyed: tickets may end while static objects are torn down at exit.
    static auto* manager = new WiredMemoryManager(WiredMemoryManagerConfiguration{});
    return *manager;
}

void WiredMemoryManager::configureShared(const WiredMemoryManagerConfiguration& configuration) {
    shared().updateConfiguration([&](WiredMemoryManagerConfiguration& c) { c = configuration; });
}

WiredMemoryManager::WiredMemoryManager(WiredMemoryManagerConfiguration configuration) : configuration_(configuration) {}

WiredMemoryManager::~WiredMemoryManager() {
    std::unique_lock lock(detachedMutex_);
    // Detached work captures this manager, so its members must not go away before the count is
    // back to 0.
    detachedDone_.wait(lock, [&] { return detachedCount_ == 0; });
}

void WiredMemoryManager::runDetached(std::function<void()> work) {
    {
        // Counted before posting, so a destructor that runs before the task begins still waits for
        // it.
        std::lock_guard lock(detachedMutex_);
        ++detachedCount_;
    }
    async::Executor::shared().post([this, work = std::move(work)] {
        // A failure is logged here so that control still reaches the decrement below; without it
        // the destructor would wait forever.
        try {
            work();
        } catch (const std::exception& error) {
            logging::logger("com.brevonai.vantrel", "WiredMemory")
                ->warn("ending a wired-memory ticket failed: {}", error.what());
        }
        // Notified under the lock: the destructor may go as soon as it sees the count reach 0.
        std::lock_guard lock(detachedMutex_);
        if (--detachedCount_ == 0) detachedDone_.notify_all();
    });
}

void WiredMemoryManager::updateConfiguration(const std::function<void(WiredMemoryManagerConfiguration&)>& change) {
    std::lock_guard lock(mutex_);
    if (hasActiveTicket() || !waiters_.empty()) {
        BREVON_FATAL("wired-memory configuration changed while a ticket is active or waiting");
    }
    // Runs with the mutex held, so the callback must not call back into the manager's locking
    // methods.
    change(configuration_);
}

WiredMemoryManagerConfiguration WiredMemoryManager::configuration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

generation::AsyncStream<WiredMemoryEvent> WiredMemoryManager::events() const {
    auto [stream, continuation] = generation::AsyncStream<WiredMemoryEvent>::make();
    continuation.finish();
    return std::move(stream);
}

bool WiredMemoryManager::supported() const { return tensor::deviceInfo().type == "gpu"; }

// In this mode start and end register nothing and just return the baseline, which is 0 if none was
// captured.
bool WiredMemoryManager::unmanaged() const { return !supported() && !configuration_.policyOnlyWhenUnsupported; }

bool WiredMemoryManager::hasActiveTicket() const {
    return std::any_of(tickets_.begin(), tickets_.end(),
                       [](const auto& entry) { return entry.second.kind == WiredMemoryTicketKind::active; });
}

// Picks the baseline in order: the cached value unless a recapture is asked for, the configured
// override raised to at least 0, the last applied limit, then the recommended working set on an
// unsupported device if enabled, and otherwise 0.
Bytes WiredMemoryManager::resolveBaseline(bool recapture) {
    if (baseline_ && !recapture) return *baseline_;
    Bytes value = 0;
    if (configuration_.baselineOverride) {
        value = std::max<Bytes>(0, *configuration_.baselineOverride);
    } else if (!currentLimit_) {
        if (!supported() && configuration_.useRecommendedWorkingSetWhenUnsupported) {
            const auto recommended = tensor::deviceInfo().maxRecommendedWorkingSetSize;
            // The size is unsigned and Bytes is signed, so it is capped first to keep the cast
            // from turning a huge value negative.
            value = static_cast<Bytes>(std::min<std::size_t>(recommended, std::numeric_limits<Bytes>::max()));
        }
    } else {
        value = *currentLimit_;
    }
    baseline_ = value;
    return value;
}

std::vector<Bytes> WiredMemoryManager::groupSizes(const std::string& key) const {
    std::vector<Bytes> sizes;
    for (const auto& [id, state] : tickets_) {
        // Reservations count here as well as active tickets, so they weigh on both admission and
        // the wanted limit.
        if (state.policyKey == key) sizes.push_back(state.size);
    }
    return sizes;
}

std::optional<Bytes> WiredMemoryManager::desiredLimit() const {
    if (!baseline_) return std::nullopt;
    if (tickets_.empty()) return baseline_;
    std::optional<Bytes> best;
    for (const auto& [key, policy] : policies_) {
        Bytes wanted = policy->limit(*baseline_, groupSizes(key));
        // Groups compete by maximum and are not added up, as each policy's answer already includes
        // the baseline. With baseline 100, a sum group of 30 and 50 wants 180 and a max group of
        // 60 wants 160, so the result is 180.
        if (!best || wanted > *best) best = wanted;
    }
    return best ? best : baseline_;
}

void WiredMemoryManager::apply(Bytes limit) {
    if (currentLimit_) {
        if (limit == *currentLimit_) return;
        // Raises skip this block, and so do reductions once no active ticket is left; only a
        // reduction under an active ticket can be held back.
        if (limit < *currentLimit_ && hasActiveTicket()) {
            const double fraction = static_cast<double>(*currentLimit_ - limit) / static_cast<double>(*currentLimit_);
            // With the default ratio 0.25 and a current limit of 1000, a drop to 800 is 0.2 and is
            // skipped, while a drop to 700 is 0.3 and goes on to the cool-down test.
            if (fraction < configuration_.shrinkThresholdRatio) return;
            // The time of the last raise counts too, so a drop right after a raise is held back.
            // No timer retries it: the old limit stays until a later start or end recomputes.
            if (lastLimitChange_ &&
                std::chrono::duration<double>(now() - *lastLimitChange_).count() < configuration_.shrinkCooldown) {
                return;
            }
        }
    }
    if (supported()) {
        if (limit < 0) return;
        try {
            // Blocks until a running evaluation releases the lock, and the caller holds the
            // manager's mutex all that time.
            std::lock_guard evaluation(tensor::evaluationLock());
            tensor::setWiredLimit(static_cast<std::size_t>(limit));
        } catch (const std::exception& error) {
            logging::logger("com.brevonai.vantrel", "WiredMemory")
                ->warn("the device refused the wired limit {}: {}", limit, error.what());
            // Leaves the recorded limit and time untouched, so they keep describing the last limit
            // that took effect and the next recompute tries again.
            return;
        }
    }
    currentLimit_ = limit;
    lastLimitChange_ = now();
}

void WiredMemoryManager::reconcile() {
    auto desired = desiredLimit();
    if (!desired) return;
    // Reservations alone do not raise the limit: without an active ticket it goes to the baseline,
    // whatever the groups want.
    if (hasActiveTicket()) {
        apply(*desired);
    } else if (baseline_ && currentLimit_ != baseline_) {
        apply(*baseline_);
    }
}

void WiredMemoryManager::wakeAll() {
    // The flag is what a waiting start tests, so a spurious wake-up does not let it continue.
    // Being woken is no admission: each start asks its policy again and re-enters the map if
    // refused.
    for (auto& [id, waiter] : waiters_) waiter->resumed = true;
    waiters_.clear();
    wake_.notify_all();
}

Bytes WiredMemoryManager::start(const Uuid& id, Bytes size, const PolicyPointer& policy, WiredMemoryTicketKind kind,
                                const CancellationToken* cancellation) {
    const Bytes wanted = std::max<Bytes>(0, size);
    // A cancellation while waiting resumes this start; registered before the lock is taken because the
    // callback runs at once when the token is already cancelled.
    // The wake-up runs on a task of its own: the manager's lock may be held by a limit change that waits
    // for a running evaluation, and the cancelling thread must not wait with it.
    std::uint64_t callback = 0;
    if (cancellation) {
        callback = cancellation->onCancel([this, id] {
            runDetached([this, id] {
                std::lock_guard lock(mutex_);
                auto waiter = waiters_.find(id);
                if (waiter == waiters_.end()) return;
                waiter->second->resumed = true;
                waiters_.erase(waiter);
                wake_.notify_all();
            });
        });
    }
    auto cancelled = [&] { return cancellation && cancellation->isCancelled(); };
    Bytes result = 0;
    {
        std::unique_lock lock(mutex_);
        if (unmanaged()) {
            if (!baseline_) baseline_ = 0;
            result = *baseline_;
        } else {
            // While an active ticket is held the baseline stays fixed, so the limits raised by
            // tickets do not feed back into it. Otherwise it is captured afresh.
            Bytes b = resolveBaseline(!baseline_ || !hasActiveTicket());
            // A repeated start of a registered id changes nothing: the first size and kind stay
            // and the current limit is returned.
            if (tickets_.count(id)) {
                result = currentLimit_.value_or(b);
            } else {
                const std::string key = policy->identity();
                for (;;) {
                    // Asked before the cancellation check, so a ticket that fits is registered
                    // even if the token is already cancelled.
                    if (policy->canAdmit(b, groupSizes(key), wanted)) {
                        tickets_[id] = TicketState{wanted, key, kind};
                        // Tickets with the same identity share one entry, so the policy object
                        // admitted last computes the limit for the whole group.
                        policies_[key] = policy;
                        reconcile();
                        result = currentLimit_.value_or(b);
                        break;
                    }
                    // Checked under the mutex before waiting, because the wake-up task may already
                    // have run and found no waiter. A cancellation arriving after this check needs
                    // the mutex to wake anyone, and gets it once the wait releases it.
                    if (cancelled()) {
                        result = currentLimit_.value_or(b);
                        break;
                    }
                    // Shared with the map, so the flag stays valid for this thread after the
                    // waking side has erased the entry.
                    auto waiter = std::make_shared<Waiter>();
                    waiters_[id] = waiter;
                    wake_.wait(lock, [&] { return waiter->resumed; });
                    // The mutex was released during the wait, so the last ticket may have ended
                    // and cleared the baseline; the old value cannot be reused.
                    b = resolveBaseline(!baseline_ || !hasActiveTicket());
                    if (cancelled()) {
                        result = currentLimit_.value_or(b);
                        break;
                    }
                }
            }
        }
    }
    if (cancellation && callback) cancellation->remove(callback);
    return result;
}

Bytes WiredMemoryManager::end(const Uuid& id, const PolicyPointer&) {
    std::lock_guard lock(mutex_);
    // A start still waiting under this id is resumed and tests admission once more.
    if (auto waiter = waiters_.find(id); waiter != waiters_.end()) {
        waiter->second->resumed = true;
        waiters_.erase(waiter);
        wake_.notify_all();
    }
    if (unmanaged()) {
        if (!baseline_) baseline_ = 0;
        return *baseline_;
    }
    auto found = tickets_.find(id);
    // An id that was never registered or has already ended leaves the limit and the groups as they
    // are.
    if (found == tickets_.end()) return currentLimit_.value_or(baseline_.value_or(0));
    // Copied because erasing the ticket destroys the string it lives in.
    const std::string key = found->second.policyKey;
    tickets_.erase(found);
    if (groupSizes(key).empty()) policies_.erase(key);
    if (tickets_.empty()) {
        const Bytes restored = baseline_.value_or(0);
        // The ticket is already erased, so no active ticket remains and neither the threshold nor
        // the cool-down can delay this reduction.
        apply(restored);
        // Cleared so that the next start, including one woken just below, captures a new baseline.
        baseline_.reset();
        wakeAll();
        return restored;
    }
    reconcile();
    // The group sizes have shrunk, so a policy that refused earlier may now admit.
    wakeAll();
    return currentLimit_.value_or(baseline_.value_or(0));
}

std::optional<Bytes> WiredMemoryManager::currentLimit() const {
    std::lock_guard lock(mutex_);
    return currentLimit_;
}

std::optional<Bytes> WiredMemoryManager::baseline() const {
    std::lock_guard lock(mutex_);
    return baseline_;
}

std::size_t WiredMemoryManager::ticketCount() const {
    std::lock_guard lock(mutex_);
    // Includes reservations; starts still waiting for admission are counted separately.
    return tickets_.size();
}

std::size_t WiredMemoryManager::waiterCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void WiredMemoryManager::setClockForTesting(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(mutex_);
    // An empty function brings back the steady clock.
    clock_ = std::move(clock);
}

namespace {

// Ends a ticket once, from whichever path gets there first. The path that comes second waits until the
// end has happened, so a scoped run never returns with its ticket still registered.
class EndOnceGuard {
public:
    explicit EndOnceGuard(WiredMemoryTicket ticket) : ticket_(std::move(ticket)) {}
    void endOnce() {
        {
            std::unique_lock lock(lock_);
            if (started_) {
                // Waits for the other path to finish, not just to begin. If that end threw, this
                // caller returns normally, as the error goes to the first caller alone.
                done_.wait(lock, [&] { return finished_; });
                return;
            }
            // Claims the end under the lock, but the end itself runs after the lock is released
            // because it can block on an evaluation.
            started_ = true;
        }
        try {
            ticket_.end();
        } catch (...) {
            // Needed on failure too, or a second caller would wait forever for an end that is no
            // longer running.
            markFinished();
            throw;
        }
        markFinished();
    }

private:
    void markFinished() {
        std::lock_guard lock(lock_);
        finished_ = true;
        done_.notify_all();
    }

    WiredMemoryTicket ticket_;
    std::mutex lock_;
    std::condition_variable done_;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace

void WiredMemoryTicket::withWiredLimit(const WiredMemoryTicket& ticket, const std::function<void()>& body,
                                       const CancellationToken* cancellation) {
    // If cancellation cuts the admission wait short, this returns without a registered ticket and
    // the body still runs; the later end then finds nothing to remove.
    ticket.start(cancellation);
    // Shared ownership, because a cancellation task may still hold the guard after this function
    // has returned.
    auto guard = std::make_shared<EndOnceGuard>(ticket);
    std::uint64_t callback = 0;
    // A cancellation ends the ticket at once, on a task of its own: ending may wait for a running
    // evaluation, and the thread that cancels (a stream's consumer going away) must not.
    WiredMemoryManager* manager = ticket.manager;
    if (cancellation) {
        callback = cancellation->onCancel([guard, manager] { manager->runDetached([guard] { guard->endOnce(); }); });
    }
    try {
        body();
    } catch (...) {
        // Removed before ending, so a later cancellation does not post a needless end. One already
        // posted is settled by the guard.
        if (cancellation && callback) cancellation->remove(callback);
        guard->endOnce();
        throw;
    }
    if (cancellation && callback) cancellation->remove(callback);
    guard->endOnce();
}

const PolicyPointer& arrayLayerWiredPolicy() {
    // A single fixed identity puts all these runs in one sum group: concurrent runs of 100 and 200
    // bytes want the baseline plus 300.
    static const PolicyPointer policy =
        std::make_shared<const WiredKeyedSumPolicy>("B8C3B7E9-1B2E-4C3A-8E3D-1C7F2B8A9D10");
    return policy;
}

void withWiredLimit(Bytes limit, const std::function<void()>& body, const CancellationToken* cancellation) {
    // Each call gets a fresh ticket id, so nested or parallel runs add up instead of being taken
    // for a repeated start.
    auto ticket = arrayLayerWiredPolicy()->ticket(std::max<Bytes>(0, limit), WiredMemoryManager::shared());
    WiredMemoryTicket::withWiredLimit(ticket, body, cancellation);
}

}  // namespace brevon::memory
