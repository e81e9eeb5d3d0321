// The mixture-of-experts architectures reached through the model factory by their "model_type", from raw
// per-expert checkpoints and from already stacked ones.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "architectures/afmoe.h"
#include "architectures/bailing_moe.h"
#include "architectures/deepseek_v3.h"
#include "architectures/glm4_moe.h"
#include "architectures/glm4_moe_lite.h"
#include "architectures/gpt_oss.h"
#include "architectures/llm_model_factory.h"
#include "architectures/mimo_v2_flash.h"
#include "architectures/minimax.h"
#include "architectures/olmoe.h"
#include "architectures/phimoe.h"
#include "architectures/qwen3_moe.h"
#include "model-loading/decoding.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/grouped_moe_fixtures.h"
#include "tests/architectures/moe_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using brevon::testing::TempDir;
using testing::Json;
using testing::ModelFixture;

// Hands every load the same shared test tokenizer and ignores the directory it is given, so the
// tokens of the prompt do not depend on what the fixture wrote to disk. It is a coroutine because
// the loader interface returns a task, and it suspends on nothing itself.
class FixtureTokenizerLoader : public loading::TokenizerLoader {
public:
    async::Task<loading::Tokenizer> load(std::filesystem::path) override {
        co_return generation::testing::qwen3Tokenizer();
    }
};

// The tokenizer's full vocabulary, so that the chat template's special tokens have rows.
constexpr int kVocabulary = 151936;

// One row of the table the test walks. `fixture` produces the config and weights in memory, with
// its flag choosing between the raw and the stacked names of the experts. `builds` is asked after
// loading whether the factory picked the expected class for `modelType`.
struct Architecture {
    std::string modelType;
    std::function<ModelFixture(bool stacked)> fixture;
    std::function<bool(const runtime::LanguageModel&)> builds;
};

// The expected class is fixed by the template argument, so the returned function captures nothing.
// The cast is made on a pointer, so a model of another class gives null and hence false, where a
// reference cast would throw. A class derived from M would pass as well.
template <class M>
std::function<bool(const runtime::LanguageModel&)> builds() {
    return [](const runtime::LanguageModel& model) { return dynamic_cast<const M*>(&model) != nullptr; };
}

// Each row uses its JSON twice: it becomes the config of the fixture, and it is decoded into the
// typed configuration from which the fixture takes its weight shapes. A size changed in the JSON
// therefore moves both together, except where a row repeats sizes by hand. The models are kept
// tiny, with two layers, hidden size 64 and eight experts of which two serve a token; the
// vocabulary alone has full size.
std::vector<Architecture> architectures() {
    return {
        {"qwen3_moe",
         [](bool stacked) {
             // Layer 1 is listed in "mlp_only_layers", so the two layers cover both kinds of
             // block: the fixture asks isSparseLayer for each one and writes either a gate with
             // experts or a plain gate/down/up MLP. One key/value head against two query heads
             // makes k_proj and v_proj 32 rows high where q_proj has 2 * 32 = 64. The tied
             // embeddings mean that no "lm_head" is written.
             const Json j = {{"model_type", "qwen3_moe"},   {"hidden_size", 64},        {"num_hidden_layers", 2},
                             {"intermediate_size", 64},     {"num_attention_heads", 2}, {"num_experts", 8},
                             {"num_experts_per_tok", 2},    {"decoder_sparse_step", 1}, {"mlp_only_layers", {1}},
                             {"moe_intermediate_size", 32}, {"rms_norm_eps", 1e-6},     {"vocab_size", kVocabulary},
                             {"num_key_value_heads", 1},    {"head_dim", 32},           {"tie_word_embeddings", true}};
             return testing::qwen3MoEFixture(j, loading::decodeDocument<Qwen3MoEConfiguration>(j), stacked);
         },
         builds<Qwen3MoEModel>()},
        {"olmoe",
         [](bool stacked) {
             // Neither the key/value head count nor the head width is given, so the fixture relies
             // on what the decoded configuration supplies, the width through resolvedHeadDim().
             // The experts take "intermediate_size" as their width, as there is no separate expert
             // size here, and every layer is sparse.
             const Json j = {{"model_type", "olmoe"},     {"hidden_size", 64},        {"num_hidden_layers", 2},
                             {"intermediate_size", 32},   {"num_attention_heads", 2}, {"rms_norm_eps", 1e-5},
                             {"vocab_size", kVocabulary}, {"num_experts", 8},         {"num_experts_per_tok", 2}};
             return testing::olmoeFixture(j, loading::decodeDocument<OlmoEConfiguration>(j), stacked);
         },
         builds<OlmoEModel>()},
        {"phimoe",
         [](bool stacked) {
             // The raw experts are called w1, w2 and w3, and in the stacked form they become
             // gate_proj, down_proj and up_proj in that order; w2 is the one that maps back to the
             // hidden size. The fixture writes "lm_head" with a bias whatever the config says
             // about tying.
             const Json j = {{"model_type", "phimoe"},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 32},
                             {"num_hidden_layers", 2},
                             {"num_attention_heads", 2},
                             {"num_key_value_heads", 1},
                             {"max_position_embeddings", 131072},
                             {"original_max_position_embeddings", 4096},
                             {"rms_norm_eps", 1e-5},
                             {"num_local_experts", 8},
                             {"num_experts_per_tok", 2},
                             {"rope_theta", 10000.0}};
             return testing::phimoeFixture(j, loading::decodeDocument<PhiMoEConfiguration>(j), stacked);
         },
         builds<PhiMoEModel>()},
        {"minimax",
         [](bool stacked) {
             // With "use_qk_norm" set, the fixture adds q_norm and k_norm over the whole
             // projection widths, not per head; without it those tensors would be left out. Each
             // block also carries a correction bias with one value per expert, eight here. Tying
             // the embeddings drops "lm_head".
             const Json j = {
                 {"model_type", "minimax"},   {"hidden_size", 64},         {"intermediate_size", 32},
                 {"num_attention_heads", 2},  {"num_key_value_heads", 1},  {"max_position_embeddings", 4096},
                 {"num_experts_per_tok", 2},  {"num_local_experts", 8},    {"shared_intermediate_size", 0},
                 {"num_hidden_layers", 2},    {"rms_norm_eps", 1e-5},      {"rope_theta", 10000.0},
                 {"rotary_dim", 16},          {"vocab_size", kVocabulary}, {"tie_word_embeddings", true},
                 {"scoring_func", "sigmoid"}, {"use_qk_norm", true}};
             return testing::minimaxFixture(j, loading::decodeDocument<MiniMaxConfiguration>(j), stacked);
         },
         builds<MiniMaxModel>()},
        {"gpt_oss",
         [](bool stacked) {
             const Json j = {{"model_type", "gpt_oss"},  {"num_hidden_layers", 2},    {"num_local_experts", 8},
                             {"num_experts_per_tok", 2}, {"vocab_size", kVocabulary}, {"rms_norm_eps", 1e-5},
                             {"hidden_size", 64},        {"intermediate_size", 32},   {"head_dim", 32},
                             {"num_attention_heads", 2}, {"num_key_value_heads", 1},  {"sliding_window", 8}};
             // The final false asks for non-zero attention sinks, so they take part in the
             // attention of the loaded model. The raw form of this architecture has no entry per
             // expert: gate and up are fused in one [8, 64, 64] tensor, whose 64 rows are 2 * 32,
             // while the stacked form holds them as two [8, 32, 64] tensors.
             return testing::gptOssFixture(j, loading::decodeDocument<GPTOSSConfiguration>(j), stacked, false);
         },
         builds<GPTOSSModel>()},
        {"deepseek_v3",
         [](bool stacked) {
             // The first layer is dense and the second is a mixture, because
             // "first_k_dense_replace" is 1. The eight routed experts form four groups of two;
             // keeping the best two groups leaves four candidates, from which two experts are
             // taken. The group count has to divide the number of experts.
             const Json j = {{"model_type", "deepseek_v3"},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"moe_intermediate_size", 32},
                             {"num_hidden_layers", 2},
                             {"num_attention_heads", 2},
                             {"num_key_value_heads", 2},
                             {"n_shared_experts", 1},
                             {"n_routed_experts", 8},
                             {"routed_scaling_factor", 2.5},
                             {"kv_lora_rank", 32},
                             {"q_lora_rank", 32},
                             {"qk_rope_head_dim", 32},
                             {"v_head_dim", 32},
                             {"qk_nope_head_dim", 32},
                             {"norm_topk_prob", true},
                             {"n_group", 4},
                             {"topk_group", 2},
                             {"num_experts_per_tok", 2},
                             {"moe_layer_freq", 1},
                             {"first_k_dense_replace", 1},
                             {"max_position_embeddings", 4096},
                             {"rms_norm_eps", 1e-6},
                             {"rope_theta", 10000.0},
                             {"attention_bias", false}};
             const auto c = loading::decodeDocument<DeepseekV3Configuration>(j);
             // The latent attention sizes are passed by hand beside the decoded configuration, so
             // they must repeat the JSON above: ranks of 32 for queries and for keys/values, and
             // head parts of 32 each. Changing one side alone would write projections whose shapes
             // differ from what the model expects.
             return testing::latentMoEFixture(j, c,
                                              {.hidden = 64,
                                               .heads = 2,
                                               .qRank = 32,
                                               .kvRank = 32,
                                               .rope = 32,
                                               .nope = 32,
                                               .value = 32,
                                               .bias = false},
                                              stacked);
         },
         builds<DeepseekV3Model>()},
        {"glm4_moe_lite",
         [](bool stacked) {
             // There is no "q_lora_rank" key here, unlike in the deepseek_v3 row, and
             // "kv_lora_rank" is 64 instead of 32, so this row takes the attention path with
             // uncompressed queries.
             const Json j = {{"model_type", "glm4_moe_lite"},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"moe_intermediate_size", 32},
                             {"num_hidden_layers", 2},
                             {"num_attention_heads", 2},
                             {"num_key_value_heads", 2},
                             {"n_shared_experts", 1},
                             {"n_routed_experts", 8},
                             {"routed_scaling_factor", 1.8},
                             {"kv_lora_rank", 64},
                             {"qk_rope_head_dim", 32},
                             {"qk_nope_head_dim", 32},
                             {"v_head_dim", 32},
                             {"norm_topk_prob", true},
                             {"n_group", 4},
                             {"topk_group", 2},
                             {"num_experts_per_tok", 2},
                             {"first_k_dense_replace", 1},
                             {"max_position_embeddings", 4096},
                             {"rms_norm_eps", 1e-6},
                             {"rope_theta", 10000.0},
                             {"attention_bias", false},
                             {"partial_rotary_factor", 1.0}};
             const auto c = loading::decodeDocument<GLM4MoELiteConfiguration>(j);
             // The empty qRank matches the missing "q_lora_rank" key; a number here would describe
             // a checkpoint with low-rank query projections. The other sizes repeat the JSON by
             // hand and have to be changed with it.
             return testing::latentMoEFixture(j, c,
                                              {.hidden = 64,
                                               .heads = 2,
                                               .qRank = std::nullopt,
                                               .kvRank = 64,
                                               .rope = 32,
                                               .nope = 32,
                                               .value = 32,
                                               .bias = false},
                                              stacked);
         },
         builds<GLM4MoELiteModel>()},
        {"glm4_moe",
         [](bool stacked) {
             // This row combines biased attention with query/key norms and tied embeddings. Layer
             // 0 is dense and layer 1 is a mixture. A rotary factor of 0.5 on heads 32 wide
             // rotates 16 of their dimensions and leaves the rest as they are.
             const Json j = {{"model_type", "glm4_moe"},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"max_position_embeddings", 4096},
                             {"moe_intermediate_size", 32},
                             {"norm_topk_prob", true},
                             {"num_attention_heads", 2},
                             {"n_group", 4},
                             {"head_dim", 32},
                             {"topk_group", 2},
                             {"n_shared_experts", 1},
                             {"n_routed_experts", 8},
                             {"routed_scaling_factor", 1.5},
                             {"num_experts_per_tok", 2},
                             {"first_k_dense_replace", 1},
                             {"num_hidden_layers", 2},
                             {"num_key_value_heads", 1},
                             {"rms_norm_eps", 1e-5},
                             {"rope_theta", 10000.0},
                             {"use_qk_norm", true},
                             {"tie_word_embeddings", true},
                             {"attention_bias", true},
                             {"partial_rotary_factor", 0.5}};
             return testing::glm4MoEFixture(j, loading::decodeDocument<GLM4MoEConfiguration>(j), stacked);
         },
         builds<GLM4MoEModel>()},
        {"bailing_moe",
         [](bool) {
             // General biases and those of the query/key/value projections have separate switches,
             // here off and on, so a model reading one key for both would not match the config.
             // The expert bias of the router is switched on too, next to sigmoid scores and the
             // same four groups of two experts as above.
             const Json j = {{"model_type", "bailing_moe"},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"moe_intermediate_size", 32},
                             {"num_experts", 8},
                             {"num_shared_experts", 1},
                             {"norm_topk_prob", true},
                             {"num_attention_heads", 2},
                             {"num_experts_per_tok", 2},
                             {"num_hidden_layers", 2},
                             {"num_key_value_heads", 1},
                             {"rms_norm_eps", 1e-6},
                             {"rope_theta", 10000.0},
                             {"vocab_size", kVocabulary},
                             {"first_k_dense_replace", 1},
                             {"use_bias", false},
                             {"use_qkv_bias", true},
                             {"use_qk_norm", true},
                             {"tie_word_embeddings", true},
                             {"partial_rotary_factor", 0.5},
                             {"moe_router_enable_expert_bias", true},
                             {"routed_scaling_factor", 2.5},
                             {"score_function", "sigmoid"},
                             {"n_group", 4},
                             {"topk_group", 2}};
             // This fixture has no layout flag, which is why the lambda leaves its parameter
             // unnamed. The test still runs the row twice, and both rounds load a checkpoint of
             // the same form, including the one whose trace says "stacked".
             return testing::bailingMoEFixture(j, loading::decodeDocument<BailingMoeConfiguration>(j));
         },
         builds<BailingMoeModel>()},
        {"afmoe",
         [](bool stacked) {
             // The two layers differ in two ways at once: the first has windowed attention and is
             // dense, the second has full attention and is a mixture. "layer_types" needs one
             // entry per hidden layer. The window of 4 is shorter than the chat prompt, so the
             // limit does take effect in the first layer.
             const Json j = {{"model_type", "afmoe"},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"moe_intermediate_size", 32},
                             {"num_hidden_layers", 2},
                             {"num_attention_heads", 2},
                             {"num_key_value_heads", 1},
                             {"head_dim", 32},
                             {"num_experts", 8},
                             {"num_experts_per_tok", 2},
                             {"num_dense_layers", 1},
                             {"n_group", 4},
                             {"topk_group", 2},
                             {"sliding_window", 4},
                             {"tie_word_embeddings", true},
                             {"layer_types", {"sliding_attention", "full_attention"}}};
             return testing::afmoeFixture(j, loading::decodeDocument<AfMoEConfiguration>(j), stacked);
         },
         builds<AfMoEModel>()},
        {"mimo_v2_flash",
         [](bool stacked) {
             // "hybrid_layer_pattern" and "moe_layer_freq" are lists with one entry per layer, so
             // they must grow with "num_hidden_layers"; in the deepseek_v3 row the latter key is a
             // single number. The windowed layers have head settings of their own: "swa_head_dim"
             // is 32 while "head_dim" is 64, so mixing up the two sets changes projection shapes.
             // Keeping three of the four groups leaves six candidate experts for the two places.
             const Json j = {{"model_type", "mimo_v2_flash"},
                             {"num_experts_per_tok", 2},
                             {"hybrid_layer_pattern", {0, 1}},
                             {"moe_layer_freq", {0, 1}},
                             {"add_swa_attention_sink_bias", true},
                             {"add_full_attention_sink_bias", false},
                             {"sliding_window_size", 4},
                             {"vocab_size", kVocabulary},
                             {"hidden_size", 64},
                             {"intermediate_size", 64},
                             {"moe_intermediate_size", 32},
                             {"num_hidden_layers", 2},
                             {"num_attention_heads", 2},
                             {"num_key_value_heads", 1},
                             {"n_shared_experts", 1},
                             {"n_routed_experts", 8},
                             {"topk_method", "noaux_tc"},
                             {"scoring_func", "sigmoid"},
                             {"norm_topk_prob", true},
                             {"n_group", 4},
                             {"topk_group", 3},
                             {"max_position_embeddings", 4096},
                             {"layernorm_epsilon", 1e-5},
                             {"rope_theta", 1000000.0},
                             {"swa_rope_theta", 10000.0},
                             {"swa_num_attention_heads", 2},
                             {"swa_num_key_value_heads", 1},
                             {"head_dim", 64},
                             {"v_head_dim", 32},
                             {"swa_head_dim", 32},
                             {"swa_v_head_dim", 32},
                             {"partial_rotary_factor", 0.5}};
             return testing::mimoV2FlashFixture(j, loading::decodeDocument<MiMoV2FlashConfiguration>(j), stacked);
         },
         builds<MiMoV2FlashModel>()},
    };
}

// Goes through real files: the fixture is written to `dir` and read back by the container loader,
// which picks the architecture from the config. The fixture is taken by value because its storage
// form is changed here. The caller owns the directory and keeps it for as long as the container is
// in use.
std::shared_ptr<loading::ModelContainer> loadFixture(const std::filesystem::path& dir, ModelFixture f) {
    // Has to be set before the write, since it decides the form in which the weights are stored.
    // Both the raw and the stacked checkpoints are thus loaded as 4-bit ones.
    f.storage = FixtureStorage::affine4;
    brevon::testing::writeModelFixture(dir, f);
    FixtureTokenizerLoader tokenizers;
    // Blocks until the load is complete, so the local tokenizer loader outlives the coroutine that
    // uses it. Returning the task instead would leave that coroutine with a destroyed object.
    return async::syncWait(loading::loadModelContainer(dir, tokenizers));
}

// Eleven architectures in two rounds each give 22 loads. The weights have no training behind them,
// so the answer itself means nothing; what is checked is the chosen class, the shape of the logits
// and that they are finite.
TEST(MoEArchitectureFactory, EveryModelTypeLoadsRawAndStackedCheckpointsAndAnswersAChatPrompt) {
    for (const auto& a : architectures()) {
        for (const bool stacked : {false, true}) {
            SCOPED_TRACE(a.modelType + (stacked ? " stacked" : " per expert"));
            // A fresh directory for each round keeps one checkpoint's files from being picked up
            // by the next. It is declared before the container, so it is destroyed after it.
            TempDir dir;
            auto container = loadFixture(dir.path(), a.fixture(stacked));
            // The closure borrows `a` by reference, which is sound because syncWait does not
            // return before the closure has run. The model and the processor are used inside it,
            // and the logits are what comes out.
            auto logits = async::syncWait(container->perform([&](loading::ModelContext context) {
                // A fatal assertion cannot be used here: it expands to a plain return, and this
                // lambda returns the logits. After a mismatch the forward pass therefore still
                // runs and its results are reported as well.
                EXPECT_TRUE(a.builds(*context.model));
                generation::UserInput input(std::vector<generation::Chat::Message>{
                    generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
                const auto prepared = context.processor->prepare(input);
                // The prepared tokens are one flat row, and the model wants a batch, so a leading
                // axis turns [T] into [1, T]. The empty second argument means the pass runs
                // without caches, over the whole prompt at once.
                return (*context.model)(tensor::expandDims(prepared.text.tokens, 0), {});
            }));
            // Fatal, because the next line reads axis 2, which exists only with three axes. A
            // failure here leaves the whole test, so the architectures after this one are not
            // tried.
            ASSERT_EQ(logits.ndim(), 3);
            EXPECT_EQ(logits.shape(2), kVocabulary);
            // Reduces over every position and every vocabulary entry, so a single NaN or infinity
            // anywhere in the prompt fails the round.
            EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
        }
    }
}

}  // namespace
}  // namespace brevon::architectures
