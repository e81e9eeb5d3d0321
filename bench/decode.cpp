// Decode and prefill speed of a Qwen3-shaped layer stack with random weights, against the machine's own
// limits measured in the same run (at the start and before every row, each row against the best seen so
// far): decode against (bytes of weights per token ÷ read bandwidth), prefill against (2 · parameters ·
// tokens ÷ float32 GEMM peak).
//
// The stack is built from the core's kernels directly: per layer the seven projections (quantized or
// bfloat16), RMS norms (block and per-head q/k), rotary embeddings, attention over a bfloat16 KV cache
// and the SiLU-gated MLP; then the final norm and the output head. Activations are float32.
//
//   bench_decode [--smoke] [--shapes=0.6B,1.7B,8B] [--kinds=bf16,q1,q4,q8] [--threads=8,2]
//                [--prompt=512] [--tokens=32] [--concurrent=2]
//
// --smoke runs the 0.6B shape at 4 bits for one short iteration (for CI: it checks that it runs).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/machine_limits.h"
#include "tensor/kernels/kernels.h"
#include "tensor/kernels/parallel.h"
#include "tensor/thread_pool.h"

namespace {

using namespace tensor::kernels;
using bench::availableMemory;
using bench::Clock;
using bench::fillRandom;
using bench::measureBandwidth;
using bench::measureGemmPeak;
using bench::seconds;
using bench::splitList;

// One row of the size table. headDim times hq gives the width of the query projection, and that
// width need not equal hidden: 0.6B has 16 · 128 = 2048 against a hidden size of 1024. With 8
// key/value heads the key and value projections are 8 · 128 = 1024 wide.
struct ModelShape {
    const char* name;
    int64_t hidden, inter, layers, hq, hkv, headDim, vocab;
    // When true, no separate output matrix is built and the embedding table also produces the
    // logits.
    bool tied;
};

// main walks this table in order, so --shapes selects rows but does not reorder them. Hidden,
// inter and hq · headDim are multiples of 64 in each row, which the quantized Matrix layout relies
// on.
constexpr ModelShape kShapes[] = {
    {"0.6B", 1024, 3072, 28, 16, 8, 128, 151936, true},
    {"1.7B", 2048, 6144, 28, 16, 8, 128, 151936, true},
    {"8B", 4096, 12288, 36, 32, 8, 128, 151936, false},
};

enum class Kind { bf16, q1, q4, q8 };

const char* kindName(Kind k) {
    switch (k) {
        case Kind::bf16:
            return "bf16";
        case Kind::q1:
            return "q1";
        case Kind::q4:
            return "q4";
        case Kind::q8:
            return "q8";
    }
    return "?";
}

// Width of one stored weight in bits. The bf16 kind falls through to 16.
int kindBits(Kind k) { return k == Kind::q1 ? 1 : k == Kind::q4 ? 4 : k == Kind::q8 ? 8 : 16; }

// A weight matrix of N × K (output rows × input features): affine-quantized with group 64 and bfloat16
// scales and biases, or plain bfloat16.
struct Matrix {
    // Decides which of the vectors below are filled: packed, scales and biases for the quantized
    // kinds, dense for bf16. The unused ones stay empty, which is why bytes() can simply add them
    // up.
    Kind kind = Kind::q4;
    int64_t N = 0, K = 0;
    std::vector<uint32_t> packed;
    std::vector<uint16_t> scales, biases, dense;

    // Fills the storage for one kind with reproducible random contents taken from seed. The
    // quantized sizes use integer division, so K has to be a multiple of 64 for a row to consist
    // of whole groups.
    Matrix(Kind k, int64_t n, int64_t kk, uint64_t seed) : kind(k), N(n), K(kk) {
        if (k == Kind::bf16) {
            dense.resize(static_cast<size_t>(N * K));
            // Small values of both signs (|w| in [2^-7, 2^-6)).
            fillRandom<uint16_t>(dense, seed, 0x3C00, 0x807F);
            return;
        }
        const int bits = kindBits(k);
        packed.resize(static_cast<size_t>(N * K * bits / 32));
        fillRandom<uint32_t>(packed, seed);
        scales.resize(static_cast<size_t>(N * K / 64));
        biases.resize(scales.size());
        // Spreads the codes evenly over about [-0.01, 0.01]: at 4 bits the step is 0.02 / 15 ≈
        // 0.00133, so code 0 gives -0.01 and code 15 gives +0.01. At 1 bit the step is 0.02 and
        // only the two ends exist. Rounding to bfloat16 shifts these values slightly.
        const float step = 0.02f / static_cast<float>((1 << bits) - 1);
        uint16_t s;
        float sf = step;
        convert(&sf, Elem::f32, &s, Elem::bf16, 1);
        float bf = -0.01f;
        uint16_t b;
        convert(&bf, Elem::f32, &b, Elem::bf16, 1);
        // Every group gets the same scale and bias; only the packed codes are random.
        std::fill(scales.begin(), scales.end(), s);
        std::fill(biases.begin(), biases.end(), b);
    }

    // Builds a descriptor from pointers into this matrix's vectors, so the Matrix must outlive its
    // use and the vectors must not be resized meanwhile. It is meant for the quantized kinds; for
    // bf16 those vectors are empty.
    QMatrix q() const {
        return QMatrix{
            packed.data(), scales.data(), biases.data(), Elem::bf16, {QuantMode::affine, kindBits(kind), 64}, N, K};
    }
    // At 4 bits this comes to 0.5 byte per weight plus 4 bytes of scale and bias per 64 weights,
    // or 0.5625 byte per weight.
    size_t bytes() const { return packed.size() * 4 + scales.size() * 2 + biases.size() * 2 + dense.size() * 2; }
    int64_t params() const { return N * K; }

    // One input row of the embedding table, as float32.
    void row(int64_t r, float* out) const {
        // out must hold K floats. Dense rows lie back to back, so row r starts at r · K; the
        // quantized path unpacks just the row range [r, r + 1).
        if (kind == Kind::bf16)
            convert(dense.data() + r * K, Elem::bf16, out, Elem::f32, K);
        else
            dequantize(q(), r, r + 1, out, Elem::f32, K);
    }
};

// y[M, N] for several matrices sharing the input x [M, K] in one pool pass.
void project(const float* x, int64_t M, std::initializer_list<std::pair<const Matrix*, float*>> outs) {
    // The first matrix picks the path for the whole list, so the list must not be empty and its
    // matrices must share one kind and one K.
    const Matrix& first = *outs.begin()->first;
    if (first.kind == Kind::bf16) {
        // The dense path makes one kernel call per matrix, whereas the quantized path below hands
        // over its tasks together in a single call.
        for (auto& [m, y] : outs) denseMatmulT(x, M, m->K, m->dense.data(), Elem::bf16, m->N, m->K, y, m->N);
        return;
    }
    std::vector<QmmTask> tasks;
    tasks.reserve(outs.size());
    for (auto& [m, y] : outs) tasks.push_back({x, M, m->K, m->q(), y, m->N});
    quantizedMatmul(tasks, true);
}

// Weights of one block: wq, wk, wv and wo serve attention; wg, wu and wd serve the MLP, where wg
// is the gated branch, wu its multiplier and wd the way back to hidden. attnNorm and mlpNorm have
// hidden entries, while qNorm and kNorm have headDim entries shared by the heads.
struct Layer {
    std::unique_ptr<Matrix> wq, wk, wv, wo, wg, wu, wd;
    std::vector<float> attnNorm, mlpNorm, qNorm, kNorm;
};

// Weights only, with no per-sequence state. Sessions hold it by const reference, which is what
// lets several of them decode from one copy at the same time.
struct Model {
    ModelShape shape;
    Kind kind;
    std::unique_ptr<Matrix> embed, head;
    std::vector<Layer> layers;
    std::vector<float> finalNorm;

    // The seed advances with each matrix, so no two are filled from the same seed. Dimensions are
    // given as output rows, then input features. The norm weights are all 1.
    Model(const ModelShape& s, Kind k) : shape(s), kind(k) {
        uint64_t seed = 1;
        const int64_t H = s.hidden, Q = s.hq * s.headDim, KV = s.hkv * s.headDim;
        // With vocab rows of hidden features, row r is the embedding of token r, and the same
        // layout multiplies a hidden vector into vocab logits. That is what makes sharing it as
        // the output head possible.
        embed = std::make_unique<Matrix>(k, s.vocab, H, seed++);
        if (!s.tied) head = std::make_unique<Matrix>(k, s.vocab, H, seed++);
        layers.resize(static_cast<size_t>(s.layers));
        for (Layer& l : layers) {
            l.wq = std::make_unique<Matrix>(k, Q, H, seed++);
            l.wk = std::make_unique<Matrix>(k, KV, H, seed++);
            l.wv = std::make_unique<Matrix>(k, KV, H, seed++);
            l.wo = std::make_unique<Matrix>(k, H, Q, seed++);
            l.wg = std::make_unique<Matrix>(k, s.inter, H, seed++);
            l.wu = std::make_unique<Matrix>(k, s.inter, H, seed++);
            l.wd = std::make_unique<Matrix>(k, H, s.inter, seed++);
            l.attnNorm.assign(static_cast<size_t>(H), 1.0f);
            l.mlpNorm.assign(static_cast<size_t>(H), 1.0f);
            l.qNorm.assign(static_cast<size_t>(s.headDim), 1.0f);
            l.kNorm.assign(static_cast<size_t>(s.headDim), 1.0f);
        }
        finalNorm.assign(static_cast<size_t>(H), 1.0f);
    }

    const Matrix& outputHead() const { return head ? *head : *embed; }

    // Bytes of weights one decode step reads: every projection and the output head.
    double bytesPerToken() const {
        // The embedding table counts only when it doubles as the output head; the single row
        // looked up per token is left out. For 0.6B at 4 bits the sum is about 0.34 GB.
        double b = static_cast<double>(outputHead().bytes());
        for (const Layer& l : layers)
            for (const Matrix* m : {l.wq.get(), l.wk.get(), l.wv.get(), l.wo.get(), l.wg.get(), l.wu.get(), l.wd.get()})
                b += static_cast<double>(m->bytes());
        return b;
    }
    // Parameters multiplied per prompt token (the projections of every layer).
    double layerParams() const {
        // The output head is left out because forward() applies it to the last row only, however
        // long the prompt. For 0.6B a layer has 15,728,640 parameters, so 28 layers give about 440
        // million.
        double p = 0;
        for (const Layer& l : layers)
            for (const Matrix* m : {l.wq.get(), l.wk.get(), l.wv.get(), l.wo.get(), l.wg.get(), l.wu.get(), l.wd.get()})
                p += static_cast<double>(m->params());
        return p;
    }
    size_t totalBytes() const {
        size_t b = embed->bytes() + (head ? head->bytes() : 0);
        for (const Layer& l : layers)
            for (const Matrix* m : {l.wq.get(), l.wk.get(), l.wv.get(), l.wo.get(), l.wg.get(), l.wu.get(), l.wd.get()})
                b += m->bytes();
        return b;
    }
};

// One sequence: its KV cache (bfloat16 [Hkv, capacity, headDim] per layer) and activation buffers,
// allocated once so the token loop does not allocate.
struct Session {
    // Held by reference, so the Model must outlive the Session.
    const Model& model;
    // pos is the number of tokens already in the cache. It is both the next cache row to write and
    // the rotary offset of the next token.
    int64_t capacity, maxRows, pos = 0;
    std::vector<std::vector<uint16_t>> kCache, vCache;
    // x carries the running sum through the layers, h its normalized copy, and o the output of the
    // attention or MLP part before it is added to x. g and u are the MLP branches. logits holds a
    // single row.
    std::vector<float> x, h, q, k, v, qr, kr, attn, attnRows, o, g, u, logits;

    // rows bounds M in a single forward() call and cap bounds pos + M over the whole life of the
    // session. forward() indexes the buffers without checking either, so callers must size them.
    Session(const Model& m, int64_t cap, int64_t rows) : model(m), capacity(cap), maxRows(rows) {
        const ModelShape& s = m.shape;
        // With the default capacity of 577, a 0.6B layer has 8 · 577 · 128 = 590,848 key elements
        // and as many for values, about 66 MB over 28 layers.
        kCache.assign(static_cast<size_t>(s.layers),
                      std::vector<uint16_t>(static_cast<size_t>(s.hkv * cap * s.headDim)));
        vCache = kCache;
        auto sized = [&](std::vector<float>& b, int64_t n) { b.assign(static_cast<size_t>(n), 0.0f); };
        sized(x, rows * s.hidden), sized(h, rows * s.hidden), sized(o, rows * s.hidden);
        sized(q, rows * s.hq * s.headDim), sized(qr, rows * s.hq * s.headDim);
        sized(attn, rows * s.hq * s.headDim), sized(attnRows, rows * s.hq * s.headDim);
        sized(k, rows * s.hkv * s.headDim), sized(kr, rows * s.hkv * s.headDim), sized(v, rows * s.hkv * s.headDim);
        sized(g, rows * s.inter), sized(u, rows * s.inter);
        sized(logits, s.vocab);
    }

    // Runs M tokens through the stack, appending them to the cache; computes the last token's logits.
    void forward(const int64_t* tokens, int64_t M) {
        const ModelShape& s = model.shape;
        const int64_t H = s.hidden, D = s.headDim, Q = s.hq * D, KV = s.hkv * D;
        // The modulo keeps a non-negative token id inside the embedding table.
        for (int64_t t = 0; t < M; ++t) model.embed->row(tokens[t] % s.vocab, x.data() + t * H);
        for (size_t li = 0; li < model.layers.size(); ++li) {
            const Layer& l = model.layers[li];
            // Normalizes into h and leaves x untouched, because x is needed again for the residual
            // addition.
            rmsNorm(x.data(), Elem::f32, l.attnNorm.data(), Elem::f32, 1e-6f, h.data(), Elem::f32, M, H);
            project(h.data(), M, {{l.wq.get(), q.data()}, {l.wk.get(), k.data()}, {l.wv.get(), v.data()}});
            // Treats the projection as M · heads separate rows of D, so each head of each token is
            // normalized by itself, in place. This has to happen before the rotation reads q and
            // k.
            rmsNorm(q.data(), Elem::f32, l.qNorm.data(), Elem::f32, 1e-6f, q.data(), Elem::f32, M * s.hq, D);
            rmsNorm(k.data(), Elem::f32, l.kNorm.data(), Elem::f32, 1e-6f, k.data(), Elem::f32, M * s.hkv, D);
            // Rotate from [M, heads, D] into [heads, M, D].
            RopeArgs r;
            // strideH and strideT describe the projected layout, where heads are D apart and
            // tokens Q apart. The offset is the absolute position: after a 512-token prompt the
            // first decoded token rotates as position 512.
            r.x = q.data(), r.A = 1, r.H = s.hq, r.T = M, r.D = D, r.strideA = 0, r.strideH = D, r.strideT = Q;
            r.dims = static_cast<int>(D), r.base = 1000000.0f, r.offsets = &pos, r.out = qr.data();
            rope(r);
            // The same arguments are reused for the keys; only the input, head count, token stride
            // and output differ.
            r.x = k.data(), r.H = s.hkv, r.strideT = KV, r.out = kr.data();
            rope(r);
            uint16_t* kc = kCache[li].data();
            uint16_t* vc = vCache[li].data();
            // Each head owns capacity rows of the cache, so position p of head hh is row hh ·
            // capacity + p: head 1 at position 512 with capacity 577 is row 1089. Rotated keys are
            // already contiguous per head and go over in one conversion, but values are still
            // interleaved by token and go row by row.
            for (int64_t hh = 0; hh < s.hkv; ++hh) {
                convert(kr.data() + hh * M * D, Elem::f32, kc + (hh * capacity + pos) * D, Elem::bf16, M * D);
                for (int64_t t = 0; t < M; ++t)
                    convert(v.data() + t * KV + hh * D, Elem::f32, vc + (hh * capacity + pos + t) * D, Elem::bf16, D);
            }
            AttentionArgs a;
            a.q = qr.data(), a.k = kc, a.v = vc, a.kType = a.vType = Elem::bf16;
            // S covers the cached tokens plus the M just written, so the cache writes above must
            // come before this call.
            a.B = 1, a.Hq = s.hq, a.Hkv = s.hkv, a.L = M, a.S = pos + M, a.D = D, a.Dv = D;
            // Queries are packed with M rows per head, while cached keys and values are capacity
            // rows apart, however few of them are filled.
            a.qStride[1] = M * D, a.qStride[2] = D;
            a.kStride[1] = capacity * D, a.kStride[2] = D;
            a.vStride[1] = capacity * D, a.vStride[2] = D;
            a.scale = 1.0f / std::sqrt(static_cast<float>(D));
            // A single new token may attend to everything cached, since nothing later exists. With
            // several tokens the causal mask keeps a token from seeing those after it.
            a.maskKind = M > 1 ? MaskKind::causal : MaskKind::none;
            a.out = attn.data();
            attention(a);
            // Attention output is grouped by head; this reorders it by token, so that a token's
            // heads lie side by side as the Q input features of wo.
            for (int64_t hh = 0; hh < s.hq; ++hh)
                for (int64_t t = 0; t < M; ++t)
                    std::memcpy(attnRows.data() + t * Q + hh * D, attn.data() + (hh * M + t) * D,
                                static_cast<size_t>(D) * 4);
            project(attnRows.data(), M, {{l.wo.get(), o.data()}});
            for (int64_t i = 0; i < M * H; ++i) x[static_cast<size_t>(i)] += o[static_cast<size_t>(i)];
            rmsNorm(x.data(), Elem::f32, l.mlpNorm.data(), Elem::f32, 1e-6f, h.data(), Elem::f32, M, H);
            project(h.data(), M, {{l.wg.get(), g.data()}, {l.wu.get(), u.data()}});
            // Chunks of 16,384 elements, rounded up: a 512-token prompt on 0.6B has 512 · 3072 =
            // 1,572,864 elements and gives 96 chunks, while one token gives a single chunk. Chunks
            // cover disjoint ranges, so they need no locking.
            const int64_t n = M * s.inter, chunk = 1 << 14;
            parallelFor((n + chunk - 1) / chunk, [&](int64_t c) {
                for (int64_t i = c * chunk; i < std::min(n, (c + 1) * chunk); ++i) {
                    const float gv = g[static_cast<size_t>(i)];
                    // gv / (1 + exp(-gv)) is SiLU, then multiplied by u and written back over g.
                    // For a strongly negative gv the exponential overflows to infinity and the
                    // quotient becomes -0, not NaN.
                    g[static_cast<size_t>(i)] = gv / (1.0f + std::exp(-gv)) * u[static_cast<size_t>(i)];
                }
            });
            project(g.data(), M, {{l.wd.get(), o.data()}});
            for (int64_t i = 0; i < M * H; ++i) x[static_cast<size_t>(i)] += o[static_cast<size_t>(i)];
        }
        // Only the last token's row is normalized and projected, so the vocabulary-sized product
        // is paid once per call and not once per prompt token.
        rmsNorm(x.data() + (M - 1) * H, Elem::f32, model.finalNorm.data(), Elem::f32, 1e-6f, h.data(), Elem::f32, 1, H);
        project(h.data(), 1, {{&model.outputHead(), logits.data()}});
        // Advanced only after the last layer, because every layer uses the old value for its
        // rotation and cache rows.
        pos += M;
    }
};

// ---- Machine limits ---------------------------------------------------------------------------------

// The engine's one thread setting: its BLAS products run single-threaded inside the pool's chunks.
void setThreads(int n) { tensor::setNumThreads(n); }

struct Options {
    bool smoke = false;
    std::vector<std::string> shapes = {"0.6B", "1.7B", "8B"};
    std::vector<Kind> kinds = {Kind::bf16, Kind::q1, Kind::q4, Kind::q8};
    // Empty here; parse() supplies the default, which depends on the machine.
    std::vector<int> threads;
    int64_t prompt = 512, tokens = 32;
    int concurrent = 2;  // decodes at once on the shared 0.6B model (1: none)
};

// Turns the command line into Options, clamping the numeric settings to at least 1. An argument
// that matches nothing ends the program with status 2.
Options parse(int argc, char** argv) {
    Options o;
    // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.threads = {cores, 2};
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // Returns the text after "name=", or an empty string when the argument is a different one.
        // An option given with nothing after the equals sign therefore also ends up as unknown.
        auto value = [&](const char* name) -> std::string {
            std::string prefix = std::string(name) + "=";
            return arg.rfind(prefix, 0) == 0 ? arg.substr(prefix.size()) : std::string();
        };
        if (arg == "--smoke")
            o.smoke = true;
        else if (auto v = value("--shapes"); !v.empty())
            o.shapes = splitList(v);
        else if (auto v = value("--kinds"); !v.empty()) {
            // The list replaces the defaults. A word other than bf16, q1 or q8 selects q4.
            o.kinds.clear();
            for (const auto& k : splitList(v))
                o.kinds.push_back(k == "bf16" ? Kind::bf16 : k == "q1" ? Kind::q1 : k == "q8" ? Kind::q8 : Kind::q4);
        } else if (auto v = value("--threads"); !v.empty()) {
            o.threads.clear();
            for (const auto& t : splitList(v)) o.threads.push_back(std::max(1, std::stoi(t)));
        } else if (auto v = value("--prompt"); !v.empty())
            o.prompt = std::max<int64_t>(1, std::stoll(v));
        else if (auto v = value("--tokens"); !v.empty())
            o.tokens = std::max<int64_t>(1, std::stoll(v));
        else if (auto v = value("--concurrent"); !v.empty())
            o.concurrent = std::max(1, std::stoi(v));
        else {
            std::fprintf(stderr, "bench_decode: unknown argument %s\n", arg.c_str());
            std::exit(2);
        }
    }
    // Applied after the loop so that it overrides the other flags wherever they stand. Of the
    // thread counts only the first is kept.
    if (o.smoke) {
        o.shapes = {"0.6B"};
        o.kinds = {Kind::q4};
        o.threads = {o.threads.front()};
        o.prompt = 16;
        o.tokens = 1;
    }
    return o;
}

}  // namespace

// Measures the limits at each thread count, then builds one Model per selected shape and kind and
// runs it at each thread count with a new Session. Where the shape allows, the concurrent
// comparison follows on the same Model.
int main(int argc, char** argv) {
    const Options opt = parse(argc, argv);
    std::printf("kernels: %s\n", isaName(activeIsa()));

    // Bytes per second and floating-point operations per second; printing divides both by 1e9.
    struct Limits {
        double bandwidth, gemm;
    };
    // Measured at the start and again before every row; each row is set against the best seen so far at its
    // thread count (the speed of a shared host drifts within a run).
    std::vector<Limits> limits(opt.threads.size(), Limits{0, 0});
    // Leaves the pool at threads[ti], so code that needs another count must set it afterwards.
    // Stored limits can only rise.
    auto measureLimits = [&](size_t ti) {
        setThreads(opt.threads[ti]);
        const double bw = measureBandwidth(opt.smoke ? (size_t{64} << 20) : (size_t{1} << 30));
        const double gemm = measureGemmPeak(opt.smoke ? 512 : 4096);
        limits[ti] = {std::max(limits[ti].bandwidth, bw), std::max(limits[ti].gemm, gemm)};
    };
    auto printLimits = [&](const char* when) {
        for (size_t ti = 0; ti < opt.threads.size(); ++ti)
            std::printf("machine, %d threads%s: read bandwidth %.1f GB/s, float32 GEMM peak %.0f GFLOP/s\n",
                        opt.threads[ti], when, limits[ti].bandwidth / 1e9, limits[ti].gemm / 1e9);
        std::fflush(stdout);
    };
    for (size_t ti = 0; ti < opt.threads.size(); ++ti) measureLimits(ti);
    printLimits("");

    // Spreads the ids over the vocabulary: 0, 7919, 15838 and so on, wrapping at 151936. The two
    // numbers share no factor, so ids repeat only after 151936 tokens.
    std::vector<int64_t> prompt(static_cast<size_t>(opt.prompt));
    for (size_t i = 0; i < prompt.size(); ++i) prompt[i] = static_cast<int64_t>(i * 7919 % 151936);

    for (const ModelShape& shape : kShapes) {
        if (std::find(opt.shapes.begin(), opt.shapes.end(), shape.name) == opt.shapes.end()) continue;
        for (Kind kind : opt.kinds) {
            // Estimate the weight bytes before building, and skip what does not fit in memory.
            const double params = static_cast<double>(shape.vocab * shape.hidden * (shape.tied ? 1 : 2)) +
                                  static_cast<double>(shape.layers) * (2.0 * shape.hidden * shape.hq * shape.headDim +
                                                                       2.0 * shape.hidden * shape.hkv * shape.headDim +
                                                                       3.0 * shape.hidden * shape.inter);
            // The 4 / 64 is a two-byte scale and a two-byte bias per group of 64. For 0.6B, about
            // 596 million parameters give 1.19 GB as bf16 and 0.34 GB at 4 bits.
            const double estimate = params * (kind == Kind::bf16 ? 2.0 : kindBits(kind) / 8.0 + 4.0 / 64.0);
            // The 3 GB margin comes on top because the estimate covers weights only, not caches or
            // activation buffers.
            if (estimate + 3e9 > static_cast<double>(availableMemory())) {
                std::printf("%s %s: skipped (needs %.1f GB of weights, %.1f GB available)\n", shape.name,
                            kindName(kind), estimate / 1e9, static_cast<double>(availableMemory()) / 1e9);
                continue;
            }
            setThreads(opt.threads.front());
            Model model(shape, kind);
            // By default 512 + 64 + 1 = 577 rows. A table row fills prompt + tokens = 544 of them,
            // and the concurrent runs fill 1 + tokens = 33.
            const int64_t capacity = opt.prompt + opt.tokens * 2 + 1;
            for (size_t ti = 0; ti < opt.threads.size(); ++ti) {
                const int t = opt.threads[ti];
                if (!opt.smoke) measureLimits(ti);
                // Needed even after measureLimits, which a smoke run skips here.
                setThreads(t);
                // A new session starts at position 0, so each thread count does the same work. It
                // is built before the clock starts, which keeps its allocation out of the prefill
                // time.
                Session s(model, capacity, opt.prompt);
                auto p0 = Clock::now();
                s.forward(prompt.data(), opt.prompt);
                const double prefillTime = seconds(p0, Clock::now());
                int64_t token = 1;
                auto d0 = Clock::now();
                const double c0 = bench::processCpuSeconds();
                // The same token is fed each step and the logits are not sampled. The cache still
                // grows by one row per step, so attention gets slightly longer.
                for (int64_t i = 0; i < opt.tokens; ++i) s.forward(&token, 1);
                const double decodeTime = seconds(d0, Clock::now()) / static_cast<double>(opt.tokens);
                const double decodeCpu = (bench::processCpuSeconds() - c0) / static_cast<double>(opt.tokens);

                // With 100 GB/s and 0.335 GB per token the limit would be about 298 tokens/s.
                const double decodeLimit = limits[ti].bandwidth / model.bytesPerToken();
                const double prefillRate = static_cast<double>(opt.prompt) / prefillTime;
                // The factor 2 counts a multiplication and an addition per parameter. For 0.6B
                // that is about 0.88 GFLOP per token, so a 1000 GFLOP/s peak would allow roughly
                // 1135 tokens/s.
                const double prefillLimit = limits[ti].gemm / (2.0 * model.layerParams());
                std::printf(
                    "%s %s, %d threads: decode %.1f tokens/s (%.2f GB of weights per token, limit %.1f: %.0f%%; CPU "
                    "%.1f ms per token); prefill %lld tokens %.1f tokens/s (limit %.1f: %.0f%% of GEMM peak)\n",
                    shape.name, kindName(kind), t, 1.0 / decodeTime, model.bytesPerToken() / 1e9, decodeLimit,
                    100.0 / decodeTime / decodeLimit, 1e3 * decodeCpu, static_cast<long long>(opt.prompt), prefillRate,
                    prefillLimit, 100.0 * prefillRate / prefillLimit);
                std::fflush(stdout);
            }
            // Several decodes at once on the shared model, all threads.
            if (!opt.smoke && opt.concurrent > 1 && std::string(shape.name) == "0.6B") {
                setThreads(opt.threads.front());
                Session single(model, capacity, opt.prompt);
                // One untimed token puts this session at position 1, the same start as the
                // concurrent sessions below, so both timings cover equal cache lengths.
                single.forward(prompt.data(), 1);
                int64_t token = 1;
                auto s0 = Clock::now();
                for (int64_t i = 0; i < opt.tokens; ++i) single.forward(&token, 1);
                const double one = static_cast<double>(opt.tokens) / seconds(s0, Clock::now());
                std::vector<std::unique_ptr<Session>> sessions;
                for (int c = 0; c < opt.concurrent; ++c) {
                    sessions.push_back(std::make_unique<Session>(model, capacity, opt.prompt));
                    sessions.back()->forward(prompt.data(), 1);
                }
                auto c0 = Clock::now();
                std::vector<std::thread> others;
                for (int c = 0; c < opt.concurrent; ++c)
                    others.emplace_back([&, c] {
                        int64_t tk = 2 + c;
                        for (int64_t i = 0; i < opt.tokens; ++i) sessions[static_cast<size_t>(c)]->forward(&tk, 1);
                    });
                // Joining before the clock is read makes the time run until the slowest decode
                // ends, and the sessions stay alive until their threads are done.
                for (auto& t : others) t.join();
                // Tokens of all sessions over the shared wall time. A ratio of 1.00x in the output
                // means running together gained nothing over one decode.
                const double all = opt.concurrent * static_cast<double>(opt.tokens) / seconds(c0, Clock::now());
                std::printf("%s %s, %d concurrent decodes: %.1f tokens/s combined vs %.1f for one (%.2fx)\n",
                            shape.name, kindName(kind), opt.concurrent, all, one, all / one);
            }
        }
    }
    // These are the final maxima, so they can be higher than the limits an earlier row was
    // compared with.
    printLimits(", best of the run");
    return 0;
}
