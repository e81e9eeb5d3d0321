#pragma once

// Quantized arrays as one value (the packed values with their scales and biases).

#include <optional>

#include "tensor/array.h"
#include "tensor/quantized.h"

namespace brevon::runtime {

using QuantizationMode = tensor::QuantMode;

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

// The float array a quantized array stands for (the scales' type for affine unless a type is given).
tensor::Array dequantize(const QuantizedArray& q, int groupSize, int bits, QuantizationMode mode,
                         std::optional<tensor::Dtype> dtype = std::nullopt);

// x [..., M, K] times the quantized matrices of w: with transpose x · Wᵀ, else x · W; batch axes broadcast.
tensor::Array quantizedMatmul(const tensor::Array& x, const QuantizedArray& w, bool transpose, int groupSize, int bits,
                              QuantizationMode mode);

}  // namespace brevon::runtime::internal
