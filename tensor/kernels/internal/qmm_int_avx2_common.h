// Rounding of activations to int16 and unpacking of 1-, 4- and 8-bit codes at 256 bits, for the int16
// tile product (qmm_int_rows.h). Included inside a variant's anonymous namespace, compiled with AVX2.

struct QiAvx2Common {
    // One group of gs floats (a multiple of 8): see QmmIntKernels::quantizeRows. False when the group
    // has a non-finite value or its step underflows (q, dx and qs are then zeros).
    static bool quantizeGroup(const float* x, int64_t gs, int16_t* q, float* dx, int32_t* qs) {
        // Clearing the sign bit leaves |x|, so one running maximum covers both signs.
        const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF));
        __m256 top = _mm256_setzero_ps(), nan = _mm256_setzero_ps();
        for (int64_t i = 0; i < gs; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            top = _mm256_max_ps(top, _mm256_and_ps(v, magnitude));
            // NaN needs its own mask: _mm256_max_ps returns its second operand when either one is
            // NaN, so the next vector would overwrite a NaN held in top.
            nan = _mm256_or_ps(nan, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
        }
        __m128 t = _mm_max_ps(_mm256_castps256_ps128(top), _mm256_extractf128_ps(top, 1));
        t = _mm_max_ps(t, _mm_movehl_ps(t, t));
        t = _mm_max_ss(t, _mm_movehdup_ps(t));
        const float a = _mm_cvtss_f32(t);
        const float step = a / 32767.0f;
        const float inv = 1.0f / step;
        // Infinity fails the comparison with the largest float. The last test rejects tiny groups:
        // with a = 1e-36 the step is about 3.1e-41, still above zero, but its reciprocal overflows
        // to infinity.
        const bool ok =
            _mm256_movemask_ps(nan) == 0 && a <= 3.4028235e38f && (a == 0.0f || (step > 0.0f && inv <= 3.4028235e38f));
        // An all-zero group also leaves here, as inv is infinite for it, yet returns true; a false
        // return makes qiQuantizeRows mark the row as bad.
        if (!ok || a == 0.0f) {
            for (int64_t i = 0; i < gs; ++i) q[i] = 0;
            *dx = 0.0f;
            *qs = 0;
            return ok;
        }
        const __m256 iv = _mm256_set1_ps(inv), lo = _mm256_set1_ps(-32767.0f), hi = _mm256_set1_ps(32767.0f);
        __m256i sum = _mm256_setzero_si256();
        for (int64_t i = 0; i < gs; i += 16) {
            // Rounding in inv can push the largest product just past 32767, so both ends are
            // clamped before the conversion.
            const __m256 p0 = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i), iv), lo), hi);
            const __m256 p1 = _mm256_min_ps(_mm256_max_ps(_mm256_mul_ps(_mm256_loadu_ps(x + i + 8), iv), lo), hi);
            const __m256i r0 = _mm256_cvtps_epi32(p0), r1 = _mm256_cvtps_epi32(p1);
            // The int32 total holds for up to 65536 values: 65536 · 32767 = 2147418112, just below
            // 2^31.
            sum = _mm256_add_epi32(sum, _mm256_add_epi32(r0, r1));
            // _mm256_packs_epi32 packs within each 128-bit half, giving the quarters r0 low, r1
            // low, r0 high, r1 high; 0xD8 swaps the middle two to restore element order.
            const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(r0, r1), 0xD8);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + i), packed);
        }
        __m128i s = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
        s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
        *dx = step;
        *qs = _mm_cvtsi128_si32(s);
        return true;
    }

    // n codes (a multiple of 32) from the bit stream at words, as int16.
    template <int BITS>
    static void unpack(const uint32_t* words, int64_t n, int16_t* out) {
        if constexpr (BITS == 4) {
            const __m128i nib = _mm_set1_epi8(0x0F);
            for (int64_t e = 0; e < n; e += 32) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + e / 8));
                // The low nibble is the earlier code: byte 0xA3 gives 3, then 10. The 16-bit shift
                // drags in bits of the neighbouring byte, which the mask drops.
                const __m128i lo = _mm_and_si128(v, nib), hi = _mm_and_si128(_mm_srli_epi16(v, 4), nib);
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e),
                                    _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(lo, hi)));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e + 16),
                                    _mm256_cvtepu8_epi16(_mm_unpackhi_epi8(lo, hi)));
            }
        } else if constexpr (BITS == 8) {
            for (int64_t e = 0; e < n; e += 16) {
                const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + e / 4));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e), _mm256_cvtepu8_epi16(v));
            }
        } else {
            static_assert(BITS == 1);
            const __m256i select = _mm256_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 4096, 8192,
                                                     16384, static_cast<short>(0x8000));
            const __m256i one = _mm256_set1_epi16(1);
            for (int64_t e = 0; e < n; e += 32) {
                const uint32_t w = words[e / 32];
                for (int h = 0; h < 2; ++h) {
                    const __m256i bits = _mm256_set1_epi16(static_cast<short>(w >> (16 * h)));
                    // A lane equals its select value exactly when its bit is set, lane 15 with the
                    // sign bit included; the all-ones result is then cut down to 1.
                    const __m256i m = _mm256_cmpeq_epi16(_mm256_and_si256(bits, select), select);
                    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + e + 16 * h), _mm256_and_si256(m, one));
                }
            }
        }
    }
};
