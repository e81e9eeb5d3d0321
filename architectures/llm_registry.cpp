/*
 * The rows of one macro table are expanded twice: once into a static accessor per row, once into
 * the list that all() returns. An accessor builds its configuration on its first call, keeps it in
 * a function-local static and hands out copies. shared() passes all() to the registry's
 * constructor, so its first use builds every configuration in the table. Adding a model therefore
 * takes one row here and one declaration in the header.
 */
#include "architectures/llm_registry.h"

#include <optional>
#include <set>
#include <string>

namespace brevon::architectures {

using loading::ToolCallFormat;

namespace {

// Prompts that several rows have in common. The gemma2bQuantized and qwen205b4bit rows spell
// theirs out with a lower-case first letter instead, so replacing them with kLettuce or kSky would
// change the text those models receive.
constexpr const char* kSky = "Why is the sky blue?";
constexpr const char* kFruit = "What is the difference between a fruit and a vegetable?";
constexpr const char* kLettuce = "What is the difference between lettuce and cabbage?";
constexpr const char* kMars = "What is the gravity on Mars and the moon?";
constexpr const char* kSpain = "Tell me about the history of Spain.";
// Used by the codeLlama13b4bit row alone. The <FILL_ME> marker is passed on as plain text; nothing
// in the table substitutes it.
constexpr const char* kCodePrompt = "func sortArray(_ array: [Int]) -> String { <FILL_ME> }";

// Stands for "no extra end-of-sequence token" and "no tool-call format" in the table.
constexpr std::nullopt_t kNone = std::nullopt;

// The two overloads let one macro body serve both kinds of row: the argument's type, not a test at
// run time, decides the result. The phi4bit row passes kNone and gets an empty set; the
// phi3_5_4bit row passes "<|end|>" and gets a set of that one string.
std::set<std::string> eosTokens(std::nullopt_t) { return {}; }
// A row has room for a single token, and the pointer must not be null because a std::string is
// built from it.
std::set<std::string> eosTokens(const char* token) { return {token}; }
// Works like eosTokens for the last column: kNone gives an empty optional, while
// ToolCallFormat::glm4 in the glm4_9b_4bit row gives an optional holding that value.
std::optional<ToolCallFormat> format(std::nullopt_t) { return std::nullopt; }
std::optional<ToolCallFormat> format(ToolCallFormat value) { return value; }

}  // namespace

// One row per known configuration, in list order: accessor, hub identifier (revision "main"), default prompt,
// extra end-of-sequence token, tool-call format.
// clang-format off
#define BREVON_KNOWN_MODELS(X) \
    X(codeLlama13b4bit, "mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", kCodePrompt, kNone, kNone) \
    X(deepSeekR1_7B_4bit, "mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?", kNone, kNone) \
    X(gemma2bQuantized, "mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?", kNone, kNone) \
    X(gemma_2_2b_it_4bit, "mlx-community/gemma-2-2b-it-4bit", kLettuce, kNone, kNone) \
    X(gemma_2_9b_it_4bit, "mlx-community/gemma-2-9b-it-4bit", kLettuce, kNone, kNone) \
    X(gemma3_1B_qat_4bit, "mlx-community/gemma-3-1b-it-qat-4bit", kFruit, "<end_of_turn>", kNone) \
    X(gemma3n_E4B_it_lm_bf16, "mlx-community/gemma-3n-E4B-it-lm-bf16", kFruit, "<end_of_turn>", kNone) \
    X(gemma3n_E2B_it_lm_bf16, "mlx-community/gemma-3n-E2B-it-lm-bf16", kFruit, "<end_of_turn>", kNone) \
    X(gemma3n_E4B_it_lm_4bit, "mlx-community/gemma-3n-E4B-it-lm-4bit", kFruit, "<end_of_turn>", kNone) \
    X(gemma3n_E2B_it_lm_4bit, "mlx-community/gemma-3n-E2B-it-lm-4bit", kFruit, "<end_of_turn>", kNone) \
    X(granite3_3_2b_4bit, "mlx-community/granite-3.3-2b-instruct-4bit", "", kNone, kNone) \
    X(granite_4_0_h_tiny_4bit_dwq, "mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "", kNone, kNone) \
    X(llama3_1_8B_4bit, "mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", kFruit, kNone, kNone) \
    X(llama3_2_1B_4bit, "mlx-community/Llama-3.2-1B-Instruct-4bit", kFruit, kNone, kNone) \
    X(llama3_2_3B_4bit, "mlx-community/Llama-3.2-3B-Instruct-4bit", kFruit, kNone, kNone) \
    X(llama3_8B_4bit, "mlx-community/Meta-Llama-3-8B-Instruct-4bit", kFruit, kNone, kNone) \
    X(mistral7B4bit, "mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the Swift language.", kNone, kNone) \
    X(mistralNeMo4bit, "mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.", kNone, kNone) \
    X(openelm270m4bit, "mlx-community/OpenELM-270M-Instruct", "Once upon a time there was", kNone, kNone) \
    X(phi3_5MoE, "mlx-community/Phi-3.5-MoE-instruct-4bit", kMars, "<|end|>", kNone) \
    X(phi3_5_4bit, "mlx-community/Phi-3.5-mini-instruct-4bit", kMars, "<|end|>", kNone) \
    X(phi4bit, "mlx-community/phi-2-hf-4bit-mlx", kSky, kNone, kNone) \
    X(qwen205b4bit, "mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?", kNone, kNone) \
    X(qwen2_5_7b, "mlx-community/Qwen2.5-7B-Instruct-4bit", kSky, kNone, kNone) \
    X(qwen2_5_1_5b, "mlx-community/Qwen2.5-1.5B-Instruct-4bit", kSky, kNone, kNone) \
    X(qwen3_0_6b_4bit, "mlx-community/Qwen3-0.6B-4bit", kSky, kNone, kNone) \
    X(qwen3_1_7b_4bit, "mlx-community/Qwen3-1.7B-4bit", kSky, kNone, kNone) \
    X(qwen3_4b_4bit, "mlx-community/Qwen3-4B-4bit", kSky, kNone, kNone) \
    X(qwen3_8b_4bit, "mlx-community/Qwen3-8B-4bit", kSky, kNone, kNone) \
    X(qwen3MoE_30b_a3b_4bit, "mlx-community/Qwen3-30B-A3B-4bit", kSky, kNone, kNone) \
    X(smolLM_135M_4bit, "mlx-community/SmolLM-135M-Instruct-4bit", kSpain, kNone, kNone) \
    X(deepseek_r1_4bit, "mlx-community/DeepSeek-R1-4bit", kSpain, kNone, kNone) \
    X(mimo_7b_sft_4bit, "mlx-community/MiMo-7B-SFT-4bit", kSky, kNone, kNone) \
    X(glm4_9b_4bit, "mlx-community/GLM-4-9B-0414-4bit", kSky, kNone, ToolCallFormat::glm4) \
    X(acereason_7b_4bit, "mlx-community/AceReason-Nemotron-7B-4bit", "", kNone, kNone) \
    X(bitnet_b1_58_2b_4t_4bit, "mlx-community/bitnet-b1.58-2B-4T-4bit", kSky, kNone, kNone) \
    X(smollm3_3b_4bit, "mlx-community/SmolLM3-3B-4bit", kSky, kNone, kNone) \
    X(ernie_45_0_3BPT_bf16_ft, "mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", kSky, kNone, kNone) \
    X(lfm2_1_2b_4bit, "mlx-community/LFM2-1.2B-4bit", kSky, kNone, ToolCallFormat::lfm2) \
    X(baichuan_m1_14b_instruct_4bit, "mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", kSky, kNone, kNone) \
    X(exaone_4_0_1_2b_4bit, "mlx-community/exaone-4.0-1.2b-4bit", kSky, kNone, kNone) \
    X(lille_130m_bf16, "mlx-community/lille-130m-instruct-bf16", kSky, kNone, kNone) \
    X(olmoe_1b_7b_0125_instruct_4bit, "mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", kSky, kNone, kNone) \
    X(olmo_2_1124_7B_Instruct_4bit, "mlx-community/OLMo-2-1124-7B-Instruct-4bit", kSky, kNone, kNone) \
    X(ling_mini_2_2bit, "mlx-community/Ling-mini-2.0-2bit-DWQ", kSky, kNone, kNone) \
    X(lfm2_8b_a1b_3bit_mlx, "mlx-community/LFM2-8B-A1B-3bit-MLX", "", kNone, ToolCallFormat::lfm2) \
    X(nanochat_d20_mlx, "pelmur/nanochat-d20-mlx", "", kNone, kNone) \
    X(gpt_oss_20b_MXFP4_Q8, "mlx-community/gpt-oss-20b-MXFP4-Q8", kSky, kNone, kNone) \
    X(jamba_3b, "mlx-community/AI21-Jamba-Reasoning-3B-bf16", "", kNone, kNone)
// clang-format on

#define BREVON_DEFINE_ACCESSOR(name, id, prompt, eos, toolCallFormat)                                             \
    ModelConfiguration LLMRegistry::name() {                                                                      \
        static const ModelConfiguration value =                                                                   \
            ModelConfiguration::fromId(id, "main", std::nullopt, prompt, eosTokens(eos), format(toolCallFormat)); \
        return value;                                                                                             \
    }
// Each row becomes a member function, so a row without a declaration in the class does not
// compile, and a declaration without a row fails at link time once it is called. The static is
// initialised once even under concurrent calls, and the return by value keeps callers from
// altering it. The macro parameter is called toolCallFormat because one named format would also
// replace the name of the helper being called.
BREVON_KNOWN_MODELS(BREVON_DEFINE_ACCESSOR)
#undef BREVON_DEFINE_ACCESSOR

std::vector<ModelConfiguration> LLMRegistry::all() {
// Keeps the first column and drops the other four through the variadic part, so a row turns into
// "name()," and a new column would need no change here. The comma after the last row is legal in a
// braced list.
#define BREVON_LIST_ACCESSOR(name, ...) name(),
    // A braced list is evaluated left to right, so the vector has the order of the rows. Each call
    // returns a new vector of copies.
    return {BREVON_KNOWN_MODELS(BREVON_LIST_ACCESSOR)};
#undef BREVON_LIST_ACCESSOR
}

LLMRegistry& LLMRegistry::shared() {
    // Built from the full list on the first call; if that throws, the static stays uninitialised
    // and the next call tries again.
    static LLMRegistry registry(all());
    // The reference is not const, so a change made through it is seen by every user of the shared
    // registry.
    return registry;
}

}  // namespace brevon::architectures
