/*
 * Checks the Llama configuration, model construction, checkpoint loading and the hooks used for
 * LoRA and chat messages. Tests start from one small document, change a few keys and decode it;
 * bad values should stop there, while a RoPE type that decoding lets through can still fail when
 * the model is built. Loaded models come from fixtures whose tensors must match the configuration,
 * including its tied head and bias flags. Logits are then compared across caching modes and
 * between quantized and float weights.
 */
#include "architectures/llama.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "model-loading/lora/lora_layers.h"
#include "model-runtime/rope.h"
#include "tensor/nn/module.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using brevon::testing::ModelFixture;
using json::Json;
using testing::expectConsistent;
using testing::fixtureModel;
using testing::maxDifference;
using testing::tokenRow;

LlamaConfiguration decodeConfig(const Json& config) { return loading::decodeDocument<LlamaConfiguration>(config); }

Json baseConfig() {
    return Json{{"model_type", "llama"},   {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},    {"vocab_size", 128}};
}

// The Llama checkpoint names; "lm_head.weight" when untied.
ModelFixture llamaFixture(Json config) {
    // The fallback of true repeats the decoder's own default. If the two differed, a document
    // without this key would get a fixture whose head does not match the model.
    const bool tied = config.value("tie_word_embeddings", true);
    // The qualifier is needed: an unqualified call would find this function again and recurse.
    ModelFixture f = testing::llamaFixture(std::move(config));
    return tied ? f : testing::withHead(std::move(f));
}

std::shared_ptr<LlamaModel> loadLlama(const ModelFixture& f) { return fixtureModel<LlamaConfiguration, LlamaModel>(f); }

// Two prompts of equal length with ids below the vocabulary size of 128.
const std::vector<int32_t> kPrompt = {3, 17, 99, 4, 56, 120, 8, 31};
const std::vector<int32_t> kOther = {77, 2, 64, 90, 11, 5, 42, 101};

TEST(LlamaConfiguration, DefaultsAndEncoding) {
    const auto c = decodeConfig(baseConfig());
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_FALSE(c.ropeTraditional || c.attentionBias || c.mlpBias);
    EXPECT_FALSE(c.headDimensions || c.maxPositionEmbeddings || c.ropeScaling);
    // Unset optionals are left out of the encoding, while defaulted fields such as the tie flag
    // are written explicitly.
    const Json encoded = c.toJson();
    EXPECT_FALSE(encoded.contains("head_dim") || encoded.contains("max_position_embeddings") ||
                 encoded.contains("rope_scaling"));
    EXPECT_EQ(encoded["tie_word_embeddings"], true);
    EXPECT_EQ(decodeConfig(encoded).toJson(), encoded);

    Json multiHead = baseConfig();
    // Without this key the key/value head count falls back to the 4 attention heads, giving plain
    // multi-head attention.
    multiHead.erase("num_key_value_heads");
    multiHead["head_dim"] = 40;  // N·D differs from hidden_size
    const auto m = decodeConfig(multiHead);
    EXPECT_EQ(m.kvHeads, 4);
    LlamaModel model(m);
    EXPECT_EQ(model.kvHeads(), std::vector<int>({4, 4}));
    EXPECT_EQ(model.vocabularySize(), 128);
    EXPECT_EQ(model.lmHead, nullptr);
    const auto params = model.flattened();
    // An explicit head_dim replaces hidden_size / heads: 4 * 40 = 160 rows for the query weight.
    // The output projection maps the 160 back to the hidden size of 128.
    EXPECT_EQ(params.at("model.layers.0.self_attn.q_proj.weight").shape(), tensor::Shape({160, 128}));
    EXPECT_EQ(params.at("model.layers.0.self_attn.o_proj.weight").shape(), tensor::Shape({128, 160}));

    Json odd = baseConfig();
    odd["hidden_size"] = 130;  // 130 / 4 = 32, the remainder dropped
    EXPECT_EQ(decodeConfig(odd).resolvedHeadDim(), 32);
}

TEST(LlamaConfiguration, RopeScalingChecks) {
    struct Case {
        const char* scaling;
        const char* message;  // nullptr: accepted
    };
    // The cases fix the order of the checks. A missing factor is reported first, so an empty
    // object complains about the factor and not the type. "type" is looked at before "rope_type":
    // a valid "type" hides a bad "rope_type", but not the reverse. A numeric "type" counts as
    // present and is accepted without being compared with the supported names.
    const Case cases[] = {
        {R"({"factor": 8.0, "rope_type": "llama3", "low_freq_factor": 1.0})", nullptr},
        {R"({"type": "yarn", "factor": 4.0})",
         "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
        {R"({"type": "linear"})", "rope_scaling must contain 'factor'"},
        {R"({})", "rope_scaling must contain 'factor'"},
        {R"({"factor": 2.0})", "rope_scaling must contain either 'type' or 'rope_type'"},
        {R"({"type": 1, "factor": 2.0})", nullptr},
        {R"({"type": "linear", "rope_type": "yarn", "factor": 2.0})", nullptr},
        {R"({"type": "yarn", "rope_type": "linear", "factor": 2.0})",
         "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'"},
        {R"({"type": "dynamic", "factor": 2.0})", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scaling);
        Json config = baseConfig();
        config["rope_scaling"] = Json::parse(c.scaling);
        if (!c.message) {
            EXPECT_NO_THROW(decodeConfig(config));
            continue;
        }
        try {
            decodeConfig(config);
            // Reached when nothing was thrown. Without this line a decoder that stopped checking
            // would pass the test silently.
            ADD_FAILURE() << "accepted";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(e.kind(), loading::DecodingError::Kind::dataCorrupted);
            EXPECT_EQ(e.description(), c.message);
            // The error points at the whole object, not at the member inside it that was wrong.
            EXPECT_EQ(e.codingPath(), loading::CodingPath({"rope_scaling"}));
        }
    }
}

TEST(LlamaConfiguration, RefusesWhatConstructionCannotBuild) {
    struct Case {
        const char* key;
        Json value;
    };
    // Values that would lead to empty tables, a negative layer count, a division by zero or heads
    // that cannot be shared: 4 is not divisible by 3. An explicit head_dim of 0 is refused too,
    // instead of being treated as absent.
    const Case cases[] = {{"vocab_size", 0},
                          {"num_hidden_layers", -1},
                          {"num_attention_heads", 0},
                          {"num_key_value_heads", 3},
                          {"head_dim", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        Json config = baseConfig();
        config[c.key] = c.value;
        EXPECT_THROW(decodeConfig(config), loading::DecodingError);
    }
    Json missing = baseConfig();
    missing.erase("rms_norm_eps");
    try {
        decodeConfig(missing);
        ADD_FAILURE();
    } catch (const loading::DecodingError& e) {
        // An absent key has its own kind, so callers can tell it from a key whose value is bad.
        EXPECT_EQ(e.kind(), loading::DecodingError::Kind::keyNotFound);
    }
}

TEST(LlamaModel, DynamicRopeTypeFailsConstructionWithTheFactoryMessage) {
    Json config = baseConfig();
    // Decoding accepts "dynamic", as the scaling checks above show. The refusal comes from the
    // RoPE factory during construction, with a different exception type, so a successful decode
    // does not mean the model can be built.
    config["rope_scaling"] = {{"type", "dynamic"}, {"factor", 2.0}};
    try {
        LlamaModel model(decodeConfig(config));
        ADD_FAILURE();
    } catch (const runtime::RopeConfigurationError& e) {
        EXPECT_STREQ(e.what(), "Unsupported RoPE type: dynamic");
    }
}

TEST(LlamaModel, CheckpointKeysLoadTiedAndUntiedWithBiases) {
    struct Case {
        bool tied, attentionBias, mlpBias;
    };
    // The third case sets the two bias flags differently, which would expose a model that used one
    // flag for both parts.
    for (const Case c : {Case{true, false, false}, Case{false, true, true}, Case{false, true, false}}) {
        // The leading colons select GoogleTest's namespace; plain "testing" here means the
        // project's own helper namespace.
        SCOPED_TRACE(::testing::Message() << c.tied << c.attentionBias << c.mlpBias);
        Json config = baseConfig();
        config["tie_word_embeddings"] = c.tied;
        config["attention_bias"] = c.attentionBias;
        config["mlp_bias"] = c.mlpBias;
        auto model = loadLlama(llamaFixture(config));
        EXPECT_EQ(model->lmHead == nullptr, c.tied);
        const auto logits = (*model)(tokenRow({1, 2, 3}), {});
        // One batch row, three positions, 128 vocabulary scores, whether the head is tied or
        // separate.
        EXPECT_EQ(logits.shape(), tensor::Shape({1, 3, 128}));
    }
}

TEST(LlamaModel, SanitizeDropsOnlyRotaryTablesSoATiedHeadIsRefused) {
    LlamaModel model(decodeConfig(baseConfig()));
    // The rotary table is named for layer 3 although the model has two layers: the match goes by
    // name, not by an existing layer.
    runtime::WeightMap weights = {{"model.layers.3.self_attn.rotary_emb.inv_freq", tensor::zeros({4})},
                                  {"lm_head.weight", tensor::zeros({4})},
                                  {"model.norm.weight", tensor::zeros({4})}};
    const auto out = model.sanitize(weights);
    EXPECT_EQ(out.size(), 2u);
    EXPECT_TRUE(out.contains("lm_head.weight"));

    ModelFixture f = llamaFixture(baseConfig());
    // Adds a head that the tied model has no parameter for. Since sanitize keeps it, loading has
    // to fail instead of quietly ignoring the tensor.
    f.weights.linear("lm_head", 128, 128);
    EXPECT_THROW(loadLlama(f), tensor::nn::ModuleError);
}

TEST(LlamaModel, ConsistentAcrossCachesBatchesAndCopies) {
    Json config = baseConfig();
    // Under the usual llama3 rule, wavelengths above 16 / 1 = 16 have their frequency divided by
    // 8, those below 16 / 4 = 4 stay, and those between are blended. Heads of 32 dimensions with
    // base 10000 start at wavelengths of about 6.3, 11.2 and 19.9, so the blended and the divided
    // ranges both occur.
    config["rope_scaling"] = {{"rope_type", "llama3"},
                              {"factor", 8.0},
                              {"low_freq_factor", 1.0},
                              {"high_freq_factor", 4.0},
                              {"original_max_position_embeddings", 16}};
    config["max_position_embeddings"] = 128;
    auto model = loadLlama(llamaFixture(config));
    expectConsistent(*model, kPrompt, kOther);
}

TEST(LlamaModel, QuantizedCheckpointMatchesTheDequantizedFloatModel) {
    Json config = baseConfig();
    config["tie_word_embeddings"] = false;
    ModelFixture f = llamaFixture(config);
    f.storage = FixtureStorage::affine4;
    // Keeps one projection in float, so the checkpoint mixes both storage kinds and the loader
    // must decide layer by layer.
    f.quantizationOverrides["model.layers.1.mlp.down_proj"] = false;
    auto quantized = loadLlama(f);

    // The reference holds the dequantized values of the same fixture, not the weights before
    // quantization. Rounding of the weights therefore cancels out and the comparison covers the
    // quantized arithmetic.
    LlamaModel reference(decodeConfig(config));
    reference.update(brevon::testing::dequantizedFixtureWeights(f), tensor::nn::VerifyUpdate::all);
    const auto a = (*quantized)(tokenRow(kPrompt), {});
    const auto b = reference(tokenRow(kPrompt), {});
    // The tolerance is a share of the logits' own spread, so it scales with their size.
    EXPECT_LE(maxDifference(a, b), testing::fourBitShare() * testing::spreadOf(b));
    // The skipped layer stayed a plain linear layer.
    EXPECT_TRUE(quantized->flattened().contains("model.layers.0.mlp.down_proj.scales"));
    EXPECT_FALSE(quantized->flattened().contains("model.layers.1.mlp.down_proj.scales"));
}

TEST(LlamaModel, LoraLayersAreTheBlocksWithSevenProjections) {
    LlamaModel model(decodeConfig(baseConfig()));
    ASSERT_EQ(model.loraLayers().size(), 2u);
    // Pointer equality: LoRA must receive the model's own blocks, because replacing projections in
    // copies would leave the model unchanged.
    EXPECT_EQ(model.loraLayers()[1], model.model()->layers[1]);
    const auto keys = model.loraDefaultKeys();
    // The set makes the comparison independent of order; the size check below then rules out
    // duplicates.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              std::set<std::string>({"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                     "mlp.gate_proj", "mlp.down_proj", "mlp.up_proj"}));
    EXPECT_EQ(keys.size(), 7u);
}

// A tokenizer stub where just the chat template does anything. It either accepts messages or
// throws on a leading system message, which is how the model finds out what a template supports.
class TemplateProbe : public generation::Tokenizer {
public:
    explicit TemplateProbe(bool refusesSystem) : refusesSystem_(refusesSystem) {}
    std::vector<generation::TokenId> encode(std::string_view, bool) const override { return {}; }
    std::string decode(std::span<const generation::TokenId>, bool) const override { return {}; }
    std::optional<generation::TokenId> convertTokenToId(std::string_view) const override { return std::nullopt; }
    std::optional<std::string> convertIdToToken(generation::TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<generation::TokenId> applyChatTemplate(const std::vector<Json>& messages,
                                                       const std::optional<std::vector<Json>>&,
                                                       const std::optional<Json>&) const override {
        // Counted before the throw, so a refused attempt is a call too. The counter is mutable
        // because the interface method is const.
        ++calls;
        if (refusesSystem_ && messages.at(0)["role"] == "system") throw std::runtime_error("System role not supported");
        return {1};
    }
    mutable int calls = 0;

private:
    bool refusesSystem_;
};

TEST(LlamaModel, MessageGeneratorProbesTheTemplateOnce) {
    LlamaModel model(decodeConfig(baseConfig()));
    auto refusing = std::make_shared<TemplateProbe>(true);
    auto accepting = std::make_shared<TemplateProbe>(false);
    // A throwing template must not escape messageGenerator(); it selects the generator without
    // system messages. The call counts below show that one attempt settles the choice.
    EXPECT_NE(std::dynamic_pointer_cast<const generation::NoSystemMessageGenerator>(model.messageGenerator(refusing)),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<const generation::DefaultMessageGenerator>(model.messageGenerator(accepting)),
              nullptr);
    EXPECT_EQ(refusing->calls, 1);
    EXPECT_EQ(accepting->calls, 1);
}

}  // namespace
}  // namespace brevon::architectures
