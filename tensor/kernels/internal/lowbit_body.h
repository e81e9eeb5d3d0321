// Bodies of the low-bit integer products (lowbit.h), shared by the SIMD variants. A variant file defines a
// traits type `V` (byte vectors of VB bytes, float vectors of NF lanes, and dot3 for a 32-element chunk of
// 3-bit codes) and includes this file inside its own namespace. No standard-library templates (table.h).

static inline int64_t lbMin(int64_t a, int64_t b) { return a < b ? a : b; }
static inline int64_t lbMax(int64_t a, int64_t b) { return a > b ? a : b; }

// Groups whose scales are decoded per pass of a row (bounds the stack buffers; a multiple of every block).
static constexpr int64_t kLbGroups = 256;
// Floats past a pass's scales: lanes of a row's partial last block read up to 16 groups ahead.
static constexpr int64_t kLbPad = 16;

// The per-group factors of weight row n for groups [gb, gb + gn) and input rows m < MB: sdx[m][g] = the
// group's scale times row m's activation step; bias[m] += Σ_g the group's bias times row m's group sum, and
// with `errs` (4 and 8 bits) the centre times the group's scale times what rounding dropped from the group.
// With biasLanes, the vector part of those sums is added to biasLanes[m] lane by lane instead (the caller
// reduces it with its own sums).
template <int MB>
static inline void lbGroupTerms(const QMatrix& w, int64_t n, int64_t gb, int64_t gn, const float* steps,
                                const float* sums, const float* errs, float centre, int64_t G,
                                float (*sdx)[kLbGroups + kLbPad], float* bias, typename V::F* biasLanes = nullptr) {
    const int64_t base = n * G + gb;
    int64_t i = 0;
    if (w.scaleType == Elem::bf16) {
        // The stored format of quantized checkpoints: decoded in vectors, and with 1-bit weights a group's
        // scale and bias are a third of its bytes.
        const uint16_t* sc = static_cast<const uint16_t*>(w.scales) + base;
        const uint16_t* bi = w.biases ? static_cast<const uint16_t*>(w.biases) + base : nullptr;
        typename V::F bacc[MB];
        for (int m = 0; m < MB; ++m) bacc[m] = V::zeroF();
        for (; i + V::NF <= gn; i += V::NF) {
            const typename V::F sv = V::loadBf16(sc + i);
            for (int m = 0; m < MB; ++m) V::storeF(sdx[m] + i, V::mul(sv, V::loadF(steps + m * G + gb + i)));
            if (bi) {
                const typename V::F bv = V::loadBf16(bi + i);
                for (int m = 0; m < MB; ++m) bacc[m] = V::fma(bv, V::loadF(sums + m * G + gb + i), bacc[m]);
            }
            if (errs) {
                const typename V::F cv = V::mul(sv, V::set1F(centre));
                for (int m = 0; m < MB; ++m) bacc[m] = V::fma(cv, V::loadF(errs + m * G + gb + i), bacc[m]);
            }
        }
        for (int m = 0; m < MB; ++m) {
            if (biasLanes)
                biasLanes[m] = V::add(biasLanes[m], bacc[m]);
            else
                bias[m] += V::hsum(bacc[m]);
        }
    }
    for (; i < gn; ++i) {
        const float sv = codec::factorAt(w.scales, w.scaleType, base + i);
        const float bv = w.biases ? codec::factorAt(w.biases, w.scaleType, base + i) : 0.0f;
        for (int m = 0; m < MB; ++m) {
            sdx[m][i] = sv * steps[m * G + gb + i];
            bias[m] += bv * sums[m * G + gb + i];
            if (errs) bias[m] += centre * sv * errs[m * G + gb + i];
        }
    }
}

// Clears the per-group factors of a pass. Entries past a pass's groups are only read by lanes whose sums
// are zero: they need only be finite.
template <int MB>
static inline void lbClearFactors(float (*sdx)[kLbGroups + kLbPad]) {
    for (int m = 0; m < MB; ++m)
        for (int64_t g = 0; g < kLbGroups + kLbPad; ++g) sdx[m][g] = 0.0f;
}

// Starts the accumulators of a weight row.
template <int MB>
static inline void lbStartRow(typename V::F* acc, float* bias) {
    for (int m = 0; m < MB; ++m) {
        acc[m] = V::zeroF();
        bias[m] = 0.0f;
    }
}

// Plane T of a vector of weight bytes: the code of element T of every byte times the high and the low
// bytes of its activations, added pairwise into the 16-bit lanes of hi[m] and lo[m] (at most 8 planes of
// 2 · 3 · 255: no lane overflows).
template <int BITS, int MB, int T>
static inline void lbPlanes(typename V::B v, typename V::B mask, const int8_t* xh, const uint8_t* xl, int64_t stride,
                            typename V::B* hi, typename V::B* lo) {
    if constexpr (T < 8 / BITS) {
        const typename V::B c = V::and_(V::template srl16<T * BITS>(v), mask);
        for (int m = 0; m < MB; ++m) {
            const int64_t at = m * stride + T * kLowBitBlockBytes;
            hi[m] = V::add16(hi[m], V::maddubs(c, V::loadB(xh + at)));
            lo[m] = V::add16(lo[m], V::maddubs(V::loadB(xl + at), c));
        }
        lbPlanes<BITS, MB, T + 1>(v, mask, xh, xl, stride, hi, lo);
    }
}

// 1 and 2 bits, input rows [m0, m0 + MB). Each 32-bit lane of a byte vector's sums covers 4 weight bytes,
// so it belongs to one group; its scale times step is picked from the row's per-group table.
template <int BITS, int MB>
static void lbRowsBytes(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                        int64_t ldy) {
    constexpr int E = 8 / BITS;
    constexpr int64_t BE = kLowBitBlockBytes * E;
    constexpr int H = static_cast<int>(kLowBitBlockBytes) / V::VB;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, rowBytes = K * BITS / 8;
    // Group sizes are powers of two: a shift, not a division, per half block.
    const int groupShift = __builtin_ctzll(static_cast<unsigned long long>(gs));
    const int8_t* x8 = in.x8 + m0 * in.stride;
    const uint8_t* x8lo = in.x8lo + m0 * in.stride;
    const float* steps = in.steps + m0 * G;
    const float* sums = in.sums + m0 * G;
    alignas(64) int32_t lanes[V::NF];
    for (int j = 0; j < V::NF; ++j) lanes[j] = static_cast<int32_t>(4 * E * j / gs);
    const typename V::B idx = V::loadB(lanes);
    const typename V::B mask = V::set1_8(static_cast<char>((1 << BITS) - 1));
    float sdx[MB][kLbGroups + kLbPad];
    lbClearFactors<MB>(sdx);
    alignas(64) uint8_t tail[kLowBitBlockBytes];
    for (int64_t n = n0; n < n1; ++n) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed + n * w.wordsPerRow());
        typename V::F acc[MB];
        float bias[MB];
        lbStartRow<MB>(acc, bias);
        for (int64_t gb = 0; gb < G; gb += kLbGroups) {
            const int64_t gn = lbMin(kLbGroups, G - gb);
            lbGroupTerms<MB>(w, n, gb, gn, steps, sums, nullptr, 0.0f, G, sdx, bias, acc);
            const int64_t e1 = (gb + gn) * gs;
            for (int64_t blk = gb * gs / BE; blk * BE < e1; ++blk) {
                const uint8_t* src = row + blk * kLowBitBlockBytes;
                const int64_t have = rowBytes - blk * kLowBitBlockBytes;
                if (have < kLowBitBlockBytes) {
                    // The row's last, partial block: nothing past the row is read (its activations are zero).
                    for (int64_t i = 0; i < kLowBitBlockBytes; ++i) tail[i] = i < have ? src[i] : 0;
                    src = tail;
                }
                for (int h = 0; h < H; ++h) {
                    const typename V::B v = V::loadB(src + h * V::VB);
                    typename V::B hi[MB], lo[MB];
                    for (int m = 0; m < MB; ++m) hi[m] = lo[m] = V::zeroB();
                    const int64_t at = blk * BE + h * V::VB;
                    lbPlanes<BITS, MB, 0>(v, mask, x8 + at, x8lo + at, in.stride, hi, lo);
                    const int64_t hb = ((blk * BE + E * V::VB * h) >> groupShift) - gb;
                    for (int m = 0; m < MB; ++m)
                        acc[m] =
                            V::fma(V::cvt(V::combine32(hi[m], lo[m])), V::permF(V::loadF(sdx[m] + hb), idx), acc[m]);
                }
            }
        }
        for (int m = 0; m < MB; ++m) y[(m0 + m) * ldy + n] = V::hsum(acc[m]) + bias[m];
    }
}

// 3 bits, input rows [m0, m0 + MB): 32-element chunks of 12 bytes against int16 activations.
template <int MB>
static void lbRows3(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                    int64_t ldy) {
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, rowBytes = K * 3 / 8;
    const int16_t* x16 = in.x16 + m0 * in.stride;
    const float* steps = in.steps + m0 * G;
    const float* sums = in.sums + m0 * G;
    float sdx[MB][kLbGroups + kLbPad];
    alignas(16) uint8_t tail[16];
    for (int64_t n = n0; n < n1; ++n) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed + n * w.wordsPerRow());
        typename V::F acc[MB];
        float bias[MB];
        lbStartRow<MB>(acc, bias);
        for (int64_t gb = 0; gb < G; gb += kLbGroups) {
            const int64_t gn = lbMin(kLbGroups, G - gb);
            lbGroupTerms<MB>(w, n, gb, gn, steps, sums, nullptr, 0.0f, G, sdx, bias);
            for (int64_t g = gb; g < gb + gn; ++g) {
                typename V::B isum[MB];
                for (int m = 0; m < MB; ++m) isum[m] = V::zeroB();
                for (int64_t e0 = g * gs; e0 < (g + 1) * gs; e0 += 32) {
                    const uint8_t* src = row + e0 * 3 / 8;
                    // A chunk is 12 bytes and the variants load 16: the row's last chunk is copied so that
                    // nothing past the matrix is read (the extra bytes of other chunks are masked out).
                    if (e0 * 3 / 8 + 16 > rowBytes) {
                        for (int i = 0; i < 16; ++i) tail[i] = i < 12 ? src[i] : 0;
                        src = tail;
                    }
                    V::template dot3<MB>(src, x16 + e0, in.stride, isum);
                }
                for (int m = 0; m < MB; ++m) acc[m] = V::fma(V::cvt(isum[m]), V::set1F(sdx[m][g - gb]), acc[m]);
            }
        }
        for (int m = 0; m < MB; ++m) y[(m0 + m) * ldy + n] = V::hsum(acc[m]) + bias[m];
    }
}

#include "tensor/kernels/internal/lowbit_wide_body.h"

template <int BITS, int MB>
static void lbRows(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    if constexpr (BITS == 3)
        lbRows3<MB>(in, m0, w, n0, n1, y, ldy);
    else if constexpr (BITS >= 4)
        lbRowsWideAny<BITS, MB>(in, m0, w, n0, n1, y, ldy);
    else
        lbRowsBytes<BITS, MB>(in, m0, w, n0, n1, y, ldy);
}

// Input rows [0, M) in passes of four from m = 0, then one pass of the rest: pass.operator()<MB>(m) each.
template <class Pass>
static void lbRowPasses(int64_t M, const Pass& pass) {
    int64_t m = 0;
    for (; m + 4 <= M; m += 4) pass.template operator()<4>(m);
    switch (M - m) {
        case 3:
            return pass.template operator()<3>(m);
        case 2:
            return pass.template operator()<2>(m);
        case 1:
            return pass.template operator()<1>(m);
        default:
            return;
    }
}

// Up to four input rows share each pass over a weight row. At 1 and 2 bits a row's work is all its own (two
// byte products per 32 weights and row; the shared unpacking is a shift and a mask), and passes of several
// rows spill registers: one row per pass, over weight rows the pass before left in cache (4096 × 4096, 8
// threads, four rows: 1 bit 628 → 453 µs, 2 bits 623 → 529 µs).
template <int BITS>
static void lbAllRows(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    if constexpr (BITS <= 2) {
        for (int64_t m = 0; m < in.M; ++m) lbRows<BITS, 1>(in, m, w, n0, n1, y, ldy);
    } else {
        lbRowPasses(in.M, [&]<int MB>(int64_t m) { lbRows<BITS, MB>(in, m, w, n0, n1, y, ldy); });
    }
}

static void lbProduct(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    switch (in.bits) {
        case 1:
            return lbAllRows<1>(in, w, n0, n1, y, ldy);
        case 2:
            return lbAllRows<2>(in, w, n0, n1, y, ldy);
        case 3:
            return lbAllRows<3>(in, w, n0, n1, y, ldy);
        case 4:
            return lbAllRows<4>(in, w, n0, n1, y, ldy);
        case 8:
            return lbAllRows<8>(in, w, n0, n1, y, ldy);
        default:
            return;
    }
}

// ---- 1-bit tables (lowbit.h): the walk over blocks of 16 or 32 weight rows, shared by the variants ----

// Order in which a block's 16 rows are loaded for the byte transpose: after four interleaving stages,
// vector j holds byte j of rows 0-15 in order.
static constexpr int kLutBitReversed[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};

// How far ahead of its reads a block fetches its weight rows, in bytes of a row.
static constexpr int64_t kLutAhead = 256;

// What a block fetches ahead for the next one: its weight rows, and its scales and biases (each `factorBytes`
// long; biases may be null).
struct LutAhead {
    const uint8_t* rows;
    const uint8_t* scales;
    const uint8_t* biases;
    int64_t factorBytes;
    int64_t rowCount;  // rows of the next block
    // This block's scales from the weights' copy (writeLutScales), or null: then sT holds them.
    const uint16_t* laidScales;
    // A Block that adds the biases' terms per group (kFoldsBiases) finds this block's biases in the weights'
    // copy (writeLutBiases) or, where it is null, in bT (laid out as sT); neither where there are no biases.
    const uint16_t* laidBiases;
    const float* bT;
};

// Fetches byte `at` of each of a block's nr rows (past a row's end, the next block's rows); the AVX-512 form.
static inline void lutFetchRows(const uint8_t* rows, const LutAhead& ahead, int64_t rowBytes, int64_t nr, int64_t at) {
    for (int64_t r = 0; r < nr; ++r) {
        const uint8_t* p = at < rowBytes ? rows + r * rowBytes + at : ahead.rows + r * rowBytes + (at - rowBytes);
        __builtin_prefetch(p);
    }
}

// The table product for weight rows [n0, n1): per block of Block::kRows rows (16 or 32), its scales
// transposed into sT (16 rows' worth after another: rows 16-31 from sT + LG·16) unless the weights' copy has
// them in block order (LutAhead::laidScales), then
// Block::run<GS>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead, laidOut) adds the scaled group sums of input
// rows [m0, m1) (at most 16) into acc[m][kRows], and the biases' terms join them (after the block, or, for a
// Block whose kFoldsBiases is set, group by group inside it); laidOut: rows are in the block layout (only for a
// Block whose kReadsLayout is set).
template <class Block>
static void lutRowsWith(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    constexpr int64_t R = Block::kRows;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, LG = in.lutGroups, rowBytes = K / 8;
    // sT, and bT after it for a Block that folds the biases in.
    const int64_t factorTables = Block::kFoldsBiases && w.biases ? 2 : 1;
    float* sT = reinterpret_cast<float*>(lutScratch(static_cast<size_t>(factorTables * LG * R) * sizeof(float)));
    float* bT = factorTables == 2 ? sT + LG * R : nullptr;
    // Weights already in the block layout (writeLutLayout) where the block reads it: a block is then the
    // same 16 · rowBytes bytes at the same offset, its chunks 512 bytes apart.
    const bool laidOut = Block::kReadsLayout && w.lutPacked && w.lutWords == Block::kWords && n0 % R == 0;
    const uint8_t* packed = laidOut ? w.lutPacked : reinterpret_cast<const uint8_t*>(w.packed);
    const int64_t es = static_cast<int64_t>(elemSize(w.scaleType));
    alignas(64) float acc[16 * R];
    for (int64_t nb = n0; nb < n1; nb += R) {
        const int64_t nr = lbMin(R, n1 - nb);
        const uint8_t* rows = packed + nb * rowBytes;
        // The next block for prefetching, past the range too (a thread's next claim of rows usually starts
        // there); at the end of the matrix, this block's own.
        const int64_t nn = nb + R < w.rows ? nb + R : nb;
        // Scales copied in the block's order need no transposing (a tenth of a one-thread product), nor do
        // biases so copied.
        const bool laidScales = laidOut && w.lutScales && nr == R;
        const bool laidBiases = laidScales && bT && w.lutBiases;
        const uint8_t* scalesAhead = laidScales ? reinterpret_cast<const uint8_t*>(w.lutScales + nn * G)
                                                : static_cast<const uint8_t*>(w.scales) + nn * G * es;
        const uint8_t* biasesAhead = !w.biases    ? nullptr
                                     : laidBiases ? reinterpret_cast<const uint8_t*>(w.lutBiases + nn * G)
                                                  : static_cast<const uint8_t*>(w.biases) + nn * G * es;
        const LutAhead ahead{packed + nn * rowBytes,
                             scalesAhead,
                             biasesAhead,
                             lbMin(R, w.rows - nn) * G * es,
                             lbMin(R, w.rows - nn),
                             laidScales ? w.lutScales + nb * G : nullptr,
                             laidBiases ? w.lutBiases + nb * G : nullptr,
                             laidBiases ? nullptr : bT};
        if (!laidScales)
            for (int64_t h = 0; h < R; h += 16)
                V::lutFactors(w.scales, w.scaleType, nb + h, lbMin(16, lbMax(nr - h, 0)), G, LG, sT + h * LG);
        if (bT && !laidBiases)
            for (int64_t h = 0; h < R; h += 16)
                V::lutFactors(w.biases, w.scaleType, nb + h, lbMin(16, lbMax(nr - h, 0)), G, LG, bT + h * LG);
        for (int64_t m0 = 0; m0 < in.M; m0 += 16) {
            const int64_t m1 = lbMin(in.M, m0 + 16);
            // In vectors (R is a multiple of V::NF): a loop of floats became a string store, a few percent of a
            // block of one input row.
            for (int64_t i = 0; i < (m1 - m0) * R; i += V::NF) V::storeF(acc + i, V::zeroF());
            switch (gs) {
                case 32:
                    Block::template run<32>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead, laidOut);
                    break;
                case 64:
                    Block::template run<64>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead, laidOut);
                    break;
                default:
                    Block::template run<128>(in, rows, rowBytes, nr, K, sT, m0, m1, acc, ahead, laidOut);
                    break;
            }
            for (int64_t m = m0; m < m1; ++m) {
                float* a = acc + (m - m0) * R;
                if (w.biases && !bT) V::lutBiases(w, nb, nr, G, in.sums + m * G, a);
                int64_t r = 0;
                for (; r + V::NF <= nr; r += V::NF) V::storeF(y + m * ldy + nb + r, V::loadF(a + r));
                for (; r < nr; ++r) y[m * ldy + nb + r] = a[r];
            }
        }
    }
}
