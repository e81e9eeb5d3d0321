#pragma once

// Rotary position embeddings beyond the standard layer, and initializeRope, which turns a model's
// "rope_scaling" settings into the right layer. Every layer here applies the fused rotary kernel with a
// table of per-pair periods computed once at construction (angle = position / period); the tables are
// derived state, never loaded from or saved to checkpoints.

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/error.h"
#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace brevon::runtime {

using tensor::Array;

// One "rope_scaling" value in each reading the selection uses; a reading the value does not have is
// absent, and a key whose needed reading is absent counts as absent.
struct RopeScalingValue {
    std::optional<std::string> string;
    std::optional<float> number;
    std::optional<int64_t> integer;
    std::optional<std::vector<float>> numbers;
    std::optional<std::vector<int64_t>> integers;
};
using RopeScalingConfig = std::unordered_map<std::string, RopeScalingValue>;

// The readings of a map whose values offer asString, asFloat, asInt, asFloats and asInts (the
// configuration's flexible values).
template <class Map>
RopeScalingConfig makeRopeScalingConfig(const Map& map) {
    RopeScalingConfig out;
    for (const auto& [key, value] : map) {
        RopeScalingValue v;
        v.string = value.asString();
        v.number = value.asFloat();
        v.integer = value.asInt();
        v.numbers = value.asFloats();
        v.integers = value.asInts();
        out.emplace(key, std::move(v));
    }
    return out;
}

// A configuration the rotary layers cannot be built from; the message says which.
class RopeConfigurationError : public Error {
public:
    explicit RopeConfigurationError(const std::string& message) : Error(ErrorKind::invalidInput, message) {}
};

// Llama 3 frequency smoothing: long wavelengths are scaled by the factor, short ones kept, and the band
// in between interpolated.
class Llama3RoPE : public tensor::nn::OffsetLayer {
public:
    // Throws RopeConfigurationError "Llama3RoPE requires scaling_config" without a scaling map.
    Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
               const std::optional<RopeScalingConfig>& scalingConfig);
    Array operator()(const Array& x, int offset) const override;
    Array operator()(const Array& x, const Array& offset) const override;
    const Array& freqs() const { return _freqs; }

    int dims;
    int maxPositionEmbeddings;
    bool traditional;

private:
    Array _freqs;
};

// YaRN: periods blended between the original and the interpolated ones over a ramp of feature pairs, and
// a magnitude factor applied to the rotated features.
class YarnRoPE : public tensor::nn::OffsetLayer {
public:
    YarnRoPE(int dimensions, bool traditional = false, int maxPositionEmbeddings = 2048, float base = 10000.0f,
             float scalingFactor = 1.0f, int originalMaxPositionEmbeddings = 4096, float betaFast = 32.0f,
             float betaSlow = 1.0f, float mscale = 1.0f, float mscaleAllDim = 0.0f);
    Array operator()(const Array& x, int offset) const override;
    Array operator()(const Array& x, const Array& offset) const override;
    const Array& freqs() const { return _freqs; }
    float mscale() const { return _mscale; }

    int dimensions;
    bool traditional;

private:
    Array apply(const Array& x, const Array* arrayOffset, int offset) const;
    float _mscale;
    Array _freqs;
};

// Long-rope (SuScaled): periods multiplied by the long factors and a magnitude factor for contexts beyond
// the original length. Pairing is always non-traditional.
class SuScaledRoPE : public tensor::nn::OffsetLayer {
public:
    SuScaledRoPE(int dimensions, float base = 10000.0f, int maxPositionEmbeddings = 131072,
                 int originalMaxPositionEmbeddings = 4096, std::vector<float> shortFactor = {1.0f},
                 std::vector<float> longFactor = {1.0f}, std::optional<float> shortMScale = std::nullopt,
                 std::optional<float> longMScale = std::nullopt);
    Array operator()(const Array& x, int offset) const override;
    Array operator()(const Array& x, const Array& offset) const override;
    const Array& freqs() const { return _freqs; }
    float scale() const { return _scale; }

    int dimensions;
    int originalMaxPositionEmbeddings;

private:
    Array apply(const Array& x, const Array* arrayOffset, int offset) const;
    Array _freqs;
    float _scale;
};

// The variant named by "type" (or, only when "type" is absent, "rope_type"); "default" when neither is a
// string or there is no map.
std::string ropeVariantName(const std::optional<RopeScalingConfig>& scalingConfig);

// The rotary layer of an attention layer: "default"/"linear" → the standard layer (scale 1 / factor for
// "linear"), "llama3" → Llama3RoPE, "yarn"/"deepseek_yarn"/"telechat3-yarn" → YarnRoPE, "longrope" →
// SuScaledRoPE, "mrope" → the standard layer. Throws RopeConfigurationError for anything else
// ("Unsupported RoPE type: <name>") and for missing or malformed settings.
std::shared_ptr<tensor::nn::OffsetLayer> initializeRope(int dims, float base, bool traditional,
                                                        const std::optional<RopeScalingConfig>& scalingConfig,
                                                        std::optional<int> maxPositionEmbeddings);

// The same for a map of configuration values.
template <class Map>
std::shared_ptr<tensor::nn::OffsetLayer> initializeRope(int dims, float base, bool traditional,
                                                        const std::optional<Map>& scalingConfig,
                                                        std::optional<int> maxPositionEmbeddings) {
    std::optional<RopeScalingConfig> config;
    if (scalingConfig) config = makeRopeScalingConfig(*scalingConfig);
    return initializeRope(dims, base, traditional, config, maxPositionEmbeddings);
}

}  // namespace brevon::runtime
