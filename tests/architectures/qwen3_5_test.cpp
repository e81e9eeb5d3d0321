/*
 * Checks how hybrid text models and their wrappers decode their settings, convert checkpoint
 * weights and run. Most tests start from the small JSON of textConfig(), change a few keys, and
 * either decode it directly or hand it to qwen35Fixture and fixtureModel to get a model with
 * weights that can be run. The weight-name tests call sanitize() on small hand-made maps, because
 * names, shapes and values are enough there. The checkpoint tests build two models from different
 * layouts of the same weights and require a logit difference of exactly zero.
 */
#include "architectures/qwen3_5.h"

#include <gtest/gtest.h>

#include <cstring>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "support/error.h"
#include "tensor/nn/rope.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/hybrid_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Interval 2 gives layer 1 self-attention while layer 0 uses linear attention, so a four-layer
// model exercises both kinds. The head width of 32 is deliberately not 64 / 4 = 16, which lets a
// test tell an explicit "head_dim" from a derived one.
Json textConfig(int layers = 4) {
    return Json{{"model_type", "qwen3_5_text"},
                {"hidden_size", 64},
                {"num_hidden_layers", layers},
                {"intermediate_size", 96},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 2},
                {"head_dim", 32},
                {"linear_num_value_heads", 2},
                {"linear_num_key_heads", 2},
                {"linear_key_head_dim", 32},
                {"linear_value_head_dim", 16},
                {"linear_conv_kernel_dim", 4},
                {"vocab_size", 128},
                {"full_attention_interval", 2}};
}

Qwen35TextConfiguration decode(const Json& j) { return loading::decodeDocument<Qwen35TextConfiguration>(j); }

// The key has to be present and hold a number: at() throws on a missing key, and the result of
// asFloat() is dereferenced without a check.
float floatOf(const RopeScalingMap& map, const std::string& key) { return *map.at(key).asFloat(); }

TEST(Qwen35TextConfiguration, RotaryDefaultsAndRopeParametersPrecedence) {
    // An empty document must decode, so the values checked here are the defaults of their fields.
    const auto plain = decode(Json::object());
    EXPECT_EQ(plain.ropeTheta, 100000.0f);
    EXPECT_EQ(plain.partialRotaryFactor, 0.25f);
    EXPECT_EQ(plain.headDim, 128);
    ASSERT_TRUE(plain.ropeScaling);
    EXPECT_EQ(plain.ropeScaling->at("type").asString(), std::optional<std::string>("default"));
    EXPECT_EQ(plain.ropeScaling->at("mrope_section").asInts(), (std::optional<std::vector<int64_t>>({11, 11, 10})));
    // With no "rope_parameters" given, the default theta is also placed in the scaling map, so
    // both places must agree.
    EXPECT_EQ(floatOf(*plain.ropeScaling, "rope_theta"), 100000.0f);

    Json j = textConfig();
    // Theta is given twice with different values, and the nested 1e7 must win over the top-level
    // 5.0.
    j.update({{"rope_theta", 5.0}, {"rope_parameters", {{"rope_type", "default"}, {"rope_theta", 1e7}}}});
    const auto nested = decode(j);
    EXPECT_EQ(nested.ropeTheta, 1e7f);
    EXPECT_EQ(nested.partialRotaryFactor, 0.25f);
    EXPECT_EQ(nested.ropeScaling->at("type").asString(), std::optional<std::string>("default"));

    // An empty object still counts as given. Theta therefore falls back to the default 100000 and
    // not to the top-level 5.0, which is still in j, and the scaling map is present but empty.
    j["rope_parameters"] = Json::object();
    j["partial_rotary_factor"] = 0.5;  // not read beside "rope_parameters"
    const auto empty = decode(j);
    EXPECT_EQ(empty.ropeTheta, 100000.0f);
    EXPECT_EQ(empty.partialRotaryFactor, 0.25f);
    EXPECT_TRUE(empty.ropeScaling->empty());

    Json k = textConfig();
    // Without "head_dim" the width is derived from the other two settings: 2048 / 16 = 128.
    k.erase("head_dim");
    k.update({{"hidden_size", 2048}, {"num_attention_heads", 16}});
    EXPECT_EQ(decode(k).headDim, 128);

    // The rotary width is max(1, ⌊0.25 · D⌋) of each head.
    Qwen35TextModel model(decode(textConfig()));
    // Layer 1 is used because interval 2 makes it an attention layer, so selfAttn is set there.
    // The static_cast is unchecked and relies on the model building its layers as this type. The
    // expected width is 0.25 · 32 = 8; a head width derived as 64 / 4 would give 4.
    const auto& layer1 = static_cast<const Qwen3NextDecoderLayer&>(*model.model()->layers[1]);
    EXPECT_EQ(std::dynamic_pointer_cast<tensor::nn::RoPE>(layer1.selfAttn->rope)->dims, 8);
    EXPECT_EQ(std::dynamic_pointer_cast<tensor::nn::RoPE>(layer1.selfAttn->rope)->base, 100000.0f);

    // "qwen3_5": settings under "text_config", or at the top level; "model_type" required there.
    const auto wrapped =
        loading::decodeDocument<Qwen35Configuration>(Json{{"model_type", "qwen3_5"}, {"text_config", textConfig(6)}});
    // Six layers here and three below both differ from the four of textConfig(), so each count
    // shows that the document passed in was the one read.
    EXPECT_EQ(wrapped.textConfig.hiddenLayers, 6);
    Json flat = textConfig(3);
    flat["model_type"] = "qwen3_5";
    EXPECT_EQ(loading::decodeDocument<Qwen35Configuration>(flat).textConfig.hiddenLayers, 3);
    flat.erase("model_type");
    EXPECT_TRUE(testing::failsWithMissingKey<Qwen35Configuration>(flat, "model_type"));

    // Each row spoils one setting of an otherwise valid configuration, so a failure can be traced
    // to that key. Three value heads are refused beside two key heads, and a kernel of 1 is
    // refused although it is positive, so these limits are stricter than "greater than zero".
    const std::pair<const char*, Json> limits[] = {{"linear_num_key_heads", 0},
                                                   {"linear_num_value_heads", 3},
                                                   {"full_attention_interval", 0},
                                                   {"linear_conv_kernel_dim", 1},
                                                   {"vocab_size", 0},
                                                   {"num_hidden_layers", -1}};
    for (const auto& [key, value] : limits) {
        Json bad = textConfig();
        bad[key] = value;
        const auto failure = testing::decodingFailure<Qwen35TextConfiguration>(bad);
        ASSERT_TRUE(failure) << key;
        // The message has to name the offending key, otherwise a user could not tell which setting
        // to correct.
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
}

TEST(Qwen35TextModel, IntervalOneMakesEveryLayerAttention) {
    Json j = textConfig(3);
    j["full_attention_interval"] = 1;
    auto model = testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(testing::qwen35Fixture(j));
    const auto caches = model->newCache(std::nullopt);
    // The cast gives null for another cache type, so one layer that still asked for a different
    // cache would fail here.
    for (const auto& c : caches) EXPECT_NE(std::dynamic_pointer_cast<runtime::KVCacheSimple>(c), nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7}, {1, 2, 3, 4, 5, 6});
}

TEST(Qwen35TextModel, WholeChunkedAndTokenByTokenAgreeAndAPromptCacheContinues) {
    auto model = testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(testing::qwen35Fixture(textConfig()));
    // Token ids must stay below the vocabulary size of 128; 127 is the highest valid one.
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});

    // Five tokens are fed before saving, so the file holds caches that are already under way.
    auto caches = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({5, 9, 100, 3, 42}), caches);
    brevon::testing::TempDir dir;
    runtime::savePromptCache(dir.path() / "prompt.safetensors", caches, {});
    // Loading has to come before the next call on the original caches. Both lists then stand at
    // five tokens and can be continued with the same two.
    auto [restored, metadata] = runtime::loadPromptCache(dir.path() / "prompt.safetensors");
    const auto next = testing::tokenRow({7, 64});
    // Each call advances its own cache list, so the unspecified order in which C++ evaluates the
    // two arguments cannot change the result. A limit of 0.0 demands that the restored caches
    // continue bit for bit.
    EXPECT_LE(testing::maxDifference((*model)(next, restored), (*model)(next, caches)), 0.0f);
}

TEST(Qwen35TextModel, RawCheckpointsShiftNormsOnlyWhenTheyLookUnconverted) {
    const auto converted = testing::qwen35Fixture(textConfig());
    const tensor::Array mtp = tensor::zeros({4, 4});
    // The converted weights are rewritten entry by entry into the raw form, and one extra "mtp."
    // tensor is added. Its presence is what marks the checkpoint raw, so its zeros do not matter.
    const auto raw = testing::rawFixture(converted, testing::qwenRawEntry, {{"mtp.fc.weight", mtp}});
    auto a = testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(converted);
    auto b = testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(raw);
    const auto ids = testing::tokenRow({5, 9, 100, 3, 42});
    // Exact equality means that loading undoes the raw form without loss; a norm shifted twice or
    // not at all would change the logits.
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);

    const tensor::Array ones = tensor::ones({4});
    // Nothing in this map looks unconverted: there is no "mtp." entry, and the convolution weight
    // has its axis of size 1 last. All norms are ones, so a shift would be visible as 2. The
    // post-attention weight has two axes to test that rank counts as well as name.
    runtime::WeightMap w = {{"model.layers.0.input_layernorm.weight", ones},
                            {"model.layers.0.linear_attn.norm.weight", ones},
                            {"model.layers.1.self_attn.q_norm.weight", ones},
                            {"model.norm.weight", ones},
                            {"model.layers.0.post_attention_layernorm.weight", tensor::ones({2, 2})},
                            {"model.layers.0.linear_attn.conv1d.weight", tensor::zeros({8, 4, 1})}};
    // Converted: unchanged (twice over).
    for (const auto& once : {a->sanitize(w), a->sanitize(a->sanitize(w))})
        for (const auto& [key, value] : w) EXPECT_EQ(once.at(key).toVector<float>(), value.toVector<float>()) << key;
    // An "mtp." entry marks it raw: the one-dimensional norms outside the delta net are raised by 1.
    runtime::WeightMap withMtp = w;
    // This single entry is the only difference from the map that came back unchanged above.
    withMtp.emplace("mtp.layers.0.input_layernorm.weight", ones);
    const auto shifted = a->sanitize(withMtp);
    // The marker entry itself must not reach the model, which has no place for it.
    EXPECT_FALSE(shifted.contains("mtp.layers.0.input_layernorm.weight"));
    // A raised weight reads 1 + 1 = 2. The parentheses in the expected vector matter: (4, 2.0f)
    // means four elements of 2, while braces would make a vector of the two values 4 and 2.
    EXPECT_EQ(shifted.at("model.layers.0.input_layernorm.weight").toVector<float>(), std::vector<float>(4, 2.0f));
    EXPECT_EQ(shifted.at("model.layers.1.self_attn.q_norm.weight").toVector<float>(), std::vector<float>(4, 2.0f));
    EXPECT_EQ(shifted.at("model.norm.weight").toVector<float>(), std::vector<float>(4, 2.0f));
    // The name also ends in "norm.weight" and has one axis, yet it stays at 1, so the shift cannot
    // be decided by that ending alone.
    EXPECT_EQ(shifted.at("model.layers.0.linear_attn.norm.weight").toVector<float>(), std::vector<float>(4, 1.0f));
    EXPECT_EQ(shifted.at("model.layers.0.post_attention_layernorm.weight").toVector<float>(),
              std::vector<float>(4, 1.0f));  // two axes: not a norm weight to shift
}

TEST(Qwen35Model, WrapperRenamesLanguageWeightsAndDropsVision) {
    Qwen35Model model(
        loading::decodeDocument<Qwen35Configuration>(Json{{"model_type", "qwen3_5"}, {"text_config", textConfig()}}));
    const tensor::Array one = tensor::ones({4});
    // The map mixes the naming schemes the wrapper has to accept: text weights under
    // "model.language_model.", a bare head, a name already in its final form, and vision weights
    // under two different prefixes.
    const runtime::WeightMap w = {{"model.language_model.layers.0.mlp.up_proj.weight", one},
                                  {"model.visual.blocks.0.weight", one},
                                  {"vision_tower.patch.weight", one},
                                  {"lm_head.weight", one},
                                  {"mtp.fc.weight", one},
                                  {"language_model.model.norm.weight", one}};
    const auto out = model.sanitize(w);
    // Six entries go in; the two vision weights and the "mtp." one are dropped, which leaves
    // three.
    EXPECT_EQ(out.size(), 3u);
    // The two leading parts of the name swap places, from "model.language_model." to
    // "language_model.model.", while the bare head below just gains a prefix.
    EXPECT_TRUE(out.contains("language_model.model.layers.0.mlp.up_proj.weight"));
    EXPECT_TRUE(out.contains("language_model.lm_head.weight"));
    // "mtp." marked the checkpoint raw: the final norm is shifted under its prefixed name.
    EXPECT_EQ(out.at("language_model.model.norm.weight").toVector<float>(), std::vector<float>(4, 2.0f));

    // A multimodal checkpoint loads and runs like the bare text model.
    Json config = {{"model_type", "qwen3_5"}, {"text_config", textConfig()}};
    // The fixture stores its text weights under the multimodal prefix with a separate head name,
    // so loading goes through the renaming tested above before the logits are compared.
    auto wrapped = testing::fixtureModel<Qwen35Configuration, Qwen35Model>(
        testing::qwen35Fixture(config, "model.language_model.", "lm_head"));
    auto text = testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(testing::qwen35Fixture(textConfig()));
    const auto ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_EQ(testing::maxDifference((*wrapped)(ids, {}), (*text)(ids, {})), 0.0f);
    // One number per layer: four layers with two key-value heads each.
    EXPECT_EQ(wrapped->kvHeads(), std::vector<int>(4, 2));
    EXPECT_EQ(wrapped->loraLayers().size(), 4u);
}

// The number of experts and the number used per token belong together: a later check removes the
// second and expects decoding to fail.
Json moeTextConfig() {
    Json j = textConfig();
    j.update({{"num_experts", 4},
              {"num_experts_per_tok", 2},
              {"moe_intermediate_size", 32},
              {"shared_expert_intermediate_size", 48},
              {"decoder_sparse_step", 3}});  // read by no layer rule
    return j;
}

TEST(Qwen35TextModel, ExpertsOnEveryLayerOnceThereIsOne) {
    Qwen35TextModel dense(decode(textConfig()));
    Qwen35TextModel sparse(decode(moeTextConfig()));
    // The loop covers linear-attention and self-attention layers alike, since the choice of
    // feed-forward block must not depend on the attention kind. If the step of 3 were obeyed, some
    // of the four layers would stay dense.
    for (size_t i = 0; i < 4; ++i) {
        const auto& d = static_cast<const Qwen3NextDecoderLayer&>(*dense.model()->layers[i]);
        const auto& s = static_cast<const Qwen3NextDecoderLayer&>(*sparse.model()->layers[i]);
        EXPECT_NE(std::dynamic_pointer_cast<GatedMLP>(d.mlp), nullptr) << i;
        EXPECT_NE(std::dynamic_pointer_cast<Qwen35SparseMoeBlock>(s.mlp), nullptr) << i;
    }
    Json bad = moeTextConfig();
    bad.erase("num_experts_per_tok");  // the default 0 cannot be used with experts
    const auto failure = testing::decodingFailure<Qwen35TextConfiguration>(bad);
    ASSERT_TRUE(failure);
    EXPECT_NE(std::string(failure->what()).find("num_experts_per_tok"), std::string::npos) << failure->what();

    auto model =
        testing::fixtureModel<Qwen35TextConfiguration, Qwen35TextModel>(testing::qwen35Fixture(moeTextConfig()));
    // Experts are chosen per token, so feeding the prompt in chunks or one token at a time must
    // not alter the outcome.
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

TEST(Qwen35MoEModel, FusedExpertsSplitAlongTheirRowsBelowTheLayerCount) {
    const Json config = {{"model_type", "qwen3_5_moe"}, {"text_config", moeTextConfig()}};
    Qwen35MoEModel model(loading::decodeDocument<Qwen35Configuration>(config));
    // An odd row count: ⌊5/2⌋ gate rows, the other 3 up rows.
    const tensor::Array fused = tensor::reshape(tensor::arange(0, 2 * 5 * 3, 1, tensor::float32), {2, 5, 3});
    // One block per expert, as in the fused tensor: two experts. It is not fused, so it should
    // only be renamed.
    const tensor::Array down = tensor::ones({2, 3, 2});
    // Each layer shows a different case: layer 1 has a fused tensor without its down projection,
    // layer 2 has both, layer 3 has the down projection alone, and layer 4 lies beyond the four
    // configured layers 0 to 3.
    const runtime::WeightMap w = {{"model.language_model.layers.1.mlp.experts.gate_up_proj", fused},
                                  {"model.layers.2.mlp.experts.down_proj", down},
                                  {"model.layers.2.mlp.experts.gate_up_proj", fused},
                                  {"model.layers.4.mlp.experts.gate_up_proj", fused},
                                  {"model.layers.3.mlp.experts.down_proj", down}};
    const auto out = model.sanitize(w);
    const std::string p1 = "language_model.model.layers.1.mlp.", p2 = "language_model.model.layers.2.mlp.";
    // Expert 0 holds the values 0 to 14 in five rows of three. Its gate takes rows 0 and 1 (values
    // 0 to 5), so its up projection starts at 2 · 3 = 6.
    EXPECT_EQ(out.at(p1 + "switch_mlp.gate_proj.weight").shape(), (tensor::Shape{2, 2, 3}));
    EXPECT_EQ(out.at(p1 + "switch_mlp.up_proj.weight").shape(), (tensor::Shape{2, 3, 3}));
    EXPECT_EQ(out.at(p1 + "switch_mlp.up_proj.weight").toVector<float>()[0], 6.0f);  // row 2 of expert 0
    // A missing down projection is not invented; the split of the fused tensor works without it.
    EXPECT_FALSE(out.contains(p1 + "switch_mlp.down_proj.weight"));
    EXPECT_EQ(out.at(p2 + "switch_mlp.down_proj.weight").toVector<float>(), down.toVector<float>());
    EXPECT_TRUE(out.contains("language_model.model.layers.4.mlp.experts.gate_up_proj"));  // layer 4 ≥ N
    EXPECT_TRUE(out.contains("language_model.model.layers.3.mlp.experts.down_proj"));     // no fused tensor there
    // Layer 0 is within the count, so a split is attempted, but a tensor with one axis has no row
    // axis to split along and must be refused.
    EXPECT_THROW(model.sanitize({{"model.layers.0.mlp.experts.gate_up_proj", tensor::ones({4})}}), Error);

    // A checkpoint with fused experts loads and runs like the stacked one.
    const Json text = moeTextConfig();
    auto stacked = testing::qwen35Fixture(config, "model.language_model.");
    // First of two steps towards a fused checkpoint: this callback sees one tensor at a time and
    // cannot join two. It stores the gate half under the fused name and parks the up half under
    // the temporary name "up_half" for the loop below.
    const auto fusedFixture = testing::rawFixture(stacked, [](const std::string& key, const tensor::Array& v) {
        // When the key has no "switch_mlp." part, find() returns npos and the stem is the whole
        // key. That does no harm, as none of the suffix tests then match and the entry passes
        // through unchanged.
        const std::string stem = key.substr(0, key.find("switch_mlp."));
        if (key.ends_with("switch_mlp.gate_proj.weight"))
            return testing::NamedArrays{{stem + "experts.gate_up_proj", v}};
        if (key.ends_with("switch_mlp.up_proj.weight")) return testing::NamedArrays{{stem + "experts.up_half", v}};
        if (key.ends_with("switch_mlp.down_proj.weight")) return testing::NamedArrays{{stem + "experts.down_proj", v}};
        return testing::NamedArrays{{key, v}};
    });
    // Join the two halves of each layer into one [E, 2I, H] tensor.
    auto joined = fusedFixture;
    // The copy keeps the configuration and the rest of the fixture; its weights are cleared
    // because the loop writes them all again, with the halves joined.
    joined.weights.entries.clear();
    auto values = testing::rawWeights(fusedFixture);
    for (auto& [key, value] : values) {
        // The up half is written together with its gate, so it gets no entry of its own.
        if (key.ends_with("experts.up_half")) continue;
        tensor::Array v = value;
        if (key.ends_with("experts.gate_up_proj")) {
            const std::string up = key.substr(0, key.size() - std::string("gate_up_proj").size()) + "up_half";
            // Gate rows go first, because the split takes the leading half as the gate. With 32
            // rows in each half the result has 64, which divides evenly again.
            v = tensor::concatenate({value, values.at(up)}, -2);
        }
        const auto floats = v.toVector<float>();
        // A std::string serves as the byte buffer, sized at four bytes per float, and memcpy
        // copies the values without reinterpreting pointers. Everything is written as "F32",
        // whatever type it had before.
        std::string bytes(floats.size() * sizeof(float), '\0');
        std::memcpy(bytes.data(), floats.data(), bytes.size());
        joined.weights.raw(key, "F32", v.shape(), std::move(bytes));
    }
    auto a = testing::fixtureModel<Qwen35Configuration, Qwen35MoEModel>(stacked);
    auto b = testing::fixtureModel<Qwen35Configuration, Qwen35MoEModel>(joined);
    const auto ids = testing::tokenRow({5, 9, 100, 3});
    EXPECT_EQ(testing::maxDifference((*a)(ids, {}), (*b)(ids, {})), 0.0f);
}

}  // namespace
}  // namespace brevon::architectures
