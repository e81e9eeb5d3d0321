// LoRA training (model-loading/lora/lora_train.h) of a tiny random Qwen3 with the real Qwen3 tokenizer: gradients of
// the loss against finite differences, loss falling over real steps, and the saved weights loading back as an adapter.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "architectures/llm_model_factory.h"
#include "model-loading/lora/lora_container.h"
#include "model-loading/lora/lora_data.h"
#include "model-loading/lora/lora_train.h"
#include "support/async/task.h"
#include "tensor/grad.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/value_and_grad.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/qwen3_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::loading {
namespace {

using brevon::testing::FixtureWeights;
using brevon::testing::TempDir;
using brevon::testing::writeTextFile;

class FixtureTokenizerLoader : public TokenizerLoader {
public:
    async::Task<Tokenizer> load(std::filesystem::path) override { co_return generation::testing::qwen3Tokenizer(); }
};

struct Variant {
    const char* name;
    FixtureWeights weights;
    LoRAConfiguration::FineTuneType type;
};

const Variant kVariants[] = {
    {"LoRA", FixtureWeights::plain, LoRAConfiguration::FineTuneType::lora},
    {"QLoRA", FixtureWeights::affine4, LoRAConfiguration::FineTuneType::lora},
    {"DoRA", FixtureWeights::plain, LoRAConfiguration::FineTuneType::dora},
};

// Two blocks and the real vocabulary, tied embeddings to stay small.
void writeModel(const std::filesystem::path& dir, FixtureWeights weights) {
    brevon::testing::TinyQwen3Options options;
    options.hiddenLayers = 2;
    options.vocabularySize = 151936;
    options.tieWordEmbeddings = true;
    options.weights = weights;
    brevon::testing::writeTinyQwen3(dir, options);
}

ModelContext loadModel(const std::filesystem::path& dir) {
    FixtureTokenizerLoader tokenizers;
    return async::syncWait(
        architectures::LLMModelFactory::shared()->_load(ResolvedModelConfiguration(dir), tokenizers));
}

LoRAConfiguration adapterConfiguration(LoRAConfiguration::FineTuneType type, float scale = 20.0f) {
    LoRAConfiguration c;
    c.numLayers = 2;
    c.fineTuneType = type;
    c.loraParameters.rank = 8;
    c.loraParameters.scale = scale;
    return c;
}

std::vector<std::string> patterned(int count, int shift) {
    const std::vector<std::string> words = {"red", "green", "blue", "red", "green", "blue", "red"};
    std::vector<std::string> texts;
    for (int i = 0; i < count; ++i) {
        std::string t;
        for (int k = 0; k < 6; ++k) t += (k ? " " : "") + words[static_cast<size_t>((i + shift + k) % 3)];
        texts.push_back(t);
    }
    return texts;
}

double lossValue(runtime::LanguageModel& model, const LoRABatch& batch) {
    return LoRATrain::loss(model, batch.inputs, batch.targets, batch.lengths).first.item<double>();
}

TEST(LoRATrainGradients, AdapterGradientsMatchFiniteDifferences) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        writeModel(dir.path(), v.weights);
        ModelContext context = loadModel(dir.path());
        runtime::LanguageModel& model = *context.model;
        // A small scale keeps the loss close to linear over the difference steps. The quantized products
        // round their input to int16 steps per group (about 1.5e-5 of the group's largest value), which the
        // differences see as noise of that order over twice the step: 5e-2 keeps it within the tolerance.
        // Seeded before A is drawn: how far the loss bends over the steps depends on A and B, and some draws
        // bend it past the tolerance; every run draws the same.
        tensor::random::seed(5);
        LoRAContainer::from(model, adapterConfiguration(v.type, 2.0f));
        LoRABatchIterator batches(patterned(4, 0), 4, *context.tokenizer, false);
        const LoRABatch batch = *batches.next();
        auto valueAndGrad = tensor::nn::valueAndGrad(model, [&](tensor::nn::Module&, const std::vector<Array>& a) {
            auto [loss, count] = LoRATrain::loss(model, a[0], a[1], a[2]);
            return std::vector<Array>{loss, count};
        });
        const std::vector<Array> arrays = {batch.inputs, batch.targets, batch.lengths};

        // B starts at zero: every B has a gradient, no A has one.
        auto [values, fresh] = valueAndGrad(arrays);
        EXPECT_EQ(fresh.size(), v.type == LoRAConfiguration::FineTuneType::dora ? 42u : 28u);
        for (const auto& [path, g] : fresh) {
            const float size = tensor::max(tensor::abs(g)).item<float>();
            if (path.ends_with(".lora_b")) {
                EXPECT_GT(size, 0.0f) << path;
            } else if (path.ends_with(".lora_a")) {
                EXPECT_EQ(size, 0.0f) << path;
            }
        }

        // With B moved off zero, sampled entries of every matrix against central differences.
        tensor::nn::ArrayMap moved;
        for (const auto& [path, array] : model.trainableParameters()) {
            if (path.ends_with(".lora_b")) moved.emplace(path, tensor::random::normal(array.shape()) * 0.2f);
        }
        model.update(moved);
        auto [_, grads] = valueAndGrad(arrays);
        std::mt19937 pick(3);
        for (const auto& [path, array] : model.trainableParameters()) {
            const Array& g = grads.at(path);
            std::vector<float> values = array.toVector<float>();
            const std::vector<float> gv = g.toVector<float>();
            for (int sample = 0; sample < 2; ++sample) {
                const size_t i = std::uniform_int_distribution<size_t>(0, values.size() - 1)(pick);
                const float keep = values[i];
                const float step = 5e-2f;
                auto lossWith = [&](float value) {
                    values[i] = value;
                    model.update(tensor::nn::ArrayMap{{path, Array(values, array.shape())}});
                    return lossValue(model, batch);
                };
                const double numeric = (lossWith(keep + step) - lossWith(keep - step)) / (2.0 * step);
                lossWith(keep);
                EXPECT_NEAR(gv[i], numeric, 2e-3 + 0.05 * std::abs(numeric)) << path << " entry " << i;
            }
        }
    }
}

// The greedy continuation of a prompt, decoded.
std::string generate(runtime::LanguageModel& model, const generation::Tokenizer& tokenizer, const std::string& prompt) {
    std::vector<generation::TokenId> ids = tokenizer.encode(prompt);
    const size_t start = ids.size();
    for (int step = 0; step < 4; ++step) {
        std::vector<int32_t> tokens(ids.begin(), ids.end());
        Array logits = model(Array(tokens, {1, static_cast<int32_t>(tokens.size())}), {});
        Array last = tensor::slice(logits, {0, logits.shape(1) - 1, 0}, {1, logits.shape(1), logits.shape(2)});
        ids.push_back(tensor::argmax(tensor::reshape(last, {-1})).item<int64_t>());
    }
    return tokenizer.decode(std::span<const generation::TokenId>(ids.data() + start, ids.size() - start));
}

TEST(LoRATrain, TrainingLowersTheValidationLossAndTheSavedAdapterLoads) {
    for (const Variant& v : kVariants) {
        SCOPED_TRACE(v.name);
        TempDir dir;
        writeModel(dir / "base", v.weights);
        writeTextFile(dir / "data" / "train.jsonl", [] {
            std::string lines;
            for (const std::string& t : patterned(12, 0)) lines += "{\"text\": \"" + t + "\"}\n";
            return lines;
        }());
        writeTextFile(dir / "data" / "valid.jsonl", [] {
            std::string lines;
            for (const std::string& t : patterned(4, 1)) lines += "{\"text\": \"" + t + "\"}\n";
            return lines;
        }());
        ModelContext context = loadModel(dir / "base");
        runtime::LanguageModel& model = *context.model;
        const LoRAConfiguration configuration = adapterConfiguration(v.type);
        LoRAContainer::from(model, configuration);

        std::filesystem::create_directories(dir / "adapter");
        LoRATrain::Parameters parameters;
        parameters.batchSize = 4;
        parameters.iterations = 30;
        parameters.stepsPerReport = 10;
        parameters.stepsPerEval = 10;
        parameters.saveEvery = 30;
        parameters.adapterURL = dir / "adapter" / "adapters.safetensors";
        // Against the untrained model: the first report follows a step on a shuffled batch, and how far that
        // step moves the loss varies from run to run.
        const std::vector<std::string> valid = loadLoRAData(dir / "data", "valid");
        const float untrained =
            LoRATrain::evaluate(model, valid, LoRATrain::loss, *context.tokenizer, parameters.batchSize, 0);
        tensor::optim::Adam adam(1e-2f);
        std::vector<float> validation;
        LoRATrain::train(model, loadLoRAData(dir / "data", "train"), valid, adam, LoRATrain::loss, *context.tokenizer,
                         parameters, [&](const LoRATrain::Progress& p) {
                             if (p.kind == LoRATrain::Progress::Kind::validation)
                                 validation.push_back(p.validationLoss);
                             return LoRATrain::ProgressDisposition::more;
                         });
        ASSERT_EQ(validation.size(), 4u);
        EXPECT_LE(validation.back(), 0.2f * untrained) << "untrained " << untrained << ", last " << validation.back();
        EXPECT_FALSE(generate(model, *context.tokenizer, "red green").empty());

        // The saved weights, with a config written here, load into a fresh base and give the same logits.
        const auto saved = tensor::io::loadSafetensors(parameters.adapterURL->string());
        EXPECT_TRUE(saved.metadata.empty());
        EXPECT_TRUE(saved.arrays.count("model.layers.0.self_attn.q_proj.lora_a"));
        EXPECT_TRUE(saved.arrays.count("model.layers.1.mlp.down_proj.lora_b"));
        if (v.weights != FixtureWeights::plain) continue;
        writeTextFile(dir / "adapter" / "adapter_config.json", configuration.toJson().dump());
        ModelContext fresh = loadModel(dir / "base");
        LoRAContainer::fromDirectory(dir / "adapter").load(*fresh.model);
        const Array tokens(
            std::vector<int32_t>{static_cast<int32_t>(context.tokenizer->encode("blue red green")[0]), 11, 4000, 77},
            {1, 4});
        const Array want = model(tokens, {});
        const Array got = (*fresh.model)(tokens, {});
        EXPECT_LE(tensor::max(tensor::abs(got - want)).item<float>(), 1e-5f);
        EXPECT_GT(tensor::max(tensor::abs(want - (*loadModel(dir / "base").model)(tokens, {}))).item<float>(), 1e-3f);
    }
}

}  // namespace
}  // namespace brevon::loading
