#pragma once

// Checks the architectures' configuration decoders run after reading every key, so that building a model
// from a decoded configuration never fails: each refuses with a data-corrupted decoding error for the key.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

void requirePositive(const loading::Decoder& decoder, std::string_view key, long long value);
void requireNonNegative(const loading::Decoder& decoder, std::string_view key, long long value);
// `heads` a multiple of `kvHeads` (reported at "num_key_value_heads").
void requireGroupedHeads(const loading::Decoder& decoder, int heads, int kvHeads);

// The sizes every dense decoder is built from: vocab_size ≥ 1, num_hidden_layers ≥ 0, hidden_size,
// intermediate_size and num_attention_heads > 0, num_attention_heads a multiple of num_key_value_heads,
// and, without an explicit head size, hidden_size / num_attention_heads ≥ 1.
void requireDecoderSizes(const loading::Decoder& decoder, int hiddenSize, int hiddenLayers, int intermediateSize,
                         int attentionHeads, int kvHeads, int vocabularySize, bool explicitHeadDim = false);

// The rotary width `factor` × headDim (float32, truncated): finite, even, positive and at most headDim,
// else refused at `key`. Returns it.
int requireRotaryDims(const loading::Decoder& decoder, std::string_view key, float factor, int headDim);

// "rope_scaling" as the Llama family checks it: a "factor", a "type" or "rope_type", and a string type of
// "linear", "dynamic" or "llama3" (another kind of value passes); refused at "rope_scaling".
void validateLlamaRopeScaling(const loading::Decoder& decoder,
                              const std::map<std::string, loading::StringOrNumber>& scaling);

// A flexible-value map written back as a JSON object.
loading::Json flexibleMapJson(const std::map<std::string, loading::StringOrNumber>& map);

// The numeric value of a map entry (an int, a float, a one-element list or a bool, as asFloat reads it).
std::optional<float> flexibleFloat(const std::optional<std::map<std::string, loading::StringOrNumber>>& map,
                                   const std::string& key);

// 1 / "factor" when the map's "type" is the string "linear" and it has a factor; otherwise 1.
float linearRopeScale(const std::optional<std::map<std::string, loading::StringOrNumber>>& map);

}  // namespace brevon::architectures
