/*
 * Tests the NemotronH configuration, router, gated norm, weight conversion and caches. The layout
 * comes from a pattern string with one character per layer: M gets a Mamba cache, * a key-value
 * cache, and - and E get none, so cache positions and layer positions differ. The router and the
 * norm are checked on small inputs with hand-computed results, while the model tests compare two
 * routes to the same logits, such as raw against converted weights or live against restored
 * caches. Caches carry state from call to call, so the order of model calls on them matters.
 */
#include "architectures/nemotron_h.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/mamba_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
namespace t = tensor;

// The layer count is taken from the pattern length, so the two agree for whichever pattern is
// passed. Sizes derived from these values return below: 4 Mamba heads of 4 give 16 inner features,
// and 2 groups with 16 states give a convolution width of 16 + 2·2·16 = 80.
Json nemotronConfig(const std::string& pattern = "M*-EM") {
    return Json{{"model_type", "nemotron_h"},
                {"vocab_size", 128},
                {"hidden_size", 64},
                {"num_hidden_layers", static_cast<int>(pattern.size())},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"mamba_num_heads", 4},
                {"mamba_head_dim", 4},
                {"ssm_state_size", 16},
                {"conv_kernel", 4},
                {"n_groups", 2},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"moe_shared_expert_intermediate_size", 64},
                {"n_routed_experts", 8},
                {"n_shared_experts", 1},
                {"num_experts_per_tok", 2},
                {"n_group", 2},
                {"topk_group", 1},
                {"routed_scaling_factor", 1.5},
                {"hybrid_override_pattern", pattern}};
}

NemotronHConfiguration decode(const Json& j) { return loading::decodeDocument<NemotronHConfiguration>(j); }

TEST(NemotronHConfiguration, PatternLayoutLimitsAndRefusals) {
    {
        NemotronHModel model(decode(nemotronConfig("M*-E")));
        EXPECT_EQ(model.model()->layers.size(), 4u);
        // One entry per cached layer: 0 for the Mamba layer, 1 for the attention layer, and
        // nothing for - and E.
        EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 1}));
        const auto caches = model.newCache(std::nullopt);
        ASSERT_EQ(caches.size(), 2u);
        EXPECT_TRUE(std::dynamic_pointer_cast<runtime::MambaCache>(caches[0]));
        EXPECT_TRUE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[1]));
        EXPECT_EQ(model.backbone().firstMambaCacheIndex, 0u);
        EXPECT_EQ(model.backbone().firstAttentionCacheIndex, 1u);
    }
    {
        NemotronHModel noAttention(decode(nemotronConfig("MM-")));
        EXPECT_FALSE(noAttention.backbone().firstAttentionCacheIndex);
        EXPECT_EQ(noAttention.backbone().firstMambaCacheIndex, 0u);
        NemotronHModel noMamba(decode(nemotronConfig("-*E")));
        EXPECT_FALSE(noMamba.backbone().firstMambaCacheIndex);
        // The attention layer is second in the pattern but its cache is first, since - has none:
        // the index counts caches, not layers.
        EXPECT_EQ(noMamba.backbone().firstAttentionCacheIndex, 0u);
    }
    Json parts = nemotronConfig();
    // An array is joined in order, so M, M* and - become MM*-.
    parts["hybrid_override_pattern"] = {"M", "M*", "-"};
    EXPECT_EQ(decode(parts).hybridOverridePattern, "MM*-");

    constexpr float inf = std::numeric_limits<float>::infinity();
    // A filled list in time_step_limit_min supplies both bounds: [0.0, 5.0] gives 0 and 5, while
    // [0.5] serves as both and the 9.0 in time_step_limit_max is ignored. Plain numbers are read
    // from their own keys. An empty list leaves the lower bound at 0 and lets the other key set
    // the upper one. A null here leaves the key out, and with both missing the range is 0 to
    // infinity.
    struct Limit {
        Json min, max;
        float lo, hi;
    } limits[] = {{Json::array({0.0, 5.0}), nullptr, 0.0f, 5.0f},
                  {Json::array({0.5}), 9.0, 0.5f, 0.5f},
                  {nullptr, nullptr, 0.0f, inf},
                  {0.25, 7.0, 0.25f, 7.0f},
                  {Json::array(), 3.0, 0.0f, 3.0f}};
    for (const auto& l : limits) {
        Json j = nemotronConfig();
        if (!l.min.is_null()) j["time_step_limit_min"] = l.min;
        if (!l.max.is_null()) j["time_step_limit_max"] = l.max;
        const auto c = decode(j);
        EXPECT_EQ(c.timeStepLimitMin, l.lo) << l.min.dump();
        EXPECT_EQ(c.timeStepLimitMax, l.hi) << l.min.dump();
        // Encoding and decoding again must change nothing, whichever form the bounds came in.
        EXPECT_EQ(decode(c.toJson()).toJson(), c.toJson());
    }

    // The first three are malformed patterns. The rest clash with other sizes: 3 divides neither
    // the 16 inner features nor the 8 experts, 9 experts are asked for out of 8, and 3 key-value
    // heads do not divide 2 attention heads.
    const std::pair<Json, std::string> refused[] = {
        {{{"hybrid_override_pattern", "M*X"}}, "Unknown NemotronH block type: X"},
        {{{"hybrid_override_pattern", 3}}, "hybrid_override_pattern must be string or array of strings"},
        {{{"hybrid_override_pattern", {"M", 2}}}, "hybrid_override_pattern must be string or array of strings"},
        {{{"n_groups", 3}}, "n_groups"},
        {{{"n_group", 3}}, "n_group"},
        {{{"num_experts_per_tok", 9}}, "num_experts_per_tok"},
        {{{"num_key_value_heads", 3}}, "num_key_value_heads"}};
    for (const auto& [change, text] : refused) {
        Json j = nemotronConfig();
        j.update(change);
        const auto failure = testing::decodingFailure<NemotronHConfiguration>(j);
        ASSERT_TRUE(failure) << change.dump();
        EXPECT_NE(std::string(failure->what()).find(text), std::string::npos) << failure->what();
    }
    for (const char* key : {"vocab_size", "mamba_num_heads", "hybrid_override_pattern", "n_routed_experts"}) {
        Json j = nemotronConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<NemotronHConfiguration>(j, key)) << key;
    }
}

TEST(NemotronHRouter, GroupScoresSumTheTwoLowestAndDroppedGroupsCannotWin) {
    Json j = nemotronConfig();
    j.update({{"n_routed_experts", 8}, {"n_group", 2}, {"topk_group", 1}, {"num_experts_per_tok", 2}});
    const GroupedRouterOptions o = decode(j).routerOptions();
    // Group 0 has the single best expert but two poor ones; group 1 is even. Sigmoid of the logits:
    const float logits[] = {4.0f, 3.0f, -3.0f, -4.0f, 1.0f, 1.0f, 0.9f, 0.9f};
    const Array x(std::vector<float>(logits, logits + 8), {1, 8}, t::float32);
    const Array bias = t::zeros({8});
    const Routing r = routeGrouped(x, bias, o);
    auto chosen = t::sort(r.indices, -1).toVector<int32_t>();
    // Two-lowest scores: group 0 ≈ 0.047 + 0.018, group 1 ≈ 0.71 + 0.71, so group 0 is dropped whole.
    EXPECT_EQ(chosen, (std::vector<int32_t>{4, 5}));
    // The weights are the plain scores renormalised over the k and scaled.
    const auto w = r.weights.toVector<float>();
    // Experts 4 and 5 score the same 0.731, so each gets half of the 1.5 scale.
    EXPECT_NEAR(w[0] + w[1], 1.5f, 1e-5f);
    EXPECT_EQ(r.weights.dtype(), t::float32);

    // The correction bias steers the choice only.
    const Array biased(std::vector<float>{0, 0, 0, 0, 0, 0, 5.0f, 0}, {8}, t::float32);
    // Expert 6 rises from 0.711 to 5.711 and leads its group; 4 and 5 tie for second place, and
    // the test expects 4.
    const Routing rb = routeGrouped(x, biased, o);
    EXPECT_EQ(t::sort(rb.indices, -1).toVector<int32_t>(), (std::vector<int32_t>{4, 6}));

    // One expert per token with renormalisation on: the weight is only scaled.
    j["num_experts_per_tok"] = 1;
    // A single group leaves nothing to drop, so expert 0 wins with the best score. Its weight is
    // 0.982 · 1.5 ≈ 1.473, where dividing by its own sum would have given 1.5.
    j["n_group"] = 1;
    const Routing one = routeGrouped(x, bias, decode(j).routerOptions());
    EXPECT_EQ(one.indices.toVector<int32_t>(), (std::vector<int32_t>{0}));
    EXPECT_NEAR(one.weights.toVector<float>()[0], 1.5f / (1.0f + std::exp(-4.0f)), 1e-5f);
}

TEST(NemotronHMixer, TheGroupedGatedNormNormalisesEachGroupAlone) {
    Mamba2GatedRMSNorm norm(4, 1e-6f, 2, false);
    norm.weight = Array(std::vector<float>{1, 2, 3, 4}, {4}, t::float32);
    const Array y(std::vector<float>{1, 3, 10, 20}, {1, 4}, t::float32);
    const Array z = t::full({1, 4}, 30.0f);  // silu(30) ≈ 30
    const auto got = norm(y, z).toVector<float>();
    const float g = 30.0f / (1.0f + std::exp(-30.0f));
    // Each pair is divided by its own RMS and the gate g cancels out: the first value is 1 /
    // sqrt(10 / 2) ≈ 0.447, times weight 1. One RMS over the four features would give about 0.089,
    // since 10 and 20 would dominate.
    const float r0 = std::sqrt((1 * 1 + 3 * 3) * g * g / 2.0f), r1 = std::sqrt((10 * 10 + 20 * 20) * g * g / 2.0f);
    const std::vector<float> want = {1 * g / r0 * 1, 3 * g / r0 * 2, 10 * g / r1 * 3, 20 * g / r1 * 4};
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-4f) << i;
}

TEST(NemotronHModel, WholeChunkedAndTokenByTokenAgree) {
    for (bool tied : {false, true}) {
        SCOPED_TRACE(tied ? "tied" : "lm_head");
        Json j = nemotronConfig();
        j["tie_word_embeddings"] = tied;
        auto model = testing::fixtureModel<NemotronHConfiguration, NemotronHModel>(testing::nemotronHFixture(j));
        EXPECT_EQ(model->lmHead == nullptr, tied);
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
        auto caches = model->newCache(std::nullopt);
        (*model)(testing::tokenRow({5, 9, 100, 3, 42}), caches);
        // The pattern starts with M, so the first cache is the Mamba one, and both of its slots
        // must be filled after a call.
        const auto* mamba = dynamic_cast<runtime::MambaCache*>(caches[0].get());
        ASSERT_TRUE(mamba && (*mamba)[0] && (*mamba)[1]);
        // The convolution state keeps conv_kernel - 1 = 3 steps of the 80-wide input, although
        // five tokens were fed.
        EXPECT_EQ((*mamba)[0]->shape(), (t::Shape{1, 3, 16 + 2 * 2 * 16}));
        // The recurrent state is laid out as batch, heads, head width and state size, with no axis
        // for the token count.
        EXPECT_EQ((*mamba)[1]->shape(), (t::Shape{1, 4, 4, 16}));
    }
}

TEST(NemotronHModel, RawCheckpointsLoadAsConvertedAndConvertingTwiceChangesNothing) {
    const Json j = nemotronConfig();
    const auto perExpert = testing::nemotronHFixture(j, false);
    // Puts the convolution kernels into the raw layout and passes the other weights through
    // unchanged.
    const auto raw = testing::rawFixture(perExpert, [](const std::string& key, const Array& v) {
        return testing::NamedArrays{{key, key.ends_with("conv1d.weight") ? testing::rawConvKernel(v) : v}};
    });
    auto a = testing::fixtureModel<NemotronHConfiguration, NemotronHModel>(raw);
    // Stores a's converted weights as a second fixture, so b starts from stacked experts and
    // converted kernels and must still give exactly the same logits.
    const auto stacked =
        testing::rewrittenFixture(perExpert, [&](runtime::WeightMap w) { return a->sanitize(std::move(w)); });
    auto b = testing::fixtureModel<NemotronHConfiguration, NemotronHModel>(stacked);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);

    runtime::WeightMap once;
    for (auto& [key, value] : brevon::testing::fixtureWeights(perExpert))
        once.emplace(key, key.ends_with("conv1d.weight") ? testing::rawConvKernel(value) : value);
    once = a->sanitize(std::move(once));
    EXPECT_EQ(once.at("backbone.layers.0.mixer.conv1d.weight").shape(), (t::Shape{80, 4, 1}));
    // The 32 × 64 matrices of the 8 experts are stacked along a new first axis, and their separate
    // names are gone.
    EXPECT_EQ(once.at("backbone.layers.3.mixer.switch_mlp.fc1.weight").shape(), (t::Shape{8, 32, 64}));
    EXPECT_EQ(once.count("backbone.layers.3.mixer.experts.0.up_proj.weight"), 0u);
    // Passes a copy, since once is still needed for the comparison. A step that acted again on
    // converted weights would show up here.
    const auto twice = a->sanitize(once);
    ASSERT_EQ(twice.size(), once.size());
    for (const auto& [key, value] : once) EXPECT_EQ(testing::maxDifference(twice.at(key), value), 0.0f) << key;
    EXPECT_FALSE(NemotronHModel::castPredicate("backbone.layers.0.mixer.A_log"));
    EXPECT_TRUE(NemotronHModel::castPredicate("backbone.layers.0.mixer.D"));
}

TEST(NemotronHModel, FourBitExpertsStayCloseToFloatAndAPromptCacheRestores) {
    // Blocks 0 and 4 are the M positions of the default pattern M*-EM, so the overrides below must
    // follow any change to it.
    auto fixture = testing::nemotronHFixture(nemotronConfig());
    // The mixers' output projections read 16 features, fewer than a quantization group: kept in float.
    for (const char* block : {"0", "4"})
        fixture.quantizationOverrides[std::string("backbone.layers.") + block + ".mixer.out_proj"] = false;
    testing::expectFourBitCloseToFloat<NemotronHConfiguration, NemotronHModel>(fixture);

    auto model =
        testing::fixtureModel<NemotronHConfiguration, NemotronHModel>(testing::nemotronHFixture(nemotronConfig()));
    auto caches = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({5, 9, 100, 3, 42}), caches);
    brevon::testing::TempDir dir;
    // Saved after the five-token prompt and before the next tokens, so the file holds the state
    // that caches still has.
    runtime::savePromptCache(dir.path() / "prompt.safetensors", caches, {});
    auto [restored, metadata] = runtime::loadPromptCache(dir.path() / "prompt.safetensors");
    const auto next = testing::tokenRow({7, 64});
    // Each call advances its own set of caches, so neither disturbs the other; the bound of 0 asks
    // for exact equality.
    EXPECT_LE(testing::maxDifference((*model)(next, restored), (*model)(next, caches)), 0.0f);
}

}  // namespace
}  // namespace brevon::architectures
