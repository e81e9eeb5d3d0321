#include "tensor/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
// engine leaves the cores to others.
constexpr auto kSpin = std::chrono::microseconds(200);
// A gap this long between two clock reads of a spin (64 pause instructions apart, a few microseconds)
// means the thread was descheduled: its core is wanted by another thread, so it parks instead of taking
// more of it (spinning through a busy neighbour's time slices slows both).
constexpr auto kPreempted = std::chrono::microseconds(50);

// Spins until ready() holds, kSpin has passed or the thread was preempted; returns ready().
template <class Ready>
bool spinFor(const Ready& ready) {
    auto last = std::chrono::steady_clock::now();
    const auto until = last + kSpin;
    for (int i = 0;; ++i) {
        if (ready()) return true;
        cpuRelax();
        if ((i & 63) == 63) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= until || now - last >= kPreempted) return ready();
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

// Thread safety: `jobs` and `stopping` are guarded by mutex; `pendingWork` mirrors !jobs.empty() for
// lock-free spinning.
class Pool {
public:
    explicit Pool(int threads) { start(threads); }
    ~Pool() { stop(); }

    int threads() const { return threads_; }
    int team() const { return threads_ <= 1 ? 1 : std::min(team_.helpers(), threads_ - 1) + 1; }

    void resize(int threads) {
        std::lock_guard resizeLock(resizeMutex_);
        stop();
        start(threads);
    }

    void run(int64_t begin, int64_t end, int64_t grain, const FunctionRef<void(int64_t, int64_t)>& fn) {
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
            if (threads > 1 && n > grain && tInsideChunk == 0 && team_.record({}, {})) wakeIdle();
            return;
        }
        auto job = std::make_shared<Job>();
        job->fn = &fn;
        job->begin = begin;
        job->end = end;
        job->maxHelpers = helpers;
        // A few chunks per thread balance uneven chunk costs and preempted threads.
        int64_t chunks = std::min<int64_t>((n + grain - 1) / std::max<int64_t>(grain, 1), int64_t{helpers + 1} * 4);
        chunks = std::max<int64_t>(chunks, 1);
        job->chunk = (n + chunks - 1) / chunks;
        job->chunks = (n + job->chunk - 1) / job->chunk;
        const auto start = std::chrono::steady_clock::now();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(job);
            pendingWork_.store(true, std::memory_order_release);
        }
        // Spinning workers see pendingWork_; only parked ones need the (system-call) wake-up.
        if (const int parked = sleepers_.load(); parked > 0) {
            if (helpers >= threads - 1) {
                wake_.notify_all();
            } else {
                for (int i = 0; i < std::min(parked, helpers); ++i) wake_.notify_one();
            }
        }
        job->work();
        const auto ownDone = std::chrono::steady_clock::now();
        removeJob(job);
        if (job->done.load(std::memory_order_acquire) != job->chunks) {
            // Spin a little: chunks taken by workers are usually about to finish.
            spinFor([&] { return job->done.load(std::memory_order_acquire) == job->chunks; });
            std::unique_lock lock(job->mutex);
            job->finished.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == job->chunks; });
        }
        const auto finish = std::chrono::steady_clock::now();
        // A region of fewer chunks than twice its team ends on its own granularity (the caller runs out of
        // chunks while the others still run theirs, one each): its tail says nothing of a descheduled
        // worker. Counted as a stall, such regions (the activation panels of a 24-row product, say) halved
        // the team on a quiet machine and made the products after them three times slower.
        const bool spread = job->chunks >= 2 * int64_t{helpers + 1};
        if (team_.record(finish - start, spread ? finish - ownDone : std::chrono::steady_clock::duration{})) wakeIdle();
        if (job->error) {
            std::rethrow_exception(job->error);
        }
    }

private:
    void start(int threads) {
        threads_ = std::max(1, threads);
        team_.reset(threads_ - 1);
        stopping_ = false;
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
            // Short spin before parking: back-to-back ops in one forward pass arrive microseconds apart.
            // A spinning worker only tries the lock: blocking on it, the whole team queued on the kernel
            // behind the first to arrive at every region.
            std::shared_ptr<Job> job;
            spinFor([&] {
                if (stopping_.load()) return true;
                if (!pendingWork_.load(std::memory_order_acquire)) return false;
                std::unique_lock lock(mutex_, std::try_to_lock);
                if (lock.owns_lock()) job = takeJob();
                return job != nullptr;
            });
            if (!job) {
                std::unique_lock lock(mutex_);
                if (!stopping_ && jobs_.empty()) {
                    // Counted under the lock, so a caller that queued a job and then sees no sleeper knows
                    // this worker will find the job before it waits.
                    sleepers_.fetch_add(1);
                    wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
                    sleepers_.fetch_sub(1);
                }
                if (stopping_) return;
                job = takeJob();
            }
            if (job) job->work();
        }
    }

    std::mutex resizeMutex_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;  // workers beyond the team
    std::deque<std::shared_ptr<Job>> jobs_;
    std::atomic<bool> pendingWork_{false};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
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

int numThreads() { return pool().threads(); }
int teamThreads() { return pool().team(); }
void setNumThreads(int n) { pool().resize(n); }

void parallelFor(int64_t begin, int64_t end, int64_t grain, FunctionRef<void(int64_t, int64_t)> fn) {
    pool().run(begin, end, std::max<int64_t>(grain, 1), fn);
}

}  // namespace tensor
