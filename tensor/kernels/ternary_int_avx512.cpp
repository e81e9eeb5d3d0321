// AVX-512 pieces of the 8-bit ternary product (compiled with AVX-512 F and BW, run only when the CPU has
// them; tensor/CMakeLists.txt). No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/ternary_int_rows.h"

namespace tensor::kernels::internal {

namespace {

constexpr int64_t kLanes = 64;  // int8 columns per vector
// Vector steps summed in int16 lanes before they move to int32: one maddubs lane holds at most
// 2 · 3 · 127 = 762, and 32 · 762 < 32767.
constexpr int64_t kRun = 32;
// Input rows that share each loaded vector of codes.
constexpr int kRows = 4;

float absMax(const float* x, int64_t n) {
    __m512 top = _mm512_setzero_ps();
    __mmask16 nan = 0;
    for (int64_t c = 0; c < n; c += 16) {
        const __mmask16 live = n - c >= 16 ? static_cast<__mmask16>(0xFFFF)
                                           : static_cast<__mmask16>((1u << static_cast<unsigned>(n - c)) - 1u);
        const __m512 v = _mm512_maskz_loadu_ps(live, x + c);
        top = _mm512_max_ps(top, _mm512_abs_ps(v));
        nan = static_cast<__mmask16>(nan | _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q));
    }
    return nan != 0 ? __builtin_nanf("") : _mm512_reduce_max_ps(top);
}

int32_t roundRow(const float* x, int64_t n, float s, int8_t* q) {
    const __m512 scale = _mm512_set1_ps(s);
    const __m512 lo = _mm512_set1_ps(-127.0f), hi = _mm512_set1_ps(127.0f);
    __m512i total = _mm512_setzero_si512();
    for (int64_t c = 0; c < n; c += 16) {
        const __mmask16 live = n - c >= 16 ? static_cast<__mmask16>(0xFFFF)
                                           : static_cast<__mmask16>((1u << static_cast<unsigned>(n - c)) - 1u);
        const __m512 p = _mm512_mul_ps(_mm512_maskz_loadu_ps(live, x + c), scale);
        const __m512i v = _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(p, lo), hi));  // nearest even
        total = _mm512_add_epi32(total, v);
        _mm512_mask_cvtepi32_storeu_epi8(q + c, live, v);
    }
    return _mm512_reduce_add_epi32(total);
}

template <int MB>
inline void step(__m512i b, const int8_t* q, int64_t ldq, int64_t c, __mmask64 live, __m512i (&part)[MB][4]) {
    const __m512i three = _mm512_set1_epi8(3);
    const __m512i code[4] = {_mm512_and_si512(b, three), _mm512_and_si512(_mm512_srli_epi16(b, 2), three),
                             _mm512_and_si512(_mm512_srli_epi16(b, 4), three),
                             _mm512_and_si512(_mm512_srli_epi16(b, 6), three)};
    for (int m = 0; m < MB; ++m) {
        const __m512i xv = _mm512_maskz_loadu_epi8(live, q + m * ldq + c);
        for (int j = 0; j < 4; ++j) part[m][j] = _mm512_add_epi16(part[m][j], _mm512_maddubs_epi16(code[j], xv));
    }
}

template <int MB>
inline void flush(__m512i (&part)[MB][4], __m512i (&acc)[MB][4]) {
    const __m512i ones = _mm512_set1_epi16(1);
    for (int m = 0; m < MB; ++m) {
        for (int j = 0; j < 4; ++j) {
            acc[m][j] = _mm512_add_epi32(acc[m][j], _mm512_madd_epi16(part[m][j], ones));
            part[m][j] = _mm512_setzero_si512();
        }
    }
}

// MB input rows against one packed row of K bytes: the four bit pairs of each loaded vector are masked
// out once and multiplied into every row's four accumulators; the last partial vector is a masked load.
template <int MB>
void rowBlock(const int8_t* q, int64_t ldq, const uint8_t* row, int64_t K, int32_t* sums, int64_t lds) {
    __m512i acc[MB][4], part[MB][4];
    for (int m = 0; m < MB; ++m)
        for (int j = 0; j < 4; ++j) acc[m][j] = part[m][j] = _mm512_setzero_si512();
    const int64_t kv = K - K % kLanes;
    const __mmask64 all = ~static_cast<__mmask64>(0);
    for (int64_t c0 = 0; c0 < kv; c0 += kLanes * kRun) {
        const int64_t c1 = c0 + kLanes * kRun < kv ? c0 + kLanes * kRun : kv;
        for (int64_t c = c0; c < c1; c += kLanes) step<MB>(_mm512_loadu_si512(row + c), q, ldq, c, all, part);
        flush<MB>(part, acc);
    }
    if (kv < K) {
        const __mmask64 live = (static_cast<__mmask64>(1) << static_cast<unsigned>(K - kv)) - 1;
        step<MB>(_mm512_maskz_loadu_epi8(live, row + kv), q, ldq, kv, live, part);
        flush<MB>(part, acc);
    }
    for (int m = 0; m < MB; ++m)
        for (int j = 0; j < 4; ++j) sums[m * lds + j] = _mm512_reduce_add_epi32(acc[m][j]);
}

void rows(const int8_t* q, int64_t M, int64_t ldq, const uint8_t* w, int64_t K, int64_t r0, int64_t r1, int32_t* sums,
          int64_t lds) {
    // A block of input rows stays in the first-level cache while the packed rows pass it.
    int64_t m = 0;
    for (; m + kRows <= M; m += kRows)
        for (int64_t r = r0; r < r1; ++r)
            rowBlock<kRows>(q + m * ldq, ldq, w + r * K, K, sums + m * lds + 4 * (r - r0), lds);
    const int64_t rest = M - m;
    for (int64_t r = r0; r < r1; ++r) {
        int32_t* out = sums + m * lds + 4 * (r - r0);
        if (rest == 3) rowBlock<3>(q + m * ldq, ldq, w + r * K, K, out, lds);
        if (rest == 2) rowBlock<2>(q + m * ldq, ldq, w + r * K, K, out, lds);
        if (rest == 1) rowBlock<1>(q + m * ldq, ldq, w + r * K, K, out, lds);
    }
}

}  // namespace

const TernaryIntKernels& ternaryIntAvx512() {
    static const TernaryIntKernels kernels{absMax, roundRow, rows};
    return kernels;
}

}  // namespace tensor::kernels::internal
