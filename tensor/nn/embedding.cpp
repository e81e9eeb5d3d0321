/*
 * Keeps one table of row vectors and uses it in both directions: ids select rows, and asLinear
 * multiplies features by the transposed table to get one score per row.
 */
#include "tensor/nn/embedding.h"

#include <cmath>
#include <stdexcept>

#include "support/error.h"
#include "tensor/nn/internal/init.h"
#include "tensor/nn/quantized.h"
#include "tensor/ops.h"

namespace tensor::nn {

Embedding::Embedding(int embeddingCount, int dimensions) {
    if (embeddingCount <= 0 || dimensions <= 0) {
        throw brevon::Error(brevon::ErrorKind::internal, "embedding needs positive sizes, got " +
                                                             std::to_string(embeddingCount) + " x " +
                                                             std::to_string(dimensions));
    }
    // With 256 dimensions the deviation is 0.0625, so the expected squared length of a fresh row
    // is 1 whatever the width.
    weight = detail::normalPlaceholder({embeddingCount, dimensions}, std::sqrt(1.0f / static_cast<float>(dimensions)));
    registerParameter("weight", weight);
}

Embedding::Embedding(Array w) : weight(std::move(w)) {
    if (weight.ndim() != 2) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            "embedding table must be 2-D [count, dims], got shape " + shapeToString(weight.shape()));
    }
    registerParameter("weight", weight);
}

// Axis 0 is the row axis: ids of shape [2, 5] on a [100, 16] table give [2, 5, 16].
Array Embedding::operator()(const Array& ids) const { return take(weight, ids, 0); }

Array Embedding::asLinear(const Array& x) const { return matmul(x, transpose(weight)); }

std::shared_ptr<Module> Embedding::toQuantized(int groupSize, int bits, QuantMode mode) const {
    return QuantizedEmbedding::from(*this, groupSize, bits, mode);
}

}  // namespace tensor::nn
