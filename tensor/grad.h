#pragma once

// Reverse-mode differentiation of functions of arrays.
//
// A tape installs a recorder for the calling thread, runs the function and walks the recorded ops in
// reverse, summing cotangents where an array feeds several ops and casting each cotangent to its array's
// dtype. Only ops that lie on a path from a differentiated input (by array identity, views included) are
// kept, so work that does not depend on an input holds no activations. `stopGradient` cuts a path. An op
// on a path that has no gradient rule fails the call with a GradError naming the op; ops with integer or
// boolean results end a path. Other threads are not recorded: a tape on one thread leaves concurrent
// calls on others untouched.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor/array.h"

namespace tensor {

// An op on a differentiated path without a gradient rule, or a rule given inputs it cannot handle.
class GradError : public brevon::Error {
public:
    explicit GradError(const std::string& message) : Error(brevon::ErrorKind::invalidInput, message) {}
};

using ArrayFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

// The values of f(args) and the gradient of its first output (summed over its elements) with respect to
// args[i] for each i of argnums, in argnums order. An argument off every path gets zeros.
std::pair<std::vector<Array>, std::vector<Array>> valueAndGrad(const ArrayFunction& f, const std::vector<Array>& args,
                                                               const std::vector<int>& argnums = {0});

// The gradients alone.
std::vector<Array> grad(const ArrayFunction& f, const std::vector<Array>& args, const std::vector<int>& argnums = {0});

// The values of f(primals) and the vector-Jacobian products: for each primal, the sum over the outputs i of
// cotangents[i] times the Jacobian of output i. One cotangent per output, each of its output's shape.
std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& f, const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents);

// Whether an op name has a gradient rule (for tests and for ops that decide how to run under a tape).
bool hasGradRule(std::string_view op);

}  // namespace tensor
