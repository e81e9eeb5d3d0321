#include "architectures/llm_registry.h"

#include <optional>
#include <set>
#include <string>

namespace brevon::architectures {

using loading::ToolCallFormat;

namespace {

constexpr const char* kSky = "Why is the sky blue?";
constexpr const char* kFruit = "What is the difference between a fruit and a vegetable?";
constexpr const char* kLettuce = "What is the difference between lettuce and cabbage?";
constexpr const char* kMars = "What is the gravity on Mars and the moon?";
constexpr const char* kSpain = "Tell me about the history of Spain.";
constexpr const char* kCodePrompt = "func sortArray(_ array: [Int]) -> String { <FILL_ME> }";

ModelConfiguration hub(const char* id, const char* prompt, std::set<std::string> extraEOSTokens = {},
                       std::optional<ToolCallFormat> format = std::nullopt) {
    return ModelConfiguration::fromId(id, "main", std::nullopt, prompt, std::move(extraEOSTokens), format);
}

}  // namespace

ModelConfiguration LLMRegistry::codeLlama13b4bit() {
    static const ModelConfiguration value = hub("mlx-community/CodeLlama-13b-Instruct-hf-4bit-MLX", kCodePrompt);
    return value;
}

ModelConfiguration LLMRegistry::deepSeekR1_7B_4bit() {
    static const ModelConfiguration value =
        hub("mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "Is 9.9 greater or 9.11?");
    return value;
}

ModelConfiguration LLMRegistry::gemma2bQuantized() {
    static const ModelConfiguration value =
        hub("mlx-community/quantized-gemma-2b-it", "what is the difference between lettuce and cabbage?");
    return value;
}

ModelConfiguration LLMRegistry::gemma_2_2b_it_4bit() {
    static const ModelConfiguration value = hub("mlx-community/gemma-2-2b-it-4bit", kLettuce);
    return value;
}

ModelConfiguration LLMRegistry::gemma_2_9b_it_4bit() {
    static const ModelConfiguration value = hub("mlx-community/gemma-2-9b-it-4bit", kLettuce);
    return value;
}

ModelConfiguration LLMRegistry::gemma3_1B_qat_4bit() {
    static const ModelConfiguration value = hub("mlx-community/gemma-3-1b-it-qat-4bit", kFruit, {"<end_of_turn>"});
    return value;
}

ModelConfiguration LLMRegistry::gemma3n_E4B_it_lm_bf16() {
    static const ModelConfiguration value = hub("mlx-community/gemma-3n-E4B-it-lm-bf16", kFruit, {"<end_of_turn>"});
    return value;
}

ModelConfiguration LLMRegistry::gemma3n_E2B_it_lm_bf16() {
    static const ModelConfiguration value = hub("mlx-community/gemma-3n-E2B-it-lm-bf16", kFruit, {"<end_of_turn>"});
    return value;
}

ModelConfiguration LLMRegistry::gemma3n_E4B_it_lm_4bit() {
    static const ModelConfiguration value = hub("mlx-community/gemma-3n-E4B-it-lm-4bit", kFruit, {"<end_of_turn>"});
    return value;
}

ModelConfiguration LLMRegistry::gemma3n_E2B_it_lm_4bit() {
    static const ModelConfiguration value = hub("mlx-community/gemma-3n-E2B-it-lm-4bit", kFruit, {"<end_of_turn>"});
    return value;
}

ModelConfiguration LLMRegistry::granite3_3_2b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/granite-3.3-2b-instruct-4bit", "");
    return value;
}

ModelConfiguration LLMRegistry::granite_4_0_h_tiny_4bit_dwq() {
    static const ModelConfiguration value = hub("mlx-community/Granite-4.0-H-Tiny-4bit-DWQ", "");
    return value;
}

ModelConfiguration LLMRegistry::llama3_1_8B_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Meta-Llama-3.1-8B-Instruct-4bit", kFruit);
    return value;
}

ModelConfiguration LLMRegistry::llama3_2_1B_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Llama-3.2-1B-Instruct-4bit", kFruit);
    return value;
}

ModelConfiguration LLMRegistry::llama3_2_3B_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Llama-3.2-3B-Instruct-4bit", kFruit);
    return value;
}

ModelConfiguration LLMRegistry::llama3_8B_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Meta-Llama-3-8B-Instruct-4bit", kFruit);
    return value;
}

ModelConfiguration LLMRegistry::mistral7B4bit() {
    static const ModelConfiguration value =
        hub("mlx-community/Mistral-7B-Instruct-v0.3-4bit", "Describe the Swift language.");
    return value;
}

ModelConfiguration LLMRegistry::mistralNeMo4bit() {
    static const ModelConfiguration value =
        hub("mlx-community/Mistral-Nemo-Instruct-2407-4bit", "Explain quaternions.");
    return value;
}

ModelConfiguration LLMRegistry::openelm270m4bit() {
    static const ModelConfiguration value = hub("mlx-community/OpenELM-270M-Instruct", "Once upon a time there was");
    return value;
}

ModelConfiguration LLMRegistry::phi3_5MoE() {
    static const ModelConfiguration value = hub("mlx-community/Phi-3.5-MoE-instruct-4bit", kMars, {"<|end|>"});
    return value;
}

ModelConfiguration LLMRegistry::phi3_5_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Phi-3.5-mini-instruct-4bit", kMars, {"<|end|>"});
    return value;
}

ModelConfiguration LLMRegistry::phi4bit() {
    static const ModelConfiguration value = hub("mlx-community/phi-2-hf-4bit-mlx", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen205b4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen1.5-0.5B-Chat-4bit", "why is the sky blue?");
    return value;
}

ModelConfiguration LLMRegistry::qwen2_5_7b() {
    static const ModelConfiguration value = hub("mlx-community/Qwen2.5-7B-Instruct-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen2_5_1_5b() {
    static const ModelConfiguration value = hub("mlx-community/Qwen2.5-1.5B-Instruct-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen3_0_6b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen3-0.6B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen3_1_7b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen3-1.7B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen3_4b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen3-4B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen3_8b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen3-8B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::qwen3MoE_30b_a3b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Qwen3-30B-A3B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::smolLM_135M_4bit() {
    static const ModelConfiguration value = hub("mlx-community/SmolLM-135M-Instruct-4bit", kSpain);
    return value;
}

ModelConfiguration LLMRegistry::deepseek_r1_4bit() {
    static const ModelConfiguration value = hub("mlx-community/DeepSeek-R1-4bit", kSpain);
    return value;
}

ModelConfiguration LLMRegistry::mimo_7b_sft_4bit() {
    static const ModelConfiguration value = hub("mlx-community/MiMo-7B-SFT-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::glm4_9b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/GLM-4-9B-0414-4bit", kSky, {}, ToolCallFormat::glm4);
    return value;
}

ModelConfiguration LLMRegistry::acereason_7b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/AceReason-Nemotron-7B-4bit", "");
    return value;
}

ModelConfiguration LLMRegistry::bitnet_b1_58_2b_4t_4bit() {
    static const ModelConfiguration value = hub("mlx-community/bitnet-b1.58-2B-4T-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::smollm3_3b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/SmolLM3-3B-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::ernie_45_0_3BPT_bf16_ft() {
    static const ModelConfiguration value = hub("mlx-community/ERNIE-4.5-0.3B-PT-bf16-ft", kSky);
    return value;
}

ModelConfiguration LLMRegistry::lfm2_1_2b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/LFM2-1.2B-4bit", kSky, {}, ToolCallFormat::lfm2);
    return value;
}

ModelConfiguration LLMRegistry::baichuan_m1_14b_instruct_4bit() {
    static const ModelConfiguration value = hub("mlx-community/Baichuan-M1-14B-Instruct-4bit-ft", kSky);
    return value;
}

ModelConfiguration LLMRegistry::exaone_4_0_1_2b_4bit() {
    static const ModelConfiguration value = hub("mlx-community/exaone-4.0-1.2b-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::lille_130m_bf16() {
    static const ModelConfiguration value = hub("mlx-community/lille-130m-instruct-bf16", kSky);
    return value;
}

ModelConfiguration LLMRegistry::olmoe_1b_7b_0125_instruct_4bit() {
    static const ModelConfiguration value = hub("mlx-community/OLMoE-1B-7B-0125-Instruct-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::olmo_2_1124_7B_Instruct_4bit() {
    static const ModelConfiguration value = hub("mlx-community/OLMo-2-1124-7B-Instruct-4bit", kSky);
    return value;
}

ModelConfiguration LLMRegistry::ling_mini_2_2bit() {
    static const ModelConfiguration value = hub("mlx-community/Ling-mini-2.0-2bit-DWQ", kSky);
    return value;
}

ModelConfiguration LLMRegistry::lfm2_8b_a1b_3bit_mlx() {
    static const ModelConfiguration value = hub("mlx-community/LFM2-8B-A1B-3bit-MLX", "", {}, ToolCallFormat::lfm2);
    return value;
}

ModelConfiguration LLMRegistry::nanochat_d20_mlx() {
    static const ModelConfiguration value = hub("pelmur/nanochat-d20-mlx", "");
    return value;
}

ModelConfiguration LLMRegistry::gpt_oss_20b_MXFP4_Q8() {
    static const ModelConfiguration value = hub("mlx-community/gpt-oss-20b-MXFP4-Q8", kSky);
    return value;
}

ModelConfiguration LLMRegistry::jamba_3b() {
    static const ModelConfiguration value = hub("mlx-community/AI21-Jamba-Reasoning-3B-bf16", "");
    return value;
}

std::vector<ModelConfiguration> LLMRegistry::all() {
    return {
        codeLlama13b4bit(),
        deepSeekR1_7B_4bit(),
        gemma2bQuantized(),
        gemma_2_2b_it_4bit(),
        gemma_2_9b_it_4bit(),
        gemma3_1B_qat_4bit(),
        gemma3n_E4B_it_lm_bf16(),
        gemma3n_E2B_it_lm_bf16(),
        gemma3n_E4B_it_lm_4bit(),
        gemma3n_E2B_it_lm_4bit(),
        granite3_3_2b_4bit(),
        granite_4_0_h_tiny_4bit_dwq(),
        llama3_1_8B_4bit(),
        llama3_2_1B_4bit(),
        llama3_2_3B_4bit(),
        llama3_8B_4bit(),
        mistral7B4bit(),
        mistralNeMo4bit(),
        openelm270m4bit(),
        phi3_5MoE(),
        phi3_5_4bit(),
        phi4bit(),
        qwen205b4bit(),
        qwen2_5_7b(),
        qwen2_5_1_5b(),
        qwen3_0_6b_4bit(),
        qwen3_1_7b_4bit(),
        qwen3_4b_4bit(),
        qwen3_8b_4bit(),
        qwen3MoE_30b_a3b_4bit(),
        smolLM_135M_4bit(),
        deepseek_r1_4bit(),
        mimo_7b_sft_4bit(),
        glm4_9b_4bit(),
        acereason_7b_4bit(),
        bitnet_b1_58_2b_4t_4bit(),
        smollm3_3b_4bit(),
        ernie_45_0_3BPT_bf16_ft(),
        lfm2_1_2b_4bit(),
        baichuan_m1_14b_instruct_4bit(),
        exaone_4_0_1_2b_4bit(),
        lille_130m_bf16(),
        olmoe_1b_7b_0125_instruct_4bit(),
        olmo_2_1124_7B_Instruct_4bit(),
        ling_mini_2_2bit(),
        lfm2_8b_a1b_3bit_mlx(),
        nanochat_d20_mlx(),
        gpt_oss_20b_MXFP4_Q8(),
        jamba_3b(),
    };
}

LLMRegistry& LLMRegistry::shared() {
    static LLMRegistry registry(all());
    return registry;
}

}  // namespace brevon::architectures
