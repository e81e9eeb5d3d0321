#pragma once

// Parameter-free activation layers, for models that hold an activation as a child module.

#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace tensor::nn {

class SiLU : public UnaryLayer {  // x · sigmoid(x)
public:
    Array operator()(const Array& x) const override;
};

class ReLU : public UnaryLayer {
public:
    Array operator()(const Array& x) const override;
};

// Exact: x · (1 + erf(x/√2)) / 2. Tanh approximation: 0.5x(1 + tanh(√(2/π)(x + 0.044715x³))).
class GELU : public UnaryLayer {
public:
    enum class Approximation { none, tanh };
    explicit GELU(Approximation approximation = Approximation::none) : approximation(approximation) {}
    Array operator()(const Array& x) const override;

    Approximation approximation;
};

}  // namespace tensor::nn
