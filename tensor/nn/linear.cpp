/*
 * Implements a dense layer on a weight stored as [out, in], made either from sizes with deferred
 * initial values or from given arrays that are checked first. Both constructors end by registering
 * the two fields, which is how the parameter walks and updates of Module reach them.
 */
#include "tensor/nn/linear.h"

#include <cmath>
#include <stdexcept>

#include "support/error.h"
#include "tensor/nn/internal/init.h"
#include "tensor/nn/quantized.h"
#include "tensor/ops.h"

namespace tensor::nn {

namespace {

void checkLinearShapes(const Array& weight, const std::optional<Array>& bias) {
    if (weight.ndim() != 2) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            "linear weight must be 2-D [out, in], got shape " + shapeToString(weight.shape()));
    }
    // The weight's rank is checked first because its axis 0 gives the length that the bias must
    // have.
    if (bias && (bias->ndim() != 1 || bias->shape(0) != weight.shape(0))) {
        throw brevon::Error(brevon::ErrorKind::internal, "linear bias has shape " + shapeToString(bias->shape()) +
                                                             ", expected [" + std::to_string(weight.shape(0)) + "]");
    }
}

}  // namespace

Linear::Linear(int inputDims, int outputDims, bool withBias) {
    if (inputDims <= 0 || outputDims < 0) {
        throw brevon::Error(brevon::ErrorKind::internal, "linear layer needs positive dimensions, got " +
                                                             std::to_string(inputDims) + " -> " +
                                                             std::to_string(outputDims));
    }
    // The range shrinks with the input width: 64 inputs give values within ±0.125.
    const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
    weight = detail::uniformPlaceholder({outputDims, inputDims}, -scale, scale);
    if (withBias) {
        bias = detail::constantPlaceholder({outputDims}, 0.0f);
    }
    registerParameter("weight", weight);
    // Registered even when the bias is absent; Module skips an optional parameter that holds no
    // value.
    registerParameter("bias", bias);
}

Linear::Linear(Array w, std::optional<Array> b) : weight(std::move(w)), bias(std::move(b)) {
    checkLinearShapes(weight, bias);
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array Linear::operator()(const Array& x) const {
    // The transpose turns [out, in] into [in, out], so x of [..., in] gives [..., out].
    const Array wt = transpose(weight);
    if (bias) {
        // Computes bias + x · wt in a single operation.
        return addmm(*bias, x, wt);
    }
    return matmul(x, wt);
}

std::pair<int, int> Linear::logicalShape() const { return {weight.shape(0), weight.shape(1)}; }

std::shared_ptr<Module> Linear::toQuantized(int groupSize, int bits, QuantMode mode) const {
    return QuantizedLinear::from(*this, groupSize, bits, mode);
}

}  // namespace tensor::nn
