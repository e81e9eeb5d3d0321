// The dense decoder architectures reached through the model factory by their "model_type".

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "architectures/apertus.h"
#include "architectures/baichuan_m1.h"
#include "architectures/bitnet.h"
#include "architectures/cohere.h"
#include "architectures/ernie4_5.h"
#include "architectures/exaone4.h"
#include "architectures/gemma.h"
#include "architectures/gemma2.h"
#include "architectures/gemma3_text.h"
#include "architectures/gemma3n_text.h"
#include "architectures/glm4.h"
#include "architectures/granite.h"
#include "architectures/internlm2.h"
#include "architectures/lille_130m.h"
#include "architectures/llama.h"
#include "architectures/llm_model_factory.h"
#include "architectures/mimo.h"
#include "architectures/minicpm.h"
#include "architectures/mistral3.h"
#include "architectures/nanochat.h"
#include "architectures/olmo2.h"
#include "architectures/olmo3.h"
#include "architectures/openelm.h"
#include "architectures/phi.h"
#include "architectures/phi3.h"
#include "architectures/qwen2.h"
#include "architectures/smollm3.h"
#include "architectures/starcoder2.h"
#include "model-loading/model_container.h"
#include "model-loading/model_factory_error.h"
#include "model-runtime/generation/user_input.h"
#include "support/tokenizers/tokenizer.h"
#include "tests/architectures/dense_fixtures.h"
#include "tests/architectures/gemma_fixtures.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureStorage;
using brevon::testing::TempDir;
using testing::Json;
using testing::ModelFixture;

// Hands out one ready-made tokenizer for whatever directory is asked for. The path parameter is
// unnamed and ignored, so a fixture directory needs no tokenizer files for its model to load, and
// each architecture is tested with the same token ids.
class FixtureTokenizerLoader : public loading::TokenizerLoader {
public:
    async::Task<loading::Tokenizer> load(std::filesystem::path) override {
        co_return generation::testing::qwen3Tokenizer();
    }
};

// The tokenizer's full vocabulary, so that the chat template's special tokens have rows.
constexpr int kVocabulary = 151936;

// One row of the table that drives the tests: the name used in failure traces, a maker for the
// config and weights, and a check on the class of the model that was built.
struct Architecture {
    std::string modelType;
    // Stored as a function so that weights are made when a test asks for them, not when the table
    // is built. With 151936 rows of 64 values, an embedding alone has 9,723,904 values, and the
    // system message test walks the whole table but builds two fixtures.
    std::function<ModelFixture()> fixture;
    // Takes the base class reference that the factory hands back, so rows with different model
    // classes fit in one vector.
    std::function<bool(const runtime::LanguageModel&)> builds;
};

// Makes the class check for one row. M is named in the table and erased by std::function, so every
// row has the same type.
template <class M>
std::function<bool(const runtime::LanguageModel&)> builds() {
    // The pointer form of dynamic_cast yields null on a mismatch instead of throwing, so a wrong
    // class becomes a failed expectation. A class derived from M would pass too.
    return [](const runtime::LanguageModel& model) { return dynamic_cast<const M*>(&model) != nullptr; };
}

// Smallest shape shared by most rows: 64 hidden units over 2 heads give 32 per head, and a single
// key/value head makes the key and value projections half as wide as the query one. A transposed
// or ungrouped shape therefore shows up as a mismatch for k_proj and v_proj.
Json llamaConfig(const std::string& type) {
    return Json{{"model_type", type},      {"hidden_size", 64},        {"num_hidden_layers", 2},
                {"intermediate_size", 64}, {"num_attention_heads", 2}, {"num_key_value_heads", 1},
                {"rms_norm_eps", 1e-5},    {"vocab_size", kVocabulary}};
}

// The Llama-shaped config with `members` added.
Json with(const std::string& type, const Json& members) {
    // Keys in `members` are written after the defaults, so a row can replace a base value as well
    // as add one.
    Json j = llamaConfig(type);
    j.update(members);
    return j;
}

std::vector<Architecture> architectures() {
    // Captured by copy in the lambdas below. They are returned inside the table and run after this
    // function has ended, so a reference capture would dangle.
    const Json tied = {{"tie_word_embeddings", true}};
    return {
        {"llama", [] { return testing::llamaFixture(llamaConfig("llama")); }, builds<LlamaModel>()},
        {"mistral", [] { return testing::llamaFixture(llamaConfig("mistral")); }, builds<LlamaModel>()},
        {"mistral3",
         [] {
             // The text settings drive the weight shapes, and the two layer_types entries also set
             // the number of blocks that llamaFixture writes.
             Json text = llamaConfig("ministral3");
             text.update({{"layer_types", {"sliding_attention", "full_attention"}}, {"sliding_window", 8}});
             ModelFixture f = testing::llamaFixture(text);
             // Swaps the flat config for the nested one after the weights exist. llamaFixture
             // reads its dimensions from the top level, so it could not have been given this
             // wrapper. The outer "mistral3" is the type under test, while the text part keeps
             // "ministral3".
             f.config = Json{{"model_type", "mistral3"}, {"text_config", text}, {"tie_word_embeddings", true}};
             return f;
         },
         builds<Mistral3TextModel>()},
        {"qwen2", [=] { return testing::llamaFixture(with("qwen2", tied), true); }, builds<Qwen2Model>()},
        {"acereason", [=] { return testing::llamaFixture(with("acereason", tied), true); }, builds<Qwen2Model>()},
        {"mimo", [=] { return testing::llamaFixture(with("mimo", tied), true); }, builds<MiMoModel>()},
        {"phi3",
         [=] {
             Json j = with("phi3", tied);
             j.update({{"max_position_embeddings", 4096}, {"original_max_position_embeddings", 4096}});
             return testing::phi3Fixture(j);
         },
         builds<Phi3Model>()},
        {"starcoder2", [] { return testing::starcoder2Fixture(llamaConfig("starcoder2")); }, builds<Starcoder2Model>()},
        {"granite",
         [=] {
             // Tied embeddings fit here because llamaFixture writes no "lm_head" entry. The two
             // bias flags are read by the same fixture and keep all seven projections without
             // biases.
             Json j = with("granite", tied);
             j.update({{"logits_scaling", 4.0},
                       {"attention_multiplier", 0.1},
                       {"embedding_multiplier", 2.0},
                       {"residual_multiplier", 0.5},
                       {"max_position_embeddings", 4096},
                       {"attention_bias", false},
                       {"mlp_bias", false}});
             return testing::llamaFixture(j);
         },
         builds<GraniteModel>()},
        {"minicpm",
         [=] {
             return testing::llamaFixture(
                 with("minicpm", {{"max_position_embeddings", 4096}, {"tie_word_embeddings", true}}));
         },
         builds<MiniCPMModel>()},
        {"smollm3", [] { return testing::llamaFixture(llamaConfig("smollm3")); }, builds<SmolLM3Model>()},
        {"phi",
         [] {
             return testing::phiFixture(with(
                 "phi", {{"max_position_embeddings", 4096}, {"partial_rotary_factor", 0.5}, {"layer_norm_eps", 1e-5}}));
         },
         builds<PhiModel>()},
        {"cohere",
         [] {
             return testing::cohereFixture(with("cohere", {{"layer_norm_eps", 1e-5}, {"logit_scale", 0.0625}}));
         },
         builds<CohereModel>()},
        {"glm4",
         [=] {
             // Both head_dim and attention_bias have to be set here, because glm4Fixture reads
             // them without a default.
             Json j = with("glm4", tied);
             j.update({{"attention_bias", true}, {"head_dim", 32}, {"partial_rotary_factor", 0.5}});
             return testing::glm4Fixture(j);
         },
         builds<GLM4Model>()},
        {"internlm2",
         [=] {
             // The "bias" key is left out, so internLM2Fixture falls back to true and writes
             // biases for the attention projections.
             return testing::internLM2Fixture(
                 with("internlm2", {{"max_position_embeddings", 4096}, {"tie_word_embeddings", true}}));
         },
         builds<InternLM2Model>()},
        {"openelm",
         [] {
             // Built from scratch, not from llamaConfig, since the dimension keys have other
             // names, such as model_dim for hidden_size.
             const Json j = {{"model_type", "openelm"},     {"head_dim", 32},
                             {"num_transformer_layers", 2}, {"model_dim", 64},
                             {"vocab_size", kVocabulary},   {"ffn_dim_divisor", 32}};
             // Head counts and feed-forward widths are not in this JSON. Decoding it into the
             // configuration type supplies them per layer, and the fixture sizes its weights from
             // the result.
             return testing::openELMFixture(j, loading::decodeDocument<OpenElmConfiguration>(j));
         },
         builds<OpenELMModel>()},
        {"olmo2", [] { return testing::postNormFixture(llamaConfig("olmo2"), false, true); }, builds<Olmo2Model>()},
        {"olmo3",
         [] {
             // No tie_word_embeddings key is given, so the last argument decides: false makes the
             // fixture write an "lm_head", whereas the olmo2 row above passes true and gets none.
             return testing::postNormFixture(with("olmo3", {{"max_position_embeddings", 4096}, {"sliding_window", 8}}),
                                             false, false);
         },
         builds<Olmo3Model>()},
        {"ernie4_5",
         [=] {
             // Untied and biased on purpose of shape: use_bias gives biases to the seven
             // projections of a block, and the false tie flag adds an "lm_head" entry.
             Json j = with("ernie4_5", {{"max_position_embeddings", 4096},
                                        {"head_dim", 32},
                                        {"rope_theta", 500000.0},
                                        {"use_bias", true},
                                        {"tie_word_embeddings", false}});
             return testing::ernie45Fixture(j);
         },
         builds<Ernie45Model>()},
        {"nanochat",
         [] {
             return testing::nanoChatFixture(with("nanochat", {{"max_position_embeddings", 4096}}));
         },
         builds<NanoChatModel>()},
        {"lille-130m",
         [] {
             // This config has its own key names too. The head width follows as n_embd / n_head =
             // 64 / 2 = 32.
             const Json j = {{"model_type", "lille-130m"},
                             {"block_size", 512},
                             {"layer_norm_eps", 1e-5},
                             {"n_embd", 64},
                             {"n_head", 2},
                             {"n_kv_heads", 1},
                             {"n_layer", 2},
                             {"rope_theta", 10000.0},
                             {"vocab_size", kVocabulary}};
             // The config has no feed-forward width key, so the width is derived from n_embd = 64
             // by the architecture's own helper and passed in beside the config.
             return testing::lilleFixture(j, lilleFeedForwardWidth(64));
         },
         builds<Lille130mModel>()},
        {"exaone4",
         [=] {
             Json j = with("exaone4", tied);
             j.update({{"max_position_embeddings", 4096},
                       {"rope_theta", 1e6},
                       {"head_dim", 32},
                       {"sliding_window", 8},
                       {"sliding_window_pattern", "LG"}});
             // The first flag asks for per-head norms, so q_norm and k_norm are both 32 wide here.
             // In the OLMo rows they are 64 and 32.
             return testing::postNormFixture(j, true, true);
         },
         builds<Exaone4Model>()},
        {"gemma3",
         [] {
             // As with mistral3, the weights are made from the flat text config and the nested
             // document is put in place afterwards. This row and the next must end in the same
             // model class, one through the wrapper and one directly.
             Json text = with("gemma3_text", {{"head_dim", 32}, {"sliding_window", 8}, {"sliding_window_pattern", 2}});
             ModelFixture f = testing::gemmaFixture(text, testing::GemmaKind::gemma3);
             f.config = Json{{"model_type", "gemma3"}, {"text_config", text}};
             return f;
         },
         builds<Gemma3TextModel>()},
        {"gemma3_text",
         [] {
             return testing::gemmaFixture(with("gemma3_text", {{"head_dim", 32}, {"sliding_window_pattern", 2}}),
                                          testing::GemmaKind::gemma3);
         },
         builds<Gemma3TextModel>()},
        {"apertus", [] { return testing::apertusFixture(llamaConfig("apertus")); }, builds<ApertusModel>()},
        {"baichuan_m1",
         [=] {
             // Layer 1 is the one listed as sliding and layer 0 is not, so both cases occur within
             // two layers. No separate head counts are given for the sliding layer, so it uses the
             // same 2 and 1 as layer 0.
             Json j = with("baichuan_m1", tied);
             j.update(
                 {{"rope_theta", 10000.0}, {"sliding_window", 8}, {"sliding_window_layers", {1}}, {"conv_window", 2}});
             return testing::baichuanM1Fixture(j);
         },
         builds<BaichuanM1Model>()},
        {"gemma",
         [] {
             return testing::gemmaFixture(with("gemma", {{"head_dim", 32}}), testing::GemmaKind::gemma);
         },
         builds<GemmaModel>()},
        {"gemma2",
         [] {
             return testing::gemmaFixture(with("gemma2", {{"head_dim", 32},
                                                          {"attn_logit_softcapping", 50.0},
                                                          {"final_logit_softcapping", 30.0},
                                                          {"query_pre_attn_scalar", 32.0}}),
                                          testing::GemmaKind::gemma2);
         },
         builds<Gemma2Model>()},
        {"gemma3n",
         [] {
             // Two layer_types entries match the two hidden layers, one of each attention kind.
             Json j = with("gemma3n", {{"head_dim", 32},
                                       {"num_kv_shared_layers", 0},
                                       {"vocab_size_per_layer_input", 64},
                                       {"sliding_window", 8},
                                       {"max_position_embeddings", 4096},
                                       {"rope_local_base_freq", 10000.0},
                                       {"rope_theta", 1000000.0},
                                       {"final_logit_softcapping", 30.0},
                                       {"layer_types", {"sliding_attention", "full_attention"}},
                                       {"hidden_size_per_layer_input", 32},
                                       {"altup_num_inputs", 2},
                                       {"altup_correct_scale", true},
                                       {"altup_active_idx", 0},
                                       {"laurel_rank", 32}});
             // Unlike the gemma3 row, this fixture takes the nested document itself, so the config
             // needs no replacement afterwards.
             return testing::gemma3nFixture(Json{{"model_type", "gemma3n"}, {"text_config", j}});
         },
         builds<Gemma3nTextModel>()},
        {"bitnet", [] { return testing::bitnetFixture(llamaConfig("bitnet")); }, builds<BitnetModel>()},
    };
}

// Writes the fixture into `dir` and loads it back through the public entry point. Loading errors
// pass through to the caller, which the rotary test relies on.
std::shared_ptr<loading::ModelContainer> loadFixture(const std::filesystem::path& dir, ModelFixture f) {
    // Overrides whatever storage the fixture maker chose, so every row is loaded from the same
    // storage kind. The fixture is taken by value, so the caller's object is unaffected.
    f.storage = FixtureStorage::affine4;
    brevon::testing::writeModelFixture(dir, f);
    // A local is enough for the loader because syncWait blocks until the load has finished.
    FixtureTokenizerLoader tokenizers;
    return async::syncWait(loading::loadModelContainer(dir, tokenizers));
}

// Runs each row from config to logits: write, load, check the class, prepare a chat, run the model
// once. Weight names and shapes are exercised by the load, the arithmetic by the final forward
// pass.
TEST(DenseArchitectureFactory, EveryModelTypeLoadsAndAnswersAChatPrompt) {
    const auto table = architectures();
    // Guards against a row being lost unnoticed, so this number has to change together with the
    // table.
    EXPECT_EQ(table.size(), 30u);
    for (const auto& a : table) {
        SCOPED_TRACE(a.modelType);
        // Declared before the container, so it is destroyed after it. A new directory per row also
        // keeps one architecture's files out of the next load.
        TempDir dir;
        auto container = loadFixture(dir.path(), a.fixture());
        // Capturing by reference is fine because syncWait returns after the lambda has run. The
        // logits are the lambda's return value, so they can be checked outside.
        auto logits = async::syncWait(container->perform([&](loading::ModelContext context) {
            // Has to be an EXPECT: the ASSERT macros use a bare return, which does not compile in
            // a lambda that returns a value.
            EXPECT_TRUE(a.builds(*context.model));
            generation::UserInput input(std::vector<generation::Chat::Message>{
                generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
            const auto prepared = context.processor->prepare(input);
            // The prompt is a flat list of tokens, and expandDims puts a batch axis of 1 in front,
            // turning L tokens into [1, L].
            return (*context.model)(tensor::expandDims(prepared.text.tokens, 0), {});
        }));
        // Fatal, since the next line reads axis 2. A failure here leaves the whole test, so later
        // rows are not run.
        ASSERT_EQ(logits.ndim(), 3);
        EXPECT_EQ(logits.shape(2), kVocabulary);
        // One NaN or infinity anywhere in the logits fails the row. The values themselves are not
        // compared with anything.
        EXPECT_TRUE(tensor::all(tensor::isfinite(logits)).item<bool>());
    }
}

TEST(DenseArchitectureFactory, GemmaAndGemma2DropTheSystemMessageBeforeTheTemplate) {
    for (const auto& a : architectures()) {
        // Rows are picked by name, so these strings have to stay equal to the table's modelType
        // values. Other rows are skipped before their weights are made.
        if (a.modelType != "gemma" && a.modelType != "gemma2") continue;
        SCOPED_TRACE(a.modelType);
        TempDir dir;
        auto container = loadFixture(dir.path(), a.fixture());
        async::syncWait(container->perform([&](loading::ModelContext context) {
            // Runs the processor alone and copies the ids into a plain vector, so two prompts can
            // be compared element by element.
            const auto tokens = [&](std::vector<generation::Chat::Message> messages) {
                return context.processor->prepare(generation::UserInput(std::move(messages)))
                    .text.tokens.toVector<int32_t>();
            };
            const auto withSystem =
                tokens({generation::Chat::Message::system("You are terse."), generation::Chat::Message::user("Hello")});
            // A system message that reached the prompt would add its own tokens and make the two
            // lists differ.
            EXPECT_EQ(withSystem, tokens({generation::Chat::Message::user("Hello")}));
            // Keeps the comparison above meaningful, as two empty lists would be equal as well.
            EXPECT_FALSE(withSystem.empty());
            return 0;
        }));
    }
}

TEST(DenseArchitectureFactory, DynamicLlamaRotaryFailsTheLoadNamingConfigJson) {
    TempDir dir;
    Json config = llamaConfig("llama");
    // llamaFixture does not read this key, so the weights stay the same as in the loadable llama
    // row and the config is the one thing that can stop the load.
    config["rope_scaling"] = {{"type", "dynamic"}, {"factor", 2.0}};
    try {
        loadFixture(dir.path(), testing::llamaFixture(config));
        // Reached only if nothing was thrown. Without it a load that accepts the config would pass
        // the test.
        ADD_FAILURE() << "loaded";
    } catch (const loading::ModelFactoryError& e) {
        // The kind tells a config error from other load failures, and the two text checks below
        // make sure the message names both the file and the rejected type.
        EXPECT_EQ(e.kind(), loading::ModelFactoryError::Kind::configurationDecodingError);
        EXPECT_NE(std::string(e.what()).find("config.json"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("Unsupported RoPE type: dynamic"), std::string::npos) << e.what();
    }
    // The process goes on: a sound directory still loads.
    TempDir again;
    // A second directory is used so that nothing written for the failing case takes part in this
    // load.
    EXPECT_NO_THROW(loadFixture(again.path(), testing::llamaFixture(llamaConfig("llama"))));
}

}  // namespace
}  // namespace brevon::architectures
