// AVX-512 (F, BW) form of the low-bit integer products (internal/lowbit.h). Compiled for those instruction
// sets (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include <immintrin.h>

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/lowbit.h"

namespace tensor::kernels::internal {
namespace {

// Byte shuffles and multipliers that move 3-bit code e of a 12-byte chunk into 16-bit lane e: the lane
// takes the two bytes holding bits 3e..3e+2, and a multiply by 2^(7 − 3e mod 8) puts them at bits 7..9.
struct Bit3Table {
    int8_t shuffle[64];
    int16_t mul[32];
    constexpr Bit3Table() : shuffle{}, mul{} {
        for (int e = 0; e < 32; ++e) {
            // Each 128-bit lane shuffles its own copy of the 16 loaded bytes.
            const int lo = 3 * e / 8, lane = e / 8;
            shuffle[16 * lane + 2 * (e % 8)] = static_cast<int8_t>(lo);
            shuffle[16 * lane + 2 * (e % 8) + 1] = static_cast<int8_t>(lo + 1);
            mul[e] = static_cast<int16_t>(1 << (7 - (3 * e) % 8));
        }
    }
};
constexpr Bit3Table kBit3{};

struct V {
    using F = __m512;
    using B = __m512i;
    static constexpr int VB = 64;
    static constexpr int NF = 16;

    static F zeroF() { return _mm512_setzero_ps(); }
    static B zeroB() { return _mm512_setzero_si512(); }
    static F set1F(float v) { return _mm512_set1_ps(v); }
    static F loadF(const float* p) { return _mm512_loadu_ps(p); }
    static void storeF(float* p, F v) { _mm512_storeu_ps(p, v); }
    static F loadBf16(const uint16_t* p) {
        const B w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
    }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static float hsum(F v) { return _mm512_reduce_add_ps(v); }
    static F cvt(B v) { return _mm512_cvtepi32_ps(v); }
    static F permF(F v, B idx) { return _mm512_permutexvar_ps(idx, v); }

    static B loadB(const void* p) { return _mm512_loadu_si512(p); }
    static B set1_8(char v) { return _mm512_set1_epi8(v); }
    static B and_(B a, B b) { return _mm512_and_si512(a, b); }
    template <int S>
    static B srl16(B v) {
        return _mm512_srli_epi16(v, S);
    }
    static B maddubs(B u, B s) { return _mm512_maddubs_epi16(u, s); }
    static B add16(B a, B b) { return _mm512_add_epi16(a, b); }
    static B set1_16(short v) { return _mm512_set1_epi16(v); }
    static B madd16(B a, B b) { return _mm512_madd_epi16(a, b); }
    static B add32(B a, B b) { return _mm512_add_epi32(a, b); }
    // 256·hi + lo, each summed pairwise from 16-bit into 32-bit lanes.
    static B combine32(B hi, B lo) {
        return _mm512_add_epi32(_mm512_madd_epi16(hi, _mm512_set1_epi16(256)),
                                _mm512_madd_epi16(lo, _mm512_set1_epi16(1)));
    }

    // 32 codes of 3 bits (12 bytes at p, 16 readable) against int16 activations x + m·stride, into the
    // int32 lanes of isum[m].
    template <int MB>
    static void dot3(const uint8_t* p, const int16_t* x, int64_t stride, B* isum) {
        const B bytes = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        const B codes = _mm512_and_si512(
            _mm512_srli_epi16(_mm512_mullo_epi16(_mm512_shuffle_epi8(bytes, loadB(kBit3.shuffle)), loadB(kBit3.mul)),
                              7),
            _mm512_set1_epi16(7));
        for (int m = 0; m < MB; ++m)
            isum[m] = _mm512_add_epi32(isum[m], _mm512_madd_epi16(codes, loadB(x + m * stride)));
    }
};

#include "tensor/kernels/internal/lowbit_body.h"

}  // namespace

void lowBitRowsAvx512(const LowBitInput& in, const QMatrix& w, int64_t n0, int64_t n1, float* y, int64_t ldy) {
    if (in.lut) return lutRowsAvx2(in, w, n0, n1, y, ldy);
    lbProduct(in, w, n0, n1, y, ldy);
}

}  // namespace tensor::kernels::internal
