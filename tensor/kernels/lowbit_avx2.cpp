// AVX2 form of the low-bit integer products (internal/lowbit.h). Compiled for AVX2 + FMA + F16C
// (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include <immintrin.h>

#include <cmath>
#include <limits>

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/lowbit.h"

namespace tensor::kernels::internal {
namespace {

// Byte shuffles and multipliers that move 3-bit code e of a 12-byte chunk into 16-bit lane e: the lane
// takes the two bytes holding bits 3e..3e+2, and a multiply by 2^(7 − 3e mod 8) puts them at bits 7..9.
struct Bit3Table {
    int8_t shuffle[2][32];
    int16_t mul[16];
    constexpr Bit3Table() : shuffle{}, mul{} {
        for (int half = 0; half < 2; ++half)
            for (int e = 0; e < 16; ++e) {
                const int element = 16 * half + e, lane = e / 8;
                const int lo = 3 * element / 8;
                // Each 128-bit lane shuffles its own copy of the 16 loaded bytes.
                shuffle[half][16 * lane + 2 * (e % 8)] = static_cast<int8_t>(lo);
                shuffle[half][16 * lane + 2 * (e % 8) + 1] = static_cast<int8_t>(lo + 1);
            }
        for (int e = 0; e < 16; ++e) mul[e] = static_cast<int16_t>(1 << (7 - (3 * e) % 8));
    }
};
constexpr Bit3Table kBit3{};

struct V {
    using F = __m256;
    using B = __m256i;
    static constexpr int VB = 32;
    static constexpr int NF = 8;

    static F zeroF() { return _mm256_setzero_ps(); }
    static B zeroB() { return _mm256_setzero_si256(); }
    static F set1F(float v) { return _mm256_set1_ps(v); }
    static F loadF(const float* p) { return _mm256_loadu_ps(p); }
    static void storeF(float* p, F v) { _mm256_storeu_ps(p, v); }
    static F loadBf16(const uint16_t* p) {
        const B w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static float hsum(F v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    static F cvt(B v) { return _mm256_cvtepi32_ps(v); }
    static F permF(F v, B idx) { return _mm256_permutevar8x32_ps(v, idx); }

    static B loadB(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
    static B set1_8(char v) { return _mm256_set1_epi8(v); }
    static B and_(B a, B b) { return _mm256_and_si256(a, b); }
    template <int S>
    static B srl16(B v) {
        return _mm256_srli_epi16(v, S);
    }
    static B maddubs(B u, B s) { return _mm256_maddubs_epi16(u, s); }
    static B add16(B a, B b) { return _mm256_add_epi16(a, b); }
    static B set1_16(short v) { return _mm256_set1_epi16(v); }
    static B madd16(B a, B b) { return _mm256_madd_epi16(a, b); }
    static B add32(B a, B b) { return _mm256_add_epi32(a, b); }
    // 256·hi + lo, each summed pairwise from 16-bit into 32-bit lanes.
    static B combine32(B hi, B lo) {
        return _mm256_add_epi32(_mm256_madd_epi16(hi, _mm256_set1_epi16(256)),
                                _mm256_madd_epi16(lo, _mm256_set1_epi16(1)));
    }

    // 32 codes of 3 bits (12 bytes at p, 16 readable) against int16 activations x + m·stride, into the
    // int32 lanes of isum[m].
    template <int MB>
    static void dot3(const uint8_t* p, const int16_t* x, int64_t stride, B* isum) {
        const B bytes = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const B mul = loadB(kBit3.mul), seven = _mm256_set1_epi16(7);
        const B lo = _mm256_and_si256(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, loadB(kBit3.shuffle[0])), mul), 7), seven);
        const B hi = _mm256_and_si256(
            _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_shuffle_epi8(bytes, loadB(kBit3.shuffle[1])), mul), 7), seven);
        for (int m = 0; m < MB; ++m) {
            const int16_t* xr = x + m * stride;
            isum[m] = _mm256_add_epi32(
                isum[m], _mm256_add_epi32(_mm256_madd_epi16(lo, loadB(xr)), _mm256_madd_epi16(hi, loadB(xr + 16))));
        }
    }
};

#include "tensor/kernels/internal/lowbit_body.h"

}  // namespace

void lowBitRowsAvx2(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    lbProduct(in, w, n0, n1, y, ldy);
}

bool lowBitRoundAvx2(const float* x, int64_t K, int gs, int32_t* q, float* steps, float* errs) {
    constexpr float levels = 32767.0f;
    const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
    const __m256 lo = _mm256_set1_ps(-levels), hi = _mm256_set1_ps(levels);
    for (int64_t g = 0; g < K / gs; ++g) {
        const float* xr = x + g * gs;
        __m256 vmax = _mm256_setzero_ps(), bad = _mm256_setzero_ps();
        for (int k = 0; k < gs; k += 8) {
            const __m256 a = _mm256_and_ps(_mm256_loadu_ps(xr + k), absMask);
            bad = _mm256_or_ps(bad, _mm256_cmp_ps(a, inf, _CMP_NLT_UQ));  // NaN or infinite
            vmax = _mm256_max_ps(vmax, a);
        }
        if (_mm256_movemask_ps(bad) != 0) return false;
        __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(vmax), _mm256_extractf128_ps(vmax, 1));
        m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
        m4 = _mm_max_ss(m4, _mm_movehdup_ps(m4));
        const float amax = _mm_cvtss_f32(m4);
        const float step = amax > 0.0f ? amax / levels : 0.0f;
        const float inv = step > 0.0f ? 1.0f / step : 0.0f;
        if (amax > 0.0f && !(step > 0.0f && std::isfinite(inv))) return false;
        steps[g] = step;
        const __m256 vinv = _mm256_set1_ps(inv), vstep = _mm256_set1_ps(step);
        __m256 err = _mm256_setzero_ps();
        for (int k = 0; k < gs; k += 8) {
            const __m256 v = _mm256_loadu_ps(xr + k);
            // The scalar form's clamp and round to nearest (even), lane by lane.
            const __m256i c = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(v, vinv), lo), hi));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + g * gs + k), c);
            err = _mm256_add_ps(err, _mm256_sub_ps(v, _mm256_mul_ps(vstep, _mm256_cvtepi32_ps(c))));
        }
        if (errs) errs[g] = V::hsum(err);
    }
    return true;
}

void groupSumsAvx2(const float* x, int64_t M, int64_t ldx, int64_t K, int gs, float* sums) {
    const int64_t G = K / gs;
    for (int64_t m = 0; m < M; ++m)
        for (int64_t g = 0; g < G; ++g) {
            const float* xr = x + m * ldx + g * gs;
            __m256 a = _mm256_setzero_ps(), b = _mm256_setzero_ps();
            for (int k = 0; k < gs; k += 16) {  // group sizes are multiples of 16
                a = _mm256_add_ps(a, _mm256_loadu_ps(xr + k));
                b = _mm256_add_ps(b, _mm256_loadu_ps(xr + k + 8));
            }
            sums[m * G + g] = V::hsum(_mm256_add_ps(a, b));
        }
}

}  // namespace tensor::kernels::internal
