// AVX-512 pieces of the int16 tile product (compiled with AVX-512 F and BW, run only when the CPU has
// them; tensor/CMakeLists.txt): the micro-kernel at 512 bits, rounding and unpacking as in the AVX2
// variant. No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/internal/qmm_int_rows.h"

namespace tensor::kernels::internal {

namespace {

static inline int64_t imin(int64_t a, int64_t b) { return a < b ? a : b; }

#include "tensor/kernels/internal/qmm_int_avx2_common.h"

struct V : QiAvx2Common {
    using I = __m512i;
    using F = __m512;
    static constexpr int N = 16;
    static constexpr int MR = 6;
    static I zeroi() { return _mm512_setzero_si512(); }
    static I loadi(const int32_t* p) { return _mm512_loadu_si512(p); }
    static I bcast32(const int16_t* p) {
        int32_t v;
        __builtin_memcpy(&v, p, 4);
        return _mm512_set1_epi32(v);
    }
    static I madd(I a, I b) { return _mm512_madd_epi16(a, b); }
    static I addi(I a, I b) { return _mm512_add_epi32(a, b); }
    static F cvt(I a) { return _mm512_cvtepi32_ps(a); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
};

#include "tensor/kernels/internal/qmm_int_body.h"

}  // namespace

const QmmIntKernels& qmmIntAvx512() { return kQmmInt; }

}  // namespace tensor::kernels::internal
