#pragma once

#include <optional>
#include <utility>

#include "tensor/array.h"
#include "tensor/nn/layer.h"
#include "tensor/nn/quantizable.h"

namespace tensor::nn {

// y = x · weightᵀ + bias. Parameters "weight" [out, in] and, when built with one, "bias" [out].
class Linear : public UnaryLayer, public Quantizable {
public:
    // Fresh parameters as unmaterialised float32 placeholders: weight uniform in ±sqrt(1/in), bias zeros.
    Linear(int inputDims, int outputDims, bool bias = true);
    explicit Linear(Array weight, std::optional<Array> bias = std::nullopt);

    Array operator()(const Array& x) const override;
    // (output dimensions, input dimensions) of the function the layer computes.
    virtual std::pair<int, int> logicalShape() const;
    std::shared_ptr<Module> toQuantized(int groupSize, int bits, QuantMode mode) const override;

    Array weight;
    std::optional<Array> bias;
};

}  // namespace tensor::nn
