/*
 * Projects queries, keys and values, splits them into heads, attends, and joins the heads again
 * through an output projection. The constructor checks the widths and fixes the head count,
 * projections and scale; the call operator only reads them.
 */
#include "tensor/nn/attention.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/nn/linear.h"
#include "tensor/ops.h"

namespace tensor::nn {

MultiHeadAttention::MultiHeadAttention(int dims, int heads, std::optional<int> queryInputDims,
                                       std::optional<int> keyInputDims, std::optional<int> valueInputDims,
                                       std::optional<int> valueDims, std::optional<int> valueOutputDims, bool bias)
    : numHeads(heads) {
    const int vDims = valueDims.value_or(dims);
    // The test for heads <= 0 comes first so that neither remainder divides by zero. With dims
    // 512, 8 heads get 64 each, while 6 would leave 2 over and throw.
    if (heads <= 0 || dims % heads != 0 || vDims % heads != 0) {
        throw brevon::Error(brevon::ErrorKind::internal, "multi-head attention: " + std::to_string(heads) +
                                                             " heads must divide the input dimensions " +
                                                             std::to_string(dims) + " and " + std::to_string(vDims));
    }
    queryProj = std::make_shared<Linear>(queryInputDims.value_or(dims), dims, bias);
    keyProj = std::make_shared<Linear>(keyInputDims.value_or(dims), dims, bias);
    valueProj = std::make_shared<Linear>(valueInputDims.value_or(dims), vDims, bias);
    outProj = std::make_shared<Linear>(vDims, valueOutputDims.value_or(dims), bias);
    // Uses the per-head width of queries and keys, not of values: 512 / 8 = 64 gives 0.125.
    scale_ = static_cast<float>(std::sqrt(1.0 / static_cast<double>(dims / heads)));
    registerModule("query_proj", queryProj);
    registerModule("key_proj", keyProj);
    registerModule("value_proj", valueProj);
    registerModule("out_proj", outProj);
}

Array MultiHeadAttention::operator()(const Array& queries, const Array& keys, const Array& values,
                                     const std::optional<Array>& mask) const {
    // The inferred last dimension lets values have a different per-head width from queries and
    // keys.
    const auto heads = [this](const Array& x) {
        // [B, L, H·d] → [B, H, L, d]
        return transpose(reshape(x, {x.shape(0), x.shape(1), numHeads, -1}), {0, 2, 1, 3});
    };
    const Array q = heads((*queryProj)(queries));
    const Array k = heads((*keyProj)(keys));
    const Array v = heads((*valueProj)(values));
    const fast::MaskMode mode = mask ? fast::MaskMode::array(*mask) : fast::MaskMode::none();
    const Array o = fast::scaledDotProductAttention(q, k, v, scale_, mode);
    // The heads must move back beside their position before the reshape, or it would mix
    // positions; the length is that of the queries, not the keys.
    const Array merged = reshape(transpose(o, {0, 2, 1, 3}), {queries.shape(0), queries.shape(1), -1});
    return (*outProj)(merged);
}

}  // namespace tensor::nn
