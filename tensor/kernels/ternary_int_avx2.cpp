// AVX2 pieces of the 8-bit ternary product (compiled with that instruction set, run only when the CPU has
// it; tensor/CMakeLists.txt). No standard-library templates here (see internal/table.h).

#include <immintrin.h>

#include "tensor/kernels/internal/ternary_int_rows.h"

namespace tensor::kernels::internal {

namespace {

constexpr int64_t kLanes = 32;  // int8 columns per vector
// Vector steps summed in int16 lanes before they move to int32: one maddubs lane holds at most
// 2 · 3 · 127 = 762, and 32 · 762 < 32767.
constexpr int64_t kRun = 32;
// Input rows that share each loaded byte of codes (the accumulators of two rows fill the registers).
constexpr int kRows = 2;

inline int32_t hsum(__m256i v) {
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

inline int32_t roundOne(float v, float s) {
    float p = v * s;
    p = p < -127.0f ? -127.0f : (p > 127.0f ? 127.0f : p);
    return _mm_cvtss_si32(_mm_set_ss(p));  // nearest even under the default rounding mode
}

float absMax(const float* x, int64_t n) {
    const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
    __m256 top = _mm256_setzero_ps();
    __m256 nan = _mm256_setzero_ps();
    int64_t c = 0;
    for (; c + 8 <= n; c += 8) {
        const __m256 v = _mm256_loadu_ps(x + c);
        top = _mm256_max_ps(top, _mm256_and_ps(v, magnitude));
        nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    }
    alignas(32) float lanes[8];
    _mm256_store_ps(lanes, top);
    float a = 0.0f;
    for (float v : lanes) a = v > a ? v : a;
    bool anyNan = _mm256_movemask_ps(nan) != 0;
    for (; c < n; ++c) {
        const float v = x[c] < 0 ? -x[c] : x[c];
        if (v != v) anyNan = true;
        a = v > a ? v : a;
    }
    return anyNan ? __builtin_nanf("") : a;
}

int32_t roundRow(const float* x, int64_t n, float s, int8_t* q) {
    const __m256 scale = _mm256_set1_ps(s);
    const __m256 lo = _mm256_set1_ps(-127.0f), hi = _mm256_set1_ps(127.0f);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    __m256i total = _mm256_setzero_si256();
    int64_t c = 0;
    for (; c + kLanes <= n; c += kLanes) {
        __m256i v[4];
        for (int k = 0; k < 4; ++k) {
            const __m256 p = _mm256_mul_ps(_mm256_loadu_ps(x + c + 8 * k), scale);
            v[k] = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(p, lo), hi));
            total = _mm256_add_epi32(total, v[k]);
        }
        // The packs interleave 128-bit halves; the permutation puts the 32 bytes back in column order.
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(v[0], v[1]), _mm256_packs_epi32(v[2], v[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + c), _mm256_permutevar8x32_epi32(bytes, order));
    }
    int32_t sum = hsum(total);
    for (; c < n; ++c) {
        const int32_t r = roundOne(x[c], s);
        q[c] = static_cast<int8_t>(r);
        sum += r;
    }
    return sum;
}

// MB input rows against one packed row of K bytes: the four bit pairs of each loaded vector are masked
// out once and multiplied into every row's four accumulators.
template <int MB>
void rowBlock(const int8_t* q, int64_t ldq, const uint8_t* row, int64_t K, int32_t* sums, int64_t lds) {
    const __m256i three = _mm256_set1_epi8(3);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[MB][4];
    for (int m = 0; m < MB; ++m)
        for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_setzero_si256();
    const int64_t kv = K - K % kLanes;
    for (int64_t c0 = 0; c0 < kv; c0 += kLanes * kRun) {
        const int64_t c1 = c0 + kLanes * kRun < kv ? c0 + kLanes * kRun : kv;
        __m256i part[MB][4];
        for (int m = 0; m < MB; ++m)
            for (int j = 0; j < 4; ++j) part[m][j] = _mm256_setzero_si256();
        for (int64_t c = c0; c < c1; c += kLanes) {
            const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + c));
            const __m256i code[4] = {_mm256_and_si256(b, three), _mm256_and_si256(_mm256_srli_epi16(b, 2), three),
                                     _mm256_and_si256(_mm256_srli_epi16(b, 4), three),
                                     _mm256_and_si256(_mm256_srli_epi16(b, 6), three)};
            for (int m = 0; m < MB; ++m) {
                const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + m * ldq + c));
                for (int j = 0; j < 4; ++j)
                    part[m][j] = _mm256_add_epi16(part[m][j], _mm256_maddubs_epi16(code[j], xv));
            }
        }
        for (int m = 0; m < MB; ++m)
            for (int j = 0; j < 4; ++j) acc[m][j] = _mm256_add_epi32(acc[m][j], _mm256_madd_epi16(part[m][j], ones));
    }
    for (int m = 0; m < MB; ++m) {
        for (int j = 0; j < 4; ++j) {
            int32_t s = hsum(acc[m][j]);
            for (int64_t c = kv; c < K; ++c) s += q[m * ldq + c] * static_cast<int32_t>((row[c] >> (2 * j)) & 3u);
            sums[m * lds + j] = s;
        }
    }
}

void rows(const int8_t* q, int64_t M, int64_t ldq, const uint8_t* w, int64_t K, int64_t r0, int64_t r1, int32_t* sums,
          int64_t lds) {
    // A block of input rows stays in the first-level cache while the packed rows pass it.
    int64_t m = 0;
    for (; m + kRows <= M; m += kRows)
        for (int64_t r = r0; r < r1; ++r)
            rowBlock<kRows>(q + m * ldq, ldq, w + r * K, K, sums + m * lds + 4 * (r - r0), lds);
    for (; m < M; ++m)
        for (int64_t r = r0; r < r1; ++r)
            rowBlock<1>(q + m * ldq, ldq, w + r * K, K, sums + m * lds + 4 * (r - r0), lds);
}

}  // namespace

const TernaryIntKernels& ternaryIntAvx2() {
    static const TernaryIntKernels kernels{absMax, roundRow, rows};
    return kernels;
}

}  // namespace tensor::kernels::internal
