/*
 * Checks a model that mixes short convolutions with attention and follows them with dense or
 * mixture-of-experts feed-forward blocks. The configuration sets the kind of each layer and how
 * many leading layers stay dense, and the tests read both back from the built model. Routing is
 * checked on one block alone, with a bias large enough to force the choice of an expert. The model
 * tests then compare checkpoints in two layouts, caches before and after saving, and padded with
 * unpadded prompts.
 */
#include "architectures/lfm2_moe.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/hybrid_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// The defaults give one dense layer followed by three sparse ones, with attention in layer 2 only.
// Tests that change the layer count or erase a key start from this base.
Json moeConfig(int layers = 4) {
    return Json{{"model_type", "lfm2_moe"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_hidden_layers", layers},
                {"num_experts", 4},
                {"num_experts_per_tok", 2},
                {"norm_topk_prob", true},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"max_position_embeddings", 4096},
                {"use_expert_bias", true},
                {"num_dense_layers", 1},
                {"norm_eps", 1e-5},
                {"conv_bias", false},
                {"conv_L_cache", 3},
                {"layer_types", {"conv", "conv", "full_attention", "conv"}}};
}

LFM2MoEConfiguration decode(const Json& j) { return loading::decodeDocument<LFM2MoEConfiguration>(j); }

TEST(LFM2MoEConfiguration, LayerKindsDenseLayersAndRequiredKeys) {
    Json none = moeConfig();
    none.erase("layer_types");
    LFM2MoEModel convOnly(decode(none));
    // Without layer_types every layer is a convolution, which shows as 0 key/value heads and a
    // state cache in each position.
    EXPECT_EQ(convOnly.kvHeads(), std::vector<int>(4, 0));
    for (const auto& c : convOnly.newCache(std::nullopt))
        EXPECT_NE(std::dynamic_pointer_cast<runtime::MambaCache>(c), nullptr);
    const auto& inner = static_cast<const LFM2MoEModelInner&>(*convOnly.model());
    // With no attention layer there is no cache to derive an attention mask from, so the index has
    // to be empty rather than 0, which would name a convolution.
    EXPECT_FALSE(inner.firstAttentionIndex);
    EXPECT_EQ(inner.firstConvIndex, std::optional<size_t>(0));

    LFM2MoEModel model(decode(moeConfig()));
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 0, 2, 0}));
    const auto feedForward = [](const LFM2MoEModel& m, size_t i) {
        return static_cast<const LFM2DecoderLayer&>(*m.model()->layers[i]).feedForward;
    };
    EXPECT_NE(std::dynamic_pointer_cast<GatedMLP>(feedForward(model, 0)), nullptr);
    // Layers from num_dense_layers on are sparse, here 1 to 3. The dynamic casts tell the two
    // kinds apart behind their common base pointer.
    for (size_t i = 1; i < 4; ++i)
        EXPECT_NE(std::dynamic_pointer_cast<Lfm2MoeSparseMoeBlock>(feedForward(model, i)), nullptr);
    EXPECT_TRUE(model.flattened().contains("model.layers.1.feed_forward.expert_bias"));

    Json allDense = moeConfig();
    // A dense count of 9 exceeds the 4 layers and simply makes all of them dense.
    allDense.update({{"num_dense_layers", 9}, {"num_experts", 0}});  // no sparse layer: experts not checked
    LFM2MoEModel dense(decode(allDense));
    for (const auto& [key, value] : dense.flattened()) {
        EXPECT_EQ(key.find("switch_mlp"), std::string::npos) << key;
        EXPECT_EQ(key.find("expert_bias"), std::string::npos) << key;
    }
    Json noBias = moeConfig();
    noBias["use_expert_bias"] = false;
    for (const auto& [key, value] : LFM2MoEModel(decode(noBias)).flattened())
        EXPECT_EQ(key.find("expert_bias"), std::string::npos) << key;

    for (const char* key : {"model_type", "moe_intermediate_size", "use_expert_bias", "num_dense_layers", "conv_bias",
                            "conv_L_cache", "max_position_embeddings", "norm_topk_prob"}) {
        Json k = moeConfig();
        k.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<LFM2MoEConfiguration>(k, key)) << key;
    }
    Json bad = moeConfig();
    // Five experts can't be chosen out of four, so this must fail at decoding instead of at the
    // first forward pass.
    bad["num_experts_per_tok"] = 5;
    EXPECT_TRUE(testing::decodingFailure<LFM2MoEConfiguration>(bad));
    // Encoding a decoded configuration, decoding that and encoding it again must change nothing,
    // so no setting gets lost on the way.
    EXPECT_EQ(decode(moeConfig()).toJson(), decode(decode(moeConfig()).toJson()).toJson());
}

TEST(Lfm2MoeSparseMoeBlock, ABiasedExpertIsAlwaysChosenWithItsBiasedWeight) {
    for (bool normalize : {false, true}) {
        Lfm2MoeSparseMoeBlock block(8, 4, 4, 2, normalize, true);
        // The bias is added after the softmax. Probabilities don't exceed 1, so 5 puts expert 2
        // ahead of the others for whatever input the random tokens bring.
        block.expertBias = tensor::Array(std::vector<float>{0, 0, 5, 0}, {4});
        const tensor::Array x = tensor::random::normal({1, 6, 8});
        const Routing r = block.route(x);
        const auto p = tensor::softmax((*block.gate)(x).astype(tensor::float32), -1);
        const auto indices = r.indices.astype(tensor::int32).toVector<int32_t>();
        const auto weights = r.weights.toVector<float>();
        const auto probabilities = p.toVector<float>();
        for (int token = 0; token < 6; ++token) {
            // The indices are flat with two per token, so token 3 starts at position 6.
            const int32_t* chosen = indices.data() + 2 * token;
            // The order of the two chosen experts isn't part of the contract, so the test looks up
            // which slot holds expert 2.
            const int slot = chosen[0] == 2 ? 0 : 1;
            ASSERT_EQ(chosen[slot], 2) << token;
            // The weight keeps the bias that won the choice. With probabilities 0.2 for expert 2
            // and 0.3 for the other, the weight is 5.2, or 5.2 / 5.5 ≈ 0.945 once normalized.
            const float biased = probabilities[static_cast<size_t>(4 * token + 2)] + 5.0f;
            const float other = probabilities[static_cast<size_t>(4 * token + chosen[1 - slot])];
            const float want = normalize ? biased / (biased + other) : biased;
            EXPECT_NEAR(weights[static_cast<size_t>(2 * token + slot)], want, 1e-6f) << token;
        }
    }
}

TEST(LFM2MoEModel, PerExpertCheckpointsLoadAsStackedAndDecodingAgrees) {
    const Json j = moeConfig();
    const auto perExpert = testing::lfm2MoEFixture(j);
    LFM2MoEModel probe(decode(j));
    // The probe is never run; it only lends its sanitize step, which turns the per-expert tensors
    // into the stacked layout. The dense layer 0 has its tensors renamed but not stacked.
    const auto stacked = testing::rewrittenFixture(perExpert, [&](runtime::WeightMap w) { return probe.sanitize(w); });
    EXPECT_TRUE(testing::rawWeights(stacked).contains("model.layers.1.feed_forward.switch_mlp.down_proj.weight"));
    EXPECT_TRUE(testing::rawWeights(stacked).contains("model.layers.0.feed_forward.gate_proj.weight"));
    auto a = testing::fixtureModel<LFM2MoEConfiguration, LFM2MoEModel>(perExpert);
    auto b = testing::fixtureModel<LFM2MoEConfiguration, LFM2MoEModel>(stacked);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    // Both layouts describe the same parameters, so the logits must agree exactly, not just
    // closely.
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);
    testing::expectConsistent(*b, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // A prompt cache saved and restored continues to the same logits.
    auto caches = b->newCache(std::nullopt);
    (*b)(ids, caches);
    brevon::testing::TempDir dir;
    runtime::savePromptCache(dir.path() / "prompt.safetensors", caches, {});
    auto [restored, metadata] = runtime::loadPromptCache(dir.path() / "prompt.safetensors");
    const auto next = testing::tokenRow({7, 64});
    // Each call advances its own cache, so the saved state and the live one both continue from the
    // same five tokens.
    EXPECT_LE(testing::maxDifference((*b)(next, restored), (*b)(next, caches)), 0.0f);
}

TEST(LFM2MoEModel, LeftPaddingFromTheFirstConvolutionCacheZeroesPaddedPositions) {
    // Convolution layers only: a left-padded row equals the row alone.
    Json j = moeConfig(3);
    j.erase("layer_types");
    auto model = testing::fixtureModel<LFM2MoEConfiguration, LFM2MoEModel>(testing::lfm2MoEFixture(j));
    KVCacheList caches;
    // Every layer gets a cache with the same padding: none for the first row and two positions for
    // the second, matching the two leading zeros in that row's ids.
    for (int i = 0; i < 3; ++i) caches.push_back(std::make_shared<runtime::MambaCache>(std::vector<int>{0, 2}));
    const std::vector<int32_t> both = {5, 9, 100, 3, 42, 0, 0, 17, 64, 11};
    const auto batch = (*model)(tensor::Array(both, {2, 5}, tensor::int32), caches);
    const auto alone = (*model)(testing::tokenRow({17, 64, 11}), {});
    // Row 1 is compared from position 2 on, where its three real tokens sit. The tolerance scales
    // with the spread of the logits, as a batch of two may round differently from a single row.
    EXPECT_LE(testing::maxDifference(tensor::slice(batch, {1, 2, 0}, {2, 5, 128}), alone),
              1e-4f * testing::spreadOf(alone));
    // Without a padded cache the padding would enter the convolution.
    const auto unmasked = (*model)(tensor::Array(both, {2, 5}, tensor::int32), model->newCache(std::nullopt));
    // The kernel spans three positions, so token 17 would take in both padding tokens. The gap
    // must be more than ten times the tolerance above, which keeps rounding from passing as an
    // effect of padding.
    EXPECT_GT(testing::maxDifference(tensor::slice(unmasked, {1, 2, 0}, {2, 5, 128}), alone),
              1e-3f * testing::spreadOf(alone));
}

TEST(LFM2MoEModel, SanitizeRenamesThenStacks) {
    // Five layers are needed for layer 4, whose experts are stacked below, to exist.
    LFM2MoEModel model(decode(moeConfig(5)));
    runtime::WeightMap w = {{"model.layers.0.feed_forward.w1.weight", tensor::ones({2, 2})},
                            {"model.layers.2.conv.conv.weight", tensor::ones({64, 1, 3})}};
    for (int e = 0; e < 4; ++e) {
        const std::string p = "model.layers.4.feed_forward.experts." + std::to_string(e) + ".";
        // Each expert's tensors are filled with its own number, so the order of the stack can be
        // read from the values.
        w.emplace(p + "w1.weight", tensor::full({3, 2}, tensor::Array(static_cast<float>(e))));
        w.emplace(p + "w2.weight", tensor::full({2, 3}, tensor::Array(static_cast<float>(e))));
        w.emplace(p + "w3.weight", tensor::full({3, 2}, tensor::Array(static_cast<float>(e))));
        w.emplace(p + "w2.scales", tensor::ones({2, 1}));  // only "weight" tensors are stacked
    }
    const auto out = model.sanitize(w);
    EXPECT_TRUE(out.contains("model.layers.0.feed_forward.gate_proj.weight"));
    // The kernel length moves from the last axis to the middle one.
    EXPECT_EQ(out.at("model.layers.2.conv.conv.weight").shape(), (tensor::Shape{64, 3, 1}));
    const auto& down = out.at("model.layers.4.feed_forward.switch_mlp.down_proj.weight");
    EXPECT_EQ(down.shape(), (tensor::Shape{4, 2, 3}));
    // Each expert takes 2 · 3 = 6 values, so the entry at 18 is the first one of expert 3.
    EXPECT_EQ(down.toVector<float>()[3 * 2 * 3], 3.0f);  // expert e at index e
    EXPECT_TRUE(out.contains("model.layers.4.feed_forward.experts.0.w2.scales"));
    // Once stacked, an expert's own weight must be gone, or loading would meet a key that no
    // parameter matches.
    EXPECT_FALSE(out.contains("model.layers.4.feed_forward.experts.3.down_proj.weight"));
}

}  // namespace
}  // namespace brevon::architectures
