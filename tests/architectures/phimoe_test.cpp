/*
 * Checks PhiMoE: which keys its configuration demands, how the rotary scale is chosen, and how
 * expert weights are stacked on loading. Configs go through decode, and ropeScale reads the scale
 * from the first layer of a built model. The loading tests use fixtures with one tensor per expert
 * and compare the model with a second one made from weights that were already stacked. A 4-bit
 * variant is held against the float model at the end.
 */
#include "architectures/phimoe.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// The lengths have a ratio of 131072 / 4096 = 32, which drives the scale checked below. Heads are
// 64 / 2 = 32 wide.
Json phimoeConfig() {
    return Json{{"model_type", "phimoe"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 32},
                {"num_hidden_layers", 2},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"max_position_embeddings", 131072},
                {"original_max_position_embeddings", 4096},
                {"rms_norm_eps", 1e-5},
                {"num_local_experts", 8},
                {"num_experts_per_tok", 2},
                {"rope_theta", 10000.0}};
}

PhiMoEConfiguration decode(const Json& j) { return loading::decodeDocument<PhiMoEConfiguration>(j); }

// Gives NaN when the layer is not the long-context rope. NaN equals nothing and is near nothing,
// so the checks that use this fail instead of reading a null pointer.
float ropeScale(const PhiMoEModel& model) {
    auto rope = std::dynamic_pointer_cast<runtime::SuScaledRoPE>(
        static_cast<const DecoderBlock&>(*model.model()->layers[0]).attention->rope);
    return rope ? rope->scale() : NAN;
}

TEST(PhiMoEConfiguration, EveryKeyButRopeScalingRequired) {
    const Json full = phimoeConfig();
    for (const auto& item : full.items()) {
        // The key is erased from a copy, as the loop is still walking over the original.
        Json j = full;
        j.erase(item.key());
        EXPECT_TRUE(testing::failsWithMissingKey<PhiMoEConfiguration>(j, item.key())) << item.key();
    }
    Json odd = phimoeConfig();
    odd["num_attention_heads"] = 8;
    odd["num_key_value_heads"] = 8;
    // 72 / 8 = 9 is odd, and rotation works on pairs of dimensions.
    odd["hidden_size"] = 72;  // head width 9
    EXPECT_TRUE(testing::decodingFailure<PhiMoEConfiguration>(odd));
    Json longFactor = phimoeConfig();
    // Three factors do not fit the 32 / 2 = 16 rotated pairs. A list with a single factor is
    // accepted, as the scale test below shows.
    longFactor["rope_scaling"] = {{"long_factor", {1.0, 2.0, 3.0}}};
    EXPECT_TRUE(testing::decodingFailure<PhiMoEConfiguration>(longFactor));
}

TEST(PhiMoEModel, RotaryMagnitudeFromTheLengthRatioOrLongMscale) {
    // Worked out: ln 32 / ln 4096 = 5 / 12, and the square root of 1.41667 is about 1.1902.
    EXPECT_NEAR(ropeScale(PhiMoEModel(decode(phimoeConfig()))), std::sqrt(1 + std::log(32.0) / std::log(4096.0)), 1e-6);
    EXPECT_NEAR(ropeScale(PhiMoEModel(decode(phimoeConfig()))), 1.1902f, 1e-4f);
    Json shorter = phimoeConfig();
    // A maximum below the original length is no extension, so the formula is skipped and the scale
    // is 1.
    shorter["max_position_embeddings"] = 2048;
    EXPECT_EQ(ropeScale(PhiMoEModel(decode(shorter))), 1.0f);
    Json mscale = phimoeConfig();
    // An explicit "long_mscale" replaces the formula, which would give 1.1902 for these lengths.
    // The short value of 3.0 must not show up.
    mscale["rope_scaling"] = {{"long_mscale", 1.25}, {"short_mscale", 3.0}, {"long_factor", {2.0}}};
    EXPECT_EQ(ropeScale(PhiMoEModel(decode(mscale))), 1.25f);
}

TEST(PhiMoEModel, RenamedExpertsStackAndTheModelStaysConsistent) {
    auto model = testing::fixtureModel<PhiMoEConfiguration, PhiMoEModel>(
        testing::phimoeFixture(phimoeConfig(), decode(phimoeConfig()), false));
    ASSERT_TRUE(model->lmHead);
    const auto params = model->flattened();
    EXPECT_TRUE(params.contains("lm_head.bias"));
    EXPECT_TRUE(params.contains("model.norm.bias"));
    // Experts come first, then output and input width. The gate maps 64 to 32 and the down
    // projection maps back, so its last two axes are swapped.
    EXPECT_EQ(params.at("model.layers.1.block_sparse_moe.switch_mlp.gate_proj.weight").shape(),
              tensor::Shape({8, 32, 64}));
    EXPECT_EQ(params.at("model.layers.1.block_sparse_moe.switch_mlp.down_proj.weight").shape(),
              tensor::Shape({8, 64, 32}));
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // The stacked checkpoint of the same values passes sanitize unchanged and gives the same logits.
    const auto raw = testing::phimoeFixture(phimoeConfig(), decode(phimoeConfig()), false);
    // The weights are stacked by the first model's sanitize before the second model loads them, so
    // its own sanitize meets the stacked names.
    auto stacked = testing::fixtureModel<PhiMoEConfiguration, PhiMoEModel>(
        testing::rewrittenFixture(raw, [&](runtime::WeightMap w) { return model->sanitize(std::move(w)); }));
    const Array ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_LT(testing::maxDifference((*model)(ids, {}), (*stacked)(ids, {})), 1e-5f);
}

TEST(PhiMoEModel, FourBitExpertsStayCloseToFloat) {
    // Quantized experts have several parts per tensor, so stacking has to work for them as well as
    // for the plain weights.
    testing::expectFourBitCloseToFloat<PhiMoEConfiguration, PhiMoEModel>(
        testing::phimoeFixture(phimoeConfig(), decode(phimoeConfig()), false));
}

}  // namespace
}  // namespace brevon::architectures
