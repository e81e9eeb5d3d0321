#pragma once

// The part of config.json common to every architecture: "model_type", the quantization settings of the
// stored weights (a default plus per-layer entries) and "eos_token_id". Every other key is ignored here.

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"
#include "tensor/quantized.h"

namespace brevon::loading {

using QuantMode = tensor::QuantMode;

// The settings of one quantized layer.
struct Quantization {
    int groupSize = 64;
    int bits = 4;
    // The stored mode; unset reads as affine but does not compare equal to an explicit affine.
    std::optional<QuantMode> _mode;

    Quantization() = default;
    Quantization(int groupSize, int bits, std::optional<QuantMode> mode = std::nullopt)
        : groupSize(groupSize), bits(bits), _mode(mode) {}

    QuantMode mode() const { return _mode.value_or(QuantMode::affine); }
    std::tuple<int, int, QuantMode> asTuple() const { return {groupSize, bits, mode()}; }

    // "group_size" and "bits" required, "mode" one of "affine", "mxfp4", "mxfp8", "nvfp4" when present;
    // other keys are ignored.
    static Quantization decode(const Decoder& decoder);
    // Writes "group_size", "bits" and, when stored, "mode" into `object`.
    void encodeInto(Json& object) const;

    bool operator==(const Quantization&) const = default;
};

// A per-layer override: quantize with these settings, or skip (leave the layer unquantized).
class QuantizationOption {
public:
    static QuantizationOption quantize(Quantization settings) { return QuantizationOption(settings); }
    static QuantizationOption skip() { return QuantizationOption(std::nullopt); }

    bool isSkip() const { return !settings_; }
    // The settings of a quantize entry; absent for skip.
    const std::optional<Quantization>& settings() const { return settings_; }

    bool operator==(const QuantizationOption&) const = default;

private:
    explicit QuantizationOption(std::optional<Quantization> settings) : settings_(settings) {}
    std::optional<Quantization> settings_;
};

// A default plus entries keyed by dotted module path (model.layers.0.mlp.down_proj).
struct PerLayerQuantization {
    std::optional<Quantization> quantization;
    std::map<std::string, QuantizationOption> perLayerQuantization;

    PerLayerQuantization() = default;
    PerLayerQuantization(std::optional<Quantization> quantization,
                         std::map<std::string, QuantizationOption> perLayerQuantization)
        : quantization(quantization), perLayerQuantization(std::move(perLayerQuantization)) {}

    // The settings for the module at `layer`: its own entry when it has one (nothing for skip), else the
    // default (which may be absent). A stored mode is returned as stored.
    std::optional<Quantization> quantizationFor(const std::string& layer) const;

    bool operator==(const PerLayerQuantization&) const = default;
};

// The decoded "quantization" object of config.json.
struct QuantizationContainer {
    Quantization quantization;
    PerLayerQuantization perLayerQuantization;

    // The object's own settings are the default; every key other than "group_size", "bits", "mode",
    // "quant_method", "linear_class" and "quantization_mode" is a per-layer entry: true adds nothing, false
    // adds skip, an object adds quantize with its settings, anything else fails.
    static QuantizationContainer decode(const Decoder& decoder);
    Json toJson() const;

    bool operator==(const QuantizationContainer&) const = default;
};

struct BaseConfiguration {
    std::string modelType;
    std::optional<QuantizationContainer> quantizationContainer;
    std::optional<IntOrIntArray> eosTokenIds;

    BaseConfiguration() = default;
    explicit BaseConfiguration(std::string modelType, std::optional<QuantizationContainer> container = std::nullopt,
                               std::optional<IntOrIntArray> eosTokenIds = std::nullopt)
        : modelType(std::move(modelType)),
          quantizationContainer(std::move(container)),
          eosTokenIds(std::move(eosTokenIds)) {}

    // The container's default settings; absent without a container.
    std::optional<Quantization> quantization() const;
    // The container's default plus per-layer entries; absent without a container.
    std::optional<PerLayerQuantization> perLayerQuantization() const;

    // From the whole config.json object: "model_type" required; "quantization" and "eos_token_id" optional
    // (null means absent).
    static BaseConfiguration decode(const Decoder& decoder);
    Json toJson() const;

    bool operator==(const BaseConfiguration&) const = default;
};

}  // namespace brevon::loading
