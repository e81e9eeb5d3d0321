// AVX2 pieces of the int16 tile product (compiled with AVX2 and FMA, run only when the CPU has them;
// tensor/CMakeLists.txt). No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/lowbit.h"
#include "tensor/kernels/internal/qmm_int_rows.h"

namespace tensor::kernels::internal {

namespace {

static inline int64_t imin(int64_t a, int64_t b) { return a < b ? a : b; }

// Rounding and unpacking at 256 bits, shared by the AVX-512 variant.
#include "tensor/kernels/internal/qmm_int_avx2_common.h"

struct V : QiAvx2Common {
    using I = __m256i;
    using F = __m256;
    static constexpr int N = 8;
    static constexpr int MR = 4;
    static I zeroi() { return _mm256_setzero_si256(); }
    static I loadi(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static I bcast32(const int16_t* p) {
        int32_t v;
        __builtin_memcpy(&v, p, 4);
        return _mm256_set1_epi32(v);
    }
    static I madd(I a, I b) { return _mm256_madd_epi16(a, b); }
    static I addi(I a, I b) { return _mm256_add_epi32(a, b); }
    static F cvt(I a) { return _mm256_cvtepi32_ps(a); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
};

#include "tensor/kernels/internal/qmm_int_body.h"

}  // namespace

const QmmIntKernels& qmmIntAvx2() { return kQmmInt; }

}  // namespace tensor::kernels::internal
