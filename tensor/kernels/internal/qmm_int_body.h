// The tile product of affine weights with int16 activations (qmm_int.h), written once against a traits
// type `V` that the variant file defines before including this file inside its own namespace:
//   V::I / V::F   integer (int32 lanes) and float vectors of V::N lanes, V::MR weight rows per pass
//   (as many as the registers hold: 2·MR integer accumulators),
//   zeroi, loadi, bcast32 (one int32 to every lane), madd (int16 pairs multiplied and summed into int32
//   lanes), addi, cvt, load, store, set1, mul, fma,
//   quantizeGroup (see QmmIntKernels::quantizeRows for one group).
// No standard-library templates here (see table.h).

static void qiQuantizeRows(const float* x, int64_t ldx, int64_t m0, int64_t m1, int64_t K, int64_t gs, int16_t* q,
                           float* dx, int32_t* qs, uint8_t* bad) {
    const int64_t G = K / gs;
    for (int64_t m = m0; m < m1; ++m) {
        bad[m] = 0;
        for (int64_t g = 0; g < G; ++g)
            if (!V::quantizeGroup(x + m * ldx + g * gs, gs, q + m * K + g * gs, dx + m * G + g, qs + m * G + g))
                bad[m] = 1;
    }
}

// Codes [k0, k0 + n) of row r as int16 (n a multiple of 32).
template <int BITS>
static inline void qiCodes(const QMatrix& w, int64_t r, int64_t k0, int64_t n, int16_t* out) {
    const uint32_t* row = w.packed + r * w.wordsPerRow();
    if constexpr (BITS == 1) {
        if (w.lutPacked) {
            // The weights' block layout (lowbit.h), read back a row piece at a time: the product then leaves
            // the row-major bytes untouched.
            alignas(64) uint32_t words[64];
            for (int64_t e = 0; e < n; e += 2048) {
                const int64_t piece = n - e < 2048 ? n - e : 2048;
                lutLayoutRow(w, r, (k0 + e) / 8, piece / 8, reinterpret_cast<uint8_t*>(words));
                V::template unpack<1>(words, piece, out + e);
            }
            return;
        }
    }
    if constexpr (BITS == 4) {
        if (w.lutPacked) {
            // The block layout (writeLutLayout): the row's dwords (8 codes each) are 32 apart.
            const auto* column = reinterpret_cast<const uint32_t*>(w.lutPacked) + (r / 32) * 32 * (w.cols / 8) + r % 32;
            alignas(64) uint32_t words[64];
            for (int64_t e = 0; e < n; e += 512) {
                const int64_t piece = n - e < 512 ? n - e : 512, c0 = (k0 + e) / 8;
                for (int64_t i = 0; i < piece / 8; ++i) words[i] = column[(c0 + i) * 32];
                V::template unpack<4>(words, piece, out + e);
            }
            return;
        }
    }
    if constexpr (BITS == 1 || BITS == 4 || BITS == 8) {
        V::template unpack<BITS>(row + k0 * BITS / 32, n, out);
    } else {
        for (int64_t e = 0; e < n; ++e) {
            const int64_t bit = (k0 + e) * BITS;
            uint64_t v = row[bit >> 5];
            if ((bit & 31) + BITS > 32) v |= static_cast<uint64_t>(row[(bit >> 5) + 1]) << 32;
            out[e] = static_cast<int16_t>((v >> (bit & 31)) & ((1u << BITS) - 1u));
        }
    }
}

// MR weight rows (codes at w + r·ldw, kc of them) against one panel of 2·V::N activation rows, groups
// [0, groups) of the block: per group the integer sums, then c += b·qsum·dx, c += isum·(s·dx) per output.
template <int MR>
static void qiMicro(const int16_t* w, int64_t ldw, const int32_t* panel, int64_t groups, int64_t gs, const float* s,
                    const float* b, int64_t lds, const float* dxT, const float* xsT, int64_t ldt, float* c,
                    int64_t ldc) {
    constexpr int NR = 2 * V::N;
    for (int64_t g = 0; g < groups; ++g) {
        typename V::I acc[MR][2];
        for (int r = 0; r < MR; ++r) acc[r][0] = acc[r][1] = V::zeroi();
        const int32_t* pp = panel + g * (gs / 2) * NR;
        const int16_t* wg = w + g * gs;
        for (int64_t p = 0; p < gs / 2; ++p) {
            const typename V::I b0 = V::loadi(pp + p * NR), b1 = V::loadi(pp + p * NR + V::N);
            for (int r = 0; r < MR; ++r) {
                const typename V::I a = V::bcast32(wg + r * ldw + 2 * p);
                acc[r][0] = V::addi(V::madd(a, b0), acc[r][0]);
                acc[r][1] = V::addi(V::madd(a, b1), acc[r][1]);
                // Keeps each accumulator in one register: without this GCC adds into fresh registers
                // and copies every sum back, a third more instructions in the hottest loop.
                __asm__("" : "+v"(acc[r][0]), "+v"(acc[r][1]));
            }
        }
        const typename V::F dx0 = V::load(dxT + g * ldt), dx1 = V::load(dxT + g * ldt + V::N);
        const typename V::F xs0 = V::load(xsT + g * ldt), xs1 = V::load(xsT + g * ldt + V::N);
        for (int r = 0; r < MR; ++r) {
            const typename V::F sv = V::set1(s[r * lds + g]), bv = V::set1(b[r * lds + g]);
            float* cr = c + r * ldc;
            typename V::F c0 = V::fma(bv, xs0, V::load(cr)), c1 = V::fma(bv, xs1, V::load(cr + V::N));
            c0 = V::fma(V::cvt(acc[r][0]), V::mul(sv, dx0), c0);
            c1 = V::fma(V::cvt(acc[r][1]), V::mul(sv, dx1), c1);
            V::store(cr, c0);
            V::store(cr + V::N, c1);
        }
    }
}

template <int BITS>
static void qiBlockBits(const QiBlock& a) {
    constexpr int NR = 2 * V::N;
    constexpr int MR = V::MR;
    const QMatrix& w = *a.w;
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, kc = a.kc;
    const int64_t rows = a.n1 - a.n0, panels = a.p1 - a.p0, ldc = panels * NR, gk = kc / gs;
    for (int64_t i = 0; i < rows * ldc; ++i) a.c[i] = 0.0f;
    const int64_t es = static_cast<int64_t>(elemSize(w.scaleType));
    for (int64_t k0 = 0; k0 < K; k0 += kc) {
        const int64_t kn = imin(kc, K - k0), groups = kn / gs, g0 = k0 / gs;
        for (int64_t r = 0; r < rows; ++r) {
            qiCodes<BITS>(w, a.n0 + r, k0, kn, a.codes + r * kc);
            for (int64_t g = 0; g < groups; ++g) {
                const int64_t idx = (a.n0 + r) * G + g0 + g;
                // 1- and 4-bit weights with a copy of their scales (and biases) in block order read them there:
                // the row-major ones, whose pages were given back, then stay out of memory.
                a.s[r * gk + g] = (BITS == 1 || BITS == 4) && w.lutScales
                                      ? codec::factorAt(w.lutScales, Elem::bf16,
                                                        lutScaleOffset(w.lutWords ? 32 : 16, a.n0 + r, g0 + g, G))
                                      : codec::factorAt(w.scales, w.scaleType, idx);
                a.b[r * gk + g] = (BITS == 1 || BITS == 4) && w.lutBiases
                                      ? codec::factorAt(w.lutBiases, Elem::bf16,
                                                        lutScaleOffset(w.lutWords ? 32 : 16, a.n0 + r, g0 + g, G))
                                  : w.biases ? codec::factorAt(w.biases, w.scaleType, idx)
                                             : 0.0f;
            }
        }
        // The next tile's codes, scales and biases, a line or so of every row from memory, are fetched while
        // the panels pass over this one: unpacked without it, each row's first read of a tile waited on memory.
        if (k0 + kc < K && !((BITS == 1 || BITS == 4) && w.lutPacked))
            for (int64_t r = 0; r < rows; ++r) {
                const char* row = reinterpret_cast<const char*>(w.packed + (a.n0 + r) * w.wordsPerRow());
                for (int64_t at = (k0 + kc) * BITS / 8; at < imin(K, k0 + 2 * kc) * BITS / 8; at += 64)
                    __builtin_prefetch(row + at);
                const int64_t idx = (a.n0 + r) * G + g0 + gk;
                __builtin_prefetch(static_cast<const char*>(w.scales) + idx * es);
                if (w.biases) __builtin_prefetch(static_cast<const char*>(w.biases) + idx * es);
            }
        for (int64_t p = a.p0; p < a.p1; ++p) {
            const int32_t* panel = a.panels + (p * (K / 2) + k0 / 2) * NR;
            const float* dxT = a.dxT + g0 * a.ldt + p * NR;
            const float* xsT = a.xsT + g0 * a.ldt + p * NR;
            float* cp = a.c + (p - a.p0) * NR;
            int64_t r = 0;
            for (; r + MR <= rows; r += MR)
                qiMicro<MR>(a.codes + r * kc, kc, panel, groups, gs, a.s + r * gk, a.b + r * gk, gk, dxT, xsT, a.ldt,
                            cp + r * ldc, ldc);
            const int64_t rest = rows - r;
            const int16_t* wr = a.codes + r * kc;
            const float *sr = a.s + r * gk, *br = a.b + r * gk;
            float* cr = cp + r * ldc;
            if (rest == 5) qiMicro<5>(wr, kc, panel, groups, gs, sr, br, gk, dxT, xsT, a.ldt, cr, ldc);
            if (rest == 4) qiMicro<4>(wr, kc, panel, groups, gs, sr, br, gk, dxT, xsT, a.ldt, cr, ldc);
            if (rest == 3) qiMicro<3>(wr, kc, panel, groups, gs, sr, br, gk, dxT, xsT, a.ldt, cr, ldc);
            if (rest == 2) qiMicro<2>(wr, kc, panel, groups, gs, sr, br, gk, dxT, xsT, a.ldt, cr, ldc);
            if (rest == 1) qiMicro<1>(wr, kc, panel, groups, gs, sr, br, gk, dxT, xsT, a.ldt, cr, ldc);
        }
    }
    // The outputs, transposed back to rows of y (padding rows of the last panel are dropped), eight by eight:
    // one output at a time, the reads 4·ldc bytes apart fell on a few sets of the first-level cache and came
    // from the second level each time.
    const int64_t mBase = a.p0 * NR, jEnd = imin(ldc, a.M - mBase);
    for (int64_t j0 = 0; j0 < jEnd; j0 += 8)
        for (int64_t r0 = 0; r0 < rows; r0 += 8) {
            const int64_t jn = imin(8, jEnd - j0), rn = imin(8, rows - r0);
            float t[8][8];
            for (int64_t r = 0; r < rn; ++r)
                for (int64_t j = 0; j < jn; ++j) t[j][r] = a.c[(r0 + r) * ldc + j0 + j];
            for (int64_t j = 0; j < jn; ++j) {
                float* yr = a.y + (mBase + j0 + j) * a.ldy + a.n0 + r0;
                for (int64_t r = 0; r < rn; ++r) yr[r] = t[j][r];
            }
        }
}

static void qiBlock(const QiBlock& a) {
    switch (a.w->format.bits) {
        case 1:
            return qiBlockBits<1>(a);
        case 2:
            return qiBlockBits<2>(a);
        case 3:
            return qiBlockBits<3>(a);
        case 4:
            return qiBlockBits<4>(a);
        case 5:
            return qiBlockBits<5>(a);
        case 6:
            return qiBlockBits<6>(a);
        case 8:
            return qiBlockBits<8>(a);
        default:
            return;
    }
}

static const QmmIntKernels kQmmInt{2 * V::N, qiQuantizeRows, qiBlock};
