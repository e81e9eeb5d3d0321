/*
 * Applies the rotary embedding by passing the stored settings to fast::rope; the two call
 * overloads differ only in the offset's type.
 */
#include "tensor/nn/rope.h"

#include "tensor/fast.h"

namespace tensor::nn {

RoPE::RoPE(int d, bool t, float b, float s) : dims(d), traditional(t), base(b), scale(s) {}

Array RoPE::operator()(const Array& x, int offset) const {
    return fast::rope(x, dims, traditional, base, scale, offset);
}

Array RoPE::operator()(const Array& x, const Array& offset) const {
    return fast::rope(x, dims, traditional, base, scale, offset);
}

}  // namespace tensor::nn
