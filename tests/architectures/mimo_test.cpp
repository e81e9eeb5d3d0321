/*
 * Checks how MiMoModel decodes its configuration, cleans a checkpoint and keeps its outputs
 * consistent, on a tiny two-layer model. The tests start from the JSON of mimoConfig, alter it
 * where needed, and either decode it directly or turn it into a fixture that is loaded like a
 * checkpoint.
 */
#include "architectures/mimo.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

Json mimoConfig() {
    return Json{{"model_type", "mimo"},    {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-6},    {"vocab_size", 128}};
}

ModelFixture mimoFixture(Json config) {
    // The flag is read before config is moved into llamaFixture, because a moved-from object could
    // no longer answer. An absent key counts as untied, so a head is then added.
    const bool tied = config.value("tie_word_embeddings", false);
    ModelFixture f = testing::llamaFixture(std::move(config), true);
    return tied ? f : testing::withHead(std::move(f));
}

TEST(MiMoConfiguration, RequiredKeysAndDefaults) {
    Json noKV = mimoConfig();
    noKV.erase("num_key_value_heads");
    EXPECT_TRUE(testing::failsWithMissingKey<MiMoConfiguration>(noKV, "num_key_value_heads"));
    const auto c = loading::decodeDocument<MiMoConfiguration>(mimoConfig());
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    EXPECT_EQ(c.numNextnPredictLayers, 2);
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_FALSE(c.tieWordEmbeddings);
}

TEST(MiMoModel, SanitizeDropsPredictionLayersOnlyAtTheTopAndATiedHead) {
    Json tied = mimoConfig();
    tied["tie_word_embeddings"] = true;
    // mimoFixture leaves the head out for a tied configuration, so withHead puts one in on
    // purpose. The load can succeed only if sanitize removes it together with the mtp_layers and
    // inv_freq entries.
    ModelFixture f = testing::withHead(mimoFixture(tied));
    f.weights.linear("model.mtp_layers.0.mlp.gate_proj", 96, 128)
        .tensor("model.layers.0.self_attn.rotary_emb.inv_freq", {16});
    auto model = testing::fixtureModel<MiMoConfiguration, MiMoModel>(f);
    EXPECT_EQ(model->lmHead, nullptr);

    // "mtp_layers" further in is not a prediction layer: it stays and the load refuses it.
    ModelFixture stray = mimoFixture(mimoConfig());
    stray.weights.linear("model.layers.0.mtp_layers.gate_proj", 96, 128);
    EXPECT_THROW((testing::fixtureModel<MiMoConfiguration, MiMoModel>(stray)), tensor::nn::ModuleError);
}

TEST(MiMoModel, ConsistentAcrossCachesBatchesAndCopies) {
    auto model = testing::fixtureModel<MiMoConfiguration, MiMoModel>(mimoFixture(mimoConfig()));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
