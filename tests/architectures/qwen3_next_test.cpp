/*
 * Exercises a hybrid model whose layers alternate between gated linear attention with a recurrent
 * state and full attention with a key-value cache. The base JSON has dense MLPs, and
 * qwen3NextMoEConfig layers experts on top of it. Tests check which layer gets which kind of
 * module and cache, then compare logits and states across chunking, padding, checkpoint layouts
 * and 4-bit storage. Cache slot 0 of a linear layer holds the convolution's last inputs and slot 1
 * the recurrent matrices, and several tests read them directly after a run.
 */
#include "architectures/qwen3_next.h"

#include <gtest/gtest.h>

#include "architectures/weight_maps.h"
#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/nn/rope.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/hybrid_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Dk 32 (the kernel's lane width), K 4, two value heads per key head.
Json qwen3NextConfig(int layers = 4) {
    // An interval of 2 makes layers 1 and 3 full attention and 0 and 2 linear. Zero experts keep
    // each MLP dense, so the expert sizes can be zero too. Half of the 32-wide head is rotary,
    // which is 16 dimensions.
    return Json{{"model_type", "qwen3_next"},
                {"hidden_size", 64},
                {"num_hidden_layers", layers},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 32},
                {"linear_num_value_heads", 4},
                {"linear_num_key_heads", 2},
                {"linear_key_head_dim", 32},
                {"linear_value_head_dim", 16},
                {"linear_conv_kernel_dim", 4},
                {"num_experts", 0},
                {"num_experts_per_tok", 0},
                {"decoder_sparse_step", 1},
                {"shared_expert_intermediate_size", 0},
                {"moe_intermediate_size", 0},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 128},
                {"partial_rotary_factor", 0.5},
                {"full_attention_interval", 2}};
}

Qwen3NextConfiguration decode(const Json& j) { return loading::decodeDocument<Qwen3NextConfiguration>(j); }

TEST(Qwen3NextConfiguration, LayerKindsRotaryWidthAndRequiredKeys) {
    // Erasing the interval and the head width tests their fallbacks: the width becomes 2048 / 16 =
    // 128, and the interval becomes 4, which gives attention at layers 3, 7, ..., 47, twelve of
    // 48.
    Json j = qwen3NextConfig(48);
    j.erase("full_attention_interval");
    j.erase("head_dim");
    j["hidden_size"] = 2048;
    j["num_attention_heads"] = 16;
    j["partial_rotary_factor"] = 0.25;
    const auto c = decode(j);
    EXPECT_EQ(c.resolvedHeadDim(), 128);
    std::vector<int> attention;
    for (int i = 0; i < 48; ++i)
        if (!c.isLinearLayer(i)) attention.push_back(i);
    ASSERT_EQ(attention.size(), 12u);
    EXPECT_EQ(attention.front(), 3);
    EXPECT_EQ(attention.back(), 47);
    EXPECT_EQ(attention[1], 7);

    Json small = qwen3NextConfig(8);
    // The head width is given explicitly and differs from 64 / 4 = 16. A quarter of 256 is rotary,
    // hence the 64 dimensions expected below.
    small.update({{"full_attention_interval", 4}, {"head_dim", 256}, {"partial_rotary_factor", 0.25}});
    Qwen3NextModel model(decode(small));
    const auto& inner = static_cast<const Qwen3NextModelInner&>(*model.model());
    // With an interval of 4 the first full attention layer is 3 and the first linear one is 0.
    EXPECT_EQ(inner.faIdx, 3);
    EXPECT_EQ(inner.ssmIdx, 0);
    const auto& layer3 = static_cast<const Qwen3NextDecoderLayer&>(*inner.layers[3]);
    ASSERT_TRUE(layer3.selfAttn);
    EXPECT_EQ(std::dynamic_pointer_cast<tensor::nn::RoPE>(layer3.selfAttn->rope)->dims, 64);
    EXPECT_EQ(model.flattened().at("model.layers.3.self_attn.q_proj.weight").shape(),
              (tensor::Shape{2 * 4 * 256, 64}));  // a query and a gate per head
    // One entry per layer, linear layers included, although those keep no key-value cache.
    EXPECT_EQ(model.kvHeads(), std::vector<int>(8, 2));
    runtime::GenerateParameters parameters;
    parameters.maxKVSize = 4;  // not consulted
    const auto caches = model.newCache(parameters);
    // Both casts are checked, so a layer must have the cache of its own kind and not merely lack
    // the other. In eight layers with an interval of 4, the attention layers are 3 and 7.
    for (size_t i = 0; i < 8; ++i) {
        const bool attentionLayer = i == 3 || i == 7;
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]) != nullptr, attentionLayer) << i;
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::MambaCache>(caches[i]) != nullptr, !attentionLayer) << i;
    }

    for (const char* key : {"linear_num_value_heads", "linear_conv_kernel_dim", "num_experts", "decoder_sparse_step",
                            "moe_intermediate_size", "rms_norm_eps", "num_key_value_heads"}) {
        Json k = qwen3NextConfig();
        k.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Qwen3NextConfiguration>(k, key)) << key;
    }
    // Each value breaks one rule against the base: three value heads can't be shared evenly by two
    // key heads, a kernel of 1 would leave K − 1 = 0 rows of convolution state, and 0.01 of a
    // 32-wide head is 0.32, less than one rotary dimension. The message must name the key at
    // fault.
    const std::pair<const char*, Json> limits[] = {{"linear_num_key_heads", 0},
                                                   {"linear_num_value_heads", 3},
                                                   {"full_attention_interval", 0},
                                                   {"linear_conv_kernel_dim", 1},
                                                   {"vocab_size", 0},
                                                   {"partial_rotary_factor", 0.01}};
    for (const auto& [key, value] : limits) {
        Json k = qwen3NextConfig();
        k[key] = value;
        const auto failure = testing::decodingFailure<Qwen3NextConfiguration>(k);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // The first decode fills in the defaults, so the comparison is between two decoded forms and
    // not with the shorter input JSON.
    EXPECT_EQ(decode(qwen3NextConfig()).toJson(), decode(decode(qwen3NextConfig()).toJson()).toJson());
}

TEST(Qwen3NextModel, WholeChunkedAndTokenByTokenAgree) {
    for (bool tied : {false, true}) {
        SCOPED_TRACE(tied ? "tied" : "untied");
        Json j = qwen3NextConfig();
        j["tie_word_embeddings"] = tied;
        // Set opposite to the tying, so that two runs cover both values of both options.
        j["attention_bias"] = !tied;
        auto model = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(testing::qwen3NextFixture(j));
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
        // Two tokens are fewer than the three rows the convolution keeps, so this also covers a
        // state that is still partly the initial zeros.
        auto caches = model->newCache(std::nullopt);
        (*model)(testing::tokenRow({5, 9}), caches);
        const auto* linear = dynamic_cast<runtime::MambaCache*>(caches[0].get());
        ASSERT_TRUE(linear && (*linear)[0] && (*linear)[1]);
        // The row width joins queries and keys, 2 heads × 32 = 64 each, with values, 4 heads × 16
        // = 64, which makes 192.
        EXPECT_EQ((*linear)[0]->shape(), (tensor::Shape{1, 3, 2 * 64 + 64}));  // K − 1 rows, zeros first
        // One matrix per value head, value width by key width, and its size doesn't grow with the
        // number of tokens.
        EXPECT_EQ((*linear)[1]->shape(), (tensor::Shape{1, 4, 16, 32}));
    }
}

TEST(Qwen3NextModel, AnyNumberOfValueHeadsPerKeyHead) {
    // The b/a projection holds r = value heads per key head of each, split at r; one, two and four per key head.
    for (const int valueHeads : {2, 4, 8}) {
        SCOPED_TRACE(valueHeads);
        Json j = qwen3NextConfig();
        // The two key heads stay fixed, so 2, 4 and 8 value heads give r = 1, 2 and 4. The
        // recurrent state must follow the value heads, not the key heads.
        j["linear_num_value_heads"] = valueHeads;
        auto model = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(testing::qwen3NextFixture(j));
        testing::expectConsistent(*model, {5, 9, 100, 3, 42}, {1, 2, 3, 4, 5});
        auto caches = model->newCache(std::nullopt);
        (*model)(testing::tokenRow({5, 9}), caches);
        const auto* linear = dynamic_cast<runtime::MambaCache*>(caches[0].get());
        ASSERT_TRUE(linear && (*linear)[1]);
        EXPECT_EQ((*linear)[1]->shape(), (tensor::Shape{1, valueHeads, 16, 32}));
    }
}

TEST(Qwen3NextModel, LeftPaddingIsMaskedOutOfTheLinearLayers) {
    // Two linear layers and no attention layer: a left-padded row equals the row alone.
    Json j = qwen3NextConfig(2);
    // The first attention layer would be 3, beyond the two layers built, so both caches below can
    // be of the recurrent kind.
    j["full_attention_interval"] = 4;
    auto model = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(testing::qwen3NextFixture(j));
    // Row b is two padding tokens followed by the three real ones that are later run alone.
    const std::vector<int32_t> a = {5, 9, 100, 3, 42}, b = {0, 0, 17, 64, 11};
    // The list gives the left padding of each row: none for the first, two for the second. There
    // must be one cache per layer, since each holds its own state.
    KVCacheList caches = {std::make_shared<runtime::MambaCache>(std::vector<int>{0, 2}),
                          std::make_shared<runtime::MambaCache>(std::vector<int>{0, 2})};
    std::vector<int32_t> both = a;
    both.insert(both.end(), b.begin(), b.end());
    const auto batch = (*model)(tensor::Array(both, {2, 5}, tensor::int32), caches);
    const auto alone = (*model)(testing::tokenRow({17, 64, 11}), {});
    // Row 1 from position 2 on, over the 128 vocabulary entries: the three real tokens, lined up
    // with the run alone.
    const auto row1 = tensor::slice(batch, {1, 2, 0}, {2, 5, 128});
    EXPECT_LE(testing::maxDifference(row1, alone), 1e-4f * testing::spreadOf(alone));
    // The padded steps left the recurrent state as the unpadded run leaves it: decoding continues alike.
    auto single = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({17, 64, 11}), single);
    // The cache of layer 1 is the stricter one to compare, as its input has already passed through
    // layer 0 and would carry any padding that leaked there.
    const auto* padded = dynamic_cast<runtime::MambaCache*>(caches[1].get());
    const auto* plain = dynamic_cast<runtime::MambaCache*>(single[1].get());
    // The batch state has two rows; the slice keeps the padded one, in the {1, 4, 16, 32} shape of
    // the single run.
    const auto paddedState = tensor::slice(*(*padded)[1], {1, 0, 0, 0}, {2, 4, 16, 32});
    EXPECT_LE(testing::maxDifference(paddedState, *(*plain)[1]), 1e-5f);
}

TEST(Qwen3NextModel, ConvertedCheckpointsPassSanitizeUnchanged) {
    Json j = qwen3NextConfig();
    j["tie_word_embeddings"] = true;
    Qwen3NextModel model(decode(j));
    // The tied head and the "mtp." weight are to be dropped, which leaves two of four entries.
    runtime::WeightMap w = {{"lm_head.weight", tensor::zeros({2, 2})},
                            {"mtp.layers.0.weight", tensor::zeros({2})},
                            {"model.layers.0.linear_attn.conv1d.weight", tensor::zeros({8, 1, 4})},
                            {"model.norm.weight", tensor::zeros({4})}};
    const auto out = model.sanitize(w);
    // No expert 0 of layer 0: treated as converted, whatever the other tensors look like.
    EXPECT_EQ(out.size(), 2u);
    EXPECT_EQ(out.at("model.layers.0.linear_attn.conv1d.weight").shape(), (tensor::Shape{8, 1, 4}));
    // Norms of zero would become ones if the shift for raw checkpoints were applied, so zeros show
    // that it was not.
    EXPECT_EQ(out.at("model.norm.weight").toVector<float>(), std::vector<float>(4, 0.0f));
}

Json qwen3NextMoEConfig(int layers = 4) {
    Json j = qwen3NextConfig(layers);
    // A step of 1 makes each layer sparse except layer 1, which the dense list takes out. The
    // interval of 2 is inherited, so experts sit behind both kinds of attention.
    j.update({{"num_experts", 4},
              {"num_experts_per_tok", 2},
              {"decoder_sparse_step", 1},
              {"moe_intermediate_size", 32},
              {"shared_expert_intermediate_size", 64},
              {"mlp_only_layers", {1}}});
    return j;
}

TEST(Qwen3NextModel, SparseLayersByTheStepRuleAndTheRouterByHand) {
    Json j = qwen3NextMoEConfig();
    Qwen3NextModel model(decode(j));
    const auto& layers = model.model()->layers;
    for (size_t i = 0; i < 4; ++i) {
        const auto& mlp = static_cast<const Qwen3NextDecoderLayer&>(*layers[i]).mlp;
        EXPECT_EQ(std::dynamic_pointer_cast<Qwen3NextSparseMoeBlock>(mlp) != nullptr, i != 1) << i;  // mlp_only
    }
    // With a step of 2, layer 3 is sparse because 3 + 1 is a multiple of 2, and layer 2 is dense
    // because 2 + 1 is not.
    j["decoder_sparse_step"] = 2;
    Qwen3NextModel stepped(decode(j));
    EXPECT_NE(std::dynamic_pointer_cast<Qwen3NextSparseMoeBlock>(
                  static_cast<const Qwen3NextDecoderLayer&>(*stepped.model()->layers[3]).mlp),
              nullptr);
    EXPECT_NE(
        std::dynamic_pointer_cast<GatedMLP>(static_cast<const Qwen3NextDecoderLayer&>(*stepped.model()->layers[2]).mlp),
        nullptr);
    Json bad = qwen3NextMoEConfig();
    // Five experts per token can't be chosen from four.
    bad["num_experts_per_tok"] = 5;
    EXPECT_TRUE(testing::decodingFailure<Qwen3NextConfiguration>(bad));

    // "norm_topk_prob" false: the plain probabilities of the chosen experts (sum below 1), plus the
    // sigmoid-gated shared expert on every token.
    auto loaded =
        testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(testing::qwen3NextFixture(qwen3NextMoEConfig()));
    const auto& block = *std::dynamic_pointer_cast<Qwen3NextSparseMoeBlock>(
        static_cast<const Qwen3NextDecoderLayer&>(*loaded->model()->layers[0]).mlp);
    const tensor::Array x = tensor::random::normal({1, 3, 64});
    const Routing r = block.route(x);
    // The softmax runs over all four experts before the choice, so two of them can't add up to 1:
    // probabilities of 0.4, 0.3, 0.2 and 0.1 would give a sum of 0.7.
    const auto probabilities = tensor::softmax((*block.gate)(x), -1, true);
    const auto sums = tensor::sum(r.weights, -1).toVector<float>();
    for (float s : sums) EXPECT_LT(s, 1.0f);
    // The chosen are the two most probable.
    const auto sorted = tensor::sort(probabilities, -1);
    // The sort is ascending, so positions 2 and 3 of four are the two largest. Comparing sums
    // avoids depending on the order in which the router lists its choices.
    const auto top = tensor::sum(tensor::slice(sorted, {0, 0, 2}, {1, 3, 4}), -1).toVector<float>();
    for (size_t i = 0; i < sums.size(); ++i) EXPECT_NEAR(sums[i], top[i], 1e-6f);
    // Rebuilds the block's output from its parts, with the same routing, and compares the sum with
    // a direct call.
    const auto routed = mixExperts((*block.switchMLP)(x, r.indices), r.weights);
    const auto shared = tensor::sigmoid((*block.sharedExpertGate)(x)) * (*block.sharedExpert)(x);
    EXPECT_LE(testing::maxDifference(block(x), routed + shared), 1e-6f);
}

TEST(Qwen3NextModel, RawCheckpointsAreStackedShiftedAndReorderedOnce) {
    const Json j = qwen3NextMoEConfig();
    const auto perExpert = testing::qwen3NextFixture(j, false);
    const int layers = j["num_hidden_layers"];
    // The converted checkpoint: the same values with the experts stacked.
    const auto converted = testing::rewrittenFixture(perExpert, [&](runtime::WeightMap w) {
        // Layer 1 is in the dense list, so the loop also passes through a layer that has no
        // experts to stack.
        for (int l = 0; l < layers; ++l)
            w = stackExperts(std::move(w), "model.layers." + std::to_string(l) + ".mlp", 4,
                             {{"up_proj", "up_proj"}, {"down_proj", "down_proj"}, {"gate_proj", "gate_proj"}},
                             {"weight"});
        return w;
    });
    // The raw one: per expert, kernels [C, 1, K], norms stored minus 1, and "mtp." weights.
    const auto raw = testing::rawFixture(perExpert, testing::qwenRawEntry, {{"mtp.fc.weight", tensor::zeros({2, 2})}});
    auto a = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(converted);
    auto b = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(raw);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    // No tolerance: stacking and moving axes only rearrange values, and the norm shift must
    // restore the stored ones exactly.
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);
    // Converting the converted map again changes nothing.
    const runtime::WeightMap once = b->sanitize(testing::rawWeights(raw));
    // The second pass must recognise its own output. A norm stored as 0 becomes 1 in the first
    // pass, and shifting it again would give 2.
    const auto twice = b->sanitize(once);
    ASSERT_EQ(twice.size(), once.size());
    for (const auto& [key, value] : once) EXPECT_EQ(testing::maxDifference(twice.at(key), value), 0.0f) << key;

    testing::expectConsistent(*a, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(Qwen3NextModel, FourBitProjectionsAndExpertsStayCloseToFloat) {
    auto f = testing::qwen3NextFixture(qwen3NextMoEConfig());
    f.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = testing::fixtureModel<Qwen3NextConfiguration, Qwen3NextModel>(f);
    // The reference runs in float on the dequantized values of the same 4-bit fixture. The
    // rounding of the weights is thus in both models, and the difference comes from how the
    // quantized products are computed.
    Qwen3NextModel reference(decode(qwen3NextMoEConfig()));
    reference.update(brevon::testing::dequantizedFixtureWeights(f), tensor::nn::VerifyUpdate::all);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    const auto want = reference(ids, {});
    EXPECT_LE(testing::maxDifference((*quantized)(ids, {}), want), testing::fourBitShare() * testing::spreadOf(want));
    // Scales exist only for quantized weights, so this shows that the stacked experts were kept in
    // 4 bits and not loaded as float.
    EXPECT_TRUE(quantized->flattened().contains("model.layers.0.mlp.switch_mlp.up_proj.scales"));
}

}  // namespace
}  // namespace brevon::architectures
