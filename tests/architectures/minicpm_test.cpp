/*
 * Checks the scaling factors that set MiniCPM apart: on the embeddings, on the residual branches
 * and on the hidden states before the head. The configuration test works on decoded JSON alone,
 * while the model tests load fixtures and compare the outputs with values recomputed from the
 * model's own parts.
 */
#include "architectures/minicpm.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
using testing::ModelFixture;

// num_key_value_heads and dim_model_base are left out on purpose, so that decoding must fall back
// to the 4 attention heads and the hidden size 128.
Json miniCPMConfig() {
    return Json{
        {"model_type", "minicpm"},  {"hidden_size", 128},   {"num_hidden_layers", 2}, {"intermediate_size", 96},
        {"num_attention_heads", 4}, {"rms_norm_eps", 1e-5}, {"vocab_size", 128},      {"max_position_embeddings", 256}};
}

MiniCPMConfiguration decode(const Json& j) { return loading::decodeDocument<MiniCPMConfiguration>(j); }

TEST(MiniCPMConfiguration, DefaultsAndScales) {
    const auto c = decode(miniCPMConfig());
    EXPECT_EQ(c.kvHeads, 4);
    EXPECT_EQ(c.dimModelBase, 128);
    EXPECT_EQ(c.scaleEmb, 1.0f);
    EXPECT_FLOAT_EQ(c.residualScale(), 1.0f / std::sqrt(2.0f));  // scaled even without scale_depth
    Json deep = miniCPMConfig();
    // With 40 layers the scale is 1.4 / sqrt(40), about 0.2214. The literal below guards against
    // the same mistake in both the code and the formula.
    deep.update({{"num_hidden_layers", 40}, {"scale_depth", 1.4}});
    EXPECT_FLOAT_EQ(decode(deep).residualScale(), 1.4f / std::sqrt(40.0f));
    EXPECT_NEAR(decode(deep).residualScale(), 0.2214f, 1e-4f);
    Json zeroBase = miniCPMConfig();
    // The base divides the hidden size, so zero has to be refused while decoding.
    zeroBase["dim_model_base"] = 0;
    EXPECT_TRUE(testing::decodingFailure<MiniCPMConfiguration>(zeroBase));
}

TEST(MiniCPMModel, HiddenStatesDividedBeforeTheHeadAndEmbeddingsScaled) {
    // hidden 2304 over base 256 divides by 9; checked on a small model with the same ratio (72 / 8).
    Json config = miniCPMConfig();
    config.update({{"hidden_size", 72},
                   {"num_attention_heads", 2},
                   {"dim_model_base", 8},
                   {"scale_emb", 12.0},
                   {"tie_word_embeddings", true}});
    ModelFixture f = testing::withHead(testing::llamaFixture(config));  // a stray tied head is dropped
    auto model = testing::fixtureModel<MiniCPMConfiguration, MiniCPMModel>(f);
    EXPECT_EQ(model->lmHead, nullptr);
    const auto tokens = testing::tokenRow({1, 50, 99});
    const tensor::Array hidden = (*model->model())(tokens, {});
    // The logits are rebuilt by hand: 72 / 8 = 9 divides the hidden states, then the embedding
    // matrix serves as the head because the model is tied.
    const tensor::Array expected = model->model()->embedTokens->asLinear(hidden / 9.0f);
    EXPECT_LE(testing::maxDifference((*model)(tokens, {}), expected), 1e-5f * testing::spreadOf(expected));
    EXPECT_LE(testing::maxDifference(model->model()->embed(tokens), (*model->model()->embedTokens)(tokens)*12.0f),
              1e-5f);
}

TEST(MiniCPMModel, CheckpointKeysAndConsistency) {
    auto model = testing::fixtureModel<MiniCPMConfiguration, MiniCPMModel>(
        testing::withHead(testing::llamaFixture(miniCPMConfig())));
    EXPECT_NE(model->lmHead, nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
