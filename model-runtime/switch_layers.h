#pragma once

// Expert layers of mixture-of-experts blocks: every token runs through the k experts its indices select,
// all tokens at once, by gathered matrix products over per-expert weights.

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "tensor/array.h"
#include "tensor/nn/module.h"
#include "tensor/nn/quantizable.h"

namespace brevon::runtime {

using tensor::Array;

// Groups the (token, expert) pairs by expert: x [..., 1, D] rows and indices [..., k] give the row of each
// pair in expert order [N·k, 1, D], the sorted expert indices [N·k] and the inverse order.
std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices);
// Restores the token order of x (along axis 0) and, with a shape, unflattens axis 0 into it.
Array scatterUnsort(const Array& x, const Array& invOrder, const std::optional<tensor::Shape>& shape = std::nullopt);

// One weight matrix per expert: "weight" [numExperts, outputDims, inputDims] and optional "bias"
// [numExperts, outputDims].
class SwitchLinear : public tensor::nn::Module, public tensor::nn::Quantizable {
public:
    // Weight uniform in ±sqrt(1 / inputDims), bias zeros (float32, materialised on first read).
    SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias = true);
    SwitchLinear(int inputDims, int outputDims, int numExperts, Array weight, std::optional<Array> bias);

    // x [..., M, inputDims] times the experts' matrices selected by indices; sortedIndices is a speed
    // hint for indices grouped by expert.
    virtual Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const;
    std::shared_ptr<tensor::nn::Module> toQuantized(int groupSize, int bits, tensor::nn::QuantMode mode) const override;

    Array weight;
    std::optional<Array> bias;
    int inputDims;
    int outputDims;
    int numExperts;

protected:
    Array addBias(const Array& y, const Array& indices) const;
};

// The quantized form: "weight" holds the packed experts, "scales" and (affine) "biases" their groups;
// "bias" stays unquantized. Built frozen.
class QuantizedSwitchLinear : public SwitchLinear, public tensor::nn::Quantized {
public:
    QuantizedSwitchLinear(const SwitchLinear& layer, int groupSize, int bits,
                          tensor::nn::QuantMode mode = tensor::nn::QuantMode::affine);

    Array operator()(const Array& x, const Array& indices, bool sortedIndices = false) const override;
    std::shared_ptr<tensor::nn::Module> toQuantized(int groupSize, int bits, tensor::nn::QuantMode mode) const override;
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    tensor::nn::QuantMode mode() const override { return mode_; }

    Array scales;
    std::optional<Array> biases;

private:
    QuantizedSwitchLinear(const SwitchLinear& layer, std::tuple<Array, Array, std::optional<Array>> parts,
                          int groupSize, int bits, tensor::nn::QuantMode mode);
    int groupSize_;
    int bits_;
    tensor::nn::QuantMode mode_;
};

// The gated expert MLP: down(activation(gate(x)) · up(x)) per selected expert.
class SwitchGLU : public tensor::nn::Module {
public:
    using Activation = std::function<Array(const Array&)>;
    SwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation, bool bias = false);

    // x [..., inputDims], indices [..., k] → [..., k, inputDims]. From 64 (token, expert) pairs on, the
    // pairs are sorted by expert before the products.
    Array operator()(const Array& x, const Array& indices) const;

    std::shared_ptr<SwitchLinear> gateProj;
    std::shared_ptr<SwitchLinear> upProj;
    std::shared_ptr<SwitchLinear> downProj;
    int inputDims;
    int hiddenDims;
    int numExperts;
    Activation activation;
};

}  // namespace brevon::runtime
