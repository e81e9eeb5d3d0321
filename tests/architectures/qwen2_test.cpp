/*
 * Checks Qwen2, a Llama-like model with biases on query, key and value but not on the output
 * projection. Configs go through decode; qwen2Fixture adapts the Llama fixture by turning biases
 * on and adding a head when the config is untied. The tests cover defaults and rotary scaling
 * first, then which checkpoints load or are refused, and last the consistency of the model.
 */
#include "architectures/qwen2.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

Json qwen2Config() {
    return Json{{"model_type", "qwen2"},   {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-6},    {"vocab_size", 128}};
}

ModelFixture qwen2Fixture(Json config) {
    // Has to be read before the config is moved into the fixture on the next line.
    const bool tied = config.value("tie_word_embeddings", false);
    ModelFixture f = testing::llamaFixture(std::move(config), true);
    // A tied config gets no head weight here; the test for a stored but unused head adds one
    // itself.
    return tied ? f : testing::withHead(std::move(f));
}

Qwen2Configuration decode(const Json& j) { return loading::decodeDocument<Qwen2Configuration>(j); }

TEST(Qwen2Configuration, RequiredKeysDefaultsAndRotaryScale) {
    Json noKV = qwen2Config();
    noKV.erase("num_key_value_heads");
    EXPECT_TRUE(testing::failsWithMissingKey<Qwen2Configuration>(noKV, "num_key_value_heads"));

    const auto c = decode(qwen2Config());
    // The default base is 1000000, not the 10000 found in many other models.
    EXPECT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_NE(Qwen2Model(c).lmHead, nullptr);
    EXPECT_EQ(decode(c.toJson()).toJson(), c.toJson());

    struct Case {
        const char* scaling;
        float scale;
    };
    // The scale is 1 / factor only for "type" equal to "linear" with a factor present, so 4.0 and
    // the integer 4 both give 0.25. A type under "rope_type", another type or a missing factor
    // leaves it at 1.
    const Case cases[] = {{R"({"type": "linear", "factor": 4.0})", 0.25f},
                          {R"({"type": "linear", "factor": 4})", 0.25f},
                          {R"({"rope_type": "linear", "factor": 4.0})", 1.0f},
                          {R"({"type": "yarn", "factor": 4.0})", 1.0f},
                          {R"({"type": "linear"})", 1.0f}};
    for (const auto& k : cases) {
        Json j = qwen2Config();
        j["rope_scaling"] = Json::parse(k.scaling);
        EXPECT_EQ(decode(j).ropeScale(), k.scale) << k.scaling;
    }
    Json badFactor = qwen2Config();
    // A factor of the wrong type is refused, unlike a missing one, which falls back to a scale of
    // 1.
    badFactor["rope_scaling"] = {{"type", "linear"}, {"factor", "two"}};
    auto failure = testing::decodingFailure<Qwen2Configuration>(badFactor);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->description(), "ropeScaling.factor must be a float");
}

TEST(Qwen2Model, CheckpointKeysBiasesAndTiedHead) {
    auto untied = testing::fixtureModel<Qwen2Configuration, Qwen2Model>(qwen2Fixture(qwen2Config()));
    EXPECT_TRUE(untied->flattened().contains("model.layers.1.self_attn.v_proj.bias"));
    // The output projection stays without a bias, so a checkpoint is not expected to have one.
    EXPECT_FALSE(untied->flattened().contains("model.layers.1.self_attn.o_proj.bias"));

    // A tied checkpoint that still stores "lm_head.weight" loads: sanitize drops it.
    Json tied = qwen2Config();
    tied["tie_word_embeddings"] = true;
    auto model = testing::fixtureModel<Qwen2Configuration, Qwen2Model>(testing::withHead(qwen2Fixture(tied)));
    EXPECT_EQ(model->lmHead, nullptr);

    // The q/k/v biases are always there: a checkpoint without one is refused.
    ModelFixture noBias = qwen2Fixture(qwen2Config());
    // Only the query bias of layer 0 goes, so a single missing entry is enough to make loading
    // throw.
    std::erase_if(noBias.weights.entries,
                  [](const auto& e) { return e.key == "model.layers.0.self_attn.q_proj.bias"; });
    EXPECT_THROW((testing::fixtureModel<Qwen2Configuration, Qwen2Model>(noBias)), tensor::nn::ModuleError);
}

TEST(Qwen2Model, ConsistentAcrossCachesBatchesAndCopies) {
    Json config = qwen2Config();
    // The factor halves the positions to a scale of 0.5, so the consistency check also covers
    // scaled rotation with cached offsets.
    config["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
    auto model = testing::fixtureModel<Qwen2Configuration, Qwen2Model>(qwen2Fixture(config));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
