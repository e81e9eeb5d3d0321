// Bodies of the 4- and 8-bit integer products (lowbit.h), included by lowbit_body.h inside a variant's
// namespace. Beyond what the 1- to 3-bit bodies use, the traits `V` supply set1_16, madd16 (int16 pairs
// multiplied and summed into 32-bit lanes) and add32. No standard-library templates (table.h).

// The kernel asks the cache for the weight bytes a row's length ahead, at least this many: the next rows of
// its chunk (one contiguous stream; rows are short, and a new row would otherwise start on a miss).
static constexpr int64_t kLbPrefetchBytes = 2048;

// Plane T of a vector of weight bytes: the code of element T of every 16-bit lane (unsigned) times its
// activations, multiplied pairwise into the 32-bit lanes of isum[m] (added to them unless FIRST). x points
// at plane 0 of the vector's activations; plane T is 32 positions further.
template <int BITS, int MB, bool FIRST, int T = 0>
static inline void lbWidePlanes(typename V::B v, typename V::B mask, const int16_t* x, int64_t stride,
                                typename V::B* isum) {
    constexpr int P = 16 / BITS;
    if constexpr (T < P) {
        typename V::B c;
        if constexpr (T == 0)
            c = V::and_(v, mask);
        else if constexpr (T == P - 1)
            c = V::template srl16<T * BITS>(v);  // the top code: the shift leaves nothing above it
        else
            c = V::and_(V::template srl16<T * BITS>(v), mask);
        for (int m = 0; m < MB; ++m) {
            const typename V::B p = V::madd16(c, V::loadB(x + m * stride + T * 32));
            isum[m] = FIRST && T == 0 ? p : V::add32(isum[m], p);
        }
        lbWidePlanes<BITS, MB, FIRST, T + 1>(v, mask, x, stride, isum);
    }
}

// Layout of the 4- and 8-bit products on a variant: a vector of VB weight bytes covers HE elements (half
// of a 64-byte block on AVX2, a whole one on AVX-512); each of its 32-bit lanes covers 2P consecutive
// elements.
template <int BITS>
struct LbWide {
    static constexpr int P = 16 / BITS;
    static constexpr int64_t BE = 32 * P;            // elements per 64-byte block
    static constexpr int H = 64 / V::VB;             // vectors per block
    static constexpr int64_t HE = V::VB * 8 / BITS;  // elements per vector
    static constexpr int64_t HX = V::VB / 2;         // x16 positions per plane and vector
};

// 4 and 8 bits, input rows [m0, m0 + MB), groups of VPG vectors (VPG ≥ 1) or of less than one (VPG = 0).
// Whole-vector groups are summed in integers over the group and scaled once; shorter ones give each lane
// its group's factor with a permute, as the 1- and 2-bit kernels do. The main loop takes steps of whole
// blocks and whole groups; a row's last, partial step goes vector by vector. Sums stay below 2^31: at most
// 128 elements of code 255 and |x̂| ≤ 32767 per group.
template <int BITS, int MB, int VPG>
static void lbRowsWide(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                       int64_t ldy) {
    using L = LbWide<BITS>;
    constexpr int S = VPG > L::H ? VPG : L::H;  // vectors per step
    constexpr int64_t SE = S * L::HE;           // elements per step
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, rowBytes = K * BITS / 8;
    const int groupShift = __builtin_ctzll(static_cast<unsigned long long>(gs));
    const int16_t* x16 = in.x16 + m0 * in.stride;
    const float* steps = in.steps + m0 * G;
    const float* sums = in.sums + m0 * G;
    const float* errs = in.errs + m0 * G;
    const float centre = static_cast<float>(1 << (BITS - 1));
    const typename V::B mask = V::set1_16(static_cast<short>((1 << BITS) - 1));
    const int64_t ahead = rowBytes > kLbPrefetchBytes ? rowBytes : kLbPrefetchBytes;
    const bool lastPass = m0 + MB >= in.M;
    alignas(64) int32_t lanes[V::NF];
    for (int j = 0; j < V::NF; ++j) lanes[j] = static_cast<int32_t>(2 * L::P * j / gs);
    const typename V::B idx = V::loadB(lanes);
    float sdx[MB][kLbGroups + kLbPad];
    lbClearFactors<MB>(sdx);
    alignas(64) uint8_t tail[V::VB];
    for (int64_t n = n0; n < n1; ++n) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed + n * w.wordsPerRow());
        typename V::F acc[MB];
        float bias[MB];
        lbStartRow<MB>(acc, bias);
        for (int64_t gb = 0; gb < G; gb += kLbGroups) {
            const int64_t gn = lbMin(kLbGroups, G - gb);
            lbGroupTerms<MB>(w, n, gb, gn, steps, sums, errs, centre, G, sdx, bias);
            // Passes start on whole steps: kLbGroups groups are a multiple of every step.
            const int64_t e0 = gb * gs, e1 = (gb + gn) * gs;
            const int64_t steps1 = (e1 - e0) / SE;
            const uint8_t* wp = row + e0 * BITS / 8;
            const int16_t* xp = x16 + e0;
            for (int64_t step = 0; step < steps1; ++step, wp += S * V::VB, xp += SE) {
                // The first group of the step, relative to the pass.
                const int64_t g0 = (step * SE) >> groupShift;
                typename V::B isum[MB];
                for (int m = 0; m < MB; ++m) isum[m] = V::zeroB();  // set by each group's first vector
                for (int s = 0; s < S; ++s) {
                    if (V::VB >= 64 || s % 2 == 0) {
                        // The last pass over these rows fetches them past the outer caches (read once, they
                        // would only push out what the step reads again: activations, caches, the model's
                        // own bookkeeping); a pass that more input rows follow keeps them for the next.
                        if (lastPass)
                            __builtin_prefetch(wp + s * V::VB + ahead, 0, 0);
                        else
                            __builtin_prefetch(wp + s * V::VB + ahead);
                    }
                    const int16_t* xs = xp + (s / L::H) * L::BE + (s % L::H) * L::HX;
                    const typename V::B v = V::loadB(wp + s * V::VB);
                    if constexpr (VPG == 0) {
                        lbWidePlanes<BITS, MB, true>(v, mask, xs, in.stride, isum);
                        const int64_t hb = g0 + ((s * L::HE) >> groupShift);
                        for (int m = 0; m < MB; ++m)
                            acc[m] = V::fma(V::cvt(isum[m]), V::permF(V::loadF(sdx[m] + hb), idx), acc[m]);
                    } else {
                        if (s % VPG == 0)
                            lbWidePlanes<BITS, MB, true>(v, mask, xs, in.stride, isum);
                        else
                            lbWidePlanes<BITS, MB, false>(v, mask, xs, in.stride, isum);
                        if (s % VPG == VPG - 1)
                            for (int m = 0; m < MB; ++m)
                                acc[m] = V::fma(V::cvt(isum[m]), V::set1F(sdx[m][g0 + s / VPG]), acc[m]);
                    }
                }
            }
            int64_t e = e0 + steps1 * SE;
            // The rest of the row (only in its last pass): vector by vector, whole groups included.
            for (; e < e1; e += L::HE) {
                const uint8_t* src = row + e * BITS / 8;
                const int64_t have = rowBytes - e * BITS / 8;
                if (have < V::VB) {
                    // A partial vector: nothing past the row is read (its activations are zero).
                    for (int64_t i = 0; i < V::VB; ++i) tail[i] = i < have ? src[i] : 0;
                    src = tail;
                }
                typename V::B isum[MB];
                const int64_t r = e & (L::BE - 1);
                lbWidePlanes<BITS, MB, true>(V::loadB(src), mask, x16 + (e - r) + r / L::HE * L::HX, in.stride, isum);
                const int64_t hb = (e - e0) >> groupShift;
                for (int m = 0; m < MB; ++m)
                    acc[m] = V::fma(V::cvt(isum[m]), V::permF(V::loadF(sdx[m] + hb), idx), acc[m]);
            }
        }
        for (int m = 0; m < MB; ++m) y[(m0 + m) * ldy + n] = V::hsum(acc[m]) + bias[m];
    }
}

// The variant's form for the group size: vectors per group.
template <int BITS, int MB>
static void lbRowsWideAny(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                          int64_t ldy) {
    switch (w.format.groupSize / LbWide<BITS>::HE) {
        case 0:
            return lbRowsWide<BITS, MB, 0>(in, m0, w, n0, n1, y, ldy);
        case 1:
            return lbRowsWide<BITS, MB, 1>(in, m0, w, n0, n1, y, ldy);
        case 2:
            return lbRowsWide<BITS, MB, 2>(in, m0, w, n0, n1, y, ldy);
        default:
            return lbRowsWide<BITS, MB, 4>(in, m0, w, n0, n1, y, ldy);
    }
}
