#pragma once

// Call interfaces of layers, so that a field can hold any layer of a kind (a linear layer or its
// quantized or adapted forms, any rotary embedding).

#include "tensor/array.h"
#include "tensor/nn/module.h"

namespace tensor::nn {

// A layer called with one array.
class UnaryLayer : public Module {
public:
    virtual Array operator()(const Array& x) const = 0;
};

// A layer applied at a position offset along axis -2 of x (rotary embeddings): as an integer, or as an
// array (a 0-d integer array) that is passed through to the kernel unchanged.
class OffsetLayer : public Module {
public:
    virtual Array operator()(const Array& x, int offset) const = 0;
    virtual Array operator()(const Array& x, const Array& offset) const = 0;
};

}  // namespace tensor::nn
