// Array-level ops at the sizes a forward pass and a sampler meet: float32 GEMM throughput (the prefill
// peak), half products, element-wise work on half activations, and the sampler's vocabulary-wide ops.

#include <benchmark/benchmark.h>

#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor;

void BM_MatmulF32(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    random::State rs(1);
    Array a = random::uniform(-1, 1, {n, n}, float32, &rs);
    Array b = random::uniform(-1, 1, {n, n}, float32, &rs);
    for (auto _ : state) benchmark::DoNotOptimize(matmul(a, b).rawData());
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * n * n * n, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MatmulF32)->Arg(256)->Arg(1024)->Unit(benchmark::kMillisecond)->UseRealTime();

// x [M, K] @ W^T with bf16 W [N, K]: decode (M = 1) and prefill rows.
void BM_MatmulBf16Weights(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0)), k = 4096, n = 4096;
    random::State rs(2);
    Array x = random::uniform(-1, 1, {m, k}, bfloat16, &rs);
    Array w = random::uniform(-1, 1, {n, k}, bfloat16, &rs);
    for (auto _ : state) benchmark::DoNotOptimize(matmul(x, swapaxes(w, 0, 1)).rawData());
    state.counters["GFLOP/s"] =
        benchmark::Counter(2.0 * m * n * k, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}
BENCHMARK(BM_MatmulBf16Weights)->Arg(1)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gated MLP activation of a prefill chunk: silu(gate) * up on bf16 [512, 12288].
void BM_SiluGateBf16(benchmark::State& state) {
    random::State rs(3);
    Array g = random::uniform(-4, 4, {512, 12288}, bfloat16, &rs);
    Array u = random::uniform(-4, 4, {512, 12288}, bfloat16, &rs);
    for (auto _ : state) benchmark::DoNotOptimize((silu(g) * u).rawData());
    state.SetBytesProcessed(state.iterations() * int64_t{512} * 12288 * 2 * 3);
}
BENCHMARK(BM_SiluGateBf16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The ops a decode step runs on its one hidden row between the products (bf16 [1, 1, 2048]): the norm before
// each projection and the residual add after it. Each runs on the caller alone, so their time is the step's.
void BM_DecodeRowNorm(benchmark::State& state) {
    random::State rs(4);
    Array x = random::uniform(-1, 1, {1, 1, 2048}, bfloat16, &rs);
    Array w = random::uniform(-1, 1, {2048}, bfloat16, &rs);
    for (auto _ : state) benchmark::DoNotOptimize(fast::rmsNorm(x, w, 1e-6f).rawData());
}
BENCHMARK(BM_DecodeRowNorm)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DecodeRowAdd(benchmark::State& state) {
    random::State rs(5);
    Array x = random::uniform(-1, 1, {1, 1, 2048}, bfloat16, &rs);
    Array y = random::uniform(-1, 1, {1, 1, 2048}, bfloat16, &rs);
    for (auto _ : state) benchmark::DoNotOptimize((x + y).rawData());
}
BENCHMARK(BM_DecodeRowAdd)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A top-p step over a Qwen3 vocabulary: softmax, argsort, cumsum.
void BM_SamplerVocabulary(benchmark::State& state) {
    random::State rs(4);
    Array logits = random::normal({1, 151936}, float32, 0, 3, &rs);
    for (auto _ : state) {
        Array p = softmax(logits, -1, true);
        Array order = argsort(p, -1);
        Array c = cumsum(takeAlongAxis(p, order, -1), -1);
        benchmark::DoNotOptimize(c.rawData());
    }
}
BENCHMARK(BM_SamplerVocabulary)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ArgsortVocabulary(benchmark::State& state) {
    random::State rs(5);
    Array logits = random::normal({1, 151936}, float32, 0, 3, &rs);
    for (auto _ : state) benchmark::DoNotOptimize(argsort(logits, -1).rawData());
}
BENCHMARK(BM_ArgsortVocabulary)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
