/*
 * Exercises a hybrid decoder whose layers each hold a Mamba mixer and an attention block, with a
 * pair of caches per layer. The tests cover decoding limits, the gated norm, and sanitize, which
 * moves raw weights into the converted layout and folds the configured multipliers into them.
 * Since the multipliers live in the weights afterwards, raw and converted checkpoints must give
 * the same logits and a second sanitize must change nothing. The remaining tests compare ways of
 * feeding tokens and check the cached state and quantized output.
 */
#include "architectures/falcon_h1.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/fast.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/mamba_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;
namespace t = tensor;

Json falconConfig() {
    // The sizes depend on each other: 4 Mamba heads of 4 make mamba_d_ssm 16, and 2 attention
    // heads of 32 make hidden_size 64. Changing one side alone can lead to a refused configuration
    // or to shapes that the tests below do not expect.
    return Json{{"model_type", "falcon_h1"}, {"vocab_size", 128},      {"hidden_size", 64},
                {"intermediate_size", 96},   {"num_hidden_layers", 2}, {"num_attention_heads", 2},
                {"num_key_value_heads", 1},  {"head_dim", 32},         {"mamba_n_heads", 4},
                {"mamba_d_head", 4},         {"mamba_d_ssm", 16},      {"mamba_n_groups", 2},
                {"mamba_d_state", 16},       {"mamba_d_conv", 4},      {"rope_theta", 10000.0}};
}

// Multipliers other than 1 everywhere.
Json withMultipliers(Json j) {
    // The five ssm_multipliers differ from one another, so a factor applied to the wrong group of
    // rows shows up in the sanitize test.
    j.update({{"embedding_multiplier", 0.5},
              {"lm_head_multiplier", 0.25},
              {"attention_in_multiplier", 1.5},
              {"attention_out_multiplier", 0.75},
              {"ssm_in_multiplier", 2.0},
              {"ssm_out_multiplier", 0.125},
              {"mlp_multipliers", {3.0, 0.5}},
              {"ssm_multipliers", {2.0, 3.0, 4.0, 5.0, 6.0}}});
    return j;
}

FalconH1Configuration decode(const Json& j) { return loading::decodeDocument<FalconH1Configuration>(j); }

TEST(FalconH1Configuration, DefaultsRotaryScaleLayoutAndRefusals) {
    Json j = falconConfig();
    j.erase("intermediate_size");
    j["mlp_expansion_factor"] = 3;
    // Without intermediate_size the width falls back to four times hidden_size, 256; the expansion
    // factor of 3, which would give 192, has no effect.
    EXPECT_EQ(decode(j).feedForwardWidth(), 4 * 64);
    EXPECT_EQ(decode(j).toJson(), decode(decode(j).toJson()).toJson());

    FalconH1Model model(decode(falconConfig()));
    EXPECT_EQ(model.kvHeads(), (std::vector<int>{1, 1}));
    const auto caches = model.newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 2u);
    for (const auto& c : caches) {
        const auto* pair = dynamic_cast<runtime::CacheList*>(c.get());
        ASSERT_TRUE(pair && pair->size() == 2);
        // The order inside the pair is fixed, Mamba state first and attention second, and code
        // that indexes the pair relies on it.
        EXPECT_TRUE(dynamic_cast<runtime::MambaCache*>((*pair)[0].get()));
        EXPECT_TRUE(dynamic_cast<runtime::KVCacheSimple*>((*pair)[1].get()));
    }
    EXPECT_TRUE(model.lmHead);

    // "rope_scaling" 2.0 rotates position p as p / 2.
    Json scaled = falconConfig();
    scaled["rope_scaling"] = 2.0;
    FalconH1Model half(decode(scaled));
    const auto& attention = static_cast<const FalconH1DecoderLayer&>(*half.model()->layers[0]).attention;
    const auto& plain = static_cast<const FalconH1DecoderLayer&>(*model.model()->layers[0]).attention;
    const Array x = t::random::normal({1, 3, 1, 32});  // three heads, one position
    // With the scale at a half, offset 4 must rotate like offset 2 in the unscaled model. One
    // position is enough, since the offset alone sets its angle.
    EXPECT_LT(testing::maxDifference((*attention->rope)(x, 4), (*plain->rope)(x, 2)), 1e-5f);

    // Each entry changes one key of a valid document, so the failure can be tied to that key. For
    // instance, mamba_d_ssm 20 contradicts 4 heads × 4 = 16, 3 groups do not divide 4 heads, and
    // ssm_multipliers has two entries where the full list has five.
    const std::pair<Json, std::string> refused[] = {{{{"rope_scaling", {{"type", "linear"}}}}, "rope_scaling"},
                                                    {{{"eos_token_id", {1, 2}}}, "eos_token_id"},
                                                    {{{"mamba_d_ssm", 20}}, "mamba_d_ssm"},
                                                    {{{"mamba_n_groups", 3}}, "mamba_n_groups"},
                                                    {{{"ssm_multipliers", {1.0, 1.0}}}, "ssm_multipliers"},
                                                    {{{"num_key_value_heads", 3}}, "num_key_value_heads"}};
    for (const auto& [change, key] : refused) {
        Json k = falconConfig();
        k.update(change);
        const auto failure = testing::decodingFailure<FalconH1Configuration>(k);
        ASSERT_TRUE(failure) << change.dump();
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
}

TEST(FalconH1Mixer, TheNormSitsBeforeOrAfterTheGateOrIsAbsent) {
    Json none = falconConfig();
    FalconH1Model plain(decode(none));
    EXPECT_FALSE(static_cast<const FalconH1DecoderLayer&>(*plain.model()->layers[0]).mamba->norm);

    // rms(y)·w·silu(z) against rms(y·silu(z))·w, over the whole width.
    const Array y(std::vector<float>{1, -2, 3, 4}, {1, 4}, t::float32),
        z(std::vector<float>{0.5f, 1, -1, 2}, {1, 4}, t::float32);
    const Array w(std::vector<float>{1, 2, 3, 4}, {4}, t::float32);
    Mamba2GatedRMSNorm before(4, 1e-6f, 0, true), after(4, 1e-6f, 0, false);
    before.weight = w, after.weight = w;
    const Array g = z * t::sigmoid(z);
    // The two orders really differ on this input. For the first element y = 1 and rms(y) divides
    // by √7.5 ≈ 2.739, giving 0.365, then 0.114 after the gate of 0.311. Gating first changes the
    // mean square to about 13.1, and the same element becomes 0.311 / 3.62 ≈ 0.086.
    const auto rms = [](const Array& v) { return v / t::sqrt(t::mean(v * v, -1, true) + Array(1e-6f)); };
    EXPECT_LT(testing::maxDifference(before(y, z), rms(y) * w * g), 1e-5f);
    EXPECT_LT(testing::maxDifference(after(y, z), rms(y * g) * w), 1e-5f);
}

TEST(FalconH1Model, SanitizeFoldsTheMultipliersIntoRawCheckpointsOnly) {
    const auto c = decode(withMultipliers(falconConfig()));
    FalconH1Model model(c);
    // G is 2 groups × 16 states = 32, so in_proj has 16 + (16 + 64) + 4 = 100 rows, and the middle
    // part, 80, is also the channel count of the convolution kernel.
    const int I = 16, G = 32, Nh = 4, rows = I + (I + 2 * G) + Nh;
    runtime::WeightMap raw = {{"model.layers.0.mamba.conv1d.weight", t::ones({80, 1, 4})},
                              {"model.layers.0.mamba.in_proj.weight", t::ones({rows, 64})},
                              {"model.layers.0.mamba.out_proj.weight", t::ones({64, I})},
                              {"model.layers.0.self_attn.o_proj.weight", t::ones({64, 64})},
                              {"model.layers.0.self_attn.v_proj.weight", t::ones({32, 64})},
                              {"model.layers.0.feed_forward.up_proj.weight", t::ones({96, 64})},
                              {"model.layers.0.feed_forward.gate_proj.weight", t::ones({96, 64})},
                              {"model.embed_tokens.weight", t::ones({128, 64})}};
    // The inputs are all ones, so whatever comes out of sanitize is the folded factor itself and
    // can be compared directly.
    const auto once = model.sanitize(raw);
    EXPECT_EQ(once.at("model.layers.0.mamba.conv1d.weight").shape(), (t::Shape{80, 4, 1}));
    const auto column = t::slice(once.at("model.layers.0.mamba.in_proj.weight"), {0, 0}, {rows, 1}).toVector<float>();
    // Rows: gate I × 2·2, convolved channels I × 2·3, B G × 2·4, C G × 2·5, steps Nh × 2·6.
    const std::pair<int, float> runs[] = {{I, 4}, {I, 6}, {G, 8}, {G, 10}, {Nh, 12}};
    // row runs on across the groups, so the expected factors are laid over the 100 rows in order
    // and a shifted boundary fails at the first wrong row.
    size_t row = 0;
    for (const auto& [count, factor] : runs)
        for (int r = 0; r < count; ++r, ++row) ASSERT_EQ(column[row], factor) << "row " << row;
    EXPECT_EQ(t::max(once.at("model.layers.0.mamba.out_proj.weight")).item<float>(), 0.125f);
    EXPECT_EQ(t::max(once.at("model.layers.0.self_attn.o_proj.weight")).item<float>(), 0.75f);
    EXPECT_EQ(t::max(once.at("model.layers.0.feed_forward.gate_proj.weight")).item<float>(), 3.0f);
    EXPECT_EQ(t::max(once.at("model.embed_tokens.weight")).item<float>(), 0.5f);
    // These two must stay at 1: the attention input multiplier of 1.5 is not folded into the
    // values, and the first MLP multiplier goes to the gate projection rather than to up_proj.
    for (const char* key : {"model.layers.0.self_attn.v_proj.weight", "model.layers.0.feed_forward.up_proj.weight"})
        EXPECT_EQ(t::max(once.at(key)).item<float>(), 1.0f) << key;

    // Converted kernels ([C, K, 1], and K = 1 as [C, 1, 1]) mean the multipliers are in already.
    for (const t::Shape& kernel : {t::Shape{80, 4, 1}, t::Shape{80, 1, 1}}) {
        runtime::WeightMap converted = raw;
        converted.at("model.layers.0.mamba.conv1d.weight") = t::ones(kernel);
        const auto kept = model.sanitize(converted);
        // The kernel's layout decides for the other weights too. Folding a second time would
        // square the factors, for example turning the 0.125 on out_proj into 0.015625.
        for (const auto& [key, value] : converted) EXPECT_EQ(testing::maxDifference(kept.at(key), value), 0.0f) << key;
    }
}

TEST(FalconH1Model, RawAndConvertedFixturesGiveTheSameLogits) {
    const Json j = withMultipliers(falconConfig());
    const auto fixture = testing::falconH1Fixture(j);
    FalconH1Model model(decode(j));
    const auto [raw, converted] = testing::rawAndConverted(fixture, model);
    auto a = testing::fixtureModel<FalconH1Configuration, FalconH1Model>(raw);
    auto b = testing::fixtureModel<FalconH1Configuration, FalconH1Model>(converted);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    const Array la = (*a)(ids, {});
    // The tolerance is relative to the spread of the logits, because folding happens in a
    // different place for the two models and may round differently.
    EXPECT_LE(testing::maxDifference(la, (*b)(ids, {})), 1e-6f * testing::spreadOf(la));
    // Loading the converted form again changes nothing.
    runtime::WeightMap w;
    for (auto& [key, value] : brevon::testing::fixtureWeights(fixture)) w.emplace(key, value);
    const auto once = model.sanitize(testing::withRawConvKernels(w));
    // The first pass leaves the kernels in converted layout, and that is what tells the second
    // pass to leave the multipliers alone.
    const auto twice = model.sanitize(once);
    for (const auto& [key, value] : once) EXPECT_EQ(testing::maxDifference(twice.at(key), value), 0.0f) << key;
}

TEST(FalconH1Model, WholeChunkedAndTokenByTokenAgree) {
    // Without a norm its place relative to the gate means nothing, so that case runs once and the
    // two positions are tried only with the norm present.
    for (const auto& [rmsNorm, beforeGate] : {std::pair{false, true}, {true, true}, {true, false}}) {
        SCOPED_TRACE(std::string(rmsNorm ? "norm " : "no norm ") + (beforeGate ? "before gate" : "after gate"));
        Json j = falconConfig();
        j.update({{"mamba_rms_norm", rmsNorm}, {"mamba_norm_before_gate", beforeGate}});
        auto model = testing::fixtureModel<FalconH1Configuration, FalconH1Model>(testing::falconH1Fixture(j));
        testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    }
    // The convolution slot holds the last K − 1 inputs; a shorter call keeps earlier rows in front.
    auto model = testing::fixtureModel<FalconH1Configuration, FalconH1Model>(testing::falconH1Fixture(falconConfig()));
    auto caches = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({5, 9, 100, 3}), caches);
    const auto& pair = dynamic_cast<const runtime::CacheList&>(*caches[0]);
    const auto& state = dynamic_cast<const runtime::MambaCache&>(*pair[0]);
    // This must be read before the next call, which advances the same cache.
    const Array before = *state[0];
    // Three rows are mamba_d_conv − 1 = 4 − 1, and 80 is the channel count 16 + 2 × 32.
    EXPECT_EQ(before.shape(), (t::Shape{1, 3, 80}));
    (*model)(testing::tokenRow({7}), caches);
    // After 5, 9, 100, 3 the slot stands for 9, 100, 3; feeding 7 shifts it to 100, 3, 7. The
    // first two rows now must therefore equal the last two from before, exactly, since they are
    // moved and not recomputed.
    EXPECT_EQ(
        testing::maxDifference(t::slice(*state[0], {0, 0, 0}, {1, 2, 80}), t::slice(before, {0, 1, 0}, {1, 3, 80})),
        0.0f);
    // The recurrent state has one batch, 4 heads, 4 values per head and 16 states, and its size
    // does not grow with the number of tokens.
    EXPECT_EQ((*state[1]).shape(), (t::Shape{1, 4, 4, 16}));
}

TEST(FalconH1Model, FourBitProjectionsStayCloseToFloat) {
    testing::expectQuantizedCloseToFloat<FalconH1Configuration, FalconH1Model>(
        testing::falconH1Fixture(falconConfig()), {"model.layers.0.mamba.out_proj", "model.layers.1.mamba.out_proj"});
}

}  // namespace
}  // namespace brevon::architectures
