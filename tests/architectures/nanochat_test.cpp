/*
 * Tests the NanoChat configuration, its rotary attention and the whole model. JSON built by
 * nanoConfig goes through decode straight into a type under test, or through a fixture that yields
 * a model with weights. Configuration tests change one key at a time and look for its name in the
 * error, the attention test compares against hand-computed angles, and the model's logits are
 * compared with its own backbone and head run separately.
 */
#include "architectures/nanochat.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tensor/fast.h"
#include "tensor/nn/linear.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

Json nanoConfig() {
    return Json{{"hidden_size", 128},       {"num_hidden_layers", 2},  {"num_attention_heads", 4},
                {"num_key_value_heads", 2}, {"vocab_size", 128},       {"max_position_embeddings", 2048},
                {"intermediate_size", 256}, {"model_type", "nanochat"}};
}

NanoChatConfiguration decode(const Json& j) { return loading::decodeDocument<NanoChatConfiguration>(j); }

TEST(NanoChatConfiguration, EightKeyMinimumDefaultsAndLimits) {
    // Only the required keys.
    const Json minimal = {{"hidden_size", 128}, {"num_hidden_layers", 2},       {"num_attention_heads", 4},
                          {"vocab_size", 128},  {"max_position_embeddings", 8}, {"intermediate_size", 256}};
    const auto c = decode(minimal);
    EXPECT_EQ(c.modelType, "nanochat");
    // With no num_key_value_heads the count falls back to num_attention_heads.
    EXPECT_EQ(c.kvHeads, 4);
    EXPECT_EQ(c.ropeTheta, 10000.0f);
    EXPECT_EQ(c.rmsNormEps, 1e-5f);
    EXPECT_EQ(c.logitsSoftcap, 15.0f);
    // Six keys went in and eleven come out, because the filled-in defaults are encoded too.
    EXPECT_EQ(c.toJson().size(), 11u);
    EXPECT_EQ(NanoChatModel(c).kvHeads(), std::vector<int>(2, 4));
    for (const char* key : {"hidden_size", "num_hidden_layers", "num_attention_heads", "vocab_size",
                            "max_position_embeddings", "intermediate_size"}) {
        Json j = minimal;
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<NanoChatConfiguration>(j, key)) << key;
    }
    // Each entry breaks one rule of a valid configuration, and the message must name that key. 3
    // key-value heads are refused beside 4 attention heads, which they do not divide.
    const std::pair<const char*, Json> limits[] = {{"vocab_size", 0},          {"num_hidden_layers", -1},
                                                   {"num_attention_heads", 0}, {"hidden_size", 12},
                                                   {"rope_theta", 0.0},        {"num_key_value_heads", 3}};
    for (const auto& [key, value] : limits) {
        Json j = nanoConfig();
        if (std::string(key) == "hidden_size") j["num_attention_heads"] = 4;  // head width 3, odd
        j[key] = value;
        const auto failure = testing::decodingFailure<NanoChatConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
}

TEST(NanoChatAttention, NegatedFrequenciesTurnThePairsBackwardsAndNormsFollow) {
    // The magnitudes are 10000^(2i/4), so 1 and 100, with the sign flipped. The position is
    // divided by them, so position 1 gives the angles -1 and -0.01.
    const auto freqs = nanoChatRopeFreqs(4, 10000).toVector<float>();
    ASSERT_EQ(freqs.size(), 2u);
    EXPECT_EQ(freqs[0], -1.0f);
    EXPECT_NEAR(freqs[1], -100.0f, 1e-4f);
    // d = 4: one query head, at position 1, pairs (0, 2) and (1, 3) set to (1, 0).
    Json j = nanoConfig();
    j.update({{"hidden_size", 4}, {"num_attention_heads", 1}, {"num_key_value_heads", 1}});
    NanoChatAttention attention(decode(j));
    const tensor::Array x = tensor::Array({1.0f, 1.0f, 0.0f, 0.0f}, {1, 1, 1, 4});
    // With traditional off, feature i pairs with i + 2, and a pair (1, 0) becomes (cos, sin) of
    // its angle. The base stays empty because the frequencies are passed in.
    const auto rotated = tensor::fast::rope(x, 4, false, std::nullopt, 1.0f, 1, attention._ropeFreqs).toVector<float>();
    EXPECT_NEAR(rotated[0], std::cos(-1.0f), 1e-6f);
    EXPECT_NEAR(rotated[2], std::sin(-1.0f), 1e-6f);
    EXPECT_NEAR(rotated[1], std::cos(-0.01f), 1e-6f);
    EXPECT_NEAR(rotated[3], std::sin(-0.01f), 1e-6f);

    // After rotation and norm, each head vector has RMS ≈ 1.
    const tensor::Array q = tensor::random::normal({1, 2, 5, 32}) * tensor::Array(7.0f);
    // The input was scaled by 7, a mean square near 49, so a result near 1 has to come from the
    // norm.
    const auto normed = tensor::mean(attention.rotateAndNorm(q, 3) * attention.rotateAndNorm(q, 3), -1);
    for (float v : normed.toVector<float>()) EXPECT_NEAR(v, 1.0f, 1e-3f);
    // The table is derived from the configuration, so it is not listed as a parameter.
    EXPECT_FALSE(attention.flattened().contains("_ropeFreqs"));
}

TEST(NanoChatModel, SoftCapNamesAndConsistency) {
    auto model = testing::fixtureModel<NanoChatConfiguration, NanoChatModel>(testing::nanoChatFixture(nanoConfig()));
    EXPECT_TRUE(model->flattened().contains("transformer.h.1.attn.c_q.weight"));
    EXPECT_FALSE(model->flattened().contains("transformer.norm.weight"));
    // A crafted head: large logits come out within ±15 as 15·tanh(z/15).
    auto& head = static_cast<tensor::nn::Linear&>(*model->lmHead);
    head.weight = head.weight * tensor::Array(400.0f);
    const tensor::Array h = (*model->model())(testing::tokenRow({1, 2, 3}), {});
    const tensor::Array raw = (*model->lmHead)(h);
    const tensor::Array capped = (*model)(testing::tokenRow({1, 2, 3}), {});
    const auto r = testing::floats(raw), c = testing::floats(capped);
    float largest = 0;
    for (size_t i = 0; i < r.size(); ++i) {
        largest = std::max(largest, std::abs(r[i]));
        EXPECT_LE(std::abs(c[i]), 15.0f);
        // For example, a raw logit of 30 gives 15·tanh(2) ≈ 14.46.
        EXPECT_NEAR(c[i], 15.0f * std::tanh(r[i] / 15.0f), 1e-3f);
    }
    // Shows that the cap had something to do: at least one raw logit lies beyond 15.
    EXPECT_GT(largest, 15.0f);

    Json off = nanoConfig();
    // Zero turns the cap off instead of squeezing the logits to zero, so the output equals the
    // head's exactly.
    off["logits_softcap"] = 0.0;
    auto uncapped = testing::fixtureModel<NanoChatConfiguration, NanoChatModel>(testing::nanoChatFixture(off));
    const tensor::Array hu = (*uncapped->model())(testing::tokenRow({1, 2, 3}), {});
    EXPECT_EQ(testing::maxDifference((*uncapped)(testing::tokenRow({1, 2, 3}), {}), (*uncapped->lmHead)(hu)), 0.0f);

    // A new model is loaded because the first one's head was multiplied by 400 in place.
    auto fresh = testing::fixtureModel<NanoChatConfiguration, NanoChatModel>(testing::nanoChatFixture(nanoConfig()));
    testing::expectConsistent(*fresh, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
