// AVX-512 (F, BW) form of the low-bit integer products (internal/lowbit.h). Compiled for those instruction
// sets (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include <immintrin.h>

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

// ---- 1-bit tables (lowbit.h), two chunks per vector ----
// The AVX2 form's layout, twice as wide: 128-bit lane 2·h + l of a weight vector holds byte column 16·l + j
// of chunk c + h, and the table vectors of column j of the two chunks are joined likewise.

// One stage of the byte transpose of 16 rows: b[2i], b[2i + 1] interleave a[i] and a[i + 8] by S bytes.
template <int S>
inline void lutInterleave(const __m512i* a, __m512i* b) {
    for (int i = 0; i < 8; ++i) {
        if constexpr (S == 1) {
            b[2 * i] = _mm512_unpacklo_epi8(a[i], a[i + 8]);
            b[2 * i + 1] = _mm512_unpackhi_epi8(a[i], a[i + 8]);
        } else if constexpr (S == 2) {
            b[2 * i] = _mm512_unpacklo_epi16(a[i], a[i + 8]);
            b[2 * i + 1] = _mm512_unpackhi_epi16(a[i], a[i + 8]);
        } else if constexpr (S == 4) {
            b[2 * i] = _mm512_unpacklo_epi32(a[i], a[i + 8]);
            b[2 * i + 1] = _mm512_unpackhi_epi32(a[i], a[i + 8]);
        } else {
            b[2 * i] = _mm512_unpacklo_epi64(a[i], a[i + 8]);
            b[2 * i + 1] = _mm512_unpackhi_epi64(a[i], a[i + 8]);
        }
    }
}

// The 64 weight bytes of chunks c and c + 1 of 16 rows (rows past nr and bytes past a row's end zero), as
// wt[j] = bytes 16·q + j of rows 0-15 in lane q: with rows loaded in bit-reversed order, four interleaving
// stages leave them so.
inline void lutWeights(const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t c, __m512i* wt) {
    const int64_t off = c * 32, have = rowBytes - off;
    __m512i a[16], b[16];
    if (nr == 16 && have >= 64) {
        for (int i = 0; i < 16; ++i) a[i] = _mm512_loadu_si512(rows + kLutBitReversed[i] * rowBytes + off);
    } else {
        // Masked bytes are not read: nothing past the matrix is touched.
        const __mmask64 keep = have >= 64 ? ~__mmask64{0} : (__mmask64{1} << have) - 1;
        for (int i = 0; i < 16; ++i) {
            const int r = kLutBitReversed[i];
            a[i] = r < nr ? _mm512_maskz_loadu_epi8(keep, rows + r * rowBytes + off) : _mm512_setzero_si512();
        }
    }
    lutInterleave<1>(a, b);
    lutInterleave<2>(b, a);
    lutInterleave<4>(a, b);
    lutInterleave<8>(b, wt);
}

// Table vector v of column j of chunk c (at t), joined with chunk c + 1's when TWO.
template <bool TWO>
inline __m512i lutTable(const uint8_t* t) {
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t));
    if constexpr (TWO)
        return _mm512_inserti64x4(_mm512_castsi256_si512(first),
                                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + kLutChunkBytes)), 1);
    else
        return _mm512_zextsi256_si512(first);
}

// Scales of rows 0-7 (or 8-15: from = 8) of groups ga and gb, times their steps, as the two halves of a vector.
inline __m512 lutPairFactors(const float* sT, int64_t ga, int64_t gb, int from, float sa, float sb) {
    const __m512 s = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_load_ps(sT + ga * 16 + from)),
                                        _mm256_load_ps(sT + gb * 16 + from), 1);
    return _mm512_mul_ps(s, _mm512_insertf32x8(_mm512_set1_ps(sa), _mm256_set1_ps(sb), 1));
}

// Chunks c and (when TWO) c + 1 of NB blocks of 16 weight rows (wt[16b + j]: block b's weight vectors)
// against input rows [m0, m1): the group sums of 16 rows at once, scaled per group by block b's scales
// (sT + b·LG·16) times the row's step, added to acc[m][32] from row 16b. Each table vector serves every block.
template <int GS, bool TWO, int NB>
void lutChunkPair(const LowBitInput& in, const __m512i* wt, const float* sT, int64_t c, int64_t m0, int64_t m1,
                  float* acc) {
    constexpr int kCols = GS / 8;           // byte columns per group
    constexpr int kFlushes = 128 / GS;      // groups per lane
    constexpr int kChunkGroups = 256 / GS;  // groups per chunk
    const int64_t LG = in.lutGroups;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    for (int64_t m = m0; m < m1; ++m) {
        const uint8_t* T = in.lut + m * in.lutStride + c * kLutChunkBytes;
        const float* st = in.steps + m * LG + c * kChunkGroups;
        // Rows 0-7 (lo) and 8-15 (hi) of each block, lanes 0-1 and 2-3, one group per half.
        __m512 lo01[NB], hi01[NB], lo23[NB], hi23[NB];
        for (int b = 0; b < NB; ++b) lo01[b] = hi01[b] = lo23[b] = hi23[b] = _mm512_setzero_ps();
        for (int f = 0; f < kFlushes; ++f) {
            __m512i lo[NB], hi[NB];
            for (int b = 0; b < NB; ++b) lo[b] = hi[b] = _mm512_setzero_si512();
            for (int j = f * kCols; j < (f + 1) * kCols; ++j) {
                const uint8_t* t = T + j * 128;
                const __m512i t0 = lutTable<TWO>(t), t1 = lutTable<TWO>(t + 32);
                const __m512i t2 = lutTable<TWO>(t + 64), t3 = lutTable<TWO>(t + 96);
                for (int b = 0; b < NB; ++b) {
                    const __m512i il = _mm512_and_si512(wt[16 * b + j], nibble);
                    const __m512i ih = _mm512_and_si512(_mm512_srli_epi16(wt[16 * b + j], 4), nibble);
                    const __m512i l0 = _mm512_shuffle_epi8(t0, il), h0 = _mm512_shuffle_epi8(t1, il);
                    const __m512i l1 = _mm512_shuffle_epi8(t2, ih), h1 = _mm512_shuffle_epi8(t3, ih);
                    // Low and high bytes rejoin as int16 sums: weight rows 0-7 in lo, 8-15 in hi.
                    lo[b] = _mm512_add_epi16(
                        lo[b], _mm512_add_epi16(_mm512_unpacklo_epi8(l0, h0), _mm512_unpacklo_epi8(l1, h1)));
                    hi[b] = _mm512_add_epi16(
                        hi[b], _mm512_add_epi16(_mm512_unpackhi_epi8(l0, h0), _mm512_unpackhi_epi8(l1, h1)));
                }
            }
            // Lane q: group f of the first (q even) or second half of chunk c + q / 2.
            const int64_t ga = c * kChunkGroups + f, gb = ga + kFlushes;
            const float sa = st[f], sb = st[f + kFlushes];
            for (int b = 0; b < NB; ++b) {
                const float* s = sT + b * LG * 16;
                lo01[b] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(lo[b]))),
                                          lutPairFactors(s, ga, gb, 0, sa, sb), lo01[b]);
                hi01[b] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_castsi512_si256(hi[b]))),
                                          lutPairFactors(s, ga, gb, 8, sa, sb), hi01[b]);
                if constexpr (TWO) {
                    const float sc = st[kChunkGroups + f], sd = st[kChunkGroups + f + kFlushes];
                    lo23[b] =
                        _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(lo[b], 1))),
                                        lutPairFactors(s, ga + kChunkGroups, gb + kChunkGroups, 0, sc, sd), lo23[b]);
                    hi23[b] =
                        _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepi16_epi32(_mm512_extracti64x4_epi64(hi[b], 1))),
                                        lutPairFactors(s, ga + kChunkGroups, gb + kChunkGroups, 8, sc, sd), hi23[b]);
                }
            }
        }
        for (int b = 0; b < NB; ++b) {
            const __m512 l = _mm512_add_ps(lo01[b], lo23[b]), h = _mm512_add_ps(hi01[b], hi23[b]);
            float* a = acc + (m - m0) * 32 + 16 * b;
            const __m256 rows0 = _mm256_add_ps(_mm512_castps512_ps256(l), _mm512_extractf32x8_ps(l, 1));
            const __m256 rows8 = _mm256_add_ps(_mm512_castps512_ps256(h), _mm512_extractf32x8_ps(h, 1));
            _mm256_storeu_ps(a, _mm256_add_ps(_mm256_loadu_ps(a), rows0));
            _mm256_storeu_ps(a + 8, _mm256_add_ps(_mm256_loadu_ps(a + 8), rows8));
        }
    }
}

// Input rows [m0, m1) (at most 16) of a block of 32 weight rows at `rows` (nr of them exist), chunk pair by
// chunk pair: two blocks of 16 share each table vector, halving the tables' loads per weight (a third of
// the product's time at 16 rows a block). The next block's scales, biases and rows are fetched as the pairs
// advance.
struct LutBlock {
    static constexpr int64_t kRows = 32;
    static constexpr bool kReadsLayout = false;
    template <int GS>
    static void run(const LowBitInput& in, const uint8_t* rows, int64_t rowBytes, int64_t nr, int64_t K,
                    const float* sT, int64_t m0, int64_t m1, float* acc, const LutAhead& ahead, bool) {
        const int64_t chunks = (K + kLutChunk - 1) / kLutChunk;
        const int64_t first = lbMin(nr, 16), second = nr - first;
        // The next block's scales and biases are fetched a few lines each pair: all at the block's start, the
        // fetches stalled on the misses in flight (8B 1-bit decode, 8 threads: 35.4-35.7 vs 36.6-37.4 tok/s).
        const int64_t pairs = (chunks + 1) / 2, factorLines = (ahead.factorBytes + 63) / 64,
                      linesPerPair = (factorLines + pairs - 1) / pairs;
        alignas(64) __m512i wt[32];
        for (int64_t c = 0; c < chunks; c += 2) {
            if (m0 == 0)
                for (int64_t l = c / 2 * linesPerPair; l < lbMin((c / 2 + 1) * linesPerPair, factorLines); ++l) {
                    __builtin_prefetch(ahead.scales + 64 * l);
                    if (ahead.biases) __builtin_prefetch(ahead.biases + 64 * l);
                }
            // Rows advance 64 bytes a pair.
            lutFetchRows(rows, ahead, rowBytes, nr, c * 32 + kLutAhead);
            lutWeights(rows, rowBytes, first, c, wt);
            const bool two = c + 1 < chunks;
            if (second > 0) {
                lutWeights(rows + 16 * rowBytes, rowBytes, second, c, wt + 16);
                two ? lutChunkPair<GS, true, 2>(in, wt, sT, c, m0, m1, acc)
                    : lutChunkPair<GS, false, 2>(in, wt, sT, c, m0, m1, acc);
            } else {
                two ? lutChunkPair<GS, true, 1>(in, wt, sT, c, m0, m1, acc)
                    : lutChunkPair<GS, false, 1>(in, wt, sT, c, m0, m1, acc);
            }
        }
    }
};

// ---- 4 bits through byte products (lowbit.h) ----
// Only these functions use VNNI; they run only where lowBitNibbles found it.
#define BREVON_VNNI_TARGET __attribute__((target("avx512vnni")))

// Input rows [m0, m0 + MB) against weight rows [n0, n1), NR rows a pass so that each activation load serves
// all of them. A vector of 64 weight bytes covers a block of 128 elements; each 32-bit lane of its sums
// lies in one group, whose scale times step a permute picks.
template <int MB, int NR>
BREVON_VNNI_TARGET void nibbleRows(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1,
                                   float* y, int64_t ldy) {
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, rowBytes = K / 2;
    const int groupShift = __builtin_ctzll(static_cast<unsigned long long>(gs));
    const int8_t* xh = in.x8 + m0 * in.stride;
    const int8_t* xl = reinterpret_cast<const int8_t*>(in.x8lo) + m0 * in.stride;
    const float* steps = in.steps + m0 * G;
    const float* sums = in.sums + m0 * G;
    const float* errs = in.errs + m0 * G;
    const __m512i nibble = _mm512_set1_epi8(0x0F);
    alignas(64) int32_t lanes[16];
    for (int L = 0; L < 16; ++L) lanes[L] = (8 * L) >> groupShift;
    const __m512i idx = _mm512_load_si512(lanes);
    const int64_t ahead = rowBytes > kLbPrefetchBytes ? rowBytes : kLbPrefetchBytes;
    float sdx[NR][MB][kLbGroups + kLbPad];
    for (int r = 0; r < NR; ++r) lbClearFactors<MB>(sdx[r]);
    for (int64_t n = n0; n + NR <= n1; n += NR) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed + n * w.wordsPerRow());
        __m512 acc[NR][MB];
        float bias[NR][MB];
        for (int r = 0; r < NR; ++r) lbStartRow<MB>(acc[r], bias[r]);
        for (int64_t gb = 0; gb < G; gb += kLbGroups) {
            const int64_t gn = lbMin(kLbGroups, G - gb);
            for (int r = 0; r < NR; ++r)
                lbGroupTerms<MB>(w, n + r, gb, gn, steps, sums, errs, 8.0f, G, sdx[r], bias[r]);
            // Passes start on whole blocks: kLbGroups groups are a multiple of every block.
            const int64_t e0 = gb * gs, e1 = (gb + gn) * gs;
            for (int64_t e = e0; e < e1; e += kNibbleBlock) {
                const int64_t have = rowBytes - e / 2;
                __m512i c0[NR], c1[NR];
                for (int r = 0; r < NR; ++r) {
                    const uint8_t* src = row + r * rowBytes + e / 2;
                    __builtin_prefetch(src + ahead * NR);
                    // A row's last, partial block: nothing past the row is read (its activations are zero).
                    const __m512i v =
                        have >= 64 ? _mm512_loadu_si512(src) : _mm512_maskz_loadu_epi8((__mmask64{1} << have) - 1, src);
                    c0[r] = _mm512_and_si512(v, nibble);
                    c1[r] = _mm512_and_si512(_mm512_srli_epi16(v, 4), nibble);
                }
                const int64_t g = (e - e0) >> groupShift;
                for (int m = 0; m < MB; ++m) {
                    const int8_t* h = xh + m * in.stride + e;
                    const int8_t* l = xl + m * in.stride + e;
                    const __m512i h0 = _mm512_loadu_si512(h), h1 = _mm512_loadu_si512(h + 64);
                    const __m512i l0 = _mm512_loadu_si512(l), l1 = _mm512_loadu_si512(l + 64);
                    for (int r = 0; r < NR; ++r) {
                        const __m512i sh =
                            _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), c0[r], h0), c1[r], h1);
                        const __m512i sl =
                            _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(_mm512_setzero_si512(), l0, c0[r]), l1, c1[r]);
                        const __m512i isum = _mm512_add_epi32(_mm512_slli_epi32(sh, 8), sl);
                        acc[r][m] =
                            _mm512_fmadd_ps(_mm512_cvtepi32_ps(isum),
                                            _mm512_permutexvar_ps(idx, _mm512_loadu_ps(sdx[r][m] + g)), acc[r][m]);
                    }
                }
            }
        }
        for (int r = 0; r < NR; ++r)
            for (int m = 0; m < MB; ++m) y[(m0 + m) * ldy + n + r] = _mm512_reduce_add_ps(acc[r][m]) + bias[r][m];
    }
}

// MB input rows against weight rows [n0, n1): from two input rows on, two weight rows a pass (the odd last
// one alone); a single input row is no faster so (4096 x 4096, 8 threads: 1 row 88-96 vs 96-98 us; 4 rows
// 259-268 vs 217-220).
template <int MB>
BREVON_VNNI_TARGET void nibbleRows(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1,
                                   float* y, int64_t ldy) {
    if constexpr (MB == 1) return nibbleRows<1, 1>(in, m0, w, n0, n1, y, ldy);
    const int64_t pairs = n0 + (n1 - n0) / 2 * 2;
    nibbleRows<MB, 2>(in, m0, w, n0, pairs, y, ldy);
    if (pairs < n1) nibbleRows<MB, 1>(in, m0, w, pairs, n1, y, ldy);
}

// Up to four input rows share each weight vector.
BREVON_VNNI_TARGET void nibbleProduct(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                                      int64_t ldy) {
    int64_t m = 0;
    for (; m + 4 <= in.M; m += 4) nibbleRows<4>(in, m, w, n0, n1, y, ldy);
    switch (in.M - m) {
        case 3:
            return nibbleRows<3>(in, m, w, n0, n1, y, ldy);
        case 2:
            return nibbleRows<2>(in, m, w, n0, n1, y, ldy);
        case 1:
            return nibbleRows<1>(in, m, w, n0, n1, y, ldy);
        default:
            return;
    }
}

// Lanes of a pair of tables (4 activations each, 16 entries): lane L belongs to table L / 16, entry L mod 16.
struct LutPairLanes {
    int16_t index[4][4][32];  // [pair p of 32 activations][activation b of the table][lane]: 8p + 4·table + b
    __mmask32 has[4];         // lanes whose entry includes activation b
    constexpr LutPairLanes() : index{}, has{} {
        for (int b = 0; b < 4; ++b) {
            for (int L = 0; L < 32; ++L)
                if (((L % 16) >> b) & 1) has[b] |= __mmask32{1} << L;
            for (int p = 0; p < 4; ++p)
                for (int L = 0; L < 32; ++L) index[p][b][L] = static_cast<int16_t>(8 * p + 4 * (L / 16) + b);
        }
    }
};
constexpr LutPairLanes kLutPairLanes{};

}  // namespace

void lutTablesAvx512(const int32_t* q, int64_t K, uint8_t* out) {
    const int64_t Kp = (K + kLutChunk - 1) / kLutChunk * kLutChunk;
    // A partial last chunk: its tables past K stay zero.
    if (Kp != K)
        for (int64_t i = (Kp - kLutChunk) * 8; i < Kp * 8; ++i) out[i] = 0;
    // Per 128-bit lane: the low bytes of its 8 entries, then their high bytes; then the lanes' halves in
    // order: table A's low bytes, its high bytes, table B's low bytes, its high bytes.
    const __m512i split = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15));
    const __m512i halves = _mm512_setr_epi64(0, 2, 1, 3, 4, 6, 5, 7);
    for (int64_t e0 = 0; e0 < K; e0 += 32) {
        const __m512i codes =
            _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(q + e0))),
                               _mm512_cvtepi32_epi16(_mm512_loadu_si512(q + e0 + 16)), 1);
        for (int p = 0; p < 4; ++p) {
            __m512i v = _mm512_setzero_si512();
            for (int b = 0; b < 4; ++b)
                v = _mm512_add_epi16(
                    v, _mm512_maskz_permutexvar_epi16(kLutPairLanes.has[b],
                                                      _mm512_loadu_si512(kLutPairLanes.index[p][b]), codes));
            const __m512i bytes = _mm512_permutexvar_epi64(halves, _mm512_shuffle_epi8(v, split));
            // Tables of activations e and e + 4: their high bytes 32 past the low ones, the second 64 past.
            uint8_t* base = out + lutEntryOffset(e0 + 8 * p);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base), _mm512_castsi512_si128(bytes));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 32), _mm512_extracti32x4_epi32(bytes, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 64), _mm512_extracti32x4_epi32(bytes, 2));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(base + 96), _mm512_extracti32x4_epi32(bytes, 3));
        }
    }
}

// Per block, plane p is the elements of parity p in order: a dword of the codes as int16 holds the low and
// high bytes of an even element and of the odd one after it.
void storeNibbleRowAvx512(const int32_t* q, int64_t K, int8_t* hi, uint8_t* lo) {
    int64_t k0 = 0;
    for (; k0 + kNibbleBlock <= K; k0 += kNibbleBlock)
        for (int j = 0; j < 4; ++j) {
            const int32_t* p = q + k0 + 32 * j;
            const __m512i w = _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvtepi32_epi16(_mm512_loadu_si512(p))),
                                                 _mm512_cvtepi32_epi16(_mm512_loadu_si512(p + 16)), 1);
            const int64_t at = k0 + 16 * j;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + at), _mm512_cvtepi32_epi8(w));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + at), _mm512_cvtepi32_epi8(_mm512_srli_epi32(w, 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(lo + at + 64), _mm512_cvtepi32_epi8(_mm512_srli_epi32(w, 16)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(hi + at + 64), _mm512_cvtepi32_epi8(_mm512_srli_epi32(w, 24)));
        }
    storeNibbleRow(q, K, hi, lo, k0);
}

void lowBitRowsAvx512(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    if (in.lut) return lutRowsWith<LutBlock>(in, w, n0, n1, y, ldy);
    if (in.nibbles) return nibbleProduct(in, w, n0, n1, y, ldy);
    // Byte activations are the AVX2 variant's input; this variant never prepares them.
    if (in.byteActivations) return lowBitRowsReference(in, w, n0, n1, y, ldy);
    lbProduct(in, w, n0, n1, y, ldy);
}

}  // namespace tensor::kernels::internal
