/*
 * Checks a decoder whose rotary base depends on how far a sequence has run and whose queries, keys
 * and values come from one grouped matrix. The configuration tests come first, since the later
 * tests build their layers from decoded JSON. Rotation and attention are then compared with plain
 * reference versions given the same inputs and weights. The last test loads whole models from
 * generated checkpoints, with and without a separate output head.
 */
#include "architectures/internlm2.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/fast.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Heads are 128 / 4 = 32 wide, and two query heads share each key/value head. The trained length
// of 16 is short, so a test that must stay within it either uses few tokens or raises it.
Json internConfig() {
    return Json{{"model_type", "internlm2"}, {"hidden_size", 128},       {"num_hidden_layers", 2},
                {"intermediate_size", 96},   {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},      {"vocab_size", 128},        {"max_position_embeddings", 16}};
}

InternLM2Configuration decode(const Json& j) { return loading::decodeDocument<InternLM2Configuration>(j); }

TEST(InternLM2Configuration, RopeScalingChecksAndScale) {
    struct Case {
        Json scaling;
        const char* message;  // nullptr: accepted
        float scale;
    };
    // A linear factor becomes its inverse, so 4 gives 0.25, while a dynamic one leaves the scale
    // at 1. A missing key is reported as such even when the other key is valid, and a type that
    // isn't a string gets the same message as an unknown name. The scale of a rejected case is not
    // read.
    const Case cases[] = {
        {Json{{"type", "yarn"}, {"factor", 2.0}}, "rope_scaling 'type' currently only supports 'linear' or 'dynamic'",
         0},
        {Json{{"factor", 2.0}}, R"(rope_scaling must contain keys ["factor", "type"])", 0},
        {Json{{"type", "linear"}}, R"(rope_scaling must contain keys ["factor", "type"])", 0},
        {Json{{"type", 3}, {"factor", 2.0}}, "rope_scaling 'type' currently only supports 'linear' or 'dynamic'", 0},
        {Json{{"type", "linear"}, {"factor", "x"}}, "ropeScaling.factor must be a float", 0},
        {Json{{"type", "linear"}, {"factor", 4}}, nullptr, 0.25f},
        {Json{{"type", "dynamic"}, {"factor", 2.0}}, nullptr, 1.0f},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.scaling.dump());
        Json j = internConfig();
        j["rope_scaling"] = k.scaling;
        auto failure = testing::decodingFailure<InternLM2Configuration>(j);
        if (k.message) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->description(), k.message);
            EXPECT_EQ(failure->kind(), loading::DecodingError::Kind::dataCorrupted);
        } else {
            ASSERT_FALSE(failure);
            EXPECT_EQ(decode(j).ropeScale(), k.scale);
        }
    }
    Json noMax = internConfig();
    noMax.erase("max_position_embeddings");
    EXPECT_TRUE(testing::failsWithMissingKey<InternLM2Configuration>(noMax, "max_position_embeddings"));
    Json noKV = internConfig();
    noKV.erase("num_key_value_heads");
    Internlm2Attention attention(decode(noKV));
    // Without the key, the key/value heads default to the 4 query heads, so each group has one
    // query head. The matrix then needs (4 + 4 + 4) · 32 = 384 rows.
    EXPECT_EQ(attention.kvGroups, 1);
    EXPECT_EQ(attention.flattened().at("wqkv.weight").shape(), tensor::Shape({384, 128}));
    EXPECT_TRUE(attention.flattened().contains("wo.bias"));
}

TEST(Internlm2DynamicNTKScalingRoPE, BaseGrowsPastTheTrainedLengthAndQueriesAndKeysShareIt) {
    Internlm2DynamicNTKScalingRoPE rope(64, 4096, false, 10000.0f, 1.0f);
    EXPECT_EQ(rope.base(4096), 10000.0f);
    // The ratio of the new length to the trained one is raised to dims / (dims − 2). One position
    // too many moves the base only from 10000 to about 10002.5.
    EXPECT_FLOAT_EQ(rope.base(4097), 10000.0f * std::pow(4097.0f / 4096.0f, 64.0f / 62.0f));
    EXPECT_GT(rope.base(4097), 10000.0f);
    // One new token after 4095 cached positions keeps the base; after 4096 it takes the enlarged one.
    const tensor::Array x = tensor::random::normal({1, 2, 1, 64});
    EXPECT_EQ(testing::maxDifference(rope(x, 4095), tensor::fast::rope(x, 64, false, 10000.0f, 1.0f, 4095)), 0.0f);
    EXPECT_EQ(testing::maxDifference(rope(x, 4096), tensor::fast::rope(x, 64, false, rope.base(4097), 1.0f, 4096)),
              0.0f);
    // Shows that the small change of base is visible in the output; otherwise the equality above
    // would hold for either base.
    EXPECT_GT(testing::maxDifference(rope(x, 4096), tensor::fast::rope(x, 64, false, 10000.0f, 1.0f, 4096)), 0.0f);
}

TEST(Internlm2Attention, GroupedLayoutMatchesSeparateProjections) {
    Json j = internConfig();
    // Both layers below receive weight matrices only, so neither may expect a bias.
    j["bias"] = false;
    const auto c = decode(j);
    Internlm2Attention attention(c);
    // Separate q [4 heads], k and v [2 heads], each head 32 wide; the grouped rows per key/value head g:
    // its 2 query heads, its key, its value.
    const tensor::Array q = tensor::random::normal({128, 128}) * 0.05f;
    const tensor::Array k = tensor::random::normal({64, 128}) * 0.05f;
    const tensor::Array v = tensor::random::normal({64, 128}) * 0.05f;
    const tensor::Array o = tensor::random::normal({128, 128}) * 0.05f;
    const auto rows = [](const tensor::Array& w, int from, int to) { return tensor::slice(w, {from, 0}, {to, 128}); };
    std::vector<tensor::Array> grouped;
    // For g = 1 this takes query rows 64–127, then key rows 32–63, then value rows 32–63. Both
    // groups together make 2 · 128 = 256 rows, and another order within a group would hand query
    // rows to the keys or values.
    for (int g = 0; g < 2; ++g) {
        grouped.push_back(rows(q, g * 64, g * 64 + 64));
        grouped.push_back(rows(k, g * 32, g * 32 + 32));
        grouped.push_back(rows(v, g * 32, g * 32 + 32));
    }
    attention.update(tensor::nn::ArrayMap{{"wqkv.weight", tensor::concatenate(grouped, 0)}, {"wo.weight", o}},
                     tensor::nn::VerifyUpdate::all);
    AttentionShape s;
    s.hiddenSize = 128;
    s.heads = 4;
    s.kvHeads = 2;
    s.headDim = 32;
    s.scale = attention.scale;
    // A fixed base of 10000 is a fair reference because the 5 tokens used here stay within the
    // trained length of 16.
    DenseAttention reference(s, std::make_shared<tensor::nn::RoPE>(32, false, 10000.0f, 1.0f));
    reference.update(
        tensor::nn::ArrayMap{{"q_proj.weight", q}, {"k_proj.weight", k}, {"v_proj.weight", v}, {"o_proj.weight", o}},
        tensor::nn::VerifyUpdate::all);
    const tensor::Array x = tensor::random::normal({1, 5, 128});
    const auto mask = runtime::AttentionMaskMode::causal();
    EXPECT_LE(testing::maxDifference(attention(x, mask, nullptr), reference(x, mask, nullptr)), 1e-5f);
}

TEST(InternLM2Model, CheckpointKeysSanitizeAndConsistency) {
    // Within the trained length: past it the base depends on each call's extent, so a whole prompt and the
    // same prompt in pieces differ by design.
    Json config = internConfig();
    config["max_position_embeddings"] = 64;
    auto fixture = testing::internLM2Fixture(config);
    // The checkpoint also carries a rotary frequency tensor, with 32 / 2 = 16 entries for a head
    // width of 32, and the model must still load.
    fixture.weights.tensor("model.layers.0.attention.rope.inv_freq", {16});
    auto model = testing::fixtureModel<InternLM2Configuration, InternLM2Model>(fixture);
    EXPECT_NE(model->output(), nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    Json tied = internConfig();
    tied["tie_word_embeddings"] = true;
    auto stray = testing::internLM2Fixture(tied);
    // A tied model has no output layer to receive this tensor, so loading must fail instead of
    // ignoring it.
    stray.weights.linear("output", 128, 128);
    EXPECT_THROW((testing::fixtureModel<InternLM2Configuration, InternLM2Model>(stray)), tensor::nn::ModuleError);
}

}  // namespace
}  // namespace brevon::architectures
