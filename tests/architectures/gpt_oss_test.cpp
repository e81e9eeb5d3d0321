/*
 * Checks GPT-OSS from settings to generation: rotary and cache choices, expert arithmetic, the
 * conversion of several checkpoint layouts, and attention with sinks. The helpers turn one small
 * configuration into fixture weights and a loaded model, and most model cases then compare two
 * ways of reaching the same output. An attention block decides once whether its sinks count, so
 * the order matters: sinks have to be in place before the first pass, and a case that needs that
 * decision still open loads its own model.
 */
#include "architectures/gpt_oss.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/generation/token_iterator.h"
#include "support/error.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/moe_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// The four heads of 32 span 128 values while hidden_size is 64, so head_dim can't be replaced by
// hidden_size / num_attention_heads, which would give 16.
Json gptOssConfig() {
    return Json{{"model_type", "gpt_oss"},  {"num_hidden_layers", 4},   {"num_local_experts", 8},
                {"num_experts_per_tok", 2}, {"vocab_size", 128},        {"rms_norm_eps", 1e-5},
                {"hidden_size", 64},        {"intermediate_size", 32},  {"head_dim", 32},
                {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"sliding_window", 4}};
}

GPTOSSConfiguration decode(const Json& j) { return loading::decodeDocument<GPTOSSConfiguration>(j); }

// The fixture needs the decoded settings as well as the JSON. stacked picks the layout of the
// expert weights, and zeroSinks decides which attention path the loaded model will take.
std::shared_ptr<GPTOSSModel> load(const Json& j, bool stacked, bool zeroSinks) {
    return testing::fixtureModel<GPTOSSConfiguration, GPTOSSModel>(
        testing::gptOssFixture(j, decode(j), stacked, zeroSinks));
}

// The cast is unchecked and relies on each layer being a GPTOSSTransformerBlock. The reference
// points into the model, so the model must outlive it.
const AttentionBlock& attentionOf(const GPTOSSModel& model, int layer) {
    return *static_cast<const GPTOSSTransformerBlock&>(*model.model()->layers[static_cast<size_t>(layer)]).selfAttn;
}

// Converting to float32 first lets bfloat16 results be compared with plain float vectors.
std::vector<float> values(const Array& a) { return a.astype(tensor::float32).toVector<float>(); }

TEST(GPTOSSConfiguration, RotaryDefaultsLayerKindsAndRefusals) {
    const auto freqsOf = [](const Json& j) { return decode(j).makeRope()->freqs(); };
    const auto yarn = [](float factor) { return runtime::YarnRoPE(32, false, 2048, 150000.0f, factor).freqs(); };
    // Three cases to keep apart: no rope_scaling gives factor 1, while an empty object, or a
    // factor that is a string instead of a number, gives 32. The string "8" is therefore not
    // parsed as 8.
    const Json plain = gptOssConfig();
    EXPECT_EQ(decode(plain).ropeTheta, 150000.0f);
    EXPECT_EQ(testing::maxDifference(freqsOf(plain), yarn(1.0f)), 0.0f);
    Json empty = plain;
    empty["rope_scaling"] = Json::object();
    EXPECT_EQ(testing::maxDifference(freqsOf(empty), yarn(32.0f)), 0.0f);
    Json stringFactor = plain;
    stringFactor["rope_scaling"] = {{"factor", "8"}};
    EXPECT_EQ(testing::maxDifference(freqsOf(stringFactor), yarn(32.0f)), 0.0f);
    // With a numeric factor the other keys are honoured too: 1024 and 16 must reach the rotary
    // embedding as its original length and fast beta.
    Json given = plain;
    given["rope_scaling"] = {{"factor", 8.0}, {"original_max_position_embeddings", 1024}, {"beta_fast", 16}};
    EXPECT_EQ(testing::maxDifference(freqsOf(given),
                                     runtime::YarnRoPE(32, false, 2048, 150000.0f, 8.0f, 1024, 16.0f).freqs()),
              0.0f);
    // Encoding what was decoded and decoding it again must lose nothing, so the two JSON forms are
    // equal.
    EXPECT_EQ(decode(decode(given).toJson()).toJson(), decode(given).toJson());

    GPTOSSModel model(decode(plain));
    const auto& inner = static_cast<const GPTOSSModelInner&>(*model.model());
    // Without layer_types the kinds alternate, starting with sliding attention. The two indices
    // name the first layer of each kind.
    EXPECT_EQ(inner.layerTypes,
              (std::vector<std::string>{"sliding_attention", "full_attention", "sliding_attention", "full_attention"}));
    EXPECT_EQ(inner.slidingAttentionIndex, 0);
    EXPECT_EQ(inner.fullAttentionIndex, 1);
    runtime::GenerateParameters bounded;
    // A bound of 100 changes neither kind of cache: sliding layers keep their window of 4, and
    // full layers still get the unbounded simple cache.
    bounded.maxKVSize = 100;
    const auto caches = model.newCache(bounded);
    ASSERT_EQ(caches.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
        EXPECT_EQ(rotating != nullptr, i % 2 == 0) << i;
        if (rotating) {
            EXPECT_EQ(rotating->maxSize(), 4);
        }
        EXPECT_EQ(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]) != nullptr, i % 2 == 1) << i;
    }
    EXPECT_EQ(model.kvHeads(), std::vector<int>(4, 2));

    // With no full layer the index falls back to 0 instead of being empty. The kind "other" is
    // accepted and gets a rotating cache like the sliding ones.
    Json noFull = plain;
    noFull["layer_types"] = {"sliding_attention", "sliding_attention", "other", "sliding_attention"};
    GPTOSSModel slidingOnly(decode(noFull));
    EXPECT_EQ(static_cast<const GPTOSSModelInner&>(*slidingOnly.model()).fullAttentionIndex, 0);
    for (const auto& c : slidingOnly.newCache(std::nullopt)) {
        EXPECT_TRUE(std::dynamic_pointer_cast<runtime::RotatingKVCache>(c));
    }

    // Three layers without layer_types are refused, whereas the four above decode into two
    // alternating pairs.
    Json odd = plain;
    odd["num_hidden_layers"] = 3;
    EXPECT_TRUE(testing::decodingFailure<GPTOSSConfiguration>(odd));
    // One listed kind can't describe four layers.
    Json shortTypes = plain;
    shortTypes["layer_types"] = {"full_attention"};
    EXPECT_TRUE(testing::decodingFailure<GPTOSSConfiguration>(shortTypes));
    Json noKV = plain;
    noKV["num_key_value_heads"] = 0;
    EXPECT_TRUE(testing::decodingFailure<GPTOSSConfiguration>(noKV));
}

TEST(GPTOSSExperts, ClampedSwiGLUAndMXFP4Unpacking) {
    const auto act = [](float up, float gate) { return clampedSwiGLU(Array(up), Array(gate)).item<float>(); };
    const auto sigmoid = [](double x) { return 1.0 / (1.0 + std::exp(-x)); };
    // The gate is clamped to 7 and scaled inside the sigmoid, 7 · 1.702 = 11.914; up is clamped to
    // 7 and then gets 1 added, which makes 8.
    EXPECT_NEAR(act(10, 10), 7 * sigmoid(11.914) * 8, 1e-4);
    // The gate has no lower clamp, so -10 stays and gives -17.02, while up stops at -7 and becomes
    // -6. The result is only about 2.4e-6, hence the much tighter tolerance.
    EXPECT_NEAR(act(-10, -10), -10 * sigmoid(-17.02) * (-6), 1e-9);

    // 32 tokens × 2 experts = 64 pairs go sorted by expert, one token alone unsorted: the same rows.
    SwiGLUSwitchGLU experts(64, 32, 8);
    const Array x = tensor::random::normal({1, 32, 64});
    // Two different experts per token, for example 5 and 4 for token 1.
    std::vector<int32_t> chosen;
    for (int t = 0; t < 32; ++t)
        chosen.insert(chosen.end(), {(t * 5) % 8, (t * 3 + 1) % 8 == (t * 5) % 8 ? (t + 2) % 8 : (t * 3 + 1) % 8});
    const Array indices(chosen, {1, 32, 2}, tensor::int32);
    const Array all = experts(x, indices);
    float worst = 0;
    // Each token runs again by itself. If the sorted path failed to put its rows back in the
    // original order, a token would show another pair's output here.
    for (int t = 0; t < 32; ++t) {
        const Array one =
            experts(tensor::slice(x, {0, t, 0}, {1, t + 1, 64}), tensor::slice(indices, {0, t, 0}, {1, t + 1, 2}));
        worst = std::max(worst, testing::maxDifference(one, tensor::slice(all, {0, t, 0, 0}, {1, t + 1, 2, 64})));
    }
    EXPECT_LT(worst, 1e-5f);

    // One byte holds two values, low nibble first, and the scale is a power-of-two exponent biased
    // by 127. In 0x21 the nibbles 1 and 2 stand for 0.5 and 1.0; scale 128 doubles both and 126
    // halves them.
    const auto unpack = [](uint8_t byte, uint8_t scale) {
        return values(dequantizeMXFP4(Array(std::vector<uint8_t>{byte}, {1, 1}, tensor::uint8),
                                      Array(std::vector<uint8_t>{scale}, {1}, tensor::uint8)));
    };
    EXPECT_EQ(unpack(0x21, 127), (std::vector<float>{0.5f, 1.0f}));
    EXPECT_EQ(unpack(0x21, 128), (std::vector<float>{1.0f, 2.0f}));
    EXPECT_EQ(unpack(0x21, 126), (std::vector<float>{0.25f, 0.5f}));
    const auto negative = unpack(0xF8, 127);
    EXPECT_EQ(negative, (std::vector<float>{-0.0f, -6.0f}));
    // -0.0f compares equal to 0.0f, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(negative[0]));

    const Array blocks = tensor::zeros({2, 3, 4, 16}, tensor::uint8);
    const Array unpacked = dequantizeMXFP4(blocks, tensor::zeros({2, 3, 4}, tensor::uint8));
    // The last two axes merge: 4 groups · 16 bytes · 2 values = 128.
    EXPECT_EQ(unpacked.shape(), tensor::Shape({2, 3, 128}));
    EXPECT_EQ(unpacked.dtype(), tensor::bfloat16);
    try {
        // Five scales for four groups can't be paired. The error must carry the tensor name passed
        // in, so that a bad checkpoint entry can be found.
        dequantizeMXFP4(blocks, tensor::zeros({2, 3, 5}, tensor::uint8), "layers.0.gate_up_proj_blocks");
        ADD_FAILURE() << "unpacked";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("layers.0.gate_up_proj_blocks"), std::string::npos) << e.what();
    }
}

TEST(GPTOSSModel, SanitizeSplitsFusedRowsRenamesAndUnpacks) {
    GPTOSSModel model(decode(gptOssConfig()));
    const std::string x = "model.layers.0.mlp.experts.";
    // [E 1, 2I 4, H 2]: row r holds r.
    const Array fused = tensor::broadcastTo(tensor::reshape(tensor::arange(4.0), {1, 4, 1}), {1, 4, 2});
    runtime::WeightMap raw = {{x + "gate_up_proj", fused},
                              {x + "gate_up_proj_bias", tensor::reshape(tensor::arange(4.0), {1, 4})},
                              {x + "down_proj", tensor::ones({1, 2, 2})},
                              {x + "down_proj_bias", tensor::ones({1, 2})},
                              {"model.layers.0.mlp.router.weight", tensor::ones({1, 2})}};
    const auto out = model.sanitize(raw);
    // Four entries come from splitting the fused weight and bias, two from the renamed down
    // projection, and the router passes through: 4 + 2 + 1 = 7.
    EXPECT_EQ(out.size(), 7u);
    // Gate and up rows are interleaved, not stored as two halves: even rows go to the gate, odd
    // rows to up. Splitting in the middle would give 0, 0, 1, 1 here.
    EXPECT_EQ(values(out.at(x + "gate_proj.weight")), (std::vector<float>{0, 0, 2, 2}));
    EXPECT_EQ(values(out.at(x + "up_proj.weight")), (std::vector<float>{1, 1, 3, 3}));
    EXPECT_EQ(values(out.at(x + "gate_proj.bias")), (std::vector<float>{0, 2}));
    EXPECT_EQ(values(out.at(x + "up_proj.bias")), (std::vector<float>{1, 3}));
    EXPECT_TRUE(out.contains(x + "down_proj.weight"));
    EXPECT_TRUE(out.contains(x + "down_proj.bias"));
    EXPECT_TRUE(out.contains("model.layers.0.mlp.router.weight"));

    // Already in the loaded layout: unchanged, even beside fused or packed keys.
    runtime::WeightMap loaded = raw;
    loaded[x + "gate_proj.weight"] = tensor::ones({1, 2, 2});
    loaded[x + "gate_up_proj_blocks"] = tensor::zeros({1, 4, 1, 1}, tensor::uint8);
    EXPECT_EQ(model.sanitize(loaded).size(), loaded.size());

    // Packed: blocks and scales become one bf16 tensor, then split; no scales survive.
    runtime::WeightMap packed = {{x + "gate_up_proj_blocks", tensor::full({1, 4, 1, 16}, Array(0x21), tensor::uint8)},
                                 {x + "gate_up_proj_scales", tensor::full({1, 4, 1}, Array(127), tensor::uint8)},
                                 {x + "down_proj_blocks", tensor::zeros({1, 32, 1, 1}, tensor::uint8)}};
    const auto unpacked = model.sanitize(packed);
    EXPECT_EQ(unpacked.size(), 2u);  // the down blocks without scales are dropped
    EXPECT_EQ(unpacked.at(x + "gate_proj.weight").shape(), tensor::Shape({1, 2, 32}));
    EXPECT_EQ(unpacked.at(x + "up_proj.weight").dtype(), tensor::bfloat16);
    EXPECT_EQ(values(tensor::slice(unpacked.at(x + "up_proj.weight"), {0, 0, 0}, {1, 1, 2})),
              (std::vector<float>{0.5f, 1.0f}));

    // Three rows can't form gate and up pairs, so the split must fail and name the tensor.
    runtime::WeightMap oddRows = {{x + "gate_up_proj", tensor::ones({1, 3, 2})}};
    try {
        model.sanitize(oddRows);
        ADD_FAILURE() << "split";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find(x + "gate_up_proj"), std::string::npos) << e.what();
    }
}

TEST(GPTOSSModel, SinksDecideTheAttentionPathOnceAndQuantizedCachesWithSinksAreRefused) {
    // Zero sinks: plain attention; every cache kind, the quantized one included; window 4 < prompt 7.
    auto zero = load(gptOssConfig(), false, true);
    testing::expectConsistent(*zero, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
    EXPECT_FALSE(attentionOf(*zero, 0).sinksActive());
    // Judged once: sinks loaded later are not used.
    const Array before = (*zero)(testing::tokenRow({5, 9, 100}), {});
    // One sink per attention head. The value 5 would shift the output clearly if it were read, so
    // a difference of exactly 0 shows that it isn't.
    const_cast<AttentionBlock&>(attentionOf(*zero, 0)).sinks = tensor::full({4}, Array(5.0f));
    EXPECT_FALSE(attentionOf(*zero, 0).sinksActive());
    EXPECT_EQ(testing::maxDifference((*zero)(testing::tokenRow({5, 9, 100}), {}), before), 0.0f);

    // Non-zero sinks: consistent over the float caches; a quantized cache refuses the pass.
    auto sinks = load(gptOssConfig(), false, false);
    testing::expectConsistent(*sinks, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127}, {.quantizedCache = false});
    EXPECT_TRUE(attentionOf(*sinks, 0).sinksActive());
    // The cache is filled with two tokens while still in float form and converted afterwards, so
    // the refusal must come from the next pass, not from the model or its cache being created.
    runtime::KVCacheList cache = sinks->newCache(std::nullopt);
    (*sinks)(testing::tokenRow({5, 9}), cache);
    runtime::maybeQuantizeKVCache(cache, 8, 32, 0);
    try {
        (*sinks)(testing::tokenRow({3}), cache);
        ADD_FAILURE() << "attended";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Quantized attention does not support non-zero sinks.");
    }
}

TEST(GPTOSSModel, GenerationWithAQuantizedCacheAndSinksEndsWithTheRefusalAndTheModelKeepsServing) {
    std::shared_ptr<runtime::LanguageModel> model = load(gptOssConfig(), false, false);
    const Array prompt(std::vector<int32_t>{5, 9, 100, 3, 42}, {5}, tensor::int32);
    runtime::GenerateParameters quantized;
    quantized.maxTokens = 4;
    quantized.temperature = 0;
    quantized.kvBits = 8;
    quantized.kvGroupSize = 32;
    // Both the construction and the loop sit inside the try, so the refusal may surface in either
    // one.
    try {
        generation::TokenIterator tokens(prompt, model, std::nullopt, quantized);
        while (tokens.next()) {
        }
        ADD_FAILURE() << "generated";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Quantized attention does not support non-zero sinks.");
    }
    // Same model and same settings except for kvBits: the failed run must leave nothing behind in
    // the model that stops it from producing all four tokens.
    runtime::GenerateParameters plain = quantized;
    plain.kvBits.reset();
    generation::TokenIterator tokens(prompt, model, std::nullopt, plain);
    int count = 0;
    while (tokens.next()) ++count;
    EXPECT_EQ(count, 4);
}

// This test makes no pass before the threads start, so all four may reach the sink decision
// together. An earlier pass would settle it and leave nothing to contend for.
TEST(GPTOSSModel, ConcurrentFirstPassesAgreeOnTheSinks) {
    auto model = load(gptOssConfig(), false, false);
    const Array ids = testing::tokenRow({5, 9, 100, 3});
    std::vector<Array> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        // Each thread writes only its own slot of a vector that is already full size, so no lock
        // is needed. t is captured by value because the loop goes on changing it.
        threads.emplace_back([&, t] { results[t] = (*model)(ids, {}); });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(attentionOf(*model, 3).sinksActive());
    for (const Array& r : results) EXPECT_EQ(testing::maxDifference(r, results[0]), 0.0f);
}

TEST(GPTOSSModel, SinkLogitsShiftTheAttentionWeights) {
    const auto c = decode(gptOssConfig());
    AttentionBlock plain(c), tiny(c), huge(c);
    // The blocks take over plain's projections, so their outputs can differ only through the
    // sinks.
    for (AttentionBlock* b : {&tiny, &huge}) {
        b->qProj = plain.qProj;
        b->kProj = plain.kProj;
        b->vProj = plain.vProj;
        b->oProj = plain.oProj;
    }
    // Not zero, so the sink path is taken, yet far too low to win any softmax weight: the output
    // must match plain attention. The sinks are set before the first call because a block judges
    // them once.
    tiny.sinks = tensor::full({4}, Array(-1e9f));
    huge.sinks = tensor::full({4}, Array(1e4f));
    const Array x = tensor::random::normal({1, 5, 64});
    const auto mask = runtime::AttentionMaskMode::causal();
    const Array reference = plain(x, mask, nullptr);
    EXPECT_TRUE(tiny.sinksActive());
    EXPECT_LT(testing::maxDifference(tiny(x, mask, nullptr), reference), 1e-5f);
    // A large sink takes the whole softmax: the attention output is zero and only o_proj's bias is left.
    const auto& o = static_cast<const tensor::nn::Linear&>(*plain.oProj);
    const Array biasOnly = tensor::broadcastTo(*o.bias, {1, 5, 64});
    EXPECT_LT(testing::maxDifference(huge(x, mask, nullptr), biasOnly), 1e-5f);
}

TEST(GPTOSSModel, RawPackedAndStackedCheckpointsLoad) {
    auto raw = load(gptOssConfig(), false, false);
    const auto params = raw->flattened();
    // Eight experts, 32 gate rows each, 64 inputs: the layout after the fused rows have been
    // split.
    EXPECT_EQ(params.at("model.layers.0.mlp.experts.gate_proj.weight").shape(), tensor::Shape({8, 32, 64}));
    EXPECT_EQ(params.at("model.layers.0.mlp.experts.down_proj.bias").shape(), tensor::Shape({8, 64}));
    EXPECT_NO_THROW(load(gptOssConfig(), true, false));

    // MXFP4 experts: U8 blocks [E, 2I, G, 16] and exponents [E, 2I, G] (H = 64 = G · 32).
    auto f = testing::gptOssFixture(gptOssConfig(), decode(gptOssConfig()), false, true);
    for (int l = 0; l < 4; ++l) {
        const std::string x = testing::layerPrefix(l) + "mlp.experts.";
        // Only the two float weights go; their biases stay, since the packed form replaces the
        // weights alone.
        std::erase_if(f.weights.entries,
                      [&](const auto& e) { return e.key == x + "gate_up_proj" || e.key == x + "down_proj"; });
        // The down projection maps 32 back to 64, so it has 64 rows of one group (1 · 32), where
        // gate and up need two groups for their 64 inputs.
        std::string gateUp(8 * 64 * 2 * 16, '\0'), down(8 * 64 * 1 * 16, '\0');
        for (size_t i = 0; i < gateUp.size(); ++i) gateUp[i] = static_cast<char>((i * 37 + l) % 256);
        for (size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>((i * 53 + l) % 256);
        // Scale 0x7a is 122, five below the bias of 127, so the values shrink by 32 and the
        // largest magnitude, 6, becomes 0.1875.
        f.weights.raw(x + "gate_up_proj_blocks", "U8", {8, 64, 2, 16}, gateUp)
            .raw(x + "gate_up_proj_scales", "U8", {8, 64, 2}, std::string(8 * 64 * 2, '\x7a'))
            .raw(x + "down_proj_blocks", "U8", {8, 64, 1, 16}, down)
            .raw(x + "down_proj_scales", "U8", {8, 64, 1}, std::string(8 * 64, '\x7a'));
    }
    auto packed = testing::fixtureModel<GPTOSSConfiguration, GPTOSSModel>(f);
    // Unpacked weights stay bfloat16 after loading and aren't widened to float32.
    EXPECT_EQ(packed->flattened().at("model.layers.3.mlp.experts.down_proj.weight").dtype(), tensor::bfloat16);
    testing::expectConsistent(*packed, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(GPTOSSModel, FourBitExpertsStayCloseToFloat) {
    testing::expectFourBitCloseToFloat<GPTOSSConfiguration, GPTOSSModel>(
        testing::gptOssFixture(gptOssConfig(), decode(gptOssConfig()), true, true));
}

}  // namespace
}  // namespace brevon::architectures
