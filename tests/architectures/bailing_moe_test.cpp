/*
 * Checks how a grouped mixture-of-experts configuration is decoded, which parameters the model
 * built from it owns, and whether its logits agree along different cache paths. The tests start
 * from one complete JSON document and change a few keys, so a failure points at those keys. Shape
 * and name checks build the model directly from the decoded configuration, while the logits checks
 * load weights from a generated fixture.
 */
#include "architectures/bailing_moe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using testing::Json;

// The sizes fit together: 64 / 2 heads gives a head size of 32, which the harness's quantized
// cache group size of 32 divides, and 8 experts split evenly into 4 groups. With
// first_k_dense_replace at 1, layer 0 has a plain MLP and experts start at layer 1, which the
// parameter names below rely on.
Json bailingConfig() {
    return Json{{"model_type", "bailing_moe"},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_experts", 8},
                {"num_shared_experts", 1},
                {"norm_topk_prob", true},
                {"num_attention_heads", 2},
                {"num_experts_per_tok", 2},
                {"num_hidden_layers", 3},
                {"num_key_value_heads", 1},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 10000.0},
                {"vocab_size", 128},
                {"first_k_dense_replace", 1},
                {"use_bias", true},
                {"use_qkv_bias", false},
                {"use_qk_norm", true},
                {"tie_word_embeddings", false},
                {"partial_rotary_factor", 0.5},
                {"moe_router_enable_expert_bias", true},
                {"routed_scaling_factor", 2.5},
                {"score_function", "sigmoid"},
                {"n_group", 4},
                {"topk_group", 2}};
}

BailingMoeConfiguration decodeBailing(const Json& j) { return loading::decodeDocument<BailingMoeConfiguration>(j); }

std::shared_ptr<BailingMoeModel> loadBailing(const Json& j) {
    return testing::fixtureModel<BailingMoeConfiguration, BailingMoeModel>(
        testing::bailingMoEFixture(j, decodeBailing(j)));
}

// Both prompts need the same length, since the harness stacks them into one batch, and every id
// must stay below vocab_size 128.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(BailingMoeConfiguration, KeysWidthsAndRefusals) {
    for (const char* key : {"score_function", "moe_router_enable_expert_bias", "use_qkv_bias", "n_group",
                            "num_shared_experts", "partial_rotary_factor"}) {
        // A fresh copy per key keeps the other keys present, so the reported missing key can be no
        // other.
        Json j = bailingConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<BailingMoeConfiguration>(j, key)) << key;
    }
    const auto c = decodeBailing(bailingConfig());
    EXPECT_EQ(decodeBailing(c.toJson()).toJson(), c.toJson());
    EXPECT_FALSE(c.toJson().contains("max_position_embeddings"));

    // 2048 / 16 heads → d = 128; with 4 KV heads the fused projection has 3072 outputs.
    Json wide = bailingConfig();
    wide["hidden_size"] = 2048;
    wide["num_attention_heads"] = 16;
    wide["num_key_value_heads"] = 4;
    wide["num_hidden_layers"] = 1;
    // The rotary part covers half of each head, 128 * 0.5 = 64. The fused projection holds queries
    // for 16 heads and keys and values for 4 each: (16 + 4 + 4) * 128 = 3072 rows.
    const auto wc = decodeBailing(wide);
    EXPECT_EQ(wc.headDim(), 128);
    EXPECT_EQ(wc.rotaryDims(), 64);
    const auto keys = BailingMoeModel(wc).flattened();
    EXPECT_EQ(keys.at("model.layers.0.attention.query_key_value.weight").shape(), (tensor::Shape{3072, 2048}));

    // The router is the sigmoid whatever "score_function" says, with its bias whatever the switch says.
    Json softmax = bailingConfig();
    softmax["score_function"] = "softmax";
    softmax["moe_router_enable_expert_bias"] = false;
    EXPECT_EQ(decodeBailing(softmax).routerOptions().score, RouterScore::sigmoid);
    EXPECT_TRUE(BailingMoeModel(decodeBailing(softmax)).flattened().contains("model.layers.1.mlp.gate.expert_bias"));

    // The first three entries clash with the base configuration: 3 groups do not divide 8 experts,
    // 5 chosen groups exceed the 4 there are, and 9 experts per token exceed 8. The rest are
    // zeros; zero heads would leave no divisor for the head size.
    const std::vector<std::pair<std::string, Json>> refused = {
        {"n_group", 3},    {"topk_group", 5},          {"num_experts_per_tok", 9}, {"partial_rotary_factor", 0.0},
        {"vocab_size", 0}, {"num_attention_heads", 0},
    };
    for (const auto& [key, value] : refused) {
        Json j = bailingConfig();
        j[key] = value;
        auto failure = testing::decodingFailure<BailingMoeConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    Json dense = bailingConfig();
    // Without experts there is nothing to group, so the n_group of 3 refused above is accepted.
    dense["num_experts"] = 0;
    dense["n_group"] = 3;
    EXPECT_FALSE(testing::decodingFailure<BailingMoeConfiguration>(dense));
}

TEST(BailingMoeModel, BiasAndSharedExpertSwitches) {
    struct Case {
        bool useBias, qkvBias;
        int shared;
        std::optional<int> sharedWidth;
        int expectedSharedRows;  // 0: no shared expert
    };
    // The shared expert's width is the count times the width of one: 1 * 32 from
    // moe_intermediate_size when no own width is given, then 2 * 48 = 96. A count of 0 yields no
    // shared expert even though a width is set.
    const std::vector<Case> cases = {
        {true, false, 1, std::nullopt, 32},
        {false, true, 2, 48, 96},
        {false, false, 0, 48, 0},
    };
    for (const Case& k : cases) {
        Json j = bailingConfig();
        j["use_bias"] = k.useBias;
        j["use_qkv_bias"] = k.qkvBias;
        j["num_shared_experts"] = k.shared;
        if (k.sharedWidth) j["moe_shared_expert_intermediate_size"] = *k.sharedWidth;
        const auto keys = BailingMoeModel(decodeBailing(j)).flattened();
        const std::string p = "model.layers.1.";
        EXPECT_EQ(keys.contains(p + "attention.query_key_value.bias"), k.qkvBias);
        EXPECT_EQ(keys.contains(p + "attention.dense.bias"), k.useBias);
        EXPECT_EQ(keys.contains("model.layers.0.mlp.up_proj.bias"), k.useBias);
        EXPECT_EQ(keys.contains(p + "mlp.switch_mlp.up_proj.bias"), k.useBias);
        EXPECT_FALSE(keys.contains(p + "mlp.gate.gate_proj.bias"));
        if (k.expectedSharedRows == 0) {
            EXPECT_FALSE(keys.contains(p + "mlp.shared_experts.up_proj.weight"));
        } else {
            EXPECT_EQ(keys.at(p + "mlp.shared_experts.up_proj.weight").shape(0), k.expectedSharedRows);
            EXPECT_EQ(keys.contains(p + "mlp.shared_experts.up_proj.bias"), k.useBias);
        }
    }
}

TEST(BailingMoeModel, ConsistentThroughEveryCacheKindAndFourBit) {
    auto model = loadBailing(bailingConfig());
    testing::expectConsistent(*model, kPrompt, kOther);

    Json tied = bailingConfig();
    tied["tie_word_embeddings"] = true;
    tied["use_qk_norm"] = false;
    tied["use_bias"] = false;
    // Two layers still cover both kinds, layer 0 dense and layer 1 with experts.
    tied["num_hidden_layers"] = 2;
    auto tiedModel = loadBailing(tied);
    EXPECT_EQ(tiedModel->lmHead, nullptr);
    testing::expectConsistent(*tiedModel, kPrompt, kOther);
    testing::expectFourBitCloseToFloat<BailingMoeConfiguration, BailingMoeModel>(
        testing::bailingMoEFixture(tied, decodeBailing(tied)));
}

}  // namespace
}  // namespace brevon::architectures
