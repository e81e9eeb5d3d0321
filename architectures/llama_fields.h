#pragma once

// The configuration keys that the Llama-shaped decoders (Llama, OLMo 2, OLMoE, SmolLM3) read and write
// alike, from "hidden_size" to "mlp_bias". Each configuration keeps its own fields under the same names;
// these two helpers decode them (with the shared defaults) and write them back, so they stay in step.

#include <map>
#include <string>

#include "architectures/configuration_checks.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::architectures {

// Reads the shared keys into `c`: "num_key_value_heads" defaults to the attention heads, "rope_theta" to
// 10000, "tie_word_embeddings" to true, the two biases and "rope_traditional" to false; "head_dim",
// "max_position_embeddings" and "rope_scaling" stay unset when absent. Checks are the caller's.
template <typename Configuration>
void decodeLlamaFields(const loading::Decoder& d, Configuration& c) {
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.headDimensions = d.decodeIfPresent<int>("head_dim");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads", c.attentionHeads);
    c.maxPositionEmbeddings = d.decodeIfPresent<int>("max_position_embeddings");
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, loading::StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);
    c.attentionBias = d.decode<bool>("attention_bias", false);
    c.mlpBias = d.decode<bool>("mlp_bias", false);
}

// Writes the shared keys of `c` into `j`; "head_dim", "max_position_embeddings" and "rope_scaling" only
// when set.
template <typename Configuration>
void encodeLlamaFields(const Configuration& c, loading::Json& j) {
    j["hidden_size"] = c.hiddenSize;
    j["num_hidden_layers"] = c.hiddenLayers;
    j["intermediate_size"] = c.intermediateSize;
    j["num_attention_heads"] = c.attentionHeads;
    if (c.headDimensions) j["head_dim"] = *c.headDimensions;
    j["rms_norm_eps"] = c.rmsNormEps;
    j["vocab_size"] = c.vocabularySize;
    j["num_key_value_heads"] = c.kvHeads;
    if (c.maxPositionEmbeddings) j["max_position_embeddings"] = *c.maxPositionEmbeddings;
    j["rope_theta"] = c.ropeTheta;
    j["rope_traditional"] = c.ropeTraditional;
    if (c.ropeScaling) j["rope_scaling"] = flexibleMapJson(*c.ropeScaling);
    j["tie_word_embeddings"] = c.tieWordEmbeddings;
    j["attention_bias"] = c.attentionBias;
    j["mlp_bias"] = c.mlpBias;
}

}  // namespace brevon::architectures
