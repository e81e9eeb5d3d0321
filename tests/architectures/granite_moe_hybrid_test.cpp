/*
 * Checks Granite MoE hybrid models, which mix Mamba and attention layers and use either experts or
 * one dense block. A single configuration, with or without experts, feeds every case: decoding and
 * refusals, agreement between ways of running a prompt, conversion of fused weights, and routing.
 * Fixtures built from it are loaded as models, and the conversion case runs three layouts of the
 * same weights against each other.
 */
#include "architectures/granite_moe_hybrid.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/ops.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/mamba_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
namespace t = tensor;

// Without experts the key is left out altogether, which is one of the two ways to ask for the
// dense block.
Json graniteConfig(bool experts = true) {
    Json j{{"model_type", "granitemoehybrid"},
           {"vocab_size", 128},
           {"hidden_size", 64},
           {"intermediate_size", 32},
           {"num_hidden_layers", 3},
           {"max_position_embeddings", 4096},
           {"num_attention_heads", 2},
           {"num_key_value_heads", 1},
           {"attention_bias", false},
           {"embedding_multiplier", 2.0},
           {"attention_multiplier", 0.1},
           {"logits_scaling", 4.0},
           {"residual_multiplier", 0.5},
           {"layer_types", {"mamba", "attention", "mamba"}},
           {"rms_norm_eps", 1e-5},
           {"rope_theta", 10000.0},
           {"mamba_n_heads", 4},
           {"mamba_d_head", 4},
           {"mamba_d_state", 16},
           {"mamba_d_conv", 4},
           {"mamba_n_groups", 2},
           {"num_experts_per_tok", 2},
           {"shared_intermediate_size", 32}};
    if (experts) j["num_local_experts"] = 4;
    return j;
}

GraniteMoeHybridConfiguration decode(const Json& j) {
    return loading::decodeDocument<GraniteMoeHybridConfiguration>(j);
}

TEST(GraniteMoeHybridConfiguration, LayoutLimitsRotaryAndRefusals) {
    GraniteMoeHybridModel model(decode(graniteConfig()));
    // Mamba layers keep no key/value heads, so they report 0 and get a Mamba cache; the caches
    // must stay in layer order.
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{0, 1, 0}));
    const auto caches = model.newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 3u);
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::MambaCache>(caches[0]));
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[1]));
    EXPECT_TRUE(std::dynamic_pointer_cast<runtime::MambaCache>(caches[2]));
    EXPECT_EQ(model.inner().firstAttentionIndex, 1u);
    EXPECT_EQ(model.inner().firstMambaIndex, 0u);
    EXPECT_FALSE(model.lmHead);  // tied by default

    GraniteMoeHybridModel dense(decode(graniteConfig(false)));
    // An expert count of 0 must mean the same as a missing one: a plain mlp and neither of the two
    // expert blocks.
    Json zero = graniteConfig(false);
    zero["num_local_experts"] = 0;
    // The second model is allocated in the list and freed by the loop itself. The check inside
    // must stay an EXPECT, since an ASSERT would return before the delete.
    for (const auto* m : {&dense, new GraniteMoeHybridModel(decode(zero))}) {
        const auto& layer = static_cast<const GraniteMoeHybridLayer&>(*m->model()->layers[0]);
        EXPECT_TRUE(layer.mlp && !layer.blockSparseMoE && !layer.sharedMLP);
        if (m != &dense) delete m;
    }

    // A missing or empty list gives the defaults. Otherwise the first and last entries are the
    // bounds, so one entry serves as both and a middle one is ignored: {0.1, 0.2, 0.3} gives 0.1
    // and 0.3.
    const std::pair<Json, TimeStepLimit> limits[] = {{nullptr, {0.001f, 100.0f}},
                                                     {Json::array(), {0.001f, 100.0f}},
                                                     {{0.0, 1e9}, {0.0f, 1e9f}},
                                                     {{0.25}, {0.25f, 0.25f}},
                                                     {{0.1, 0.2, 0.3}, {0.1f, 0.3f}}};
    for (const auto& [value, want] : limits) {
        Json j = graniteConfig();
        // A null in the table means that the key is left out, not that it is set to null.
        if (!value.is_null()) j["time_step_limit"] = value;
        EXPECT_EQ(decode(j).timeStepLimit(), want) << value.dump();
    }

    // Only "nope" turns the rotary embedding off here; "alibi" keeps it just as "rope" does. Layer
    // 1 is the one to look at because it is the attention layer.
    for (const auto& [type, rotary] : {std::pair{"nope", false}, {"rope", true}, {"alibi", true}}) {
        Json j = graniteConfig();
        j["position_embedding_type"] = type;
        GraniteMoeHybridModel m(decode(j));
        EXPECT_EQ(static_cast<const GraniteMoeHybridLayer&>(*m.model()->layers[1]).selfAttention->rope != nullptr,
                  rotary)
            << type;
    }

    Json mambaMissing = graniteConfig();
    mambaMissing.erase("mamba_d_state");
    // The Mamba settings are needed only if some layer is a Mamba layer. This also shows that a
    // list of one kind is accepted beside num_hidden_layers 3.
    Json attentionOnly = mambaMissing;
    attentionOnly["layer_types"] = {"attention"};
    EXPECT_NO_THROW(decode(attentionOnly));
    // With both keys gone the MoE message must win; the shared MLP message appears only when
    // num_experts_per_tok is present.
    Json bothMissing = graniteConfig();
    bothMissing.erase("num_experts_per_tok");
    bothMissing.erase("shared_intermediate_size");
    Json sharedMissing = graniteConfig();
    sharedMissing.erase("shared_intermediate_size");
    Json unknown = graniteConfig();
    unknown["layer_types"] = {"mamba", "linear"};
    Json groups = graniteConfig();
    groups["mamba_n_groups"] = 3;
    const std::pair<Json, std::string> refused[] = {
        {unknown, "Unknown layer type: linear"},
        {mambaMissing, "GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration"},
        {bothMissing, "GraniteMoeHybridMoE requires MoE parameters in the configuration"},
        {sharedMissing, "GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled"},
        {groups, "mamba_n_groups"}};
    for (const auto& [j, text] : refused) {
        const auto failure = testing::decodingFailure<GraniteMoeHybridConfiguration>(j);
        // Stops here if decoding succeeded, because the next line dereferences the failure.
        ASSERT_TRUE(failure) << text;
        EXPECT_NE(std::string(failure->what()).find(text), std::string::npos) << failure->what();
    }
    EXPECT_EQ(decode(graniteConfig()).toJson(), decode(decode(graniteConfig()).toJson()).toJson());
}

TEST(GraniteMoeHybridModel, WholeChunkedAndTokenByTokenAgree) {
    for (bool experts : {true, false}) {
        SCOPED_TRACE(experts ? "experts" : "dense");
        Json j = graniteConfig(experts);
        // Two rounds cover both heads: experts with a separate one, dense with the tied embedding.
        j["tie_word_embeddings"] = !experts;
        auto model = testing::fixtureModel<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(
            testing::graniteMoeHybridFixture(j));
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    }
    // Only Mamba layers: no attention layer, no mask.
    Json mambaOnly = graniteConfig();
    mambaOnly["layer_types"] = {"mamba", "mamba"};
    auto model = testing::fixtureModel<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(
        testing::graniteMoeHybridFixture(mambaOnly));
    EXPECT_FALSE(model->inner().firstAttentionIndex);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(GraniteMoeHybridModel, FusedProjectionsSplitAtLoadAndConvertingTwiceChangesNothing) {
    for (bool experts : {true, false}) {
        SCOPED_TRACE(experts ? "experts" : "dense");
        Json j = graniteConfig(experts);
        j["tie_word_embeddings"] = false;
        const auto fixture = testing::graniteMoeHybridFixture(j);
        GraniteMoeHybridModel model(decode(j));
        // The raw form fuses gate and up: the experts' [E, 2F, D], or the dense block as "shared_mlp".
        const auto fuse = [&](runtime::WeightMap w) {
            for (int i = 0; i < 3; ++i) {
                const std::string p = "model.layers." + std::to_string(i) + ".";
                const std::string from = experts ? p + "block_sparse_moe.switch_mlp." : p + "mlp.";
                const std::string to = experts ? p + "block_sparse_moe." : p + "shared_mlp.";
                // Gate and up are copied out before their keys are erased below.
                const Array gate = w.at(from + "gate_proj.weight"), up = w.at(from + "up_proj.weight");
                // Rows are joined gate first, on axis 1 behind the expert axis or on axis 0 for
                // the dense block: two [4, 32, 64] tensors become [4, 64, 64]. Swapping the order
                // would exchange gate and up after the split.
                w.emplace(to + "input_linear.weight", t::concatenate({gate, up}, experts ? 1 : 0));
                w.emplace(to + "output_linear.weight", w.at(from + "down_proj.weight"));
                for (const char* name : {"gate_proj", "up_proj", "down_proj"}) w.erase(from + name + ".weight");
            }
            return w;
        };
        const auto [raw, converted] = testing::rawAndConverted(fixture, model, fuse);
        if (experts) {
            runtime::WeightMap w;
            for (auto& [key, value] : brevon::testing::fixtureWeights(fixture)) w.emplace(key, value);
            // Starts from the raw form in both respects, convolution kernels and fused
            // projections, so one call has to convert them all.
            const auto once = model.sanitize(fuse(testing::withRawConvKernels(w)));
            EXPECT_EQ(once.at("model.layers.0.block_sparse_moe.switch_mlp.gate_proj.weight").shape(),
                      (t::Shape{4, 32, 64}));
            EXPECT_EQ(once.count("model.layers.0.block_sparse_moe.input_linear.weight"), 0u);
            EXPECT_EQ(once.count("model.layers.0.shared_mlp.input_linear.weight"), 1u);  // kept with experts
            const auto twice = model.sanitize(once);
            // at() throws if the second conversion dropped a key, and a difference of 0 shows that
            // nothing was split or transposed again.
            for (const auto& [key, value] : once) EXPECT_EQ(testing::maxDifference(twice.at(key), value), 0.0f) << key;
        }
        auto a = testing::fixtureModel<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(raw);
        auto b = testing::fixtureModel<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(converted);
        auto c = testing::fixtureModel<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(fixture);
        const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
        const Array reference = (*c)(ids, {});
        // Conversion only moves values around, so the outputs must be equal to the last bit, with
        // no tolerance.
        EXPECT_EQ(testing::maxDifference((*a)(ids, {}), reference), 0.0f);
        EXPECT_EQ(testing::maxDifference((*b)(ids, {}), reference), 0.0f);
    }
    // A tied checkpoint's head is dropped.
    GraniteMoeHybridModel tied(decode(graniteConfig()));
    EXPECT_EQ(tied.sanitize({{"lm_head.weight", t::zeros({128, 64})}}).count("lm_head.weight"), 0u);
}

TEST(GraniteMoeHybridModel, TheRouterTakesTheTopLogitsAndAFourBitModelStaysClose) {
    GraniteMoeHybridTopKGating gating(2, 4, 4);
    const Array logits(std::vector<float>{1, 2, 3, 4}, {1, 4}, t::float32);
    const Routing all = routeTopLogitsSoftmax(logits, 4);  // k = E: the softmax of every logit
    EXPECT_NEAR(t::sum(all.weights).item<float>(), 1.0f, 1e-6f);
    // The indices may come back in any order. With k = E they are a permutation of 0 to 3, so
    // sorting by them puts the weights in expert order.
    const auto w = t::takeAlongAxis(all.weights, t::argsort(all.indices, -1), -1).toVector<float>();
    // The sum is about 84.79, so the expert with logit 4 should get 54.60 / 84.79, about 0.644.
    const float total = std::exp(1.0f) + std::exp(2.0f) + std::exp(3.0f) + std::exp(4.0f);
    for (int e = 0; e < 4; ++e) EXPECT_NEAR(w[static_cast<size_t>(e)], std::exp(float(e + 1)) / total, 1e-5f);

    // The two paths belong to layers 0 and 2, the Mamba layers of this configuration; layer 1 is
    // attention.
    testing::expectQuantizedCloseToFloat<GraniteMoeHybridConfiguration, GraniteMoeHybridModel>(
        testing::graniteMoeHybridFixture(graniteConfig()),
        {"model.layers.0.mamba.out_proj", "model.layers.2.mamba.out_proj"});
}

}  // namespace
}  // namespace brevon::architectures
