// Embedding speed of a BERT-base-shaped encoder (E 768, 12 heads, I 3072, 12 blocks, 30522 words, 512
// positions) with random float32 weights, run as retrieval runs it: inside the embedding container's
// perform, the model's forward call and the pooler (cls, normalised), on 128-token texts, one at a time
// and in padded batches of 8. Reported as texts/s and as a fraction of the limit measured in the same run:
// float32 GEMM peak ÷ the FLOPs of one text counted from the shapes.
//
//   bench_embed [--smoke] [--threads=8,2] [--length=128] [--seconds=3]
//
// --smoke runs one short pass of each row (it checks that it runs).

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/machine_limits.h"
#include "embedders/bert.h"
#include "embedders/embedding_loader.h"
#include "support/async/task.h"
#include "tensor/kernels/kernels.h"
#include "tensor/ops.h"
#include "tensor/thread_pool.h"

namespace {

using bench::Clock;
using bench::seconds;
namespace emb = brevon::embedders;

struct Options {
    bool smoke = false;
    std::vector<int> threads = {8, 2};
    int length = 128;
    double seconds = 3.0;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](const char* name) -> const char* {
            const size_t n = std::strlen(name);
            return arg.compare(0, n, name) == 0 ? arg.c_str() + n : nullptr;
        };
        if (arg == "--smoke") {
            o.smoke = true;
        } else if (const char* v = value("--threads=")) {
            o.threads.clear();
            for (const auto& t : bench::splitList(v)) o.threads.push_back(std::stoi(t));
        } else if (const char* v = value("--length=")) {
            o.length = std::stoi(v);
        } else if (const char* v = value("--seconds=")) {
            o.seconds = std::stod(v);
        } else {
            std::fprintf(stderr, "unknown argument %s\n", argv[i]);
            std::exit(2);
        }
    }
    if (o.smoke) o.seconds = 0;
    return o;
}

constexpr int kE = 768, kHeads = 12, kI = 3072, kLayers = 12, kVocab = 30522, kPositions = 512;

// Multiply-adds ×2 of one text of `length` tokens: the four attention projections, scores and their
// product with the values, the feed-forward pair, and the pooler.
double flopsPerText(int length) {
    const double l = length, e = kE, i = kI;
    return kLayers * (8.0 * l * e * e + 4.0 * l * l * e + 4.0 * l * e * i) + 2.0 * e * e;
}

// `batch` texts of `length` ids ([CLS] first, [SEP] last); in a batch the i-th text is 8·i tokens shorter
// and padded, with its mask.
struct Batch {
    tensor::Array ids;
    std::optional<tensor::Array> mask;
    int realTokens = 0;
};

Batch makeBatch(int batch, int length, uint64_t seed) {
    std::vector<int32_t> ids(static_cast<size_t>(batch) * length, 0);
    std::vector<int32_t> mask(ids.size(), 0);
    uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
    Batch out;
    for (int b = 0; b < batch; ++b) {
        const int real = std::max(2, length - 8 * b);
        out.realTokens += real;
        for (int t = 0; t < real; ++t) {
            s ^= s << 13, s ^= s >> 7, s ^= s << 17;
            const size_t at = static_cast<size_t>(b) * length + t;
            ids[at] = t == 0 ? 101 : t == real - 1 ? 102 : static_cast<int32_t>(1000 + s % 28000);
            mask[at] = 1;
        }
    }
    out.ids = tensor::Array(ids, {batch, length}, tensor::int32);
    if (batch > 1) out.mask = tensor::Array(mask, {batch, length}, tensor::int32);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::printf("kernels: %s\n", tensor::kernels::isaName(tensor::kernels::activeIsa()));
    std::ifstream loadavg("/proc/loadavg");
    std::string l1, l5, l15;
    loadavg >> l1 >> l5 >> l15;
    std::printf("load average: %s %s %s\n", l1.c_str(), l5.c_str(), l15.c_str());

    emb::BertConfiguration config;
    config.modelType = "bert";
    config.embedDim = kE;
    config.numHeads = kHeads;
    config.interDim = kI;
    config.numLayers = kLayers;
    config.vocabularySize = kVocab;
    config.maxPositionEmbeddings = kPositions;
    auto model = std::make_shared<emb::BertModel>(config);
    tensor::nn::eval(*model);  // materialise the random float32 weights before timing
    std::printf("model: %lld parameters (float32)\n", static_cast<long long>(emb::numParameters(*model)));
    emb::EmbeddingModelContainer container(model, nullptr, std::make_shared<emb::Pooling>(emb::Pooling::Strategy::cls));

    const double textFlops = flopsPerText(opt.length);
    for (int t : opt.threads) {
        tensor::setNumThreads(t);
        const double gemm = bench::measureGemmPeak(opt.smoke ? 512 : 2048);
        std::printf("machine, %d threads: float32 GEMM peak %.0f GFLOP/s\n", t, gemm / 1e9);
        for (int batchSize : {1, 8}) {
            const Batch batch = makeBatch(batchSize, opt.length, static_cast<uint64_t>(batchSize));
            const auto embed = [&](emb::EmbeddingModel& m, const brevon::loading::Tokenizer&,
                                   const emb::Pooling& pooler) {
                const auto out = m(batch.ids, std::nullopt, std::nullopt, batch.mask);
                return pooler(out, batch.mask, true).shape(0);
            };
            (void)brevon::async::syncWait(container.perform(embed));  // warm-up
            int runs = 0;
            const auto t0 = Clock::now();
            do {
                (void)brevon::async::syncWait(container.perform(embed));
                ++runs;
            } while (seconds(t0, Clock::now()) < opt.seconds);
            const double elapsed = seconds(t0, Clock::now());
            const double rate = runs * batchSize / elapsed;
            // Padded positions are computed too; the limit counts the FLOPs of full-length texts.
            const double limit = gemm / textFlops;
            std::printf(
                "bert-base, %d-token texts, batch %d, %d threads: %.1f texts/s (limit %.1f: %.0f%% of GEMM peak; "
                "%.1f ms per call)\n",
                opt.length, batchSize, t, rate, limit, 100.0 * rate / limit, 1000.0 * elapsed / runs);
            std::fflush(stdout);
        }
    }
    return 0;
}
