/*
 * Checks how SmolLM3 decides which layers go without rotary position encoding, and that a model
 * loaded from fixture weights behaves consistently. Each case starts from one small configuration,
 * overrides a few members and decodes the result before building a model.
 */
#include "architectures/smollm3.h"

#include <gtest/gtest.h>

#include "tests/architectures/consistency.h"
#include "tests/architectures/dense_fixtures.h"

namespace brevon::architectures {
namespace {

using testing::Json;

// Leaves out head_dim, tie_word_embeddings and both no_rope members, so their defaults apply
// unless a test sets them.
Json smolConfig() {
    return Json{{"model_type", "smollm3"}, {"hidden_size", 128},       {"num_hidden_layers", 4},
                {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
                {"rms_norm_eps", 1e-6},    {"vocab_size", 128}};
}

SmolLM3Configuration decode(const Json& j) { return loading::decodeDocument<SmolLM3Configuration>(j); }

// Builds a whole model and asks it layer by layer, so the result reflects the rule for layers that
// exist.
std::vector<size_t> noPELayers(const Json& j) {
    SmolLM3Model model(decode(j));
    std::vector<size_t> out;
    for (size_t i = 0; i < model.model()->layers.size(); ++i) {
        if (model.isNoPELayer(i)) out.push_back(i);
    }
    return out;
}

TEST(SmolLM3Model, NoPELayersFromTheListOrTheInterval) {
    Json deep = smolConfig();
    deep["num_hidden_layers"] = 36;
    // The default interval is 4 and counts from one, so layer i is chosen when i + 1 is a multiple
    // of 4: 3, 7 and on to 35.
    EXPECT_EQ(noPELayers(deep), std::vector<size_t>({3, 7, 11, 15, 19, 23, 27, 31, 35}));
    struct Case {
        Json members;
        std::vector<size_t> expected;
    };
    // In the list, 0 marks a layer without rotary encoding. Layers past its end keep theirs,
    // surplus entries have no effect, and an empty list selects none instead of falling back to
    // the interval. An interval of 9 would first pick layer 8, which a four-layer model lacks.
    const Case cases[] = {
        {Json{{"no_rope_layers", {1, 0, 1}}}, {1}},          {Json{{"no_rope_layers", Json::array()}}, {}},
        {Json{{"no_rope_layers", {0, 1, 1, 1, 0, 0}}}, {0}}, {Json{{"no_rope_layer_interval", 1}}, {0, 1, 2, 3}},
        {Json{{"no_rope_layer_interval", 9}}, {}},
    };
    for (const auto& k : cases) {
        Json j = smolConfig();
        j.update(k.members);
        EXPECT_EQ(noPELayers(j), k.expected) << k.members.dump();
    }
    Json zero = smolConfig();
    zero["no_rope_layer_interval"] = 0;
    EXPECT_TRUE(testing::decodingFailure<SmolLM3Configuration>(zero));

    Json wide = smolConfig();
    // Dividing 2048 by 32 would give 64; the explicit head_dim of 128 takes precedence.
    wide.update({{"hidden_size", 2048}, {"num_attention_heads", 32}, {"head_dim", 128}, {"num_hidden_layers", 1}});
    EXPECT_EQ(decode(wide).resolvedHeadDim(), 128);
    EXPECT_TRUE(decode(smolConfig()).tieWordEmbeddings);
}

TEST(SmolLM3Model, CheckpointKeysSanitizeAndConsistency) {
    Json config = smolConfig();
    config["no_rope_layers"] = {1, 0, 1, 0};
    config["rope_scaling"] = {{"type", "linear"}, {"factor", 4.0}};  // accepted, no effect
    auto f = testing::withHead(testing::llamaFixture(config));
    // The model computes its rotary frequencies, so loading has to cope with this stored tensor
    // that has no matching parameter.
    f.weights.tensor("model.layers.3.self_attn.rotary_emb.inv_freq", {16});
    auto model = testing::fixtureModel<SmolLM3Configuration, SmolLM3Model>(f);
    // Embeddings are tied by default here, so no separate head module is created.
    EXPECT_EQ(model->lmHead, nullptr);
    testing::expectConsistent(*model, {5, 9, 100, 3, 42, 7, 64}, {1, 2, 3, 4, 5, 6, 127});
}

}  // namespace
}  // namespace brevon::architectures
