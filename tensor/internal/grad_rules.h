#pragma once

// The gradient rules behind tensor/grad.h: one vector-Jacobian product per recorded op name.

#include <functional>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tensor/array.h"
#include "tensor/op_record.h"

namespace tensor::detail {

// The cotangents of a record's inputs from the cotangent of its output. Entry i is only computed when
// needed[i]; an empty entry means no gradient reaches that input. A rule that cannot differentiate a
// needed input throws GradError.
using GradRule =
    std::function<std::vector<std::optional<Array>>(const OpRecord&, const Array& cotangent, const std::vector<bool>&)>;
using GradRules = std::unordered_map<std::string_view, GradRule>;

// Null for an op without a rule.
const GradRule* findGradRule(std::string_view op);

// Rule tables by op family (grad_rules.cpp, grad_rules_fast.cpp).
void addCoreGradRules(GradRules& rules);
void addFastGradRules(GradRules& rules);

// g summed down to `shape` over the axes a broadcast added or stretched.
Array unbroadcast(const Array& g, const Shape& shape);
// Cast to float32 unless already a float type of at least that width.
Array widened(const Array& a);
[[noreturn]] void noGradient(std::string_view op, const std::string& input);

}  // namespace tensor::detail
