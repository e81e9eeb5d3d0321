#pragma once

#include <optional>

#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace tensor::nn {

// x · rsqrt(mean(x², -1) + eps) · weight over the last axis, accumulated in float32. "weight" [dims]
// starts as ones (float32); the result dtype promotes x with the weight.
class RMSNorm : public UnaryLayer {
public:
    explicit RMSNorm(int dimensions, float eps = 1e-5f);
    Array operator()(const Array& x) const override;

    Array weight;
    float eps;
};

// (x − mean) · rsqrt(var + eps) · weight + bias over the last axis (population variance, float32
// accumulation). With `affine`, "weight" (ones) and, with `bias`, "bias" (zeros) are parameters.
class LayerNorm : public UnaryLayer {
public:
    explicit LayerNorm(int dimensions, float eps = 1e-5f, bool affine = true, bool bias = true);
    Array operator()(const Array& x) const override;

    std::optional<Array> weight;
    std::optional<Array> bias;
    float eps;
};

}  // namespace tensor::nn
