#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tensor/kernels/parallel.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tensor/thread_pool.h"

namespace tensor {
namespace {

// A chain like one decoder step: projections, norms, softmax, gathers, a cache write and a sample.
std::vector<float> chain(const Array& weights, const Array& embed, int seed) {
    Array ids = Array({seed % 50, (seed * 7) % 50, (seed * 13) % 50}, {1, 3});
    Array h = take(embed, ids, 0);  // [1, 3, 64]
    Array cache = zeros({1, 2, 8, 32}, bfloat16);
    for (int step = 0; step < 3; ++step) {
        Array x = h * rsqrt(mean(square(h), -1, true) + 1e-6f);
        Array y = matmul(x, swapaxes(weights, 0, 1));  // [1, 3, 256]
        Array g = silu(slice(y, {0, 0, 0}, {1, 3, 128})) * slice(y, {0, 0, 128}, {1, 3, 256});
        Array k = reshape(astype(slice(g, {0, step, 0}, {1, step + 1, 64}), bfloat16), {1, 2, 1, 32});
        cache = sliceUpdate(std::move(cache), k, {0, 0, step, 0}, {1, 2, step + 1, 32});
        Array q = swapaxes(reshape(astype(slice(g, {0, 0, 0}, {1, 3, 64}), bfloat16), {1, 3, 2, 32}), 1, 2);
        Array scores = softmax(matmul(q, swapaxes(reshape(cache, {1, 2, 8, 32}), -1, -2)), -1, true);
        h = h + expandDims(mean(sum(scores, -1), 1), -1) * 0.01f +
            reshape(slice(g, {0, 0, 64}, {1, 3, 128}), {1, 3, 64}) * 0.1f;
    }
    random::State state(static_cast<uint64_t>(seed));
    Array token = random::categorical(reshape(h, {3, 64}), -1, &state);
    std::vector<float> out = reshape(h, {-1}).toVector<float>();
    for (uint32_t t : token.toVector<uint32_t>()) out.push_back(static_cast<float>(t));
    auto sorted = argsort(reshape(h, {-1})).toVector<float>();
    out.insert(out.end(), sorted.begin(), sorted.end());
    return out;
}

TEST(ConcurrencyTest, IndependentChainsOnSharedArraysMatchASingleThread) {
    // Large enough that the matmuls and element-wise ops split across the pool.
    Array weights = reshape(sin(arange(0, 256 * 64, 1, float32)) * 0.2f, {256, 64});
    Array embed = reshape(cos(arange(0, 50 * 64, 1, float32)), {50, 64}).astype(bfloat16);
    Array big = reshape(arange(0, 1 << 18, 1, float32), {512, 512}) * 1e-5f;
    std::vector<std::vector<float>> expected;
    std::vector<float> bigExpected = sum(softmax(big, -1), 0).toVector<float>();
    for (int t = 0; t < 4; ++t) expected.push_back(chain(weights, embed, t + 1));

    std::vector<std::vector<std::vector<float>>> got(4);
    std::vector<std::vector<float>> bigGot(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int rep = 0; rep < 3; ++rep) {
                got[t].push_back(chain(weights, embed, t + 1));
            }
            bigGot[t] = sum(softmax(big, -1), 0).toVector<float>();
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) {
        for (const auto& r : got[t]) EXPECT_EQ(r, expected[t]) << "thread " << t;
        EXPECT_EQ(bigGot[t], bigExpected);
    }
}

TEST(ConcurrencyTest, PoolRunsNestedCallsInlineAndRethrowsTheFirstError) {
    std::atomic<int64_t> total{0};
    parallelFor(0, 1000, 10,
                [&](int64_t lo, int64_t hi) { parallelFor(lo, hi, 1, [&](int64_t a, int64_t b) { total += b - a; }); });
    EXPECT_EQ(total.load(), 1000);
    EXPECT_THROW(parallelFor(0, 100, 1,
                             [](int64_t lo, int64_t hi) {
                                 if (lo <= 50 && 50 < hi) throw std::runtime_error("chunk failed");
                             }),
                 std::runtime_error);
    const int before = numThreads();
    setNumThreads(2);
    EXPECT_EQ(numThreads(), 2);
    std::atomic<int64_t> n{0};
    parallelFor(0, 1 << 16, 1, [&](int64_t lo, int64_t hi) { n += hi - lo; });
    EXPECT_EQ(n.load(), 1 << 16);
    setNumThreads(before);
}

// Callers on several threads at once, with regions from one chunk to many: each takes the workers it finds
// free, the rest join through the queue, and offers a worker never took are withdrawn. Every index must run
// exactly once, each error must reach its own caller, and nothing may hang.
TEST(ConcurrencyTest, ConcurrentCallersRunEveryChunkOnceAndGetTheirOwnErrors) {
    const int before = numThreads();
    setNumThreads(4);
    constexpr int kCallers = 6, kRegions = 300;
    std::atomic<int> wrong{0}, errors{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int r = 0; r < kRegions; ++r) {
                const int64_t n = 1 + (r * 37 + c * 11) % 97;
                std::vector<std::atomic<int>> runs(static_cast<size_t>(n));
                const bool fails = r % 50 == c;
                try {
                    parallelFor(0, n, 1, [&](int64_t lo, int64_t hi) {
                        for (int64_t i = lo; i < hi; ++i) runs[static_cast<size_t>(i)]++;
                        if (fails && lo == 0) throw std::runtime_error("caller " + std::to_string(c));
                        if ((lo + r) % 13 == 0) std::this_thread::yield();
                    });
                    if (fails) wrong++;
                } catch (const std::runtime_error& e) {
                    if (!fails || e.what() != "caller " + std::to_string(c)) wrong++;
                    errors++;
                }
                for (auto& k : runs)
                    if (k.load() != 1) wrong++;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(errors.load(), kCallers * (kRegions / 50));
    setNumThreads(before);
}

TEST(ConcurrencyTest, DynamicItemsRunOnceEachAndRethrowTheFirstError) {
    const int before = numThreads();
    setNumThreads(4);
    for (int64_t count : {1, 2, 7, 1000}) {
        std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
        kernels::parallelForDynamic(count, [&](int64_t i) { runs[static_cast<size_t>(i)]++; });
        for (int64_t i = 0; i < count; ++i) EXPECT_EQ(runs[static_cast<size_t>(i)].load(), 1) << i << " of " << count;
    }
    // Called from a pool task, it runs inline.
    std::atomic<int64_t> nested{0};
    parallelFor(0, 8, 1, [&](int64_t lo, int64_t hi) {
        for (int64_t c = lo; c < hi; ++c) kernels::parallelForDynamic(16, [&](int64_t) { nested++; });
    });
    EXPECT_EQ(nested.load(), 8 * 16);
    EXPECT_THROW(kernels::parallelForDynamic(100,
                                             [](int64_t i) {
                                                 if (i == 50) throw std::runtime_error("item failed");
                                             }),
                 std::runtime_error);
    setNumThreads(before);
}

// A chunk of a stalled region: a worker's holds it 3 ms; the caller's waits (up to 3 ms) only until a worker
// holds one, so the caller's wait for it is at least half of the region.
void stalledChunk(std::thread::id caller, std::atomic<bool>& held) {
    if (std::this_thread::get_id() != caller) {
        held = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return;
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
    while (!held && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// Regions whose workers' chunks keep the caller waiting shrink the team until the caller runs alone; clean
// regions grow it back, and the workers parked beyond it take chunks again.
TEST(ConcurrencyTest, PoolTeamShrinksOnStalledRegionsAndItsParkedWorkersRejoin) {
    const int before = numThreads();
    setNumThreads(4);
    // Threads that ran chunks of one region of 64 chunks of `work` each.
    auto threadsOfRegion = [](std::chrono::microseconds work) {
        std::mutex m;
        std::set<std::thread::id> ids;
        parallelFor(0, 64, 1, [&](int64_t, int64_t) {
            std::this_thread::sleep_for(work);
            std::lock_guard lock(m);
            ids.insert(std::this_thread::get_id());
        });
        return ids.size();
    };
    const auto caller = std::this_thread::get_id();
    for (int region = 0; region < 4 * 64; ++region) {
        std::atomic<bool> held{false};
        parallelFor(0, 64, 1, [&](int64_t, int64_t) { stalledChunk(caller, held); });
    }
    EXPECT_LE(threadsOfRegion(std::chrono::microseconds(200)), 2u) << "stalled regions shrink the team";
    // Clean regions (chunks the caller runs alone count as clean) until every worker takes part again;
    // a loaded machine stalls some of them, so allow it time.
    size_t seen = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen < 4 && std::chrono::steady_clock::now() < deadline) {
        for (int region = 0; region < 64; ++region) parallelFor(0, 64, 1, [](int64_t, int64_t) {});
        seen = std::max(seen, threadsOfRegion(std::chrono::microseconds(500)));
    }
    EXPECT_EQ(seen, 4u);
    setNumThreads(before);
}

// A region of one chunk per thread ends on its own granularity, so its tail is no stall; one whose chunks
// take their work from one another ends with its last claim, so a worker that keeps its claim while the
// caller has none left shrinks the team, even at one such stall a window.
TEST(ConcurrencyTest, PoolTeamCountsTheTailsOfBalancedRegionsOfOneChunkPerThread) {
    const int before = numThreads();
    const auto caller = std::this_thread::get_id();
    // Regions of 4 chunks, every 64th of them stalled.
    auto regions = [&](bool balanced) {
        for (int region = 0; region < 4 * 64; ++region) {
            const bool stall = region % 64 == 0;
            std::atomic<bool> held{false};
            auto chunk = [&](int64_t, int64_t) {
                if (stall) stalledChunk(caller, held);
            };
            if (balanced)
                parallelForBalanced(0, 4, 1, chunk);
            else
                parallelFor(0, 4, 1, chunk);
        }
    };
    // Beside other processes (the tests run in parallel) a thread of the pool may wait for its core, which
    // takes a worker off the team whatever the tails: such rounds say nothing of them.
    bool quiet = false;
    for (int round = 0; round < 8 && !quiet; ++round) {
        setNumThreads(4);
        const uint64_t seen = poolNeighbours();
        regions(false);
        quiet = poolNeighbours() == seen;
        if (quiet) {
            EXPECT_EQ(teamThreads(), 4) << "a chunk per thread: the tail is the chunk's own";
        }
    }
    setNumThreads(4);
    // On a loaded machine the caller may take a stalled region's chunks before a worker holds one (no held
    // claim then), so the stalled windows may come again a few times.
    for (int round = 0; round < 8 && teamThreads() == 4; ++round) regions(true);
    EXPECT_LT(teamThreads(), 4) << "balanced chunks: the tail is a held claim";
    setNumThreads(before);
    if (!quiet) GTEST_SKIP() << "every round of one chunk per thread waited for a core";
}

// The state letter of each thread of this process ('S' for a thread asleep), by thread id.
std::map<std::string, char> threadStates() {
    std::map<std::string, char> states;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // "tid (name) state ...": the name may hold spaces, so the state follows the last ')'.
        const size_t close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size())
            states[task.path().filename().string()] = line[close + 2];
    }
    return states;
}

// Workers spin on between the regions of a busy engine, but once no region has run for a while every one
// of them sleeps: an idle engine leaves the cores to others. They park within about 10 ms; a second allows
// for a loaded machine.
TEST(ConcurrencyTest, PoolWorkersSleepOnceTheEngineIsIdle) {
    const int before = numThreads();
    const auto others = threadStates();
    setNumThreads(4);
    // The pool's new workers (the library's other threads have their own ways).
    std::set<std::string> workers;
    for (const auto& [tid, state] : threadStates())
        if (!others.count(tid)) workers.insert(tid);
    ASSERT_EQ(workers.size(), 3u);
    // Regions of two chunks (they reach one worker) and of many, back to back for 20 ms.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
    std::atomic<int64_t> n{0};
    while (std::chrono::steady_clock::now() < until) {
        parallelFor(0, 2, 1, [&](int64_t lo, int64_t hi) { n += hi - lo; });
        parallelFor(0, 64, 1, [&](int64_t lo, int64_t hi) { n += hi - lo; });
    }
    bool asleep = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!asleep && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto states = threadStates();
        asleep = std::all_of(workers.begin(), workers.end(), [&](const std::string& tid) {
            const auto it = states.find(tid);
            return it != states.end() && it->second == 'S';
        });
    }
    EXPECT_TRUE(asleep) << "a worker still spins with no region to run";
    EXPECT_GT(n.load(), 0);
    setNumThreads(before);
}

}  // namespace
}  // namespace tensor
