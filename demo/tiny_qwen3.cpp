/*
 * Builds a small random Qwen3 checkpoint in memory and writes it as a model directory. The float
 * weights are drawn first from one seeded random state; quantization is a later step on those
 * values, so the plain and quantized kinds of one seed start from the same numbers. The config
 * text is made from the same options as the tensors, which keeps the declared sizes and bit width
 * in line with the stored shapes. Tokenizer files are copied last, when asked for.
 */
#include "demo/tiny_qwen3.h"

#include <cmath>
#include <stdexcept>
#include <vector>

#include "support/files/files.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"

namespace brevon::demo {

using tensor::Array;

namespace {

// The range shrinks with the input width, so that sums over many inputs stay moderate: in = 64
// gives values between -0.125 and 0.125. The shape is output first, then input.
Array linearWeight(int out, int in, tensor::random::State& state) {
    const double bound = 1.0 / std::sqrt(static_cast<double>(in));
    return tensor::random::uniform(-bound, bound, {out, in}, tensor::float32, &state);
}

// Norm weights near 1, so that the scale is exercised without blowing activations up.
Array normWeight(int dims, tensor::random::State& state) {
    return tensor::random::uniform(0.8, 1.2, {dims}, tensor::float32, &state);
}

// The bit width used both for packing and for the config. Both callers rule out plain weights
// first, so the 0 never reaches quantize.
int bitsOf(FixtureWeights weights) {
    switch (weights) {
        case FixtureWeights::affine4:
            return 4;
        case FixtureWeights::affine1:
            return 1;
        case FixtureWeights::plain:
            break;
    }
    return 0;
}

// The match on "_proj.weight" takes in the attention and feed-forward projections but not
// "q_norm.weight" or "k_norm.weight".
bool isQuantizedKey(const std::string& key) {
    // Every linear layer and the embedding table; norms stay in float.
    return key.find("_proj.weight") != std::string::npos || key == "lm_head.weight" ||
           key == "model.embed_tokens.weight";
}

}  // namespace

// The draws share one state, so their order is part of the result: adding, removing or moving one
// changes the tensors drawn after it for the same seed.
std::unordered_map<std::string, Array> tinyQwen3Weights(const TinyQwen3Options& o) {
    tensor::random::State state(o.seed);
    std::unordered_map<std::string, Array> w;
    w["model.embed_tokens.weight"] =
        tensor::random::normal({o.vocabularySize, o.hiddenSize}, tensor::float32, 0.0, 1.0, &state);
    for (int i = 0; i < o.hiddenLayers; ++i) {
        const std::string p = "model.layers." + std::to_string(i) + ".";
        // The heads' total width need not equal hiddenSize. With the defaults, queries are 4 x 32
        // = 128 wide, keys and values 2 x 32 = 64, and o_proj brings 128 back to 64.
        w[p + "self_attn.q_proj.weight"] = linearWeight(o.attentionHeads * o.headDim, o.hiddenSize, state);
        w[p + "self_attn.k_proj.weight"] = linearWeight(o.kvHeads * o.headDim, o.hiddenSize, state);
        w[p + "self_attn.v_proj.weight"] = linearWeight(o.kvHeads * o.headDim, o.hiddenSize, state);
        w[p + "self_attn.o_proj.weight"] = linearWeight(o.hiddenSize, o.attentionHeads * o.headDim, state);
        w[p + "self_attn.q_norm.weight"] = normWeight(o.headDim, state);
        w[p + "self_attn.k_norm.weight"] = normWeight(o.headDim, state);
        w[p + "mlp.gate_proj.weight"] = linearWeight(o.intermediateSize, o.hiddenSize, state);
        w[p + "mlp.up_proj.weight"] = linearWeight(o.intermediateSize, o.hiddenSize, state);
        w[p + "mlp.down_proj.weight"] = linearWeight(o.hiddenSize, o.intermediateSize, state);
        w[p + "input_layernorm.weight"] = normWeight(o.hiddenSize, state);
        w[p + "post_attention_layernorm.weight"] = normWeight(o.hiddenSize, state);
    }
    w["model.norm.weight"] = normWeight(o.hiddenSize, state);
    // Drawn last, so tied and untied models with the same seed agree in their other weights.
    if (!o.tieWordEmbeddings) w["lm_head.weight"] = linearWeight(o.vocabularySize, o.hiddenSize, state);
    return w;
}

std::string tinyQwen3Config(const TinyQwen3Options& o) {
    std::string text = "{\n";
    text += "  \"model_type\": \"qwen3\",\n";
    text += "  \"hidden_size\": " + std::to_string(o.hiddenSize) + ",\n";
    text += "  \"num_hidden_layers\": " + std::to_string(o.hiddenLayers) + ",\n";
    text += "  \"intermediate_size\": " + std::to_string(o.intermediateSize) + ",\n";
    text += "  \"num_attention_heads\": " + std::to_string(o.attentionHeads) + ",\n";
    text += "  \"num_key_value_heads\": " + std::to_string(o.kvHeads) + ",\n";
    text += "  \"head_dim\": " + std::to_string(o.headDim) + ",\n";
    text += "  \"vocab_size\": " + std::to_string(o.vocabularySize) + ",\n";
    text += "  \"rms_norm_eps\": 1e-06,\n";
    text += "  \"rope_theta\": 1000000,\n";
    // No comma here, since this may be the last member; each optional part below brings its own
    // leading comma.
    text += std::string("  \"tie_word_embeddings\": ") + (o.tieWordEmbeddings ? "true" : "false");
    if (o.weights != FixtureWeights::plain) {
        text += ",\n  \"quantization\": {\"group_size\": " + std::to_string(o.groupSize) +
                ", \"bits\": " + std::to_string(bitsOf(o.weights)) + "}";
    }
    // Inserted unparsed, so the text must be valid JSON members with no comma at either end.
    if (!o.extraConfigMembers.empty()) text += ",\n  " + o.extraConfigMembers;
    text += "\n}\n";
    return text;
}

void writeTinyQwen3(const std::filesystem::path& directory, const TinyQwen3Options& o) {
    std::filesystem::create_directories(directory);
    files::writeFileAtomically(directory / "config.json", tinyQwen3Config(o), 0644);

    std::unordered_map<std::string, Array> stored;
    for (auto& [key, value] : tinyQwen3Weights(o)) {
        // Norms keep their float values and their key even in a quantized model.
        if (o.weights == FixtureWeights::plain || !isQuantizedKey(key)) {
            stored[key] = value;
            continue;
        }
        auto [packed, scales, biases] = tensor::quantize(value, o.groupSize, bitsOf(o.weights));
        // The stem keeps its final dot: "lm_head.weight" becomes "lm_head.", which gives
        // "lm_head.scales" and "lm_head.biases" beside the packed "lm_head.weight".
        const std::string stem = key.substr(0, key.size() - std::string("weight").size());
        stored[stem + "weight"] = packed;
        stored[stem + "scales"] = scales;
        stored[stem + "biases"] = *biases;
    }
    tensor::io::saveSafetensors((directory / "model.safetensors").string(), stored, {{"format", "mlx"}});

    // Runs after the config and weights are on disk, so a missing tokenizer file throws with those
    // two already written. Existing copies are replaced, which lets a directory be written again.
    if (o.withTokenizer) {
        const auto& source = o.tokenizerDirectory;
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
            if (!std::filesystem::exists(source / name)) {
                throw std::runtime_error("tokenizer fixture missing: " + (source / name).string() +
                                         " (scripts/install-deps fetches the Qwen3 tokenizer files)");
            }
            std::filesystem::copy_file(source / name, directory / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
}

}  // namespace brevon::demo
