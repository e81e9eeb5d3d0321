/*
 * Checks Baichuan-M1, whose attention mixes each raw key with the one before it through short
 * convolution taps before rotating it. Every layer therefore carries a CacheList with two parts:
 * the convolution state first and the key/value cache second, rotating in sliding layers and
 * simple in the others. The tests go from configuration limits and weight shapes to the layout of
 * that list, recompute convolution and cached keys by hand, and then compare whole-model logits
 * across ways of feeding a prompt. The last ones cover refused cache layouts and the treatment of
 * the output head on loading.
 */
#include "architectures/baichuan_m1.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "model-runtime/generation/token_iterator.h"
#include "tensor/nn/linear.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using runtime::CacheList;
using runtime::MambaCache;
using tensor::Array;
using testing::Json;

// Seven tokens, so the sliding layers with their window of 4 have to discard keys before the
// prompt ends.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

// Four layers, 1 and 3 sliding with their own heads (head width 64 there, 32 in the full layers), a
// window shorter than the test prompts and three taps of which the third must be ignored.
Json baichuanConfig() {
    return Json{{"model_type", "baichuan_m1"},
                {"vocab_size", 128},
                {"hidden_size", 128},
                {"intermediate_size", 96},
                {"num_hidden_layers", 4},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"rope_theta", 10000.0},
                {"sliding_window", 4},
                {"sliding_window_layers", {1, 3}},
                {"conv_window", 3},
                {"rms_norm_eps", 1e-5},
                {"num_swa_attention_heads", 2},
                {"num_swa_key_value_heads", 1},
                {"tie_word_embeddings", false}};
}

BaichuanM1Configuration decode(const Json& j) { return loading::decodeDocument<BaichuanM1Configuration>(j); }

// Gives a model with generated weights shaped for the same JSON; tests that look only at shapes or
// caches build the model directly instead.
std::shared_ptr<BaichuanM1Model> loadBaichuan(const Json& config) {
    return testing::fixtureModel<BaichuanM1Configuration, BaichuanM1Model>(testing::baichuanM1Fixture(config));
}

TEST(BaichuanM1Configuration, RequiredKeysHeadCountsAndLimits) {
    Json full = baichuanConfig();
    // Both sliding head counts are optional: without them 12 keys remain, with them 14.
    full.erase("num_swa_attention_heads");
    full.erase("num_swa_key_value_heads");
    const auto c = decode(full);
    EXPECT_EQ(c.toJson().size(), 12u);
    EXPECT_EQ(decode(baichuanConfig()).toJson().size(), 14u);
    // Without the sliding-window head counts, sliding layers use the normal ones.
    EXPECT_TRUE(c.isSlidingWindowLayer(1));
    EXPECT_FALSE(c.isSlidingWindowLayer(2));
    EXPECT_EQ(c.numHeads(1), 4);
    EXPECT_EQ(c.numKVHeads(1), 2);
    // 128 / 4 = 32, the width of a full layer; with its own 2 heads the same sliding layer would
    // have 128 / 2 = 64.
    EXPECT_EQ(c.headDim(1), 32);
    for (const char* key : {"vocab_size", "hidden_size", "intermediate_size", "num_hidden_layers",
                            "num_attention_heads", "num_key_value_heads", "rope_theta", "sliding_window",
                            "sliding_window_layers", "conv_window", "rms_norm_eps", "tie_word_embeddings"}) {
        Json j = full;
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<BaichuanM1Configuration>(j, key)) << key;
    }

    // Sliding layers with their own heads and widths; W_pack sized with each layer's own m and d.
    Json wide = baichuanConfig();
    // Sliding layers get 2048 / 8 = 256 per head and full layers 2048 / 16 = 128, while the
    // key/value head counts stay at 1 and 2.
    wide.update({{"hidden_size", 2048}, {"num_attention_heads", 16}, {"num_swa_attention_heads", 8}});
    const auto w = decode(wide);
    EXPECT_EQ(w.headDim(1), 256);
    EXPECT_EQ(w.headDim(0), 128);
    BaichuanM1Attention slidingAttention(w, 1), fullAttention(w, 0);
    // One projection yields queries, keys and values side by side: 2048 columns of queries, then
    // m·d of keys and m·d of values. Here 1 · 256 and 2 · 128 agree, so both layers come to 2560,
    // and it is the tap shapes below that tell the head counts apart.
    EXPECT_EQ(slidingAttention.flattened().at("W_pack.weight").shape(), tensor::Shape({2048 + 2 * 1 * 256, 2048}));
    EXPECT_EQ(fullAttention.flattened().at("W_pack.weight").shape(), tensor::Shape({2048 + 2 * 2 * 128, 2048}));
    // Axis 2 counts the key/value heads and the last axis the taps, so each head has taps of its
    // own.
    EXPECT_EQ(slidingAttention.flattened().at("conv_k").shape(), tensor::Shape({1, 1, 1, 1, 3}));
    EXPECT_EQ(fullAttention.flattened().at("conv_v").shape(), tensor::Shape({1, 1, 2, 1, 3}));
    // Eight heads of 256 are joined back into 2048 values before the output projection.
    EXPECT_EQ(slidingAttention.flattened().at("o_proj.weight").shape(), tensor::Shape({2048, 8 * 256}));

    // kvHeads lists num_key_value_heads for every layer, the sliding ones included.
    EXPECT_EQ(BaichuanM1Model(decode(baichuanConfig())).kvHeads(), std::vector<int>(4, 2));

    // Each entry breaks one rule. A conv_window of 1 has no room for the two taps in use; 3
    // attention heads do not divide 128; 3 key/value heads divide neither the 4 normal heads nor
    // the 2 sliding ones.
    const std::pair<const char*, Json> limits[] = {
        {"vocab_size", 0},          {"num_hidden_layers", -1},      {"intermediate_size", 0},
        {"conv_window", 1},         {"num_attention_heads", 0},     {"num_attention_heads", 3},
        {"num_key_value_heads", 3}, {"num_swa_attention_heads", 3}, {"num_swa_key_value_heads", 0},
        {"sliding_window", 0},      {"num_swa_key_value_heads", 3}};
    for (const auto& [key, value] : limits) {
        Json j = baichuanConfig();
        j[key] = value;
        const auto failure = testing::decodingFailure<BaichuanM1Configuration>(j);
        ASSERT_TRUE(failure) << key << " " << value;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // Head counts of a layer kind that no layer has are not checked.
    Json noSliding = baichuanConfig();
    // Three heads would not divide 128 and a window of 0 is refused elsewhere, but with no sliding
    // layers both are accepted.
    noSliding.update({{"sliding_window_layers", Json::array()}, {"num_swa_attention_heads", 3}, {"sliding_window", 0}});
    EXPECT_FALSE(testing::decodingFailure<BaichuanM1Configuration>(noSliding));
}

TEST(BaichuanM1Model, NewCacheIsOneCacheListPerLayer) {
    BaichuanM1Model model(decode(baichuanConfig()));
    const auto caches = model.newCache(std::nullopt);
    ASSERT_EQ(caches.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        // The order within the list is fixed: attention finds the convolution state at index 0 and
        // the key/value cache at index 1.
        auto list = std::dynamic_pointer_cast<CacheList>(caches[static_cast<size_t>(i)]);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->size(), 2u);
        auto state = std::dynamic_pointer_cast<MambaCache>((*list)[0]);
        ASSERT_NE(state, nullptr);
        EXPECT_EQ(state->slotCount(), 2u);
        // An empty slot means that no position came before, which is how the first call of a
        // sequence is recognised.
        EXPECT_FALSE((*state)[0]);
        EXPECT_FALSE((*state)[1]);
        auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>((*list)[1]);
        if (i == 1 || i == 3) {
            ASSERT_NE(rotating, nullptr);
            // The rotating cache is sized by sliding_window, and with keep at 0 no early tokens
            // are held back from being overwritten.
            EXPECT_EQ(rotating->maxCacheSize(), 4);
            EXPECT_EQ(rotating->keep(), 0);
            EXPECT_EQ(rotating->step(), 256);
        } else {
            EXPECT_EQ(rotating, nullptr);
            EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>((*list)[1]), nullptr);
        }
        // Holds for the full layers too, although their key/value cache is a simple one: the state
        // remembers just the latest raw key and cannot be wound back to an earlier position.
        EXPECT_FALSE(list->isTrimmable());
    }
    runtime::GenerateParameters bounded;
    // A requested size limit does not turn a full layer's cache into a rotating one; layer 0 still
    // gets the simple cache.
    bounded.maxKVSize = 2;
    EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(
                  (*std::dynamic_pointer_cast<CacheList>(model.newCache(bounded)[0]))[1]),
              nullptr);
}

TEST(BaichuanM1Attention, ShortConvolutionByHand) {
    // u [1, 2 heads, 3 positions, 2]; taps per head (w0, w1, ignored third).
    const Array u(std::vector<float>{1, 2, 3, 4, 5, 6, -1, -2, -3, -4, -5, -6}, {1, 2, 3, 2});
    // The third tap is 9 in both heads, large enough that using it by mistake would spoil every
    // expected value.
    const Array taps(std::vector<float>{0.5f, 2.0f, 9.0f, -1.0f, 3.0f, 9.0f}, {1, 1, 2, 1, 3});
    // Each output is w0 · previous + w1 · current, and without a state the position before the
    // first counts as zero. For head 0 the first column gives 2 · 1 = 2, then 0.5 · 1 + 2 · 3 =
    // 6.5.
    const auto fresh = shortConvolution(u, taps, std::nullopt).toVector<float>();
    const std::vector<float> expected = {2,
                                         4,
                                         1 * 0.5f + 3 * 2,
                                         2 * 0.5f + 4 * 2,
                                         3 * 0.5f + 5 * 2,
                                         4 * 0.5f + 6 * 2,  // head 0
                                         -3,
                                         -6,
                                         1 - 9,
                                         2 - 12,
                                         3 - 15,
                                         4 - 18};  // head 1
    // Must stop the test on a mismatch, since the loop below indexes both vectors.
    ASSERT_EQ(fresh.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_FLOAT_EQ(fresh[i], expected[i]) << i;
    // A state stands in for position −1; one position convolves with the state alone.
    const Array state(std::vector<float>{10, 20, 30, 40}, {1, 2, 1, 2});
    const auto withState = shortConvolution(u, taps, state).toVector<float>();
    EXPECT_FLOAT_EQ(withState[0], 10 * 0.5f + 1 * 2);
    // Index 7 is head 1, position 0, second value: −1 · 40 + 3 · −2 = −46.
    EXPECT_FLOAT_EQ(withState[7], 40 * -1.0f + -2 * 3);
    // Keeps just the last position, as in token-by-token generation; its predecessor then has to
    // come from the state: 0.5 · 10 + 2 · 5 = 15.
    const Array one = tensor::slice(u, {0, 0, 2, 0}, {1, 2, 3, 2});
    const auto step = shortConvolution(one, taps, state).toVector<float>();
    EXPECT_FLOAT_EQ(step[0], 10 * 0.5f + 5 * 2);
    EXPECT_FLOAT_EQ(step[3], 40 * -1.0f + -6 * 3);
}

TEST(BaichuanM1Attention, ConvolutionStateCarriesAcrossCalls) {
    auto model = loadBaichuan(baichuanConfig());
    // Layer 0 is a full layer, which explains m = 2 and d = 32 below; a sliding layer would have m
    // = 1 and d = 64.
    const auto& layer = static_cast<const BaichuanM1DecoderLayer&>(*model->model()->layers[0]);
    const BaichuanM1Attention& attention = *layer.attention;
    const int L = 5, m = 2, d = 32;
    const Array x = tensor::random::normal({1, L, 128});
    const Array next = tensor::random::normal({1, 1, 128});
    auto caches = model->newCache(std::nullopt);
    auto list = std::dynamic_pointer_cast<CacheList>(caches[0]);
    auto state = std::dynamic_pointer_cast<MambaCache>((*list)[0]);

    // Raw keys by hand: the middle m·d columns of W_pack, per head.
    const auto rawKeys = [&](const Array& in) {
        const int n = in.shape(1);
        const Array packed = (*attention.wPack)(in);
        // W_pack yields 128 + 64 + 64 columns here, so the keys are columns 128 to 191. They are
        // split into 2 heads of 32, and the heads are moved ahead of the positions to match the
        // cache layout.
        return tensor::transpose(tensor::reshape(tensor::slice(packed, {0, 0, 128}, {1, n, 128 + m * d}), {1, n, m, d}),
                                 {0, 2, 1, 3});
    };
    const auto taps = attention.convK.toVector<float>();  // [m, 3]
    // Slicing keeps the position axis at length 1, so the rows can be concatenated along it later.
    const auto rowAt = [&](const Array& k, int t) { return tensor::slice(k, {0, 0, t, 0}, {1, m, t + 1, d}); };
    const auto scaled = [&](const Array& k, int tap) {
        // The flat taps hold three per head, so head 1's tap sits at 3 + tap; the shape spreads
        // one factor over all values of a head.
        return k * Array(std::vector<float>{taps[static_cast<size_t>(tap)], taps[static_cast<size_t>(3 + tap)]},
                         {1, m, 1, 1});
    };
    // Uses the same base as rope_theta in the configuration, otherwise the hand-made keys could
    // not match.
    tensor::nn::RoPE rope(d, false, 10000.0f, 1.0f);

    // The output is ignored; this call is made for what it leaves in the two caches.
    attention(x, AttentionMaskMode::causal(), caches[0]);
    const Array k = rawKeys(x);
    // Position 0 has no predecessor, so only the second tap contributes.
    std::vector<Array> convolved = {scaled(rowAt(k, 0), 1)};
    for (int t = 1; t < L; ++t) convolved.push_back(scaled(rowAt(k, t - 1), 0) + scaled(rowAt(k, t), 1));
    // The order counts: keys are convolved raw and rotated afterwards. Convolving rotated keys
    // would mix rows turned by different angles.
    const Array expected = rope(tensor::concatenate(convolved, 2), 0);
    EXPECT_EQ((*list)[1]->offset(), L);
    EXPECT_LE(testing::maxDifference((*list)[1]->state()[0], expected), 1e-5f);
    ASSERT_TRUE((*state)[0]);
    EXPECT_EQ((*state)[0]->shape(), tensor::Shape({1, m, 1, d}));
    // The state keeps the last key as it left W_pack, before convolution and rotation, because the
    // next call applies its own tap to it.
    EXPECT_LE(testing::maxDifference(*(*state)[0], rowAt(k, L - 1)), 1e-6f);

    // A one-token call convolves with the stored raw key and rotates at position L.
    attention(next, AttentionMaskMode::none(), caches[0]);
    // The stored key stands for position 4 and the new token takes position 5, which is also the
    // rotation offset.
    const Array stepKey = rope(scaled(rowAt(k, L - 1), 0) + scaled(rawKeys(next), 1), L);
    EXPECT_EQ((*list)[1]->offset(), L + 1);
    EXPECT_LE(testing::maxDifference(rowAt((*list)[1]->state()[0], L), stepKey), 1e-5f);
    // The state now holds the new token's raw key, ready for the call after this one.
    EXPECT_LE(testing::maxDifference(*(*state)[0], rawKeys(next)), 1e-6f);

    // Without a cache nothing is stored and the positions start at 0.
    const Array uncached = attention(x, AttentionMaskMode::causal(), nullptr);
    // A new cache is needed, as the old one already holds six positions and would shift both the
    // convolution and the rotation.
    auto fresh = model->newCache(std::nullopt);
    EXPECT_LE(testing::maxDifference(uncached, attention(x, AttentionMaskMode::causal(), fresh[0])), 1e-5f);
}

TEST(BaichuanM1Model, ConsistentThroughItsCacheListsPastTheWindow) {
    auto model = loadBaichuan(baichuanConfig());
    EXPECT_EQ(model->loraLayers().size(), 4u);
    const auto keys = model->loraDefaultKeys();
    // Compared as sets, so the order in which the model lists its keys is free.
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
              (std::set<std::string>{"self_attn.W_pack", "self_attn.o_proj", "mlp.gate_proj", "mlp.up_proj",
                                     "mlp.down_proj"}));
    // Prefill windows of 3 split the taps; the 7-token prompts reach past the window of 4.
    testing::expectConsistent(*model, kPrompt, kOther, {.quantizedCache = false});
    // Smaller prefill windows cut the prompt at other positions, so the state has to bridge
    // different pairs of neighbours.
    testing::expectConsistent(*model, kPrompt, kOther, {.quantizedCache = false, .prefillWindow = 2});

    Json tied = baichuanConfig();
    tied["tie_word_embeddings"] = true;
    auto tiedModel = loadBaichuan(tied);
    EXPECT_EQ(tiedModel->lmHead, nullptr);
    EXPECT_EQ((*tiedModel)(testing::tokenRow({1, 2}), {}).shape(), tensor::Shape({1, 2, 128}));

    // 4-bit weights: the same logits as the float model holding the dequantized values.
    auto f = testing::baichuanM1Fixture(baichuanConfig());
    f.storage = brevon::testing::FixtureStorage::affine4;
    auto quantized = testing::fixtureModel<BaichuanM1Configuration, BaichuanM1Model>(f);
    // Overwrites the float model used above with the values the 4-bit weights decode to, so
    // whatever needs its original weights has to run before this line.
    model->update(brevon::testing::dequantizedFixtureWeights(f));
    const auto reference = (*model)(testing::tokenRow(kPrompt), {});
    EXPECT_LE(testing::maxDifference((*quantized)(testing::tokenRow(kPrompt), {}), reference),
              testing::fourBitShare() * testing::spreadOf(reference));
}

TEST(BaichuanM1Model, RefusesCachesOfAnotherLayout) {
    auto model = loadBaichuan(baichuanConfig());
    // Runs three tokens on the given caches and returns the error text. An empty string means the
    // call was accepted, which fails each comparison below.
    const auto refusal = [&](runtime::KVCacheList cache) -> std::string {
        try {
            (*model)(testing::tokenRow({1, 2, 3}), cache);
        } catch (const Error& e) {
            return e.what();
        }
        return "";
    };
    const std::string quantizedMessage = "baichuan_m1 does not support a quantized key/value cache";
    auto insideList = model->newCache(std::nullopt);
    for (size_t i = 0; i < insideList.size(); ++i) {
        auto list = std::dynamic_pointer_cast<CacheList>(insideList[i]);
        // Keeps the convolution state and swaps only the key/value part, so the refusal must come
        // from looking inside the list.
        list->setCaches({(*list)[0], std::make_shared<runtime::QuantizedKVCache>(32, 8)});
    }
    EXPECT_EQ(refusal(insideList), quantizedMessage);
    // All four entries point to the same cache. A bare quantized cache must be reported as
    // quantized, not as a missing CacheList.
    EXPECT_EQ(refusal(runtime::KVCacheList(4, std::make_shared<runtime::QuantizedKVCache>(32, 8))), quantizedMessage);
    EXPECT_NE(refusal(runtime::KVCacheList(4, std::make_shared<runtime::KVCacheSimple>())).find("CacheList"),
              std::string::npos);
    // A list of the right type but without members is refused as well, with a message that names
    // CacheList.
    EXPECT_NE(refusal(runtime::KVCacheList(4, std::make_shared<CacheList>())).find("CacheList"), std::string::npos);

    // Generation never quantizes the cache lists, so asking for key/value quantization runs on float
    // caches and gives the tokens of a plain generation.
    const auto prompt = tensor::Array(kPrompt, {static_cast<int>(kPrompt.size())}, tensor::int32);
    // Temperature 0 makes the choice of tokens repeatable, so two runs can be compared token by
    // token.
    const auto tokens = [&](std::optional<int> bits) {
        runtime::GenerateParameters p;
        p.maxTokens = 4;
        p.temperature = 0;
        p.kvBits = bits;
        p.kvGroupSize = 32;
        generation::TokenIterator iterator(prompt, model, std::nullopt, p);
        std::vector<generation::TokenId> out;
        while (auto t = iterator.next()) out.push_back(*t);
        return out;
    };
    EXPECT_EQ(tokens(8), tokens(std::nullopt));
}

TEST(BaichuanM1Model, SanitizeNormalisesAnUnquantizedHead) {
    // Scaling by 3 moves the row lengths well away from 1, so an untouched head could not pass the
    // norm check.
    const Array head = (tensor::random::normal({6, 16}) * Array(3.0f)).astype(tensor::float16);
    BaichuanM1Model untied(decode(baichuanConfig()));
    auto cleaned = untied.sanitize(runtime::WeightMap{{"lm_head.weight", head}});
    const Array w = cleaned.at("lm_head.weight");
    EXPECT_EQ(w.dtype(), tensor::float32);
    // Each of the 6 rows must end with length 1; float16 would be too coarse for the 1e-5
    // tolerance, and the result is expected in float32.
    for (float norm : tensor::sqrt(tensor::sum(w * w, -1)).toVector<float>()) EXPECT_NEAR(norm, 1.0f, 1e-5f);

    // Scales next to the weight mark a quantized head. Its weight must stay exactly as given, type
    // included, because the scales belong to those stored values.
    const Array scales = tensor::ones({6, 1});
    cleaned = untied.sanitize(runtime::WeightMap{{"lm_head.weight", head}, {"lm_head.scales", scales}});
    EXPECT_EQ(cleaned.at("lm_head.weight").dtype(), tensor::float16);
    EXPECT_EQ(testing::maxDifference(cleaned.at("lm_head.weight"), head), 0.0f);

    Json tied = baichuanConfig();
    tied["tie_word_embeddings"] = true;
    // A tied model takes its logits from the embeddings and has no head to load into, so that
    // entry goes while the norm weight stays.
    cleaned = BaichuanM1Model(decode(tied))
                  .sanitize(runtime::WeightMap{{"lm_head.weight", head}, {"model.norm.weight", tensor::ones({16})}});
    EXPECT_FALSE(cleaned.contains("lm_head.weight"));
    EXPECT_TRUE(cleaned.contains("model.norm.weight"));
}

}  // namespace
}  // namespace brevon::architectures
