#pragma once

// Element conversions between dtypes: floats to halves round to nearest even, floats to integers
// truncate toward zero and saturate (NaN gives 0), anything to bool tests for non-zero.

#include <cmath>
#include <cstddef>
#include <limits>
#include <type_traits>

#include "tensor/dtype.h"

namespace tensor::detail {

template <class T>
inline constexpr bool isHalf = std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>;

// The type arithmetic on T is carried out in: float for the half types, T otherwise.
template <class T>
using ComputeType = std::conditional_t<isHalf<T>, float, T>;

template <class To, class From>
inline To convertValue(From v) {
    if constexpr (std::is_same_v<To, From>) {
        return v;
    } else if constexpr (isHalf<From>) {
        return convertValue<To>(static_cast<float>(v));
    } else if constexpr (std::is_same_v<To, bool>) {
        return v != From(0);
    } else if constexpr (isHalf<To>) {
        return To(static_cast<float>(v));
    } else if constexpr (std::is_floating_point_v<To>) {
        return static_cast<To>(v);
    } else if constexpr (std::is_floating_point_v<From>) {
        // float -> integer: NaN gives 0, out-of-range values saturate.
        if (std::isnan(v)) {
            return To(0);
        }
        if (v <= static_cast<From>(std::numeric_limits<To>::lowest())) {
            return std::numeric_limits<To>::lowest();
        }
        if (v >= static_cast<From>(std::numeric_limits<To>::max())) {
            return std::numeric_limits<To>::max();
        }
        return static_cast<To>(v);
    } else {
        return static_cast<To>(v);  // integer -> integer wraps like C++
    }
}

// Converts count contiguous elements.
void convertBuffer(const void* src, Dtype srcDtype, void* dst, Dtype dstDtype, size_t count);

}  // namespace tensor::detail
