/*
 * Applies to each token the experts its indices name, by gathering the experts' matrices inside
 * one batched product instead of looping over experts. SwitchGLU chains three such projections;
 * with enough indices it first orders the rows by expert through gatherSort(), tells the
 * projections that the indices are sorted, and puts the result back with scatterUnsort(). The
 * inverse order must therefore come from the same gatherSort() call as the rows.
 * QuantizedSwitchLinear reuses the layer's sizes and bias handling but multiplies with packed
 * weights.
 */
#include "model-runtime/switch_layers.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <utility>

#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace brevon::runtime {

// For indices [[2, 0], [1, 3]] the flat list is [2, 0, 1, 3], the order [1, 2, 0, 3] and the
// inverse [2, 0, 1, 3]. Reading the sorted experts [0, 1, 2, 3] at the inverse restores the flat
// list.
std::tuple<Array, Array, Array> gatherSort(const Array& x, const Array& indices) {
    const int k = indices.shape(-1);
    Array flat = tensor::flatten(indices);
    Array order = tensor::argsort(flat);
    Array inverse = tensor::argsort(order);
    Array rows = tensor::flatten(x, 0, -3);
    // Flat position p belongs to token p / k, so each token's row is repeated k times, once per
    // chosen expert. In the example the rows are taken from tokens 0, 1, 0, 1.
    Array sortedRows = tensor::take(rows, tensor::floorDivide(order, Array(k)), 0);
    return {sortedRows, tensor::take(flat, order, 0), inverse};
}

Array scatterUnsort(const Array& x, const Array& invOrder, const std::optional<tensor::Shape>& shape) {
    Array y = tensor::take(x, invOrder, 0);
    // The shape replaces the first axis: 8 rows with shape [2, 2, 2] regain their batch, token and
    // expert axes.
    if (shape) {
        y = tensor::unflatten(y, 0, *shape);
    }
    return y;
}

// ---- SwitchLinear ----

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, bool withBias)
    : inputDims(inputDims), outputDims(outputDims), numExperts(numExperts) {
    if (inputDims <= 0 || outputDims < 0 || numExperts <= 0) {
        throw Error(ErrorKind::internal, "SwitchLinear needs positive sizes, got " + std::to_string(inputDims) +
                                             " -> " + std::to_string(outputDims) + " over " +
                                             std::to_string(numExperts) + " experts");
    }
    // An input size of 64 gives weights drawn between -0.125 and 0.125.
    const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
    const tensor::Shape shape{numExperts, outputDims, inputDims};
    // Shape and scale are captured by value, so the initializer does not depend on this
    // constructor's locals when it runs.
    weight = Array::deferred(shape, tensor::float32,
                             [shape, scale] { return tensor::random::uniform(-scale, scale, shape); });
    if (withBias) {
        bias = tensor::zeros({numExperts, outputDims});
    }
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

// The sizes describe the logical layer and are not read from w, whose last axis may be packed when
// the quantized subclass passes it.
SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, Array w, std::optional<Array> b)
    : weight(std::move(w)), bias(std::move(b)), inputDims(inputDims), outputDims(outputDims), numExperts(numExperts) {
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array SwitchLinear::addBias(const Array& y, const Array& indices) const {
    if (!bias) {
        return y;
    }
    // The gathered bias has the shape of indices plus the output size; the extra axis lines it up
    // with the one-row matrices in y.
    return y + tensor::expandDims(tensor::take(*bias, indices, 0), -2);
}

Array SwitchLinear::operator()(const Array& x, const Array& indices, bool sortedIndices) const {
    // Weights are stored as [experts, output, input], so the last two axes are swapped to multiply
    // row vectors from the left. Passing sortedIndices as true is the caller's promise that the
    // indices ascend.
    Array y = tensor::gatherMM(x, tensor::swapaxes(weight, -1, -2), std::nullopt, indices, sortedIndices);
    return addBias(y, indices);
}

std::shared_ptr<tensor::nn::Module> SwitchLinear::toQuantized(int groupSize, int bits,
                                                              tensor::nn::QuantMode mode) const {
    return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

// ---- QuantizedSwitchLinear ----

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& layer, int groupSize, int bits,
                                             tensor::nn::QuantMode mode)
    : QuantizedSwitchLinear(layer, tensor::quantize(layer.weight, groupSize, bits, mode), groupSize, bits, mode) {}

// Each std::get moves a different element of the tuple, so moving the weight into the base leaves
// the other two intact. The additive bias is taken over from the layer unquantized.
QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& layer,
                                             std::tuple<Array, Array, std::optional<Array>> parts, int groupSize,
                                             int bits, tensor::nn::QuantMode mode)
    : SwitchLinear(layer.inputDims, layer.outputDims, layer.numExperts, std::move(std::get<0>(parts)), layer.bias),
      scales(std::move(std::get<1>(parts))),
      biases(std::move(std::get<2>(parts))),
      groupSize_(groupSize),
      bits_(bits),
      mode_(mode) {
    registerParameter("scales", scales);
    registerParameter("biases", biases);
    // Freezing comes last, after the base constructor and this one have registered the parameters.
    freeze();
}

Array QuantizedSwitchLinear::operator()(const Array& x, const Array& indices, bool sortedIndices) const {
    // The weight is passed unswapped, unlike in SwitchLinear; the true argument asks for the
    // transposed product instead.
    Array y = tensor::gatherQMM(x, weight, scales, biases, std::nullopt, indices, true, groupSize_, bits_, mode_,
                                sortedIndices);
    return addBias(y, indices);
}

std::shared_ptr<tensor::nn::Module> QuantizedSwitchLinear::toQuantized(int, int, tensor::nn::QuantMode) const {
    throw Error(ErrorKind::internal, "QuantizedSwitchLinear is already quantized");
}

// ---- SwitchGLU ----

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation, bool bias)
    : gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)),
      inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts),
      activation(std::move(activation)) {
    registerModule("gate_proj", gateProj);
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
}

Array SwitchGLU::operator()(const Array& xIn, const Array& indices) const {
    // [batch, tokens, dims] becomes [batch, tokens, 1, 1, dims]: one axis broadcasts over the
    // chosen experts, the other makes each token a one-row matrix.
    Array x = tensor::expandDims(xIn, tensor::Axes{-3, -2});
    // Counts token and expert pairs, so 32 tokens with 2 experts each reach the threshold.
    const bool doSort = indices.size() >= 64;
    Array idx = indices;
    Array inverse;
    if (doSort) {
        std::tie(x, idx, inverse) = gatherSort(x, indices);
    }
    Array up, gate;
    // Quantized gate and up projections of one format read x in one shared pass.
    const auto* qg = typeid(*gateProj) == typeid(QuantizedSwitchLinear)
                         ? static_cast<const QuantizedSwitchLinear*>(gateProj.get())
                         : nullptr;
    // The exact type is compared, so a further subclass with its own call operator would take the
    // separate path.
    const auto* qu = typeid(*upProj) == typeid(QuantizedSwitchLinear)
                         ? static_cast<const QuantizedSwitchLinear*>(upProj.get())
                         : nullptr;
    // The shared call takes one format for both and does not go through addBias(), hence the equal
    // settings and absent biases.
    if (qg && qu && !qg->bias && !qu->bias && qg->groupSize() == qu->groupSize() && qg->bits() == qu->bits() &&
        qg->mode() == qu->mode()) {
        auto outs =
            tensor::gatherQMMShared(x, {{qg->weight, qg->scales, qg->biases}, {qu->weight, qu->scales, qu->biases}},
                                    std::nullopt, idx, qg->groupSize(), qg->bits(), qg->mode());
        // The results follow the order of the list above, gate before up.
        gate = std::move(outs[0]);
        up = std::move(outs[1]);
    } else {
        up = (*upProj)(x, idx, doSort);
        gate = (*gateProj)(x, idx, doSort);
    }
    Array h = (*downProj)(activation(gate) * up, idx, doSort);
    if (doSort) {
        h = scatterUnsort(h, inverse, indices.shape());
    }
    // Drops the one-row axis, leaving one output per chosen expert; combining them is up to the
    // caller.
    return tensor::squeeze(h, -2);
}

}  // namespace brevon::runtime
