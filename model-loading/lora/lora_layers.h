#pragma once

// Low-rank adapter layers over linear and quantized linear layers: LoRA (y = base(x) + scale·(x·A)·B) and
// DoRA (the adapted weight's rows rescaled to a trainable magnitude). Built from the layer they wrap (whose
// arrays they share), with the base frozen and only "lora_a", "lora_b" (and DoRA's "m") trainable.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tensor/nn/linear.h"
#include "tensor/nn/quantized.h"

namespace brevon::loading {

using tensor::Array;

// Implemented by the adapter layers.
class LoRALayer {
public:
    virtual ~LoRALayer() = default;
    // A plain layer computing the adapted function with the update merged into its weight.
    virtual std::shared_ptr<tensor::nn::Module> fused() const = 0;
    // The base layer without the update (its arrays shared, nothing re-quantized).
    virtual std::shared_ptr<tensor::nn::Module> reverted() const = 0;
};

// Implemented by language models that accept adapters.
class LoRAModel {
public:
    virtual ~LoRAModel() = default;
    // The layers adapters may touch, in model order (for decoder models, the blocks).
    virtual std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const = 0;
    // Paths, relative to a lora layer, of the linear layers an adapter targets when it names none: by
    // default every linear layer (quantized and adapter layers included) of every lora layer, once each.
    virtual std::vector<std::string> loraDefaultKeys() const;
};

// Whether a module is a linear layer for the adapter code (plain, quantized or adapted).
bool isLinearLayer(const tensor::nn::Module& module);

class LoRALinear : public tensor::nn::Linear, public LoRALayer {
public:
    LoRALinear(int inputDims, int outputDims, int rank, float scale, const tensor::nn::Linear& wrapped);
    // A QLoRALinear for a quantized layer, else a LoRALinear; dimensions from the layer's logical shape.
    static std::shared_ptr<tensor::nn::Module> from(const tensor::nn::Linear& linear, int rank = 8,
                                                    float scale = 20.0f);

    Array operator()(const Array& x) const override;
    void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;
    std::shared_ptr<tensor::nn::Module> fused() const override;
    std::shared_ptr<tensor::nn::Module> reverted() const override;

    float scale;
    Array loraA;  // [in, rank]
    Array loraB;  // [rank, out]
};

class QLoRALinear : public tensor::nn::QuantizedLinear, public LoRALayer {
public:
    QLoRALinear(int inputDims, int outputDims, int rank, float scale, const tensor::nn::QuantizedLinear& wrapped);
    static std::shared_ptr<tensor::nn::Module> from(const tensor::nn::QuantizedLinear& linear, int rank = 8,
                                                    float scale = 20.0f);

    Array operator()(const Array& x) const override;
    // Its output is the base product plus the low-rank update, so products of one input share a pass.
    bool addsToProduct() const override { return true; }
    Array addedToProduct(const Array& x) const override;
    // loraA and loraB: a decode step's update in one pass over the pool (tensor::fast::lowRankAdd).
    std::optional<tensor::fast::LowRankUpdate> lowRankPart() const override;
    void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;
    // Re-quantized (affine, same group size and bits) from the dequantized weight plus the update.
    std::shared_ptr<tensor::nn::Module> fused() const override;
    std::shared_ptr<tensor::nn::Module> reverted() const override;

    float scale;
    Array loraA;
    Array loraB;
};

class DoRALinear : public tensor::nn::Linear, public LoRALayer {
public:
    DoRALinear(const tensor::nn::Linear& wrapped, int rank, float scale);
    // A QDoRALinear for a quantized layer, else a DoRALinear.
    static std::shared_ptr<tensor::nn::Module> from(const tensor::nn::Linear& linear, int rank = 8,
                                                    float scale = 20.0f);

    Array operator()(const Array& x) const override;
    void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;
    std::shared_ptr<tensor::nn::Module> fused() const override;
    std::shared_ptr<tensor::nn::Module> reverted() const override;

    float scale;
    Array loraA;
    Array loraB;
    Array magnitude;  // [out], checkpoint key "m"
};

class QDoRALinear : public tensor::nn::QuantizedLinear, public LoRALayer {
public:
    QDoRALinear(const tensor::nn::QuantizedLinear& wrapped, int rank, float scale);

    Array operator()(const Array& x) const override;
    void freeze(bool recursive = true, const std::optional<std::vector<std::string>>& keys = std::nullopt,
                bool strict = false) override;
    std::shared_ptr<tensor::nn::Module> fused() const override;
    std::shared_ptr<tensor::nn::Module> reverted() const override;

    float scale;
    Array loraA;
    Array loraB;
    Array magnitude;
};

}  // namespace brevon::loading
