#include "tensor/kernels/kernels.h"

#include "support/error.h"
#include "tensor/kernels/internal/access.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/internal/table.h"
#include "tensor/kernels/parallel.h"
#include "tensor/kernels/qmm_int.h"
#include "tensor/thread_pool.h"

#include <cblas.h>
#include <cpuid.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tensor::kernels {

using internal::KernelTable;

namespace {

// F16C from CPUID leaf 1 (ECX bit 29): not every compiler's __builtin_cpu_supports knows the name. The
// operating system's support for the YMM state it needs is part of the "avx2" check.
bool cpuHasF16c() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_F16C) != 0;
}

bool detectAvx2() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && cpuHasF16c(); }

bool detectAvx512() {
    return detectAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}

// Detected once: every kernel call checks its variant, and CPUID traps to the hypervisor on a virtual
// machine (microseconds per call, hundreds of calls per decoded token).
bool cpuHas(Isa isa) {
    static const bool avx2 = detectAvx2();
    static const bool avx512 = detectAvx512();
    switch (isa) {
        case Isa::reference:
            return true;
        case Isa::avx2:
            return avx2;
        case Isa::avx512:
            return avx512;
    }
    return false;
}

Isa pickIsa() {
    if (const char* forced = std::getenv("BREVON_TENSOR_KERNELS")) {
        std::string f(forced);
        if (f == "reference") return Isa::reference;
        if (f == "avx2" && cpuHas(Isa::avx2)) return Isa::avx2;
        if (f == "avx512" && cpuHas(Isa::avx512)) return Isa::avx512;
    }
    if (cpuHas(Isa::avx512)) return Isa::avx512;
    if (cpuHas(Isa::avx2)) return Isa::avx2;
    return Isa::reference;
}

const KernelTable& table(Isa isa) {
    if (!cpuHas(isa))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("kernel variant ") + isaName(isa) + " is not supported by this CPU");
    switch (isa) {
        case Isa::avx2:
            return internal::avx2Table();
        case Isa::avx512:
            return internal::avx512Table();
        case Isa::reference:
            break;
    }
    return internal::referenceTable();
}

// A per-thread scratch buffer, reused across calls so the token loop does not allocate.
float* scratch(size_t n, int slot = 0) {
    thread_local std::vector<float> buffers[3];
    auto& b = buffers[slot];
    if (b.size() < n) b.resize(n);
    return b.data();
}

// A per-thread value T (with a bool inUse) for the duration of one call, reused across calls so that the
// token loop does not allocate; a nested call on the same thread gets one of its own.
template <class T>
class ThreadScoped {
public:
    ThreadScoped() : value_(tls_.inUse ? own_ : tls_) { value_.inUse = true; }
    ~ThreadScoped() { value_.inUse = false; }
    ThreadScoped(const ThreadScoped&) = delete;
    ThreadScoped& operator=(const ThreadScoped&) = delete;
    T& get() { return value_; }

private:
    static thread_local T tls_;
    T own_;
    T& value_;
};
template <class T>
thread_local T ThreadScoped<T>::tls_;

int64_t ceilDiv(int64_t a, int64_t b) { return (a + b - 1) / b; }

// Waits for work another thread of the region has taken and is about to finish: pauses, then yields (that
// thread may have lost its core).
template <class Done>
void spinUntil(const Done& done) {
    for (int spins = 0; !done(); ++spins) {
        if (spins < 4096)
            _mm_pause();
        else
            std::this_thread::yield();
    }
}

// Splits [0, n) into chunks for the pool: `chunks` of them (by default about four per thread), at least
// `minChunk`, multiple of `align`.
int64_t chunkSize(int64_t n, int64_t minChunk, int64_t align, int64_t chunks = 0) {
    if (chunks <= 0) chunks = 4 * static_cast<int64_t>(parallelThreads());
    int64_t c = std::max(minChunk, ceilDiv(n, chunks));
    c = ceilDiv(c, align) * align;
    return std::max<int64_t>(c, align);
}

// Units of a matrix-vector product's rows: about 64 Ki weights each (whole 1-bit table passes). Each thread
// runs a contiguous run of them and then takes units left in the others' runs (quantizedMatmul): a run
// streams its rows from one cold start, where items of 256 Ki weights taken from one counter each started
// on weights nothing had fetched (28 layers of 1.7B 1-bit decode products at 8 threads: 0.89 of the time).
constexpr int64_t kUnitWeights = int64_t{1} << 16;
// Input rows from which the units are claimed one at a time (quantizedMatmul).
constexpr int64_t kHeavyUnitRows = 16;

// Row-wise kernels on half inputs: widen each row into a scratch buffer, run, narrow the result.
template <class Fn>
void forRows(int64_t rows, int64_t n, Fn&& fn) {
    const int64_t per = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(n, 1));
    const int64_t chunks = ceilDiv(rows, per);
    parallelFor(chunks, [&](int64_t c) {
        const int64_t r0 = c * per, r1 = std::min(rows, r0 + per);
        for (int64_t r = r0; r < r1; ++r) fn(r);
    });
}

const char* bytes(const void* p, int64_t elem, Elem t) {
    return static_cast<const char*>(p) + elem * static_cast<int64_t>(elemSize(t));
}
char* bytes(void* p, int64_t elem, Elem t) { return static_cast<char*>(p) + elem * static_cast<int64_t>(elemSize(t)); }

}  // namespace

Isa activeIsa() {
    static const Isa isa = pickIsa();
    return isa;
}

bool isaSupported(Isa isa) { return cpuHas(isa); }

const char* isaName(Isa isa) {
    switch (isa) {
        case Isa::reference:
            return "reference";
        case Isa::avx2:
            return "avx2";
        case Isa::avx512:
            return "avx512";
    }
    return "?";
}

size_t elemSize(Elem e) {
    switch (e) {
        case Elem::f32:
            return 4;
        case Elem::f16:
        case Elem::bf16:
            return 2;
        case Elem::u8:
            return 1;
    }
    return 0;
}

void convert(const void* in, Elem inType, void* out, Elem outType, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    constexpr int64_t kChunk = 1 << 16;
    parallelFor(ceilDiv(n, kChunk), [&](int64_t c) {
        const int64_t i0 = c * kChunk, len = std::min(n, i0 + kChunk) - i0;
        t.convert(bytes(in, i0, inType), inType, bytes(out, i0, outType), outType, len);
    });
}

void arithmetic(Arith op, const void* a, const void* b, Elem type, void* out, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    constexpr int64_t kChunk = 1 << 16;
    parallelFor(ceilDiv(n, kChunk), [&](int64_t c) {
        const int64_t i0 = c * kChunk, len = std::min(n, i0 + kChunk) - i0;
        t.arithmeticRow(op, bytes(a, i0, type), bytes(b, i0, type), type, bytes(out, i0, type), len);
    });
}

// ---- Quantization ----------------------------------------------------------------------------------

const char* quantModeName(QuantMode mode) {
    switch (mode) {
        case QuantMode::affine:
            return "affine";
        case QuantMode::mxfp4:
            return "mxfp4";
        case QuantMode::mxfp8:
            return "mxfp8";
        case QuantMode::nvfp4:
            return "nvfp4";
    }
    return "?";
}

void checkFormat(const QuantFormat& f) {
    bool ok = false;
    switch (f.mode) {
        case QuantMode::affine:
            ok = (f.bits >= 1 && f.bits <= 6) || f.bits == 8;
            ok = ok && (f.groupSize == 32 || f.groupSize == 64 || f.groupSize == 128);
            break;
        case QuantMode::mxfp4:
            ok = f.bits == 4 && f.groupSize == 32;
            break;
        case QuantMode::mxfp8:
            ok = f.bits == 8 && f.groupSize == 32;
            break;
        case QuantMode::nvfp4:
            ok = f.bits == 4 && f.groupSize == 16;
            break;
    }
    if (!ok)
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("unsupported quantization: mode ") + quantModeName(f.mode) + ", bits " +
                                std::to_string(f.bits) + ", group size " + std::to_string(f.groupSize));
}

namespace {

float roundTo(Elem t, float v) {
    switch (t) {
        case Elem::f16:
            return codec::f16ToFloat(codec::floatToF16(v));
        case Elem::bf16:
            return codec::bf16ToFloat(codec::floatToBf16(v));
        default:
            return v;
    }
}

void packCode(uint32_t* row, int64_t c, int bits, uint32_t code) {
    const int64_t bit = c * bits, word = bit >> 5;
    const int shift = static_cast<int>(bit & 31);
    row[word] |= code << shift;
    if (shift + bits > 32) row[word + 1] |= code >> (32 - shift);
}

void quantizeGroup(const float* w, int64_t c0, const QuantFormat& f, Elem scaleType, uint32_t* row, void* scales,
                   void* biases, int64_t gi) {
    const int gs = f.groupSize;
    float lo = std::numeric_limits<float>::infinity(), hi = -lo, amax = 0.0f;
    for (int i = 0; i < gs; ++i) {
        lo = std::min(lo, w[i]);
        hi = std::max(hi, w[i]);
        amax = std::max(amax, std::fabs(w[i]));
    }
    using namespace codec;
    switch (f.mode) {
        case QuantMode::affine: {
            const float levels = static_cast<float>((1 << f.bits) - 1);
            // Scale and bias are rounded to their stored type first, so codes are chosen against the
            // values dequantization will use. A constant group keeps scale 0 and reproduces its value
            // through the bias alone.
            const float bias = roundTo(scaleType, lo);
            float scale = roundTo(scaleType, (hi - bias) / levels);
            if (!(scale > 0.0f) || !std::isfinite(scale)) scale = 0.0f;
            internal::storeElem(scales, scaleType, gi, scale);
            internal::storeElem(biases, scaleType, gi, bias);
            for (int i = 0; i < gs; ++i) {
                float q = scale > 0.0f ? std::nearbyint((w[i] - bias) / scale) : 0.0f;
                q = std::clamp(q, 0.0f, levels);
                packCode(row, c0 + i, f.bits, static_cast<uint32_t>(q));
            }
            break;
        }
        case QuantMode::mxfp4:
        case QuantMode::mxfp8: {
            // Shared exponent: the largest power of two that keeps amax within the element's range.
            const int emax = f.mode == QuantMode::mxfp4 ? 2 : 8;
            int e = -127;
            if (amax > 0.0f && std::isfinite(amax))
                e = std::clamp(static_cast<int>(std::floor(std::log2(amax))) - emax, -127, 127);
            const uint8_t code = static_cast<uint8_t>(e + 127);
            static_cast<uint8_t*>(scales)[gi] = code;
            const float inv = 1.0f / e8m0ToFloat(code);
            for (int i = 0; i < gs; ++i) {
                const float v = w[i] * inv;
                packCode(row, c0 + i, f.bits, f.mode == QuantMode::mxfp4 ? floatToE2M1(v) : floatToE4M3(v));
            }
            break;
        }
        case QuantMode::nvfp4: {
            const uint8_t code = static_cast<uint8_t>(floatToE4M3(amax / 6.0f));
            static_cast<uint8_t*>(scales)[gi] = code;
            const float s = e4m3ToFloat(code);
            for (int i = 0; i < gs; ++i) packCode(row, c0 + i, 4, s > 0.0f ? floatToE2M1(w[i] / s) : 0u);
            break;
        }
    }
}

}  // namespace

void quantize(const float* w, int64_t rows, int64_t cols, const QuantFormat& f, Elem scaleType, uint32_t* packed,
              void* scales, void* biases) {
    checkFormat(f);
    if (cols % f.groupSize != 0)
        throw brevon::Error(brevon::ErrorKind::internal, "quantize: last axis " + std::to_string(cols) +
                                                             " is not a multiple of group size " +
                                                             std::to_string(f.groupSize));
    const bool affine = f.mode == QuantMode::affine;
    if (affine && (scaleType == Elem::u8 || !biases))
        throw brevon::Error(brevon::ErrorKind::internal, "quantize: affine scales need a float type and biases");
    if (!affine) scaleType = Elem::u8;
    const int64_t wpr = cols * f.bits / 32, groups = cols / f.groupSize;
    const int64_t per = std::max<int64_t>(1, 4096 / std::max<int64_t>(cols / 64, 1));
    parallelFor(ceilDiv(rows, per), [&](int64_t c) {
        for (int64_t r = c * per; r < std::min(rows, (c + 1) * per); ++r) {
            uint32_t* row = packed + r * wpr;
            std::memset(row, 0, static_cast<size_t>(wpr) * 4);
            for (int64_t g = 0; g < groups; ++g)
                quantizeGroup(w + r * cols + g * f.groupSize, g * f.groupSize, f, scaleType, row, scales, biases,
                              r * groups + g);
        }
    });
}

void dequantize(const QMatrix& w, int64_t r0, int64_t r1, void* out, Elem outType, int64_t ldo, Isa isa) {
    checkFormat(w.format);
    const KernelTable& t = table(isa);
    const int64_t per = chunkSize(r1 - r0, std::max<int64_t>(1, 16384 / std::max<int64_t>(w.cols, 1)), 1);
    parallelFor(ceilDiv(r1 - r0, per), [&](int64_t c) {
        const int64_t a = r0 + c * per, b = std::min(r1, a + per);
        if (outType == Elem::f32) {
            t.dequantRows(w, a, b, static_cast<float*>(out) + (a - r0) * ldo, ldo);
            return;
        }
        float* buf = scratch(static_cast<size_t>(w.cols));
        for (int64_t r = a; r < b; ++r) {
            t.dequantRows(w, r, r + 1, buf, w.cols);
            t.convert(buf, Elem::f32, bytes(out, (r - r0) * ldo, outType), outType, w.cols);
        }
    });
}

namespace {

// Batches of at least this many rows go through tiles (affine widths: gemmRowsFor): int16 tiles for
// affine weights, else dequantized tiles and sgemm.
constexpr int64_t kGemmRows = 16;

int64_t gemmRows(const QuantFormat& f, Isa isa) {
    return f.mode == QuantMode::affine ? internal::gemmRowsFor(f.bits, isa) : kGemmRows;
}

// The BLAS library runs single-threaded: its products are partitioned over the worker pool, so one
// thread setting governs every thread the engine uses, concurrent callers share the cores, and a busy
// core delays only the chunks it holds instead of a barrier of the library's own threads.
void singleThreadedBlas() {
    static const bool once = [] {
        openblas_set_num_threads(1);
        return true;
    }();
    (void)once;
}

// One block of a partitioned product: rows [m0, m1) of x against weight rows [n0, n1).
struct GemmBlock {
    int64_t m0, m1, n0, n1;
};

// Blocks of a product of M × K by (N × K)ᵀ: weight slices of up to 256 rows (each slice's tile is
// dequantized once per block and its packing cost is spread over many columns), and row slices of x
// when there are too few weight slices to keep every thread busy.
std::vector<GemmBlock> gemmBlocks(int64_t M, int64_t N, int64_t K) {
    const int64_t threads = parallelThreads();
    const int64_t maxRows =
        std::max<int64_t>(32, std::min<int64_t>(256, (int64_t{4} << 20) / (4 * std::max<int64_t>(K, 1))));
    // Splitting x costs a second dequantization of the tile, which a long prompt repays; a short one
    // takes narrower weight slices instead.
    int64_t slices = ceilDiv(N, maxRows);
    if (M < 128) slices = std::max<int64_t>(slices, std::min<int64_t>(ceilDiv(N, 32), 2 * threads));
    const int64_t nt = ceilDiv(ceilDiv(N, slices), 16) * 16;
    slices = ceilDiv(N, nt);
    const int64_t mSplits = std::clamp<int64_t>(ceilDiv(2 * threads, slices), 1, std::max<int64_t>(1, M / 64));
    const int64_t mt = ceilDiv(M, mSplits);
    std::vector<GemmBlock> blocks;
    for (int64_t n0 = 0; n0 < N; n0 += nt)
        for (int64_t m0 = 0; m0 < M; m0 += mt) blocks.push_back({m0, std::min(M, m0 + mt), n0, std::min(N, n0 + nt)});
    return blocks;
}

void gemmTransposed(const QmmTask& task, const KernelTable& t) {
    singleThreadedBlas();
    const QMatrix& w = task.w;
    const int64_t K = w.cols, N = w.rows;
    const auto blocks = gemmBlocks(task.M, N, K);
    parallelFor(static_cast<int64_t>(blocks.size()), [&](int64_t i) {
        const GemmBlock& b = blocks[static_cast<size_t>(i)];
        const int64_t nt = b.n1 - b.n0;
        float* tile = scratch(static_cast<size_t>(nt * K), 2);
        t.dequantRows(w, b.n0, b.n1, tile, K);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(b.m1 - b.m0), static_cast<int>(nt),
                    static_cast<int>(K), 1.0f, task.x + b.m0 * task.ldx, static_cast<int>(task.ldx), tile,
                    static_cast<int>(K), 0.0f, task.y + b.m0 * task.ldy + b.n0, static_cast<int>(task.ldy));
    });
}

void gemmPlain(const QmmTask& task, const KernelTable& t) {
    singleThreadedBlas();
    const QMatrix& w = task.w;
    const int64_t K = w.rows, N = w.cols;
    const int64_t tileRows = std::min<int64_t>(K, std::max<int64_t>(64, (int64_t{1} << 21) / N));
    std::vector<float> tile(static_cast<size_t>(tileRows * N));
    const int64_t mt = std::max<int64_t>(16, ceilDiv(task.M, 2 * static_cast<int64_t>(parallelThreads())));
    for (int64_t k0 = 0; k0 < K; k0 += tileRows) {
        const int64_t kt = std::min(tileRows, K - k0);
        const int64_t per = std::max<int64_t>(1, ceilDiv(kt, 4 * static_cast<int64_t>(parallelThreads())));
        parallelFor(ceilDiv(kt, per), [&](int64_t c) {
            const int64_t a = c * per, b = std::min(kt, a + per);
            t.dequantRows(w, k0 + a, k0 + b, tile.data() + a * N, N);
        });
        parallelFor(ceilDiv(task.M, mt), [&](int64_t c) {
            const int64_t m0 = c * mt, m1 = std::min(task.M, m0 + mt);
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(m1 - m0), static_cast<int>(N),
                        static_cast<int>(kt), 1.0f, task.x + m0 * task.ldx + k0, static_cast<int>(task.ldx),
                        tile.data(), static_cast<int>(N), k0 == 0 ? 0.0f : 1.0f, task.y + m0 * task.ldy,
                        static_cast<int>(task.ldy));
        });
    }
}

struct WorkItem {
    int64_t task;
    int64_t begin, end;
};

// A run of units: the next from the front (low half) and the end (high half).
inline uint64_t packRun(int64_t front, int64_t back) {
    return static_cast<uint64_t>(front) | static_cast<uint64_t>(back) << 32;
}

// One cache line per run: its owner and its thieves claim units by compare-and-swap, and runs sharing a line
// made every claim contend with the other threads' own.
struct alignas(64) PaddedRun {
    std::atomic<uint64_t> v{0};
};

// The units of one task: units [first, the next span's first) cover its rows `per` at a time, up to `rows`.
// Computed, not listed: a list written anew for every product was read by every thread, so each call began
// by taking those lines back from the other cores (a 1-bit output head of 151936 rows has 2374 units).
struct UnitSpan {
    int64_t task, first, per, rows;
};

// What one quantizedMatmul call prepares, kept per thread so the token loop does not allocate.
struct QmmScratch {
    std::vector<std::vector<float>> sums;  // group sums of x per task
    std::vector<internal::LowBitBuffers> lowBitBuffers;
    std::vector<internal::LowBitInput> lowBit;
    std::vector<internal::LowBitPlan> plans;
    std::vector<uint8_t> unrounded;  // per task: a piece of its input had no integer form
    std::vector<size_t> input;
    std::vector<WorkItem> pieces;  // task, piece of its input's plan
    std::vector<UnitSpan> spans;
    std::unique_ptr<PaddedRun[]> runs;
    int64_t runCount = 0;
    bool inUse = false;
};

// One thread's own copy of a short product's prepared input (quantizedMatmul); its buffers are read by no
// other thread, so they do not take turns.
struct OwnInput {
    OwnInput() { buffers.turns = false; }
    std::vector<float> x, sums;
    internal::LowBitBuffers buffers;
    internal::LowBitInput in;
    const float* rows = nullptr;  // the float rows the input was prepared from
};

// Elements [at, at + n) of a gated input (QmmTask::xGate) into its float rows: siluMultiply's values, in
// blocks through a buffer of its type.
constexpr int64_t kGatedBlock = 1024;
void gatedInput(const KernelTable& t, const QmmTask& task, int64_t at, int64_t n) {
    float* x = const_cast<float*>(task.x) + at;
    if (task.xType == Elem::f32)
        return t.siluMultiplyRow(bytes(task.xGate, at, Elem::f32), bytes(task.xHalf, at, Elem::f32), Elem::f32, x, n);
    alignas(64) uint16_t half[kGatedBlock];
    for (int64_t i = 0; i < n; i += kGatedBlock) {
        const int64_t len = std::min(kGatedBlock, n - i);
        t.siluMultiplyRow(bytes(task.xGate, at + i, task.xType), bytes(task.xHalf, at + i, task.xType), task.xType,
                          half, len);
        t.convert(half, task.xType, x + i, Elem::f32, len);
    }
}

// Elements [at, at + n) of a half input (QmmTask::xHalf, gated or not) into its float rows.
void halfInput(const KernelTable& t, const QmmTask& task, int64_t at, int64_t n) {
    if (task.xGate)
        gatedInput(t, task, at, n);
    else
        t.convert(bytes(task.xHalf, at, task.xType), task.xType, const_cast<float*>(task.x) + at, Elem::f32, n);
}

}  // namespace

void quantizedMatmul(std::span<const QmmTask> tasks, bool transpose, Isa isa) {
    const KernelTable& t = table(isa);
    // Columns [c0, c1) of every row of y into out.
    auto narrow = [&](const QmmTask& task, int64_t c0, int64_t c1) {
        for (int64_t m = 0; m < task.M; ++m)
            t.convert(task.y + m * task.ldy + c0, Elem::f32, bytes(task.out, m * task.ldo + c0, task.outType),
                      task.outType, c1 - c0);
    };
    for (const QmmTask& task : tasks) checkFormat(task.w.format);
    const bool useGemm = isa != Isa::reference;

    // 1-bit tables over many input rows on AVX2 run as products of kLutRowBlock rows each. One product of
    // every row read all the rows' tables again for each block of weights, from beyond the cache, so the
    // int16 tiles took over at 128 rows; in blocks the tables stay ahead (4096 x 4096, 8 threads: 45 us a
    // row in blocks of 64 against 67-68 us a row for 512 rows in the tiles; 2 threads 121-127 against
    // 213-237). Each row's result is the one it gets alone.
    constexpr int64_t kLutRowBlock = 64;
    bool blocks = transpose && isa == Isa::avx2 && !tasks.empty();
    for (const QmmTask& task : tasks)
        blocks = blocks && task.w.format.mode == QuantMode::affine &&
                 internal::lutFormat(task.w.format.bits, task.w.format.groupSize) && task.M > kLutRowBlock;
    if (blocks) {
        std::vector<QmmTask> part(tasks.begin(), tasks.end());
        int64_t rows = 0;
        for (const QmmTask& task : tasks) rows = std::max(rows, task.M);
        for (int64_t m0 = 0; m0 < rows; m0 += kLutRowBlock) {
            for (size_t i = 0; i < tasks.size(); ++i) {
                const QmmTask& task = tasks[i];
                QmmTask& p = part[i];
                p.M = std::clamp<int64_t>(task.M - m0, 0, kLutRowBlock);
                p.x = task.x + m0 * task.ldx;
                p.y = task.y + m0 * task.ldy;
                p.out = task.out ? bytes(task.out, m0 * task.ldo, task.outType) : nullptr;
                p.xHalf = task.xHalf ? bytes(task.xHalf, m0 * task.ldx, task.xType) : nullptr;
                p.xGate = task.xGate ? bytes(task.xGate, m0 * task.ldx, task.xType) : nullptr;
            }
            quantizedMatmul(part, transpose, isa);
        }
        return;
    }

    // A nested call (the tile product sends the rows it cannot round back through here) takes its own.
    ThreadScoped<QmmScratch> scope;
    QmmScratch& scratchState = scope.get();

    // Group sums of x per task (affine transposed products share them across all rows).
    auto& sums = scratchState.sums;
    sums.resize(std::max(sums.size(), transpose ? tasks.size() : 0));
    for (auto& s : sums) s.clear();
    // Affine 1- to 4- and 8-bit weights take the integer kernels of lowbit.h (not the reference variant,
    // which stays the float oracle).
    auto& lowBitBuffers = scratchState.lowBitBuffers;
    lowBitBuffers.resize(sums.size());
    auto& lowBit = scratchState.lowBit;
    lowBit.assign(sums.size(), internal::LowBitInput{});
    auto& plans = scratchState.plans;
    plans.resize(sums.size());
    auto& unrounded = scratchState.unrounded;
    unrounded.assign(sums.size(), 0);
    // Low-bit inputs are prepared by the product's own threads, in pieces taken before any rows: a serial
    // preparation left every other thread waiting (a 6144-wide 1-bit input took about 13 us of a 1.7B
    // decode step's down projection).
    auto& pieces = scratchState.pieces;
    pieces.clear();
    const internal::LowBitRowsFn lowBitRows = useGemm ? internal::lowBitRowsFor(isa) : nullptr;
    const internal::GroupSumsFn groupSums = internal::groupSumsFor(isa);
    // The task whose prepared input a task reads: products of one x (q, k and v; gate and up) prepare it once.
    auto& input = scratchState.input;
    input.assign(tasks.size(), 0);
    auto& spans = scratchState.spans;
    spans.clear();
    int64_t count = 0;  // units of all tasks
    auto addUnits = [&](size_t task, int64_t per, int64_t rows) {
        spans.push_back({static_cast<int64_t>(task), count, per, rows});
        count += ceilDiv(rows, per);
    };

    // Inputs given in a half dtype. Where every task reads one input through the low-bit kernels (a decode
    // step's projections), the pieces that prepare it convert it too; otherwise it is converted here.
    auto sameInput = [](const QmmTask& a, const QmmTask& b) {
        return a.x == b.x && a.xHalf == b.xHalf && a.xGate == b.xGate && a.xType == b.xType && a.M == b.M &&
               a.ldx == b.ldx && a.w.cols == b.w.cols && a.w.format.mode == b.w.format.mode &&
               a.w.format.bits == b.w.format.bits && a.w.format.groupSize == b.w.format.groupSize;
    };
    const QmmTask* first = tasks.empty() ? nullptr : &tasks[0];
    // One row of 1-bit tables read by every task: each thread prepares the whole input for itself instead of
    // a share of it for all. Shared, the pieces' tables were written into lines the other cores held, every
    // thread then read all of them from the others' caches, and no thread could start before the last piece
    // was done (1.7B 1-bit decode, 8 threads: 4.7-11 us into products of 21-78 us). Measured with the two
    // forms alternated (decode products of every layer): 8 threads 0.87-0.89 of the time for 0.6B shapes,
    // 0.88-0.98 for 1.7B, 0.96-1.01 for 8B; 2 threads 0.79-0.99, 0.86-0.98 and 0.95-1.01. 4-bit inputs
    // measured about level a layer and keep the pieces. The integers, and so the results, are the same
    // either way.
    // The few rows of a batched decode step are prepared so too while they are short: two rows of 4096 x 4096,
    // 12288 x 4096 and 4096 x 12288 took 0.91-0.97 of the time in pieces, four rows of 4096 0.97-0.98, and of
    // 12288 1.02, each thread then preparing 48 K activations (8 threads, alternated call by call).
    constexpr int64_t kOwnInputElems = 24576;
    bool ownInputs = first && transpose && lowBitRows;
    for (const QmmTask& task : tasks)
        ownInputs = ownInputs && task.M >= 1 && (task.M == 1 || task.M * task.w.cols <= kOwnInputElems) &&
                    task.M < gemmRows(task.w.format, isa) && task.w.format.mode == QuantMode::affine &&
                    internal::lutFormat(task.w.format.bits, task.w.format.groupSize) && sameInput(task, *first);
    bool convertInPieces = first && first->xHalf && transpose && lowBitRows && first->M > 0 &&
                           internal::lowBitFormat(first->w.format) && first->M < gemmRows(first->w.format, isa);
    for (size_t i = 1; i < tasks.size() && convertInPieces; ++i) convertInPieces = sameInput(tasks[i], *first);
    if (!convertInPieces)
        for (size_t i = 0; i < tasks.size(); ++i) {
            const QmmTask& task = tasks[i];
            bool done = !task.xHalf;
            for (size_t j = 0; j < i && !done; ++j)
                done = tasks[j].xHalf == task.xHalf && tasks[j].xGate == task.xGate && tasks[j].x == task.x;
            if (done) continue;
            const int64_t K = transpose ? task.w.cols : task.w.rows;
            if (task.xGate) {
                const int64_t blocks = ceilDiv(K, kGatedBlock);
                parallelFor(task.M * blocks, [&](int64_t b) {
                    const int64_t at = b / blocks * task.ldx + b % blocks * kGatedBlock;
                    gatedInput(t, task, at, std::min(kGatedBlock, K - b % blocks * kGatedBlock));
                });
                continue;
            }
            for (int64_t m = 0; m < task.M; ++m)
                convert(bytes(task.xHalf, m * task.ldx, task.xType), task.xType,
                        const_cast<float*>(task.x) + m * task.ldx, Elem::f32, K, isa);
        }

    for (size_t i = 0; i < tasks.size(); ++i) {
        const QmmTask& task = tasks[i];
        input[i] = i;
        if (task.M == 0) continue;
        if (useGemm && task.M >= (transpose ? gemmRows(task.w.format, isa) : kGemmRows)) {
            if (transpose && task.w.format.mode == QuantMode::affine)
                quantizedMatmulInt16(task, isa);
            else if (transpose)
                gemmTransposed(task, t);
            else
                gemmPlain(task, t);
            if (task.out) {
                const int64_t N = transpose ? task.w.rows : task.w.cols;
                parallelFor(task.M, [&](int64_t m) {
                    convert(task.y + m * task.ldy, Elem::f32, bytes(task.out, m * task.ldo, task.outType), task.outType,
                            N, isa);
                });
            }
            continue;
        }
        if (transpose && ownInputs) {
            input[i] = 0;
        } else if (transpose) {
            for (size_t j = 0; j < i && task.w.format.mode == QuantMode::affine; ++j) {
                const QmmTask& o = tasks[j];
                if (input[j] == j && !sums[j].empty() && sameInput(o, task)) {
                    input[i] = j;
                    break;
                }
            }
            if (input[i] == i && task.w.format.mode == QuantMode::affine) {
                const int64_t G = task.w.groupsPerRow(), gs = task.w.format.groupSize;
                auto& s = sums[i];
                s.resize(static_cast<size_t>(task.M * G));
                if (lowBitRows && internal::lowBitFormat(task.w.format)) {
                    // The pieces write the group sums too.
                    plans[i] = internal::planLowBit(task.M, task.w.cols, task.w.format.bits, static_cast<int>(gs),
                                                    s.data(), lowBitBuffers[i], isa);
                    lowBit[i] = plans[i].in;
                    for (int64_t p = 0; p < plans[i].pieces; ++p) pieces.push_back({static_cast<int64_t>(i), p, p});
                } else {
                    groupSums(task.x, task.M, task.ldx, task.w.cols, static_cast<int>(gs), s.data());
                }
            }
        }
        if (transpose) {
            const int64_t N = task.w.rows;
            const int64_t minRows = std::max<int64_t>(4, 16384 / std::max<int64_t>(task.w.cols, 1));
            // 1-bit tables run 16 or 32 weight rows a pass (AVX2, AVX-512), and weights with a block layout
            // read blocks of 32 rows: chunks of whole passes.
            const bool tables = ownInputs || lowBit[input[i]].lut != nullptr || task.w.lutPacked;
            const int64_t align = tables ? 32 : 1;
            const int64_t per = ceilDiv(std::max(minRows, kUnitWeights / task.w.cols), align) * align;
            addUnits(i, per, N);
        } else {
            const int64_t N = task.w.cols;
            addUnits(i, chunkSize(N, 256, 32), N);
        }
    }
    const int64_t P = static_cast<int64_t>(pieces.size());
    std::atomic<int64_t> piecesDone{0};
    auto prepare = [&](int64_t k) {
        const WorkItem& piece = pieces[static_cast<size_t>(k)];
        const size_t i = static_cast<size_t>(piece.task);
        const QmmTask& task = tasks[i];
        if (convertInPieces) {
            const internal::LowBitPlan& plan = plans[i];
            const int64_t m = piece.begin / plan.piecesPerRow, k0 = piece.begin % plan.piecesPerRow * plan.pieceElems;
            const int64_t at = m * task.ldx + k0, n = std::min(plan.pieceElems, plan.K - k0);
            halfInput(t, task, at, n);
        }
        if (!internal::prepareLowBitPiece(plans[i], task.x, task.ldx, piece.begin, sums[i].data(), lowBitBuffers[i],
                                          isa))
            std::atomic_ref<uint8_t>(unrounded[i]).store(1, std::memory_order_relaxed);
        piecesDone.fetch_add(1, std::memory_order_release);
    };
    // The span holding unit k (spans are as few as the tasks).
    auto spanOf = [&](int64_t k) {
        size_t s = spans.size() - 1;
        while (spans[s].first > k) --s;
        return s;
    };
    // Units [k, k + n) of one task, once every piece is prepared (or with the thread's own input).
    auto compute = [&](int64_t k, int64_t n, const OwnInput* own) {
        if (!own) spinUntil([&] { return piecesDone.load(std::memory_order_acquire) >= P; });
        const UnitSpan& span = spans[spanOf(k)];
        const WorkItem it{span.task, (k - span.first) * span.per, std::min(span.rows, (k + n - span.first) * span.per)};
        const QmmTask& task = tasks[static_cast<size_t>(it.task)];
        if (own) {
            if (own->in.M > 0)
                lowBitRows(own->in, task.w, it.begin, it.end, task.y, task.ldy);
            else
                t.qmvT(own->rows, task.M, task.ldx, own->sums.data(), task.w, it.begin, it.end, task.y, task.ldy);
        } else if (transpose) {
            const size_t in = input[static_cast<size_t>(it.task)];
            const auto& s = sums[in];
            if (const internal::LowBitInput& lb = lowBit[in];
                lb.M > 0 && !std::atomic_ref<uint8_t>(unrounded[in]).load(std::memory_order_relaxed))
                lowBitRows(lb, task.w, it.begin, it.end, task.y, task.ldy);
            else
                t.qmvT(task.x, task.M, task.ldx, s.empty() ? nullptr : s.data(), task.w, it.begin, it.end, task.y,
                       task.ldy);
        } else {
            t.qmvN(task.x, task.M, task.ldx, task.w, it.begin, it.end, task.y, task.ldy);
        }
        if (task.out) narrow(task, it.begin, it.end);
    };
    // Every thread takes pieces from one counter first, then units from the front of its own run, half of
    // what is left and at most four at a time, then from the back of the others' runs, up to eight at a
    // time: a slow or preempted thread holds up at most its current claim (claiming half of its run, a thread
    // of an 8B 1-bit decode product ended about 23 us before the product did on average, against 16 us with
    // at most four units). Runs are as many as the threads the pool's team takes in now. A claim stays within
    // one task.
    const int64_t R = std::max<int64_t>(1, std::min<int64_t>(tensor::teamThreads(), count));
    if (scratchState.runCount < R) {
        scratchState.runs = std::make_unique<PaddedRun[]>(static_cast<size_t>(R));
        scratchState.runCount = R;
    }
    PaddedRun* runs = scratchState.runs.get();
    // Plain stores: offering the region to the workers publishes them, and a fenced exchange per run (the
    // default order) stalled the caller on lines the workers last held.
    for (int64_t r = 0; r < R; ++r)
        runs[r].v.store(packRun(r * count / R, (r + 1) * count / R), std::memory_order_relaxed);
    // Units of many input rows (a prompt's) are claimed one at a time: they are long (about 50 us for 64 rows
    // of 1-bit tables), and a worker descheduled while it held half of its run held up the whole product
    // (512-token prefill with one core busy elsewhere: 0.68-0.84 of its quiet speed). Their weights are read
    // once for many rows, so a run's contiguous stream matters little there.
    int64_t inputRows = 0;
    for (const QmmTask& task : tasks) inputRows = std::max(inputRows, task.M);
    const bool heavy = inputRows >= kHeavyUnitRows;
    auto take = [&](int64_t r, bool front, int64_t& k, int64_t& n) {
        uint64_t cur = runs[r].v.load(std::memory_order_relaxed);
        for (;;) {
            const int64_t f = static_cast<int64_t>(cur & 0xFFFFFFFFu), b = static_cast<int64_t>(cur >> 32);
            if (f >= b) return false;
            const int64_t most = heavy   ? 1
                                 : front ? std::clamp<int64_t>((b - f) / 2, 1, 4)
                                         : std::clamp<int64_t>((b - f) / 2, 1, 8);
            // A claim stays within the task of its edge unit.
            if (front) {
                const size_t s = spanOf(f);
                const int64_t taskEnd = s + 1 < spans.size() ? spans[s + 1].first : count;
                n = std::min(most, taskEnd - f);
            } else {
                n = std::min(most, b - spans[spanOf(b - 1)].first);
            }
            k = front ? f : b - n;
            if (runs[r].v.compare_exchange_weak(cur, front ? packRun(f + n, b) : packRun(f, b - n),
                                                std::memory_order_relaxed))
                return true;
        }
    };
    std::atomic<int64_t> nextPiece{0};
    // A gated input of one row (a decode step's down projection) is made once, in blocks that the threads
    // take in turn, into the caller's float row that they all then read (each thread read the gate and up
    // rows from the other cores anyway). Made by every thread whole, 1-bit products of 2048 x 6144 took
    // 1.03-1.07 of the time, of 4096 x 12288 1.03 (8 threads, alternated call by call).
    const bool sharedGate = ownInputs && first->xGate;
    const int64_t blocksPerRow = sharedGate ? ceilDiv(first->w.cols, kGatedBlock) : 0;
    const int64_t gatedBlocks = sharedGate ? first->M * blocksPerRow : 0;
    std::atomic<int64_t> nextGated{0}, gatedDone{0};
    std::atomic<bool> ownUnrounded{false};
    parallelForBalanced(R, [&](int64_t r) {
        OwnInput* own = nullptr;
        if (ownInputs) {
            thread_local OwnInput mine;
            own = &mine;
            const QmmTask& task = *first;
            const int64_t K = task.w.cols, gs = task.w.format.groupSize;
            own->rows = task.x;
            if (sharedGate) {
                for (int64_t b = nextGated.fetch_add(1, std::memory_order_relaxed); b < gatedBlocks;
                     b = nextGated.fetch_add(1, std::memory_order_relaxed)) {
                    const int64_t m = b / blocksPerRow, k0 = b % blocksPerRow * kGatedBlock;
                    gatedInput(t, task, m * task.ldx + k0, std::min(kGatedBlock, K - k0));
                    gatedDone.fetch_add(1, std::memory_order_release);
                }
                spinUntil([&] { return gatedDone.load(std::memory_order_acquire) >= gatedBlocks; });
            } else if (task.xHalf) {
                // The first run's thread fills the caller's float rows as well (read by no other thread).
                const auto need = static_cast<size_t>((task.M - 1) * task.ldx + K);
                if (r > 0 && own->x.size() < need) own->x.resize(need);
                QmmTask into = task;
                into.x = r == 0 ? task.x : own->x.data();
                for (int64_t m = 0; m < task.M; ++m) halfInput(t, into, m * task.ldx, K);
                own->rows = into.x;
            }
            const auto G = static_cast<size_t>(K / gs);
            if (own->sums.size() < task.M * G) own->sums.resize(task.M * G);
            groupSums(own->rows, task.M, task.ldx, K, static_cast<int>(gs), own->sums.data());
            own->in = internal::prepareLowBit(own->rows, task.M, task.ldx, K, task.w.format.bits, static_cast<int>(gs),
                                              own->sums.data(), own->buffers, isa);
            if (own->in.M == 0) ownUnrounded.store(true, std::memory_order_relaxed);
        } else {
            for (int64_t p = nextPiece.fetch_add(1, std::memory_order_relaxed); p < P;
                 p = nextPiece.fetch_add(1, std::memory_order_relaxed))
                prepare(p);
        }
        int64_t k, n;
        while (take(r, true, k, n)) compute(k, n, own);
        for (int64_t o = 1; o < R; ++o)
            while (take((r + o) % R, false, k, n)) compute(k, n, own);
    });
    // An input row with no integer form (a group of non-finite or vanishing activations) sent its whole
    // product through the float path; each row then takes the product alone, so that the others keep the
    // bits they get without it (the rows of a batched decode step are separate generations).
    for (size_t i = 0; i < tasks.size() && transpose; ++i) {
        const QmmTask& task = tasks[i];
        const bool failed = ownInputs ? ownUnrounded.load(std::memory_order_relaxed) : unrounded[input[i]] != 0;
        if (!failed || task.M <= 1) continue;
        for (int64_t m = 0; m < task.M; ++m) {
            QmmTask row = task;  // its float rows are filled by now
            row.M = 1;
            row.x = task.x + m * task.ldx;
            row.xHalf = row.xGate = nullptr;
            row.y = task.y + m * task.ldy;
            row.out = task.out ? bytes(task.out, m * task.ldo, task.outType) : nullptr;
            quantizedMatmul({&row, 1}, transpose, isa);
        }
    }
}

void ternaryMatmul(const float* x, int64_t M, int64_t ldx, const uint8_t* packed, int64_t inFeatures,
                   int64_t outFeatures, float scale, float* y, int64_t ldy, Isa isa) {
    if (inFeatures <= 0 || inFeatures % 4 != 0 || outFeatures <= 0 || outFeatures % 4 != 0) {
        throw brevon::Error(brevon::ErrorKind::invalidInput,
                            "ternary product: input width " + std::to_string(inFeatures) + " and output width " +
                                std::to_string(outFeatures) + " must be positive multiples of 4");
    }
    const KernelTable& t = table(isa);
    const int64_t Q = outFeatures / 4;
    if (M <= 0) return;
    // Chunks of packed rows of about 32 KiB of weights each (four outputs per row).
    const int64_t per = chunkSize(Q, std::max<int64_t>(1, 32768 / inFeatures), 1);
    parallelFor(ceilDiv(Q, per), [&](int64_t c) {
        const int64_t r0 = c * per;
        t.ternaryRows(x, M, ldx, packed, inFeatures, Q, r0, std::min(Q, r0 + per), scale, y, ldy);
    });
}

void denseMatmulT(const float* x, int64_t M, int64_t ldx, const void* w, Elem wType, int64_t N, int64_t K, float* y,
                  int64_t ldy, Isa isa) {
    const KernelTable& t = table(isa);
    if (isa != Isa::reference && M >= kGemmRows) {
        singleThreadedBlas();
        const auto blocks = gemmBlocks(M, N, K);
        parallelFor(static_cast<int64_t>(blocks.size()), [&](int64_t i) {
            const GemmBlock& b = blocks[static_cast<size_t>(i)];
            const int64_t nt = b.n1 - b.n0;
            const float* tile = static_cast<const float*>(w) + b.n0 * K;
            if (wType != Elem::f32) {
                float* buf = scratch(static_cast<size_t>(nt * K), 2);
                t.convert(bytes(w, b.n0 * K, wType), wType, buf, Elem::f32, nt * K);
                tile = buf;
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(b.m1 - b.m0), static_cast<int>(nt),
                        static_cast<int>(K), 1.0f, x + b.m0 * ldx, static_cast<int>(ldx), tile, static_cast<int>(K),
                        0.0f, y + b.m0 * ldy + b.n0, static_cast<int>(ldy));
        });
        return;
    }
    const int64_t per = chunkSize(N, std::max<int64_t>(4, 8192 / std::max<int64_t>(K, 1)), 1);
    parallelFor(ceilDiv(N, per), [&](int64_t c) {
        const int64_t n0 = c * per;
        t.denseT(x, M, ldx, w, wType, K, n0, std::min(N, n0 + per), y, ldy);
    });
}

// ---- Low-rank update -----------------------------------------------------------------------------------

namespace {

// Four floats, in the instruction set every machine has; the update reads its matrices once, so their
// stream, not the width of the arithmetic, sets its pace.
using Float4 = float __attribute__((vector_size(16)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// u[m, j] = Σ_{k0 ≤ k < k1} x[m, k] · a[k, j] (k ascending) for the R columns of a; R a multiple of 4, at most 64.
void lowRankInput(const float* x, int64_t M, int64_t ldx, const float* a, int64_t R, int64_t k0, int64_t k1, float* u) {
    const int64_t quads = R / 4;
    for (int64_t m = 0; m < M; ++m) {
        Float4 acc[16] = {};
        const float* xr = x + m * ldx;
        for (int64_t k = k0; k < k1; ++k) {
            const Float4 xv = Float4{} + xr[k];
            const float* ar = a + k * R;
            for (int64_t q = 0; q < quads; ++q) acc[q] += xv * load4(ar + 4 * q);
        }
        for (int64_t q = 0; q < quads; ++q) store4(u + m * R + 4 * q, acc[q]);
    }
}

}  // namespace

void lowRankUpdate(const float* x, int64_t M, int64_t ldx, int64_t K, std::span<const LowRankTask> tasks) {
    // Fixed pieces, not one per thread: the sums' order follows the shapes alone. The first items read the
    // a matrices (each task's pieces of K, summed by the piece that ends last), the rest the b matrices (columns
    // of a task, once its sums are in): one region, each matrix read once and spread over the pool. On the
    // caller alone, a decode step's adapter matrices came from memory at one core's rate, and a pass apart for
    // each matrix cost a region and a gap each.
    constexpr int64_t kRowsPer = 256, kColsPer = 512;
    const int64_t T = static_cast<int64_t>(tasks.size()), pieces = ceilDiv(K, kRowsPer);
    if (T == 0 || M == 0) return;
    struct alignas(64) State {
        std::atomic<int64_t> done{0};
        std::atomic<bool> ready{false};
    };
    std::unique_ptr<State[]> state(new State[static_cast<size_t>(T)]);
    std::vector<int64_t> uAt(static_cast<size_t>(T + 1), 0), colsAt(static_cast<size_t>(T + 1), 0);
    for (int64_t t = 0; t < T; ++t) {
        uAt[t + 1] = uAt[t] + M * tasks[t].R;
        colsAt[t + 1] = colsAt[t] + ceilDiv(tasks[t].N, kColsPer);
    }
    std::vector<float> partial(static_cast<size_t>(pieces * uAt[T]), 0.0f), u(static_cast<size_t>(uAt[T]), 0.0f);
    const KernelTable& kt = table(activeIsa());
    const auto input = [&](int64_t t, int64_t c) {
        const LowRankTask& task = tasks[t];
        const int64_t R = task.R, k0 = c * kRowsPer, k1 = std::min(K, k0 + kRowsPer);
        float* pu = partial.data() + pieces * uAt[t] + c * M * R;
        if (R % 4 == 0 && R <= 64) {
            lowRankInput(x, M, ldx, task.a, R, k0, k1, pu);
        } else {
            for (int64_t m = 0; m < M; ++m)
                for (int64_t j = 0; j < R; ++j) {
                    float acc = 0.0f;
                    for (int64_t k = k0; k < k1; ++k) acc += x[m * ldx + k] * task.a[k * R + j];
                    pu[m * R + j] = acc;
                }
        }
        if (state[t].done.fetch_add(1, std::memory_order_acq_rel) + 1 == pieces) {
            float* ut = u.data() + uAt[t];
            for (int64_t p = 0; p < pieces; ++p)
                for (int64_t i = 0; i < M * R; ++i)
                    ut[i] += partial[static_cast<size_t>(pieces * uAt[t] + p * M * R + i)];
            state[t].ready.store(true, std::memory_order_release);
        }
    };
    const auto output = [&](int64_t t, int64_t c) {
        // Items are taken in order, so the task's pieces are all taken and finish soon.
        spinUntil([&] { return state[t].ready.load(std::memory_order_acquire); });
        const LowRankTask& task = tasks[t];
        const int64_t R = task.R, N = task.N, n0 = c * kColsPer, n = std::min(N, n0 + kColsPer) - n0;
        for (int64_t m = 0; m < M; ++m) {
            const float* um = u.data() + uAt[t] + m * R;
            float* o = task.out + m * task.ldo + n0;
            if (task.y)
                kt.convert(bytes(task.y, m * task.ldy + n0, task.yType), task.yType, o, Elem::f32, n);
            else
                std::fill(o, o + n, 0.0f);
            // Each output's sum over j ascending, eight outputs at a time.
            int64_t i = 0;
            for (; i + 8 <= n; i += 8) {
                Float4 lo{}, hi{};
                for (int64_t j = 0; j < R; ++j) {
                    const Float4 uj = Float4{} + um[j];
                    const float* br = task.b + j * N + n0 + i;
                    lo += uj * load4(br);
                    hi += uj * load4(br + 4);
                }
                store4(o + i, load4(o + i) + task.scale * lo);
                store4(o + i + 4, load4(o + i + 4) + task.scale * hi);
            }
            for (; i < n; ++i) {
                float acc = 0.0f;
                for (int64_t j = 0; j < R; ++j) acc += um[j] * task.b[j * N + n0 + i];
                o[i] += task.scale * acc;
            }
        }
    };
    parallelForDynamic(T * pieces + colsAt[T], [&](int64_t item) {
        if (item < T * pieces) return input(item / pieces, item % pieces);
        item -= T * pieces;
        const int64_t t = std::upper_bound(colsAt.begin(), colsAt.end(), item) - colsAt.begin() - 1;
        output(t, item - colsAt[t]);
    });
}

// ---- Norms and softmax ------------------------------------------------------------------------------

namespace {

// Float32 copies of an op's parameters (norm weights and biases).
struct ParamBuffers {
    std::vector<float> a, b;
    bool inUse = false;

    // p as float32 (itself when it is float32 already; null for null), in buffer a or b.
    const float* widen(const KernelTable& t, const void* p, Elem type, int64_t n, bool second) {
        if (!p) return nullptr;
        if (type == Elem::f32) return static_cast<const float*>(p);
        std::vector<float>& v = second ? b : a;
        v.resize(static_cast<size_t>(n));
        t.convert(p, type, v.data(), Elem::f32, n);
        return v.data();
    }
};

}  // namespace

void rmsNorm(const void* x, Elem xType, const void* weight, Elem wType, float eps, void* out, Elem outType,
             int64_t rows, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    if (xType == outType && (!weight || wType == xType) && xType != Elem::u8) {
        const auto row = [&](int64_t r) {
            t.rmsNormRowOf(bytes(x, r * n, xType), weight, xType, eps, bytes(out, r * n, outType), n);
        };
        if (rows == 1) return row(0);  // a decode step's: no pool call
        return forRows(rows, n, row);
    }
    ThreadScoped<ParamBuffers> params;
    const float* wf = params.get().widen(t, weight, wType, n, false);
    forRows(rows, n, [&](int64_t r) {
        float* buf = scratch(static_cast<size_t>(2 * n));
        t.convert(bytes(x, r * n, xType), xType, buf, Elem::f32, n);
        t.rmsNormRow(buf, wf, eps, buf + n, n);
        t.convert(buf + n, Elem::f32, bytes(out, r * n, outType), outType, n);
    });
}

void layerNorm(const void* x, Elem xType, const void* weight, Elem wType, const void* bias, Elem bType, float eps,
               void* out, Elem outType, int64_t rows, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    ThreadScoped<ParamBuffers> params;
    const float* wf = params.get().widen(t, weight, wType, n, false);
    const float* bf = params.get().widen(t, bias, bType, n, true);
    forRows(rows, n, [&](int64_t r) {
        float* buf = scratch(static_cast<size_t>(2 * n));
        t.convert(bytes(x, r * n, xType), xType, buf, Elem::f32, n);
        t.layerNormRow(buf, wf, bf, eps, buf + n, n);
        t.convert(buf + n, Elem::f32, bytes(out, r * n, outType), outType, n);
    });
}

void softmax(const void* x, Elem xType, void* out, Elem outType, int64_t rows, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    forRows(rows, n, [&](int64_t r) {
        float* buf = scratch(static_cast<size_t>(2 * n));
        t.convert(bytes(x, r * n, xType), xType, buf, Elem::f32, n);
        t.softmaxRow(buf, buf + n, n);
        t.convert(buf + n, Elem::f32, bytes(out, r * n, outType), outType, n);
    });
}

void silu(const void* x, Elem xType, void* out, Elem outType, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    constexpr int64_t kBlock = 4096;
    forRows(ceilDiv(n, kBlock), kBlock, [&](int64_t b) {
        const int64_t i0 = b * kBlock, m = std::min(kBlock, n - i0);
        float* buf = scratch(static_cast<size_t>(2 * kBlock));
        const float* in = buf;
        if (xType == Elem::f32)
            in = reinterpret_cast<const float*>(bytes(x, i0, xType));
        else
            t.convert(bytes(x, i0, xType), xType, buf, Elem::f32, m);
        if (outType == Elem::f32) {
            t.siluRow(in, reinterpret_cast<float*>(bytes(out, i0, outType)), m);
        } else {
            t.siluRow(in, buf + kBlock, m);
            t.convert(buf + kBlock, Elem::f32, bytes(out, i0, outType), outType, m);
        }
    });
}

void siluMultiply(const void* g, const void* u, Elem type, void* out, int64_t n, Isa isa) {
    const KernelTable& t = table(isa);
    // Blocks of 1024: a decode step's 6144-wide gate (1.3 ns an element on one thread, read from the caches of
    // the threads that computed it) spreads over six threads.
    constexpr int64_t kBlock = 1024;
    parallelFor(ceilDiv(n, kBlock), [&](int64_t b) {
        const int64_t i0 = b * kBlock;
        t.siluMultiplyRow(bytes(g, i0, type), bytes(u, i0, type), type, bytes(out, i0, type), std::min(kBlock, n - i0));
    });
}

// ---- Rotary embeddings ------------------------------------------------------------------------------

namespace {

// The cos/sin rows of a rope call and what they were computed from.
struct RopeTable {
    int64_t dims = -1, T = 0, groups = 0;
    float base = 0.0f, scale = 0.0f;
    bool custom = false;
    std::vector<float> freqs;     // custom frequencies (half of dims)
    std::vector<int64_t> starts;  // the position of each group's first row
    std::vector<float> inv, cs;
    bool inUse = false;

    static int64_t start(const RopeArgs& a, int64_t g) { return a.offsets ? a.offsets[g] : 0; }

    bool matches(const RopeArgs& a, int64_t g) const {
        if (dims != a.dims || T != a.T || groups != g || base != a.base || scale != a.scale ||
            custom != (a.freqs != nullptr))
            return false;
        for (int64_t i = 0; custom && i < dims / 2; ++i)
            if (freqs[static_cast<size_t>(i)] != a.freqs[i]) return false;
        for (int64_t i = 0; i < groups; ++i)
            if (starts[static_cast<size_t>(i)] != start(a, i)) return false;
        return true;
    }

    void remember(const RopeArgs& a, int64_t g) {
        dims = a.dims, T = a.T, groups = g, base = a.base, scale = a.scale, custom = a.freqs != nullptr;
        freqs.assign(custom ? a.freqs : nullptr, custom ? a.freqs + dims / 2 : nullptr);
        starts.resize(static_cast<size_t>(g));
        for (int64_t i = 0; i < g; ++i) starts[static_cast<size_t>(i)] = start(a, i);
    }
};

void ropeInverseFrequencies(int64_t dims, float base, const float* freqs, float* inv) {
    for (int64_t i = 0; i < dims / 2; ++i)
        inv[i] = freqs ? 0.0f
                       : static_cast<float>(std::pow(static_cast<double>(base),
                                                     -static_cast<double>(2 * i) / static_cast<double>(dims)));
}

void ropeCosSin(int64_t half, float scale, const float* freqs, const float* inv, int64_t position, float* row) {
    const float p = static_cast<float>(position);
    for (int64_t i = 0; i < half; ++i) {
        const float theta = freqs ? (scale * p) / freqs[i] : (scale * p) * inv[i];
        row[i] = std::cos(theta);
        row[half + i] = std::sin(theta);
    }
}

}  // namespace

void ropeRowCosSin(int64_t dims, float base, float scale, const float* freqs, int64_t p, float* row) {
    // Every layer of a decode step asks for the same row: the calling thread keeps the last one.
    thread_local struct {
        int64_t dims = -1, p = 0;
        float base = 0.0f, scale = 0.0f;
        std::vector<float> freqs, row;
    } last;
    const size_t half = static_cast<size_t>(dims / 2);
    const bool same = last.dims == dims && last.p == p && last.base == base && last.scale == scale &&
                      last.freqs.empty() == (freqs == nullptr) &&
                      (!freqs || std::equal(last.freqs.begin(), last.freqs.end(), freqs));
    if (!same) {
        std::vector<float> inv(half);
        ropeInverseFrequencies(dims, base, freqs, inv.data());
        last.row.resize(2 * half);
        ropeCosSin(dims / 2, scale, freqs, inv.data(), p, last.row.data());
        last.dims = dims, last.p = p, last.base = base, last.scale = scale;
        last.freqs.assign(freqs ? freqs : nullptr, freqs ? freqs + half : nullptr);
    }
    std::copy(last.row.begin(), last.row.end(), row);
}

void rope(const RopeArgs& a, Isa isa) {
    const KernelTable& t = table(isa);
    if (a.dims <= 0 || a.dims % 2 != 0 || a.dims > a.D)
        throw brevon::Error(brevon::ErrorKind::internal, "rope: dims " + std::to_string(a.dims) +
                                                             " must be even and at most " + std::to_string(a.D));
    const int64_t half = a.dims / 2;
    // One cos/sin row per (offset, t): rows of every head share it. A decode step rotates the queries and
    // keys of every layer at the same positions, so the calling thread keeps the last table it computed.
    const int64_t groups = std::max<int64_t>(1, a.offsetCount);
    ThreadScoped<RopeTable> scope;
    RopeTable& table = scope.get();
    if (!table.matches(a, groups)) {
        table.remember(a, groups);
        std::vector<float>& inv = table.inv;
        inv.resize(static_cast<size_t>(half));
        ropeInverseFrequencies(a.dims, a.base, a.freqs, inv.data());
        table.cs.resize(static_cast<size_t>(groups * a.T * a.dims));
        for (int64_t g = 0; g < groups; ++g)
            for (int64_t tt = 0; tt < a.T; ++tt)
                ropeCosSin(half, a.scale, a.freqs, inv.data(), RopeTable::start(a, g) + tt,
                           table.cs.data() + (g * a.T + tt) * a.dims);
    }
    const std::vector<float>& cs = table.cs;
    const int64_t rows = a.A * a.H * a.T;
    forRows(rows, a.D, [&](int64_t r) {
        const int64_t tt = r % a.T, h = (r / a.T) % a.H, aa = r / (a.T * a.H);
        const int64_t g = groups == 1 ? 0 : aa * groups / a.A;
        float* buf = scratch(static_cast<size_t>(2 * a.D));
        t.convert(bytes(a.x, aa * a.strideA + h * a.strideH + tt * a.strideT, a.xType), a.xType, buf, Elem::f32, a.D);
        t.ropeRow(buf, buf + a.D, cs.data() + (g * a.T + tt) * a.dims, a.dims, a.D, a.traditional);
        t.convert(buf + a.D, Elem::f32, bytes(a.out, r * a.D, a.outType), a.outType, a.D);
    });
}

// ---- Attention --------------------------------------------------------------------------------------

void attention(const AttentionArgs& a, Isa isa) { attention(std::span<const AttentionArgs>(&a, 1), isa); }

void attention(std::span<const AttentionArgs> batch, Isa isa) {
    const KernelTable& t = table(isa);
    struct Plan {
        int64_t rowsPer, rowChunks, tasks, need;
    };
    std::vector<Plan> plans;
    plans.reserve(batch.size());
    std::vector<int64_t> first(batch.size() + 1, 0);  // first task of each attention
    for (size_t n = 0; n < batch.size(); ++n) {
        const AttentionArgs& a = batch[n];
        if (a.Hkv <= 0 || a.Hq % a.Hkv != 0)
            throw brevon::Error(brevon::ErrorKind::internal, "attention: query heads " + std::to_string(a.Hq) +
                                                                 " are not a multiple of key heads " +
                                                                 std::to_string(a.Hkv));
        if ((a.kNew || a.vNew) && (a.L != 1 || !a.kNew || !a.vNew || a.S < 1))
            throw brevon::Error(brevon::ErrorKind::internal,
                                "attention: new key and value rows need one query position and both rows");
        const int64_t rowsPer = a.L == 1 ? 1 : std::max<int64_t>(1, 32 / (a.Hq / a.Hkv));
        const int64_t rowChunks = ceilDiv(a.L, rowsPer);
        plans.push_back({rowsPer, rowChunks, a.B * a.Hkv * rowChunks, internal::attentionScratch(a, rowsPer)});
        first[n + 1] = first[n] + plans.back().tasks;
    }
    bool rowChunks = false;
    for (const Plan& p : plans) rowChunks = rowChunks || p.rowChunks > 1;
    const auto run = [&](int64_t task) {
        const size_t n = static_cast<size_t>(std::upper_bound(first.begin(), first.end(), task) - first.begin() - 1);
        const AttentionArgs& a = batch[n];
        const Plan& p = plans[n];
        const int64_t k = task - first[n];
        // Row chunks from the last: under a causal mask the last rows see the most keys, and taken first,
        // the cheap ones fill in behind them.
        const int64_t heads = a.B * a.Hkv, c = p.rowChunks - 1 - k / heads, hkv = k % a.Hkv, b = (k % heads) / a.Hkv;
        const int64_t i0 = c * p.rowsPer, i1 = std::min(a.L, i0 + p.rowsPer);
        if (a.kNew) {
            // The head's new position, written by the thread that reads it next (one task per head here).
            const int64_t ke = static_cast<int64_t>(elemSize(a.kType)), ve = static_cast<int64_t>(elemSize(a.vType));
            char* kRow = static_cast<char*>(const_cast<void*>(a.k)) +
                         (b * a.kStride[0] + hkv * a.kStride[1] + (a.S - 1) * a.kStride[2]) * ke;
            const char* kNew = static_cast<const char*>(a.kNew) + (b * a.kNewStride[0] + hkv * a.kNewStride[1]) * ke;
            if (const AttentionPrep* pr = a.prep) {
                // rmsNorm, then rope, each rounding its result to the row's type.
                float* buf = scratch(static_cast<size_t>(5 * a.D), 2);
                float* qw = buf + 3 * a.D;
                float* kw = buf + 4 * a.D;
                t.convert(pr->qNorm, pr->qNormType, qw, Elem::f32, a.D);
                t.convert(pr->kNorm, pr->kNormType, kw, Elem::f32, a.D);
                const auto normRope = [&](const void* src, Elem type, const float* w, void* dst) {
                    t.convert(src, type, buf, Elem::f32, a.D);
                    t.rmsNormRow(buf, w, pr->eps, buf + a.D, a.D);
                    t.convert(buf + a.D, Elem::f32, buf + 2 * a.D, type, a.D);
                    t.convert(buf + 2 * a.D, type, buf, Elem::f32, a.D);
                    t.ropeRow(buf, buf + a.D, pr->ropeCS, pr->ropeDims, a.D, pr->ropeTraditional);
                    t.convert(buf + a.D, Elem::f32, dst, type, a.D);
                };
                const int64_t qe = static_cast<int64_t>(elemSize(a.qType)), rep = a.Hq / a.Hkv;
                for (int64_t h = hkv * rep; h < (hkv + 1) * rep; ++h)
                    normRope(static_cast<const char*>(pr->q) + (b * pr->qStride[0] + h * pr->qStride[1]) * qe, a.qType,
                             qw,
                             static_cast<char*>(const_cast<void*>(a.q)) + (b * a.qStride[0] + h * a.qStride[1]) * qe);
                normRope(kNew, a.kType, kw, kRow);
            } else {
                std::memcpy(kRow, kNew, static_cast<size_t>(a.D * ke));
            }
            std::memcpy(static_cast<char*>(const_cast<void*>(a.v)) +
                            (b * a.vStride[0] + hkv * a.vStride[1] + (a.S - 1) * a.vStride[2]) * ve,
                        static_cast<const char*>(a.vNew) + (b * a.vNewStride[0] + hkv * a.vNewStride[1]) * ve,
                        static_cast<size_t>(a.Dv * ve));
        }
        t.attentionGroup(a, b, hkv, i0, i1, scratch(static_cast<size_t>(p.need), 1));
    };
    // A prompt's row chunks differ in cost (causal: up to the number of chunks times), so each goes to whichever
    // thread is free next; a decode step's heads cost the same and keep one chunk per thread.
    if (rowChunks)
        parallelForDynamic(first.back(), run);
    else
        parallelFor(first.back(), run);
}

// ---- Convolution ------------------------------------------------------------------------------------

void conv1d(const Conv1dArgs& a, Isa isa) {
    const KernelTable& t = table(isa);
    if (a.groups <= 0 || a.Cin % a.groups != 0 || a.Cout % a.groups != 0)
        throw brevon::Error(brevon::ErrorKind::internal, "conv1d: channels " + std::to_string(a.Cin) + " -> " +
                                                             std::to_string(a.Cout) + " do not split into " +
                                                             std::to_string(a.groups) + " groups");
    const int64_t Lout = a.outLength();
    if (Lout <= 0) return;
    if (a.groups == a.Cin && a.Cout == a.Cin) {
        std::vector<float> wt(static_cast<size_t>(a.K * a.Cin));
        for (int64_t c = 0; c < a.Cin; ++c)
            for (int64_t j = 0; j < a.K; ++j) wt[static_cast<size_t>(j * a.Cin + c)] = a.w[c * a.K + j];
        const int64_t per = std::max<int64_t>(1, 8192 / std::max<int64_t>(a.Cin * a.K, 1));
        const int64_t chunks = ceilDiv(Lout, per);
        parallelFor(a.N * chunks, [&](int64_t k) {
            const int64_t n = k / chunks, t0 = (k % chunks) * per;
            t.conv1dDepthwise(a, wt.data(), n, t0, std::min(Lout, t0 + per));
        });
        return;
    }
    const int64_t cg = a.Cin / a.groups, og = a.Cout / a.groups;
    parallelFor(a.N, [&](int64_t n) {
        for (int64_t tt = 0; tt < Lout; ++tt)
            for (int64_t o = 0; o < a.Cout; ++o) {
                const int64_t g = o / og;
                float acc = 0.0f;
                for (int64_t j = 0; j < a.K; ++j) {
                    const int64_t p = tt * a.stride + j * a.dilation - a.padding;
                    if (p < 0 || p >= a.L) continue;
                    const float* xr = a.x + (n * a.L + p) * a.Cin + g * cg;
                    const float* wr = a.w + (o * a.K + j) * cg;
                    for (int64_t c = 0; c < cg; ++c) acc += wr[c] * xr[c];
                }
                a.out[(n * Lout + tt) * a.Cout + o] = acc;
            }
    });
}

// ---- Gated delta recurrence -------------------------------------------------------------------------

void gatedDelta(const GatedDeltaArgs& a, Isa isa) {
    const KernelTable& t = table(isa);
    if (a.Hk <= 0 || a.Hv % a.Hk != 0)
        throw brevon::Error(brevon::ErrorKind::internal, "gatedDelta: value heads " + std::to_string(a.Hv) +
                                                             " are not a multiple of key heads " +
                                                             std::to_string(a.Hk));
    if (a.B <= 0 || a.Hv <= 0 || a.Dv <= 0) return;
    const int64_t groupSize = a.Hv / a.Hk;
    // Row blocks of one (batch, value head) state: enough tasks for the pool, at least 8 rows each.
    const int64_t pairs = a.B * a.Hv;
    const int64_t wanted = ceilDiv(4 * static_cast<int64_t>(parallelThreads()), pairs);
    const int64_t rowsPer = std::min(a.Dv, std::max<int64_t>(8, ceilDiv(a.Dv, wanted)));
    const int64_t blocks = ceilDiv(a.Dv, rowsPer);
    parallelFor(pairs * blocks, [&](int64_t task) {
        const int64_t blk = task % blocks, n = task / blocks;
        const int64_t b = n / a.Hv, h = n % a.Hv, j = h / groupSize;
        const int64_t r0 = blk * rowsPer, rows = std::min(a.Dv, r0 + rowsPer) - r0;
        float* s = scratch(static_cast<size_t>(rows * a.Dk + 2 * a.Dk + 2 * rows));
        float* kq = s + rows * a.Dk;  // k then q of the step
        float* vy = kq + 2 * a.Dk;    // v then y of the block's rows
        const int64_t stateAt = (n * a.Dv + r0) * a.Dk;
        if (a.stateIn)
            t.convert(bytes(a.stateIn, stateAt, a.stateInType), a.stateInType, s, Elem::f32, rows * a.Dk);
        else
            std::fill(s, s + rows * a.Dk, 0.0f);
        for (int64_t step = 0; step < a.T; ++step) {
            const int64_t bt = b * a.T + step;
            const int64_t yAt = (bt * a.Hv + h) * a.Dv + r0;
            if (a.mask && a.mask[bt] == 0) {
                std::fill(vy + rows, vy + 2 * rows, 0.0f);
            } else {
                const int64_t keyAt = (bt * a.Hk + j) * a.Dk;
                t.convert(bytes(a.k, keyAt, a.kType), a.kType, kq, Elem::f32, a.Dk);
                t.convert(bytes(a.q, keyAt, a.qType), a.qType, kq + a.Dk, Elem::f32, a.Dk);
                t.convert(bytes(a.v, yAt, a.vType), a.vType, vy, Elem::f32, rows);
                const float g = internal::loadElem(a.g, a.gType, bt * a.Hv + h);
                const float beta = internal::loadElem(a.beta, a.betaType, bt * a.Hv + h);
                t.gatedDeltaRows(s, rows, a.Dk, kq, kq + a.Dk, vy, g, beta, vy + rows);
            }
            t.convert(vy + rows, Elem::f32, bytes(a.y, yAt, a.yType), a.yType, rows);
        }
        t.convert(s, Elem::f32, bytes(a.stateOut, stateAt, a.stateOutType), a.stateOutType, rows * a.Dk);
    });
}

}  // namespace tensor::kernels
