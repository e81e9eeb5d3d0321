#include "tensor/kernels/internal/lowbit.h"

#include <xmmintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <utility>

#include "support/error.h"
#include "tensor/kernels/internal/access.h"
#include "tensor/kernels/parallel.h"

namespace tensor::kernels::internal {

namespace {

// Position in a row of x8 of element k, for weights of `bits` (1 or 2) bits (see lowbit.h).
constexpr int64_t x8Position(int64_t k, int bits) {
    const int perByteShift = bits == 1 ? 3 : 2;  // log2 of the elements per byte
    const int64_t r = k & ((kLowBitBlockBytes << perByteShift) - 1);
    return (k - r) + ((r & ((int64_t{1} << perByteShift) - 1)) * kLowBitBlockBytes) + (r >> perByteShift);
}

// Position in a row of x16 of element k, for weights of 4 or 8 bits (see lowbit.h).
constexpr int64_t x16WidePosition(int64_t k, int bits) {
    const int planeShift = bits == 4 ? 2 : 1;  // log2 of the codes per 16-bit lane
    const int64_t r = k & ((int64_t{32} << planeShift) - 1);
    return (k - r) + (r & ((int64_t{1} << planeShift) - 1)) * 32 + (r >> planeShift);
}

constexpr bool wide(int bits) { return bits >= 4; }

// Position in a row of byte activations of element k (see lowbit.h).
constexpr int64_t byteActPosition(int64_t k) {
    const int64_t r = k & (kByteActBlock - 1);
    return (k - r) + (r & 1) * (kByteActBlock / 2) + (r >> 1);
}

// Position of element k in a row of x8 or x16.
int64_t xPosition(int64_t k, int bits) {
    return bits <= 2 ? x8Position(k, bits) : wide(bits) ? x16WidePosition(k, bits) : k;
}

// Where element r of a block of kLowBitBlockBytes weight bytes sits in the activation layout of BITS-bit
// weights (1, 2, 4 or 8; see lowbit.h), as a table: the layout is written for every activation of every
// product.
template <int BITS>
struct BlockPositions {
    static constexpr int kElems = static_cast<int>(kLowBitBlockBytes) * 8 / BITS;
    uint16_t at[kElems];
    constexpr BlockPositions() : at{} {
        for (int r = 0; r < kElems; ++r)
            at[r] = static_cast<uint16_t>(BITS <= 2 ? x8Position(r, BITS) : x16WidePosition(r, BITS));
    }
};
template <int BITS>
constexpr BlockPositions<BITS> kPositions{};

// Lays out elements [k0, k1) of one row's integers q (row base `base` of the buffers) for weights of BITS
// bits; k0 is a multiple of the layout's block.
template <int BITS>
void storeRow(const int32_t* q, int64_t k0, int64_t k1, int64_t base, LowBitBuffers& buffers, Isa isa) {
    if constexpr (wide(BITS)) {
        // The vector form transposes whole blocks in registers (a scattered store per element took more than
        // half of a 4-bit input's preparation); a partial last block is left here.
        if (isa != Isa::reference) k0 = storeWideBlocksAvx2(q, k0, k1, BITS, buffers.x16.data() + base);
    }
    if constexpr (BITS == 3) {
        int16_t* out = buffers.x16.data() + base;
        for (int64_t k = k0; k < k1; ++k) out[k] = static_cast<int16_t>(q[k]);
    } else {
        constexpr int64_t B = BlockPositions<BITS>::kElems;
        const uint16_t* at = kPositions<BITS>.at;
        for (int64_t b0 = k0; b0 < k1; b0 += B) {
            const int64_t n = std::min(B, k1 - b0);
            if constexpr (BITS <= 2) {
                int8_t* hi = buffers.x8.data() + base + b0;
                uint8_t* lo = buffers.x8lo.data() + base + b0;
                for (int64_t r = 0; r < n; ++r) {
                    const int32_t v = q[b0 + r];  // v = 256·high + low, low in [0, 255]
                    hi[at[r]] = static_cast<int8_t>(v >> 8);
                    lo[at[r]] = static_cast<uint8_t>(v & 255);
                }
            } else {
                int16_t* out = buffers.x16.data() + base + b0;
                for (int64_t r = 0; r < n; ++r) out[at[r]] = static_cast<int16_t>(q[b0 + r]);
            }
        }
    }
}

std::atomic<int64_t> gemmRowsOverride{0};

}  // namespace

void storeByteActs(const int32_t* q, int64_t k0, int64_t k1, int8_t* out, Isa isa) {
    if (isa != Isa::reference) k0 = storeByteActBlocksAvx2(q, k0, k1, out);
    for (int64_t k = k0; k < k1; ++k) out[byteActPosition(k)] = static_cast<int8_t>(q[k]);
}

bool lowBitByteActivations(Isa isa, int bits) {
    static const bool vnni = __builtin_cpu_supports("avx512vnni");
    return bits == 4 && isaSupported(isa) && (isa == Isa::avx2 || (isa == Isa::avx512 && vnni));
}

bool lowBitRoundReference(const float* x, int64_t K, int gs, float levels, int32_t* q, float* steps, float* errs) {
    for (int64_t g = 0; g < K / gs; ++g) {
        const float* xr = x + g * gs;
        float amax = 0.0f;
        for (int64_t k = 0; k < gs; ++k) {
            if (std::isnan(xr[k])) return false;
            amax = std::max(amax, std::fabs(xr[k]));
        }
        // A non-finite activation has no integer form, nor has a group too small for a step whose inverse
        // is finite (below about 1e-34).
        if (!std::isfinite(amax)) return false;
        const float step = amax > 0.0f ? amax / levels : 0.0f;
        const float inv = step > 0.0f ? 1.0f / step : 0.0f;
        if (amax > 0.0f && !(step > 0.0f && std::isfinite(inv))) return false;
        steps[g] = step;
        float err = 0.0f;
        for (int64_t k = 0; k < gs; ++k) {
            // Round to nearest (even), as lrintf: the instruction itself instead of a library call.
            const int v = _mm_cvtss_si32(_mm_set_ss(std::clamp(xr[k] * inv, -levels, levels)));
            q[g * gs + k] = v;
            err += xr[k] - step * static_cast<float>(v);
        }
        if (errs) errs[g] = err;
    }
    return true;
}

void groupSumsReference(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums) {
    const int64_t G = K / gs;
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            float acc = 0.0f;
            const float* xr = x + m * ldx + g * gs;
            for (int64_t k = 0; k < gs; ++k) acc += xr[k];
            sums[m * G + g] = acc;
        }
}

GroupSumsFn groupSumsFor(Isa isa) { return isa == Isa::reference ? groupSumsReference : groupSumsAvx2; }

void lutTablesReference(const int32_t* q, int64_t K, uint8_t* out) {
    const int64_t Kp = (K + kLutChunk - 1) / kLutChunk * kLutChunk;
    std::fill(out, out + Kp * 8, uint8_t{0});
    for (int64_t e = 0; e < K; e += 4) {
        int32_t t[16];
        t[0] = 0;
        for (int i = 1; i < 16; ++i) t[i] = t[i & (i - 1)] + q[e + __builtin_ctz(static_cast<unsigned>(i))];
        uint8_t* base = out + lutEntryOffset(e);
        for (int i = 0; i < 16; ++i) {
            base[i] = static_cast<uint8_t>(t[i] & 255);
            base[32 + i] = static_cast<uint8_t>((t[i] >> 8) & 255);
        }
    }
}

uint8_t* lutScratch(size_t bytes) {
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < bytes + 64) scratch.resize(bytes + 64);
    const auto at = reinterpret_cast<uintptr_t>(scratch.data());
    return scratch.data() + ((64 - at % 64) % 64);  // cache-line aligned
}

uint8_t* LowBitBuffers::lutSlice(size_t bytes) {
    const size_t need = (bytes + 63) / 64 * 64;
    // Tables of many rows (a short prompt) are prepared over the pool anyway: one slice. Otherwise sixteen
    // slices within 2 MiB (at least four): by then the other cores' caches have let go of a slice's lines.
    const size_t slots = turns && need <= (size_t{256} << 10) ? std::clamp<size_t>((size_t{2} << 20) / need, 4, 16) : 1;
    if (lutRing.size() < slots * need + 64) {
        lutRing.assign(slots * need + 64, 0);
        lutAt = 0;
    }
    const size_t lead = (64 - reinterpret_cast<uintptr_t>(lutRing.data()) % 64) % 64;  // cache-line aligned
    if (lead + lutAt + need > lutRing.size()) lutAt = 0;
    uint8_t* slice = lutRing.data() + lead + lutAt;
    lutAt += need;
    return slice;
}

void LowBitBuffers::rotate() {
    if (!turns) return;
    std::swap(x8, x8Spare[turn]);
    std::swap(x8lo, x8loSpare[turn]);
    std::swap(x16, x16Spare[turn]);
    turn = (turn + 1) % 3;
}

// Activations from which prepareLowBit spreads its pieces over the pool.
constexpr int64_t kParallelPrepare = 8192;

// Activations per piece of a row outside the tables: whole groups and whole blocks of every layout.
constexpr int64_t kLowBitPiece = 512;

namespace {

// Sizes a reused buffer to hold at least n elements. What a plan reads is written first (or zeroed where it
// is padding), so a buffer left longer by a wider input keeps its memory instead of being cut and zeroed
// again when the next wide one comes (the products of a layer alternate between widths).
template <class V>
void atLeast(V& v, int64_t n) {
    if (v.size() < static_cast<size_t>(n)) v.resize(static_cast<size_t>(n));
}

}  // namespace

LowBitPlan planLowBit(int64_t M, int64_t K, int bits, int gs, const float* sums, LowBitBuffers& buffers, Isa isa) {
    LowBitPlan plan;
    LowBitInput& in = plan.in;
    in.bits = bits;
    in.M = M;
    in.sums = sums;
    plan.K = K;
    plan.gs = gs;
    const int64_t G = K / gs;
    if (lutFormat(bits, gs)) {
        const int64_t Kp = (K + kLutChunk - 1) / kLutChunk * kLutChunk;
        in.lutStride = Kp * 8;
        in.lutGroups = Kp / gs;
        plan.lut = buffers.lutSlice(static_cast<size_t>(M * in.lutStride));
        // The groups of a zero-padded last chunk keep step 0.
        buffers.steps.assign(static_cast<size_t>(M * in.lutGroups), 0.0f);
        in.lut = plan.lut;
        in.lutWords = isa == Isa::avx512;
        in.steps = buffers.steps.data();
        // Groups round on their own and tables cover four activations, so each chunk of 256 (whole groups) is
        // a piece. Prepared serially, the rows of a 4-row product of K = 4096 took a sixth of it.
        plan.pieceElems = kLutChunk;
    } else {
        const bool bytes = bits <= 2, byteActs = lowBitByteActivations(isa, bits);
        buffers.rotate();
        // Each piece writes whole blocks of the layout; only the padding of a row's last block needs zeros.
        auto size = [&](auto& v, int64_t blockElems) {
            in.stride = (K + blockElems - 1) / blockElems * blockElems;
            atLeast(v, M * in.stride);
            const int64_t tail = K / blockElems * blockElems;
            for (int64_t m = 0; m < M && tail < in.stride; ++m)
                std::fill(v.begin() + m * in.stride + tail, v.begin() + (m + 1) * in.stride, 0);
        };
        if (byteActs) {
            size(buffers.x8, kByteActBlock);
        } else if (bytes) {
            size(buffers.x8, kLowBitBlockBytes * (8 / bits));
            size(buffers.x8lo, kLowBitBlockBytes * (8 / bits));
        } else if (wide(bits)) {
            size(buffers.x16, kLowBitBlockBytes * 8 / bits);
        } else {
            in.stride = K;
            atLeast(buffers.x16, M * K);
        }
        if (wide(bits)) atLeast(buffers.errs, M * G);
        atLeast(buffers.steps, M * G);
        in.byteActivations = byteActs;
        in.x8 = bytes || byteActs ? buffers.x8.data() : nullptr;
        in.x8lo = bytes ? buffers.x8lo.data() : nullptr;
        in.x16 = bytes || byteActs ? nullptr : buffers.x16.data();
        in.steps = buffers.steps.data();
        in.errs = wide(bits) ? buffers.errs.data() : nullptr;
        plan.pieceElems = kLowBitPiece % gs != 0 ? K : kLowBitPiece;
    }
    plan.pieceElems = std::min(plan.pieceElems, K);
    plan.piecesPerRow = plan.pieceElems > 0 ? (K + plan.pieceElems - 1) / plan.pieceElems : 0;
    plan.pieces = M * plan.piecesPerRow;
    return plan;
}

bool prepareLowBitPiece(const LowBitPlan& plan, const float* x, int64_t ldx, int64_t piece, float* sums,
                        LowBitBuffers& buffers, Isa isa) {
    const LowBitInput& in = plan.in;
    const int64_t K = plan.K, gs = plan.gs, G = K / gs;
    const int64_t m = piece / plan.piecesPerRow, k0 = piece % plan.piecesPerRow * plan.pieceElems;
    const int64_t n = std::min(plan.pieceElems, K - k0);
    const float* xr = x + m * ldx + k0;
    if (sums) groupSumsFor(isa)(xr, 1, ldx, n, static_cast<int>(gs), sums + m * G + k0 / gs);
    // Every variant rounds to the same integers; the vector one needs AVX2, which AVX-512 machines have.
    const LowBitRoundFn round = isa == Isa::reference ? lowBitRoundReference : lowBitRoundAvx2;
    // The piece's integers, read back only by this thread, stay in a buffer of its own: in one shared by the
    // product, each piece wrote lines that the last product's pieces had left on other cores.
    thread_local std::vector<int32_t> own;
    if (own.size() < static_cast<size_t>(K)) own.resize(static_cast<size_t>(K));
    if (plan.lut) {
        const LutTablesFn tables = isa == Isa::reference ? lutTablesReference
                                   : isa == Isa::avx512  ? lutWordTablesAvx2
                                                         : lutTablesAvx2;
        int32_t* q = own.data();  // the piece's n integers
        if (!round(xr, n, static_cast<int>(gs), lutLevels(gs), q, buffers.steps.data() + m * in.lutGroups + k0 / gs,
                   nullptr))
            return false;
        tables(q, n, plan.lut + m * in.lutStride + k0 / kLutChunk * kLutChunkBytes);
        return true;
    }
    // Indexed as the row (the layouts place element k by k); this piece writes and reads [k0, k0 + n).
    int32_t* q = own.data();
    float* errs = wide(in.bits) ? buffers.errs.data() + m * G + k0 / gs : nullptr;
    const float levels = in.byteActivations ? 127.0f : 32767.0f;
    if (!round(xr, n, static_cast<int>(gs), levels, q + k0, buffers.steps.data() + m * G + k0 / gs, errs)) return false;
    const int64_t base = m * in.stride;
    if (in.byteActivations) {
        storeByteActs(q, k0, k0 + n, buffers.x8.data() + base, isa);
        return true;
    }
    switch (in.bits) {
        case 1:
            storeRow<1>(q, k0, k0 + n, base, buffers, isa);
            break;
        case 2:
            storeRow<2>(q, k0, k0 + n, base, buffers, isa);
            break;
        case 3:
            storeRow<3>(q, k0, k0 + n, base, buffers, isa);
            break;
        case 4:
            storeRow<4>(q, k0, k0 + n, base, buffers, isa);
            break;
        default:
            storeRow<8>(q, k0, k0 + n, base, buffers, isa);
            break;
    }
    return true;
}

LowBitInput prepareLowBit(const float* x, int64_t M, int64_t ldx, int64_t K, int bits, int gs, const float* sums,
                          LowBitBuffers& buffers, Isa isa) {
    const LowBitPlan plan = planLowBit(M, K, bits, gs, sums, buffers, isa);
    std::atomic<bool> ok{true};
    auto piece = [&](int64_t p) {
        if (!prepareLowBitPiece(plan, x, ldx, p, nullptr, buffers, isa)) ok.store(false, std::memory_order_relaxed);
    };
    if (M * K >= kParallelPrepare) {
        parallelFor(plan.pieces, piece);
    } else {
        // On one thread, a row at a time: piece by piece, a 1-bit row of 2048 or 6144 took 1.03-1.09 of the time.
        LowBitPlan rows = plan;
        rows.pieceElems = K;
        rows.piecesPerRow = 1;
        rows.pieces = M;
        for (int64_t m = 0; m < M; ++m)
            if (!prepareLowBitPiece(rows, x, ldx, m, nullptr, buffers, isa)) ok.store(false, std::memory_order_relaxed);
    }
    return ok.load(std::memory_order_relaxed) ? plan.in : LowBitInput{};
}

namespace {

// The table product, entry by entry: each four weight bits index their table.
void lutRowsReference(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs;
    for (int64_t n = n0; n < n1; ++n)
        for (int64_t m = 0; m < in.M; ++m) {
            float acc = 0.0f, bias = 0.0f;
            for (int64_t g = 0; g < G; ++g) {
                int64_t isum = 0;
                for (int64_t e = g * gs; e < (g + 1) * gs; e += 4) {
                    unsigned i = 0;
                    for (int b = 0; b < 4; ++b) i |= quantCode(w, n, e + b) << b;
                    isum += lutTableEntry(in, m, e, i);
                }
                acc += groupScale(w, n, g) * in.steps[m * in.lutGroups + g] * static_cast<float>(isum);
                bias += groupBias(w, n, g) * in.sums[m * G + g];
            }
            y[m * ldy + n] = acc + bias;
        }
}

}  // namespace

void lowBitRowsReference(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    if (in.lut) return lutRowsReference(in, w, n0, n1, y, ldy);
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs;
    const float centre = in.errs ? static_cast<float>(1 << (in.bits - 1)) : 0.0f;
    for (int64_t n = n0; n < n1; ++n)
        for (int64_t m = 0; m < in.M; ++m) {
            float acc = 0.0f, bias = 0.0f;
            for (int64_t g = 0; g < G; ++g) {
                int64_t isum = 0;
                for (int64_t k = g * gs; k < (g + 1) * gs; ++k) {
                    const int64_t at =
                        m * in.stride + (in.byteActivations ? byteActPosition(k) : xPosition(k, in.bits));
                    const int64_t q = in.byteActivations ? int64_t{in.x8[at]}
                                      : in.bits <= 2     ? 256 * int64_t{in.x8[at]} + in.x8lo[at]
                                                         : in.x16[at];
                    isum += static_cast<int64_t>(quantCode(w, n, k)) * q;
                }
                acc += groupScale(w, n, g) * in.steps[m * G + g] * static_cast<float>(isum);
                bias += groupBias(w, n, g) * in.sums[m * G + g];
                if (in.errs) bias += centre * groupScale(w, n, g) * in.errs[m * G + g];
            }
            y[m * ldy + n] = acc + bias;
        }
}

LowBitRowsFn lowBitRowsFor(Isa isa) {
    if (!isaSupported(isa))
        throw brevon::Error(brevon::ErrorKind::internal,
                            std::string("low-bit product: the ") + isaName(isa) + " kernels are not supported here");
    switch (isa) {
        case Isa::avx2:
            return lowBitRowsAvx2;
        case Isa::avx512:
            return lowBitRowsAvx512;
        case Isa::reference:
            break;
    }
    return lowBitRowsReference;
}

int64_t gemmRowsFor(int bits, Isa isa) {
    if (const int64_t forced = gemmRowsOverride.load(std::memory_order_relaxed); forced > 0) return forced;
    // Measured (bench_kernels BM_QuantizedRows, 4096 × 4096, 8 threads). 1-bit tables in blocks of 32 rows
    // (AVX-512) against the int16 tiles: 64 rows 1.18-1.25 vs 1.52-1.61 ms, 96 rows 1.63-1.82 vs 2.19-2.33,
    // 128 level (2.66-2.71 vs 2.75-2.77), 256 behind. In blocks of 16, as AVX2 machines run them (measured
    // on the same machine), the tables stayed ahead up to about 56 rows (48: 1.33-1.40 vs 1.67-1.94 ms; 64:
    // 2.1 vs 1.8). On an AVX2-only machine (Zen 2), with the weights in their block layout, the tables were
    // ahead far longer: 64 rows 2.6 vs 5.2-6.3 ms, 128 rows 6.9 vs 9.8-10.9, 256 level; without the layout
    // they are about 1.2 times slower, still ahead at 128.
    if (bits == 1) return 128;
    // 2, 3 and 8 bits, whose rows round their activations to int16 steps as the tiles do: at 2 and 8 threads
    // (Zen 4), the first row count where the tiles are not slower. AVX-512, rows ÷ tiles: 2 bits 0.31-0.39 at
    // 16 rows, 0.65-0.85 at 64, 0.72-1.23 at 80; 3 bits 0.28-0.33 at 16, 0.52-0.72 at 64, 0.99-1.29 at 96; 8
    // bits 0.57-0.64 at 16, 0.94-0.97 at 24, 1.11-1.16 at 28. The AVX2 variant on the same machine: 2 bits
    // 0.91-0.97 at 96, 1.02-1.07 at 128; 3 bits 0.41-0.69 at 32, 0.76-1.21 at 64; 8 bits 0.86-0.93 at 24,
    // 0.96-1.23 at 32. 4-bit rows round their activations to bytes (lowBitByteActivations): though they are
    // faster (0.31-0.40 of the tiles at 16 rows, AVX-512), prompts and training batches of 16 rows or more
    // keep the tiles' finer steps, as do other widths.
    switch (bits) {
        case 2:
            return isa == Isa::avx512 ? 72 : 96;
        case 3:
            return isa == Isa::avx512 ? 80 : 48;
        case 8:
            return 28;
        default:
            return 16;
    }
}

void setGemmRowsOverride(int64_t rows) { gemmRowsOverride.store(std::max<int64_t>(rows, 0)); }

}  // namespace tensor::kernels::internal

namespace tensor::kernels {

size_t lutLayoutBytes(const QMatrix& w, Isa isa) {
    if (isa == Isa::avx512 && w.format.mode == QuantMode::affine && w.format.bits == 4) {
        // The 4-bit product that reads it needs VNNI, and its scales in block order (bfloat16 ones).
        const int64_t gs = w.format.groupSize;
        if (!internal::lowBitByteActivations(isa, 4) || w.scaleType != Elem::bf16 ||
            (gs != 32 && gs != 64 && gs != 128) || w.rows <= 0 || w.rows % 32 != 0 || w.cols <= 0 || w.cols % gs != 0)
            return 0;
        return static_cast<size_t>(w.rows * w.cols / 2);
    }
    if ((isa != Isa::avx2 && isa != Isa::avx512) || w.format.mode != QuantMode::affine ||
        !internal::lutFormat(w.format.bits, w.format.groupSize))
        return 0;
    const int64_t block = isa == Isa::avx512 ? 32 : 16;
    if (w.rows <= 0 || w.rows % block != 0 || w.cols <= 0 || w.cols % internal::kLutChunk != 0) return 0;
    return static_cast<size_t>(w.rows * w.cols / 8);
}

size_t lutScalesBytes(const QMatrix& w, Isa isa) {
    if (lutLayoutBytes(w, isa) == 0 || w.scaleType != Elem::bf16) return 0;
    return static_cast<size_t>(w.rows * w.groupsPerRow()) * sizeof(uint16_t);
}

namespace {

// Row-major factors of w (one per row and group) in the block order of the table products of `isa`.
void writeBlockOrder(const QMatrix& w, const uint16_t* factors, uint16_t* out, Isa isa) {
    const int64_t G = w.groupsPerRow();
    const int64_t block = isa == Isa::avx512 ? 32 : 16;
    parallelFor(w.rows / block, [&](int64_t b) {
        for (int64_t r = 0; r < block; ++r)
            for (int64_t g = 0; g < G; ++g)
                out[internal::lutScaleOffset(block, b * block + r, g, G)] = factors[(b * block + r) * G + g];
    });
}

}  // namespace

void writeLutScales(const QMatrix& w, uint16_t* out, Isa isa) {
    writeBlockOrder(w, static_cast<const uint16_t*>(w.scales), out, isa);
}

size_t lutBiasesBytes(const QMatrix& w, Isa isa) { return isa == Isa::avx512 && w.biases ? lutScalesBytes(w, isa) : 0; }

void writeLutBiases(const QMatrix& w, uint16_t* out, Isa isa) {
    writeBlockOrder(w, static_cast<const uint16_t*>(w.biases), out, isa);
}

void writeLutLayout(const QMatrix& w, uint8_t* out, Isa isa) {
    if (w.format.bits == 4) {
        // Each dword column of 32 rows side by side; only AVX-512 machines have a use for it (lutLayoutBytes).
        const int64_t D = w.cols / 8;
        parallelFor(w.rows / 32,
                    [&](int64_t b) { internal::nibbleLayoutAvx512(w.packed, D, b, reinterpret_cast<uint32_t*>(out)); });
        return;
    }
    const int64_t rowBytes = w.cols / 8, chunks = w.cols / internal::kLutChunk;
    const auto* packed = reinterpret_cast<const uint8_t*>(w.packed);
    if (isa == Isa::avx512) {
        // Each row's two bytes of every 16 columns, 32 rows side by side.
        parallelFor(w.rows / 32, [&](int64_t b) {
            auto* o = reinterpret_cast<uint16_t*>(out + b * 32 * rowBytes);
            for (int64_t r = 0; r < 32; ++r) {
                const uint8_t* row = packed + (b * 32 + r) * rowBytes;
                for (int64_t c = 0; c < rowBytes / 2; ++c)
                    o[c * 32 + r] = static_cast<uint16_t>(row[2 * c] | (row[2 * c + 1] << 8));
            }
        });
        return;
    }
    const bool vector = isaSupported(Isa::avx2);
    parallelFor(w.rows / 16, [&](int64_t b) {
        if (vector) return internal::lutLayoutAvx2(packed, rowBytes, b, b + 1, out);
        for (int64_t c = 0; c < chunks; ++c) {
            uint8_t* o = out + (b * chunks + c) * 512;
            const uint8_t* in = packed + b * 16 * rowBytes + c * 32;
            for (int64_t r = 0; r < 16; ++r)
                for (int64_t k = 0; k < 32; ++k) o[internal::lutLayoutOffset(r, k)] = in[r * rowBytes + k];
        }
    });
}

}  // namespace tensor::kernels
