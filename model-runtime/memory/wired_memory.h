#pragma once

// The process-wide wired-memory manager: users of a model hold tickets (bytes they need under a policy);
// the manager turns all tickets into one wired limit, raises it at once, lowers it with hysteresis (a
// minimum relative step and a cool-down while an active ticket is held), restores the baseline when the
// last ticket ends, and makes a newcomer wait while its policy refuses it.
//
// On a device without wired memory (this CPU back end) the manager runs policy-only: every limit is
// computed and recorded, none is sent to the device.
//
// Thread safety: all manager state is guarded by one mutex; a start that waits for admission releases it
// while it waits. Work caused by a cancellation (waking a waiting start, ending a ticket) runs on a task of
// its own, never on the cancelling thread.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model-runtime/generation/async_stream.h"
#include "model-runtime/generation/cancellation.h"

namespace brevon::memory {

using Bytes = std::int64_t;
// Canonical upper-case UUID text.
using Uuid = std::string;
using generation::CancellationToken;

enum class WiredMemoryTicketKind { active, reservation };

class WiredMemoryManager;
struct WiredMemoryTicket;

// How the tickets of one group combine into a limit, and whether one more may join.
class WiredMemoryPolicy : public std::enable_shared_from_this<WiredMemoryPolicy> {
public:
    virtual ~WiredMemoryPolicy() = default;
    // The limit this group wants, given the baseline and the sizes of the group's tickets.
    virtual Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const = 0;
    virtual bool canAdmit(Bytes baseline, const std::vector<Bytes>& activeSizes, Bytes newSize) const {
        (void)baseline, (void)activeSizes, (void)newSize;
        return true;
    }
    // The group identity: tickets whose policies have equal identities form one group.
    virtual std::string identity() const = 0;

    // A ticket with a fresh random id under this policy.
    WiredMemoryTicket ticket(Bytes size, WiredMemoryManager& manager,
                             WiredMemoryTicketKind kind = WiredMemoryTicketKind::active) const;
};

using PolicyPointer = std::shared_ptr<const WiredMemoryPolicy>;

// baseline + sum of sizes; never refuses.
class WiredKeyedSumPolicy : public WiredMemoryPolicy {
public:
    explicit WiredKeyedSumPolicy(Uuid id) : identifier_(std::move(id)) {}
    Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const override;
    std::string identity() const override { return "WiredKeyedSumPolicy:" + identifier_; }
    const Uuid& identifier() const { return identifier_; }

private:
    Uuid identifier_;
};

// baseline + largest size; never refuses.
class WiredKeyedMaxPolicy : public WiredMemoryPolicy {
public:
    explicit WiredKeyedMaxPolicy(Uuid id) : identifier_(std::move(id)) {}
    Bytes limit(Bytes baseline, const std::vector<Bytes>& activeSizes) const override;
    std::string identity() const override { return "WiredKeyedMaxPolicy:" + identifier_; }
    const Uuid& identifier() const { return identifier_; }

private:
    Uuid identifier_;
};

struct WiredMemoryManagerConfiguration {
    double shrinkThresholdRatio = 0.25;
    double shrinkCooldown = 1.0;  // seconds
    bool policyOnlyWhenUnsupported = true;
    std::optional<Bytes> baselineOverride;
    bool useRecommendedWorkingSetWhenUnsupported = true;

    // Clamps the ratio to 0...1 (NaN gives 1) and the cool-down to >= 0 (NaN gives 0).
    static WiredMemoryManagerConfiguration make(double shrinkThresholdRatio = 0.25, double shrinkCooldown = 1.0,
                                                bool policyOnlyWhenUnsupported = true,
                                                std::optional<Bytes> baselineOverride = std::nullopt,
                                                bool useRecommendedWorkingSetWhenUnsupported = true);
    bool operator==(const WiredMemoryManagerConfiguration&) const = default;
};

struct WiredMemoryEvent {
    enum class Kind {
        baselineCaptured,
        admissionWait,
        admissionGranted,
        admissionCancelled,
        ticketStarted,
        ticketStartIgnored,
        ticketEnded,
        ticketEndIgnored,
        limitComputed,
        limitApplied,
        limitApplyFailed,
        baselineRestored,
    };
    std::uint64_t sequence = 0;
    std::chrono::system_clock::time_point timestamp;
    Kind kind = Kind::baselineCaptured;
    std::optional<Uuid> ticketID;
    std::optional<Bytes> size;
    std::optional<std::string> policy;
    std::optional<Bytes> baseline, desiredLimit, appliedLimit;
    int activeCount = 0;
    int waiterCount = 0;
};

// The case name.
std::string rawValue(WiredMemoryEvent::Kind kind);

class WiredMemoryManager {
public:
    using Clock = std::chrono::steady_clock;

    // The process-wide manager (created on first use) with the default configuration.
    static WiredMemoryManager& shared();
    static void configureShared(const WiredMemoryManagerConfiguration& configuration);

    // A manager of its own, for tests; the system uses shared() only.
    explicit WiredMemoryManager(WiredMemoryManagerConfiguration configuration = {});
    // Waits for the work it started on tasks of its own (ends and wake-ups after a cancellation).
    ~WiredMemoryManager();
    WiredMemoryManager(const WiredMemoryManager&) = delete;
    WiredMemoryManager& operator=(const WiredMemoryManager&) = delete;

    // Precondition (a programming error stops the process): no active ticket and no waiting start.
    void updateConfiguration(const std::function<void(WiredMemoryManagerConfiguration&)>& change);
    WiredMemoryManagerConfiguration configuration() const;

    // An already finished stream: the manager publishes no events.
    generation::AsyncStream<WiredMemoryEvent> events() const;

    // Registers a ticket, waiting while its policy refuses it; a cancelled caller returns without
    // registering. Returns the current limit, or the baseline when no limit was ever applied.
    Bytes start(const Uuid& id, Bytes size, const PolicyPointer& policy, WiredMemoryTicketKind kind,
                const CancellationToken* cancellation = nullptr);
    // Removes a ticket and recomputes, or restores the baseline after the last one. The group comes from
    // the registered ticket; `policy` is not consulted.
    Bytes end(const Uuid& id, const PolicyPointer& policy);

    std::optional<Bytes> currentLimit() const;
    std::optional<Bytes> baseline() const;
    std::size_t ticketCount() const;
    std::size_t waiterCount() const;

    // Test seam: the clock of the cool-down.
    void setClockForTesting(std::function<Clock::time_point()> clock);

    // Runs `work` on a task of its own (the shared executor); the manager outlives it.
    void runDetached(std::function<void()> work);

private:
    struct TicketState {
        Bytes size;
        std::string policyKey;
        WiredMemoryTicketKind kind;
    };
    struct Waiter {
        bool resumed = false;
    };

    bool supported() const;
    bool unmanaged() const;
    bool hasActiveTicket() const;
    Bytes resolveBaseline(bool recapture);
    std::optional<Bytes> desiredLimit() const;
    void apply(Bytes limit);
    void reconcile();
    void wakeAll();
    std::vector<Bytes> groupSizes(const std::string& key) const;
    Clock::time_point now() const { return clock_ ? clock_() : Clock::now(); }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Bytes> baseline_;
    std::map<Uuid, TicketState> tickets_;
    std::map<std::string, PolicyPointer> policies_;
    std::optional<Bytes> currentLimit_;
    std::map<Uuid, std::shared_ptr<Waiter>> waiters_;
    std::optional<Clock::time_point> lastLimitChange_;
    WiredMemoryManagerConfiguration configuration_;
    std::function<Clock::time_point()> clock_;

    std::mutex detachedMutex_;
    std::condition_variable detachedDone_;
    int detachedCount_ = 0;  // guarded by detachedMutex_
};

struct WiredMemoryTicket {
    Uuid id;
    Bytes size = 0;
    WiredMemoryManager* manager = nullptr;
    PolicyPointer policy;
    WiredMemoryTicketKind kind = WiredMemoryTicketKind::active;

    Bytes start(const CancellationToken* cancellation = nullptr) const {
        return manager->start(id, size, policy, kind, cancellation);
    }
    // Harmless when repeated.
    Bytes end() const { return manager->end(id, policy); }

    // Runs body inside the ticket: start (waiting for admission), body, then end exactly once, also when
    // the body throws (the failure passes on) or when the cancellation fires while the body runs (the end
    // then happens at once).
    static void withWiredLimit(const WiredMemoryTicket& ticket, const std::function<void()>& body,
                               const CancellationToken* cancellation = nullptr);
    void withWiredLimit(const std::function<void()>& body, const CancellationToken* cancellation = nullptr) const {
        withWiredLimit(*this, body, cancellation);
    }
};

// The process-wide group of scoped wired-limit runs of the array layer.
const PolicyPointer& arrayLayerWiredPolicy();
// Runs body with an active ticket of max(0, limit) bytes on the shared manager under that group.
void withWiredLimit(Bytes limit, const std::function<void()>& body, const CancellationToken* cancellation = nullptr);

}  // namespace brevon::memory
