#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace tensor {

// Element types of arrays. Names follow the C++ types they store:
//   bool_ (one byte, 0 or 1), uint8 … uint64, int8 … int64, float16 (IEEE binary16), bfloat16 (the top
//   half of a float32), float32, float64 (storage, conversion and element-wise work only).
enum class Dtype : uint8_t {
    bool_,
    uint8,
    uint16,
    uint32,
    uint64,
    int8,
    int16,
    int32,
    int64,
    float16,
    bfloat16,
    float32,
    float64,
};

inline constexpr Dtype bool_ = Dtype::bool_;
inline constexpr Dtype uint8 = Dtype::uint8;
inline constexpr Dtype uint16 = Dtype::uint16;
inline constexpr Dtype uint32 = Dtype::uint32;
inline constexpr Dtype uint64 = Dtype::uint64;
inline constexpr Dtype int8 = Dtype::int8;
inline constexpr Dtype int16 = Dtype::int16;
inline constexpr Dtype int32 = Dtype::int32;
inline constexpr Dtype int64 = Dtype::int64;
inline constexpr Dtype float16 = Dtype::float16;
inline constexpr Dtype bfloat16 = Dtype::bfloat16;
inline constexpr Dtype float32 = Dtype::float32;
inline constexpr Dtype float64 = Dtype::float64;

inline constexpr int kDtypeCount = 13;

// ---- Half-precision scalar types -------------------------------------------------------------------
// Conversions from float round to nearest even; values beyond the finite range become ±inf; NaN stays NaN.

inline uint16_t floatToHalfBits(float value) {
    uint32_t f = std::bit_cast<uint32_t>(value);
    const uint32_t sign = f & 0x80000000u;
    f ^= sign;
    uint16_t out;
    if (f >= (127u + 16u) << 23) {  // |x| >= 65536, inf or NaN
        out = f > (255u << 23) ? 0x7e00 : 0x7c00;
    } else if (f < (113u << 23)) {  // result is subnormal or zero: let the FPU round by adding a magic value
        const uint32_t magicBits = ((127u - 15u) + (23u - 10u) + 1u) << 23;
        float v = std::bit_cast<float>(f) + std::bit_cast<float>(magicBits);
        out = static_cast<uint16_t>(std::bit_cast<uint32_t>(v) - magicBits);
    } else {
        const uint32_t mantOdd = (f >> 13) & 1u;
        f += (static_cast<uint32_t>(15 - 127) << 23) + 0xfffu;
        f += mantOdd;
        out = static_cast<uint16_t>(f >> 13);  // a carry into the exponent gives inf at the top
    }
    return static_cast<uint16_t>(out | (sign >> 16));
}

inline float halfBitsToFloat(uint16_t h) {
    constexpr uint32_t shiftedExp = 0x7c00u << 13;
    uint32_t o = (static_cast<uint32_t>(h) & 0x7fffu) << 13;
    const uint32_t exp = shiftedExp & o;
    o += (127u - 15u) << 23;
    if (exp == shiftedExp) {
        o += (128u - 16u) << 23;  // inf / NaN
    } else if (exp == 0) {
        o += 1u << 23;  // zero / subnormal: renormalise through the FPU
        o = std::bit_cast<uint32_t>(std::bit_cast<float>(o) - std::bit_cast<float>(113u << 23));
    }
    o |= (static_cast<uint32_t>(h) & 0x8000u) << 16;
    return std::bit_cast<float>(o);
}

inline uint16_t floatToBfloatBits(float value) {
    uint32_t f = std::bit_cast<uint32_t>(value);
    if ((f & 0x7fffffffu) > 0x7f800000u) {
        return static_cast<uint16_t>((f >> 16) | 0x0040u);  // quiet NaN, sign kept
    }
    f += 0x7fffu + ((f >> 16) & 1u);  // round to nearest even; overflow carries into inf
    return static_cast<uint16_t>(f >> 16);
}

inline float bfloatBitsToFloat(uint16_t b) { return std::bit_cast<float>(static_cast<uint32_t>(b) << 16); }

struct float16_t {
    uint16_t bits = 0;
    float16_t() = default;
    float16_t(float v) : bits(floatToHalfBits(v)) {}  // NOLINT: implicit like a built-in float type
    operator float() const { return halfBitsToFloat(bits); }
    static float16_t fromBits(uint16_t b) {
        float16_t h;
        h.bits = b;
        return h;
    }
};

struct bfloat16_t {
    uint16_t bits = 0;
    bfloat16_t() = default;
    bfloat16_t(float v) : bits(floatToBfloatBits(v)) {}  // NOLINT
    operator float() const { return bfloatBitsToFloat(bits); }
    static bfloat16_t fromBits(uint16_t b) {
        bfloat16_t h;
        h.bits = b;
        return h;
    }
};

// ---- Dtype properties ------------------------------------------------------------------------------

size_t itemSize(Dtype dtype);
std::string_view dtypeName(Dtype dtype);  // "float32", "bfloat16", "bool", ...
bool isFloating(Dtype dtype);             // float16, bfloat16, float32, float64
bool isInteger(Dtype dtype);              // signed or unsigned integer (not bool)
bool isSignedInteger(Dtype dtype);
bool isUnsignedInteger(Dtype dtype);

// The result type of a binary operation on two (strong) operands: bool < integers < floats;
// float16 with bfloat16 gives float32; an integer with a float gives that float; mixed signed/unsigned
// integers widen (uint64 with a signed integer gives float32).
Dtype promoteTypes(Dtype a, Dtype b);

// ---- C++ type mapping ------------------------------------------------------------------------------

template <class T>
struct DtypeOf;
template <>
struct DtypeOf<bool> {
    static constexpr Dtype value = Dtype::bool_;
};
template <>
struct DtypeOf<uint8_t> {
    static constexpr Dtype value = Dtype::uint8;
};
template <>
struct DtypeOf<uint16_t> {
    static constexpr Dtype value = Dtype::uint16;
};
template <>
struct DtypeOf<uint32_t> {
    static constexpr Dtype value = Dtype::uint32;
};
template <>
struct DtypeOf<uint64_t> {
    static constexpr Dtype value = Dtype::uint64;
};
template <>
struct DtypeOf<int8_t> {
    static constexpr Dtype value = Dtype::int8;
};
template <>
struct DtypeOf<int16_t> {
    static constexpr Dtype value = Dtype::int16;
};
template <>
struct DtypeOf<int32_t> {
    static constexpr Dtype value = Dtype::int32;
};
template <>
struct DtypeOf<int64_t> {
    static constexpr Dtype value = Dtype::int64;
};
template <>
struct DtypeOf<float16_t> {
    static constexpr Dtype value = Dtype::float16;
};
template <>
struct DtypeOf<bfloat16_t> {
    static constexpr Dtype value = Dtype::bfloat16;
};
template <>
struct DtypeOf<float> {
    static constexpr Dtype value = Dtype::float32;
};
template <>
struct DtypeOf<double> {
    static constexpr Dtype value = Dtype::float64;
};

template <class T>
inline constexpr Dtype dtypeOf = DtypeOf<T>::value;

// Calls f.template operator()<T>() with T the C++ storage type of dtype.
template <class F>
decltype(auto) dispatchDtype(Dtype dtype, F&& f) {
    switch (dtype) {
        case Dtype::bool_:
            return f.template operator()<bool>();
        case Dtype::uint8:
            return f.template operator()<uint8_t>();
        case Dtype::uint16:
            return f.template operator()<uint16_t>();
        case Dtype::uint32:
            return f.template operator()<uint32_t>();
        case Dtype::uint64:
            return f.template operator()<uint64_t>();
        case Dtype::int8:
            return f.template operator()<int8_t>();
        case Dtype::int16:
            return f.template operator()<int16_t>();
        case Dtype::int32:
            return f.template operator()<int32_t>();
        case Dtype::int64:
            return f.template operator()<int64_t>();
        case Dtype::float16:
            return f.template operator()<float16_t>();
        case Dtype::bfloat16:
            return f.template operator()<bfloat16_t>();
        case Dtype::float32:
            return f.template operator()<float>();
        case Dtype::float64:
            break;
    }
    return f.template operator()<double>();
}

}  // namespace tensor
