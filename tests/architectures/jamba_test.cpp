/*
 * Checks a model that mixes attention layers with state-space layers, from its configuration up to
 * quantized checkpoints. The configuration decides the kind of each layer, and that kind in turn
 * decides which cache the layer gets and what the cache holds. The state-space scan is compared
 * with the same recurrence written as plain loops, and whole models are run in one piece, in
 * chunks and token by token. The remaining tests cover the layout of convolution kernels and a
 * head that a tied model doesn't use.
 */
#include "architectures/jamba.h"

#include <gtest/gtest.h>

#include <cmath>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/mamba_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
namespace t = tensor;

// The offset 1 and period 2 make layers 1 and 3 attention and layers 0 and 2 state-space. The
// inner width is 64 · 2 = 128 and the step rank 64 / 16 = 4; several expected shapes below rest on
// these numbers.
Json jambaConfig(int experts = 4) {
    return Json{{"model_type", "jamba_3b"},
                {"hidden_size", 64},
                {"intermediate_size", 64},
                {"num_hidden_layers", 4},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"attn_layer_offset", 1},
                {"attn_layer_period", 2},
                {"expert_layer_offset", 1},
                {"expert_layer_period", 2},
                {"mamba_d_conv", 4},
                {"mamba_d_state", 16},
                {"mamba_expand", 2},
                {"num_experts", experts},
                {"num_experts_per_tok", 2},
                {"rms_norm_eps", 1e-6},
                {"max_position_embeddings", 4096},
                {"vocab_size", 128}};
}

JambaConfiguration decode(const Json& j) { return loading::decodeDocument<JambaConfiguration>(j); }

TEST(JambaConfiguration, LayerKindsExpertsRankAndLoraLayers) {
    Json eight = jambaConfig();
    // A layer is attention when its index modulo 4 equals 2, which holds for layers 2 and 6 of the
    // eight.
    eight.update({{"num_hidden_layers", 8}, {"attn_layer_period", 4}, {"attn_layer_offset", 2}});
    JambaModel model(decode(eight));
    EXPECT_EQ(
        model.configuration().layersBlockType,
        (std::vector<std::string>{"mamba", "mamba", "attention", "mamba", "mamba", "mamba", "attention", "mamba"}));
    EXPECT_EQ(model.inner().attnIdx, 2u);
    EXPECT_EQ(model.kvHeads().size(), 8u);
    const auto caches = model.newCache(std::nullopt);
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[2]));
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::MambaCache>(caches[3]));

    Json listed = jambaConfig();
    // Only the name "attention" selects attention; layer 2, with an unknown name, becomes a
    // state-space layer.
    listed["layers_block_type"] = {"mamba", "attention", "anything", "attention"};
    JambaModel fromList(decode(listed));
    EXPECT_EQ(fromList.model()->layers.size(), 4u);
    EXPECT_FALSE(static_cast<const JambaDecoderLayer&>(*fromList.model()->layers[2]).isAttn);
    const auto lora = fromList.loraLayers();
    ASSERT_EQ(lora.size(), 2u);
    // These compare pointers: the list must hold the model's own layer objects, since adapters put
    // on copies would not affect the model.
    EXPECT_EQ(lora[0], fromList.model()->layers[1]);
    EXPECT_EQ(lora[1], fromList.model()->layers[3]);

    // More than one expert makes every layer sparse, even though the expert offset and period are
    // 1 and 2.
    for (const auto& [experts, sparse] : {std::pair{1, false}, {2, true}, {4, true}}) {
        JambaModel m(decode(jambaConfig(experts)));
        for (const auto& layer : m.model()->layers)
            EXPECT_EQ(static_cast<const JambaDecoderLayer&>(*layer).isSparseMoe, sparse) << experts;
    }
    // The rank is the hidden size divided by 16 and rounded up: 4000 gives exactly 250, and 4001
    // already gives 251.
    for (const auto& [hidden, rank] : {std::pair{4000, 250}, {4001, 251}, {2560, 160}}) {
        Json j = jambaConfig();
        j["hidden_size"] = hidden;
        EXPECT_EQ(decode(j).mambaDtRank, rank) << hidden;
    }
    EXPECT_EQ(decode(jambaConfig()).toJson(), decode(decode(jambaConfig()).toJson()).toJson());

    Json noPeriod = jambaConfig();
    // A period of 0 can't serve as a modulus, so decoding has to fail, with a message that names
    // the key.
    noPeriod["attn_layer_period"] = 0;
    const auto failure = testing::decodingFailure<JambaConfiguration>(noPeriod);
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->what()).find("attn_layer_period"), std::string::npos);
    for (const char* key : {"model_type", "rms_norm_eps", "expert_layer_period", "mamba_d_state"}) {
        Json j = jambaConfig();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<JambaConfiguration>(j, key)) << key;
    }
}

TEST(JambaMambaMixer, TheScanFollowsTheRecurrenceStepByStep) {
    // Di = 2, N = 2, three steps.
    Json j = jambaConfig();
    // A hidden size of 1 gives a step rank of 1, the 1 / 16 rounded up, and leaves room for a
    // single head. The input projection therefore yields 1 + 2 + 2 = 5 features, which the split
    // at 1 and 3 below takes apart.
    j.update({{"hidden_size", 1}, {"mamba_expand", 2}, {"mamba_d_state", 2}, {"num_attention_heads", 1}});
    JambaMambaMixer mixer(decode(j));
    const Array u(std::vector<float>{0.5f, -1.0f, 1.5f, 0.25f, -0.75f, 2.0f}, {1, 3, 2}, t::float32);
    const Array A(std::vector<float>{-1.0f, -0.5f, -2.0f, -0.25f}, {2, 2}, t::float32);
    const Array state0(std::vector<float>{0.1f, -0.2f, 0.3f, 0.4f}, {1, 2, 2}, t::float32);
    const auto [y, state] = mixer.ssmStep(u, A, state0);

    // The same projections, then the recurrence written out.
    const auto parts = t::split((*mixer.xProj)(u), {1, 3}, -1);
    const auto delta = t::softplus((*mixer.dtProj)((*mixer.dtLayerNorm)(parts[0]))).toVector<float>();
    const auto Bs = (*mixer.bLayerNorm)(parts[1]).toVector<float>(),
               Cs = (*mixer.cLayerNorm)(parts[2]).toVector<float>();
    const auto uv = u.toVector<float>(), av = A.toVector<float>(), dv = mixer.D.toVector<float>();
    const auto start = state0.toVector<float>();
    // The state is kept in double precision so that rounding in the reference stays far below the
    // tolerance of 1e-5.
    std::vector<double> s(start.begin(), start.end()), want;
    for (int l = 0; l < 3; ++l)
        for (int i = 0; i < 2; ++i) {
            double out = 0;
            for (int n = 0; n < 2; ++n) {
                // The reference updates the state in place, so the step loop must be the
                // outermost: step l reads what step l − 1 left, and after the last step s is the
                // final state.
                double& cell = s[static_cast<size_t>(i * 2 + n)];
                const double dl = delta[static_cast<size_t>(l * 2 + i)];
                // The old state decays by exp(delta · A) and the input enters as delta · u · B.
                // For l = 1, i = 0, n = 1 this updates s[1] with A = −0.5 and u = 1.5.
                cell = cell * std::exp(dl * av[static_cast<size_t>(i * 2 + n)]) +
                       dl * uv[static_cast<size_t>(l * 2 + i)] * Bs[static_cast<size_t>(l * 2 + n)];
                // The output reads the state after its update, so each token already influences
                // its own output.
                out += cell * Cs[static_cast<size_t>(l * 2 + n)];
            }
            // D carries the input straight to the output, past the state.
            want.push_back(out + dv[static_cast<size_t>(i)] * uv[static_cast<size_t>(l * 2 + i)]);
        }
    const auto got = y.toVector<float>();
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << i;
    const auto final = state.toVector<float>();
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(final[i], s[i], 1e-5) << i;
}

TEST(JambaModel, WholeChunkedAndTokenByTokenAgreeDenseAndSparse) {
    for (int experts : {1, 4}) {
        SCOPED_TRACE(experts);
        Json j = jambaConfig(experts);
        // The dense run ties the head to the embeddings and the sparse run doesn't, so the two
        // runs cover both kinds of head as well.
        j["tie_word_embeddings"] = experts == 1;
        auto model = testing::fixtureModel<JambaConfiguration, JambaModel>(testing::jambaFixture(j));
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    }
    // A state-space layer handed a key/value cache runs without state and leaves the cache alone.
    auto model = testing::fixtureModel<JambaConfiguration, JambaModel>(testing::jambaFixture(jambaConfig()));
    const auto& layer = *model->model()->layers[0];
    const Array x = t::random::normal({1, 3, 64});
    auto kv = std::make_shared<runtime::KVCacheSimple>();
    const Array withKV = layer(x, AttentionMaskMode::none(), kv);
    EXPECT_EQ(testing::maxDifference(withKV, layer(x, AttentionMaskMode::none(), nullptr)), 0.0f);
    EXPECT_EQ(kv->offset(), 0);
    // The convolution slot holds the last K − 1 inputs of the convolution.
    auto caches = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({5, 9}), caches);
    const auto& state = dynamic_cast<const runtime::MambaCache&>(*caches[0]);
    // Two tokens are fewer than K − 1 = 3, yet the slot has its full three rows; its width is the
    // inner 128, not the hidden 64.
    EXPECT_EQ(state[0]->shape(), (t::Shape{1, 3, 128}));
    // The second slot holds the scan state, 16 values for each of the 128 inner channels.
    EXPECT_EQ(state[1]->shape(), (t::Shape{1, 128, 16}));
}

TEST(JambaModel, RawKernelsLoadAsConvertedATiedHeadIsDroppedAndFourBitStaysClose) {
    const Json j = jambaConfig();
    const auto fixture = testing::jambaFixture(j);
    JambaModel model(decode(j));
    const auto [raw, converted] = testing::rawAndConverted(fixture, model, [](runtime::WeightMap w) {
        w.emplace("lm_head.weight", t::zeros({128, 64}));  // a tied checkpoint that still ships its head
        return w;
    });
    auto a = testing::fixtureModel<JambaConfiguration, JambaModel>(raw);
    auto b = testing::fixtureModel<JambaConfiguration, JambaModel>(converted);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);

    // Layer 0 has the raw layout with the kernel length last, layer 2 the converted one. Both must
    // end as {128, 4, 1}: swapping the axes without looking at the shape would turn layer 2 back
    // to the raw layout.
    runtime::WeightMap w = {{"model.layers.0.mamba.conv1d.weight", t::zeros({128, 1, 4})},
                            {"model.layers.2.mamba.conv1d.weight", t::zeros({128, 4, 1})}};
    const auto once = model.sanitize(w);
    EXPECT_EQ(once.at("model.layers.0.mamba.conv1d.weight").shape(), (t::Shape{128, 4, 1}));
    EXPECT_EQ(once.at("model.layers.2.mamba.conv1d.weight").shape(), (t::Shape{128, 4, 1}));

    // The step projections read 4 features, fewer than a quantization group: kept in float.
    testing::expectQuantizedCloseToFloat<JambaConfiguration, JambaModel>(
        fixture, {"model.layers.0.mamba.dt_proj", "model.layers.2.mamba.dt_proj"});
}

}  // namespace
}  // namespace brevon::architectures
