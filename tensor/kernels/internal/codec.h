#pragma once

// Scalar encodings shared by every kernel variant. The functions are `static inline` on purpose: this
// header is included by files compiled for different instruction sets, and internal linkage keeps each
// file's copy its own.

#include <cstdint>
#include <cstring>

#include "tensor/kernels/kernels.h"

namespace tensor::kernels::codec {

static inline uint32_t floatBits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

static inline float bitsFloat(uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

static inline float bf16ToFloat(uint16_t h) { return bitsFloat(static_cast<uint32_t>(h) << 16); }

static inline uint16_t floatToBf16(float f) {
    uint32_t u = floatBits(f);
    if ((u & 0x7FFFFFFFu) > 0x7F800000u) return static_cast<uint16_t>((u >> 16) | 0x40);  // quiet NaN
    u += 0x7FFFu + ((u >> 16) & 1u);
    return static_cast<uint16_t>(u >> 16);
}

static inline float f16ToFloat(uint16_t h) {
    uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    uint32_t exp = (h >> 10) & 0x1Fu;
    uint32_t mant = h & 0x3FFu;
    if (exp == 0) {
        if (mant == 0) return bitsFloat(sign);
        // Subnormal: mant · 2^-24.
        float v = static_cast<float>(mant) * 5.9604644775390625e-8f;
        return sign ? -v : v;
    }
    if (exp == 31) return bitsFloat(sign | 0x7F800000u | (mant << 13));
    return bitsFloat(sign | ((exp + 112u) << 23) | (mant << 13));
}

static inline uint16_t floatToF16(float f) {
    uint32_t u = floatBits(f);
    uint16_t sign = static_cast<uint16_t>((u >> 16) & 0x8000u);
    uint32_t a = u & 0x7FFFFFFFu;
    if (a > 0x7F800000u) return static_cast<uint16_t>(sign | 0x7E00u);
    if (a >= 0x477FF000u) return static_cast<uint16_t>(sign | 0x7C00u);  // rounds to ≥ 65520: inf
    if (a < 0x38800000u) {
        // Subnormal or zero in half: round a·2^24 to nearest even.
        float v = bitsFloat(a) * 16777216.0f;
        uint32_t m = static_cast<uint32_t>(v);
        float frac = v - static_cast<float>(m);
        if (frac > 0.5f || (frac == 0.5f && (m & 1u))) ++m;
        return static_cast<uint16_t>(sign | m);
    }
    uint32_t exp = (a >> 23) - 112u;
    uint32_t mant = a & 0x7FFFFFu;
    uint32_t h = (exp << 10) | (mant >> 13);
    uint32_t rest = mant & 0x1FFFu;
    if (rest > 0x1000u || (rest == 0x1000u && (h & 1u))) ++h;
    return static_cast<uint16_t>(sign | h);
}

// FP4 E2M1: sign, 2 exponent bits, 1 mantissa bit.
static constexpr float kE2M1[16] = {0.0f,  0.5f,  1.0f,  1.5f,  2.0f,  3.0f,  4.0f,  6.0f,
                                    -0.0f, -0.5f, -1.0f, -1.5f, -2.0f, -3.0f, -4.0f, -6.0f};

static inline float e2m1ToFloat(uint32_t code) { return kE2M1[code & 15u]; }

// Nearest E2M1 code of v (ties to the even mantissa), saturating at ±6.
static inline uint32_t floatToE2M1(float v) {
    uint32_t sign = v < 0.0f ? 8u : 0u;
    float a = v < 0.0f ? -v : v;
    uint32_t m;
    if (!(a > 0.25f))
        m = 0;  // also NaN → 0
    else if (a < 0.75f)
        m = 1;
    else if (a <= 1.25f)
        m = 2;
    else if (a < 1.75f)
        m = 3;
    else if (a <= 2.5f)
        m = 4;
    else if (a < 3.5f)
        m = 5;
    else if (a <= 5.0f)
        m = 6;
    else
        m = 7;
    return sign | m;
}

// FP8 E4M3 (bias 7, no infinities, 0x7F/0xFF are NaN, max 448).
static inline float e4m3ToFloat(uint32_t code) {
    uint32_t sign = (code & 0x80u) << 24;
    uint32_t exp = (code >> 3) & 15u;
    uint32_t mant = code & 7u;
    if (exp == 15 && mant == 7) return bitsFloat(0x7FC00000u | sign);
    if (exp == 0) {
        float v = static_cast<float>(mant) * 0.001953125f;  // mant/8 · 2^-6
        return sign ? -v : v;
    }
    return bitsFloat(sign | ((exp + 120u) << 23) | (mant << 20));
}

static inline uint32_t floatToE4M3(float v) {
    uint32_t sign = v < 0.0f ? 0x80u : 0u;
    float a = v < 0.0f ? -v : v;
    if (!(a == a)) return 0x7Fu;
    if (a >= 448.0f) return sign | 0x7Eu;
    if (a < 0.015625f) {
        // Subnormal: a / 2^-9, rounded to nearest even.
        float s = a * 512.0f;
        uint32_t m = static_cast<uint32_t>(s);
        float frac = s - static_cast<float>(m);
        if (frac > 0.5f || (frac == 0.5f && (m & 1u))) ++m;
        return sign | m;  // m == 8 is the smallest normal, encoded the same way
    }
    uint32_t u = floatBits(a);
    uint32_t exp = (u >> 23) - 120u;
    uint32_t mant = u & 0x7FFFFFu;
    uint32_t code = (exp << 3) | (mant >> 20);
    uint32_t rest = mant & 0xFFFFFu;
    if (rest > 0x80000u || (rest == 0x80000u && (code & 1u))) ++code;
    if (code > 0x7Eu) code = 0x7Eu;
    return sign | code;
}

// E8M0: 2^(code − 127); 255 is NaN.
static inline float e8m0ToFloat(uint32_t code) {
    if (code == 255u) return bitsFloat(0x7FC00000u);
    if (code == 0u) return bitsFloat(0x00400000u);  // 2^-127, a subnormal float
    return bitsFloat(code << 23);
}

// Element i of a quantized matrix's group scales or biases stored as t (bf16, f16 or f32).
static inline float factorAt(const void* p, Elem t, int64_t i) {
    switch (t) {
        case Elem::bf16:
            return bf16ToFloat(static_cast<const uint16_t*>(p)[i]);
        case Elem::f16:
            return f16ToFloat(static_cast<const uint16_t*>(p)[i]);
        default:
            return static_cast<const float*>(p)[i];
    }
}

}  // namespace tensor::kernels::codec
