#pragma once

// Glue between Arrays and the raw-buffer kernels: element-type mapping and checked views.

#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/array.h"
#include "tensor/kernels/kernels.h"

namespace tensor::kernels {

inline bool hasKernelElem(Dtype d) { return d == Dtype::float32 || d == Dtype::float16 || d == Dtype::bfloat16; }

// The kernel element type of a float32/float16/bfloat16 (or uint8) array.
inline Elem elemOf(Dtype d, const char* op) {
    switch (d) {
        case Dtype::float32:
            return Elem::f32;
        case Dtype::float16:
            return Elem::f16;
        case Dtype::bfloat16:
            return Elem::bf16;
        case Dtype::uint8:
            return Elem::u8;
        default:
            break;
    }
    throw brevon::Error(brevon::ErrorKind::internal,
                        std::string(op) + ": unsupported dtype " + std::string(dtypeName(d)));
}

// a as a float array the kernels read directly: float32/float16/bfloat16 stay, other floats become float32.
inline Array kernelFloat(const Array& a, const char* op) {
    if (hasKernelElem(a.dtype())) return a;
    if (!isFloating(a.dtype()))
        throw brevon::Error(brevon::ErrorKind::internal, std::string(op) + ": expected a floating-point array, got " +
                                                             std::string(dtypeName(a.dtype())));
    return a.astype(Dtype::float32);
}

// The type kernels write for a result of dtype d (float64 results are computed in float32).
inline Dtype kernelOutDtype(Dtype d) { return hasKernelElem(d) ? d : Dtype::float32; }

// True when the last axis is contiguous (stride 1, or a single element).
inline bool lastAxisContiguous(const Array& a) { return a.ndim() == 0 || a.shape(-1) <= 1 || a.strides().back() == 1; }

}  // namespace tensor::kernels
