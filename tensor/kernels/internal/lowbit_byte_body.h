// The 4-bit product against byte activations (lowbit.h), shared by the AVX2 variant and the AVX-512 one with
// VNNI. A variant file includes it after lowbit_body.h, inside its own namespace, with
// BREVON_BYTE_ACT_TARGET defined (the target its intrinsics need, or nothing), and gives a Dot type:
//   Dot::add(p, even, odd, xs): p plus the products of the even and odd codes with the activations at xs
//     and xs + 32 (32 bytes each), in the lanes the variant sums in;
//   Dot::widen(p): a group's sums p as float32 lanes.

// 4 bits against byte activations (lowbit.h), input rows [m0, m0 + MB): VPG vectors of 64 elements per
// group (1 or 2), or two groups of 32 per vector (VPG = 0). The sums of a group's vectors add up in Dot's
// lanes before they widen, and each group is scaled once. Each input row keeps two float sums, of alternate
// groups: with one, every group's multiply-add waited for the one before.
template <class Dot, int MB, int VPG>
BREVON_BYTE_ACT_TARGET void byteActRows(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1,
                                        float* y, int64_t ldy) {
    constexpr int64_t VE = kByteActBlock;  // elements per vector of weight bytes
    const int64_t K = w.cols, gs = w.format.groupSize, G = K / gs, rowBytes = K / 2;
    const int8_t* x8 = in.x8 + m0 * in.stride;
    const float* steps = in.steps + m0 * G;
    const float* sums = in.sums + m0 * G;
    const float* errs = in.errs + m0 * G;
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    // Groups of 32: lanes 0-3 of a vector's sums belong to its first group, 4-7 to its second.
    const __m256i halves = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
    const int64_t ahead = rowBytes > kLbPrefetchBytes ? rowBytes : kLbPrefetchBytes;
    const bool lastPass = m0 + MB >= in.M;
    float sdx[MB][kLbGroups + kLbPad];
    lbClearFactors<MB>(sdx);
    alignas(32) uint8_t tail[32];
    // Adds the sums of the weight vector at src (its elements from e) for every input row to p.
    const auto dot = [&](const uint8_t* src, int64_t e, __m256i* p) BREVON_BYTE_ACT_TARGET {
        const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
        const __m256i even = _mm256_and_si256(v, nibble), odd = _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble);
        for (int m = 0; m < MB; ++m) p[m] = Dot::add(p[m], even, odd, x8 + m * in.stride + e);
    };
    // Scales the sums p of group g (VPG = 0: of groups g and g + 1) into a.
    const auto scale = [&](const __m256i* p, int64_t g, __m256* a) BREVON_BYTE_ACT_TARGET {
        for (int m = 0; m < MB; ++m) {
            const __m256 f =
                VPG == 0 ? _mm256_permutevar8x32_ps(_mm256_loadu_ps(sdx[m] + g), halves) : _mm256_set1_ps(sdx[m][g]);
            a[m] = _mm256_fmadd_ps(Dot::widen(p[m]), f, a[m]);
        }
    };
    // Groups per vector (VPG = 0) or vectors per group.
    constexpr int64_t GV = VPG == 0 ? 2 : 1, SV = VPG == 0 ? 1 : VPG;
    for (int64_t n = n0; n < n1; ++n) {
        const uint8_t* row = reinterpret_cast<const uint8_t*>(w.packed + n * w.wordsPerRow());
        __m256 acc[MB], alt[MB];
        float bias[MB];
        // The bias terms' lanes join the row's sums before the row's one reduction: with a reduction of their
        // own, a row cost about 34 TSC cycles besides its groups, a third of a 1024-wide row (one thread,
        // weights in cache, best of five: one input row 5.04 -> 3.94 cycles a group at K = 1024, 3.39 -> 3.13
        // at 4096; two rows 4.08 -> 3.19 at 1024).
        typename V::F lanes[MB];
        for (int m = 0; m < MB; ++m) {
            acc[m] = alt[m] = _mm256_setzero_ps();
            bias[m] = 0.0f;
            lanes[m] = V::zeroF();
        }
        for (int64_t gb = 0; gb < G; gb += kLbGroups) {
            const int64_t gn = lbMin(kLbGroups, G - gb);
            lbGroupTerms<MB>(w, n, gb, gn, steps, sums, errs, 8.0f, G, sdx, bias, lanes);
            const int64_t e1 = (gb + gn) * gs;
            int64_t e = gb * gs, g = 0;
            // Four vectors (two lines of weight bytes) a step; its groups alternate between the two sums.
            for (; e + 4 * VE <= e1; e += 4 * VE, g += 4 * GV / SV) {
                const uint8_t* src = row + e / 2;
                // The last pass over these rows fetches them past the outer caches, as the wide kernels do.
                if (lastPass) {
                    __builtin_prefetch(src + ahead, 0, 0);
                    __builtin_prefetch(src + ahead + 64, 0, 0);
                } else {
                    __builtin_prefetch(src + ahead);
                    __builtin_prefetch(src + ahead + 64);
                }
                __m256i p[MB];
                for (int h = 0; h < 4; h += SV) {
                    for (int m = 0; m < MB; ++m) p[m] = _mm256_setzero_si256();
                    for (int v = h; v < h + SV; ++v) dot(src + 32 * v, e + v * VE, p);
                    scale(p, g + h / SV * GV, (h / SV) % 2 == 0 ? acc : alt);
                }
            }
            // The rest of the row, vector by vector (groups of 32 or 64) or group by group.
            for (; e < e1; e += SV * VE, g += GV) {
                __m256i p[MB];
                for (int m = 0; m < MB; ++m) p[m] = _mm256_setzero_si256();
                for (int v = 0; v < SV; ++v) {
                    const int64_t at = (e + v * VE) / 2;
                    const uint8_t* src = row + at;
                    if (rowBytes - at < 32) {
                        // A partial last vector: nothing past the row is read (its activations are zero).
                        for (int64_t i = 0; i < 32; ++i) tail[i] = i < rowBytes - at ? src[i] : 0;
                        src = tail;
                    }
                    dot(src, e + v * VE, p);
                }
                scale(p, g, acc);
            }
        }
        for (int m = 0; m < MB; ++m) {
            const __m256 s = _mm256_add_ps(_mm256_add_ps(acc[m], alt[m]), V::to256(lanes[m]));
            __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
            h = _mm_add_ps(h, _mm_movehl_ps(h, h));
            y[(m0 + m) * ldy + n] = _mm_cvtss_f32(_mm_add_ss(h, _mm_movehdup_ps(h))) + bias[m];
        }
    }
}

template <class Dot, int MB>
BREVON_BYTE_ACT_TARGET void byteActRowsAny(const LowBitInput& in, int64_t m0, const QMatrix& w, int64_t n0, int64_t n1,
                                           float* y, int64_t ldy) {
    switch (w.format.groupSize) {
        case 32:
            return byteActRows<Dot, MB, 0>(in, m0, w, n0, n1, y, ldy);
        case 64:
            return byteActRows<Dot, MB, 1>(in, m0, w, n0, n1, y, ldy);
        default:
            return byteActRows<Dot, MB, 2>(in, m0, w, n0, n1, y, ldy);
    }
}

// Up to four input rows share each pass over a weight row, as in the wide kernels.
template <class Dot>
BREVON_BYTE_ACT_TARGET void byteActProduct(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y,
                                           int64_t ldy) {
    lbRowPasses(in.M,
                [&]<int MB>(int64_t m) BREVON_BYTE_ACT_TARGET { byteActRowsAny<Dot, MB>(in, m, w, n0, n1, y, ldy); });
}
