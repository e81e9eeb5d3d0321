// AVX-512 (F, BW, DQ, VL) kernels (16 float lanes). Compiled with those instruction sets
// (tensor/CMakeLists.txt) and run only when the CPU reports them.

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/table.h"

#include <immintrin.h>

namespace tensor::kernels::internal {
namespace {

// Sixteen-lane counterpart of the AVX2 struct, with lane selection held in __mmask16 registers
// instead of vectors of ones and zeros. The same simd_body.h is compiled against it, so a member
// that the shared body uses must exist here under the same name and with compatible behaviour,
// even where the underlying type differs, as with BitWord.
struct V {
    using F = __m512;
    using I = __m512i;
    static constexpr int N = 16;

    // The low n bits are set, so n = 5 gives 0x1F and n = 0 gives an empty mask. The first branch
    // keeps large counts away from the shift, which is undefined from 32 on; n must not be
    // negative.
    static __mmask16 lanes(int n) {
        return n >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << n) - 1u);
    }
    static F zero() { return _mm512_setzero_ps(); }
    static F set1(float v) { return _mm512_set1_ps(v); }
    static F load(const float* p) { return _mm512_loadu_ps(p); }
    static void store(float* p, F v) { _mm512_storeu_ps(p, v); }
    // Masked-off lanes become zero, and their memory cannot cause a fault, so n may stop right at
    // the end of a buffer.
    static F loadN(const float* p, int n) { return _mm512_maskz_loadu_ps(lanes(n), p); }
    // Memory from p + n on is left as it was.
    static void storeN(float* p, F v, int n) { _mm512_mask_storeu_ps(p, lanes(n), v); }
    static F fma(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static F add(F a, F b) { return _mm512_add_ps(a, b); }
    static F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm512_mul_ps(a, b); }
    static F div(F a, F b) { return _mm512_div_ps(a, b); }
    static F max(F a, F b) { return _mm512_max_ps(a, b); }
    // The reduction combines lanes in a tree and not from left to right, so its last bits can
    // differ from those of a scalar loop.
    static float hsum(F v) { return _mm512_reduce_add_ps(v); }
    static float hmax(F v) { return _mm512_reduce_max_ps(v); }

    static F loadBf16(const uint16_t* p) {
        // Reads 16 values, 32 bytes. Zero extension matters less than the shift that follows,
        // which discards the upper half anyway and leaves the sign in bit 31: 0xC000 becomes
        // 0xC0000000, or -2.0.
        I w = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        return _mm512_castsi512_ps(_mm512_slli_epi32(w, 16));
    }
    static F loadF16(const uint16_t* p) {
        return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
    }
    static void storeBf16(uint16_t* p, F v) {
        I u = _mm512_castps_si512(v);
        // Rounds half to even: the add below contributes 0x7FFF for an even kept part and 0x8000
        // for an odd one, so an exact half carries only in the odd case.
        I lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
        I r = _mm512_srli_epi32(_mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), lsb)), 16);
        I nan = _mm512_or_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(0x40));
        // The unordered self-compare is true just for NaN lanes. These take the truncated pattern
        // with the quiet bit, since the rounding add could change them into an infinity or a zero.
        r = _mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), nan);
        // This narrowing truncates and keeps the lane order, so no saturation or reordering has to
        // be considered; the shifted values already fit 16 bits.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtepi32_epi16(r));
    }
    // v rounded to bfloat16 and widened again in registers: storeBf16 then loadBf16.
    static F roundBf16(F v) {
        // The mask 0xFFFF0000 leaves the rounded upper half where a float32 needs it, so nothing
        // has to be shifted back.
        const I u = _mm512_castps_si512(v), high = _mm512_set1_epi32(-65536);
        const I lsb = _mm512_and_si512(_mm512_srli_epi32(u, 16), _mm512_set1_epi32(1));
        const I r = _mm512_and_si512(_mm512_add_epi32(u, _mm512_add_epi32(_mm512_set1_epi32(0x7FFF), lsb)), high);
        const I nan = _mm512_or_si512(_mm512_and_si512(u, high), _mm512_set1_epi32(0x400000));
        return _mm512_castsi512_ps(_mm512_mask_mov_epi32(r, _mm512_cmp_ps_mask(v, v, _CMP_UNORD_Q), nan));
    }
    // Goes through the 16-bit format and back, so values too large for it come out as infinity and
    // the others carry its precision.
    static F roundF16(F v) { return _mm512_cvtph_ps(_mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }
    static void storeF16(uint16_t* p, F v) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm512_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }

    static I loadWords(const uint32_t* p, int n) { return _mm512_maskz_loadu_epi32(lanes(n), p); }
    // The first W words (exactly: nothing past them is read); the other lanes are unspecified.
    template <int W>
    static I loadExact(const uint32_t* p) {
        // Widths 16, 8 and 4 have direct loads; the rest, 1 and 2 included, go through the mask,
        // which reads only W words.
        if constexpr (W == 16)
            return _mm512_loadu_si512(p);
        else if constexpr (W == 8)
            return _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
        else if constexpr (W == 4)
            return _mm512_castsi128_si512(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        else
            return loadWords(p, W);
    }
    static I loadLanes(const int32_t* t) { return _mm512_loadu_si512(t); }
    // The intrinsic takes the index first, the reverse of the AVX2 one, so the arguments are
    // swapped here to keep one signature. The low four bits of each index count.
    static I perm(I words, I idx) { return _mm512_permutexvar_epi32(idx, words); }
    static I srlv(I a, I c) { return _mm512_srlv_epi32(a, c); }
    static I sllv(I a, I c) { return _mm512_sllv_epi32(a, c); }
    static I and_(I a, I b) { return _mm512_and_si512(a, b); }
    static I or_(I a, I b) { return _mm512_or_si512(a, b); }
    static I set1i(uint32_t v) { return _mm512_set1_epi32(static_cast<int>(v)); }
    static F cvt(I a) { return _mm512_cvtepi32_ps(a); }
    // N bytes zero-extended into the integer lanes.
    static I loadBytes(const uint8_t* p) {
        // Reads exactly 16 bytes, so the caller must have that many available.
        return _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    template <int S>
    static I srli(I a) {
        return _mm512_srli_epi32(a, S);
    }

    // acc + x on lanes l of vector v (elements 16v + l) whose bit 16v + l of the word is set.
    using BitWord = uint32_t;
    // The word stays a plain integer because its bits can serve directly as a lane mask, with no
    // broadcast.
    static BitWord bitWord(uint32_t w) { return w; }
    static F maskedAdd(F acc, BitWord word, int v, F x) {
        // v must be 0 or 1: the shift brings bits 0-15 or 16-31 down to the mask. Unselected lanes
        // return acc bit for bit, so a -0.0 there is kept.
        return _mm512_mask_add_ps(acc, static_cast<__mmask16>((word >> (16 * v)) & 0xFFFFu), acc, x);
    }
    static F e2m1(I codes) {
        // Sixteen entries cover the whole 4-bit code, sign included, so no separate sign step is
        // needed: code 13 reads -3.0 and code 8 reads -0.0. Higher code bits are ignored by the
        // permute.
        const F table = _mm512_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, -0.0f, -0.5f, -1.0f, -1.5f,
                                       -2.0f, -3.0f, -4.0f, -6.0f);
        return _mm512_permutexvar_ps(codes, table);
    }
    static F e4m3(I codes) {
        I sign = _mm512_slli_epi32(_mm512_and_si512(codes, _mm512_set1_epi32(0x80)), 24);
        I exp = _mm512_and_si512(_mm512_srli_epi32(codes, 3), _mm512_set1_epi32(15));
        I mant = _mm512_and_si512(codes, _mm512_set1_epi32(7));
        // Rebuilds the float32 fields by raising the exponent by 120 and moving the mantissa up 20
        // bits. Code 0xC5 has exponent 8 and mantissa 5, giving 0x40500000, or 3.25, and its sign
        // bit makes it -3.25.
        F normal = _mm512_castsi512_ps(_mm512_or_si512(
            _mm512_slli_epi32(_mm512_add_epi32(exp, _mm512_set1_epi32(120)), 23), _mm512_slli_epi32(mant, 20)));
        F sub = _mm512_mul_ps(_mm512_cvtepi32_ps(mant), _mm512_set1_ps(0.001953125f));
        // Without this replacement, exponent 0 would get an implicit leading one and code 0 would
        // decode to 2^-7 instead of 0. The substitute is mantissa / 512, so mantissa 3 gives
        // 0.005859375.
        F mag = _mm512_mask_mov_ps(normal, _mm512_cmpeq_epi32_mask(exp, _mm512_setzero_si512()), sub);
        // The sign bit is masked out first, so both 0x7F and 0xFF count as NaN.
        __mmask16 isNan =
            _mm512_cmpeq_epi32_mask(_mm512_and_si512(codes, _mm512_set1_epi32(0x7F)), _mm512_set1_epi32(0x7F));
        mag = _mm512_mask_mov_ps(mag, isNan, _mm512_set1_ps(__builtin_nanf("")));
        return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(mag), sign));
    }

    // 2·N bfloat16 values as floats, each 128-bit lane widened on its own (an unpack per vector): lo takes
    // elements 0-3 of every eight, hi elements 4-7 (widenedElement in simd_body.h).
    static void widenBf16(const uint16_t* p, F& lo, F& hi) {
        // Unpacking works inside each 128-bit lane, so lo holds elements 0-3, 8-11, 16-19 and
        // 24-27, and not the first sixteen. Code using the pair must account for that order.
        const I v = _mm512_loadu_si512(p), z = _mm512_setzero_si512();
        lo = _mm512_castsi512_ps(_mm512_unpacklo_epi16(z, v));
        hi = _mm512_castsi512_ps(_mm512_unpackhi_epi16(z, v));
    }
    // The sums of four vectors.
    static void sums4(const F* a, float* out) {
        __m256 b[4];
        // Folds each vector to eight lanes first; the horizontal adds then bring the four totals
        // into order. Extracting the upper eight floats is the step that needs AVX-512DQ.
        for (int i = 0; i < 4; ++i) b[i] = _mm256_add_ps(_mm512_castps512_ps256(a[i]), _mm512_extractf32x8_ps(a[i], 1));
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(b[0], b[1]), _mm256_hadd_ps(b[2], b[3]));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }

    // exp with a Cephes-style polynomial; inputs below −87.3 (−inf included) give 0.
    static F exp(F x) {
        // Recorded from the original x, because after the clamps the affected lanes look like
        // ordinary inputs at the limit.
        __mmask16 under = _mm512_cmp_ps_mask(x, _mm512_set1_ps(-87.33654f), _CMP_LT_OQ);
        x = _mm512_min_ps(x, _mm512_set1_ps(88.3762626647949f));
        x = _mm512_max_ps(x, _mm512_set1_ps(-87.33654f));
        // With a scale of zero in the immediate, this is a floor to whole numbers. The added 0.5
        // turns it into rounding to the nearest power of two: x = -1 gives floor(-0.94) = -1.
        F fx = _mm512_roundscale_ps(_mm512_fmadd_ps(x, _mm512_set1_ps(1.44269504088896341f), _mm512_set1_ps(0.5f)),
                                    _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(0.693359375f), x);
        x = _mm512_fnmadd_ps(fx, _mm512_set1_ps(-2.12194440e-4f), x);
        F p = _mm512_set1_ps(1.9875691500E-4f);
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.3981999507E-3f));
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(8.3334519073E-3f));
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(4.1665795894E-2f));
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(1.6666665459E-1f));
        p = _mm512_fmadd_ps(p, x, _mm512_set1_ps(5.0000001201E-1f));
        // p approximates the series from the x² term on, so this evaluates 1 + x + x²·p. The last
        // coefficient added to p is about one half.
        F y = _mm512_fmadd_ps(p, _mm512_mul_ps(x, x), _mm512_add_ps(x, _mm512_set1_ps(1.0f)));
        // fx is already whole, so the conversion is exact in any rounding mode. Adding the bias
        // 127 and shifting by 23 forms the float 2^fx.
        I e = _mm512_slli_epi32(_mm512_add_epi32(_mm512_cvtps_epi32(fx), _mm512_set1_epi32(127)), 23);
        y = _mm512_mul_ps(y, _mm512_castsi512_ps(e));
        // The complement is computed as an int, and the cast drops the bits above the sixteen
        // lanes. Lanes flagged in under become +0.0.
        return _mm512_maskz_mov_ps(static_cast<__mmask16>(~under), y);
    }
};

#include "tensor/kernels/internal/simd_body.h"

}  // namespace

// Has external linkage, unlike the code in the unnamed namespace above, so the table can be
// reached from other units.
const KernelTable& avx512Table() { return kTable; }

}  // namespace tensor::kernels::internal
