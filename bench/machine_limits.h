#pragma once

// The machine's own limits, measured in the run that reports against them: read bandwidth (for decode,
// which streams every weight once per token) and the float32 GEMM peak (for prefill). Both run at the
// thread count the caller has set (tensor::setNumThreads): the GEMM is the engine's own, the BLAS
// library's single-threaded product partitioned over the worker pool.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tensor/kernels/kernels.h"
#include "tensor/kernels/parallel.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Process CPU seconds so far (all threads, spinning workers included).
inline double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Fills v with xorshift noise in parallel: (noise & andMask) | orMask.
template <class T>
void fillRandom(T* v, int64_t n, uint64_t seed, T orMask = 0, T andMask = static_cast<T>(~T{0})) {
    const int64_t chunk = 1 << 20;
    tensor::kernels::parallelFor((n + chunk - 1) / chunk, [&](int64_t c) {
        uint64_t s = seed * 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(c) * 0xBF58476D1CE4E5B9ull + 1;
        for (int64_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            v[i] = static_cast<T>((static_cast<T>(s) & andMask) | orMask);
        }
    });
}

template <class T>
void fillRandom(std::vector<T>& v, uint64_t seed, T orMask = 0, T andMask = static_cast<T>(~T{0})) {
    fillRandom(v.data(), static_cast<int64_t>(v.size()), seed, orMask, andMask);
}

// Sum of n words read in 32-byte vectors with eight independent accumulators: a read as wide as the
// kernels' own (8-byte loads fall short of the bandwidth on some machines, and the limit would then be
// below what decode itself reaches).
using Words4 = uint64_t __attribute__((vector_size(32)));

__attribute__((target("avx2"))) inline uint64_t sumWordsAvx2(const uint64_t* p, int64_t n) {
    Words4 a[8] = {};
    int64_t i = 0;
    for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 8; ++k) {
            Words4 v;
            __builtin_memcpy(&v, p + i + 4 * k, sizeof v);
            a[k] += v;
        }
    uint64_t s = 0;
    for (int k = 0; k < 8; ++k) s ^= a[k][0] ^ a[k][1] ^ a[k][2] ^ a[k][3];
    for (; i < n; ++i) s ^= p[i];
    return s;
}

inline uint64_t sumWords(const uint64_t* p, int64_t n) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2) return sumWordsAvx2(p, n);
    uint64_t a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) a0 += p[i], a1 += p[i + 1], a2 += p[i + 2], a3 += p[i + 3];
    for (; i < n; ++i) a0 ^= p[i];
    return a0 ^ a1 ^ a2 ^ a3;
}

// The middle of the values (the upper one of the two middle ones for an even count).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median read rate (bytes/s) of summing a buffer of `bytes` over the worker pool.
inline double measureBandwidth(size_t bytes) {
    std::vector<uint64_t> buf(bytes / 8);
    fillRandom<uint64_t>(buf, 99);
    const int64_t n = static_cast<int64_t>(buf.size()), chunk = 1 << 18;
    std::vector<double> runs;
    for (int rep = 0; rep < 5; ++rep) {
        std::vector<uint64_t> partial(static_cast<size_t>((n + chunk - 1) / chunk));
        auto t0 = Clock::now();
        tensor::kernels::parallelFor(static_cast<int64_t>(partial.size()), [&](int64_t c) {
            partial[static_cast<size_t>(c)] =
                sumWords(buf.data() + c * chunk, std::min(n, (c + 1) * chunk) - c * chunk);
        });
        runs.push_back(static_cast<double>(bytes) / seconds(t0, Clock::now()));
        benchmark::DoNotOptimize(partial.data());
    }
    return median(runs);
}

// Best of three n × n × n float32 GEMMs, in FLOP/s.
inline double measureGemmPeak(int n) {
    std::vector<float> a(static_cast<size_t>(n) * n, 0.5f), b(a), c(a);
    double best = 0;
    for (int rep = 0; rep < 3; ++rep) {
        auto t0 = Clock::now();
        tensor::kernels::denseMatmulT(a.data(), n, n, b.data(), tensor::kernels::Elem::f32, n, n, c.data(), n);
        best = std::max(best, 2.0 * n * n * static_cast<double>(n) / seconds(t0, Clock::now()));
    }
    return best;
}

inline size_t availableMemory() {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    size_t kb = 0;
    while (in >> key >> kb >> unit)
        if (key == "MemAvailable:") return kb * 1024;
    return 0;
}

inline std::vector<std::string> splitList(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

}  // namespace bench
