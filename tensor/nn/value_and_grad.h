#pragma once

// Gradients of a loss with respect to a module's trainable parameters.

#include <functional>
#include <utility>
#include <vector>

#include "tensor/nn/module.h"

namespace tensor::nn {

// The loss: the module and the call's arrays in, values out (the first is differentiated).
using ModuleLoss = std::function<std::vector<Array>(Module&, const std::vector<Array>&)>;
// The loss's values and the gradient of its first value for every trainable parameter, keyed by the
// parameter's dotted path.
using ModuleValueAndGrad = std::function<std::pair<std::vector<Array>, ArrayMap>(const std::vector<Array>&)>;

// The trainable parameters are read at each call, so freezing or replacing layers between calls is seen.
// The module must outlive the returned function.
ModuleValueAndGrad valueAndGrad(Module& module, ModuleLoss loss);

}  // namespace tensor::nn
