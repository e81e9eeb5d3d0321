#pragma once

// Tiny random-weight Qwen3 model directories (tests, benchmarks and the demo bundle): config.json, one
// safetensors file (plain float32, or affine-quantized linear layers and embedding), and the real Qwen3
// tokenizer files copied from a directory.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "tensor/array.h"

namespace brevon::demo {

enum class FixtureWeights { plain, affine4, affine1 };

struct TinyQwen3Options {
    int hiddenSize = 64;
    int hiddenLayers = 2;
    int intermediateSize = 128;
    int attentionHeads = 4;
    int kvHeads = 2;
    int headDim = 32;
    int vocabularySize = 512;
    bool tieWordEmbeddings = false;
    FixtureWeights weights = FixtureWeights::plain;
    int groupSize = 64;
    uint64_t seed = 1;
    // Copies tokenizer.json and tokenizer_config.json from `tokenizerDirectory`.
    bool withTokenizer = true;
    std::filesystem::path tokenizerDirectory;
    // Raw members appended to config.json's object, e.g. R"("eos_token_id": 2)".
    std::string extraConfigMembers;
};

// The float32 weights under their checkpoint keys (no lm_head with tied embeddings); the same seed gives
// the same weights.
std::unordered_map<std::string, tensor::Array> tinyQwen3Weights(const TinyQwen3Options& options);

// config.json's text, with "quantization" for the quantized kinds.
std::string tinyQwen3Config(const TinyQwen3Options& options);

// Writes config.json, model.safetensors (quantized as options.weights says) and the tokenizer files into
// `directory` (created if needed). Throws std::runtime_error naming a missing tokenizer file.
void writeTinyQwen3(const std::filesystem::path& directory, const TinyQwen3Options& options);

}  // namespace brevon::demo
