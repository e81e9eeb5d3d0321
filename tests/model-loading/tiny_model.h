/*
 * Token ids pass through an embedding, a stack of residual blocks and a final linear layer to give
 * one score per vocabulary entry. The names under which modules are registered join into parameter
 * paths such as "model.layers.1.mlp.up_proj.weight". The directory writer uses those paths as
 * tensor names, so renaming a module changes the files as well. The writer also returns the model
 * it saved, which lets a test compare a loaded model with its source.
 */
#pragma once

// A tiny random-weight language model and a generator of model directories for it: config.json and
// sharded safetensors in a subfolder, plain or affine-quantized.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model-loading/decoding.h"
#include "model-loading/lora/lora_layers.h"
#include "model-runtime/language_model.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/nn.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tests/testing/test_support.h"

namespace brevon::loading::testing {

using tensor::Array;
namespace nn = tensor::nn;

// The defaults apply when a directory is written without a configuration; decoding replaces all
// three fields.
struct TinyConfiguration {
    // With a width of 64, a row of the embedding or of q_proj splits into two quantization groups
    // of 32. Another width has to suit that group size if the directory is written with bits.
    int hiddenSize = 64;
    int layers = 2;
    int vocabularySize = 96;

    // These keys must match the ones the directory writer puts into config.json.
    static TinyConfiguration decode(const Decoder& d) {
        TinyConfiguration c;
        c.hiddenSize = d.decode<int>("hidden_size");
        c.layers = d.decode<int>("num_hidden_layers");
        c.vocabularySize = d.decode<int>("vocab_size");
        return c;
    }
};

// Two linear layers applied in turn under attention-style names, with no mixing between positions.
// q_proj has no bias and v_proj has one, so a checkpoint contains both kinds of layer.
class TinyAttention : public nn::Module {
public:
    explicit TinyAttention(int h)
        : q_proj(std::make_shared<nn::Linear>(h, h, false)), v_proj(std::make_shared<nn::Linear>(h, h, true)) {
        registerModule("q_proj", q_proj);
        registerModule("v_proj", v_proj);
    }
    Array operator()(const Array& x) const { return (*v_proj)((*q_proj)(x)); }
    std::shared_ptr<nn::Linear> q_proj, v_proj;
};

// Widens to twice the size and back, 64 to 128 to 64 by default, with no activation between.
class TinyMLP : public nn::Module {
public:
    explicit TinyMLP(int h)
        : up_proj(std::make_shared<nn::Linear>(h, 2 * h, false)),
          down_proj(std::make_shared<nn::Linear>(2 * h, h, false)) {
        registerModule("up_proj", up_proj);
        registerModule("down_proj", down_proj);
    }
    Array operator()(const Array& x) const { return (*down_proj)((*up_proj)(x)); }
    std::shared_ptr<nn::Linear> up_proj, down_proj;
};

class TinyBlock : public nn::Module {
public:
    explicit TinyBlock(int h)
        : self_attn(std::make_shared<TinyAttention>(h)),
          mlp(std::make_shared<TinyMLP>(h)),
          input_layernorm(std::make_shared<nn::RMSNorm>(h)) {
        registerModule("self_attn", self_attn);
        registerModule("mlp", mlp);
        registerModule("input_layernorm", input_layernorm);
    }
    Array operator()(const Array& x) const {
        // The norm applies to the attention input alone; the MLP below takes this sum as it is,
        // and a tenth of its output is added back.
        Array h = x + (*self_attn)((*input_layernorm)(x));
        return h + (*mlp)(h)*0.1;
    }
    std::shared_ptr<TinyAttention> self_attn;
    std::shared_ptr<TinyMLP> mlp;
    std::shared_ptr<nn::RMSNorm> input_layernorm;
};

// Holds the embedding and the blocks one level down, which puts "model." in front of their
// parameter names. It has no call operator, as TinyModel runs the parts itself.
class TinyInner : public nn::Module {
public:
    explicit TinyInner(const TinyConfiguration& c)
        : embed_tokens(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize)) {
        // The list has to be full before it is registered below, since registration works from the
        // blocks it is given.
        for (int i = 0; i < c.layers; ++i) layers.push_back(std::make_shared<TinyBlock>(c.hiddenSize));
        registerModule("embed_tokens", embed_tokens);
        registerModules("layers", layers);
    }
    std::shared_ptr<nn::Embedding> embed_tokens;
    std::vector<std::shared_ptr<TinyBlock>> layers;
};

class TinyModel : public runtime::LanguageModel, public runtime::KVCacheDimensionProvider, public LoRAModel {
public:
    explicit TinyModel(const TinyConfiguration& c)
        : model(std::make_shared<TinyInner>(c)),
          lm_head(std::make_shared<nn::Linear>(c.hiddenSize, c.vocabularySize, false)) {
        registerModule("model", model);
        registerModule("lm_head", lm_head);
    }

    // Runs nothing and hands the whole prompt back as tokens still to be evaluated, whatever
    // window size is asked for.
    runtime::PrepareResult prepare(const runtime::LMInput& input, const runtime::KVCacheList&,
                                   std::optional<int>) override {
        return runtime::PrepareResult::tokens(input.text);
    }
    // Ignores the caches, so an output position depends on its own token alone. Ids of shape {1,
    // 6} give scores of shape {1, 6, 96} with the default sizes.
    Array operator()(const Array& inputs, const runtime::KVCacheList&) override {
        Array x = (*model->embed_tokens)(inputs);
        for (const auto& layer : model->layers) x = (*layer)(x);
        return (*lm_head)(x);
    }
    // No attention, so no caches.
    std::vector<int> kvHeads() const override { return {}; }
    // The returned pointers share ownership of the model's own blocks, so a layer replaced inside
    // one of them changes this model.
    std::vector<std::shared_ptr<nn::Module>> loraLayers() const override {
        return {model->layers.begin(), model->layers.end()};
    }
    using LanguageModel::sanitize;
    // Drops a key the checkpoint writer adds, as architectures do with unused keys.
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override {
        weights.erase("model.rotary_emb.inv_freq");
        return weights;
    }

    std::shared_ptr<TinyInner> model;
    std::shared_ptr<nn::Linear> lm_head;
};

// One batch of six ids. The highest is 42, so a configuration used with it needs a vocabulary of
// at least 43.
inline Array sampleTokens() { return Array(std::vector<int32_t>{1, 5, 9, 42, 7, 3}, {1, 6}); }

// A model directory for TinyModel: config.json at the top, weights split over two shards in "weights/" with
// an index file beside them (which loading ignores). With `bits`, every linear layer and the embedding are
// stored affine-quantized with group size 32, except lm_head, which is stored plain and marked false.
struct TinyModelDirectory {
    std::filesystem::path path;
    // Stays in float even when the files are quantized, so a model loaded from those matches it
    // closely rather than exactly.
    std::shared_ptr<TinyModel> source;  // the model whose weights were written (float)

    static TinyModelDirectory write(const std::filesystem::path& path, std::optional<int> bits = std::nullopt,
                                    const TinyConfiguration& c = {}) {
        auto model = std::make_shared<TinyModel>(c);
        // Has the random weights computed up front, before they are quantized, saved and returned
        // with the model.
        nn::eval(*model);
        // Creates the top directory along the way, which the config.json written below needs.
        std::filesystem::create_directories(path / "weights");
        Json config = {{"model_type", "tiny"},
                       {"hidden_size", c.hiddenSize},
                       {"num_hidden_layers", c.layers},
                       {"vocab_size", c.vocabularySize},
                       {"eos_token_id", 2}};
        // The false entry for lm_head must agree with the skip in the loop below, or the config
        // would describe a layer differently from how it is stored.
        if (bits) config["quantization"] = {{"group_size", 32}, {"bits", *bits}, {"lm_head", false}};
        brevon::testing::writeTextFile(path / "config.json", config.dump(2));

        tensor::io::ArrayMap all;
        for (auto& [name, array] : model->parameters()) all.emplace(name, array);
        if (bits) {
            for (auto& [modulePath, module] : model->leafModules()) {
                // Norm layers are neither type and keep their float weights.
                const bool quantizable = dynamic_cast<nn::Linear*>(module) || dynamic_cast<nn::Embedding*>(module);
                if (!quantizable || modulePath == "lm_head") continue;
                // The packed weight replaces the float one under the same name, and scales and
                // biases join it. For up_proj at width 64, a {128, 64} weight gets {128, 2}
                // scales. These biases belong to the quantization; v_proj's own bias stays in the
                // map untouched.
                auto [wq, scales, biases] =
                    tensor::quantize(all.at(modulePath + ".weight"), 32, *bits, tensor::QuantMode::affine);
                all.insert_or_assign(modulePath + ".weight", wq);
                all.insert_or_assign(modulePath + ".scales", scales);
                all.insert_or_assign(modulePath + ".biases", *biases);
            }
        }
        // No TinyModel parameter has this name, so loading depends on sanitize to remove it.
        all.emplace("model.rotary_emb.inv_freq", tensor::ones({4}));
        tensor::io::ArrayMap first, second;
        // Names that start with "model.layers.1" go to the second shard and the rest to the first.
        // With the default two layers that is exactly the last block; with more than ten,
        // "model.layers.10" would match too.
        for (auto& [name, array] : all) (name.rfind("model.layers.1", 0) == 0 ? second : first).emplace(name, array);
        tensor::io::saveSafetensors((path / "weights" / "model-00001-of-00002.safetensors").string(), first,
                                    {{"format", "pt"}});
        tensor::io::saveSafetensors((path / "weights" / "model-00002-of-00002.safetensors").string(), second);
        // The weight map is empty, so a loader that relied on it would find no tensors.
        brevon::testing::writeTextFile(path / "weights" / "model.safetensors.index.json", R"({"weight_map": {}})");
        return TinyModelDirectory{path, model};
    }
};

}  // namespace brevon::loading::testing
