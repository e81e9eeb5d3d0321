/*
 * Covers the two steps that come before weights are loaded: decoding the shared part of a model
 * configuration, and turning a model type name into a model. The decoding tests follow the
 * quantization object, which mixes the global settings with entries for single layers, through
 * lookup, output as JSON and failure. The registry tests create built-in types from JSON5 text,
 * then register stub creators from several threads and replace a built-in. The registry is shared
 * by the whole process, so the last test puts the real creator back.
 */
#include "embedders/embedding_model.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "embedders/bert.h"
#include "embedders/embedder_error.h"
#include "model-loading/decoding.h"

namespace brevon::embedders {
namespace {

using Quantization = EmbeddingBaseConfiguration::Quantization;

EmbeddingBaseConfiguration decodeBase(const std::string& text) {
    return loading::decodeDocument<EmbeddingBaseConfiguration>(loading::parseConfigurationJSON(text, "config.json"));
}

TEST(EmbeddingBaseConfiguration, Quantization) {
    const auto global = decodeBase(R"({"model_type": "bert", "quantization": {"group_size": 64, "bits": 4}})");
    ASSERT_TRUE(global.quantization());
    // No mode was given, yet the tuple reports affine: the default is filled in when the value is
    // read.
    EXPECT_EQ(global.quantization()->asTuple(), std::make_tuple(64, 4, tensor::QuantMode::affine));
    EXPECT_TRUE(global.perLayerQuantization()->perLayerQuantization.empty());
    // A layer without an entry of its own gets the global settings, whatever its path.
    EXPECT_EQ(global.perLayerQuantization()->quantizationFor("encoder.layers.0.linear1"), Quantization(64, 4));

    // A layer entry takes three forms: false leaves the layer in float, true means the global
    // settings, and an object brings its own.
    const auto layered = decodeBase(R"({"model_type": "bert", "quantization": {"group_size": 64, "bits": 4,
        "pooler": false, "encoder.layers.0.linear1": true, "embeddings.word_embeddings": {"group_size": 32, "bits": 8}}})");
    const auto perLayer = *layered.perLayerQuantization();
    EXPECT_EQ(perLayer.quantizationFor("pooler"), std::nullopt);
    EXPECT_EQ(perLayer.quantizationFor("encoder.layers.0.linear1"), Quantization(64, 4));
    EXPECT_EQ(perLayer.quantizationFor("embeddings.word_embeddings")->asTuple(),
              std::make_tuple(32, 8, tensor::QuantMode::affine));
    EXPECT_EQ(perLayer.quantizationFor("encoder.layers.1.linear2"), Quantization(64, 4));
    // Two entries, not three: true adds nothing to the global settings and is not stored, while
    // false has to be kept.
    EXPECT_EQ(perLayer.perLayerQuantization.size(), 2u);

    // An explicit null means the same as a missing key, and neither comes back in the JSON output.
    for (const char* text : {R"({"model_type": "bert", "quantization": null})", R"({"model_type": "bert"})"}) {
        const auto none = decodeBase(text);
        EXPECT_FALSE(none.quantization());
        EXPECT_FALSE(none.perLayerQuantization());
        EXPECT_EQ(none.toJson().dump(), R"({"model_type":"bert"})");
    }

    const auto mx =
        decodeBase(R"({"model_type": "bert", "quantization": {"group_size": 32, "bits": 4, "mode": "mxfp4"}})");
    EXPECT_EQ(mx.quantization()->mode(), tensor::QuantMode::mxfp4);
    // The stored mode stays empty when the text gave none, so the output on the next line does not
    // gain a mode that was never written.
    EXPECT_EQ(global.quantization()->_mode, std::nullopt);
    EXPECT_EQ(global.toJson().dump(), R"({"model_type":"bert","quantization":{"group_size":64,"bits":4}})");
    // The false entry must survive output; without it, the layer would be quantized when the text
    // is read again.
    EXPECT_EQ(layered.toJson()["quantization"]["pooler"], false);
}

TEST(EmbeddingBaseConfiguration, DecodingFailures) {
    // Since unknown keys count as layers, a string under one is a type mismatch. A layer object
    // does not inherit what it omits: {"bits": 8} lacks a group size although the global settings
    // have one, and the path names the layer.
    const struct {
        const char* config;
        const char* summary;
    } cases[] = {
        // Only group_size, bits and mode are settings of the object; anything else is a layer entry.
        {R"({"model_type": "bert", "quantization": {"group_size": 64, "bits": 4, "quant_method": "x"}})",
         "Type mismatch at 'quantization.quant_method'"},
        {R"({"quantization": {"group_size": 64, "bits": 4}})", "Missing field 'model_type'"},
        {R"({"model_type": "bert", "quantization": {"bits": 4}})", "Missing field 'quantization.group_size'"},
        {R"({"model_type": "bert", "quantization": {"group_size": 64, "bits": 4, "mode": "fp3"}})",
         "Invalid data at 'quantization.mode'"},
        {R"({"model_type": "bert", "quantization": {"group_size": 64, "bits": 4, "pooler": {"bits": 8}}})",
         "Missing field 'quantization.pooler.group_size'"},
        {R"({"model_type": 7})", "Type mismatch at 'model_type'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        try {
            decodeBase(c.config);
            ADD_FAILURE() << "decoded";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(loading::decodingSummary(e), c.summary);
        }
    }
}

TEST(EmbeddingModelTypeRegistry, BuiltInTypesAndExactNames) {
    // The trailing comma is deliberate: together with the line comment inserted below, it shows
    // that createModel accepts JSON5.
    const std::string small = R"({"hidden_size": 8, "num_attention_heads": 2, "intermediate_size": 8,
        "num_hidden_layers": 1, "vocab_size": 10, "max_position_embeddings": 4,})";
    for (const char* type : {"bert", "roberta", "xlm-roberta"}) {
        SCOPED_TRACE(type);
        // Dropping the first character of the shared text removes its opening brace, so the type
        // can be put in front as the first field.
        const std::string config =
            std::string(R"({"model_type": ")") + type + "\", // the architecture\n" + small.substr(1);
        auto model = EmbeddingModelType(type).createModel(config);
        ASSERT_NE(std::dynamic_pointer_cast<BertModel>(model), nullptr);
        EXPECT_EQ(model->vocabularySize(), 10);
        EXPECT_EQ(model->poolingStrategy(), std::nullopt);
    }
    try {
        // Type names are compared by exact case, so "Bert" is unknown although "bert" is built in.
        EmbeddingModelType("Bert").createModel(R"({"model_type": "Bert"})");
        ADD_FAILURE() << "created";
    } catch (const EmbedderError& e) {
        EXPECT_EQ(e.kind(), EmbedderError::Kind::unsupportedModelType);
        EXPECT_STREQ(e.what(), "Unsupported model type: Bert");
    }
    // A creator's decoding failure passes through unchanged.
    EXPECT_THROW(EmbeddingModelType("bert").createModel(R"({"model_type": "bert", "vocab_size": 0})"),
                 loading::DecodingError);
}

// A model that records nothing and has no parameters, for registrations.
class StubModel : public EmbeddingModel {
public:
    // The vocabulary size serves as a tag: it tells a test which creator made the model.
    explicit StubModel(int vocabulary) : vocabulary_(vocabulary) {}
    int vocabularySize() const override { return vocabulary_; }
    EmbeddingModelOutput forward(const Array&, const std::optional<Array>&, const std::optional<Array>&,
                                 const std::optional<Array>&) const override {
        return {};
    }
    WeightMap sanitize(WeightMap weights) override { return weights; }

private:
    int vocabulary_;
};

TEST(EmbeddingModelTypeRegistry, RegistrationReplacesAndIsSafeAcrossThreads) {
    // Concurrent registrations of fresh types and lookups of built-in ones.
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &created] {
            for (int i = 0; i < 50; ++i) {
                // Each thread uses five names of its own and registers each ten times, so
                // replacing an entry is tested as well. No other thread writes those names, so a
                // lookup must return the model tagged with this thread's number.
                const std::string type = "stub-" + std::to_string(t) + "-" + std::to_string(i % 5);
                EmbeddingModelType::registerModelType(
                    type, [t](const std::string&) { return std::make_shared<StubModel>(t); });
                // The stub creators ignore the text they get, so an empty object is enough.
                if (EmbeddingModelType(type).createModel("{}")->vocabularySize() == t) ++created;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Eight threads with 50 rounds each; a lost or mixed-up registration would leave the count
    // short.
    EXPECT_EQ(created.load(), 400);

    // Registering under "bert" replaces the built-in for later loads (restored afterwards).
    EmbeddingModelType::registerModelType("bert", [](const std::string&) { return std::make_shared<StubModel>(3); });
    EXPECT_EQ(EmbeddingModelType("bert").createModel(R"({"model_type": "bert"})")->vocabularySize(), 3);
    // Other tests in the same process create "bert" models, so the stub must not stay. The check
    // below builds a model with no encoder layers, which is valid and quick, and confirms its real
    // type.
    EmbeddingModelType::registerModelType("bert", makeEmbeddingModelCreator<BertConfiguration, BertModel>());
    EXPECT_NE(std::dynamic_pointer_cast<BertModel>(EmbeddingModelType("bert").createModel(
                  R"({"model_type": "bert", "hidden_size": 8, "num_attention_heads": 2, "intermediate_size": 8,
                      "num_hidden_layers": 0, "vocab_size": 4})")),
              nullptr);
}

}  // namespace
}  // namespace brevon::embedders
