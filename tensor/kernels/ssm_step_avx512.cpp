// AVX-512 inner loop of the state-space step (compiled for AVX-512F, run only when the CPU has it;
// tensor/CMakeLists.txt). No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/ssm_rows.h"

namespace tensor::kernels::internal {

// Follows the same steps as the AVX2 loop with sixteen lanes: scaled input, optional decay of the
// old state, store, then accumulation against c.
void ssmRowsAvx512(const float* in, float* out, int64_t rows, int64_t Ds, const float* b, const float* c,
                   const float* xdt, float dA, float* acc) {
    const __m512 decay = _mm512_set1_ps(dA);
    for (int64_t r = 0; r < rows; ++r) {
        const __m512 xd = _mm512_set1_ps(xdt[r]);
        const float* row = in ? in + r * Ds : nullptr;
        float* o = out + r * Ds;
        __m512 sum = _mm512_setzero_ps();
        int64_t s = 0;
        for (; s + 16 <= Ds; s += 16) {
            __m512 v = _mm512_mul_ps(xd, _mm512_loadu_ps(b + s));
            if (row) v = _mm512_fmadd_ps(decay, _mm512_loadu_ps(row + s), v);
            _mm512_storeu_ps(o + s, v);
            sum = _mm512_fmadd_ps(v, _mm512_loadu_ps(c + s), sum);
        }
        if (s < Ds) {
            // The loop leaves 1 to 15 elements here, so the shift stays in range. Ds = 21 leaves 5
            // and gives the mask 0x1F.
            const __mmask16 m = static_cast<__mmask16>((1u << (Ds - s)) - 1u);
            __m512 v = _mm512_mul_ps(xd, _mm512_maskz_loadu_ps(m, b + s));
            if (row) v = _mm512_fmadd_ps(decay, _mm512_maskz_loadu_ps(m, row + s), v);
            // Rows are contiguous, so an unmasked store would overwrite the start of the next
            // channel.
            _mm512_mask_storeu_ps(o + s, m, v);
            sum = _mm512_fmadd_ps(v, _mm512_maskz_loadu_ps(m, c + s), sum);
        }
        // The sixteen partial sums are combined only once per channel, after the tail has been
        // added.
        acc[r] = _mm512_reduce_add_ps(sum);
    }
}

}  // namespace tensor::kernels::internal
