#pragma once

// Random-weight embedding-model folders (tests and the demo library), written under each checkpoint's own key names
// (the ones the models' sanitizers rewrite): config.json, safetensors weights (plain float32, or affine 4-bit for the
// linear layers), an optional "1_Pooling/config.json" and a real tokenizer.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tensor/array.h"

namespace brevon::demo {

using WeightTable = std::unordered_map<std::string, tensor::Array>;

// What a folder holds besides its architecture's weights.
struct EmbedderFolderOptions {
    // Stores every 2-D "*.weight" whose module path is not listed in `plainLayers` (and whose width the
    // group size divides) as affine 4-bit (weight, scales, biases), and adds "quantization" to config.json.
    bool quantize = false;
    int groupSize = 32;
    // Checkpoint module paths (the key without ".weight") stored in float even when quantizing.
    std::vector<std::string> plainLayers;
    // Model key paths written as `false` (skip) entries of "quantization".
    std::vector<std::string> skipLayers;
    // The text of "1_Pooling/config.json", when the folder has one.
    std::optional<std::string> poolingConfig;
    // "bert" (the uncased WordPiece vocabulary), "gemma3", "qwen3" or "" for none.
    std::string tokenizer;
    // Where the tokenizer comes from: "bert-vocab/vocab.json" or "tokenizer-<name>/" (scripts/install-deps
    // fetches both into build/fixtures).
    std::filesystem::path fixturesDirectory;
    // The safetensors file's name, relative to the folder (may name a subfolder).
    std::string weightsFile = "model.safetensors";
};

// config.json text and checkpoint-named weights of one architecture.
struct EmbedderCheckpoint {
    std::string config;  // a JSON object's text without the closing brace
    WeightTable weights;
};

struct BertFixtureOptions {
    bool distil = false;  // DistilBERT names ("distilbert." prefix, q_lin, ffn.lin1, ...)
    int hidden = 16;
    int heads = 2;
    int intermediate = 32;
    int layers = 2;
    int vocabulary = 64;
    int positions = 32;
    int typeVocabulary = 2;  // BERT only
    uint64_t seed = 1;
};
EmbedderCheckpoint bertCheckpoint(const BertFixtureOptions& options);

struct NomicFixtureOptions {
    int hidden = 16;
    int heads = 2;
    int inner = 24;  // rounded up to a multiple of 256 by the model
    int layers = 2;
    int vocabulary = 64;
    int typeVocabulary = 2;
    float rotaryFraction = 1.0f;
    std::string extraConfigMembers;
    uint64_t seed = 2;
};
EmbedderCheckpoint nomicCheckpoint(const NomicFixtureOptions& options);

struct GemmaFixtureOptions {
    int hidden = 16;
    int layers = 3;
    int intermediate = 32;
    int heads = 2;
    int kvHeads = 1;
    int headDim = 8;
    int vocabulary = 64;
    int storedVocabulary = 64;  // rows of the stored embedding table (may exceed `vocabulary`)
    int slidingWindow = 4;
    int slidingWindowPattern = 2;
    bool dense = false;       // adds "dense.0.weight" and "dense.1.weight"
    bool visionTower = true;  // adds a "vision_tower." entry beside "language_model."
    std::string extraConfigMembers;
    uint64_t seed = 3;
};
EmbedderCheckpoint gemmaCheckpoint(const GemmaFixtureOptions& options);

struct Qwen3EmbeddingFixtureOptions {
    int hidden = 16;
    int layers = 2;
    int intermediate = 32;
    int heads = 2;
    int kvHeads = 1;
    int headDim = 8;
    int vocabulary = 64;
    bool withLMHead = true;  // adds "lm_head.weight" (dropped by the model)
    std::string extraConfigMembers;
    uint64_t seed = 4;
};
EmbedderCheckpoint qwen3EmbeddingCheckpoint(const Qwen3EmbeddingFixtureOptions& options);

// Writes the checkpoint as a model folder (created if needed).
void writeEmbedderFolder(const std::filesystem::path& directory, const EmbedderCheckpoint& checkpoint,
                         const EmbedderFolderOptions& options = {});

// The uncased WordPiece vocabulary "bert-vocab/vocab.json" under `fixtures`; empty when it is missing.
std::filesystem::path bertVocabularyFile(const std::filesystem::path& fixtures);
// Writes a standard "tokenizer.json" for that WordPiece vocabulary into `directory`.
void writeBertTokenizer(const std::filesystem::path& directory, const std::filesystem::path& fixtures);

}  // namespace brevon::demo
