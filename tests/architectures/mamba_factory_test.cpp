// The state-space hybrids reached through the model factory by their "model_type", and the registry's
// table of every architecture's "model_type".

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "architectures/falcon_h1.h"
#include "architectures/granite_moe_hybrid.h"
#include "architectures/jamba.h"
#include "architectures/llm_model_factory.h"
#include "architectures/llm_type_registry.h"
#include "architectures/nemotron_h.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/user_input.h"
#include "tests/architectures/mamba_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using brevon::testing::TempDir;
using testing::Json;
using testing::ModelFixture;

// Stands in for reading a tokenizer from the model directory, so the fixtures need only supply
// what the model itself loads.
class FixtureTokenizerLoader : public loading::TokenizerLoader {
public:
    // The path is ignored and the same tokenizer is returned for every architecture, which is why
    // all the configs below share one vocabulary size.
    async::Task<loading::Tokenizer> load(std::filesystem::path) override {
        co_return generation::testing::qwen3Tokenizer();
    }
};

// The tokenizer's full vocabulary, so that the chat template's special tokens have rows.
constexpr int kVocabulary = 151936;

// One row of the load test: the type string used to label failures, a function that makes the
// fixture, and a check on the class that was built. The fixture is a function so that its weights
// are described only when the loop reaches that row.
struct Architecture {
    std::string modelType;
    std::function<ModelFixture()> fixture;
    std::function<bool(const runtime::LanguageModel&)> builds;
};

// Makes the class check for one model type. The result is type-erased, so rows for different model
// classes fit in the same table.
template <class M>
std::function<bool(const runtime::LanguageModel&)> builds() {
    // The cast is on a pointer, so a wrong class gives null and a failed expectation instead of a
    // std::bad_cast. A class derived from M would pass as well.
    return [](const runtime::LanguageModel& model) { return dynamic_cast<const M*>(&model) != nullptr; };
}

// The configs keep widths and layer counts tiny but the vocabulary at full size. The fixture
// writers decode these same configs to size the weights, so a changed value here alters the
// written tensors too.
std::vector<Architecture> architectures() {
    return {
        {"nemotron_h",
         [] {
             // The four characters of hybrid_override_pattern give one block each and must agree
             // with num_hidden_layers. With tied embeddings the fixture writes no lm_head, and one
             // shared expert is enough to make it write the shared_experts weights.
             return testing::nemotronHFixture(Json{{"model_type", "nemotron_h"},
                                                   {"vocab_size", kVocabulary},
                                                   {"hidden_size", 64},
                                                   {"num_hidden_layers", 4},
                                                   {"num_attention_heads", 2},
                                                   {"num_key_value_heads", 1},
                                                   {"mamba_num_heads", 4},
                                                   {"mamba_head_dim", 8},
                                                   {"ssm_state_size", 16},
                                                   {"conv_kernel", 4},
                                                   {"n_groups", 2},
                                                   {"intermediate_size", 64},
                                                   {"moe_intermediate_size", 32},
                                                   {"moe_shared_expert_intermediate_size", 32},
                                                   {"n_routed_experts", 4},
                                                   {"n_shared_experts", 1},
                                                   {"num_experts_per_tok", 2},
                                                   {"tie_word_embeddings", true},
                                                   {"hybrid_override_pattern", "M*-E"}});
         },
         builds<NemotronHModel>()},
        {"falcon_h1",
         [] {
             // Both layers carry a Mamba mixer and attention side by side. The sizes have to
             // agree: 4 Mamba heads of 8 make the mamba_d_ssm of 32, and 2 attention heads of 32
             // make the hidden size of 64. mamba_rms_norm makes the fixture write the mixer's norm
             // weight.
             return testing::falconH1Fixture(Json{{"model_type", "falcon_h1"},
                                                  {"vocab_size", kVocabulary},
                                                  {"hidden_size", 64},
                                                  {"intermediate_size", 64},
                                                  {"num_hidden_layers", 2},
                                                  {"num_attention_heads", 2},
                                                  {"num_key_value_heads", 1},
                                                  {"head_dim", 32},
                                                  {"mamba_n_heads", 4},
                                                  {"mamba_d_head", 8},
                                                  {"mamba_d_ssm", 32},
                                                  {"mamba_n_groups", 2},
                                                  {"mamba_d_state", 16},
                                                  {"mamba_rms_norm", true}});
         },
         builds<FalconH1Model>()},
        {"granitemoehybrid",
         [] {
             // The fixture takes its layer count from layer_types, so that list needs as many
             // entries as num_hidden_layers; here it covers one Mamba and one attention layer. The
             // attention head width is not given but derived, 64 / 2 = 32. Its expert branch reads
             // both num_local_experts and shared_intermediate_size.
             return testing::graniteMoeHybridFixture(Json{{"model_type", "granitemoehybrid"},
                                                          {"vocab_size", kVocabulary},
                                                          {"hidden_size", 64},
                                                          {"intermediate_size", 32},
                                                          {"num_hidden_layers", 2},
                                                          {"max_position_embeddings", 4096},
                                                          {"num_attention_heads", 2},
                                                          {"num_key_value_heads", 1},
                                                          {"attention_bias", false},
                                                          {"embedding_multiplier", 12.0},
                                                          {"attention_multiplier", 0.0078125},
                                                          {"logits_scaling", 8.0},
                                                          {"residual_multiplier", 0.22},
                                                          {"layer_types", {"mamba", "attention"}},
                                                          {"rms_norm_eps", 1e-5},
                                                          {"rope_theta", 10000.0},
                                                          {"mamba_n_heads", 4},
                                                          {"mamba_d_head", 8},
                                                          {"mamba_d_state", 16},
                                                          {"mamba_d_conv", 4},
                                                          {"mamba_n_groups", 1},
                                                          {"num_local_experts", 4},
                                                          {"num_experts_per_tok", 2},
                                                          {"shared_intermediate_size", 32},
                                                          {"position_embedding_type", "nope"}});
         },
         builds<GraniteMoeHybridModel>()},
        {"jamba_3b",
         [] {
             // The step projection reads 4 features, fewer than a quantization group: kept in float.
             auto f = testing::jambaFixture(Json{{"model_type", "jamba_3b"},
                                                 {"hidden_size", 64},
                                                 {"intermediate_size", 64},
                                                 {"num_hidden_layers", 2},
                                                 {"num_attention_heads", 2},
                                                 {"num_key_value_heads", 1},
                                                 {"attn_layer_offset", 1},
                                                 {"attn_layer_period", 2},
                                                 {"expert_layer_offset", 1},
                                                 {"expert_layer_period", 2},
                                                 {"mamba_d_conv", 4},
                                                 {"mamba_d_state", 16},
                                                 {"mamba_expand", 2},
                                                 {"num_experts", 4},
                                                 {"num_experts_per_tok", 2},
                                                 {"rms_norm_eps", 1e-6},
                                                 {"max_position_embeddings", 4096},
                                                 {"vocab_size", kVocabulary}});
             // The override is keyed by the full layer name. With an attention period of 2 and
             // offset 1, layer 1 is attention and layer 0 is the only Mamba layer, so one entry is
             // enough; a config with more Mamba layers would need one for each.
             f.quantizationOverrides["model.layers.0.mamba.dt_proj"] = false;
             return f;
         },
         builds<JambaModel>()},
    };
}

// Writes the fixture into dir and loads it back through the same entry point for every
// architecture. The fixture is taken by value, so the storage change stays local to this call.
std::shared_ptr<loading::ModelContainer> loadFixture(const std::filesystem::path& dir, ModelFixture f) {
    // Storage has to be chosen before the fixture is written. The 4-bit form makes the load cover
    // quantized layers, apart from those the fixture's overrides keep in float.
    f.storage = FixtureStorage::affine4;
    brevon::testing::writeModelFixture(dir, f);
    FixtureTokenizerLoader tokenizers;
    // The task is waited for here, so the local tokenizer loader outlives its use by the load.
    return async::syncWait(loading::loadModelContainer(dir, tokenizers));
}

// Takes each architecture from a checkpoint on disk to logits for a templated chat. The weights
// are not trained, so only the class, the shape and finiteness of the logits are checked, not the
// answer.
TEST(StateSpaceArchitectureFactory, EveryModelTypeLoadsAndAnswersAChatPrompt) {
    const auto table = architectures();
    // Guards against a row being dropped unnoticed; adding an architecture to the table means
    // raising this count.
    EXPECT_EQ(table.size(), 4u);
    for (const auto& a : table) {
        SCOPED_TRACE(a.modelType);
        // Each pass gets its own directory, so checkpoints do not mix. It is declared before the
        // container and is therefore removed only after the container is destroyed.
        TempDir dir;
        auto container = loadFixture(dir.path(), a.fixture());
        // Capturing by reference is fine because syncWait blocks until the lambda has finished.
        auto logits = async::syncWait(container->perform([&](loading::ModelContext context) {
            // This has to be an EXPECT: the lambda returns the logits, and gtest's ASSERT macros
            // compile only in functions returning void.
            EXPECT_TRUE(a.builds(*context.model));
            generation::UserInput input(std::vector<generation::Chat::Message>{
                generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
            // The processor turns the messages into token ids through the tokenizer. They come
            // back without a batch axis, so one is added before the model call.
            const auto prepared = context.processor->prepare(input);
            auto cache = context.model->newCache(std::nullopt);
            return (*context.model)(tensor::expandDims(prepared.text.tokens, 0), cache);
        }));
        // Stops here on a wrong rank, since the next line reads axis 2.
        ASSERT_EQ(logits.ndim(), 3);
        EXPECT_EQ(logits.shape(2), kVocabulary);
        // A single NaN or infinity anywhere in the logits makes this false, not just one at the
        // last position.
        EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
    }
}

// Checks presence only: nothing is built, and a registered type absent from this list goes
// unnoticed. A new architecture must be added here by hand to be covered.
TEST(LLMTypeRegistry, EveryArchitecturesModelTypeIsRegistered) {
    // Aliases such as gemma3 and gemma3_text are listed separately because each string is looked
    // up on its own. The four types of the load test above appear here as well.
    const char* types[] = {// Dense decoders.
                           "qwen3", "mistral", "llama", "mistral3", "qwen2", "acereason", "mimo", "phi", "phi3",
                           "starcoder2", "cohere", "openelm", "internlm2", "granite", "minicpm", "glm4", "smollm3",
                           "olmo2", "olmo3", "ernie4_5", "nanochat", "lille-130m", "exaone4", "gemma", "gemma2",
                           "gemma3", "gemma3_text", "gemma3n", "apertus", "baichuan_m1", "bitnet",
                           // Sparse experts.
                           "qwen3_moe", "olmoe", "phimoe", "minimax", "gpt_oss", "deepseek_v3", "glm4_moe_lite",
                           "glm4_moe", "bailing_moe", "afmoe", "mimo_v2_flash",
                           // Hybrids.
                           "lfm2", "lfm2_moe", "qwen3_next", "qwen3_5", "qwen3_5_text", "qwen3_5_moe", "nemotron_h",
                           "falcon_h1", "granitemoehybrid", "jamba_3b"};
    const auto creators = async::syncWait(LLMTypeRegistry::shared().creators());
    // EXPECT keeps the loop going, so one run reports all the missing types by name.
    for (const char* type : types) EXPECT_EQ(creators.count(type), 1u) << type;
}

}  // namespace
}  // namespace brevon::architectures
