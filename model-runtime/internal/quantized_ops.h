#pragma once

// Group quantization of arrays along their last axis, over the tensor core's raw-buffer kernels.

#include <optional>

#include "tensor/array.h"
#include "tensor/kernels/kernels.h"

namespace brevon::runtime {

using QuantizationMode = tensor::kernels::QuantMode;

// A quantized array: packed uint32 words [..., D·bits/32], scales [..., D/groupSize] and, for the affine
// mode, biases of the same shape.
struct QuantizedArray {
    tensor::Array packed;
    tensor::Array scales;
    std::optional<tensor::Array> biases;
};

}  // namespace brevon::runtime

namespace brevon::runtime::internal {

// Quantizes w along its last axis; affine scales and biases take w's float type (float32 for others).
QuantizedArray quantize(const tensor::Array& w, int groupSize, int bits, QuantizationMode mode);

// The float array a quantized array stands for, in the scales' float type (float32 for byte scales)
// unless a type is given.
tensor::Array dequantize(const QuantizedArray& q, int groupSize, int bits, QuantizationMode mode,
                         std::optional<tensor::Dtype> dtype = std::nullopt);

// x [..., M, K] times the quantized matrices of w [..., R, C]: with transpose x · Wᵀ (W is N × K, so
// R = N and C = K), else x · W (R = K, C = N). The batch axes of x and w must be equal. The result has
// x's float type.
tensor::Array quantizedMatmul(const tensor::Array& x, const QuantizedArray& w, bool transpose, int groupSize, int bits,
                              QuantizationMode mode);

}  // namespace brevon::runtime::internal
