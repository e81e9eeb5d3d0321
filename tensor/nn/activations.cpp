/*
 * Each call operator forwards to the matching array op; only GELU reads state, its approximation
 * field, at every call.
 */
#include "tensor/nn/activations.h"

#include "tensor/ops.h"

namespace tensor::nn {

Array SiLU::operator()(const Array& x) const { return silu(x); }

Array ReLU::operator()(const Array& x) const { return relu(x); }

Array GELU::operator()(const Array& x) const { return approximation == Approximation::tanh ? geluApprox(x) : gelu(x); }

}  // namespace tensor::nn
