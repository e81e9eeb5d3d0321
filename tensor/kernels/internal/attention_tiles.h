// Register-tiled inner loops of attention over a block of keys, for many query rows (prefill): the
// scores of four query rows against 2·V::N keys per pass, and the weighted values of four rows over
// 2·V::N value features per pass, so every loaded key or value feeds four rows. Included by simd_body.h
// after its helpers, inside a variant's namespace.

// s[r·ldS + j] = Σ_d q[r·D + d] · kT[d·ldK + j] for rows r < RB and keys j in [j0, j0 + 2·V::N).
template <int RB>
static inline void scoreTileRows(const float* q, int64_t D, const float* kT, int64_t ldK, int64_t j0, float* s,
                                 int64_t ldS) {
    typename V::F acc[RB][2];
    for (int r = 0; r < RB; ++r) acc[r][0] = acc[r][1] = V::zero();
    for (int64_t d = 0; d < D; ++d) {
        const typename V::F k0 = V::load(kT + d * ldK + j0), k1 = V::load(kT + d * ldK + j0 + V::N);
        for (int r = 0; r < RB; ++r) {
            const typename V::F qv = V::set1(q[r * D + d]);
            acc[r][0] = V::fma(qv, k0, acc[r][0]);
            acc[r][1] = V::fma(qv, k1, acc[r][1]);
            __asm__("" : "+v"(acc[r][0]), "+v"(acc[r][1]));  // one register per accumulator (GCC copies otherwise)
        }
    }
    for (int r = 0; r < RB; ++r) {
        V::store(s + r * ldS + j0, acc[r][0]);
        V::store(s + r * ldS + j0 + V::N, acc[r][1]);
    }
}

// Scores of R rows against nk keys of a block transposed into kT (D rows of ldK ≥ nk rounded up to
// 2·V::N columns); s has rows of ldS floats, written up to that rounded width.
static void scoreTile(const float* q, int64_t R, int64_t D, const float* kT, int64_t ldK, int64_t nk, float* s,
                      int64_t ldS) {
    constexpr int64_t W = 2 * V::N;
    for (int64_t j0 = 0; j0 < nk; j0 += W) {
        int64_t r = 0;
        for (; r + 4 <= R; r += 4) scoreTileRows<4>(q + r * D, D, kT, ldK, j0, s + r * ldS, ldS);
        for (; r < R; ++r) scoreTileRows<1>(q + r * D, D, kT, ldK, j0, s + r * ldS, ldS);
    }
}

// acc[r·Dv + d] += Σ_j p[r·ldP + j] · v[j·Dv + d] for rows r < RB, d in [d0, d0 + 2·V::N), keys j < nk.
template <int RB>
static inline void valueTileRows(const float* p, int64_t ldP, const float* v, int64_t nk, int64_t Dv, int64_t d0,
                                 float* acc) {
    typename V::F a[RB][2];
    for (int r = 0; r < RB; ++r) {
        a[r][0] = V::load(acc + r * Dv + d0);
        a[r][1] = V::load(acc + r * Dv + d0 + V::N);
    }
    for (int64_t j = 0; j < nk; ++j) {
        const typename V::F v0 = V::load(v + j * Dv + d0), v1 = V::load(v + j * Dv + d0 + V::N);
        for (int r = 0; r < RB; ++r) {
            const typename V::F pv = V::set1(p[r * ldP + j]);
            a[r][0] = V::fma(pv, v0, a[r][0]);
            a[r][1] = V::fma(pv, v1, a[r][1]);
            __asm__("" : "+v"(a[r][0]), "+v"(a[r][1]));
        }
    }
    for (int r = 0; r < RB; ++r) {
        V::store(acc + r * Dv + d0, a[r][0]);
        V::store(acc + r * Dv + d0 + V::N, a[r][1]);
    }
}

// The weighted values of R rows over nk keys (v rows of Dv floats); features past the last whole
// 2·V::N span take a plain loop.
static void valueTile(const float* p, int64_t R, int64_t ldP, const float* v, int64_t nk, int64_t Dv, float* acc) {
    constexpr int64_t W = 2 * V::N;
    const int64_t whole = Dv / W * W;
    for (int64_t d0 = 0; d0 < whole; d0 += W) {
        int64_t r = 0;
        for (; r + 4 <= R; r += 4) valueTileRows<4>(p + r * ldP, ldP, v, nk, Dv, d0, acc + r * Dv);
        for (; r < R; ++r) valueTileRows<1>(p + r * ldP, ldP, v, nk, Dv, d0, acc + r * Dv);
    }
    if (whole < Dv)
        for (int64_t r = 0; r < R; ++r)
            for (int64_t j = 0; j < nk; ++j) {
                const float pj = p[r * ldP + j];
                for (int64_t d = whole; d < Dv; ++d) acc[r * Dv + d] += pj * v[j * Dv + d];
            }
}
