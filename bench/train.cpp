// LoRA training speed on a small Qwen3 shape with random weights (hidden 1024, 4 blocks, 16 query and 8
// key/value heads of 128, intermediate 3072, the Qwen3 vocabulary with tied embeddings), rank-8 adapters on
// every linear layer of every block, Adam, batches of 4 × 128 tokens: training tokens/s against the limit
// measured in the same run,
//   float32 GEMM peak ÷ (4 · base parameters a token passes through + attention + adapter FLOPs),
// which counts the forward pass and the input gradients through the frozen base (no weight gradients for
// it), attention forward and backward over the causal half of the keys, and the adapters' forward, input
// and weight gradients.
//
//   bench_train [--smoke] [--kinds=bf16,q4] [--threads=8,2] [--steps=3]
//
// --smoke runs one step of a 1-block shape at 4 bits (it checks that the loop runs).

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "architectures/qwen3.h"
#include "bench/machine_limits.h"
#include "model-loading/lora/lora_container.h"
#include "model-loading/lora/lora_train.h"
#include "tensor/nn/quantized.h"
#include "tensor/nn/value_and_grad.h"
#include "tensor/ops.h"
#include "tensor/optim/optimizers.h"
#include "tensor/random.h"
#include "tensor/thread_pool.h"

namespace {

using bench::Clock;
using bench::seconds;
using tensor::Array;

struct Options {
    bool smoke = false;
    std::vector<std::string> kinds = {"bf16", "q4"};
    std::vector<int> threads = {8, 2};
    int steps = 3;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* key) { return arg.substr(std::string(key).size()); };
        if (arg == "--smoke") {
            o.smoke = true;
        } else if (arg.rfind("--kinds=", 0) == 0) {
            o.kinds = bench::splitList(value("--kinds="));
        } else if (arg.rfind("--threads=", 0) == 0) {
            o.threads.clear();
            for (const std::string& t : bench::splitList(value("--threads="))) o.threads.push_back(std::stoi(t));
        } else if (arg.rfind("--steps=", 0) == 0) {
            o.steps = std::max(1, std::stoi(value("--steps=")));
        } else {
            std::fprintf(stderr, "bench_train: unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    if (o.smoke) {
        o.kinds = {"q4"};
        o.threads = {o.threads.front()};
        o.steps = 1;
    }
    return o;
}

// The engine's one thread setting: its BLAS products run single-threaded inside the pool's chunks.
void setThreads(int n) { tensor::setNumThreads(n); }

brevon::architectures::Qwen3Configuration shape(bool smoke) {
    brevon::architectures::Qwen3Configuration c;
    c.hiddenSize = 1024;
    c.hiddenLayers = smoke ? 1 : 4;
    c.intermediateSize = 3072;
    c.attentionHeads = 16;
    c.kvHeads = 8;
    c.headDim = 128;
    c.vocabularySize = 151936;
    c.rmsNormEps = 1e-6f;
    c.tieWordEmbeddings = true;
    return c;
}

// The model with its base weights in bfloat16, or affine 4-bit (group 64, bfloat16 scales), then frozen
// with rank-8 adapters on every linear layer of every block.
std::unique_ptr<brevon::architectures::Qwen3Model> buildModel(const brevon::architectures::Qwen3Configuration& c,
                                                              const std::string& kind) {
    auto model = std::make_unique<brevon::architectures::Qwen3Model>(c);
    tensor::nn::ArrayMap halves;
    for (const auto& [path, array] : model->parameters()) halves.emplace(path, array.astype(tensor::bfloat16));
    model->update(halves);
    if (kind == "q4") tensor::nn::quantize(*model, tensor::nn::QuantizationSettings{64, 4});
    brevon::loading::LoRAConfiguration lora;
    lora.numLayers = c.hiddenLayers;
    lora.loraParameters.rank = 8;
    brevon::loading::LoRAContainer::from(*model, lora);
    tensor::nn::eval(*model);
    return model;
}

// FLOPs of one training token (see the header comment).
double flopsPerToken(const brevon::architectures::Qwen3Configuration& c, int length, int rank) {
    const double h = c.hiddenSize, q = c.attentionHeads * c.headDim, kv = c.kvHeads * c.headDim,
                 inter = c.intermediateSize;
    const double layerParams = h * q * 2 + h * kv * 2 + h * inter * 3;
    const double base = c.hiddenLayers * layerParams + h * c.vocabularySize;
    const double keys = (length + 1) / 2.0;
    const double attention = c.hiddenLayers * 3.0 * 4.0 * keys * c.headDim * c.attentionHeads;
    const double adapterDims = (h + q) * 2 + (h + kv) * 2 + (h + inter) * 3;
    const double adapters = c.hiddenLayers * 6.0 * rank * adapterDims;
    return 4.0 * base + attention + adapters;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    const int batch = 4, length = opt.smoke ? 16 : 128;
    const auto config = shape(opt.smoke);
    const double perToken = flopsPerToken(config, length, 8);

    std::vector<double> peaks;
    for (int t : opt.threads) {
        setThreads(t);
        peaks.push_back(bench::measureGemmPeak(opt.smoke ? 512 : 4096));
        std::printf("machine, %d threads: float32 GEMM peak %.0f GFLOP/s\n", t, peaks.back() / 1e9);
    }
    std::printf("%.2f GFLOP per training token (4 x base parameters a token passes through + attention + adapters)\n",
                perToken / 1e9);

    tensor::random::seed(1);
    const Array tokens = tensor::random::randint(0, config.vocabularySize, {batch, length + 1}, tensor::int32);
    const Array inputs = tensor::slice(tokens, {0, 0}, {batch, length});
    const Array targets = tensor::slice(tokens, {0, 1}, {batch, length + 1});
    const Array lengths = tensor::full({batch}, Array(length + 1), tensor::int32);

    for (const std::string& kind : opt.kinds) {
        setThreads(opt.threads.front());
        auto model = buildModel(config, kind);
        tensor::optim::Adam adam(1e-4f);
        auto valueAndGrad = tensor::nn::valueAndGrad(*model, [&](tensor::nn::Module&, const std::vector<Array>& a) {
            auto [loss, count] = brevon::loading::LoRATrain::loss(*model, a[0], a[1], a[2]);
            return std::vector<Array>{loss, count};
        });
        auto step = [&] {
            auto [values, grads] = valueAndGrad({inputs, targets, lengths});
            adam.update(*model, grads);
            return values[0].item<float>();
        };
        for (size_t ti = 0; ti < opt.threads.size(); ++ti) {
            setThreads(opt.threads[ti]);
            step();  // warm-up: first-use allocations and optimizer state
            const auto t0 = Clock::now();
            float loss = 0;
            for (int s = 0; s < opt.steps; ++s) loss = step();
            const double elapsed = seconds(t0, Clock::now());
            const double tokensPerSecond = static_cast<double>(batch) * length * opt.steps / elapsed;
            const double limit = peaks[ti] / perToken;
            std::printf(
                "%s base, %d threads: %.0f training tokens/s (%.2f s/step, loss %.3f), %.1f%% of the limit "
                "%.0f tokens/s\n",
                kind.c_str(), opt.threads[ti], tokensPerSecond, elapsed / opt.steps, loss,
                100.0 * tokensPerSecond / limit, limit);
        }
    }
    return 0;
}
