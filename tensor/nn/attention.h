#pragma once

#include <optional>

#include "tensor/array.h"
#include "tensor/nn/layer.h"
#include "tensor/nn/module.h"

namespace tensor::nn {

// Multi-head attention over separate query, key and value inputs: "query_proj" (queryInputDims → dims),
// "key_proj" (keyInputDims → dims), "value_proj" (valueInputDims → valueDims) and "out_proj" (valueDims →
// valueOutputDims), each a Linear with or without bias. The projections split into numHeads heads of
// dims / numHeads (valueDims / numHeads for values); the heads attend with scale 1/sqrt(dims / numHeads).
class MultiHeadAttention : public Module {
public:
    // Absent widths default to dims (valueOutputDims to dims as well). Throws brevon::Error when
    // numHeads is not positive or does not divide dims and valueDims.
    MultiHeadAttention(int dims, int numHeads, std::optional<int> queryInputDims = std::nullopt,
                       std::optional<int> keyInputDims = std::nullopt, std::optional<int> valueInputDims = std::nullopt,
                       std::optional<int> valueDims = std::nullopt, std::optional<int> valueOutputDims = std::nullopt,
                       bool bias = false);

    // queries [B, L, q], keys [B, S, k], values [B, S, v] to [B, L, valueOutputDims]. The mask broadcasts
    // to [B, H, L, S]: a bool mask marks the keys to attend, any other dtype is added to the scores.
    Array operator()(const Array& queries, const Array& keys, const Array& values,
                     const std::optional<Array>& mask = std::nullopt) const;

    int numHeads;
    std::shared_ptr<UnaryLayer> queryProj;  // "query_proj"
    std::shared_ptr<UnaryLayer> keyProj;    // "key_proj"
    std::shared_ptr<UnaryLayer> valueProj;  // "value_proj"
    std::shared_ptr<UnaryLayer> outProj;    // "out_proj"

private:
    float scale_;
};

}  // namespace tensor::nn
