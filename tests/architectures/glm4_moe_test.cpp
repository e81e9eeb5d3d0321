/*
 * Tests the configuration, structure, checkpoint conversion and output of a mixture-of-experts
 * model with grouped expert selection. The tests start from one JSON document and change single
 * switches, then decode it and either list the parameters of a bare model or load a fixture and
 * run it. Sanitize is exercised on a hand-made map whose entry counts show what is stacked and
 * what is dropped. The last test loads fixtures in both expert layouts and compares cached,
 * uncached and 4-bit results.
 */
#include "architectures/glm4_moe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model-runtime/rope.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using testing::Json;

// Layer 0 is dense and layers 1 and 2 hold experts. Half of each 32-wide head is rotated, which is
// where the rotary width of 16 in the tests comes from.
Json glm4MoEConfig() {
    return Json{{"model_type", "glm4_moe"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"max_position_embeddings", 4096},
                {"moe_intermediate_size", 32},
                {"norm_topk_prob", true},
                {"num_attention_heads", 4},
                {"n_group", 4},
                {"head_dim", 32},
                {"topk_group", 2},
                {"n_shared_experts", 1},
                {"n_routed_experts", 8},
                {"routed_scaling_factor", 1.5},
                {"num_experts_per_tok", 2},
                {"first_k_dense_replace", 1},
                {"num_hidden_layers", 3},
                {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-5},
                {"rope_theta", 10000.0},
                {"use_qk_norm", true},
                {"tie_word_embeddings", false},
                {"attention_bias", true},
                {"partial_rotary_factor", 0.5}};
}

GLM4MoEConfiguration decodeGlm(const Json& j) { return loading::decodeDocument<GLM4MoEConfiguration>(j); }

// `stacked` selects how the experts are written: as one entry per expert, or already joined under
// "switch_mlp".
testing::ModelFixture glmFixture(const Json& j, bool stacked = false) {
    return testing::glm4MoEFixture(j, decodeGlm(j), stacked);
}

std::shared_ptr<GLM4MoEModel> loadGlm(const Json& j, bool stacked = false) {
    return testing::fixtureModel<GLM4MoEConfiguration, GLM4MoEModel>(glmFixture(j, stacked));
}

// Ids must stay below the vocabulary size of 128, and 127 sits right at that limit.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(GLM4MoEConfiguration, DerivedWidthsDefaultsAndRefusals) {
    for (const char* key : {"head_dim", "use_qk_norm", "partial_rotary_factor", "n_group", "topk_group",
                            "tie_word_embeddings", "num_experts_per_tok"}) {
        Json j = glm4MoEConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<GLM4MoEConfiguration>(j, key)) << key;
    }
    const auto c = decodeGlm(glm4MoEConfig());
    EXPECT_EQ(c.scoringFunc, "sigmoid");
    EXPECT_EQ(c.topkMethod, "noaux_tc");
    // Comparing the written documents after a second decode shows that writing loses no setting,
    // including the defaults filled in the first time.
    EXPECT_EQ(decodeGlm(c.toJson()).toJson(), c.toJson());

    // The first four fields are inputs for the configuration; `d` and `r` are the head width and
    // rotary width expected from it.
    struct Width {
        int hidden, heads, headDim;
        float factor;
        int d, r;
    };
    // A head width of 0 or below falls back to hidden size over heads, 4096 / 32 = 128, while 96
    // is taken as given and halves to 48. The last row fixes the fraction: 128 * 0.3 = 38.4
    // becomes 38.
    for (const Width& w : std::vector<Width>{{4096, 32, 0, 0.5f, 128, 64},
                                             {4096, 32, -1, 1.0f, 128, 128},
                                             {4096, 32, 96, 0.5f, 96, 48},
                                             {4096, 32, 0, 0.3f, 128, 38}}) {
        Json j = glm4MoEConfig();
        j["hidden_size"] = w.hidden;
        j["num_attention_heads"] = w.heads;
        j["num_key_value_heads"] = 2;
        j["head_dim"] = w.headDim;
        j["partial_rotary_factor"] = w.factor;
        const auto wc = decodeGlm(j);
        EXPECT_EQ(wc.resolvedHeadDim(), w.d) << w.headDim;
        EXPECT_EQ(wc.rotaryDims(), w.r) << w.factor;
    }

    const std::vector<std::pair<std::string, Json>> refused = {
        {"topk_method", "greedy"},      {"n_group", 3},    {"topk_group", 5}, {"num_experts_per_tok", 0},
        {"partial_rotary_factor", 0.0}, {"vocab_size", 0},
    };
    // Each case breaks one rule of an otherwise valid document: 8 experts do not divide into 3
    // groups, 5 groups cannot be chosen out of 4, and zero is refused for the other three numbers.
    for (const auto& [key, value] : refused) {
        Json j = glm4MoEConfig();
        j[key] = value;
        auto failure = testing::decodingFailure<GLM4MoEConfiguration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    Json dense = glm4MoEConfig();
    // With three layers and the first three dense, no layer selects experts, so the method refused
    // above does not matter.
    dense["first_k_dense_replace"] = 3;
    dense["topk_method"] = "greedy";
    EXPECT_FALSE(testing::decodingFailure<GLM4MoEConfiguration>(dense));
}

TEST(GLM4MoEModel, LayerTreeFollowsTheSwitches) {
    Json j = glm4MoEConfig();
    j["moe_intermediate_size"] = 1408;
    j["n_shared_experts"] = 2;
    j["use_qk_norm"] = false;
    j["tie_word_embeddings"] = true;
    GLM4MoEModel model(decodeGlm(j));
    const auto keys = model.flattened();
    // The shared experts form one wider block instead of separate ones: 2 * 1408 = 2816 outputs.
    EXPECT_EQ(keys.at("model.layers.1.mlp.shared_experts.gate_proj.weight").shape(), (tensor::Shape{2816, 64}));
    // The selection carries one correction value for each of the 8 routed experts.
    EXPECT_EQ(keys.at("model.layers.1.mlp.gate.e_score_correction_bias").shape(), (tensor::Shape{8}));
    EXPECT_TRUE(keys.contains("model.layers.0.mlp.gate_proj.weight"));
    EXPECT_TRUE(keys.contains("model.layers.0.self_attn.q_proj.bias"));
    // "attention_bias" reaches the query projection but not the output projection, so a checkpoint
    // with an output bias would not fit this tree.
    EXPECT_FALSE(keys.contains("model.layers.0.self_attn.o_proj.bias"));
    // Searching all keys shows that the query norms are gone from every layer, not just the first,
    // and that tied embeddings leave no output head.
    for (const auto& [key, value] : keys) {
        EXPECT_EQ(key.find("q_norm"), std::string::npos) << key;
        EXPECT_NE(key, "lm_head.weight");
    }
    // Zero, a negative count and a missing key all mean no shared experts. The null is a marker
    // for the erase branch and is not itself decoded.
    for (const Json& shared : {Json(0), Json(-1), Json(nullptr)}) {
        Json s = glm4MoEConfig();
        if (shared.is_null()) {
            s.erase("n_shared_experts");
        } else {
            s["n_shared_experts"] = shared;
        }
        for (const auto& [key, value] : GLM4MoEModel(decodeGlm(s)).flattened()) {
            EXPECT_EQ(key.find("shared_experts"), std::string::npos) << key;
        }
    }
    const auto& block = static_cast<const DecoderBlock&>(*model.model()->layers[0]);
    auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(block.attention->rope);
    ASSERT_TRUE(rope);
    // 32 * 0.5 = 16. The cast before it requires layer 0 to be a `DecoderBlock`, and unlike the
    // sibling model, this one does not use the traditional layout.
    EXPECT_EQ(rope->dims, 16);
    EXPECT_FALSE(rope->traditional);
}

TEST(GLM4MoEModel, SanitizeStacksExpertsAndDropsOnlyTheLayerAfterTheLast) {
    Json j = glm4MoEConfig();
    // The last layer has index 45, so 46 is the one to be dropped and 47 is kept. One group makes
    // the 64 experts a valid count without further settings.
    j["num_hidden_layers"] = 46;
    j["n_routed_experts"] = 64;
    j["n_group"] = 1;
    j["topk_group"] = 1;
    j["tie_word_embeddings"] = true;
    GLM4MoEModel model(decodeGlm(j));
    runtime::WeightMap w = {{"model.layers.46.mlp.gate.weight", tensor::zeros({1})},
                            {"model.layers.460.x", tensor::zeros({1})},
                            {"model.layers.45.x", tensor::zeros({1})},
                            {"model.layers.47.x", tensor::zeros({1})},
                            {"lm_head.weight", tensor::zeros({1})},
                            {"model.layers.46.mlp.experts.0.gate_proj.weight", tensor::zeros({1})}};
    // The weights, scales and biases of 64 experts add 192 entries, which sanitize must join into
    // three.
    for (int e = 0; e < 64; ++e) {
        w.emplace("model.layers.3.mlp.experts." + std::to_string(e) + ".gate_proj.weight", tensor::zeros({4, 2}));
        w.emplace("model.layers.3.mlp.experts." + std::to_string(e) + ".gate_proj.scales", tensor::zeros({4, 1}));
        w.emplace("model.layers.3.mlp.experts." + std::to_string(e) + ".gate_proj.biases", tensor::zeros({4, 1}));
    }
    const auto out = model.sanitize(w);
    // The five are the three stacked arrays and the entries for layers 45 and 47. The tied output
    // head goes, as do both entries of layer 46, and "model.layers.460.x" goes with them because
    // it begins with the same text.
    EXPECT_EQ(out.size(), 5u);
    EXPECT_TRUE(out.contains("model.layers.45.x") && out.contains("model.layers.47.x"));
    for (const char* suffix : {"weight", "scales", "biases"}) {
        // The new leading axis runs over the experts, so each 4 by 2 weight becomes part of a 64
        // by 4 by 2 array.
        EXPECT_EQ(out.at(std::string("model.layers.3.mlp.switch_mlp.gate_proj.") + suffix).shape(0), 64) << suffix;
    }
    // An already stacked checkpoint passes unchanged.
    EXPECT_EQ(model.sanitize(out).size(), out.size());
}

TEST(GLM4MoEModel, ConsistentThroughEveryCacheKindRawStackedAndFourBit) {
    // Both scoring functions run through the same checks, and the trace adds the name to a
    // failure, which would otherwise look the same for either.
    for (const char* score : {"sigmoid", "softmax"}) {
        SCOPED_TRACE(score);
        Json j = glm4MoEConfig();
        j["scoring_func"] = score;
        auto model = loadGlm(j);
        testing::expectConsistent(*model, kPrompt, kOther);
        auto stacked = loadGlm(j, true);
        // Layer 2 is the last one with experts, so its key shows that the joined layout reached
        // the end of the tree.
        EXPECT_TRUE(stacked->flattened().contains("model.layers.2.mlp.switch_mlp.down_proj.weight"));
    }
    // The second round turns the three switches the other way: tied embeddings, no query and key
    // norms, no attention biases.
    Json tied = glm4MoEConfig();
    tied["tie_word_embeddings"] = true;
    tied["use_qk_norm"] = false;
    tied["attention_bias"] = false;
    auto model = loadGlm(tied);
    EXPECT_EQ(model->lmHead, nullptr);
    testing::expectConsistent(*model, kPrompt, kOther);
    // Two layers still cover one dense layer and one with experts in the 4-bit comparison.
    tied["num_hidden_layers"] = 2;
    testing::expectFourBitCloseToFloat<GLM4MoEConfiguration, GLM4MoEModel>(glmFixture(tied));
}

}  // namespace
}  // namespace brevon::architectures
