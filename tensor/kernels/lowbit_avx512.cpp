// AVX-512 (F, BW) form of the low-bit integer products (internal/lowbit.h). Compiled for those instruction
// sets (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include <immintrin.h>

#include <vector>

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/lowbit.h"

namespace tensor::kernels::internal {
namespace {

// Byte shuffles and multipliers that move 3-bit code e of a 12-byte chunk into 16-bit lane e: the lane
// takes the two bytes holding bits 3e..3e+2, and a multiply by 2^(7 − 3e mod 8) puts them at bits 7..9.
struct Bit3Table {
    int8_t shuffle[64];
    int16_t mul[32];
    constexpr Bit3Table() : shuffle{}, mul{} {
        for (int e = 0; e < 32; ++e) {
            // Each 128-bit lane shuffles its own copy of the 16 loaded bytes.
            const int lo = 3 * e / 8, lane = e / 8;
            shuffle[16 * lane + 2 * (e % 8)] = static_cast<int8_t>(lo);
            shuffle[16 * lane + 2 * (e % 8) + 1] = static_cast<int8_t>(lo + 1);
            mul[e] = static_cast<int16_t>(1 << (7 - (3 * e) % 8));
        }
    }
};
constexpr Bit3Table kBit3{};

// Rows r[0..15] of 16 floats, transposed in place: r[i] gets element i of every row.
inline void transpose16(__m512* r) {
    __m512 t[16], u[16];
    for (int i = 0; i < 8; ++i) {
        t[2 * i] = _mm512_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm512_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    // Per 128-bit lane L: u[4k + j] holds element 4L + j of rows 4k..4k + 3.
    for (int k = 0; k < 4; ++k) {
        const __m512 a = t[4 * k], b = t[4 * k + 1], c = t[4 * k + 2], d = t[4 * k + 3];
        u[4 * k] = _mm512_shuffle_ps(a, c, 0x44);
        u[4 * k + 1] = _mm512_shuffle_ps(a, c, 0xEE);
        u[4 * k + 2] = _mm512_shuffle_ps(b, d, 0x44);
        u[4 * k + 3] = _mm512_shuffle_ps(b, d, 0xEE);
    }
    // Lanes of rows 0-3 and 4-7 (8-11, 12-15) joined, even lanes then odd, and again.
    for (int j = 0; j < 4; ++j) {
        const __m512 e0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0x88), o0 = _mm512_shuffle_f32x4(u[j], u[4 + j], 0xDD);
        const __m512 e1 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0x88);
        const __m512 o1 = _mm512_shuffle_f32x4(u[8 + j], u[12 + j], 0xDD);
        r[j] = _mm512_shuffle_f32x4(e0, e1, 0x88);
        r[8 + j] = _mm512_shuffle_f32x4(e0, e1, 0xDD);
        r[4 + j] = _mm512_shuffle_f32x4(o0, o1, 0x88);
        r[12 + j] = _mm512_shuffle_f32x4(o0, o1, 0xDD);
    }
}

inline __m512 loadBf16x16(const uint16_t* p) {
    return _mm512_castsi512_ps(
        _mm512_slli_epi32(_mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))), 16));
}

// lutFactorsAvx2 sixteen groups at a time (one 16 x 16 transpose instead of four of 8 x 8).
void lutFactors512(const void* src, Elem type, int64_t nb, int64_t nr, int64_t G, int64_t LG, float* out) {
    if (type != Elem::bf16 || nr != 16 || G < 16) return lutFactorsAvx2(src, type, nb, nr, G, LG, out);
    const uint16_t* p = static_cast<const uint16_t*>(src) + nb * G;
    int64_t g0 = 0;
    for (; g0 + 16 <= G; g0 += 16) {
        __m512 r[16];
        for (int i = 0; i < 16; ++i) r[i] = loadBf16x16(p + i * G + g0);
        transpose16(r);
        for (int i = 0; i < 16; ++i) _mm512_store_ps(out + (g0 + i) * 16, r[i]);
    }
    for (int64_t g = g0; g < LG; ++g)
        for (int64_t r = 0; r < 16; ++r) out[g * 16 + r] = g < G ? codec::factorAt(src, type, (nb + r) * G + g) : 0.0f;
}

// lutBiasesAvx2 with sixteen groups a vector and the sums of sixteen rows reduced together.
void lutBiases512(const QMatrix& w, int64_t nb, int64_t nr, int64_t G, const float* sums, float* a) {
    if (w.scaleType != Elem::bf16 || G % 16 != 0) return lutBiasesAvx2(w, nb, nr, G, sums, a);
    const uint16_t* bi = static_cast<const uint16_t*>(w.biases);
    for (int64_t r0 = 0; r0 < nr; r0 += 16) {
        const int64_t n = nr - r0 < 16 ? nr - r0 : 16;
        __m512 acc[16];
        for (int r = 0; r < 16; ++r) {
            acc[r] = _mm512_setzero_ps();
            if (r >= n) continue;
            const uint16_t* row = bi + (nb + r0 + r) * G;
            for (int64_t g = 0; g < G; g += 16)
                acc[r] = _mm512_fmadd_ps(loadBf16x16(row + g), _mm512_loadu_ps(sums + g), acc[r]);
        }
        transpose16(acc);
        __m512 total = acc[0];
        for (int i = 1; i < 16; ++i) total = _mm512_add_ps(total, acc[i]);
        const __mmask16 keep = static_cast<__mmask16>((1u << n) - 1);
        float* out = a + r0;
        _mm512_mask_storeu_ps(out, keep, _mm512_add_ps(_mm512_maskz_loadu_ps(keep, out), total));
    }
}

struct V {
    using F = __m512;
    using B = __m512i;
    static constexpr int VB = 64;
    static constexpr int NF = 16;

    static F zeroF() { return _mm512_setzero_ps(); }
    static B zeroB() { return _mm512_setzero_si512(); }
    static F set1F(float v) { return _mm512_set1_ps(v); }
    static F loadF(const float* p) { return _mm512_loadu_ps(p); }
    static void storeF(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F loadBf16(const uint16_t* p) {
        const B w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
    }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static __m256 to256(F v) { return _mm256_add_ps(_mm512_castps512_ps256(v), _mm512_extractf32x8_ps(v, 1)); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static float hsum(F v) { return _mm512_reduce_add_ps(v); }
    static F cvt(B v) { return _mm512_cvtepi32_ps(v); }
    static F permF(F v, B idx) { return _mm512_permutexvar_ps(idx, v); }
    static void lutFactors(const void* src, Elem type, int64_t nb, int64_t nr, int64_t G, int64_t LG, float* out) {
        lutFactors512(src, type, nb, nr, G, LG, out);
    }
    static void lutBiases(const QMatrix& w, int64_t nb, int64_t nr, int64_t G, const float* sums, float* a) {
        lutBiases512(w, nb, nr, G, sums, a);
    }

    static B loadB(const void* p) { return _mm512_loadu_si512(p); }
    static B set1_8(char v) { return _mm512_set1_epi8(v); }
    static B and_(B a, B b) { return _mm512_and_si512(a, b); }
    template <int S>
    static B srl16(B v) {
        return _mm512_srli_epi16(v, S);
    }
    static B maddubs(B u, B s) { return _mm512_maddubs_epi16(u, s); }
    static B add16(B a, B b) { return _mm512_add_epi16(a, b); }
    static B set1_16(short v) { return _mm512_set1_epi16(v); }
    static B madd16(B a, B b) { return _mm512_madd_epi16(a, b); }
    static B add32(B a, B b) { return _mm512_add_epi32(a, b); }
    // 256·hi + lo, each summed pairwise from 16-bit into 32-bit lanes.
    static B combine32(B hi, B lo) {
        return _mm512_add_epi32(_mm512_madd_epi16(hi, _mm512_set1_epi16(256)),
                                _mm512_madd_epi16(lo, _mm512_set1_epi16(1)));
    }

    // 32 codes of 3 bits (12 bytes at p, 16 readable) against int16 activations x + m·stride, into the
    // int32 lanes of isum[m].
    template <int MB>
    static void dot3(const uint8_t* p, const int16_t* x, int64_t stride, B* isum) {
        const B bytes = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const B codes = _mm512_and_si512(
            _mm512_srli_epi16(_mm512_mullo_epi16(_mm512_shuffle_epi8(bytes, loadB(kBit3.shuffle)), loadB(kBit3.mul)),
                              7),
            _mm512_set1_epi16(7));
        for (int m = 0; m < MB; ++m)
            isum[m] = _mm512_add_epi32(isum[m], _mm512_madd_epi16(codes, loadB(x + m * stride)));
    }
};

#include "tensor/kernels/internal/lowbit_body.h"

// ---- 1-bit word tables (lowbit.h) ----

// A block of 32 weight rows in the word layout (writeLutLayout for this variant): rows past nr zero.
// Row-major weights are transposed into `out` (32 · rowBytes bytes) first, eight columns at a time: 128-bit
// lane q of vector i holds row 8q + i's eight words, and an 8 x 8 transpose of words within the lanes leaves
// vector j with column j of rows 0-31 in order.
inline void lutWordBlock(const uint8_t* rows, int64_t rowBytes, int64_t nr, uint8_t* out) {
    auto* o = reinterpret_cast<uint16_t*>(out);
    const int64_t cols = rowBytes / 2;
    int64_t c0 = 0;
    for (; c0 + 8 <= cols; c0 += 8) {
        __m512i a[8];
        for (int i = 0; i < 8; ++i) {
            __m512i v = _mm512_setzero_si512();
            for (int q = 0; q < 4; ++q) {
                const int64_t r = 8 * q + i;
                if (r < nr)
                    v = _mm512_inserti32x4(
                        v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(rows + r * rowBytes + 2 * c0)), q);
            }
            a[i] = v;
        }
        __m512i t[8], u[8];
        for (int i = 0; i < 4; ++i) {
            t[2 * i] = _mm512_unpacklo_epi16(a[2 * i], a[2 * i + 1]);
            t[2 * i + 1] = _mm512_unpackhi_epi16(a[2 * i], a[2 * i + 1]);
        }
        for (int h = 0; h < 2; ++h)
            for (int i = 0; i < 2; ++i) {
                u[4 * h + 2 * i] = _mm512_unpacklo_epi32(t[4 * h + i], t[4 * h + 2 + i]);
                u[4 * h + 2 * i + 1] = _mm512_unpackhi_epi32(t[4 * h + i], t[4 * h + 2 + i]);
            }
        // u[k] (k < 4) holds columns 2k and 2k + 1 of rows 0-3 of each lane, u[4 + k] those of rows 4-7.
        for (int k = 0; k < 4; ++k) {
            _mm512_storeu_si512(o + (c0 + 2 * k) * 32, _mm512_unpacklo_epi64(u[k], u[4 + k]));
            _mm512_storeu_si512(o + (c0 + 2 * k + 1) * 32, _mm512_unpackhi_epi64(u[k], u[4 + k]));
        }
    }
    for (int64_t r = 0; r < 32; ++r) {
        const uint8_t* row = rows + r * rowBytes;
        for (int64_t c = c0; c < cols; ++c)
            o[c * 32 + r] = r < nr ? static_cast<uint16_t>(row[2 * c] | (row[2 * c + 1] << 8)) : uint16_t{0};
    }
}

// Input rows [m, m + MB) against a block of 32 weight rows in the word layout (`words`): per group, the int16
// sums of the 32 rows, scaled by the rows' scales (the copy's at ahead.laidScales, or sT: rows 0-15 at
// sT[g·16 + r], rows 16-31 LG·16 further) times the row's step, and the rows' biases (ahead.laidBiases or
// ahead.bT, in the same orders; none where both are null) times the row's sum of the group's activations,
// added to acc[m][32]. Per group, the biases' terms cost two multiply-adds a row, where a pass after the block
// took two 16 x 16 transposes a row (one thread, weights in cache, best of eight: 1.27 -> 1.16 TSC cycles a
// group and row at K = 4096 for one input row, 1.12 -> 1.01 for four; 1.55 -> 1.30 for one at K = 2048). With
// `fetch`, the next block's rows (laid out: `rowLines` lines from ahead.rows), scales and biases are fetched as
// the groups advance.
template <int GS, int MB>
void lutWordRows(const LowBitInput& in, int64_t m, const uint8_t* words, int64_t K, const float* sT, float* acc,
                 const LutAhead& ahead, bool fetch, int64_t rowLines) {
    constexpr int kCols = GS / 16;  // weight vectors (16 columns of 32 rows) per group
    const int64_t G = K / GS, LG = in.lutGroups;
    const int64_t factorLines = fetch ? (ahead.factorBytes + 63) / 64 : 0, factorsPerGroup = (factorLines + G - 1) / G;
    const int64_t aheadLines = fetch ? rowLines : 0, linesPerGroup = (aheadLines + G - 1) / G;
    const int16_t* T[MB];
    const float *st[MB], *xs[MB];
    __m512 lo[MB], hi[MB];
    for (int i = 0; i < MB; ++i) {
        T[i] = reinterpret_cast<const int16_t*>(in.lut + (m + i) * in.lutStride);
        st[i] = in.steps + (m + i) * LG;
        xs[i] = in.sums + (m + i) * G;
        lo[i] = hi[i] = _mm512_setzero_ps();
    }
    const bool biases = ahead.laidBiases || ahead.bT;
    // A column's four tables are two vectors of two: the fifth index bit picks a table, cleared for the first
    // of a vector and set for the second. Broadcast into a vector each, the tables cost a shuffle each besides
    // the permutes, on the same ports (one thread, weights in cache, best of six, TSC cycles a group and row
    // at K = 4096: one input row 1.15 -> 1.03, two 0.99 -> 0.80, four 0.96 -> 0.73; K = 1024, one row 1.45
    // -> 1.19).
    const __m512i first = _mm512_set1_epi16(~0x10), second = _mm512_set1_epi16(0x10);
    for (int64_t g = 0; g < G; ++g) {
        // The next block is fetched into the core's second-level cache, not the first: fetches into the first
        // hold its few miss buffers until they land and leave the block's own reads waiting behind them
        // (4096 x 4096 from memory, alternated in one process: 1.02-1.29x the rate at 2-8 threads, 1.2-1.37x at
        // one; the AVX2 variant, bound by its arithmetic, gains nothing).
        for (int64_t l = g * linesPerGroup; l < lbMin((g + 1) * linesPerGroup, aheadLines); ++l)
            __builtin_prefetch(ahead.rows + 64 * l, 0, 2);
        // Without them the next block's first groups waited on its scales and biases (a third of the bytes).
        for (int64_t l = g * factorsPerGroup; l < lbMin((g + 1) * factorsPerGroup, factorLines); ++l) {
            __builtin_prefetch(ahead.scales + 64 * l, 0, 2);
            if (ahead.biases) __builtin_prefetch(ahead.biases + 64 * l, 0, 2);
        }
        __m512i sum[MB];
        for (int i = 0; i < MB; ++i) sum[i] = _mm512_setzero_si512();
#pragma GCC unroll 8
        for (int c = 0; c < kCols; ++c) {
            const int64_t col = g * kCols + c;
            __m512i v0 = _mm512_loadu_si512(words + col * 64);
            // Loaded once: left to the compiler, each shift read the vector from memory again, and the loads
            // held up the table lookups (one thread: 1.06-1.16x as fast with the one load).
            __asm__("" : "+v"(v0));
            const __m512i u0 = _mm512_and_si512(v0, first), u1 = _mm512_or_si512(_mm512_srli_epi16(v0, 4), second);
            const __m512i u2 = _mm512_and_si512(_mm512_srli_epi16(v0, 8), first);
            const __m512i u3 = _mm512_or_si512(_mm512_srli_epi16(v0, 12), second);
            for (int i = 0; i < MB; ++i) {
                const int16_t* t = T[i] + col * 64;  // the column's four tables
                const __m512i t01 = _mm512_loadu_si512(t), t23 = _mm512_loadu_si512(t + 32);
                const __m512i a =
                    _mm512_add_epi16(_mm512_permutexvar_epi16(u0, t01), _mm512_permutexvar_epi16(u1, t01));
                const __m512i b =
                    _mm512_add_epi16(_mm512_permutexvar_epi16(u2, t23), _mm512_permutexvar_epi16(u3, t23));
                sum[i] = _mm512_add_epi16(sum[i], _mm512_add_epi16(a, b));
                // With three or four input rows each column joins the sums before the next: left to it, GCC
                // regrouped a group's additions and held every lookup of its columns at once, 24 of them
                // spilled to the stack and read back per group of four rows (one thread, weights in cache, four
                // rows: 0.81-0.89 of the time; three: level; with two the regrouping spills nothing and is 5%
                // faster).
                if constexpr (MB >= 3) __asm__("" : "+v"(sum[i]));
            }
        }
        __m512 s0, s1;
        if (ahead.laidScales) {
            s0 = loadBf16x16(ahead.laidScales + g * 32);
            s1 = loadBf16x16(ahead.laidScales + g * 32 + 16);
        } else {
            s0 = _mm512_load_ps(sT + g * 16), s1 = _mm512_load_ps(sT + (LG + g) * 16);
        }
        for (int i = 0; i < MB; ++i) {
            const __m512 f = _mm512_set1_ps(st[i][g]);
            const __m512 a = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(sum[i])));
            const __m512 b = _mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(sum[i], 1)));
            lo[i] = _mm512_fmadd_ps(a, _mm512_mul_ps(s0, f), lo[i]);
            hi[i] = _mm512_fmadd_ps(b, _mm512_mul_ps(s1, f), hi[i]);
        }
        if (biases) {
            __m512 b0, b1;
            if (ahead.laidBiases) {
                b0 = loadBf16x16(ahead.laidBiases + g * 32);
                b1 = loadBf16x16(ahead.laidBiases + g * 32 + 16);
            } else {
                b0 = _mm512_load_ps(ahead.bT + g * 16), b1 = _mm512_load_ps(ahead.bT + (LG + g) * 16);
            }
            for (int i = 0; i < MB; ++i) {
                const __m512 x = _mm512_set1_ps(xs[i][g]);
                lo[i] = _mm512_fmadd_ps(b0, x, lo[i]);
                hi[i] = _mm512_fmadd_ps(b1, x, hi[i]);
            }
        }
    }
    for (int i = 0; i < MB; ++i) {
        float* a = acc + i * 32;
        _mm512_storeu_ps(a, _mm512_add_ps(_mm512_loadu_ps(a), lo[i]));
        _mm512_storeu_ps(a + 16, _mm512_add_ps(_mm512_loadu_ps(a + 16), hi[i]));
    }
}

// Input rows [m0, m1) (at most 16) of a block of 32 weight rows at `rows` (nr of them exist), up to four input
// rows a pass so that each weight vector serves them all. Laid out, the block is read where it lies (whole:
// its rows past nr are computed and left unstored); row-major, it is transposed first.
struct LutBlock {
    static constexpr int64_t kRows = 32;
    static constexpr bool kReadsLayout = true;
    static constexpr bool kWords = true;
    static constexpr bool kFoldsBiases = true;
    template <int GS>
    static void run(const LowBitInput& in, const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t K,
                    const float* sT, int64_t m0, int64_t m1, float* acc, const LutAhead& ahead, bool laidOut) {
        const uint8_t* words = rows;
        if (!laidOut) {
            // Its own buffer: lutScratch holds sT.
            thread_local std::vector<uint8_t> block;
            if (block.size() < static_cast<size_t>(32 * rowBytes)) block.resize(static_cast<size_t>(32 * rowBytes));
            lutWordBlock(rows, rowBytes, nr, block.data());
            words = block.data();
        }
        // The next block's data, fetched once, by the first pass of the first input rows; laid out, its rows
        // are one run of lines.
        const int64_t rowLines = laidOut ? (ahead.rowCount * rowBytes + 63) / 64 : 0;
        int64_t m = m0;
        for (; m + 4 <= m1; m += 4)
            lutWordRows<GS, 4>(in, m, words, K, sT, acc + (m - m0) * 32, ahead, m == 0, rowLines);
        const int64_t left = m1 - m;
        float* a = acc + (m - m0) * 32;
        if (left == 3) lutWordRows<GS, 3>(in, m, words, K, sT, a, ahead, m == 0, rowLines);
        if (left == 2) lutWordRows<GS, 2>(in, m, words, K, sT, a, ahead, m == 0, rowLines);
        if (left == 1) lutWordRows<GS, 1>(in, m, words, K, sT, a, ahead, m == 0, rowLines);
    }
};

// ---- 4 bits against byte activations (lowbit.h), where the CPU has VNNI ----
// Only these functions use VNNI; they run only where lowBitByteActivations found it.
#define BREVON_BYTE_ACT_TARGET __attribute__((target("avx512vnni,avx512vl")))

// Byte dot products summed straight into 32-bit lanes: nothing to widen but the conversion.
struct VnniDot {
    BREVON_BYTE_ACT_TARGET static __m256i add(__m256i p, __m256i even, __m256i odd, const int8_t* xs) {
        p = _mm256_dpbusd_epi32(p, even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs)));
        return _mm256_dpbusd_epi32(p, odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + 32)));
    }
    BREVON_BYTE_ACT_TARGET static __m256 widen(__m256i p) { return _mm256_cvtepi32_ps(p); }
};

#include "tensor/kernels/internal/lowbit_byte_body.h"

// ---- 4 bits in the block layout (writeLutLayout), against byte activations with VNNI ----

// Bytes of a block's weights fetched ahead of the groups being read: the next groups of the block, or the
// next block's first (blocks follow one another, as a thread's rows do).
constexpr int64_t kNibbleAhead = 4096;

// Input rows [m, m + MB) against one block of 32 weight rows laid out as 32 rows' dword c side by side
// (`words`), per group the 32 rows' integer sums in the 32-bit lanes of two vectors, so nothing is reduced
// across lanes. A dword of each row holds 8 codes, its low nibbles elements 8c' + 0, 2, 4, 6 and its high
// ones 8c' + 1, 3, 5, 7 of the row's 64-element block (c' = c mod 8): in the byte activations' layout, the
// four bytes at 4c' and at 32 + 4c' of the block. So the low nibbles multiply one broadcast dword and the
// high nibbles, masked in place (16 times their codes, summed apart and shifted back exactly), the other.
// Scales and biases in block order (32 rows a group) scale each group's sums; the groups' activation steps,
// sums and rounding errors are the input's. Adds to nothing: stores the block's 32 outputs of each row.
template <int GS, int MB>
BREVON_BYTE_ACT_TARGET void nibbleBlock(const LowBitInput& in, int64_t m, const uint32_t* words, const uint16_t* scales,
                                        const uint16_t* biases, int64_t K, bool fetch, float* y, int64_t ldy) {
    constexpr int kCols = GS / 8;  // dword columns a group
    // One input row: two sets of partial sums, alternate columns, so that a group's products are not one
    // chain per set (each waits for the one before).
    constexpr int NP = MB == 1 ? 2 : 1;
    const int64_t G = K / GS;
    const __m512i low = _mm512_set1_epi8(0x0F), high = _mm512_set1_epi8(static_cast<char>(0xF0));
    const int8_t* x[MB];
    __m512 r0[MB], r1[MB];
#pragma GCC unroll 4
    for (int i = 0; i < MB; ++i) {
        x[i] = in.x8 + (m + i) * in.stride;
        r0[i] = r1[i] = _mm512_setzero_ps();
    }
    const int64_t fetchLines = fetch ? GS * 32 / 2 / 64 : 0;  // a group's lines of weights
    for (int64_t g = 0; g < G; ++g) {
        const uint32_t* wg = words + g * kCols * 32;
        for (int64_t l = 0; l < fetchLines; ++l)
            __builtin_prefetch(reinterpret_cast<const char*>(wg) + kNibbleAhead + 64 * l, 0, 2);
        if (fetch) {
            __builtin_prefetch(scales + (g + 16) * 32, 0, 2);
            if (biases) __builtin_prefetch(biases + (g + 16) * 32, 0, 2);
        }
        __m512i a0[NP][MB], a1[NP][MB], b0[NP][MB], b1[NP][MB];
#pragma GCC unroll 2
        for (int p = 0; p < NP; ++p)
#pragma GCC unroll 4
            for (int i = 0; i < MB; ++i) a0[p][i] = a1[p][i] = b0[p][i] = b1[p][i] = _mm512_setzero_si512();
#pragma GCC unroll 16
        for (int c = 0; c < kCols; ++c) {
            __m512i v0 = _mm512_loadu_si512(wg + c * 32), v1 = _mm512_loadu_si512(wg + c * 32 + 16);
            // Loaded once: left to the compiler, each mask read the vector from memory again.
            __asm__("" : "+v"(v0), "+v"(v1));
            const __m512i l0 = _mm512_and_si512(v0, low), l1 = _mm512_and_si512(v1, low);
            const __m512i h0 = _mm512_and_si512(v0, high), h1 = _mm512_and_si512(v1, high);
            // Column c of the group: elements e..e + 7 of the row, dword e mod 64 / 8 of their block.
            const int64_t e = g * GS + c * 8, at = e / 64 * 64 + 4 * (e % 64 / 8);
            const int p = c % NP;
#pragma GCC unroll 4
            for (int i = 0; i < MB; ++i) {
                const __m512i xl = _mm512_set1_epi32(*reinterpret_cast<const int32_t*>(x[i] + at));
                const __m512i xh = _mm512_set1_epi32(*reinterpret_cast<const int32_t*>(x[i] + at + 32));
                a0[p][i] = _mm512_dpbusd_epi32(a0[p][i], l0, xl);
                a1[p][i] = _mm512_dpbusd_epi32(a1[p][i], l1, xl);
                b0[p][i] = _mm512_dpbusd_epi32(b0[p][i], h0, xh);
                b1[p][i] = _mm512_dpbusd_epi32(b1[p][i], h1, xh);
            }
        }
        const __m512 s0 = loadBf16x16(scales + g * 32), s1 = loadBf16x16(scales + g * 32 + 16);
        const __m512 c0 = biases ? loadBf16x16(biases + g * 32) : _mm512_setzero_ps();
        const __m512 c1 = biases ? loadBf16x16(biases + g * 32 + 16) : _mm512_setzero_ps();
#pragma GCC unroll 4
        for (int i = 0; i < MB; ++i) {
            __m512i A0 = a0[0][i], A1 = a1[0][i], B0 = b0[0][i], B1 = b1[0][i];
            if constexpr (NP == 2) {
                A0 = _mm512_add_epi32(A0, a0[1][i]);
                A1 = _mm512_add_epi32(A1, a1[1][i]);
                B0 = _mm512_add_epi32(B0, b0[1][i]);
                B1 = _mm512_add_epi32(B1, b1[1][i]);
            }
            // The codes' sums: the high nibbles' products are 16 times theirs, exactly.
            const __m512 i0 = _mm512_cvtepi32_ps(_mm512_add_epi32(A0, _mm512_srai_epi32(B0, 4)));
            const __m512 i1 = _mm512_cvtepi32_ps(_mm512_add_epi32(A1, _mm512_srai_epi32(B1, 4)));
            const int64_t at = (m + i) * G + g;
            // scale · (step · isum + centre · err) + bias · Σx, the centre being 8 (codes summed unsigned).
            const __m512 f = _mm512_set1_ps(in.steps[at]), e = _mm512_set1_ps(8.0f * in.errs[at]);
            r0[i] = _mm512_fmadd_ps(_mm512_fmadd_ps(i0, f, e), s0, r0[i]);
            r1[i] = _mm512_fmadd_ps(_mm512_fmadd_ps(i1, f, e), s1, r1[i]);
            if (biases) {
                const __m512 xs = _mm512_set1_ps(in.sums[at]);
                r0[i] = _mm512_fmadd_ps(c0, xs, r0[i]);
                r1[i] = _mm512_fmadd_ps(c1, xs, r1[i]);
            }
        }
    }
#pragma GCC unroll 4
    for (int i = 0; i < MB; ++i) {
        _mm512_storeu_ps(y + (m + i) * ldy, r0[i]);
        _mm512_storeu_ps(y + (m + i) * ldy + 16, r1[i]);
    }
}

template <int GS>
BREVON_BYTE_ACT_TARGET void nibbleBlocks(const LowBitInput& in, const QMatrix& w, int64_t b0, int64_t b1, float* y,
                                         int64_t ldy) {
    const int64_t K = w.cols, G = K / GS;
    const auto* words = reinterpret_cast<const uint32_t*>(w.lutPacked);
    for (int64_t b = b0; b < b1; ++b) {
        const uint32_t* block = words + b * 32 * (K / 8);
        const uint16_t* scales = w.lutScales + b * 32 * G;
        const uint16_t* biases = w.biases ? w.lutBiases + b * 32 * G : nullptr;
        float* out = y + b * 32;
        // Up to four input rows a pass over the block; the first pass fetches ahead, the others find the
        // block in cache.
        lbRowPasses(in.M, [&]<int MB>(int64_t m) BREVON_BYTE_ACT_TARGET {
            nibbleBlock<GS, MB>(in, m, block, scales, biases, K, m == 0, out, ldy);
        });
    }
}

// Weight rows [n0, n1) of 4-bit weights with their block layout and its scales (and biases) in block order:
// whole blocks from the layout, any rows before the first and after the last from the row-major bytes.
BREVON_BYTE_ACT_TARGET void nibbleProduct(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                                          int64_t ldy) {
    const int64_t b0 = (n0 + 31) / 32, b1 = n1 / 32;
    if (b0 >= b1) return byteActProduct<VnniDot>(in, w, n0, n1, y, ldy);
    if (n0 < b0 * 32) byteActProduct<VnniDot>(in, w, n0, b0 * 32, y, ldy);
    switch (w.format.groupSize) {
        case 32:
            nibbleBlocks<32>(in, w, b0, b1, y, ldy);
            break;
        case 64:
            nibbleBlocks<64>(in, w, b0, b1, y, ldy);
            break;
        default:
            nibbleBlocks<128>(in, w, b0, b1, y, ldy);
            break;
    }
    if (b1 * 32 < n1) byteActProduct<VnniDot>(in, w, b1 * 32, n1, y, ldy);
}

}  // namespace

void nibbleLayoutAvx512(const uint32_t* packed, int64_t D, int64_t b, uint32_t* out) {
    const uint32_t* rows = packed + b * 32 * D;
    uint32_t* o = out + b * 32 * D;
    int64_t c0 = 0;
    // Sixteen rows' sixteen dwords at a time, transposed: vector j is column c0 + j of those rows.
    for (; c0 + 16 <= D; c0 += 16)
        for (int64_t h = 0; h < 32; h += 16) {
            __m512 r[16];
            for (int i = 0; i < 16; ++i)
                r[i] = _mm512_loadu_ps(reinterpret_cast<const float*>(rows + (h + i) * D + c0));
            transpose16(r);
            for (int j = 0; j < 16; ++j) _mm512_storeu_ps(reinterpret_cast<float*>(o + (c0 + j) * 32 + h), r[j]);
        }
    for (int64_t c = c0; c < D; ++c)
        for (int64_t r = 0; r < 32; ++r) o[c * 32 + r] = rows[r * D + c];
}

void lowBitRowsAvx512(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    // Tables in the other variants' byte layout are the scalar rows' to read.
    if (in.lut)
        return in.lutWords ? lutRowsWith<LutBlock>(in, w, n0, n1, y, ldy) : lowBitRowsReference(in, w, n0, n1, y, ldy);
    // Byte activations without VNNI (an input prepared for the AVX2 variant) are the scalar rows' to read.
    if (in.byteActivations)
        return !lowBitByteActivations(Isa::avx512, 4) ? lowBitRowsReference(in, w, n0, n1, y, ldy)
               : nibbleLayout(w)                      ? nibbleProduct(in, w, n0, n1, y, ldy)
                                                      : byteActProduct<VnniDot>(in, w, n0, n1, y, ldy);
    lbProduct(in, w, n0, n1, y, ldy);
}

}  // namespace tensor::kernels::internal
