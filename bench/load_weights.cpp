// Loading a model directory of 1 GiB of float32 weights (four shards in a subfolder), written once to a
// temporary directory: the time of loadWeights, the rate of the first read of every weight, and whether a
// second full copy of the weights appears in memory. Arrays stay in their memory-mapped files, and the
// fresh model's placeholders are replaced without being computed, so the tensor allocator's peak stays
// near zero while the process's resident size grows by one copy (the mapped pages) after the first read.

#include "model-loading/load_weights.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "model-runtime/language_model.h"
#include "tensor/io/safetensors.h"
#include "tensor/memory.h"
#include "tensor/nn/nn.h"
#include "tensor/ops.h"

namespace {

namespace nn = tensor::nn;
constexpr int kDims = 4096;
constexpr int kLayers = 16;  // 16 × 4096 × 4096 × 4 bytes = 1 GiB

class WideModel : public brevon::runtime::LanguageModel {
public:
    WideModel() {
        for (int i = 0; i < kLayers; ++i) layers.push_back(std::make_shared<nn::Linear>(kDims, kDims, false));
        registerModules("layers", layers);
    }
    brevon::runtime::PrepareResult prepare(const brevon::runtime::LMInput& input, const brevon::runtime::KVCacheList&,
                                           std::optional<int>) override {
        return brevon::runtime::PrepareResult::tokens(input.text);
    }
    std::vector<std::shared_ptr<nn::Linear>> layers;
};

long residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

std::filesystem::path writeDirectory() {
    auto dir = std::filesystem::temp_directory_path() / ("brevon-bench-load-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "weights");
    std::vector<float> values(static_cast<size_t>(kDims) * kDims);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(-0.02f, 0.02f);
    for (auto& v : values) v = dist(rng);
    for (int shard = 0; shard < 4; ++shard) {
        tensor::io::ArrayMap arrays;
        for (int i = shard * 4; i < shard * 4 + 4; ++i) {
            values[0] = static_cast<float>(i);
            arrays.emplace("layers." + std::to_string(i) + ".weight", tensor::Array(values, {kDims, kDims}));
        }
        tensor::io::saveSafetensors((dir / "weights" / ("model-" + std::to_string(shard) + ".safetensors")).string(),
                                    arrays);
    }
    return dir;
}

void BM_LoadWeights1GB(benchmark::State& state) {
    const auto dir = writeDirectory();
    const double bytes = static_cast<double>(kLayers) * kDims * kDims * 4;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_shared<WideModel>();
        tensor::resetPeakMemory();
        const long rssBefore = residentMB();
        state.ResumeTiming();
        brevon::loading::loadWeights(dir, *model);
        state.PauseTiming();
        state.counters["weights_MB"] = bytes / (1024 * 1024);
        state.counters["allocator_peak_MB"] = static_cast<double>(tensor::peakMemory()) / (1024 * 1024);
        // First use reads every page of the mapped files (from the page cache here: the files were just
        // written), once; nothing is copied.
        const auto touchStart = std::chrono::steady_clock::now();
        double sum = 0;
        for (const auto& layer : model->layers) {
            const float* p = layer->weight.data<float>();
            for (size_t i = 0; i < layer->weight.size(); i += 1024) sum += p[i];
        }
        benchmark::DoNotOptimize(sum);
        const double touchSeconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - touchStart).count();
        state.counters["first_read_GBps"] = bytes / touchSeconds / 1e9;
        state.counters["rss_growth_MB"] = static_cast<double>(residentMB() - rssBefore);
        state.counters["allocator_peak_after_read_MB"] = static_cast<double>(tensor::peakMemory()) / (1024 * 1024);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadWeights1GB)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
