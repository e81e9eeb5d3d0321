// AVX2 + FMA + F16C kernels (8 float lanes). Compiled with those instruction sets (tensor/CMakeLists.txt)
// and run only when the CPU reports them.

#include "tensor/kernels/internal/codec.h"
#include "tensor/kernels/internal/table.h"

#include <immintrin.h>

namespace tensor::kernels::internal {
namespace {

// Eight-lane vector operations, written as static members so that the kernels in simd_body.h can
// be compiled against the name V. That header is included after the struct and inside the same
// unnamed namespace, because the code it holds needs V complete and what it defines there stays
// private to this translation unit. A copy built for another instruction set therefore cannot be
// merged with this one by the linker.
struct V {
    using F = __m256;
    using I = __m256i;
    static constexpr int N = 8;

    static F zero() { return _mm256_setzero_ps(); }
    static F set1(float v) { return _mm256_set1_ps(v); }
    static F load(const float* p) { return _mm256_loadu_ps(p); }
    static void store(float* p, F v) { _mm256_storeu_ps(p, v); }
    // Lane i becomes all ones when n > i, so n = 3 sets lanes 0, 1 and 2. A count of 0 or less
    // selects nothing and a count of 8 or more selects the whole vector.
    static I laneMask(int n) {
        return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    }
    // Lanes from n on read as zero and their memory is not touched, so a tail that ends at the
    // edge of a buffer can be loaded.
    static F loadN(const float* p, int n) { return _mm256_maskload_ps(p, laneMask(n)); }
    static void storeN(float* p, F v, int n) { _mm256_maskstore_ps(p, laneMask(n), v); }
    static F fma(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static F add(F a, F b) { return _mm256_add_ps(a, b); }
    static F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static F mul(F a, F b) { return _mm256_mul_ps(a, b); }
    static F div(F a, F b) { return _mm256_div_ps(a, b); }
    // The instruction returns b when either operand is NaN, so the operand order decides whether a
    // NaN survives. Swapping the arguments is not neutral.
    static F max(F a, F b) { return _mm256_max_ps(a, b); }
    // Folds 8 lanes to 4, then 2, then 1, which adds in the order ((v0+v4)+(v2+v6)) +
    // ((v1+v5)+(v3+v7)). Float addition is not associative, so the last bits can differ from a
    // left-to-right loop.
    static float hsum(F v) {
        __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_add_ps(s, _mm_movehl_ps(s, s));
        s = _mm_add_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }
    static float hmax(F v) {
        __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
        s = _mm_max_ps(s, _mm_movehl_ps(s, s));
        s = _mm_max_ss(s, _mm_movehdup_ps(s));
        return _mm_cvtss_f32(s);
    }

    // A bfloat16 is the upper half of a float32, so moving it up 16 bits is an exact conversion:
    // 0x3F80 becomes 0x3F800000, which is 1.0.
    static F loadBf16(const uint16_t* p) {
        I w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        return _mm256_castsi256_ps(_mm256_slli_epi32(w, 16));
    }
    static F loadF16(const uint16_t* p) {
        return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeBf16(uint16_t* p, F v) {
        I u = _mm256_castps_si256(v);
        // The lowest bit that survives decides ties. Adding 0x7FFF plus this bit carries on an
        // exact half only when the kept part is odd: 0x3F808000 stays 0x3F80, while 0x3F818000
        // goes up to 0x3F82.
        I lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
        I r = _mm256_srli_epi32(_mm256_add_epi32(u, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), lsb)), 16);
        // NaN lanes bypass the rounding add, which could turn 0x7F800001 into infinity or carry
        // 0x7FFFFFFF into the sign bit. They keep their upper half with the quiet bit set instead.
        I nan = _mm256_or_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(0x40));
        r = _mm256_blendv_epi8(r, nan, _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q)));
        // The pack saturates to 16 bits, but the logical shifts above leave each lane at most
        // 0xFFFF, so values pass unchanged. Packing the two 128-bit halves keeps the element
        // order, which a 256-bit pack would interleave.
        __m128i packed = _mm_packus_epi32(_mm256_castsi256_si128(r), _mm256_extracti128_si256(r, 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
    }
    // v rounded to bfloat16 and widened again in registers: storeBf16 then loadBf16.
    static F roundBf16(F v) {
        // -65536 is 0xFFFF0000, which clears the discarded half in place of shifting down and up
        // again. The quiet bit is therefore 0x400000 here, the 0x40 of storeBf16 moved up by 16.
        const I u = _mm256_castps_si256(v), high = _mm256_set1_epi32(-65536);
        const I lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
        const I r = _mm256_and_si256(_mm256_add_epi32(u, _mm256_add_epi32(_mm256_set1_epi32(0x7FFF), lsb)), high);
        const I nan = _mm256_or_si256(_mm256_and_si256(u, high), _mm256_set1_epi32(0x400000));
        return _mm256_castsi256_ps(_mm256_blendv_epi8(r, nan, _mm256_castps_si256(_mm256_cmp_ps(v, v, _CMP_UNORD_Q))));
    }
    // The immediate fixes the rounding to nearest, ties to even, whatever mode the thread has set.
    static F roundF16(F v) { return _mm256_cvtph_ps(_mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT)); }
    static void storeF16(uint16_t* p, F v) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }

    static I loadWords(const uint32_t* p, int n) {
        return _mm256_maskload_epi32(reinterpret_cast<const int*>(p), laneMask(n));
    }
    // The first W words (exactly: nothing past them is read); the other lanes are unspecified.
    template <int W>
    static I loadExact(const uint32_t* p) {
        // The common widths use plain loads that need no mask. Other widths, such as 3 or 6, take
        // the masked load, which also stays within W words.
        if constexpr (W == 8)
            return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        else if constexpr (W == 4)
            return _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
        else if constexpr (W == 2)
            return _mm256_castsi128_si256(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
        else if constexpr (W == 1)
            return _mm256_castsi128_si256(_mm_cvtsi32_si128(static_cast<int>(p[0])));
        else
            return loadWords(p, W);
    }
    static I loadLanes(const int32_t* t) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t)); }
    // Only the low three bits of each index count, so index 9 picks word 1.
    static I perm(I words, I idx) { return _mm256_permutevar8x32_epi32(words, idx); }
    // A count of 32 or more gives 0 in that lane, unlike the C++ shift operator, where it is
    // undefined.
    static I srlv(I a, I c) { return _mm256_srlv_epi32(a, c); }
    static I sllv(I a, I c) { return _mm256_sllv_epi32(a, c); }
    static I and_(I a, I b) { return _mm256_and_si256(a, b); }
    static I or_(I a, I b) { return _mm256_or_si256(a, b); }
    static I set1i(uint32_t v) { return _mm256_set1_epi32(static_cast<int>(v)); }
    // Lanes are taken as signed, so a value with bit 31 set converts to a negative float.
    // Magnitudes up to 2^24 convert exactly.
    static F cvt(I a) { return _mm256_cvtepi32_ps(a); }
    // N bytes zero-extended into the integer lanes.
    static I loadBytes(const uint8_t* p) {
        return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    template <int S>
    static I srli(I a) {
        return _mm256_srli_epi32(a, S);
    }

    // acc + x on lanes l of vector v (elements 8v + l) whose bit 8v + l of the broadcast word is set.
    using BitWord = I;
    static BitWord bitWord(uint32_t w) { return _mm256_set1_epi32(static_cast<int>(w)); }
    static F maskedAdd(F acc, BitWord word, int v, F x) {
        alignas(32) static constexpr uint32_t kSelect[4][8] = {
            {1u << 0, 1u << 1, 1u << 2, 1u << 3, 1u << 4, 1u << 5, 1u << 6, 1u << 7},
            {1u << 8, 1u << 9, 1u << 10, 1u << 11, 1u << 12, 1u << 13, 1u << 14, 1u << 15},
            {1u << 16, 1u << 17, 1u << 18, 1u << 19, 1u << 20, 1u << 21, 1u << 22, 1u << 23},
            {1u << 24, 1u << 25, 1u << 26, 1u << 27, 1u << 28, 1u << 29, 1u << 30, 1u << 31}};
        // For v = 1, lane 2 tests bit 10 of the word. v must be 0 to 3, and the aligned load
        // relies on the alignas(32) of the table.
        const I sel = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSelect[v]));
        I m = _mm256_cmpeq_epi32(_mm256_and_si256(word, sel), sel);
        // Unselected lanes add +0.0 rather than being skipped. That keeps their value, except that
        // a -0.0 in acc becomes +0.0.
        return _mm256_add_ps(acc, _mm256_and_ps(_mm256_castsi256_ps(m), x));
    }
    static F e2m1(I codes) {
        const F table = _mm256_setr_ps(0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f);
        // The permute ignores bit 3 of the code, so eight magnitudes are enough. Bit 3 is then
        // moved to bit 31 as the sign: code 13 picks entry 5 and gives -3.0.
        F mag = _mm256_permutevar8x32_ps(table, codes);
        I sign = _mm256_slli_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(8)), 28);
        return _mm256_xor_ps(mag, _mm256_castsi256_ps(sign));
    }
    static F e4m3(I codes) {
        I sign = _mm256_slli_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(0x80)), 24);
        I exp = _mm256_and_si256(_mm256_srli_epi32(codes, 3), _mm256_set1_epi32(15));
        I mant = _mm256_and_si256(codes, _mm256_set1_epi32(7));
        // Adding 120 moves the exponent bias from 7 to 127, and the three mantissa bits go to the
        // top of the 23-bit field. Code 0x3C has exponent 7 and mantissa 4, giving 0x3FC00000,
        // which is 1.5.
        F normal = _mm256_castsi256_ps(_mm256_or_si256(
            _mm256_slli_epi32(_mm256_add_epi32(exp, _mm256_set1_epi32(120)), 23), _mm256_slli_epi32(mant, 20)));
        // Exponent 0 has no implicit leading one, so the value is the mantissa times 2^-9:
        // mantissa 7 gives 7/512.
        F sub = _mm256_mul_ps(_mm256_cvtepi32_ps(mant), _mm256_set1_ps(0.001953125f));
        I isSub = _mm256_cmpeq_epi32(exp, _mm256_setzero_si256());
        F mag = _mm256_blendv_ps(normal, sub, _mm256_castsi256_ps(isSub));
        // Only the pattern with the seven low bits set is NaN. Exponent 15 with a smaller mantissa
        // is an ordinary number, so 0x7E decodes to 448.
        I isNan = _mm256_cmpeq_epi32(_mm256_and_si256(codes, _mm256_set1_epi32(0x7F)), _mm256_set1_epi32(0x7F));
        mag = _mm256_blendv_ps(mag, _mm256_set1_ps(__builtin_nanf("")), _mm256_castsi256_ps(isNan));
        return _mm256_or_ps(mag, _mm256_castsi256_ps(sign));
    }

    // 2·N bfloat16 values as floats, each 128-bit lane widened on its own (an unpack per vector): lo takes
    // elements 0-3 of every eight, hi elements 4-7 (widenedElement in simd_body.h).
    static void widenBf16(const uint16_t* p, F& lo, F& hi) {
        // Zero is the first unpack operand, so each 16-bit value lands in the upper half of its
        // 32-bit lane. lo ends up with elements 0-3 and 8-11, hi with 4-7 and 12-15.
        const I v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), z = _mm256_setzero_si256();
        lo = _mm256_castsi256_ps(_mm256_unpacklo_epi16(z, v));
        hi = _mm256_castsi256_ps(_mm256_unpackhi_epi16(z, v));
    }
    // The sums of four vectors.
    static void sums4(const F* a, float* out) {
        // Two rounds of horizontal adds leave, in each 128-bit half, a partial sum of a[0] to a[3]
        // in order; adding the halves completes them. The pairs differ from those in hsum, so the
        // two can disagree in the last bits.
        const __m256 h = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        _mm_storeu_ps(out, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
    }

    // exp with a Cephes-style polynomial; inputs below −87.3 (−inf included) give 0.
    static F exp(F x) {
        // Taken before the clamps, which would otherwise hide which lanes were below the limit.
        F under = _mm256_cmp_ps(x, _mm256_set1_ps(-87.33654f), _CMP_LT_OQ);
        // Inputs above this bound, +inf included, give the result at the bound. The lower clamp
        // keeps the biased exponent built below at 1 or more.
        x = _mm256_min_ps(x, _mm256_set1_ps(88.3762626647949f));
        x = _mm256_max_ps(x, _mm256_set1_ps(-87.33654f));
        // Picks the whole number n nearest to x / ln 2, so that exp(x) = 2^n · exp(remainder) with
        // a small remainder. For x = 1, n is 1 and the remainder about 0.307.
        F fx = _mm256_floor_ps(_mm256_fmadd_ps(x, _mm256_set1_ps(1.44269504088896341f), _mm256_set1_ps(0.5f)));
        // ln 2 is subtracted in two parts, a short constant and then a small correction, so that
        // the remainder keeps more precision than one rounded constant would allow.
        x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(0.693359375f), x);
        x = _mm256_fnmadd_ps(fx, _mm256_set1_ps(-2.12194440e-4f), x);
        F p = _mm256_set1_ps(1.9875691500E-4f);
        p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.3981999507E-3f));
        p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(8.3334519073E-3f));
        p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(4.1665795894E-2f));
        p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(1.6666665459E-1f));
        p = _mm256_fmadd_ps(p, x, _mm256_set1_ps(5.0000001201E-1f));
        F y = _mm256_fmadd_ps(p, _mm256_mul_ps(x, x), _mm256_add_ps(x, _mm256_set1_ps(1.0f)));
        // Builds 2^n directly from its exponent bits: n = 1 gives 128 << 23, which is 2.0.
        I e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fx), _mm256_set1_epi32(127)), 23);
        y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
        return _mm256_andnot_ps(under, y);
    }
};

#include "tensor/kernels/internal/simd_body.h"

}  // namespace

// Defined outside the unnamed namespace so that other translation units can link to it.
const KernelTable& avx2Table() { return kTable; }

}  // namespace tensor::kernels::internal
