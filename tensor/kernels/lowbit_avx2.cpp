// AVX2 form of the low-bit integer products (internal/lowbit.h). Compiled for AVX2 + FMA + F16C
// (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/lowbit.h"

namespace tensor::kernels::internal {
namespace {

// Byte shuffles and multipliers that move 3-bit code e of a 12-byte chunk into 16-bit lane e: the lane
// takes the two bytes holding bits 3e..3e+2, and a multiply by 2^(7 − 3e mod 8) puts them at bits 7..9.
struct Bit3Table {
    int8_t shuffle[2][32];
    int16_t mul[16];
    constexpr Bit3Table() : shuffle{}, mul{} {
        for (int half = 0; half < 2; ++half)
            for (int e = 0; e < 16; ++e) {
                const int element = 16 * half + e, lane = e / 8;
                const int lo = 3 * element / 8;
                // Each 128-bit lane shuffles its own copy of the 16 loaded bytes.
                shuffle[half][16 * lane + 2 * (e % 8)] = static_cast<int8_t>(lo);
                shuffle[half][16 * lane + 2 * (e % 8) + 1] = static_cast<int8_t>(lo + 1);
            }
        for (int e = 0; e < 16; ++e) mul[e] = static_cast<int16_t>(1 << (7 - (3 * e) % 8));
    }
};
constexpr Bit3Table kBit3{};

struct V {
    using F = __m256;
    using B = __m256i;
    static constexpr int VB = 32;
    static constexpr int NF = 8;

    static F zeroF() { return _mm256_setzero_ps(); }
    static B zeroB() { return _mm256_setzero_si256(); }
    static F set1F(float v) { return _mm256_set1_ps(v); }
    static F loadF(const float* p) { return _mm256_loadu_ps(p); }
    static void storeF(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F loadBf16(const uint16_t* p) {
        const B w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static __m256 to256(F v) { return v; }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static float hsum(F v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    static F cvt(B v) { return _mm256_cvtepi32_ps(v); }
    static F permF(F v, B idx) { return _mm256_permutevar8x32_ps(v, idx); }
    // The 1-bit tables' scales and biases of a block of rows (lowbit.h).
    static void lutFactors(const void* src, Elem type, int64_t nb, int64_t nr, int64_t G, int64_t LG, float* out) {
        lutFactorsAvx2(src, type, nb, nr, G, LG, out);
    }
    static void lutBiases(const QMatrix& w, int64_t nb, int64_t nr, int64_t G, const float* sums, float* a) {
        lutBiasesAvx2(w, nb, nr, G, sums, a);
    }

    static B loadB(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static B set1_8(char v) { return _mm256_set1_epi8(v); }
    static B and_(B a, B b) { return _mm256_and_si256(a, b); }
    template <int S>
    static B srl16(B v) {
        return _mm256_srli_epi16(v, S);
    }
    static B maddubs(B u, B s) { return _mm256_maddubs_epi16(u, s); }
    static B add16(B a, B b) { return _mm256_add_epi16(a, b); }
    static B set1_16(short v) { return _mm256_set1_epi16(v); }
    static B madd16(B a, B b) { return _mm256_madd_epi16(a, b); }
    static B add32(B a, B b) { return _mm256_add_epi32(a, b); }
    // 256·hi + lo, each summed pairwise from 16-bit into 32-bit lanes.
    static B combine32(B hi, B lo) {
        return _mm256_add_epi32(_mm256_madd_epi16(hi, _mm256_set1_epi16(256)),
                                _mm256_madd_epi16(lo, _mm256_set1_epi16(1)));
    }

    // 32 codes of 3 bits (12 bytes at p, 16 readable) against int16 activations x + m·stride, into the
    // int32 lanes of isum[m].
    template <int MB>
    static void dot3(const uint8_t* p, const int16_t* x, int64_t stride, B* isum) {
        const B bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const B mul = loadB(kBit3.mul), seven = _mm256_set1_epi16(7);
        const B lo = _mm256_and_si256(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, loadB(kBit3.shuffle[0])), mul), 7), seven);
        const B hi = _mm256_and_si256(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, loadB(kBit3.shuffle[1])), mul), 7), seven);
        for (int m = 0; m < MB; ++m) {
            const int16_t* xr = x + m * stride;
            isum[m] = _mm256_add_epi32(
                isum[m], _mm256_add_epi32(_mm256_madd_epi16(lo, loadB(xr)), _mm256_madd_epi16(hi, loadB(xr + 16))));
        }
    }
};

#include "tensor/kernels/internal/lowbit_body.h"

// Tables (lowbit.h): 16-bit lane i of mask b is all ones where bit b of i is set.
struct LutMasks {
    int16_t m[4][16];
    constexpr LutMasks() : m{} {
        for (int b = 0; b < 4; ++b)
            for (int i = 0; i < 16; ++i) m[b][i] = static_cast<int16_t>(((i >> b) & 1) ? -1 : 0);
    }
};
constexpr LutMasks kLutMasks{};

// Columns of the 8 × 8 floats in r: out + at[i] gets element i of every row.
inline void transpose8(const __m256* r, float* out, const int64_t* at) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    _mm256_storeu_ps(out + at[0], _mm256_permute2f128_ps(u0, u4, 0x20));
    _mm256_storeu_ps(out + at[1], _mm256_permute2f128_ps(u1, u5, 0x20));
    _mm256_storeu_ps(out + at[2], _mm256_permute2f128_ps(u2, u6, 0x20));
    _mm256_storeu_ps(out + at[3], _mm256_permute2f128_ps(u3, u7, 0x20));
    _mm256_storeu_ps(out + at[4], _mm256_permute2f128_ps(u0, u4, 0x31));
    _mm256_storeu_ps(out + at[5], _mm256_permute2f128_ps(u1, u5, 0x31));
    _mm256_storeu_ps(out + at[6], _mm256_permute2f128_ps(u2, u6, 0x31));
    _mm256_storeu_ps(out + at[7], _mm256_permute2f128_ps(u3, u7, 0x31));
}

// Sixteen bfloat16 values as floats, each 128-bit lane widened on its own (one unpack each instead of a
// widening move and a shift): lo holds elements 0-3 and 8-11, hi 4-7 and 12-15.
inline void widenBf16(const uint16_t* p, __m256& lo, __m256& hi) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), zero = _mm256_setzero_si256();
    lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, v));
    hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, v));
}

// The sums of eight vectors: element r is the sum of a[r]'s.
inline __m256 reduce8(const __m256* a) {
    const __m256 u0 = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
    const __m256 u1 = _mm256_hadd_ps(_mm256_hadd_ps(a[4], a[5]), _mm256_hadd_ps(a[6], a[7]));
    return _mm256_add_ps(_mm256_permute2f128_ps(u0, u1, 0x20), _mm256_permute2f128_ps(u0, u1, 0x31));
}

}  // namespace

void lutFactorsAvx2(const void* src, Elem type, int64_t nb, int64_t nr, int64_t G, int64_t LG, float* out) {
    int64_t g0 = 0;
    if (type == Elem::bf16 && nr == 16) {
        const uint16_t* p = static_cast<const uint16_t*>(src) + nb * G;
        // Sixteen groups of eight rows at a time: the widened halves hold groups 0-3 and 8-11, 4-7 and 12-15.
        static constexpr int64_t kLo[8] = {0, 16, 32, 48, 128, 144, 160, 176};
        static constexpr int64_t kHi[8] = {64, 80, 96, 112, 192, 208, 224, 240};
        for (; g0 + 16 <= G; g0 += 16)
            for (int h = 0; h < 2; ++h) {
                __m256 lo[8], hi[8];
                for (int i = 0; i < 8; ++i) widenBf16(p + (8 * h + i) * G + g0, lo[i], hi[i]);
                transpose8(lo, out + g0 * 16 + 8 * h, kLo);
                transpose8(hi, out + g0 * 16 + 8 * h, kHi);
            }
        static constexpr int64_t kRows[8] = {0, 16, 32, 48, 64, 80, 96, 112};
        for (; g0 + 8 <= G; g0 += 8)
            for (int h = 0; h < 2; ++h) {
                __m256 r[8];
                for (int i = 0; i < 8; ++i) r[i] = V::loadBf16(p + (8 * h + i) * G + g0);
                transpose8(r, out + g0 * 16 + 8 * h, kRows);
            }
    }
    for (int64_t g = g0; g < LG; ++g)
        for (int64_t r = 0; r < 16; ++r)
            out[g * 16 + r] = r < nr && g < G ? codec::factorAt(src, type, (nb + r) * G + g) : 0.0f;
}

void lutBiasesAvx2(const QMatrix& w, int64_t nb, int64_t nr, int64_t G, const float* sums, float* a) {
    int64_t r0 = 0;
    if (w.scaleType == Elem::bf16 && G % 16 == 0) {
        // Eight rows at a time, sixteen groups a step, the eight sums reduced together.
        const uint16_t* bi = static_cast<const uint16_t*>(w.biases) + nb * G;
        for (; r0 + 8 <= nr; r0 += 8) {
            __m256 acc[8];
            for (int r = 0; r < 8; ++r) acc[r] = _mm256_setzero_ps();
            for (int64_t g = 0; g < G; g += 16) {
                const __m256 s0 = _mm256_loadu_ps(sums + g), s1 = _mm256_loadu_ps(sums + g + 8);
                // In the order of the widened biases.
                const __m256 sLo = _mm256_permute2f128_ps(s0, s1, 0x20), sHi = _mm256_permute2f128_ps(s0, s1, 0x31);
                for (int r = 0; r < 8; ++r) {
                    __m256 lo, hi;
                    widenBf16(bi + (r0 + r) * G + g, lo, hi);
                    acc[r] = _mm256_fmadd_ps(lo, sLo, _mm256_fmadd_ps(hi, sHi, acc[r]));
                }
            }
            _mm256_storeu_ps(a + r0, _mm256_add_ps(_mm256_loadu_ps(a + r0), reduce8(acc)));
        }
    }
    for (int64_t r = r0; r < nr; ++r) {
        const int64_t base = (nb + r) * G;
        int64_t g = 0;
        float tail = 0.0f;
        if (w.scaleType == Elem::bf16) {
            const uint16_t* bi = static_cast<const uint16_t*>(w.biases) + base;
            __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
            for (; g + 16 <= G; g += 16) {
                s0 = _mm256_fmadd_ps(V::loadBf16(bi + g), _mm256_loadu_ps(sums + g), s0);
                s1 = _mm256_fmadd_ps(V::loadBf16(bi + g + 8), _mm256_loadu_ps(sums + g + 8), s1);
            }
            for (; g + 8 <= G; g += 8) s0 = _mm256_fmadd_ps(V::loadBf16(bi + g), _mm256_loadu_ps(sums + g), s0);
            tail = V::hsum(_mm256_add_ps(s0, s1));
        }
        for (; g < G; ++g) tail += codec::factorAt(w.biases, w.scaleType, base + g) * sums[g];
        a[r] += tail;
    }
}

namespace {

// One stage of the byte transpose of 16 rows: b[2i], b[2i + 1] interleave a[i] and a[i + 8] by S bytes.
template <int S>
inline void lutInterleave(const __m256i* a, __m256i* b) {
    for (int i = 0; i < 8; ++i) {
        if constexpr (S == 1) {
            b[2 * i] = _mm256_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm256_unpackhi_epi8(a[i], a[i + 8]);
        } else if constexpr (S == 2) {
            b[2 * i] = _mm256_unpacklo_epi16(a[i], a[i + 8]);
            b[2 * i + 1] = _mm256_unpackhi_epi16(a[i], a[i + 8]);
        } else if constexpr (S == 4) {
            b[2 * i] = _mm256_unpacklo_epi32(a[i], a[i + 8]);
            b[2 * i + 1] = _mm256_unpackhi_epi32(a[i], a[i + 8]);
        } else {
            b[2 * i] = _mm256_unpacklo_epi64(a[i], a[i + 8]);
            b[2 * i + 1] = _mm256_unpackhi_epi64(a[i], a[i + 8]);
        }
    }
}

// The 32 weight bytes of chunk c of 16 rows (rows past nr zero), as wt[j] = bytes j (first lane) and
// 16 + j (second lane) of rows 0-15: with rows loaded in bit-reversed order, four interleaving stages
// leave them so.
inline void lutWeights(const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t c, __m256i* wt) {
    const int64_t off = c * 32, have = rowBytes - off;
    __m256i a[16], b[16];
    if (nr == 16 && have >= 32) {
        for (int i = 0; i < 16; ++i)
            a[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + kLutBitReversed[i] * rowBytes + off));
    } else {
        // A partial block or the last chunk of rows that end inside it: missing bytes are zero.
        for (int i = 0; i < 16; ++i) {
            alignas(32) uint8_t part[32] = {};
            const int r = kLutBitReversed[i];
            for (int64_t k = 0; r < nr && k < have && k < 32; ++k) part[k] = rows[r * rowBytes + off + k];
            a[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(part));
        }
    }
    lutInterleave<1>(a, b);
    lutInterleave<2>(b, a);
    lutInterleave<4>(a, b);
    lutInterleave<8>(b, wt);
}

// Input rows [m0, m1) (at most 16) of a block of 16 weight rows at nb (nr of them exist): the group
// sums of 16 rows at once, scaled per group by the rows' scales (sT[g], or the copy's at ahead.laidScales)
// times the row's step, into acc[m][16].
struct LutBlock {
    static constexpr int64_t kRows = 16;
    static constexpr bool kReadsLayout = true;
    static constexpr bool kWords = false;  // reads the byte layout
    static constexpr bool kFoldsBiases = false;
    template <int GS>
    static void run(const LowBitInput& in, const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t K,
                    const float* sT, int64_t m0, int64_t m1, float* acc, const LutAhead& ahead, bool laidOut) {
        if (laidOut)
            runFrom<GS, true>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead);
        else
            runFrom<GS, false>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead);
    }

    // LAID: the weights are in the block layout and each column is loaded where it lies, instead of being
    // copied to the stack first.
    template <int GS, bool LAID>
    static void runFrom(const LowBitInput& in, const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t K,
                        const float* sT, int64_t m0, int64_t m1, float* acc, const LutAhead& ahead) {
        constexpr int kCols = GS / 8;           // byte columns per group
        constexpr int kFlushes = 128 / GS;      // groups per lane of a chunk
        constexpr int kChunkGroups = 256 / GS;  // groups per chunk
        const int64_t chunks = (K + kLutChunk - 1) / kLutChunk, LG = in.lutGroups;
        const __m256i nibble = _mm256_set1_epi8(0x0F);
        // Lines of the next block's scales and biases fetched per chunk.
        const int64_t factorLines = (ahead.factorBytes + 63) / 64, linesPerChunk = (factorLines + chunks - 1) / chunks;
        // The next block's rows are one contiguous run of lines, spread over this block's chunks.
        const int64_t nextLines = (ahead.rowCount * rowBytes + 63) / 64, rowLines = (nextLines + chunks - 1) / chunks;
        for (int64_t c = 0; c < chunks; ++c) {
            // The next block's rows are fetched in address order. Fetching a line of each of the 16 rows every
            // other chunk instead, a decode step's 1-bit products streamed at 20.2 GB/s against 24.3 (8 threads).
            if (m0 == 0) {
                for (int64_t l = c * rowLines; l < lbMin((c + 1) * rowLines, nextLines); ++l)
                    _mm_prefetch(reinterpret_cast<const char*>(ahead.rows + 64 * l), _MM_HINT_T0);
                for (int64_t l = c * linesPerChunk; l < lbMin((c + 1) * linesPerChunk, factorLines); ++l) {
                    _mm_prefetch(reinterpret_cast<const char*>(ahead.scales + 64 * l), _MM_HINT_T0);
                    if (ahead.biases) _mm_prefetch(reinterpret_cast<const char*>(ahead.biases + 64 * l), _MM_HINT_T0);
                }
            }
            __m256i wt[LAID ? 1 : 16];
            const __m256i* laid = reinterpret_cast<const __m256i*>(rows + c * 512);
            if constexpr (!LAID) lutWeights(rows, rowBytes, nr, c, wt);
            const auto column = [&](int j) { return LAID ? _mm256_loadu_si256(laid + j) : wt[j]; };
            // Input rows [m, m + RP) against the chunk's columns, side by side: each column's two nibble indices
            // are split once for the rows of the pass and stay in registers.
            const auto pass = [&]<int RP>(int64_t m) {
                const uint8_t* T[RP];
                const float* st[RP];
                __m256 acc0[RP], acc1[RP];
                for (int r = 0; r < RP; ++r) {
                    T[r] = in.lut + (m + r) * in.lutStride + c * kLutChunkBytes;
                    st[r] = in.steps + (m + r) * LG + c * kChunkGroups;
                    acc0[r] = _mm256_loadu_ps(acc + (m + r - m0) * 16);
                    acc1[r] = _mm256_loadu_ps(acc + (m + r - m0) * 16 + 8);
                }
                for (int f = 0; f < kFlushes; ++f) {
                    __m256i lo[RP], hi[RP];
                    for (int r = 0; r < RP; ++r) lo[r] = hi[r] = _mm256_setzero_si256();
#pragma GCC unroll 16
                    for (int j = f * kCols; j < (f + 1) * kCols; ++j) {
                        const __m256i v = column(j);
                        const __m256i il = _mm256_and_si256(v, nibble);
                        const __m256i ih = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
                        for (int r = 0; r < RP; ++r) {
                            const uint8_t* t = T[r] + j * 128;
                            const __m256i l0 =
                                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)), il);
                            const __m256i h0 =
                                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 32)), il);
                            const __m256i l1 =
                                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 64)), ih);
                            const __m256i h1 =
                                _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + 96)), ih);
                            // Low and high bytes rejoin as int16 sums: weight rows 0-7 in lo, 8-15 in hi.
                            lo[r] = _mm256_add_epi16(
                                lo[r], _mm256_add_epi16(_mm256_unpacklo_epi8(l0, h0), _mm256_unpacklo_epi8(l1, h1)));
                            hi[r] = _mm256_add_epi16(
                                hi[r], _mm256_add_epi16(_mm256_unpackhi_epi8(l0, h0), _mm256_unpackhi_epi8(l1, h1)));
                        }
                    }
                    // First lane: group ga of the chunk's first half; second lane: group gb of its second half.
                    const int64_t ga = c * kChunkGroups + f, gb = ga + kFlushes;
                    // The groups' scales of rows 0-7 (s0) and 8-15 (s1).
                    __m256 sa0, sa1, sb0, sb1;
                    if (ahead.laidScales) {
                        widenBf16(ahead.laidScales + ga * 16, sa0, sa1);
                        widenBf16(ahead.laidScales + gb * 16, sb0, sb1);
                    } else {
                        sa0 = _mm256_load_ps(sT + ga * 16), sa1 = _mm256_load_ps(sT + ga * 16 + 8);
                        sb0 = _mm256_load_ps(sT + gb * 16), sb1 = _mm256_load_ps(sT + gb * 16 + 8);
                    }
                    for (int r = 0; r < RP; ++r) {
                        const __m256 sa = _mm256_set1_ps(st[r][f]), sb = _mm256_set1_ps(st[r][f + kFlushes]);
                        const __m256 a0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(lo[r])));
                        const __m256 b0 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(lo[r], 1)));
                        const __m256 a1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_castsi256_si128(hi[r])));
                        const __m256 b1 = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm256_extracti128_si256(hi[r], 1)));
                        acc0[r] = _mm256_fmadd_ps(a0, _mm256_mul_ps(sa0, sa), acc0[r]);
                        acc0[r] = _mm256_fmadd_ps(b0, _mm256_mul_ps(sb0, sb), acc0[r]);
                        acc1[r] = _mm256_fmadd_ps(a1, _mm256_mul_ps(sa1, sa), acc1[r]);
                        acc1[r] = _mm256_fmadd_ps(b1, _mm256_mul_ps(sb1, sb), acc1[r]);
                    }
                }
                for (int r = 0; r < RP; ++r) {
                    _mm256_storeu_ps(acc + (m + r - m0) * 16, acc0[r]);
                    _mm256_storeu_ps(acc + (m + r - m0) * 16 + 8, acc1[r]);
                }
            };
            int64_t m = m0;
            for (; m + 2 <= m1; m += 2) pass.template operator()<2>(m);
            if (m < m1) pass.template operator()<1>(m);
        }
    }
};

}  // namespace

void lutLayoutAvx2(const uint8_t* packed, int64_t rowBytes, int64_t b0, int64_t b1, uint8_t* out) {
    const int64_t chunks = rowBytes / 32;
    for (int64_t b = b0; b < b1; ++b)
        for (int64_t c = 0; c < chunks; ++c) {
            __m256i wt[16];
            lutWeights(packed + b * 16 * rowBytes, rowBytes, 16, c, wt);
            uint8_t* o = out + (b * chunks + c) * 512;
            for (int j = 0; j < 16; ++j) _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32 * j), wt[j]);
        }
}

void lutRowsAvx2(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    lutRowsWith<LutBlock>(in, w, n0, n1, y, ldy);
}

namespace {

// The 16 int16 entries of the table of activations q[0..3] (lowbit.h), in order.
inline __m256i lutEntries(const int32_t* q) {
    const auto at = [&](int b) {
        return _mm256_and_si256(_mm256_set1_epi16(static_cast<short>(q[b])), V::loadB(kLutMasks.m[b]));
    };
    return _mm256_add_epi16(_mm256_add_epi16(at(0), at(1)), _mm256_add_epi16(at(2), at(3)));
}

}  // namespace

void lutTablesAvx2(const int32_t* q, int64_t K, uint8_t* out) {
    const int64_t Kp = (K + kLutChunk - 1) / kLutChunk * kLutChunk;
    // A partial last chunk: its tables past K stay zero.
    if (Kp != K)
        for (int64_t i = (Kp - kLutChunk) * 8; i < Kp * 8; ++i) out[i] = 0;
    // Per lane: the low bytes of its 8 entries, then their high bytes.
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                           14, 1, 3, 5, 7, 9, 11, 13, 15);
    // Two tables a pass, of activations e..e+3 in the first lane and e+4..e+7 (the same column's high nibble,
    // 64 bytes further) in the second: from the lane's int16 q0..q3, the pair sums A = {0, q0, q1, q0 + q1}
    // and B = {0, q2, q3, q2 + q3} (int16 lanes 0-3 and 4-7 of src), and entry i = A[i & 3] + B[i >> 2].
    // Half the instructions of building each table from its four masked activations.
    constexpr int8_t z = -128;  // a zero byte
    const __m256i toA = _mm256_setr_epi8(z, z, 0, 1, 2, 3, 0, 1, z, z, 4, 5, 6, 7, 4, 5, z, z, 0, 1, 2, 3, 0, 1, z, z,
                                         4, 5, 6, 7, 4, 5);
    const __m256i toB = _mm256_setr_epi8(z, z, z, z, z, z, 2, 3, z, z, z, z, z, z, 6, 7, z, z, z, z, z, z, 2, 3, z, z,
                                         z, z, z, z, 6, 7);
    const __m256i a4 = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2,
                                        3, 4, 5, 6, 7);
    const __m256i b01 = _mm256_setr_epi8(8, 9, 8, 9, 8, 9, 8, 9, 10, 11, 10, 11, 10, 11, 10, 11, 8, 9, 8, 9, 8, 9, 8, 9,
                                         10, 11, 10, 11, 10, 11, 10, 11);
    const __m256i b23 = _mm256_setr_epi8(12, 13, 12, 13, 12, 13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15, 12, 13, 12, 13,
                                         12, 13, 12, 13, 14, 15, 14, 15, 14, 15, 14, 15);
    int64_t e = 0;
    for (; e + 8 <= K; e += 8) {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + e));
        const __m256i p = _mm256_packs_epi32(v, v);  // the activations fit int16
        const __m256i src = _mm256_add_epi16(_mm256_shuffle_epi8(p, toA), _mm256_shuffle_epi8(p, toB));
        const __m256i a = _mm256_shuffle_epi8(src, a4);
        const __m256i t0 = _mm256_shuffle_epi8(_mm256_add_epi16(a, _mm256_shuffle_epi8(src, b01)), split);
        const __m256i t1 = _mm256_shuffle_epi8(_mm256_add_epi16(a, _mm256_shuffle_epi8(src, b23)), split);
        const __m256i lo = _mm256_unpacklo_epi64(t0, t1), hi = _mm256_unpackhi_epi64(t0, t1);
        uint8_t* base = out + lutEntryOffset(e);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base), _mm256_castsi256_si128(lo));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 32), _mm256_castsi256_si128(hi));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 64), _mm256_extracti128_si256(lo, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 96), _mm256_extracti128_si256(hi, 1));
    }
    for (; e < K; e += 4) {
        // Low bytes of entries 0-15, then their high bytes.
        const __m256i bytes = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(lutEntries(q + e), split), 0xD8);
        uint8_t* base = out + lutEntryOffset(e);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base), _mm256_castsi256_si128(bytes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 32), _mm256_extracti128_si256(bytes, 1));
    }
}

void lutWordTablesAvx2(const int32_t* q, int64_t K, uint8_t* out) {
    const int64_t Kp = (K + kLutChunk - 1) / kLutChunk * kLutChunk;
    for (int64_t i = K * 8; i < Kp * 8; ++i) out[i] = 0;  // past K, in a partial last chunk
    for (int64_t e = 0; e < K; e += 4) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * e), lutEntries(q + e));
}

int64_t storeWideBlocksAvx2(const int32_t* q, int64_t k0, int64_t k1, int bits, int16_t* out) {
    // A block holds P = 16 / bits codes per 16-bit weight lane: element P·j + t goes to t·32 + j.
    const int64_t B = bits == 4 ? 128 : 64;
    int64_t b0 = k0;
    for (; b0 + B <= k1; b0 += B) {
        const int32_t* s = q + b0;
        __m256i w[4][4];  // w[t][g]: plane t, elements j = 8g..8g+7, as int32
        if (bits == 4) {
            // Pairs of j per plane in 64-bit units, then a 4 x 4 transpose of the units.
            const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
            for (int g = 0; g < 4; ++g) {
                __m256i v[4];
                for (int i = 0; i < 4; ++i)
                    v[i] = _mm256_permutevar8x32_epi32(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32 * g + 8 * i)), pairs);
                const __m256i a0 = _mm256_unpacklo_epi64(v[0], v[1]), a1 = _mm256_unpackhi_epi64(v[0], v[1]);
                const __m256i a2 = _mm256_unpacklo_epi64(v[2], v[3]), a3 = _mm256_unpackhi_epi64(v[2], v[3]);
                w[0][g] = _mm256_permute2x128_si256(a0, a2, 0x20);
                w[1][g] = _mm256_permute2x128_si256(a1, a3, 0x20);
                w[2][g] = _mm256_permute2x128_si256(a0, a2, 0x31);
                w[3][g] = _mm256_permute2x128_si256(a1, a3, 0x31);
            }
        } else {
            // Each vector of 8 elements splits into its even (plane 0) and odd (plane 1) halves.
            const __m256i halves = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
            for (int g = 0; g < 4; ++g) {
                const __m256i v0 = _mm256_permutevar8x32_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * g)), halves);
                const __m256i v1 = _mm256_permutevar8x32_epi32(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 16 * g + 8)), halves);
                w[0][g] = _mm256_permute2x128_si256(v0, v1, 0x20);
                w[1][g] = _mm256_permute2x128_si256(v0, v1, 0x31);
            }
        }
        for (int t = 0; t < 16 / bits; ++t) {
            // Codes fit int16; packing interleaves the lanes, which the permute puts back in order.
            const __m256i lo = _mm256_permute4x64_epi64(_mm256_packs_epi32(w[t][0], w[t][1]), 0xD8);
            const __m256i hi = _mm256_permute4x64_epi64(_mm256_packs_epi32(w[t][2], w[t][3]), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b0 + 32 * t), lo);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b0 + 32 * t + 16), hi);
        }
    }
    return b0;
}

int64_t storeByteActBlocksAvx2(const int32_t* q, int64_t k0, int64_t k1, int8_t* out) {
    // Per block of 64: bytes of elements 0-31 and 32-63 in order, then each lane's even bytes ahead of its
    // odd ones, and the even (odd) halves of the four lanes joined in order.
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    const __m256i split = _mm256_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12,
                                           14, 1, 3, 5, 7, 9, 11, 13, 15);
    const auto bytes32 = [&](const int32_t* s) {
        __m256i v[4];
        for (int i = 0; i < 4; ++i) v[i] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * i));
        const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        return _mm256_shuffle_epi8(_mm256_permutevar8x32_epi32(b, order), split);
    };
    int64_t b0 = k0;
    for (; b0 + kByteActBlock <= k1; b0 += kByteActBlock) {
        const __m256i a = bytes32(q + b0), b = bytes32(q + b0 + 32);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b0),
                            _mm256_permute4x64_epi64(_mm256_unpacklo_epi64(a, b), 0xD8));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + b0 + 32),
                            _mm256_permute4x64_epi64(_mm256_unpackhi_epi64(a, b), 0xD8));
    }
    return b0;
}

namespace {

// Byte products summed into 16-bit lanes (4 · 15 · 127 per lane and vector: four vectors of a group stay
// below 2^15), widened pairwise once per group.
struct ByteDot {
    static __m256i add(__m256i p, __m256i even, __m256i odd, const int8_t* xs) {
        const __m256i a = _mm256_maddubs_epi16(even, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs)));
        const __m256i b = _mm256_maddubs_epi16(odd, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xs + 32)));
        return _mm256_add_epi16(p, _mm256_add_epi16(a, b));
    }
    static __m256 widen(__m256i p) { return _mm256_cvtepi32_ps(_mm256_madd_epi16(p, _mm256_set1_epi16(1))); }
};

#define BREVON_BYTE_ACT_TARGET
#include "tensor/kernels/internal/lowbit_byte_body.h"
#undef BREVON_BYTE_ACT_TARGET

}  // namespace

void lowBitRowsAvx2(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    // Word tables are the AVX-512 variant's; the scalar rows read them too.
    if (in.lut) return in.lutWords ? lowBitRowsReference(in, w, n0, n1, y, ldy) : lutRowsAvx2(in, w, n0, n1, y, ldy);
    if (in.byteActivations) return byteActProduct<ByteDot>(in, w, n0, n1, y, ldy);
    lbProduct(in, w, n0, n1, y, ldy);
}

bool lowBitRoundAvx2(const float* x, int64_t K, int gs, float levels, int32_t* q, float* steps, float* errs) {
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 lo = _mm256_set1_ps(-levels), hi = _mm256_set1_ps(levels);
    const int64_t G = K / gs;
    // Groups a batch: their largest magnitudes first, then their steps and inverses, then their rounding, so
    // that each group's two divisions no longer wait behind the previous group's (a 2048-wide 1-bit input
    // took 1.14 us to prepare that way, against 1.03 so; one thread).
    constexpr int64_t kBatch = 8;
    float amax[kBatch], inv[kBatch];
    for (int64_t g0 = 0; g0 < G; g0 += kBatch) {
        const int64_t n = std::min(kBatch, G - g0);
        for (int64_t i = 0; i < n; ++i) {
            const float* xr = x + (g0 + i) * gs;
            __m256 vmax = _mm256_setzero_ps(), bad = _mm256_setzero_ps();
            for (int k = 0; k < gs; k += 8) {
                const __m256 a = _mm256_and_ps(_mm256_loadu_ps(xr + k), absMask);
                bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, inf, _CMP_NLT_UQ));  // NaN or infinite
                vmax = _mm256_max_ps(vmax, a);
            }
            if (_mm256_movemask_ps(bad) != 0) return false;
            __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
            m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
            m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
            amax[i] = _mm_cvtss_f32(m4);
        }
        for (int64_t i = 0; i < n; ++i) {
            const float step = amax[i] > 0.0f ? amax[i] / levels : 0.0f;
            inv[i] = step > 0.0f ? 1.0f / step : 0.0f;
            if (amax[i] > 0.0f && !(step > 0.0f && std::isfinite(inv[i]))) return false;
            steps[g0 + i] = step;
        }
        for (int64_t i = 0; i < n; ++i) {
            const int64_t g = g0 + i;
            const float* xr = x + g * gs;
            const __m256 vinv = _mm256_set1_ps(inv[i]), vstep = _mm256_set1_ps(steps[g]);
            // The scalar form's clamp and round to nearest (even), lane by lane.
            const auto rounded = [&](__m256 v, int k) {
                const __m256i c = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, vinv), lo), hi));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + g * gs + k), c);
                return c;
            };
            if (!errs) {
                for (int k = 0; k < gs; k += 8) rounded(_mm256_loadu_ps(xr + k), k);
                continue;
            }
            __m256 err = _mm256_setzero_ps();
            for (int k = 0; k < gs; k += 8) {
                const __m256 v = _mm256_loadu_ps(xr + k);
                err = _mm256_add_ps(err, _mm256_sub_ps(v, _mm256_mul_ps(vstep, _mm256_cvtepi32_ps(rounded(v, k)))));
            }
            errs[g] = V::hsum(err);
        }
    }
    return true;
}

void groupSumsAvx2(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums) {
    const int64_t G = K / gs;
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            const float* xr = x + m * ldx + g * gs;
            __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
            for (int k = 0; k < gs; k += 16) {  // group sizes are multiples of 16
                a = _mm256_add_ps(a, _mm256_loadu_ps(xr + k));
                b = _mm256_add_ps(b, _mm256_loadu_ps(xr + k + 8));
            }
            sums[m * G + g] = V::hsum(_mm256_add_ps(a, b));
        }
}

}  // namespace tensor::kernels::internal
