#pragma once

// Quantized layers and the quantization pass over a module tree.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "tensor/array.h"
#include "tensor/fast.h"
#include "tensor/nn/embedding.h"
#include "tensor/nn/linear.h"
#include "tensor/nn/quantizable.h"

namespace tensor {
class PreparedQuantized;
}

namespace tensor::nn {

// A linear layer with a quantized weight: "weight" (packed uint32 [out, in·bits/32]), optional "bias"
// [out], "scales" [out, in/groupSize] and, for the affine mode, "biases" [out, in/groupSize]. Built
// frozen. y = x · dequantize(weight)ᵀ + bias, without ever forming the dequantized matrix.
class QuantizedLinear : public Linear, public Quantized {
public:
    // Quantizes `weight` ([out, in], float); an unmaterialised weight gives unmaterialised placeholders.
    QuantizedLinear(const Array& weight, std::optional<Array> bias, int groupSize = 64, int bits = 4,
                    QuantMode mode = QuantMode::affine);
    // From stored arrays, taken as they are.
    QuantizedLinear(Array weight, std::optional<Array> bias, Array scales, std::optional<Array> biases, int groupSize,
                    int bits, QuantMode mode);
    // The quantized form of a linear layer (its weight quantized, its bias kept).
    static std::shared_ptr<QuantizedLinear> from(const Linear& linear, int groupSize = 64, int bits = 4,
                                                 QuantMode mode = QuantMode::affine);

    Array operator()(const Array& x) const override;
    std::pair<int, int> logicalShape() const override;  // the unpacked input dimension
    std::shared_ptr<Module> toQuantized(int groupSize, int bits, QuantMode mode) const override;  // throws
    int64_t leafParameterCount() const override;  // scales.size() · groupSize: the full-precision weight

    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    QuantMode mode() const override { return mode_; }

    Array scales;
    std::optional<Array> biases;

    // The weight prepared for products (prepareQuantized), made again once its arrays are replaced.
    std::shared_ptr<const PreparedQuantized> prepared() const;

    // A derived layer whose output is this layer's product of x converted to the scales' type plus an update
    // of its own (an adapter's) says so here and gives the update; applyShared then runs its product in one
    // pass with those of the other layers of the same input. Other derived layers are called as they are.
    virtual bool addsToProduct() const { return false; }
    virtual Array addedToProduct(const Array& x) const;
    // An update that is a low-rank product (its y left empty): computed in one pass over the pool
    // (fast::lowRankAdd), those of one input together in applyShared.
    virtual std::optional<fast::LowRankUpdate> lowRankPart() const { return std::nullopt; }
    // product + addedToProduct(x), through lowRankPart where it applies.
    Array addToProduct(const Array& product, const Array& x) const;

private:
    using Parts = std::tuple<Array, Array, std::optional<Array>>;  // packed weight, scales, biases
    QuantizedLinear(Parts parts, std::optional<Array> bias, int groupSize, int bits, QuantMode mode);

    // Shared by the threads that run products of the layer at once; a copy of the layer prepares its own.
    struct PreparedSlot {
        PreparedSlot() = default;
        PreparedSlot(const PreparedSlot&) {}
        PreparedSlot& operator=(const PreparedSlot&) {
            value.store(nullptr);
            return *this;
        }
        mutable std::atomic<std::shared_ptr<const PreparedQuantized>> value;
    };
    PreparedSlot prepared_;

    int groupSize_;
    int bits_;
    QuantMode mode_;
};

// The layers applied to one input. Quantized linear layers (exactly that type, or one that adds to its
// product: addsToProduct) of one format and without a bias run as one shared product (quantizedMatmulShared:
// one pass over the worker pool), each adapted one then adding its update; otherwise every layer runs on its
// own. Element i equals (*layers[i])(x).
std::vector<Array> applyShared(const Array& x, const std::vector<const UnaryLayer*>& layers);

// down(fast::siluMultiply(gate, up)), a gated feed-forward's last projection: a quantized linear layer
// (exactly that type, without a bias) makes the gated input as it prepares its product
// (quantizedMatmulGated); any other layer gets siluMultiply's result.
Array applyGated(const UnaryLayer& down, const Array& gate, const Array& up);

// An embedding with a quantized table: "weight" (packed [count, dims·bits/32]), "scales" and, for the
// affine mode, "biases" ([count, dims/groupSize]). Looking up ids dequantizes only the rows gathered;
// asLinear is the quantized product with the table transposed. Built frozen.
class QuantizedEmbedding : public Embedding, public Quantized {
public:
    QuantizedEmbedding(const Array& weight, int groupSize = 64, int bits = 4, QuantMode mode = QuantMode::affine);
    QuantizedEmbedding(Array weight, Array scales, std::optional<Array> biases, int groupSize, int bits,
                       QuantMode mode);
    static std::shared_ptr<QuantizedEmbedding> from(const Embedding& embedding, int groupSize = 64, int bits = 4,
                                                    QuantMode mode = QuantMode::affine);

    Array operator()(const Array& ids) const override;
    Array asLinear(const Array& x) const override;
    std::shared_ptr<Module> toQuantized(int groupSize, int bits, QuantMode mode) const override;  // throws
    int64_t leafParameterCount() const override;

    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    QuantMode mode() const override { return mode_; }

    Array scales;
    std::optional<Array> biases;

private:
    using Parts = std::tuple<Array, Array, std::optional<Array>>;
    QuantizedEmbedding(Parts parts, int groupSize, int bits, QuantMode mode);

    int groupSize_;
    int bits_;
    QuantMode mode_;
};

struct QuantizationSettings {
    int groupSize = 64;
    int bits = 4;
    QuantMode mode = QuantMode::affine;
};

// Decides for the leaf at `path` whether to quantize it and how; nullopt leaves it as it is.
using QuantizationPredicate =
    std::function<std::optional<QuantizationSettings>(const std::string& path, Module& module)>;

// Visits every leaf module below `model` once, in tree order, with its path, and replaces each leaf for
// which the predicate gives settings and that has a quantized form (Quantizable) and is not quantized
// already by that form. The replacements are installed together once every leaf has been visited.
void quantize(Module& model, const QuantizationPredicate& predicate);
// Every quantizable leaf with the same settings.
void quantize(Module& model, const QuantizationSettings& settings);

}  // namespace tensor::nn
