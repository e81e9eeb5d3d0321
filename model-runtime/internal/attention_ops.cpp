/*
 * Translates the runtime's attention mask into the tensor core's mask mode and runs the fused
 * kernel.
 */
#include "model-runtime/internal/attention_ops.h"

#include "tensor/fast.h"

namespace brevon::runtime::internal {

Array scaledDotProductAttention(const Array& q, const Array& k, const Array& v, float scale,
                                const AttentionMaskMode& mask, const std::optional<Array>& sinks) {
    tensor::fast::MaskMode mode;
    if (mask.kind == AttentionMaskMode::Kind::causal) {
        mode = tensor::fast::MaskMode::causal();
    } else if (mask.kind != AttentionMaskMode::Kind::none && !mask.masks.empty()) {
        // Only the first mask is used. A mask kind with an empty list falls through and leaves the
        // default mode.
        mode = tensor::fast::MaskMode::array(mask.masks.front());
    }
    return tensor::fast::scaledDotProductAttention(q, k, v, scale, mode, sinks);
}

}  // namespace brevon::runtime::internal
