/*
 * Checks OpenELM, whose layers differ in head count and feed-forward width. The configuration
 * derives both from multipliers that grow with depth and rounds the widths to a divisor, so the
 * first test works through the arithmetic with fixed numbers. The second builds models from
 * fixtures, with the optional parts switched off and then with the defaults.
 */
#include "architectures/openelm.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json openELMConfig() {
    return Json{{"model_type", "openelm"}, {"head_dim", 32},    {"num_transformer_layers", 2},
                {"model_dim", 128},        {"vocab_size", 128}, {"ffn_dim_divisor", 32}};
}

OpenElmConfiguration decode(const Json& j) { return loading::decodeDocument<OpenElmConfiguration>(j); }

TEST(OpenElmConfiguration, MakeDivisibleAndPerLayerWidths) {
    EXPECT_EQ(makeDivisible(678.4f, 256), 768);
    // 256 is the nearest multiple of 256 to 380 but falls far short of it, so the result steps up
    // to 512. Above, 678.4 simply goes to its nearest multiple, 768.
    EXPECT_EQ(makeDivisible(380.0f, 256), 512);

    Json j = openELMConfig();
    j.update({{"model_dim", 1280}, {"head_dim", 64}, {"num_transformer_layers", 16}, {"ffn_dim_divisor", 256}});
    const auto c = decode(j);
    // Sixteen values have 15 steps of 0.5 / 15 = 0.0333 between them, each value rounded to two
    // decimals: 0.5333 becomes 0.53 and 0.5667 becomes 0.57.
    EXPECT_EQ(OpenElmConfiguration::multiplierRange(0.5f, 1.0f, 16),
              std::vector<float>({0.5f, 0.53f, 0.57f, 0.6f, 0.63f, 0.67f, 0.7f, 0.73f, 0.77f, 0.8f, 0.83f, 0.87f, 0.9f,
                                  0.93f, 0.97f, 1.0f}));
    // Five layers of 12 heads, seven of 16 and four of 20 make up the 16 layers. Key/value heads
    // are a quarter of the query heads throughout.
    std::vector<int> heads(5, 12), kv(5, 3);
    heads.insert(heads.end(), 7, 16);
    kv.insert(kv.end(), 7, 4);
    heads.insert(heads.end(), 4, 20);
    kv.insert(kv.end(), 4, 5);
    EXPECT_EQ(c.numQueryHeads, heads);
    EXPECT_EQ(c.kvHeads, kv);
    // Half of 1280 is 640, which goes up to 768 as a multiple of 256. The last layer has 4 * 1280
    // = 5120, already a multiple.
    EXPECT_EQ(c.ffnWidth(0), 768);
    EXPECT_EQ(c.ffnWidth(15), 5120);
    OpenELMModel model(c);
    EXPECT_EQ(model.kvHeads(), kv);
    EXPECT_EQ(model.newCache(std::nullopt).size(), 16u);

    // "ffn_multipliers" in config.json is never read.
    for (const Json& multipliers : {Json({1.0, 2.0}), Json({0.5, 4.0})}) {
        Json with = j;
        with["ffn_multipliers"] = multipliers;
        EXPECT_EQ(decode(with).ffnMultipliers, c.ffnMultipliers);
    }
    Json one = openELMConfig();
    // One layer leaves no step between a first and a last value, so the range is just its lower
    // bound.
    one["num_transformer_layers"] = 1;
    EXPECT_EQ(decode(one).ffnMultipliers, std::vector<float>({0.5f}));
    EXPECT_EQ(decode(one).toJson()["ffn_multipliers"], Json({0.5}));
}

TEST(OpenELMModel, CheckpointKeysOptionalNormsAndConsistency) {
    Json plain = openELMConfig();
    plain.update({{"normalize_qk_projections", false}, {"share_input_output_layers", false}, {"ffn_with_glu", false}});
    auto untied =
        testing::fixtureModel<OpenElmConfiguration, OpenELMModel>(testing::openELMFixture(plain, decode(plain)));
    EXPECT_NE(untied->lmHead, nullptr);
    // With the projection norms off, their weights must be absent from the parameters, or a
    // checkpoint without them could not match.
    EXPECT_FALSE(untied->flattened().contains("transformer.layers.0.attn.q_norm.weight"));

    const auto c = decode(openELMConfig());
    auto model = testing::fixtureModel<OpenElmConfiguration, OpenELMModel>(testing::openELMFixture(openELMConfig(), c));
    EXPECT_EQ(model->lmHead, nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
