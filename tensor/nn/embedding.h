#pragma once

#include "tensor/array.h"
#include "tensor/nn/layer.h"
#include "tensor/nn/quantizable.h"

namespace tensor::nn {

// A table of embeddingCount rows of dimensions features: "weight" [count, dims]. Called with integer ids
// of any shape, it gives their rows ([..., dims]).
class Embedding : public UnaryLayer, public Quantizable {
public:
    // A fresh unmaterialised float32 table, normal with standard deviation sqrt(1/dims).
    Embedding(int embeddingCount, int dimensions);
    explicit Embedding(Array weight);

    Array operator()(const Array& ids) const override;
    // The table used as an output projection: x · weightᵀ ([..., dims] → [..., count]).
    virtual Array asLinear(const Array& x) const;
    std::shared_ptr<Module> toQuantized(int groupSize, int bits, QuantMode mode) const override;

    Array weight;
};

}  // namespace tensor::nn
