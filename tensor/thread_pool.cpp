#include "tensor/thread_pool.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "tensor/internal/pool_activity.h"
#include "tensor/internal/team_size.h"

namespace tensor {
namespace {

thread_local int tInsideChunk = 0;

// One spin-wait step: a pause instruction, no system call.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// How long an idle worker (or a caller waiting for its last chunks) spins before it parks: long enough
// to bridge the gap between the back-to-back ops of one forward pass, short enough that an idle
// engine leaves the cores to others. A worker spins on past it while the engine runs regions
// (internal::PoolActivity).
constexpr auto kSpin = internal::PoolActivity::kSpin;
// A gap this long between two clock reads of a spin (64 pause instructions apart, a few microseconds)
// means the thread was descheduled. If this system's scheduler switched it out, its core is wanted by
// another thread, so it parks instead of taking more of it (spinning through a busy neighbour's time
// slices slows both). A hypervisor pausing the virtual CPU wants nothing of the thread: it spins on.
constexpr auto kPreempted = std::chrono::microseconds(50);

using SteadyTime = internal::PoolActivity::Clock::time_point;

// The calling thread's involuntary context switches so far (this system's scheduler gave its core to
// another runnable thread; a hypervisor's steal does not count).
long involuntarySwitches() {
    rusage usage{};
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nivcsw : 0;
}

// True when the calling thread was switched out by the scheduler since it last asked (a system call) and
// kept waiting for a core long enough to count as a busy neighbour's doing; reported to `activity`.
bool switchedOut(internal::PoolActivity& activity, SteadyTime now) {
    thread_local long seen = involuntarySwitches();
    thread_local std::optional<std::chrono::nanoseconds> waitedBefore = internal::runQueueWait();
    const long count = involuntarySwitches();
    if (count == seen) return false;
    seen = count;
    const auto waited = internal::runQueueWait();
    std::optional<SteadyTime::duration> since;
    if (waited && waitedBefore) since = *waited - *waitedBefore;
    waitedBefore = waited;
    return activity.switchedOut(now, since);
}

// Spins until ready() holds, kSpin has passed and stay(now) no longer holds, or the scheduler took the
// thread's core away; returns ready().
template <class Ready, class Stay = bool (*)(SteadyTime)>
bool spinFor(
    internal::PoolActivity& activity, const Ready& ready, const Stay& stay = [](SteadyTime) { return false; }) {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + kSpin;
    for (int i = 0;; ++i) {
        if (ready()) return true;
        cpuRelax();
        if ((i & 63) == 63) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last >= kPreempted && switchedOut(activity, now)) return ready();
            if (now >= until && !stay(now)) return ready();
            last = now;
        }
    }
}

struct Job {
    const FunctionRef<void(int64_t, int64_t)>* fn = nullptr;
    int64_t begin = 0;
    int64_t end = 0;
    int64_t chunk = 1;
    int64_t chunks = 0;
    int maxHelpers = 0;  // workers that may join (guarded by the pool's mutex, as is joined)
    int joined = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex mutex;  // guards error and the completion wait
    std::condition_variable finished;
    std::exception_ptr error;

    // Runs chunks until none is left; returns true when this call finished the last one.
    void work() {
        ++tInsideChunk;
        for (;;) {
            int64_t c = next.fetch_add(1, std::memory_order_relaxed);
            if (c >= chunks) {
                break;
            }
            const int64_t lo = begin + c * chunk;
            const int64_t hi = std::min(end, lo + chunk);
            try {
                (*fn)(lo, hi);
            } catch (...) {
                std::lock_guard lock(mutex);
                if (!error) {
                    error = std::current_exception();
                }
            }
            if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == chunks) {
                std::lock_guard lock(mutex);
                finished.notify_all();
            }
        }
        --tInsideChunk;
    }
};

// A worker's mailbox: a caller offers a job by writing its address into an empty slot, and the worker
// takes it by marking the address (low bit). Each spinning worker reads only its own line, and a region
// reaches its helpers without any lock: joining through the pool's mutex, the k-th of eight threads started
// about k · 0.8 us after the caller. A worker that leaves the job empties its slot.
struct alignas(64) Slot {
    static constexpr uintptr_t kTaken = 1;
    std::atomic<uintptr_t> word{0};     // 0, an offered Job*, or a taken one (| kTaken)
    std::atomic<bool> sleeping{false};  // parked on the pool's wake_ (set under its mutex)
    std::atomic<int> waiters{0};        // callers blocked on `left` for this slot
    std::mutex mutex;                   // guards the callers' wait on `left`
    std::condition_variable left;       // the worker left a taken job
};

// Thread safety: `jobs` and `stopping` are guarded by mutex; `pendingWork` mirrors !jobs.empty() for
// lock-free spinning. Offered jobs live in the workers' slots (see Slot).
class Pool {
public:
    explicit Pool(int threads) { start(threads); }
    ~Pool() { stop(); }

    int threads() const { return threads_; }
    int team() const { return threads_ <= 1 ? 1 : std::min(team_.helpers(), threads_ - 1) + 1; }
    uint64_t neighbours() const { return activity_.neighbours(); }

    void resize(int threads) {
        std::lock_guard resizeLock(resizeMutex_);
        stop();
        start(threads);
    }

    // balanced: the chunks take their work from one another (parallelForBalanced).
    void run(int64_t begin, int64_t end, int64_t grain, const FunctionRef<void(int64_t, int64_t)>& fn,
             bool balanced = false) {
        const int64_t n = end - begin;
        const int threads = threads_;
        if (n <= 0) {
            return;
        }
        const int helpers = team() - 1;
        if (threads <= 1 || n <= grain || tInsideChunk > 0 || helpers == 0) {
            ++tInsideChunk;
            try {
                fn(begin, end);
            } catch (...) {
                --tInsideChunk;
                throw;
            }
            --tInsideChunk;
            // A region the caller ran alone had no tail: it lets the team grow again.
            if (threads > 1 && n > grain && tInsideChunk == 0 && team_.record({}, {}, activity_.neighbours()))
                wakeIdle();
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->begin = begin;
        job->end = end;
        // A few chunks per thread balance uneven chunk costs and preempted threads.
        int64_t chunks = std::min<int64_t>((n + grain - 1) / std::max<int64_t>(grain, 1), int64_t{helpers + 1} * 4);
        chunks = std::max<int64_t>(chunks, 1);
        job->chunk = (n + chunks - 1) / chunks;
        job->chunks = (n + job->chunk - 1) / job->chunk;
        const auto start = std::chrono::steady_clock::now();
        activity_.regionStarted(start);
        // Offer the job to free members of the team; a job of few chunks needs no more helpers than chunks.
        const int wanted = static_cast<int>(std::min<int64_t>(helpers, job->chunks - 1));
        const uintptr_t offer = reinterpret_cast<uintptr_t>(job.get());
        int offered[kMaxSlots];
        int nOffered = 0;
        bool wakeParked = false;
        for (int i = 0; i < helpers && nOffered < wanted && nOffered < kMaxSlots; ++i) {
            uintptr_t empty = 0;
            if (!slots_[i].word.compare_exchange_strong(empty, offer)) continue;
            offered[nOffered++] = i;
            wakeParked = wakeParked || slots_[i].sleeping.load();
        }
        if (wakeParked) {
            std::lock_guard lock(mutex_);
            wake_.notify_all();
        }
        // Members busy with another caller's job may join later through the queue.
        const bool queued = nOffered < wanted;
        if (queued) {
            {
                std::lock_guard lock(mutex_);
                job->maxHelpers = wanted - nOffered;
                jobs_.push_back(job);
                pendingWork_.store(true, std::memory_order_release);
            }
            if (sleepers_.load() > 0) wake_.notify_all();
        }
        job->work();
        const auto ownDone = std::chrono::steady_clock::now();
        if (queued) removeJob(job);
        // Withdraw offers not yet taken; wait for the workers that took one to leave it (the job is theirs to
        // read until then). The slots are read first, all together: most workers have left by now, and a
        // locked exchange per slot waited for each slot's line in turn (from the last worker's end to the
        // caller's return, 1.4-1.6 us of an 8-thread 1-bit 2048 x 2048 product, against 1.0-1.1 us so).
        uintptr_t seen[kMaxSlots];
        for (int k = 0; k < nOffered; ++k) seen[k] = slots_[offered[k]].word.load(std::memory_order_acquire);
        for (int k = 0; k < nOffered; ++k) {
            // A slot that no longer holds this job was left (and perhaps offered another one since).
            if (seen[k] != offer && seen[k] != (offer | Slot::kTaken)) continue;
            Slot& slot = slots_[offered[k]];
            uintptr_t expected = offer;
            if (slot.word.compare_exchange_strong(expected, 0)) continue;
            const auto gone = [&] { return slot.word.load(std::memory_order_acquire) != (offer | Slot::kTaken); };
            if (!spinFor(activity_, gone)) {
                std::unique_lock lock(slot.mutex);
                slot.waiters.fetch_add(1);
                slot.left.wait(lock, gone);
                slot.waiters.fetch_sub(1);
            }
        }
        if (job->done.load(std::memory_order_acquire) != job->chunks) {
            // Spin a little: chunks taken by workers are usually about to finish.
            spinFor(activity_, [&] { return job->done.load(std::memory_order_acquire) == job->chunks; });
            std::unique_lock lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == job->chunks; });
        }
        const auto finish = std::chrono::steady_clock::now();
        activity_.regionEnded(finish);
        // A region of fewer chunks than twice its team ends on its own granularity (the caller runs out of
        // chunks while the others still run theirs, one each): its tail says nothing of a descheduled
        // worker. Counted as a stall, such regions (the activation panels of a 24-row product, say) halved
        // the team on a quiet machine and made the products after them three times slower. Chunks that
        // balance themselves end together however few they are.
        const bool spread = balanced || job->chunks >= 2 * int64_t{helpers + 1};
        if (team_.record(finish - start, spread ? finish - ownDone : std::chrono::steady_clock::duration{},
                         activity_.neighbours()))
            wakeIdle();
        if (job->error) {
            std::rethrow_exception(job->error);
        }
    }

private:
    void start(int threads) {
        threads_ = std::max(1, threads);
        team_.reset(threads_ - 1);
        stopping_ = false;
        slots_ = std::vector<Slot>(static_cast<size_t>(threads_ - 1));
        for (int i = 1; i < threads_; ++i) {
            workers_.emplace_back([this, i] { workerLoop(i - 1); });
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        idle_.notify_all();
        for (auto& t : workers_) {
            t.join();
        }
        workers_.clear();
    }

    void removeJob(const std::shared_ptr<Job>& job) {
        std::lock_guard lock(mutex_);
        auto it = std::find(jobs_.begin(), jobs_.end(), job);
        if (it != jobs_.end()) {
            jobs_.erase(it);
        }
        pendingWork_.store(!jobs_.empty(), std::memory_order_release);
    }

    // The oldest job that still has chunks to hand out and room in its team, joined; exhausted and full
    // ones are dropped. Called with mutex_ held.
    std::shared_ptr<Job> takeJob() {
        std::shared_ptr<Job> job;
        while (!jobs_.empty()) {
            auto& front = jobs_.front();
            if (front->next.load(std::memory_order_relaxed) < front->chunks && front->joined < front->maxHelpers) {
                job = front;
                if (++front->joined >= front->maxHelpers) jobs_.pop_front();
                break;
            }
            jobs_.pop_front();
        }
        pendingWork_.store(!jobs_.empty(), std::memory_order_release);
        return job;
    }

    // The team grew: workers parked beyond it check whether they are in it now. Notified under the lock,
    // so a worker that just found itself beyond the team cannot miss it.
    void wakeIdle() {
        std::lock_guard lock(mutex_);
        idle_.notify_all();
    }

    // Worker `index` (0-based) belongs to the team while index < helpers(): beyond it, it parks instead of
    // spinning, since a spinning worker takes the core from one that runs (with one core busy elsewhere,
    // the seven spinning outsiders of a shrunken team stalled its members, and the team shrank further).
    void workerLoop(int index) {
        for (;;) {
            if (index >= team_.helpers()) {
                std::unique_lock lock(mutex_);
                idle_.wait(lock, [&] { return stopping_ || index < team_.helpers(); });
                if (stopping_) return;
            }
            Slot& slot = slots_[static_cast<size_t>(index)];
            // Short spin before parking: back-to-back ops in one forward pass arrive microseconds apart.
            // A spinning worker only tries the lock: blocking on it, the whole team queued on the kernel
            // behind the first to arrive at every region.
            std::shared_ptr<Job> job;
            bool offered = false;
            SteadyTime nextCheck{};
            spinFor(
                activity_,
                [&] {
                    if (stopping_.load()) return true;
                    if (slot.word.load(std::memory_order_acquire) != 0) return offered = true;
                    if (!pendingWork_.load(std::memory_order_acquire)) return false;
                    std::unique_lock lock(mutex_, std::try_to_lock);
                    if (lock.owns_lock()) job = takeJob();
                    return job != nullptr;
                },
                [&](SteadyTime now) {
                    // Beyond a shrunken team stalls are about: parked workers wake onto free cores.
                    if (!team_.whole() || !activity_.keepSpinning(now)) return false;
                    // Spinning on, it asks every kSpin whether the scheduler switched it out meanwhile.
                    if (now < nextCheck) return true;
                    nextCheck = now + kSpin;
                    return !switchedOut(activity_, now);
                });
            if (!job && !offered) {
                std::unique_lock lock(mutex_);
                // Counted under the lock, so a caller that queued a job and then sees no sleeper knows this
                // worker will find the job before it waits; one that offered sees `sleeping` or is seen.
                slot.sleeping.store(true);
                const auto ready = [&] { return stopping_ || !jobs_.empty() || slot.word.load() != 0; };
                if (!ready()) {
                    sleepers_.fetch_add(1);
                    wake_.wait(lock, ready);
                    sleepers_.fetch_sub(1);
                }
                slot.sleeping.store(false);
                if (stopping_) return;
                if (slot.word.load() == 0) job = takeJob();
            }
            if (job) job->work();
            takeOffer(slot);
        }
    }

    // Runs the job offered in `slot`, if it is still there, then empties the slot.
    static void takeOffer(Slot& slot) {
        uintptr_t w = slot.word.load(std::memory_order_acquire);
        if (w == 0 || (w & Slot::kTaken) != 0) return;
        if (!slot.word.compare_exchange_strong(w, w | Slot::kTaken)) return;  // withdrawn
        reinterpret_cast<Job*>(w)->work();
        slot.word.store(0, std::memory_order_seq_cst);
        if (slot.waiters.load() > 0) {
            std::lock_guard lock(slot.mutex);
            slot.left.notify_all();
        }
    }

    std::mutex resizeMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;  // workers beyond the team
    std::deque<std::shared_ptr<Job>> jobs_;
    std::atomic<bool> pendingWork_{false};
    internal::PoolActivity activity_;
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    static constexpr int kMaxSlots = 256;  // offered per region, at most
    std::vector<Slot> slots_;              // one per worker
    std::vector<std::thread> workers_;
    std::atomic<int> threads_{1};
    internal::TeamSize team_;
};

int defaultThreads() {
    unsigned hw = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(hw == 0 ? 4u : hw, 1u, 8u));
}

Pool& pool() {
    static Pool* p = new Pool(defaultThreads());  // never destroyed: ops may run during static teardown
    return *p;
}

}  // namespace

namespace internal {

std::optional<std::chrono::nanoseconds> runQueueWait() {
    // The thread's scheduler statistics: "<time on a core> <time waiting for one> <slices>", in ns. Kept
    // open for the thread's life: a switch is looked at up to a few times a second.
    struct File {
        int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
        ~File() {
            if (fd >= 0) ::close(fd);
        }
    };
    thread_local File file;
    if (file.fd < 0) return std::nullopt;
    char text[128];
    const ssize_t n = ::pread(file.fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    unsigned long long onCore = 0, waiting = 0;
    if (std::sscanf(text, "%llu %llu", &onCore, &waiting) != 2) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<int64_t>(waiting));
}

}  // namespace internal

int numThreads() { return pool().threads(); }
int teamThreads() { return pool().team(); }
uint64_t poolNeighbours() { return pool().neighbours(); }
void setNumThreads(int n) { pool().resize(n); }

void parallelFor(int64_t begin, int64_t end, int64_t grain, FunctionRef<void(int64_t, int64_t)> fn) {
    pool().run(begin, end, std::max<int64_t>(grain, 1), fn);
}

void parallelForBalanced(int64_t begin, int64_t end, int64_t grain, FunctionRef<void(int64_t, int64_t)> fn) {
    pool().run(begin, end, std::max<int64_t>(grain, 1), fn, true);
}

}  // namespace tensor
