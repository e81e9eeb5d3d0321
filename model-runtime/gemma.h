#pragma once

// Operations shared by the Gemma-family models.

#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace brevon::runtime::Gemma {

using tensor::Array;

// RMS normalisation whose stored weight is the offset from one: y = rmsNorm(x) · (1 + weight). "weight"
// [dimensions], float32, initialised to ones.
class RMSNorm : public tensor::nn::UnaryLayer {
public:
    explicit RMSNorm(int dimensions, float eps = 1e-6f);
    Array operator()(const Array& x) const override;

    Array weight;
    float eps;
};

// x + y, kept finite for float16 x: the sum is formed in float32, clipped to ±65504 and converted back.
// Any other type of x is added as it is.
Array clipResidual(const Array& x, const Array& y);

}  // namespace brevon::runtime::Gemma
