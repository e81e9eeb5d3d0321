/*
 * Checks Apertus from configuration decoding to text generation. JSON is decoded into a
 * configuration, fixtures turn that into loaded models, and the tests compare parameter names,
 * activation values and logits with hand-worked or reference results. The later tests follow a
 * model into the generation loop, where a quantized key/value cache must end one run with an error
 * yet leave the model usable, and into the choice of message generator for a chat template.
 * Configurations start from requiredKeys, which each test copies before changing.
 */
#include "architectures/apertus.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/generation/token_iterator.h"
#include "support/tokenizers/tokenizer.h"
#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"

namespace brevon::architectures {
namespace {

using testing::Json;

const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

// The smallest document that decodes. Tests erase one key or override one value, so anything added
// here would hide a default. Head width follows as 128 / 4 = 32.
Json requiredKeys() {
    return Json{{"hidden_size", 128},       {"intermediate_size", 96}, {"num_hidden_layers", 2},
                {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5},    {"vocab_size", 128}};
}

// Two key/value heads for four query heads, so each key/value head serves two queries; the
// required keys alone would leave the counts equal.
Json apertusConfig() {
    Json j = requiredKeys();
    j.update({{"model_type", "apertus"}, {"num_key_value_heads", 2}, {"rope_theta", 10000.0}});
    return j;
}

ApertusConfiguration decode(const Json& j) { return loading::decodeDocument<ApertusConfiguration>(j); }

// Returns the error text, or nullopt when decoding succeeds, so one helper serves both the
// accepted and the refused cases.
std::optional<std::string> failureText(const Json& j) {
    auto failure = testing::decodingFailure<ApertusConfiguration>(j);
    return failure ? std::optional<std::string>(failure->what()) : std::nullopt;
}

TEST(ApertusConfiguration, SixRequiredKeysDefaultsRotaryScalingAndLimits) {
    const auto c = decode(requiredKeys());
    // Without num_key_value_heads the count is taken from num_attention_heads.
    EXPECT_EQ(c.numKeyValueHeads, 4);
    EXPECT_TRUE(c.tieWordEmbeddings);
    EXPECT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.ropeTraditional);
    EXPECT_FALSE(c.maxPositionEmbeddings);
    EXPECT_EQ(c.headDim(), 32);
    EXPECT_EQ(c.toJson().size(), 10u);  // no max_position_embeddings, no rope_scaling
    ApertusModel model(c);
    EXPECT_EQ(model.lmHead, nullptr);
    // Parentheses matter here: two layers with 4 heads each, not the list {2, 4}.
    EXPECT_EQ(model.kvHeads(), std::vector<int>(2, 4));
    for (const char* key : {"hidden_size", "intermediate_size", "num_hidden_layers", "num_attention_heads",
                            "rms_norm_eps", "vocab_size"}) {
        Json j = requiredKeys();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<ApertusConfiguration>(j, key)) << key;
    }

    // Pairs a rope_scaling value with a part of the expected error text.
    struct ScalingCase {
        Json scaling;
        std::optional<std::string> message;  // none: accepted
    };
    // The empty object lacks both keys and is reported for 'factor', which shows that the factor
    // is checked before the type. The type may come under either "type" or "rope_type".
    const ScalingCase scalings[] = {
        {{{"factor", 2.0}, {"type", "linear"}}, std::nullopt},
        {{{"factor", 2.0}, {"rope_type", "yarn"}}, "currently only supports 'linear', 'dynamic', or 'llama3'"},
        {{{"type", "linear"}}, "rope_scaling must contain 'factor'"},
        {Json::object(), "rope_scaling must contain 'factor'"},
        {{{"factor", 2.0}}, "rope_scaling must contain either 'type' or 'rope_type'"},
        {{{"factor", 2.0}, {"type", 3}}, std::nullopt},  // a type that is not a string passes unchecked
    };
    for (const auto& [scaling, message] : scalings) {
        Json j = requiredKeys();
        j["rope_scaling"] = scaling;
        const auto text = failureText(j);
        // No message means the value must decode; the text is printed just to explain an
        // unexpected refusal.
        if (!message) {
            EXPECT_FALSE(text) << scaling.dump() << ": " << text.value_or("");
            continue;
        }
        ASSERT_TRUE(text) << scaling.dump();
        EXPECT_NE(text->find(*message), std::string::npos) << *text;
    }
    Json linear = requiredKeys();
    linear["rope_scaling"] = {{"factor", 2.0}, {"type", "linear"}};
    linear["max_position_embeddings"] = 4096;
    // The ten keys counted earlier plus rope_scaling and max_position_embeddings: optional values
    // are written when they are set.
    EXPECT_EQ(decode(linear).toJson().size(), 12u);

    // Three key/value heads fail because 4 attention heads cannot be shared out evenly among them;
    // the other entries are zero or negative counts.
    const std::pair<const char*, Json> limits[] = {{"vocab_size", 0},
                                                   {"num_hidden_layers", -1},
                                                   {"num_attention_heads", 0},
                                                   {"num_key_value_heads", 3},
                                                   {"intermediate_size", 0}};
    for (const auto& [key, value] : limits) {
        Json j = requiredKeys();
        j[key] = value;
        const auto text = failureText(j);
        ASSERT_TRUE(text) << key;
        EXPECT_NE(text->find(key), std::string::npos) << *text;
    }
}

// Wraps one number in a one-element array and reads the single result back.
float xielu(const XIELU& act, float x) { return act(tensor::Array(std::vector<float>{x}, {1})).item<float>(); }

TEST(ApertusMLP, XieluOfTheConstructionValuesByHand) {
    XIELU act;
    EXPECT_EQ(act.alphaPParam.shape(), tensor::Shape({1}));
    EXPECT_EQ(act.alphaNParam.shape(), tensor::Shape({1}));
    EXPECT_EQ(act.betaParam.shape(), tensor::Shape({}));
    // The scalars are float64 at construction, yet they must not widen the result, as the
    // half-precision check at the end shows.
    EXPECT_EQ(act.betaParam.dtype(), tensor::float64);
    EXPECT_EQ(act.epsParam.dtype(), tensor::float64);
    // These names become the last part of the checkpoint keys, such as mlp.act_fn.alpha_p, so
    // renaming one would stop weights from loading.
    EXPECT_EQ(act.localParameterNames(), (std::vector<std::string>{"alpha_p", "alpha_n", "beta", "eps"}));

    // log(1 + e^0.55) is about 1.00549, and adding beta 0.5 gives about 1.50549 for the negative
    // side.
    const double sp = std::log1p(std::exp(0.55));  // softplus of alpha_p and alpha_n
    const double alphaN = 0.5 + sp;
    // For positive x the result is sp·x² + 0.5·x; at x = 2 that is 4 · 1.00549 + 1 = 5.02197. The
    // literal below does not depend on the formula, so a slip shared by formula and code would
    // still show.
    EXPECT_NEAR(xielu(act, 2.0f), 4 * sp + 1, 1e-5);
    EXPECT_NEAR(xielu(act, 2.0f), 5.02197, 1e-4);
    // For negative x it is αn·(e^x − 1) − αn·x + 0.5·x; at x = −2 that is −1.30175 + 3.01099 − 1 =
    // 0.70924.
    EXPECT_NEAR(xielu(act, -2.0f), alphaN * (std::exp(-2.0) - 1) + alphaN * 2 - 1, 1e-5);
    EXPECT_NEAR(xielu(act, -2.0f), 0.70924, 1e-4);
    // x = 0 takes the negative branch: αn·(e^eps − 1).
    EXPECT_NEAR(xielu(act, 0.0f), -1.5055e-6, 1e-7);
    // Between eps and 0 the exponential reads eps: αn·(e^eps − 1) − αn·x + beta·x, not about beta·x.
    const double x = -5e-7;
    // Works out to about −1.0027e-6. With x itself in the exponential it would be near −2.5e-7,
    // and the gap of about 7.5e-7 is well beyond the tolerance.
    EXPECT_NEAR(xielu(act, static_cast<float>(x)), alphaN * std::expm1(-1e-6) - alphaN * x + 0.5 * x, 1e-7);

    // Half inputs come back in their own type.
    const auto half = act(tensor::Array(std::vector<float>{2.0f, -2.0f}, {2}).astype(tensor::bfloat16));
    EXPECT_EQ(half.dtype(), tensor::bfloat16);
    // bfloat16 values between 4 and 8 lie 0.03125 apart, so the tolerance has to be much wider
    // than in the float checks.
    EXPECT_NEAR(half.astype(tensor::float32).toVector<float>()[0], 5.02197f, 0.05f);
}

TEST(ApertusModel, CheckpointNamesSanitizeAndConsistency) {
    Json untied = apertusConfig();
    // Untied, so that the output head is a parameter of its own and shows up among the names.
    untied["tie_word_embeddings"] = false;
    auto model = testing::fixtureModel<ApertusConfiguration, ApertusModel>(testing::apertusFixture(untied));
    const auto params = model->flattened();
    // The query and key norms span one head, 128 / 4 = 32 values, not the whole hidden size.
    EXPECT_EQ(params.at("model.layers.1.self_attn.q_norm.weight").shape(), tensor::Shape({32}));
    EXPECT_EQ(params.at("model.layers.1.self_attn.k_norm.weight").shape(), tensor::Shape({32}));
    EXPECT_TRUE(params.contains("model.layers.0.attention_layernorm.weight"));
    EXPECT_TRUE(params.contains("model.layers.0.feedforward_layernorm.weight"));
    EXPECT_FALSE(params.contains("model.layers.0.mlp.gate_proj.weight"));
    EXPECT_TRUE(params.contains("lm_head.weight"));
    // The activation's parameters are the checkpoint's, per layer.
    EXPECT_NEAR(params.at("model.layers.1.mlp.act_fn.alpha_p").item<float>(), 0.85f, 1e-6f);
    // The 0.85 just read differs from the constructor's 0.55, so it can only come from loading;
    // eps must also stay a scalar without axes.
    EXPECT_EQ(params.at("model.layers.1.mlp.act_fn.eps").shape(), tensor::Shape({}));

    runtime::WeightMap weights;
    weights.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({4}));
    weights.emplace("lm_head.weight", tensor::zeros({4, 4}));
    // sanitize goes by key names here, so small zero arrays are enough and their shapes need not
    // fit the model.
    const auto cleaned = ApertusModel(decode(requiredKeys())).sanitize(weights);
    EXPECT_FALSE(cleaned.contains("model.layers.0.self_attn.rotary_emb.inv_freq"));
    EXPECT_TRUE(cleaned.contains("lm_head.weight"));  // kept although tied

    auto tied = testing::fixtureModel<ApertusConfiguration, ApertusModel>(testing::apertusFixture(apertusConfig()));
    EXPECT_EQ(tied->lmHead, nullptr);
    // The quantized-cache variant is switched off because this model refuses such a cache, as the
    // next test shows.
    testing::expectConsistent(*tied, kPrompt, kOther, {.quantizedCache = false});

    // 4-bit weights: the same logits as the float model holding the dequantized values.
    auto f = testing::apertusFixture(untied);
    f.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = testing::fixtureModel<ApertusConfiguration, ApertusModel>(f);
    auto reference = testing::fixtureModel<ApertusConfiguration, ApertusModel>(testing::apertusFixture(untied));
    // The reference takes over the values that the 4-bit weights decode to. Rounding of the
    // weights then affects both models alike, and what remains is the difference between quantized
    // and float arithmetic.
    reference->update(brevon::testing::dequantizedFixtureWeights(f));
    const auto b = (*reference)(testing::tokenRow(kPrompt), {});
    // The allowed error is a share of the spread of the logits, so it does not depend on their
    // scale.
    EXPECT_LE(testing::maxDifference((*quantized)(testing::tokenRow(kPrompt), {}), b),
              testing::fourBitShare() * testing::spreadOf(b));
}

TEST(ApertusModel, QuantizedCacheEndsTheGenerationAndTheModelGoesOn) {
    auto model = testing::fixtureModel<ApertusConfiguration, ApertusModel>(testing::apertusFixture(apertusConfig()));
    // One cache per layer, and the configuration has two.
    runtime::KVCacheList cache = {std::make_shared<runtime::KVCacheSimple>(),
                                  std::make_shared<runtime::KVCacheSimple>()};
    (*model)(testing::tokenRow({1, 2, 3}), cache);
    // Three tokens are cached before the conversion, so the next call meets a cache that changed
    // kind in the middle of a sequence. The group size of 32 matches the head width.
    runtime::maybeQuantizeKVCache(cache, 8, 32, 0);
    try {
        (*model)(testing::tokenRow({4}), cache);
        // Reached only if the call above returns normally.
        ADD_FAILURE() << "ran on a quantized cache";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorKind(), ErrorKind::invalidInput);
        EXPECT_EQ(std::string(e.what()), "apertus does not support a quantized key/value cache");
    }

    // Through the generation loop: asking for key/value quantization ends that generation with the error,
    // and the next generation on the same model answers.
    const auto prompt = tensor::Array(kPrompt, {static_cast<int>(kPrompt.size())}, tensor::int32);
    runtime::GenerateParameters quantizing;
    quantizing.maxTokens = 3;
    quantizing.temperature = 0;
    quantizing.kvBits = 8;
    quantizing.kvGroupSize = 32;
    // The iterator is built inside the block because the error may come from the constructor's
    // prompt processing or from a later next().
    EXPECT_THROW(
        {
            generation::TokenIterator iterator(prompt, model, std::nullopt, quantizing);
            while (iterator.next()) {
            }
        },
        Error);
    // Differs from the failing run in kvBits alone, so success here shows that the model itself
    // was not damaged by the error.
    runtime::GenerateParameters plain = quantizing;
    plain.kvBits.reset();
    generation::TokenIterator iterator(prompt, model, std::nullopt, plain);
    int tokens = 0;
    while (iterator.next()) ++tokens;
    EXPECT_EQ(tokens, 3);
}

TEST(ApertusModel, MessageGeneratorFollowsWhatTheTemplateAccepts) {
    // A word-level vocabulary is enough: the probe only renders the template.
    const auto tokenizerJson = Json::parse(
        R"({"model": {"type": "WordLevel", "vocab": {"x": 0, "<unk>": 1}, "unk_token": "<unk>"}, "added_tokens": []})");
    // Builds a tokenizer from the same vocabulary with the given chat template, so the template is
    // the one thing that varies.
    const auto withTemplate = [&](const std::string& source) {
        return std::make_shared<const generation::testing::LibraryTokenizer>(
            tokenizers::Tokenizer::fromJson(tokenizerJson, nullptr, source));
    };
    // Raises as soon as a system message is rendered, which must lead the model to the generator
    // without system messages.
    const std::string refusing =
        "{% for m in messages %}{% if m['role'] == 'system' %}{{ raise_exception('System role not supported') }}"
        "{% endif %}{{ m['content'] }}{% endfor %}";
    // Renders whatever role it is given, so the default generator is expected; each cast gives
    // null for the other class.
    const std::string accepting = "{% for m in messages %}{{ m['role'] }}: {{ m['content'] }}\n{% endfor %}";
    ApertusModel model(decode(requiredKeys()));
    EXPECT_NE(std::dynamic_pointer_cast<const generation::NoSystemMessageGenerator>(
                  model.messageGenerator(withTemplate(refusing))),
              nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<const generation::DefaultMessageGenerator>(
                  model.messageGenerator(withTemplate(accepting))),
              nullptr);
}

}  // namespace
}  // namespace brevon::architectures
