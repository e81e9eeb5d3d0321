/*
 * Checks LoRA and DoRA adapters from single layers up to loading them by configuration. The layer
 * tests compare adapted, fused and reverted layers with their base on random inputs. The container
 * tests write or build an adapter, load it into a tiny model, and check which layers were replaced
 * and how the output moves and returns. The factory tests choose a creator by fine-tune type and
 * run a body with the adapter applied, checking that it is removed afterwards even on failure.
 * Random seeds are fixed where re-quantization error has to stay within a tolerance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "model-loading/base_configuration.h"
#include "model-loading/load_weights.h"
#include "model-loading/lora/lora_container.h"
#include "model-loading/lora/lora_layers.h"
#include "model-loading/lora/model_adapter_factory.h"
#include "tensor/nn/quantized.h"
#include "tensor/random.h"
#include "tests/model-loading/tiny_model.h"
#include "tests/testing/test_support.h"

namespace brevon::loading {
namespace {

namespace nn = tensor::nn;
using testing::TinyModel;

// Both sides go to float32 first, so outputs of different dtypes can be compared. A result of 0
// means every element is equal.
float maxAbsDifference(const Array& a, const Array& b) {
    return tensor::max(tensor::abs(a.astype(tensor::float32) - b.astype(tensor::float32))).item<float>();
}

std::set<std::string> trainableNames(const nn::Module& m) {
    std::set<std::string> names;
    for (auto& [name, array] : m.trainableParameters()) names.insert(name);
    return names;
}

TEST(LoRALinear, FreshLayersReproduceTheirBaseAndTrainOnlyTheAdapter) {
    nn::Linear base(16, 8, true);
    // The static cast relies on the base being a plain linear layer. The same call on a quantized
    // base returns a QLoRALinear, as checked further down.
    auto layer = std::static_pointer_cast<LoRALinear>(LoRALinear::from(base, 4, 2.0f));
    EXPECT_EQ(layer->loraA.shape(), (tensor::Shape{16, 4}));
    EXPECT_EQ(layer->loraB.shape(), (tensor::Shape{4, 8}));
    // The bound equals 1 / sqrt(16) for the 16 inputs of the base.
    EXPECT_LE(tensor::max(tensor::abs(layer->loraA)).item<float>(), 0.25f);
    // With lora_b all zero the update is zero whatever lora_a holds, so the outputs below can be
    // compared for exact equality.
    EXPECT_EQ(tensor::max(tensor::abs(layer->loraB)).item<float>(), 0.0f);
    Array x = tensor::random::normal({3, 16});
    EXPECT_EQ(maxAbsDifference((*layer)(x), base(x)), 0.0f);
    EXPECT_EQ(trainableNames(*layer), (std::set<std::string>{"lora_a", "lora_b"}));

    layer->unfreeze();
    // A freeze that names lora_a does not reach it: the adapter arrays stay trainable. The weight
    // is frozen as asked, and the bias stays trainable because it was not named.
    layer->freeze(true, std::vector<std::string>{"weight", "lora_a"});
    EXPECT_EQ(trainableNames(*layer), (std::set<std::string>{"bias", "lora_a", "lora_b"}));

    auto dora = std::static_pointer_cast<DoRALinear>(DoRALinear::from(base, 4, 2.0f));
    dora->unfreeze();
    // The magnitude is an adapter array too, so naming it in a freeze has no effect either.
    dora->freeze(true, std::vector<std::string>{"weight", "m"});
    EXPECT_EQ(trainableNames(*dora), (std::set<std::string>{"bias", "lora_a", "lora_b", "m"}));

    auto q = nn::QuantizedLinear::from(nn::Linear(4096, 8, false), 64, 4);
    auto qlora = LoRALinear::from(*q, 4, 1.0f);
    ASSERT_TRUE(std::dynamic_pointer_cast<QLoRALinear>(qlora));
    // lora_a is sized by the layer's 4096 inputs, whatever shape the 4-bit storage of the weight
    // has.
    EXPECT_EQ(std::static_pointer_cast<QLoRALinear>(qlora)->loraA.shape(), (tensor::Shape{4096, 4}));
    auto qdora = std::dynamic_pointer_cast<QDoRALinear>(DoRALinear::from(*q, 4, 1.0f));
    ASSERT_TRUE(qdora);
    // The adapted layer must keep the bit width and group size of its base, or it would read the
    // packed weight wrongly.
    EXPECT_EQ(qdora->bits(), 4);
    EXPECT_EQ(qdora->groupSize(), 64);
}

TEST(DoRALinear, MagnitudeIsTheRowLengthAndRescalesTheProduct) {
    // Weights are stored one row per output. The rows (3, 0) and (0, 4) have lengths 3 and 4, easy
    // values to compare exactly.
    nn::Linear base(Array(std::vector<float>{3, 0, 0, 4}, {2, 2}), Array(std::vector<float>{1, -1}, {2}));
    auto dora = std::static_pointer_cast<DoRALinear>(DoRALinear::from(base, 2, 1.0f));
    EXPECT_EQ(dora->magnitude.toVector<float>(), (std::vector<float>{3, 4}));
    Array x = tensor::random::normal({5, 2});
    // A small tolerance is allowed because the DoRA layer divides by the row length and multiplies
    // by the magnitude, which can round.
    EXPECT_LE(maxAbsDifference((*dora)(x), base(x)), 1e-5f);
    dora->magnitude = dora->magnitude * 2.0f;
    // Doubling the magnitude doubles the product with the weight but not the bias, which is added
    // after the scaling. Scaling the whole output would fail here.
    Array expected = tensor::matmul(x, tensor::transpose(base.weight)) * 2.0f + *base.bias;
    EXPECT_LE(maxAbsDifference((*dora)(x), expected), 1e-5f);
}

// Adapter layers with trained (non-zero) updates compute what their fused and reverted forms say.
TEST(AdapterLayers, FusedEqualsUnfusedForPlainAndQuantizedBases) {
    struct Case {
        const char* name;
        bool quantized;
        bool dora;
    };
    for (const Case& c : {Case{"LoRA", false, false}, Case{"QLoRA", true, false}, Case{"DoRA", false, true},
                          Case{"QDoRA", true, true}}) {
        SCOPED_TRACE(c.name);
        // Fixed draws: the re-quantization error of an unlucky draw can exceed the tolerance.
        tensor::random::seed(7);
        auto plain = std::make_shared<nn::Linear>(64, 32, true);
        // The base stays the plain layer unless the case is quantized, and all later comparisons
        // go against this base, so the error of the first quantization plays no part in them.
        std::shared_ptr<nn::Linear> base = plain;
        if (c.quantized) base = nn::QuantizedLinear::from(*plain, 32, 4);
        auto module = c.dora ? DoRALinear::from(*base, 4, 0.5f) : LoRALinear::from(*base, 4, 0.5f);
        // Two views of one object: the adapter interface gives the fused and reverted forms, and
        // the unary interface runs the layer. The module keeps both valid.
        auto* adapter = dynamic_cast<LoRALayer*>(module.get());
        auto& layer = dynamic_cast<nn::UnaryLayer&>(*module);
        Array x = tensor::random::normal({6, 64});
        // Fresh: the base's output.
        EXPECT_LE(maxAbsDifference(layer(x), (*base)(x)), 1e-4f);
        auto reverted = std::dynamic_pointer_cast<nn::Linear>(adapter->reverted());
        // Reverting must give back the kind of layer that was adapted, quantized only if the base
        // was.
        EXPECT_EQ(static_cast<bool>(std::dynamic_pointer_cast<nn::QuantizedLinear>(reverted)), c.quantized);
        // Exact equality holds because reverting returns the base weights without fusing or
        // quantizing again.
        EXPECT_EQ(maxAbsDifference((*reverted)(x), (*base)(x)), 0.0f);

        // Trained.
        module->update(nn::ArrayMap{{"lora_b", tensor::random::normal({4, 32}) * 0.1f}});
        Array adapted = layer(x);
        // Makes sure the update is visible, since otherwise a fuse that ignored the adapter would
        // pass the next comparison.
        EXPECT_GT(maxAbsDifference(adapted, (*base)(x)), 1e-3f);
        auto fused = std::dynamic_pointer_cast<nn::Linear>(adapter->fused());
        ASSERT_TRUE(fused);
        // The fused layer must be an ordinary one, or the update would be added a second time.
        EXPECT_FALSE(dynamic_cast<LoRALayer*>(fused.get()));
        const float tolerance = c.quantized ? 0.15f : 1e-4f;  // re-quantization error
        EXPECT_LE(maxAbsDifference((*fused)(x), adapted), tolerance);
    }
}

// Layers of one input run as one shared product with each QLoRA layer adding its update afterwards: each result
// equals the layer's own call bit for bit (and keeps its dtype), with plain quantized layers among them, for a
// bfloat16 input (one pass) and a float32 one (which the adapted layers convert: adapted layers alone share the
// converted input, with a plain one among them each runs alone). A QDoRA layer among them is called as it is.
TEST(AdapterLayers, SharedProductsOfAdaptedLayersEqualTheirOwnCalls) {
    tensor::random::seed(11);
    const auto quantized = [](int out) {
        const nn::Linear plain(64, out, false);
        // The weight is cast before quantizing so that the layer works in bfloat16. This is what
        // makes the float32 input below the case that needs a conversion.
        return nn::QuantizedLinear::from(nn::Linear(plain.weight.astype(tensor::bfloat16), std::nullopt), 32, 4);
    };
    // A fresh lora_b is zero, so a shared pass that forgot the update would go unnoticed. Random
    // values of rank by outputs make each update count.
    const auto trained = [](std::shared_ptr<nn::Module> module, int out) {
        module->update(nn::ArrayMap{{"lora_b", tensor::random::normal({4, out}) * 0.1f}});
        return module;
    };
    const auto q = trained(LoRALinear::from(*quantized(48), 4, 0.5f), 48);
    const auto k = quantized(16);
    const auto v = trained(LoRALinear::from(*quantized(16), 4, 0.5f), 16);
    const auto dora = trained(DoRALinear::from(*quantized(16), 4, 0.5f), 16);
    ASSERT_TRUE(std::dynamic_pointer_cast<QLoRALinear>(q) && std::dynamic_pointer_cast<QDoRALinear>(dora));
    const auto unary = [](const std::shared_ptr<nn::Module>& m) {
        return dynamic_cast<const nn::UnaryLayer*>(m.get());
    };
    // The lists cover adapted layers with a plain quantized one among them, adapted layers alone,
    // and a QDoRA layer in the middle. Each runs with both dtypes.
    for (tensor::Dtype dtype : {tensor::bfloat16, tensor::float32})
        for (const auto& layers :
             {std::vector<std::shared_ptr<nn::Module>>{q, k, v}, std::vector<std::shared_ptr<nn::Module>>{q, v},
              std::vector<std::shared_ptr<nn::Module>>{q, dora, k}}) {
            SCOPED_TRACE(std::string(tensor::dtypeName(dtype)) + ", " + std::to_string(layers.size()) + " layers");
            const Array x = tensor::random::normal({1, 3, 64}).astype(dtype);
            // These are borrowed pointers. The list of shared pointers keeps the layers alive
            // while they are used.
            std::vector<const nn::UnaryLayer*> calls;
            for (const auto& m : layers) calls.push_back(unary(m));
            const auto shared = nn::applyShared(x, calls);
            ASSERT_EQ(shared.size(), layers.size());
            for (size_t i = 0; i < layers.size(); ++i) {
                // Results come back in the order of the calls, so entry i is compared with the
                // layer at i.
                const Array own = (*calls[i])(x);
                EXPECT_EQ(shared[i].dtype(), own.dtype()) << i;
                // Every bfloat16 value converts to float32 exactly, so the conversion hides no
                // difference between the two results.
                EXPECT_EQ(shared[i].astype(tensor::float32).toVector<float>(),
                          own.astype(tensor::float32).toVector<float>())
                    << i;
            }
        }
}

TEST(LoRAModel, DefaultKeysAreTheLinearLayersOfTheBlocksOnce) {
    TinyModel model(testing::TinyConfiguration{});
    auto keys = model.loraDefaultKeys();
    // Keys are relative to a block, so repeated blocks give the same names and each may appear
    // just once. Sorting keeps the test independent of the order in which layers are visited.
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"mlp.down_proj", "mlp.up_proj", "self_attn.q_proj", "self_attn.v_proj"}));
}

TEST(LoRAConfiguration, DecodesTheAdapterConfigKeys) {
    auto decode = [](const std::string& text) {
        return decodeDocument<LoRAConfiguration>(parseConfigurationJSON(text, "adapter_config.json"));
    };
    // The extra members "dropout" and "seed" are accepted without error, and the optional layer
    // indices and keys stay unset when absent.
    auto c = decode(R"({"num_layers": 4, "fine_tune_type": "dora", "lora_parameters": {"rank": 8, "scale": 20.0,
                        "dropout": 0.1}, "seed": 0})");
    EXPECT_EQ(c.fineTuneType, LoRAConfiguration::FineTuneType::dora);
    EXPECT_FALSE(c.layerIndices);
    EXPECT_FALSE(c.loraParameters.keys);
    // Encoding and decoding again must give an equal value, so unset optional members have to
    // survive the trip too.
    EXPECT_EQ(decode(c.toJson().dump()), c);
    // The scale is missing here, and it has no default.
    EXPECT_THROW(decode(R"({"num_layers": 4, "fine_tune_type": "lora", "lora_parameters": {"rank": 8}})"),
                 DecodingError);
    // "qlora" is not a fine-tune type: whether an adapted layer is quantized follows from its
    // base, not from the configuration.
    EXPECT_THROW(decode(R"({"num_layers": 4, "fine_tune_type": "qlora", "lora_parameters": {"rank": 8, "scale": 1}})"),
                 DecodingError);
}

// An adapter directory for the tiny model: LoRA or DoRA on the last layer's query and value projections.
std::filesystem::path writeAdapter(const std::filesystem::path& dir, const TinyModel& model, const char* type,
                                   const std::string& extra = {}) {
    std::filesystem::create_directories(dir);
    // The extra text lands after the closing brace of "lora_parameters" and before the final one,
    // so it must start with a comma and adds top-level members.
    brevon::testing::writeTextFile(dir / "adapter_config.json",
                                   std::string(R"({"num_layers": 1, "fine_tune_type": ")") + type +
                                       R"(", "lora_parameters": {"rank": 4, "scale": 2.0,
                                       "keys": ["self_attn.q_proj", "self_attn.v_proj"]})" +
                                       extra + "}");
    tensor::io::ArrayMap arrays;
    for (const char* proj : {"q_proj", "v_proj"}) {
        // The path names block 1 because "num_layers" is 1 and that selects the last of the
        // model's two blocks. Arrays for another block would be refused at load.
        const std::string path = std::string("model.layers.1.self_attn.") + proj;
        arrays.emplace(path + ".lora_a", tensor::random::normal({64, 4}) * 0.1f);
        arrays.emplace(path + ".lora_b", tensor::random::normal({4, 64}) * 0.1f);
        if (std::string(type) == "dora") {
            // The magnitudes are random and not the row lengths of the base weights, so a DoRA
            // adapter also changes the output through them. There is one for each of the 64
            // outputs.
            arrays.emplace(path + ".m", tensor::random::uniform(1.0, 2.0, {64}));
        }
    }
    (void)model;
    tensor::io::saveSafetensors((dir / "adapters.safetensors").string(), arrays);
    return dir;
}

TEST(LoRAContainer, AppliesFusesAndRemovesAnAdapterOnALoadedModel) {
    for (const char* type : {"lora", "dora"}) {
        for (std::optional<int> bits : {std::optional<int>{}, std::optional<int>{4}}) {
            SCOPED_TRACE(std::string(type) + (bits ? " quantized" : " plain"));
            // Fixed draws: the re-quantization error of a fused quantized base varies with the random weights,
            // and about one random set in five lands past the tolerance below.
            tensor::random::seed(42);
            brevon::testing::TempDir dir;
            auto fixture = testing::TinyModelDirectory::write(dir / "model", bits);
            auto model = std::make_shared<TinyModel>(testing::TinyConfiguration{});
            const auto base = decodeDocument<BaseConfiguration>(
                parseConfigurationJSON(brevon::testing::readTextFile(fixture.path / "config.json"), "config.json"));
            // The quantization comes from the config.json written with the fixture, so the same
            // lines load both the plain and the 4-bit model.
            loadWeights(fixture.path, *model, std::nullopt, base.perLayerQuantization());
            const Array tokens = testing::sampleTokens();
            const Array before = (*model)(tokens, {});

            auto adapter = LoRAContainer::fromDirectory(writeAdapter(dir / "adapter", *model, type));
            adapter.load(*model);
            // This pointer is good only while the adapter is loaded, because unloading swaps the
            // layer object. Later checks therefore fetch the layer from the model again.
            auto* q = model->model->layers[1]->self_attn->q_proj.get();
            EXPECT_TRUE(dynamic_cast<LoRALayer*>(q));
            // An adapted quantized layer is still a QuantizedLinear, so code that looks for
            // quantized layers goes on finding it.
            EXPECT_EQ(static_cast<bool>(dynamic_cast<nn::QuantizedLinear*>(q)), bits.has_value());
            EXPECT_EQ(std::string(type) == "dora",
                      dynamic_cast<DoRALinear*>(q) != nullptr || dynamic_cast<QDoRALinear*>(q) != nullptr);
            // Block 0 is outside the count of one layer, and up_proj is in the selected block but
            // not among the configured keys.
            EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[0]->self_attn->q_proj.get()));
            EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[1]->mlp->up_proj.get()));
            const Array adapted = (*model)(tokens, {});
            // A visible change is needed for the exact return after unload, and for the fused
            // comparison, to mean anything.
            EXPECT_GT(maxAbsDifference(adapted, before), 1e-3f);

            adapter.unload(*model);
            EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->q_proj.get()));
            // Unloading must restore the output exactly, without any leftover rounding.
            EXPECT_EQ(maxAbsDifference((*model)(tokens, {}), before), 0.0f);

            // Fusing starts from the model without adapter layers: no load is needed first. The
            // result must match the output recorded while the adapter was loaded.
            adapter.fuse(*model);
            EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->q_proj.get()));
            EXPECT_LE(maxAbsDifference((*model)(tokens, {}), adapted), bits ? 0.5f : 1e-3f);
        }
    }
}

TEST(LoRAContainer, SelectsLayersByCountOrIndexAndRefusesStrayArrays) {
    testing::TinyConfiguration config;
    // Four blocks are enough to tell the first from the last and to leave gaps in an index list.
    config.layers = 4;
    struct Case {
        const char* name;
        int numLayers;
        std::optional<std::vector<int>> indices;
        std::vector<bool> adapted;
    };
    // A count picks blocks from the end: 2 of 4 gives blocks 2 and 3, a larger count gives all,
    // and a negative one gives none. Indices replace the count, so block 3 is left alone in the
    // last case although the count of 1 would pick it. The entries 99 and -1 match no block and
    // are ignored.
    const Case cases[] = {
        {"last two", 2, std::nullopt, {false, false, true, true}},
        {"more than there are", 100, std::nullopt, {true, true, true, true}},
        {"negative count", -1, std::nullopt, {false, false, false, false}},
        {"indices win", 1, std::vector<int>{0, 2, 99, -1}, {true, false, true, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyModel model(config);
        LoRAConfiguration lora;
        lora.numLayers = c.numLayers;
        lora.layerIndices = c.indices;
        lora.loraParameters.rank = 2;
        // With no arrays given, the selected layers are still converted and keep their fresh
        // matrices, which is all this check needs.
        LoRAContainer(lora, {}).load(model);
        for (size_t i = 0; i < c.adapted.size(); ++i) {
            // No keys are configured, so the model's default keys apply, and those include
            // mlp.down_proj.
            EXPECT_EQ(dynamic_cast<LoRALayer*>(model.model->layers[i]->mlp->down_proj.get()) != nullptr, c.adapted[i])
                << i;
        }
    }
    TinyModel model(config);
    LoRAConfiguration lastOnly;
    lastOnly.numLayers = 1;
    // The selection is block 3 and the array belongs to block 0, which was not converted and so
    // has no lora_a to receive it. The load must fail rather than drop the array silently.
    LoRAContainer stray(lastOnly, {{"model.layers.0.self_attn.q_proj.lora_a", tensor::zeros({64, 8})}});
    EXPECT_THROW(stray.load(model), nn::ModuleError);
}

TEST(LoRAContainer, ArraysThatDoNotFitTheirLayerAreRefusedAtLoad) {
    // The tiny model's projections are 64 -> 64; the configuration's rank is 4.
    struct Case {
        const char* name;
        const char* key;
        tensor::Shape shape;
        const char* expected;
    };
    const Case cases[] = {
        {"rank of lora_a", "model.layers.1.self_attn.q_proj.lora_a", {64, 8}, "[64, 4]"},
        {"input size of lora_a", "model.layers.1.self_attn.q_proj.lora_a", {32, 4}, "[64, 4]"},
        {"output size of lora_b", "model.layers.1.self_attn.q_proj.lora_b", {4, 48}, "[4, 64]"},
        {"dora magnitude", "model.layers.1.self_attn.q_proj.m", {63}, "[64]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TinyModel model(testing::TinyConfiguration{});
        LoRAConfiguration lora;
        lora.numLayers = 1;
        // The magnitude array exists only in DoRA layers, so a key ending in ".m" needs that type.
        // Otherwise the load would fail for an unknown parameter and not for the shape.
        lora.fineTuneType = std::string(c.key).ends_with(".m") ? LoRAConfiguration::FineTuneType::dora
                                                               : LoRAConfiguration::FineTuneType::lora;
        lora.loraParameters.rank = 4;
        lora.loraParameters.keys = std::vector<std::string>{"self_attn.q_proj"};
        LoRAContainer adapter(lora, {{c.key, tensor::zeros(c.shape)}});
        try {
            adapter.load(model);
            ADD_FAILURE() << "accepted";
        } catch (const nn::ModuleError& e) {
            EXPECT_EQ(e.kind(), nn::ModuleError::Kind::shapeMismatch);
            EXPECT_EQ(e.key(), c.key);
            // The layer's own shape comes first and the offered one second. The first case reads
            // "has shape [64, 4], the new value has shape [64, 8]".
            EXPECT_EQ(std::string(e.what()), std::string("parameter '") + c.key + "' has shape " + c.expected +
                                                 ", the new value has shape " + tensor::shapeToString(c.shape));
        }
        // The converted layer is taken out again by unload.
        adapter.unload(model);
        EXPECT_FALSE(dynamic_cast<LoRALayer*>(model.model->layers[1]->self_attn->q_proj.get()));
    }
}

TEST(LoRAContainer, TrainingPreparationLeavesOnlyAdapterArraysTrainable) {
    TinyModel model(testing::TinyConfiguration{});
    LoRAConfiguration lora;
    lora.numLayers = 1;
    lora.loraParameters.keys = std::vector<std::string>{"self_attn.q_proj"};
    // Converting for training freezes the rest of the model as well, so an optimizer that walks
    // the trainable parameters changes the adapter alone.
    auto container = LoRAContainer::from(model, lora);
    EXPECT_EQ(trainableNames(model), (std::set<std::string>{"model.layers.1.self_attn.q_proj.lora_a",
                                                            "model.layers.1.self_attn.q_proj.lora_b"}));
    // One selected layer gives two arrays, lora_a and lora_b. Base weights are not part of the
    // container's parameters.
    EXPECT_EQ(container.parameters().size(), 2u);
}

// A language model that offers no layers to adapt.
class NotAdaptable : public runtime::LanguageModel {
public:
    runtime::PrepareResult prepare(const runtime::LMInput& input, const runtime::KVCacheList&,
                                   std::optional<int>) override {
        return runtime::PrepareResult::tokens(input.text);
    }
};

TEST(LoRAContainer, AModelWithoutAdapterLayersIsRefused) {
    NotAdaptable model;
    LoRAContainer adapter(LoRAConfiguration{}, {});
    try {
        adapter.load(model);
        ADD_FAILURE();
    } catch (const ModelAdapterError& e) {
        EXPECT_EQ(e.kind(), ModelAdapterError::Kind::incompatibleModelType);
    }
    EXPECT_THROW(adapter.fuse(model), ModelAdapterError);
    // Unlike load and fuse, unload accepts such a model, since there is nothing to take out.
    // Cleanup code can call it without checking the model first.
    EXPECT_NO_THROW(adapter.unload(model));
}

}  // namespace
}  // namespace brevon::loading

namespace brevon::loading {
namespace {

TEST(ModelAdapterFactory, LoadsByFineTuneTypeAndAppliesForTheLengthOfABody) {
    brevon::testing::TempDir dir;
    testing::TinyConfiguration config;
    auto model = std::make_shared<TinyModel>(config);
    nn::eval(*model);
    auto adapterDir = writeAdapter(dir / "adapter", *model, "dora");

    // Records what is asked for and returns a directory that does not exist, so a load that goes
    // through it fails after the request was recorded.
    struct NoDownloads : Downloader {
        int calls = 0;
        std::vector<std::string> matching;
        async::Task<std::filesystem::path> download(std::string, std::optional<std::string>, std::vector<std::string> m,
                                                    bool, ProgressHandler) override {
            ++calls;
            matching = m;
            co_return std::filesystem::path("/nonexistent");
        }
    } downloader;
    auto adapter =
        async::syncWait(ModelAdapterFactory::shared().load(downloader, ModelConfiguration::fromDirectory(adapterDir)));
    // A configuration that points to a local directory must be loaded without calling the
    // downloader.
    EXPECT_EQ(downloader.calls, 0);
    auto* container = dynamic_cast<LoRAContainer*>(adapter.get());
    ASSERT_TRUE(container);
    EXPECT_EQ(container->configuration().fineTuneType, LoRAConfiguration::FineTuneType::dora);

    // An id does go through the downloader. The load then fails on the returned path, and the
    // recorded patterns show that only weights and JSON files were requested.
    EXPECT_THROW(async::syncWait(ModelAdapterFactory::shared().load(downloader, ModelConfiguration::fromId("org/a"))),
                 std::runtime_error);
    EXPECT_EQ(downloader.matching, (std::vector<std::string>{"*.safetensors", "*.json"}));

    try {
        ModelAdapterFactory::shared().registry().createAdapter(adapterDir, "qlora");
        ADD_FAILURE();
    } catch (const ModelAdapterError& e) {
        EXPECT_EQ(e.kind(), ModelAdapterError::Kind::unsupportedAdapterType);
        // The error carries the requested type, so a caller can report which one has no creator.
        EXPECT_EQ(e.adapterType(), "qlora");
    }
    // A registry built on its own does not know "lora", even though the shared one does.
    ModelAdapterTypeRegistry other;
    EXPECT_THROW(other.createAdapter(adapterDir, "lora"), ModelAdapterError);

    const Array tokens = testing::sampleTokens();
    const Array before = (*model)(tokens, {});
    // The helper loads the adapter, runs the body and unloads again, then passes on the body's
    // result. The check inside the body is the proof that the layers are in place while it runs.
    auto adapted = performWithAdapter(*model, *adapter, [&] {
        EXPECT_TRUE(dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->v_proj.get()));
        return (*model)(tokens, {});
    });
    EXPECT_GT(maxAbsDifference(adapted, before), 1e-3f);
    EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->v_proj.get()));
    // The lambda needs its explicit return type, since a body that only throws would be deduced as
    // void. The exception must reach the caller, and the adapter must be gone by then.
    EXPECT_THROW(performWithAdapter(*model, *adapter, []() -> int { throw std::logic_error("body"); }),
                 std::logic_error);
    EXPECT_FALSE(dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->v_proj.get()));
    EXPECT_EQ(maxAbsDifference((*model)(tokens, {}), before), 0.0f);
}

}  // namespace
}  // namespace brevon::loading

namespace brevon::loading {
namespace {

TEST(ModelAdapterFactory, AnAsynchronousBodyRunsWithTheAdapterApplied) {
    brevon::testing::TempDir dir;
    testing::TinyConfiguration config;
    auto model = std::make_shared<TinyModel>(config);
    nn::eval(*model);
    const auto adapter = LoRAContainer::fromDirectory(writeAdapter(dir / "adapter", *model, "lora"));
    // Looks the layer up in the model on each call, because loading and unloading replace the
    // layer object and a stored pointer would go stale.
    auto adapted = [&] {
        return dynamic_cast<LoRALayer*>(model->model->layers[1]->self_attn->v_proj.get()) != nullptr;
    };

    struct Case {
        const char* name;
        bool bodyFails;
        bool loadFails;
    };
    const Case cases[] = {{"body succeeds", false, false}, {"body fails", true, false}, {"load fails", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A load failure: an array for a layer outside the selection.
        auto arrays = adapter.parameters();
        if (c.loadFails) arrays.emplace("model.layers.0.self_attn.q_proj.lora_a", tensor::zeros({64, 4}));
        // Each case builds its own container from a copy of the arrays, so the stray array of the
        // failing case does not reach the adapter used after the loop.
        const LoRAContainer applied(adapter.configuration(), arrays);
        bool ran = false;
        bool sawAdapter = false;
        // The coroutine reads its captures through this lambda object, so the lambda must live
        // until the task has finished. A named local that outlasts the wait guarantees that.
        auto body = [&]() -> async::Task<int> {
            ran = true;
            sawAdapter = adapted();
            // The co_return below makes this a coroutine, so the exception travels through the
            // task and not out of the call to the body.
            if (c.bodyFails) throw std::logic_error("body");
            co_return 7;
        };
        if (c.bodyFails || c.loadFails) {
            // The two failures have different types, a logic_error from the body and the load's
            // own error, so any exception is accepted here.
            EXPECT_ANY_THROW(async::syncWait(performWithAdapter(*model, applied, body)));
        } else {
            EXPECT_EQ(async::syncWait(performWithAdapter(*model, applied, body)), 7);
        }
        // The body must not start after a failed load, and when it does start the adapter is
        // already applied.
        EXPECT_EQ(ran, !c.loadFails);
        EXPECT_EQ(sawAdapter, !c.loadFails);
        // This also holds for the failed load, where layers may already have been converted before
        // the stray array was refused.
        EXPECT_FALSE(adapted());
    }
    // A body without a result.
    bool sawAdapter = false;
    auto voidBody = [&]() -> async::Task<void> {
        sawAdapter = adapted();
        co_return;
    };
    async::syncWait(performWithAdapter(*model, adapter, voidBody));
    EXPECT_TRUE(sawAdapter);
    EXPECT_FALSE(adapted());

    // The synchronous form with a failing load does not run the body and still leaves no adapter layer.
    LoRAContainer stray(adapter.configuration(), {{"model.layers.0.self_attn.q_proj.lora_a", tensor::zeros({64, 4})}});
    bool syncRan = false;
    EXPECT_THROW(performWithAdapter(*model, stray, [&] { syncRan = true; }), nn::ModuleError);
    EXPECT_FALSE(syncRan);
    EXPECT_FALSE(adapted());
}

TEST(ModelAdapterFactory, ReRegisteringLoraOnTheSharedFactoryServesLaterLoads) {
    brevon::testing::TempDir dir;
    testing::TinyConfiguration config;
    TinyModel model(config);
    const auto adapterDir = writeAdapter(dir / "adapter", model, "lora");
    // An adapter that does nothing. Its type alone shows which creator made the loaded adapter.
    struct Marker : ModelAdapter {
        void load(runtime::LanguageModel&) const override {}
        void fuse(runtime::LanguageModel&) const override {}
        void unload(runtime::LanguageModel&) const override {}
    };
    auto& registry = ModelAdapterFactory::shared().registry();
    // A copy of the creator, taken before it is replaced, so that it can be put back at the end.
    // The shared registry lives on after this test, and other tests load "lora" through it.
    const auto original = registry.creators().at("lora");
    std::vector<std::filesystem::path> asked;
    // The creator refers to the local list, so it must be out of the registry before this test
    // returns.
    registry.registerAdapterType("lora", [&asked](const std::filesystem::path& directory) {
        asked.push_back(directory);
        return std::make_shared<Marker>();
    });
    struct NoDownloads : Downloader {
        async::Task<std::filesystem::path> download(std::string, std::optional<std::string>, std::vector<std::string>,
                                                    bool, ProgressHandler) override {
            // The adapter is local, so a download request would be a mistake and ends the load
            // with an error.
            throw std::logic_error("no downloads");
        }
    } downloader;
    auto adapter =
        async::syncWait(ModelAdapterFactory::shared().load(downloader, ModelConfiguration::fromDirectory(adapterDir)));
    EXPECT_TRUE(dynamic_cast<Marker*>(adapter.get()));
    EXPECT_EQ(asked, std::vector<std::filesystem::path>{adapterDir});
    // "dora" and other registries keep their creators.
    EXPECT_TRUE(dynamic_cast<LoRAContainer*>(registry.createAdapter(adapterDir, "dora").get()));
    ModelAdapterTypeRegistry other;
    EXPECT_THROW(other.createAdapter(adapterDir, "lora"), ModelAdapterError);

    // The in-place change puts the built-in creator back.
    registry.modifyCreators([&](auto& creators) { creators.insert_or_assign("lora", original); });
    EXPECT_TRUE(dynamic_cast<LoRAContainer*>(
        async::syncWait(ModelAdapterFactory::shared().load(downloader, ModelConfiguration::fromDirectory(adapterDir)))
            .get()));
    // The count is still 1, so the second load did not go through the replaced creator.
    EXPECT_EQ(asked.size(), 1u);
}

}  // namespace
}  // namespace brevon::loading
