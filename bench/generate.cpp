// Speed of the real model path: random-weight Qwen3 model directories of the real shapes, loaded through
// the language-model factory and run (after a short run that pages the weights in) through the token iterator (chunked
// prefill, forward calls, greedy sampling), against the machine's limits measured in the same run (at the start and
// before every row; each row against the best seen so far):
//   decode: tokens/s ÷ (read bandwidth ÷ weight bytes read per token),
//   prefill: tokens/s ÷ (float32 GEMM peak ÷ (2 · layer parameters)),
// with the peak resident memory of the row beside the bytes of its weights and key/value caches, and the
// time to the first token of a 16-token prompt in decode steps.
//
//   bench_generate [--smoke] [--shapes=0.6B,1.7B,8B] [--kinds=bf16,q1,q4,q8] [--threads=8,6,2]
//                  [--prompt=512] [--tokens=128] [--concurrent=1] [--busy=0] [--models=DIR]
//
// Model directories (affine group 64 with bfloat16 scales and biases, or bfloat16; the Qwen3 tokenizer
// files) are written once into --models (default build/bench-models) and reused. --concurrent=N adds a
// row of N greedy generations decoding at once on the shared model at the first thread count. --busy=N adds to
// each row N pairs of runs with the process confined to as many cores as threads, the second of each pair
// with another process spinning on one of those cores: decode and prefill speed beside a busy neighbour, as a
// fraction of the quiet run before it. --smoke runs the 0.6B 1-bit row with a short prompt (for CI: it checks
// that it runs).

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BrevonComposition/tokenizer_bridge.h"
#include "architectures/llm_model_factory.h"
#include "bench/machine_limits.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/message_generator.h"
#include "model-runtime/generation/token_iterator.h"
#include "support/async/task.h"
#include "tensor/kernels/kernels.h"
#include "tensor/memory.h"
#include "tensor/thread_pool.h"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::seconds;

struct ModelShape {
    const char* name;
    int64_t hidden, inter, layers, hq, hkv, headDim, vocab;
    bool tied;
};

constexpr ModelShape kShapes[] = {
    {"0.6B", 1024, 3072, 28, 16, 8, 128, 151936, true},
    {"1.7B", 2048, 6144, 28, 16, 8, 128, 151936, true},
    {"8B", 4096, 12288, 36, 32, 8, 128, 151936, false},
};

// "bf16", or "q<bits>" for affine bits with group 64.
int kindBits(const std::string& kind) { return kind == "bf16" ? 16 : std::stoi(kind.substr(1)); }

constexpr int kGroup = 64;

// One stored tensor of a shard: its name, dtype, shape and how its bytes are made.
struct TensorSpec {
    std::string name;
    std::string dtype;  // "U32" or "BF16"
    std::vector<int64_t> shape;
    enum class Fill { noise, bf16Weight, constant } fill = Fill::noise;
    uint16_t constant = 0;  // bfloat16 bits for Fill::constant
    uint64_t seed = 0;

    int64_t elements() const {
        int64_t n = 1;
        for (int64_t d : shape) n *= d;
        return n;
    }
    int64_t bytes() const { return elements() * (dtype == "U32" ? 4 : 2); }
};

uint16_t bf16Bits(float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return static_cast<uint16_t>((u + 0x7FFF + ((u >> 16) & 1)) >> 16);
}

// The tensors of one linear layer (or the embedding) of rows × cols in the given kind.
void addMatrix(std::vector<TensorSpec>& out, const std::string& stem, int64_t rows, int64_t cols, int bits,
               uint64_t& seed) {
    if (bits == 16) {
        out.push_back({stem + "weight", "BF16", {rows, cols}, TensorSpec::Fill::bf16Weight, 0, seed++});
        return;
    }
    out.push_back({stem + "weight", "U32", {rows, cols * bits / 32}, TensorSpec::Fill::noise, 0, seed++});
    // Codes span a small symmetric range, so activations stay finite through every layer.
    const float step = 0.02f / static_cast<float>((1 << bits) - 1);
    out.push_back({stem + "scales", "BF16", {rows, cols / kGroup}, TensorSpec::Fill::constant, bf16Bits(step), 0});
    out.push_back({stem + "biases", "BF16", {rows, cols / kGroup}, TensorSpec::Fill::constant, bf16Bits(-0.01f), 0});
}

// Writes one safetensors file, streaming each tensor's bytes in chunks.
void writeShard(const fs::path& path, const std::vector<TensorSpec>& tensors) {
    std::string header = "{\"__metadata__\":{\"format\":\"mlx\"}";
    int64_t offset = 0;
    for (const TensorSpec& t : tensors) {
        header += ",\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
        for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes()) + "]}";
        offset += t.bytes();
    }
    header += "}";
    while (header.size() % 8 != 0) header += ' ';
    std::ofstream out(path, std::ios::binary);
    const uint64_t length = header.size();
    out.write(reinterpret_cast<const char*>(&length), 8);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::vector<uint32_t> buffer;
    for (const TensorSpec& t : tensors) {
        const int64_t chunkBytes = int64_t{64} << 20;
        for (int64_t done = 0, part = 0; done < t.bytes(); done += chunkBytes, ++part) {
            const int64_t n = std::min(chunkBytes, t.bytes() - done);
            buffer.resize(static_cast<size_t>((n + 3) / 4));
            auto* half = reinterpret_cast<uint16_t*>(buffer.data());
            switch (t.fill) {
                case TensorSpec::Fill::noise:
                    bench::fillRandom<uint32_t>(buffer, t.seed * 1000 + part);
                    break;
                case TensorSpec::Fill::bf16Weight:
                    // Small values of both signs (|w| in [2^-7, 2^-6)).
                    bench::fillRandom<uint16_t>(half, n / 2, t.seed * 1000 + part, 0x3C00, 0x807F);
                    break;
                case TensorSpec::Fill::constant:
                    std::fill(half, half + n / 2, t.constant);
                    break;
            }
            out.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(n));
        }
    }
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string configJson(const ModelShape& s, int bits) {
    std::string text = "{\n  \"model_type\": \"qwen3\",\n  \"architectures\": [\"Qwen3ForCausalLM\"],\n";
    text += "  \"hidden_size\": " + std::to_string(s.hidden) + ",\n";
    text += "  \"num_hidden_layers\": " + std::to_string(s.layers) + ",\n";
    text += "  \"intermediate_size\": " + std::to_string(s.inter) + ",\n";
    text += "  \"num_attention_heads\": " + std::to_string(s.hq) + ",\n";
    text += "  \"num_key_value_heads\": " + std::to_string(s.hkv) + ",\n";
    text += "  \"head_dim\": " + std::to_string(s.headDim) + ",\n";
    text += "  \"vocab_size\": " + std::to_string(s.vocab) + ",\n";
    text += "  \"rms_norm_eps\": 1e-06,\n  \"rope_theta\": 1000000,\n  \"max_position_embeddings\": 40960,\n";
    text += "  \"torch_dtype\": \"bfloat16\",\n";
    text += std::string("  \"tie_word_embeddings\": ") + (s.tied ? "true" : "false");
    if (bits != 16)
        text += ",\n  \"quantization\": {\"group_size\": " + std::to_string(kGroup) +
                ", \"bits\": " + std::to_string(bits) + "}";
    text += "\n}\n";
    return text;
}

// The model directory of a shape and kind, written when absent. config.json is written last, so a
// directory with one is complete.
fs::path ensureModel(const fs::path& root, const ModelShape& s, const std::string& kind, const fs::path& tokenizerDir) {
    const fs::path dir = root / ("qwen3-" + std::string(s.name) + "-" + kind);
    if (fs::exists(dir / "config.json")) return dir;
    const int bits = kindBits(kind);
    std::printf("writing %s ...\n", dir.c_str());
    std::fflush(stdout);
    fs::remove_all(dir);
    fs::create_directories(dir);
    uint64_t seed = 1;
    const uint16_t one = bf16Bits(1.0f);
    const int64_t H = s.hidden, Q = s.hq * s.headDim, KV = s.hkv * s.headDim;
    {
        std::vector<TensorSpec> t;
        addMatrix(t, "model.embed_tokens.", s.vocab, H, bits, seed);
        if (!s.tied) addMatrix(t, "lm_head.", s.vocab, H, bits, seed);
        t.push_back({"model.norm.weight", "BF16", {H}, TensorSpec::Fill::constant, one, 0});
        writeShard(dir / "model-embed.safetensors", t);
    }
    for (int64_t l = 0; l < s.layers; ++l) {
        const std::string p = "model.layers." + std::to_string(l) + ".";
        std::vector<TensorSpec> t;
        addMatrix(t, p + "self_attn.q_proj.", Q, H, bits, seed);
        addMatrix(t, p + "self_attn.k_proj.", KV, H, bits, seed);
        addMatrix(t, p + "self_attn.v_proj.", KV, H, bits, seed);
        addMatrix(t, p + "self_attn.o_proj.", H, Q, bits, seed);
        addMatrix(t, p + "mlp.gate_proj.", s.inter, H, bits, seed);
        addMatrix(t, p + "mlp.up_proj.", s.inter, H, bits, seed);
        addMatrix(t, p + "mlp.down_proj.", H, s.inter, bits, seed);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm"})
            t.push_back({p + norm + ".weight", "BF16", {H}, TensorSpec::Fill::constant, one, 0});
        for (const char* norm : {"self_attn.q_norm", "self_attn.k_norm"})
            t.push_back({p + norm + ".weight", "BF16", {s.headDim}, TensorSpec::Fill::constant, one, 0});
        writeShard(dir / ("model-layer" + std::to_string(l) + ".safetensors"), t);
    }
    for (const char* name : {"tokenizer.json", "tokenizer_config.json"})
        fs::copy_file(tokenizerDir / name, dir / name, fs::copy_options::overwrite_existing);
    std::ofstream(dir / "config.json") << configJson(s, bits);
    return dir;
}

// Bytes of one matrix of rows × cols as stored.
double matrixBytes(int64_t rows, int64_t cols, int bits) {
    if (bits == 16) return 2.0 * static_cast<double>(rows * cols);
    return static_cast<double>(rows * cols) * bits / 8.0 + 4.0 * static_cast<double>(rows * cols / kGroup);
}

struct Sizes {
    double bytesPerToken = 0;  // every projection and the output head
    double layerParams = 0;    // parameters multiplied per prompt token in the decoder blocks
    double weightBytes = 0;    // everything stored
};

Sizes sizesOf(const ModelShape& s, int bits) {
    Sizes z;
    const int64_t H = s.hidden, Q = s.hq * s.headDim, KV = s.hkv * s.headDim;
    const double layer = matrixBytes(Q, H, bits) * 2 + matrixBytes(KV, H, bits) * 2 + matrixBytes(s.inter, H, bits) * 3;
    const double head = matrixBytes(s.vocab, H, bits);
    z.bytesPerToken = layer * static_cast<double>(s.layers) + head;
    z.layerParams = static_cast<double>(s.layers) * static_cast<double>(2 * Q * H + 2 * KV * H + 3 * s.inter * H);
    z.weightBytes = z.bytesPerToken + (s.tied ? 0.0 : head);
    return z;
}

// Key/value cache bytes for `positions` positions (bfloat16, grown in steps of 256).
double cacheBytes(const ModelShape& s, int64_t positions) {
    const int64_t capacity = (positions + 255) / 256 * 256;
    return static_cast<double>(s.layers) * 2.0 * static_cast<double>(s.hkv * s.headDim * capacity) * 2.0;
}

// Resident-set high-water mark of the process (bytes), and its reset.
double peakResident() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
    return 0;
}
// Memory that earlier rows freed (the allocator's cache of buffers, free heap pages) goes back to the
// system first: a row's peak is its own, not what the rows before it left behind.
void resetPeakResident() {
    tensor::clearCache();
    ::malloc_trim(0);
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
}

struct Options {
    bool smoke = false;
    std::vector<std::string> shapes = {"0.6B", "1.7B", "8B"};
    std::vector<std::string> kinds = {"bf16", "q1", "q4", "q8"};
    std::vector<int> threads;
    int prompt = 512, tokens = 128, concurrent = 1, busy = 0;
    fs::path models = BREVON_BENCH_MODELS_DIR;
};

Options parse(int argc, char** argv) {
    Options o;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int t : {8, 6, 2})
        if (t <= cores && std::find(o.threads.begin(), o.threads.end(), t) == o.threads.end()) o.threads.push_back(t);
    if (o.threads.empty()) o.threads = {cores};
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* name) -> std::string {
            const std::string prefix = std::string(name) + "=";
            return arg.rfind(prefix, 0) == 0 ? arg.substr(prefix.size()) : std::string();
        };
        if (arg == "--smoke")
            o.smoke = true;
        else if (auto v = value("--shapes"); !v.empty())
            o.shapes = bench::splitList(v);
        else if (auto v = value("--kinds"); !v.empty())
            o.kinds = bench::splitList(v);
        else if (auto v = value("--threads"); !v.empty()) {
            o.threads.clear();
            for (const auto& t : bench::splitList(v)) o.threads.push_back(std::max(1, std::stoi(t)));
        } else if (auto v = value("--prompt"); !v.empty())
            o.prompt = std::max(1, std::stoi(v));
        else if (auto v = value("--tokens"); !v.empty())
            o.tokens = std::max(1, std::stoi(v));
        else if (auto v = value("--concurrent"); !v.empty())
            o.concurrent = std::max(1, std::stoi(v));
        else if (auto v = value("--busy"); !v.empty())
            o.busy = std::max(0, std::stoi(v));
        else if (auto v = value("--models"); !v.empty())
            o.models = v;
        else {
            std::fprintf(stderr, "bench_generate: unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    for (const auto& k : o.kinds)
        if (k != "bf16" && k != "q1" && k != "q2" && k != "q3" && k != "q4" && k != "q8") {
            std::fprintf(stderr, "bench_generate: unknown kind %s (bf16, q1, q2, q3, q4, q8)\n", k.c_str());
            std::exit(2);
        }
    if (o.smoke) {
        o.shapes = {"0.6B"};
        o.kinds = {"q1"};
        o.threads = {o.threads.front()};
        o.prompt = 16;
        o.tokens = 2;
        o.concurrent = 1;
        o.busy = 0;
    }
    return o;
}

using brevon::generation::TokenId;

// A prompt of n tokens of ordinary text.
std::vector<TokenId> promptTokens(const brevon::generation::Tokenizer& tokenizer, int n) {
    const std::string text =
        "The harbour town woke slowly: fishing boats came in with the tide, the bakery opened its shutters, and "
        "children ran along the sea wall counting gulls while their parents argued about the weather. ";
    std::vector<TokenId> out;
    const auto piece = tokenizer.encode(text, false);
    while (static_cast<int>(out.size()) < n) out.insert(out.end(), piece.begin(), piece.end());
    out.resize(static_cast<size_t>(n));
    return out;
}

brevon::runtime::GenerateParameters greedy(int maxTokens) {
    brevon::runtime::GenerateParameters p;
    p.temperature = 0;
    p.maxTokens = maxTokens;
    return p;
}

struct Timing {
    double prefill = 0;      // seconds, prompt to first sampled token
    double prefillCpu = 0;   // process CPU seconds of the prefill (all threads)
    double perToken = 0;     // seconds per decoded token
    double cpuPerToken = 0;  // process CPU seconds per decoded token
};

Timing runOnce(const std::shared_ptr<brevon::runtime::LanguageModel>& model, const std::vector<TokenId>& prompt,
               int tokens) {
    using brevon::generation::TokenIterator;
    const auto t0 = Clock::now();
    const double p0 = bench::processCpuSeconds();
    TokenIterator it(brevon::runtime::LMInput(brevon::generation::tokenArray(prompt)), model, std::nullopt,
                     greedy(tokens));
    Timing t;
    t.prefill = seconds(t0, Clock::now());
    t.prefillCpu = bench::processCpuSeconds() - p0;
    (void)it.next();  // the first token was sampled by the prefill; this runs the first decode step
    const auto d0 = Clock::now();
    const double c0 = bench::processCpuSeconds();
    for (int i = 1; i < tokens; ++i) (void)it.next();
    t.perToken = seconds(d0, Clock::now()) / std::max(1, tokens - 1);
    t.cpuPerToken = (bench::processCpuSeconds() - c0) / std::max(1, tokens - 1);
    return t;
}

// The CPUs this process may run on, in order.
std::vector<int> allowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Every thread of the process on `cpus` (threads started later inherit their starter's set).
void confineTo(const std::vector<int>& cpus) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int c : cpus) CPU_SET(c, &set);
    for (const auto& task : fs::directory_iterator("/proc/self/task"))
        (void)sched_setaffinity(std::stoi(task.path().filename().string()), sizeof set, &set);
}

// Another process spinning on one CPU while it lives: the busy neighbour.
class Spinner {
public:
    explicit Spinner(int cpu) : pid_(::fork()) {
        if (pid_ != 0) return;
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        (void)sched_setaffinity(0, sizeof set, &set);
        for (;;) asm volatile("" ::: "memory");
    }
    bool running() const { return pid_ > 0; }
    ~Spinner() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    Spinner(const Spinner&) = delete;
    Spinner& operator=(const Spinner&) = delete;

private:
    pid_t pid_;
};

// The fractions of pairs, two decimals each.
std::string joined(const std::vector<double>& v) {
    std::string out;
    char text[32];
    for (double x : v) {
        std::snprintf(text, sizeof text, "%s%.2f", out.empty() ? "" : ", ", x);
        out += text;
    }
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

    struct Limits {
        double bandwidth, gemm, gemmCpu;  // gemmCpu: GEMM FLOP per CPU second of the process
    };
    // The limits are measured at the start and again before every row at its thread count, and each row is
    // set against the best seen so far: a machine whose speed drifts within a run (a shared host) is then
    // compared with what it showed it can do, not with a slow minute.
    std::map<int, Limits> limits;
    auto measureLimits = [&](int t) {
        tensor::setNumThreads(t);
        const double bw = bench::measureBandwidth(opt.smoke ? (size_t{64} << 20) : (size_t{1} << 30));
        const int n = opt.smoke ? 512 : 4096;
        const double c0 = bench::processCpuSeconds();
        const double gemm = bench::measureGemmPeak(n);  // three products
        const double gemmCpu = 3 * 2.0 * n * n * static_cast<double>(n) / (bench::processCpuSeconds() - c0);
        Limits& l = limits[t];
        l = {std::max(l.bandwidth, bw), std::max(l.gemm, gemm), std::max(l.gemmCpu, gemmCpu)};
    };
    auto printLimits = [&](const char* when) {
        for (const auto& [t, l] : limits)
            std::printf(
                "machine, %d threads%s: read bandwidth %.1f GB/s, float32 GEMM peak %.0f GFLOP/s (%.0f GFLOP per "
                "CPU second)\n",
                t, when, l.bandwidth / 1e9, l.gemm / 1e9, l.gemmCpu / 1e9);
        std::fflush(stdout);
    };
    for (int t : opt.threads) measureLimits(t);
    printLimits("");

    const fs::path tokenizerDir = fs::path(BREVON_FIXTURES_DIR) / "tokenizer-qwen3";
    brevon::composition::HFTokenizerLoader tokenizers;
    for (const ModelShape& shape : kShapes) {
        if (std::find(opt.shapes.begin(), opt.shapes.end(), shape.name) == opt.shapes.end()) continue;
        for (const std::string& kind : opt.kinds) {
            const Sizes sizes = sizesOf(shape, kindBits(kind));
            if (sizes.weightBytes + 3e9 > static_cast<double>(bench::availableMemory())) {
                std::printf("%s %s: skipped (needs %.1f GB of weights, %.1f GB available)\n", shape.name, kind.c_str(),
                            sizes.weightBytes / 1e9, static_cast<double>(bench::availableMemory()) / 1e9);
                continue;
            }
            tensor::setNumThreads(opt.threads.front());
            const fs::path dir = ensureModel(opt.models, shape, kind, tokenizerDir);
            resetPeakResident();
            const auto l0 = Clock::now();
            brevon::loading::ResolvedModelConfiguration resolved(dir);
            auto context =
                brevon::async::syncWait(brevon::architectures::LLMModelFactory::shared()->_load(resolved, tokenizers));
            std::printf("%s %s: loaded in %.1f s (%.2f GB of weights, %.2f GB read per token)\n", shape.name,
                        kind.c_str(), seconds(l0, Clock::now()), sizes.weightBytes / 1e9, sizes.bytesPerToken / 1e9);
            const auto prompt = promptTokens(*context.tokenizer, opt.prompt);
            const auto shortPrompt = promptTokens(*context.tokenizer, 16);
            // The weights are mapped from the files lazily: a first run pages them in, which is load time,
            // not prefill (8B 4-bit: about 6% of a cold 512-token prefill).
            tensor::setNumThreads(opt.threads.front());
            (void)runOnce(context.model, shortPrompt, 2);
            for (int t : opt.threads) {
                if (!opt.smoke) measureLimits(t);
                tensor::setNumThreads(t);
                resetPeakResident();
                const Timing run = runOnce(context.model, prompt, opt.tokens);
                const double rss = peakResident();
                const Timing shortRun = runOnce(context.model, shortPrompt, 2);
                const Limits& lim = limits[t];
                const double decodeRate = 1.0 / run.perToken, decodeLimit = lim.bandwidth / sizes.bytesPerToken;
                const double prefillRate = opt.prompt / run.prefill,
                             prefillLimit = lim.gemm / (2.0 * sizes.layerParams);
                const double caches = cacheBytes(shape, opt.prompt + opt.tokens);
                std::printf(
                    "%s %s, %d threads: decode %.1f tok/s (limit %.1f: %.0f%%; CPU %.1f ms per token); prefill %d "
                    "tokens %.1f tok/s "
                    "(limit %.1f: %.0f%% of GEMM peak); first token of 16 in %.2f decode steps; peak resident "
                    "%.2f GB for %.2f GB of weights + %.2f GB of caches (%.2fx)\n",
                    shape.name, kind.c_str(), t, decodeRate, decodeLimit, 100.0 * decodeRate / decodeLimit,
                    1e3 * run.cpuPerToken, opt.prompt, prefillRate, prefillLimit, 100.0 * prefillRate / prefillLimit,
                    shortRun.prefill / run.perToken, rss / 1e9, sizes.weightBytes / 1e9, caches / 1e9,
                    rss / (sizes.weightBytes + caches));
                const double prefillCpuRate = 2.0 * sizes.layerParams * opt.prompt / run.prefillCpu;
                std::printf("%s %s, %d threads: prefill by CPU time %.0f GFLOP per CPU second (%.0f%% of the GEMM's)\n",
                            shape.name, kind.c_str(), t, prefillCpuRate / 1e9, 100.0 * prefillCpuRate / lim.gemmCpu);
                std::fflush(stdout);
                if (opt.busy > 0) {
                    const std::vector<int> all = allowedCpus();
                    if (static_cast<int>(all.size()) < t) {
                        std::printf("%s %s, %d threads: busy neighbour skipped (%zu CPUs)\n", shape.name, kind.c_str(),
                                    t, all.size());
                        continue;
                    }
                    const std::vector<int> cpus(all.begin(), all.begin() + t);
                    confineTo(cpus);
                    std::vector<double> decode, prefill;
                    for (int i = 0; i < opt.busy; ++i) {
                        const Timing quiet = runOnce(context.model, prompt, opt.tokens);
                        Timing busy;
                        {
                            const Spinner neighbour(cpus.back());
                            if (!neighbour.running()) {
                                std::printf("busy neighbour: fork failed: %s\n", std::strerror(errno));
                                break;
                            }
                            busy = runOnce(context.model, prompt, opt.tokens);
                        }
                        decode.push_back(quiet.perToken / busy.perToken);
                        prefill.push_back(quiet.prefill / busy.prefill);
                    }
                    confineTo(all);
                    if (decode.empty()) continue;
                    std::printf(
                        "%s %s, %d threads on %d cores, one kept busy by another process: decode %.2f of quiet (%s), "
                        "prefill %.2f (%s)\n",
                        shape.name, kind.c_str(), t, t, bench::median(decode), joined(decode).c_str(),
                        bench::median(prefill), joined(prefill).c_str());
                    std::fflush(stdout);
                }
            }
            if (opt.concurrent > 1) {
                // Decode throughput of N generations at once: each prefills its prompt and takes its first
                // step, then all decode together from a common start (the prefills are not part of it).
                const int t = opt.threads.front();
                tensor::setNumThreads(t);
                const Timing one = runOnce(context.model, shortPrompt, opt.tokens);
                std::barrier ready(opt.concurrent + 1), go(opt.concurrent + 1);
                std::vector<std::thread> threads;
                for (int c = 0; c < opt.concurrent; ++c)
                    threads.emplace_back([&] {
                        brevon::generation::TokenIterator it(
                            brevon::runtime::LMInput(brevon::generation::tokenArray(shortPrompt)), context.model,
                            std::nullopt, greedy(opt.tokens));
                        (void)it.next();
                        ready.arrive_and_wait();
                        go.arrive_and_wait();
                        for (int i = 1; i < opt.tokens; ++i) (void)it.next();
                    });
                ready.arrive_and_wait();
                const auto c0 = Clock::now();
                go.arrive_and_wait();
                for (auto& th : threads) th.join();
                const double total = opt.concurrent * static_cast<double>(opt.tokens - 1) / seconds(c0, Clock::now());
                std::printf(
                    "%s %s, %d threads, %d concurrent greedy generations: decode %.1f tok/s in total vs %.1f for "
                    "one (%.2fx)\n",
                    shape.name, kind.c_str(), t, opt.concurrent, total, 1.0 / one.perToken, total * one.perToken);
                std::fflush(stdout);
            }
        }
    }
    printLimits(", best of the run");
    return 0;
}
