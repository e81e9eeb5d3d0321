// The hybrid architectures reached through the model factory by their "model_type".

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "architectures/lfm2.h"
#include "architectures/lfm2_moe.h"
#include "architectures/llm_model_factory.h"
#include "architectures/qwen3_5.h"
#include "architectures/qwen3_next.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/hybrid_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using brevon::testing::TempDir;
using testing::Json;
using testing::ModelFixture;

// Returns the same test tokenizer whatever directory it is given, so a fixture directory needs no
// tokenizer files of its own.
class FixtureTokenizerLoader : public loading::TokenizerLoader {
public:
    async::Task<loading::Tokenizer> load(std::filesystem::path) override {
        co_return generation::testing::qwen3Tokenizer();
    }
};

// The tokenizer's full vocabulary, so that the chat template's special tokens have rows.
constexpr int kVocabulary = 151936;

// One row of the table: the type name labels failures, the fixture is a callable so that its
// weights are only made when the row's turn comes, and the predicate checks the concrete class the
// factory chose.
struct Architecture {
    std::string modelType;
    std::function<ModelFixture()> fixture;
    std::function<bool(const runtime::LanguageModel&)> builds;
};

// The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so a wrong class
// shows up as false. A class derived from M also passes.
template <class M>
std::function<bool(const runtime::LanguageModel&)> builds() {
    return [](const runtime::LanguageModel& model) { return dynamic_cast<const M*>(&model) != nullptr; };
}

// Two layers with an interval of 2 cover both mixers: the fixture gives layer 0 linear attention,
// as (0 + 1) % 2 is not 0, and layer 1 full attention. Tied embeddings mean that no separate head
// is written.
Json qwenShape(const std::string& type) {
    return Json{{"model_type", type},
                {"hidden_size", 64},
                {"num_hidden_layers", 2},
                {"intermediate_size", 64},
                {"num_attention_heads", 2},
                {"num_key_value_heads", 1},
                {"head_dim", 32},
                {"linear_num_value_heads", 2},
                {"linear_num_key_heads", 1},
                {"linear_key_head_dim", 32},
                {"linear_value_head_dim", 32},
                {"linear_conv_kernel_dim", 4},
                {"rms_norm_eps", 1e-6},
                {"vocab_size", kVocabulary},
                {"full_attention_interval", 2},
                {"tie_word_embeddings", true}};
}

// Each row keeps its model at two layers and the full vocabulary. A new row also needs the
// expected table size in the test below raised.
std::vector<Architecture> architectures() {
    return {
        {"lfm2",
         [] {
             return testing::lfm2Fixture(Json{{"model_type", "lfm2"},
                                              {"vocab_size", kVocabulary},
                                              {"hidden_size", 64},
                                              {"num_hidden_layers", 2},
                                              {"num_attention_heads", 2},
                                              {"num_key_value_heads", 1},
                                              {"norm_eps", 1e-5},
                                              {"block_multiple_of", 32},
                                              {"full_attn_idxs", {1}}});
         },
         builds<LFM2Model>()},
        {"qwen3_next",
         [] {
             Json j = qwenShape("qwen3_next");
             // Expert settings are laid over the shared shape. Layer 0 is listed as a plain
             // feed-forward layer, which leaves layer 1 for the experts.
             j.update({{"num_experts", 4},
                       {"num_experts_per_tok", 2},
                       {"decoder_sparse_step", 1},
                       {"shared_expert_intermediate_size", 32},
                       {"moe_intermediate_size", 32},
                       {"mlp_only_layers", {0}},
                       {"partial_rotary_factor", 0.25}});
             return testing::qwen3NextFixture(j);
         },
         builds<Qwen3NextModel>()},
        {"qwen3_5_text", [] { return testing::qwen35Fixture(qwenShape("qwen3_5_text")); }, builds<Qwen35TextModel>()},
        {"qwen3_5",
         [] {
             // The sizes sit under "text_config", where the fixture looks first, and the weight
             // prefix has to change with the nesting so that the keys match the wrapped model.
             return testing::qwen35Fixture(Json{{"model_type", "qwen3_5"}, {"text_config", qwenShape("qwen3_5_text")}},
                                           "model.language_model.");
         },
         builds<Qwen35Model>()},
        {"qwen3_5_moe",
         [] {
             // The inner type stays that of the text model; the outer one selects the expert
             // variant. An expert count of at least 1 makes the fixture write a sparse block on
             // both layers.
             Json text = qwenShape("qwen3_5_text");
             text.update({{"num_experts", 4},
                          {"num_experts_per_tok", 2},
                          {"moe_intermediate_size", 32},
                          {"shared_expert_intermediate_size", 32}});
             return testing::qwen35Fixture(Json{{"model_type", "qwen3_5_moe"}, {"text_config", text}},
                                           "model.language_model.");
         },
         builds<Qwen35MoEModel>()},
        {"lfm2_moe",
         [] {
             // With one dense layer and attention only at index 1, layer 0 pairs a convolution
             // with a dense block and layer 1 pairs attention with experts.
             return testing::lfm2MoEFixture(Json{{"model_type", "lfm2_moe"},
                                                 {"vocab_size", kVocabulary},
                                                 {"hidden_size", 64},
                                                 {"intermediate_size", 64},
                                                 {"moe_intermediate_size", 32},
                                                 {"num_hidden_layers", 2},
                                                 {"num_experts", 4},
                                                 {"num_experts_per_tok", 2},
                                                 {"norm_topk_prob", true},
                                                 {"num_attention_heads", 2},
                                                 {"num_key_value_heads", 1},
                                                 {"max_position_embeddings", 4096},
                                                 {"use_expert_bias", true},
                                                 {"num_dense_layers", 1},
                                                 {"norm_eps", 1e-5},
                                                 {"conv_bias", true},
                                                 {"conv_L_cache", 3},
                                                 {"full_attn_idxs", {1}}},
                                            true);  // quantized checkpoints come converted
         },
         builds<LFM2MoEModel>()},
    };
}

// Takes the fixture by value because it overrides the storage with 4-bit weights before writing.
// The local tokenizer loader is passed to an asynchronous load, and waiting here keeps it alive
// until that load has finished.
std::shared_ptr<loading::ModelContainer> loadFixture(const std::filesystem::path& dir, ModelFixture f) {
    f.storage = FixtureStorage::affine4;
    brevon::testing::writeModelFixture(dir, f);
    FixtureTokenizerLoader tokenizers;
    return async::syncWait(loading::loadModelContainer(dir, tokenizers));
}

TEST(HybridArchitectureFactory, EveryModelTypeLoadsAndAnswersAChatPrompt) {
    const auto table = architectures();
    EXPECT_EQ(table.size(), 6u);
    for (const auto& a : table) {
        SCOPED_TRACE(a.modelType);
        // A new directory per row keeps one architecture's files from mixing with another's. It is
        // declared before the container and so is destroyed after it.
        TempDir dir;
        auto container = loadFixture(dir.path(), a.fixture());
        auto logits = async::syncWait(container->perform([&](loading::ModelContext context) {
            // An EXPECT is needed here, as a fatal ASSERT only compiles in a function returning
            // void and this lambda returns the logits.
            EXPECT_TRUE(a.builds(*context.model));
            generation::UserInput input(std::vector<generation::Chat::Message>{
                generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
            const auto prepared = context.processor->prepare(input);
            auto cache = context.model->newCache(std::nullopt);
            // The model takes a batch, so a prompt of T tokens goes in as [1, T] and the logits
            // should come back as [1, T, 151936].
            return (*context.model)(tensor::expandDims(prepared.text.tokens, 0), cache);
        }));
        // Fatal, because the next check reads the third dimension. A failure here ends the whole
        // test, including the rows not yet reached.
        ASSERT_EQ(logits.ndim(), 3);
        EXPECT_EQ(logits.shape(2), kVocabulary);
        // The weights are synthetic, so no particular answer can be expected; the test asks only
        // that no logit is NaN or infinite.
        EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
    }
}

}  // namespace
}  // namespace brevon::architectures
