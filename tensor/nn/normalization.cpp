/*
 * Builds two normalization layers whose parameters start as constant placeholders, one entry per
 * feature, and hands the computation to the fast kernels.
 */
#include "tensor/nn/normalization.h"

#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/nn/internal/init.h"

namespace tensor::nn {

RMSNorm::RMSNorm(int dimensions, float e) : eps(e) {
    if (dimensions <= 0) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            "rms norm needs a positive dimension, got " + std::to_string(dimensions));
    }
    weight = detail::constantPlaceholder({dimensions}, 1.0f);
    registerParameter("weight", weight);
}

Array RMSNorm::operator()(const Array& x) const { return fast::rmsNorm(x, weight, eps); }

LayerNorm::LayerNorm(int dimensions, float e, bool affine, bool withBias) : eps(e) {
    if (dimensions <= 0) {
        throw brevon::Error(brevon::ErrorKind::internal,
                            "layer norm needs a positive dimension, got " + std::to_string(dimensions));
    }
    // The bias depends on both flags: with affine off, withBias has no effect and the layer has no
    // parameters.
    if (affine) {
        weight = detail::constantPlaceholder({dimensions}, 1.0f);
        if (withBias) {
            bias = detail::constantPlaceholder({dimensions}, 0.0f);
        }
    }
    // Both fields are registered even when empty: an empty optional is left out of the tree, so no
    // branch is needed here.
    registerParameter("weight", weight);
    registerParameter("bias", bias);
}

Array LayerNorm::operator()(const Array& x) const { return fast::layerNorm(x, weight, bias, eps); }

}  // namespace tensor::nn
