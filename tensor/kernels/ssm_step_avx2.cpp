// AVX2 + FMA inner loop of the state-space step (compiled with those instruction sets, run only when the
// CPU has them; tensor/CMakeLists.txt). No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/ssm_rows.h"

namespace tensor::kernels::internal {

namespace {

// Adds the upper half onto the lower, then pairs, then the last two lanes.
inline float hsum(__m256 v) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

// Sets lane i when i < n; the tail below passes 1 to 7.
inline __m256i laneMask(int n) {
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

}  // namespace

// For each channel, writes the new state and leaves its product with c in acc. A null in drops the
// decay term.
void ssmRowsAvx2(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                 const float* xdt, float dA, float* acc) {
    const __m256 decay = _mm256_set1_ps(dA);
    for (int64_t r = 0; r < rows; ++r) {
        const __m256 xd = _mm256_set1_ps(xdt[r]);
        const float* row = in ? in + r * Ds : nullptr;
        float* o = out + r * Ds;
        __m256 sum = _mm256_setzero_ps();
        int64_t s = 0;
        for (; s + 8 <= Ds; s += 8) {
            __m256 v = _mm256_mul_ps(xd, _mm256_loadu_ps(b + s));
            // The decay product is fused, so it is rounded once together with the addition.
            // Results can therefore differ in the last bits from the scalar reference.
            if (row) v = _mm256_fmadd_ps(decay, _mm256_loadu_ps(row + s), v);
            _mm256_storeu_ps(o + s, v);
            sum = _mm256_fmadd_ps(v, _mm256_loadu_ps(c + s), sum);
        }
        // With Ds = 11, the loop handles 8 elements and this step the last 3. Masked lanes load as
        // zero, so they add nothing to the sum, and the masked store does not run into the next
        // channel's state.
        if (s < Ds) {
            const __m256i m = laneMask(static_cast<int>(Ds - s));
            __m256 v = _mm256_mul_ps(xd, _mm256_maskload_ps(b + s, m));
            if (row) v = _mm256_fmadd_ps(decay, _mm256_maskload_ps(row + s, m), v);
            _mm256_maskstore_ps(o + s, m, v);
            sum = _mm256_fmadd_ps(v, _mm256_maskload_ps(c + s, m), sum);
        }
        acc[r] = hsum(sum);
    }
}

}  // namespace tensor::kernels::internal
