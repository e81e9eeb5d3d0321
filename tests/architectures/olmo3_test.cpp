/*
 * Checks how the layer kind, sliding or full attention, decides the cache and rotary embedding of
 * each Olmo3 layer. A small JSON config is adjusted per test and passed through decode, and the
 * model is then built from the configuration or, where logits matter, from a fixture with weights.
 * The configuration test pins the derived and explicit kind lists and the refused values. The
 * model tests then follow those kinds into newCache, into the rope of each layer and into the
 * cache contents once more tokens than the window have gone through.
 */
#include "architectures/olmo3.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tensor/nn/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// The window of 4 is shorter than the nine-token prompts below, so sliding caches have to drop
// positions during the tests. There is no "layer_types" entry, which leaves the kinds to be
// derived from the layer count.
Json olmo3Config(int layers = 4) {
    return Json{{"model_type", "olmo3"},
                {"hidden_size", 128},
                {"num_hidden_layers", layers},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", 128},
                {"head_dim", 32},
                {"max_position_embeddings", 4096},
                {"sliding_window", 4}};
}

Olmo3Configuration decode(const Json& j) { return loading::decodeDocument<Olmo3Configuration>(j); }

const std::string S = "sliding_attention", F = "full_attention";

TEST(Olmo3Configuration, LayerKindsRequiredKeysAndLimits) {
    // Without "layer_types" each fourth layer is full: of 8 layers, those at index 3 and 7.
    EXPECT_EQ(decode(olmo3Config(8)).layerTypes, (std::vector<std::string>{S, S, S, F, S, S, S, F}));
    Olmo3Model three(decode(olmo3Config(3)));
    // The cast is unchecked: it relies on Olmo3Model holding an Olmo3ModelInner behind the base
    // type that model() returns.
    const auto& inner3 = static_cast<const Olmo3ModelInner&>(*three.model());
    EXPECT_EQ(inner3.layerTypes, (std::vector<std::string>{S, S, S}));
    // Three layers end before the first full one at index 3, so the index of the full kind has
    // nothing to find and stays 0, the same value as a real match on layer 0.
    EXPECT_EQ(inner3.gaIdx, 0);
    EXPECT_EQ(inner3.swaIdx, 0);

    Json explicitTypes = olmo3Config(3);
    // Explicit kinds are kept word for word, with unknown strings neither refused nor normalized.
    // Only the exact full name counts as full attention, so layer 1 with its empty string does
    // not.
    explicitTypes["layer_types"] = {F, "", "sliding"};
    Olmo3Model model(decode(explicitTypes));
    const auto& inner = static_cast<const Olmo3ModelInner&>(*model.model());
    EXPECT_EQ(inner.layerTypes, (std::vector<std::string>{F, "", "sliding"}));
    EXPECT_EQ(inner.gaIdx, 0);
    EXPECT_EQ(inner.swaIdx, 0);  // no entry is exactly "sliding_attention"
    EXPECT_TRUE(model.configuration().isFullAttention(0));
    EXPECT_FALSE(model.configuration().isFullAttention(1));
    EXPECT_NE(model.lmHead, nullptr);  // untied by default

    for (const char* key : {"max_position_embeddings", "sliding_window"}) {
        Json j = olmo3Config();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<Olmo3Configuration>(j, key)) << key;
    }
    // Each value breaks one limit on its own: an empty window, two kinds for four layers, an empty
    // vocabulary and a negative layer count. The message has to name the offending key.
    const std::pair<const char*, Json> limits[] = {
        {"sliding_window", 0}, {"layer_types", Json({F, S})}, {"vocab_size", 0}, {"num_hidden_layers", -2}};
    for (const auto& [key, value] : limits) {
        Json j = olmo3Config();
        j[key] = value;
        const auto failure = testing::decodingFailure<Olmo3Configuration>(j);
        ASSERT_TRUE(failure) << key;
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }

    // "mlp_bias" and "rope_traditional" are not part of the configuration.
    Json ignored = olmo3Config();
    ignored.update({{"mlp_bias", true}, {"rope_traditional", true}});
    // Equal parameter counts show that "mlp_bias" adds no bias tensors.
    EXPECT_EQ(Olmo3Model(decode(ignored)).flattened().size(), Olmo3Model(decode(olmo3Config())).flattened().size());
    EXPECT_EQ(decode(ignored).toJson(), decode(olmo3Config()).toJson());
}

TEST(Olmo3Model, CachesAndRotaryByLayerKind) {
    Json j = olmo3Config(16);
    j["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
    Olmo3Model model(decode(j));
    runtime::GenerateParameters parameters;
    parameters.maxKVSize = 2;  // not consulted
    const auto caches = model.newCache(parameters);
    ASSERT_EQ(caches.size(), 16u);
    for (size_t i = 0; i < caches.size(); ++i) {
        // Indices 3, 7, 11 and 15 are full, the same rule as in the configuration test.
        const bool full = (i + 1) % 4 == 0;
        auto rotating = std::dynamic_pointer_cast<runtime::RotatingKVCache>(caches[i]);
        // A null cast means the cache does not rotate, which has to hold exactly on the full
        // layers.
        EXPECT_EQ(rotating == nullptr, full) << i;
        if (rotating) {
            EXPECT_EQ(rotating->maxSize(), std::optional<int64_t>(4));
        }
        if (full) {
            EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(caches[i]), nullptr);
        }
        auto rope = std::dynamic_pointer_cast<tensor::nn::RoPE>(
            static_cast<const PostNormBlock&>(*model.model()->layers[i]).attention->rope);
        ASSERT_TRUE(rope) << i;
        EXPECT_FALSE(rope->traditional);
        // A linear factor of 2.0 becomes a position scale of 1 / 2.0 = 0.5.
        EXPECT_EQ(rope->scale, full ? 0.5f : 1.0f) << i;  // scaling on full layers only
    }
}

TEST(Olmo3Model, SlidingLayerAttendsToTheWindowAndFullLayerToAll) {
    Json j = olmo3Config(4);
    auto model = testing::fixtureModel<Olmo3Configuration, Olmo3Model>(testing::postNormFixture(j, false, false));
    auto caches = model->newCache(std::nullopt);
    const std::vector<int32_t> prompt = {5, 9, 100, 3, 42, 7, 64, 11, 90};
    // Tokens go in one at a time, so the sliding caches pass their limit by single steps: 9 prompt
    // tokens and one more make 10 positions.
    for (int32_t t : prompt) (*model)(testing::tokenRow({t}), caches);
    (*model)(testing::tokenRow({17}), caches);
    // After 10 positions the sliding caches hold the window, the full cache all of them.
    for (size_t i = 0; i < 3; ++i) {
        auto state = caches[i]->state();
        ASSERT_FALSE(state.empty());
        // Axis 2 of the cached array is the sequence axis: 4 entries remain here, against 10 in
        // the full cache of layer 3.
        EXPECT_EQ(state[0].shape(2), 4) << i;
    }
    EXPECT_EQ(caches[3]->offset(), 10);
    auto fullState = caches[3]->state();
    EXPECT_EQ(fullState[0].shape(2), 10);
}

TEST(Olmo3Model, ConsistentPastTheWindow) {
    // Four layers are the fewest that include a full one, so both cache kinds and both rotary
    // scales take part. The prompt of 9 tokens is more than twice the window.
    Json j = olmo3Config(4);
    j["attention_bias"] = true;
    j["rope_scaling"] = {{"type", "linear"}, {"factor", 2.0}};
    auto model = testing::fixtureModel<Olmo3Configuration, Olmo3Model>(testing::postNormFixture(j, false, false));
    testing::ConsistencyOptions options;
    options.maxKVSize = std::nullopt;  // newCache ignores it
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64, 11, 90}, {1, 2, 3, 4, 5, 6, 127, 8, 9}, options);
}

}  // namespace
}  // namespace brevon::architectures
