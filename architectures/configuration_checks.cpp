/*
 * Validation and small readers for decoded model configurations. The require functions return
 * normally when a value fits and otherwise raise a decoding error tied to a configuration key, so
 * the order of calls matters: later checks divide by values that earlier ones have proved
 * positive. The remaining functions read the optional rope-scaling map and treat a missing map or
 * entry as no value, or as a neutral scale.
 */
#include "architectures/configuration_checks.h"

#include <cmath>

namespace brevon::architectures {

void requirePositive(const loading::Decoder& d, std::string_view key, long long value) {
    if (value <= 0) {
        d.member(key).dataCorrupted(std::string(key) + " must be greater than 0, got " + std::to_string(value));
    }
}

void requireNonNegative(const loading::Decoder& d, std::string_view key, long long value) {
    if (value < 0) {
        d.member(key).dataCorrupted(std::string(key) + " must not be negative, got " + std::to_string(value));
    }
}

// With 32 heads, 8 key/value heads pass and 6 are refused. Zero is tested before the modulo, which
// would otherwise divide by it.
void requireGroupedHeads(const loading::Decoder& d, int heads, int kvHeads) {
    if (kvHeads <= 0 || heads % kvHeads != 0) {
        const std::string message = "num_attention_heads (" + std::to_string(heads) +
                                    ") must be a multiple of num_key_value_heads (" + std::to_string(kvHeads) + ")";
        // When the key is absent from the input, the error is placed on num_attention_heads
        // instead.
        if (d.contains("num_key_value_heads")) d.member("num_key_value_heads").dataCorrupted(message);
        d.member("num_attention_heads").dataCorrupted(message);
    }
}

void requireDecoderSizes(const loading::Decoder& d, int hiddenSize, int hiddenLayers, int intermediateSize,
                         int attentionHeads, int kvHeads, int vocabularySize, bool explicitHeadDim) {
    requirePositive(d, "vocab_size", vocabularySize);
    requireNonNegative(d, "num_hidden_layers", hiddenLayers);
    requirePositive(d, "hidden_size", hiddenSize);
    requirePositive(d, "intermediate_size", intermediateSize);
    requirePositive(d, "num_attention_heads", attentionHeads);
    // Must follow the positive check on attentionHeads, because 0 heads would pass the modulo test
    // here and then divide by zero below.
    requireGroupedHeads(d, attentionHeads, kvHeads);
    // Integer division: hidden size 4 with 8 heads gives 0, a head without any width.
    if (!explicitHeadDim && hiddenSize / attentionHeads < 1) {
        d.member("hidden_size")
            .dataCorrupted("hidden_size (" + std::to_string(hiddenSize) + ") is smaller than num_attention_heads (" +
                           std::to_string(attentionHeads) + ")");
    }
}

int requireRotaryDims(const loading::Decoder& d, std::string_view key, float factor, int headDim) {
    const float product = factor * static_cast<float>(headDim);
    // This must precede the cast, since converting a non-finite or out-of-range float to int is
    // undefined. A headDim of 0 or less is refused here too.
    if (!std::isfinite(product) || product < 1.0f || product > static_cast<float>(headDim)) {
        d.member(key).dataCorrupted(std::string(key) + " gives a rotary width outside 1.." + std::to_string(headDim));
    }
    // Truncates: 0.5 × 64 gives 32, while 0.3 × 64 = 19.2 gives 19 and is refused as odd.
    const int dims = static_cast<int>(product);
    if (dims % 2 != 0) {
        d.member(key).dataCorrupted(std::string(key) + " gives an odd rotary width " + std::to_string(dims));
    }
    return dims;
}

void validateLlamaRopeScaling(const loading::Decoder& d,
                              const std::map<std::string, loading::StringOrNumber>& scaling) {
    if (!scaling.contains("factor")) d.member("rope_scaling").dataCorrupted("rope_scaling must contain 'factor'");
    auto type = scaling.find("type");
    // "type" wins when both keys are present.
    if (type == scaling.end()) type = scaling.find("rope_type");
    if (type == scaling.end()) {
        d.member("rope_scaling").dataCorrupted("rope_scaling must contain either 'type' or 'rope_type'");
    }
    if (auto name = type->second.asString()) {
        if (*name != "linear" && *name != "dynamic" && *name != "llama3") {
            d.member("rope_scaling")
                .dataCorrupted("rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
        }
    }
}

loading::Json flexibleMapJson(const std::map<std::string, loading::StringOrNumber>& map) {
    loading::Json out = loading::Json::object();
    for (const auto& [key, value] : map) out[key] = value.toJson();
    return out;
}

std::optional<float> flexibleFloat(const std::optional<std::map<std::string, loading::StringOrNumber>>& map,
                                   const std::string& key) {
    // A missing map and a missing key give the same empty result, so callers test one optional.
    if (!map) return std::nullopt;
    auto it = map->find(key);
    if (it == map->end()) return std::nullopt;
    return it->second.asFloat();
}

float linearRopeScale(const std::optional<std::map<std::string, loading::StringOrNumber>>& map) {
    if (!map) return 1.0f;
    auto type = map->find("type");
    // A type that is not a string yields an empty optional, which differs from "linear" and so
    // gives 1.
    if (type == map->end() || type->second.asString() != std::optional<std::string>("linear")) return 1.0f;
    auto factor = flexibleFloat(map, "factor");
    // A factor of 4 gives 0.25.
    return factor ? 1.0f / *factor : 1.0f;
}

}  // namespace brevon::architectures
