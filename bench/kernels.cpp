// Google Benchmark cases for the hot kernels: quantized matrix-vector and matrix-matrix products (1-bit ones
// also through the weight layout a loaded model reads, in cache and streamed, and their input's preparation),
// attention over a long cache, the ternary product, RMS norm and RoPE, the gated delta recurrence, for each variant
// this CPU supports. Bytes and FLOP counters are reported per second.

#include "tensor/kernels/kernels.h"

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/machine_limits.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/ssm_step.h"
#include "tensor/kernels/ternary_int.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor::kernels;

struct QWeights {
    std::vector<uint32_t> packed;
    std::vector<uint16_t> scales, biases;
    QMatrix m;
};

QWeights makeWeights(QuantMode mode, int bits, int group, int64_t N, int64_t K) {
    QWeights w;
    std::mt19937 rng(1);
    w.packed.resize(static_cast<size_t>(N * K * bits / 32));
    for (auto& p : w.packed) p = rng();
    const bool affine = mode == QuantMode::affine;
    w.scales.resize(static_cast<size_t>(N * K / group));
    w.biases.resize(w.scales.size());
    for (auto& s : w.scales) s = affine ? 0x3C00 : 0x7A7A;  // bf16 2^-7, or two E8M0/E4M3 bytes
    for (auto& b : w.biases) b = 0xBC00;
    w.m = QMatrix{w.packed.data(),
                  w.scales.data(),
                  affine ? w.biases.data() : nullptr,
                  affine ? Elem::bf16 : Elem::u8,
                  {mode, bits, group},
                  N,
                  K};
    return w;
}

void setThreads(benchmark::State& state, int index) { tensor::setNumThreads(static_cast<int>(state.range(index))); }

// args: isa, bits (0 = mxfp4, 9 = nvfp4, 10 = mxfp8), M, threads
void BM_QuantizedMatmul(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int code = static_cast<int>(state.range(1));
    QuantMode mode = QuantMode::affine;
    int bits = code, group = 64;
    if (code == 0) mode = QuantMode::mxfp4, bits = 4, group = 32;
    if (code == 9) mode = QuantMode::nvfp4, bits = 4, group = 16;
    if (code == 10) mode = QuantMode::mxfp8, bits = 8, group = 32;
    const int64_t N = 4096, K = 4096, M = state.range(2);
    setThreads(state, 3);
    QWeights w = makeWeights(mode, bits, group, N, K);
    std::vector<float> x(static_cast<size_t>(M * K), 0.01f), y(static_cast<size_t>(M * N));
    QmmTask task{x.data(), M, K, w.m, y.data(), N};
    for (auto _ : state) {
        quantizedMatmul({&task, 1}, true, isa);
        benchmark::DoNotOptimize(y.data());
    }
    const double bytes = static_cast<double>(w.packed.size() * 4 + w.scales.size() * 2 + w.biases.size() * 2);
    state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["flops"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate);
}

void quantizedArgs(benchmark::internal::Benchmark* b) {
    for (int isa : {0, 1, 2})
        for (int bits : {1, 2, 4, 8, 3, 0, 9, 10})
            for (int threads : {1, 8}) {
                if (isa == 0 && threads == 1 && bits != 4) continue;
                b->Args({isa, bits, 1, threads});
            }
    for (int isa : {1, 2}) b->Args({isa, 4, 512, 8});
}
BENCHMARK(BM_QuantizedMatmul)->Apply(quantizedArgs)->ArgNames({"isa", "bits", "M", "threads"})->UseRealTime();

// args: bits, M, path (0: the measured switch, 1: the tile path for every M,
// 2: the matrix-vector kernels for every M), threads. Short prompts and batched decode: where the tile
// path starts paying is where the two paths cross.
void BM_QuantizedRows(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(0));
    const int64_t N = 4096, K = 4096, M = state.range(1);
    const int path = static_cast<int>(state.range(2));
    setThreads(state, 3);
    QWeights w = makeWeights(QuantMode::affine, bits, 64, N, K);
    std::vector<float> x(static_cast<size_t>(M * K)), y(static_cast<size_t>(M * N));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : x) v = dist(rng);
    QmmTask task{x.data(), M, K, w.m, y.data(), N};
    internal::setGemmRowsOverride(path == 1 ? 1 : path == 2 ? int64_t{1} << 40 : 0);
    for (auto _ : state) {
        quantizedMatmul({&task, 1}, true);
        benchmark::DoNotOptimize(y.data());
    }
    internal::setGemmRowsOverride(0);
    const double bytes = static_cast<double>(w.packed.size() * 4 + w.scales.size() * 2 + w.biases.size() * 2);
    state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["rows"] = benchmark::Counter(static_cast<double>(M), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_QuantizedRows)
    ->ArgsProduct({{1, 2, 3, 4, 8}, {1, 2, 4, 8, 16, 24, 32, 64, 128, 256, 512}, {1, 2}, {8}})
    ->ArgNames({"bits", "M", "path", "threads"})
    ->UseRealTime();

// 1-bit weights with the block-layout copies a loaded model reads (the weights, their scales and, where the
// variant has a use for one, their biases).
struct LaidWeights {
    QWeights q;
    std::vector<uint8_t> packed;
    std::vector<uint16_t> scales, biases;
};

LaidWeights makeLaidWeights(int64_t N, int64_t K) {
    LaidWeights w{makeWeights(QuantMode::affine, 1, 64, N, K), {}, {}, {}};
    QMatrix& m = w.q.m;
    w.packed.resize(lutLayoutBytes(m));
    w.scales.resize(lutScalesBytes(m) / 2);
    w.biases.resize(lutBiasesBytes(m) / 2);
    writeLutLayout(m, w.packed.data());
    if (!w.scales.empty()) writeLutScales(m, w.scales.data());
    if (!w.biases.empty()) writeLutBiases(m, w.biases.data());
    m.lutPacked = w.packed.data();
    m.lutWords = activeIsa() == Isa::avx512;
    m.lutScales = w.scales.empty() ? nullptr : w.scales.data();
    m.lutBiases = w.biases.empty() ? nullptr : w.biases.data();
    return w;
}

double weightBytes(const QWeights& w) {
    return static_cast<double>(w.packed.size() * 4 + w.scales.size() * 2 + w.biases.size() * 2);
}

// 1-bit products of M input rows through the layout copies, on the matrix-vector kernels. args: M, threads,
// N, K (with N x K small enough to stay in cache at one thread: the kernel's own rate).
void BM_LutLaidRows(benchmark::State& state) {
    const int64_t M = state.range(0), N = state.range(2), K = state.range(3);
    setThreads(state, 1);
    LaidWeights w = makeLaidWeights(N, K);
    std::vector<float> x(static_cast<size_t>(M * K)), y(static_cast<size_t>(M * N));
    std::mt19937 rng(2);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (auto& v : x) v = dist(rng);
    QmmTask task{x.data(), M, K, w.q.m, y.data(), N};
    internal::setGemmRowsOverride(int64_t{1} << 40);
    for (auto _ : state) {
        quantizedMatmul({&task, 1}, true);
        benchmark::DoNotOptimize(y.data());
    }
    internal::setGemmRowsOverride(0);
    state.counters["bytes"] = benchmark::Counter(weightBytes(w.q), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["weights"] =
        benchmark::Counter(static_cast<double>(M * N * K), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LutLaidRows)
    ->ArgsProduct({{1, 2, 4, 8}, {1}, {1024}, {2048}})
    ->ArgsProduct({{1, 4}, {1, 2, 4, 8}, {8192}, {2048}})
    ->ArgNames({"M", "threads", "N", "K"})
    ->UseRealTime();

// One input row through 1-bit layout copies of N x K, a set of them taken in turn whose bytes together
// exceed the last-level cache twice over, as a decode step's layers do: the product's streaming rate beside
// the read bandwidth of the same threads ("probe"). The shapes of a 1.7B decode step's projections stream
// well below the probe, the long matrices near it: what a short product loses is its start and its end.
// args: threads, N, K
void BM_LutLaidStream(benchmark::State& state) {
    setThreads(state, 0);
    const int64_t N = state.range(1), K = state.range(2);
    std::vector<LaidWeights> ws;
    ws.push_back(makeLaidWeights(N, K));
    const double bytes = weightBytes(ws[0].q);
    const long cache = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const double lastLevel = cache > 0 ? static_cast<double>(cache) : double{32 << 20};
    while (static_cast<double>(ws.size()) * bytes < 2.0 * lastLevel) ws.push_back(makeLaidWeights(N, K));
    std::vector<float> x(static_cast<size_t>(K)), y(static_cast<size_t>(N));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i));
    size_t turn = 0;
    for (auto _ : state) {
        QmmTask task{x.data(), 1, K, ws[turn++ % ws.size()].q.m, y.data(), N};
        quantizedMatmul({&task, 1}, true);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["bytes"] = benchmark::Counter(bytes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["probe"] = bench::measureBandwidth(size_t{256} << 20);
}
BENCHMARK(BM_LutLaidStream)
    ->ArgsProduct({{2, 8}, {32768}, {2048, 4096}})
    ->ArgsProduct({{8}, {2048, 4096, 12288}, {2048}})
    ->Args({8, 2048, 6144})
    ->ArgNames({"threads", "N", "K"})
    ->UseRealTime();

// A decode step's 1-bit input preparation alone (group sums, rounding, tables), one thread. args: K
void BM_LutPrepare(benchmark::State& state) {
    const int64_t K = state.range(0);
    std::vector<float> x(static_cast<size_t>(K)), sums(static_cast<size_t>(K / 64));
    for (size_t i = 0; i < x.size(); ++i) x[i] = std::sin(static_cast<float>(i));
    internal::LowBitBuffers buffers;
    for (auto _ : state) {
        internal::groupSumsFor(activeIsa())(x.data(), 1, K, K, 64, sums.data());
        auto in = internal::prepareLowBit(x.data(), 1, K, K, 1, 64, sums.data(), buffers, activeIsa());
        benchmark::DoNotOptimize(in.lut);
    }
}
BENCHMARK(BM_LutPrepare)->Arg(2048)->Arg(6144)->Arg(12288);

// A prefill product of 512 rows on the 1.7B shape's 2048 × 6144 projection: path 0 is the float32 GEMM
// of the engine (sgemm partitioned over the pool) on float weights, the limit the quantized product is
// measured against; path 1 the quantized product (int16 tiles). args: path, bits, threads
void BM_PrefillProduct(benchmark::State& state) {
    const int bits = static_cast<int>(state.range(1));
    const int64_t N = 6144, K = 2048, M = 512;
    setThreads(state, 2);
    QWeights w = makeWeights(QuantMode::affine, bits, 64, N, K);
    std::vector<float> x(static_cast<size_t>(M * K)), y(static_cast<size_t>(M * N)), dense;
    std::mt19937 rng(2);
    std::normal_distribution<float> normal;
    for (auto& v : x) v = normal(rng);
    if (state.range(0) == 0) {
        dense.resize(static_cast<size_t>(N * K));
        dequantize(w.m, 0, N, dense.data(), Elem::f32, K);
    }
    QmmTask task{x.data(), M, K, w.m, y.data(), N};
    for (auto _ : state) {
        if (state.range(0) == 0)
            denseMatmulT(x.data(), M, K, dense.data(), Elem::f32, N, K, y.data(), N);
        else
            quantizedMatmul({&task, 1}, true);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["flops"] = benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PrefillProduct)
    ->ArgsProduct({{0, 1}, {4, 1}, {1, 8}})
    ->ArgNames({"path", "bits", "threads"})
    ->UseRealTime();

// args: isa, cache length, query heads, threads. One decode step's attention over the bfloat16 caches of 28
// layers (8 key heads of 128), each layer's cache its own, so that they stream from memory as in a decode
// step instead of staying in cache between iterations.
void BM_AttentionDecode(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t layers = 28, Hq = state.range(2), Hkv = 8, D = 128, S = state.range(1);
    setThreads(state, 3);
    std::vector<float> q(static_cast<size_t>(Hq * D), 0.1f), out(q.size());
    std::vector<uint16_t> k(static_cast<size_t>(layers * Hkv * S * D));
    std::mt19937 rng(3);
    for (auto& e : k) e = static_cast<uint16_t>(0x3C00 | (rng() & 0x7F));  // bf16 in [2^-7, 2^-6)
    const std::vector<uint16_t> v(k);
    AttentionArgs a;
    a.q = q.data(), a.kType = a.vType = Elem::bf16;
    a.Hq = Hq, a.Hkv = Hkv, a.L = 1, a.S = S, a.D = D, a.Dv = D;
    a.qStride[1] = D, a.qStride[2] = D, a.kStride[1] = S * D, a.kStride[2] = D, a.vStride[1] = S * D, a.vStride[2] = D;
    a.scale = 0.088f, a.out = out.data();
    for (auto _ : state) {
        for (int64_t l = 0; l < layers; ++l) {
            a.k = k.data() + l * Hkv * S * D, a.v = v.data() + l * Hkv * S * D;
            attention(a, isa);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] =
        benchmark::Counter(4.0 * layers * Hkv * S * D, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionDecode)
    ->ArgsProduct({{0, 1, 2}, {640, 4096}, {16, 32}, {1, 8}})
    ->ArgNames({"isa", "S", "Hq", "threads"})
    ->UseRealTime();

// args: isa, threads. Causal prefill attention of a 512-token window after 512 cached positions, on the
// 0.6B/1.7B head layout (16 query heads over 8 key/value heads of 128) with bfloat16 keys and values.
void BM_AttentionPrefill(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t Hq = 16, Hkv = 8, D = 128, L = 512, S = 1024;
    setThreads(state, 1);
    std::vector<float> q(static_cast<size_t>(Hq * L * D), 0.1f), out(q.size());
    std::vector<uint16_t> k(static_cast<size_t>(Hkv * S * D), 0x3C00), v(k);
    AttentionArgs a;
    a.q = q.data(), a.k = k.data(), a.v = v.data(), a.kType = a.vType = Elem::bf16;
    a.Hq = Hq, a.Hkv = Hkv, a.L = L, a.S = S, a.D = D, a.Dv = D;
    a.qStride[1] = L * D, a.qStride[2] = D, a.kStride[1] = S * D, a.kStride[2] = D, a.vStride[1] = S * D;
    a.vStride[2] = D;
    a.scale = 0.088f, a.maskKind = MaskKind::causal, a.out = out.data();
    for (auto _ : state) {
        attention(a, isa);
        benchmark::DoNotOptimize(out.data());
    }
    // Visible pairs: every query row sees the 512 cached keys and its own prefix.
    const double pairs = static_cast<double>(Hq) * L * (S - L + (L + 1) / 2.0);
    state.counters["flops"] = benchmark::Counter(4.0 * D * pairs, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AttentionPrefill)->ArgsProduct({{1, 2}, {1, 8}})->ArgNames({"isa", "threads"})->UseRealTime();

// args: isa, M, threads. The BitNet 2B feed-forward shape 2560 → 6912 with packed ternary codes, on float
// activations (ternaryMatmul) or on activations rounded to 8 bits per row (ternaryMatmulInt8, the form the
// ternary layers run; M = 128 is a prefill).
void ternaryCase(benchmark::State& state, bool int8) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t in = 2560, out = 6912, M = state.range(1);
    setThreads(state, 2);
    std::vector<uint8_t> packed(static_cast<size_t>(out / 4 * in));
    std::mt19937 rng(3);
    for (auto& b : packed) b = static_cast<uint8_t>(rng() & 0x55);
    std::vector<float> x(static_cast<size_t>(M * in)), y(static_cast<size_t>(M * out));
    for (auto& v : x) v = static_cast<float>(static_cast<int>(rng() % 2001) - 1000) * 1e-3f;
    for (auto _ : state) {
        if (int8)
            ternaryMatmulInt8(x.data(), M, in, packed.data(), in, out, 0.02f, y.data(), out, isa);
        else
            ternaryMatmul(x.data(), M, in, packed.data(), in, out, 0.02f, y.data(), out, isa);
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["bytes"] =
        benchmark::Counter(static_cast<double>(packed.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["flops"] = benchmark::Counter(2.0 * M * out * in, benchmark::Counter::kIsIterationInvariantRate);
}
void BM_TernaryMatmul(benchmark::State& state) { ternaryCase(state, false); }
void BM_TernaryMatmulInt8(benchmark::State& state) { ternaryCase(state, true); }
BENCHMARK(BM_TernaryMatmul)
    ->ArgsProduct({{0, 1, 2}, {1, 16}, {1, 8}})
    ->ArgNames({"isa", "M", "threads"})
    ->UseRealTime();
BENCHMARK(BM_TernaryMatmulInt8)
    ->ArgsProduct({{0, 1, 2}, {1, 4, 16, 128}, {1, 8}})
    ->ArgNames({"isa", "M", "threads"})
    ->UseRealTime();

void BM_RmsNormRope(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t rows = 512 * 32, D = 128;
    std::vector<float> x(static_cast<size_t>(rows * D), 0.5f), w(static_cast<size_t>(D), 1.0f), y(x.size());
    const int64_t offset = 100;
    tensor::setNumThreads(1);
    for (auto _ : state) {
        rmsNorm(x.data(), Elem::f32, w.data(), Elem::f32, 1e-6f, y.data(), Elem::f32, rows, D, isa);
        RopeArgs r;
        r.x = y.data(), r.A = 1, r.H = 32, r.T = 512, r.D = D, r.strideH = 512 * D, r.strideT = D, r.dims = 128;
        r.offsets = &offset, r.out = x.data();
        rope(r, isa);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_RmsNormRope)->DenseRange(0, 2)->ArgName("isa")->UseRealTime();

// args: isa, steps T, threads. The Qwen3-Next linear-layer shape: 16 key heads, 32 value heads, width
// 128; decoding is T = 1 (the state read and written once), prefill T = 512.
void BM_GatedDelta(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t T = state.range(1), Hk = 16, Hv = 32, D = 128;
    setThreads(state, 2);
    std::vector<uint16_t> qk(static_cast<size_t>(T * Hk * D), 0x3C00), v(static_cast<size_t>(T * Hv * D), 0x3C00);
    std::vector<uint16_t> y(v.size());
    std::vector<float> g(static_cast<size_t>(T * Hv), 0.9f), beta(g.size(), 0.5f);
    std::vector<float> s(static_cast<size_t>(Hv * D * D), 0.01f), out(s.size());
    GatedDeltaArgs a;
    a.q = qk.data(), a.k = qk.data(), a.v = v.data(), a.qType = a.kType = a.vType = Elem::bf16;
    a.g = g.data(), a.beta = beta.data(), a.stateIn = s.data();
    a.T = T, a.Hk = Hk, a.Hv = Hv, a.Dk = D, a.Dv = D;
    a.y = y.data(), a.yType = Elem::bf16, a.stateOut = out.data();
    for (auto _ : state) {
        gatedDelta(a, isa);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["state_bytes"] = benchmark::Counter(8.0 * Hv * D * D, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["flops"] = benchmark::Counter(8.0 * T * Hv * D * D, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_GatedDelta)->ArgsProduct({{0, 1, 2}, {1, 512}, {8}})->ArgNames({"isa", "T", "threads"})->UseRealTime();

// args: isa, threads. One decoded token of a Mamba-2 layer of the Nemotron-H shape: 64 heads of 64 channels
// in 8 groups, state 128 (the float32 state read and written once).
void BM_SsmStep(benchmark::State& state) {
    const Isa isa = static_cast<Isa>(state.range(0));
    if (!isaSupported(isa)) {
        state.SkipWithError("variant not supported by this CPU");
        return;
    }
    const int64_t H = 64, Dh = 64, Ng = 8, Ds = 128;
    setThreads(state, 1);
    std::vector<uint16_t> x(static_cast<size_t>(H * Dh), 0x3C00), bc(static_cast<size_t>(Ng * Ds), 0x3C00);
    std::vector<uint16_t> y(x.size());
    std::vector<float> aLog(static_cast<size_t>(H), 0.0f), d(aLog.size(), 1.0f), dt(aLog.size(), 0.1f);
    std::vector<float> s(static_cast<size_t>(H * Dh * Ds), 0.01f), out(s.size());
    SsmStepArgs a;
    a.x = x.data(), a.b = bc.data(), a.c = bc.data(), a.xType = a.bType = a.cType = Elem::bf16;
    a.aLog = aLog.data(), a.d = d.data(), a.dt = dt.data(), a.stateIn = s.data();
    a.H = H, a.Dh = Dh, a.Ng = Ng, a.Ds = Ds;
    a.y = y.data(), a.yType = Elem::bf16, a.stateOut = out.data();
    for (auto _ : state) {
        ssmStep(a, isa);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["state_bytes"] =
        benchmark::Counter(8.0 * H * Dh * Ds, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_SsmStep)->ArgsProduct({{0, 1, 2}, {1, 8}})->ArgNames({"isa", "threads"})->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
