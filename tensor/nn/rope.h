#pragma once

#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace tensor::nn {

// The standard rotary position embedding: positions run along axis -2 from the offset; the first `dims`
// features rotate (traditional: pairs (2i, 2i+1); otherwise halves (i, i + dims/2)) by the angle
// scale · p · base^(-2i/dims), computed in float32; other features pass through. No parameters.
class RoPE : public OffsetLayer {
public:
    explicit RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
    Array operator()(const Array& x, int offset) const override;
    Array operator()(const Array& x, const Array& offset) const override;

    int dims;
    bool traditional;
    float base;
    float scale;
};

}  // namespace tensor::nn
