/*
 * Static accessors give out single configurations by value and need no registry object; all()
 * gathers them into a vector, and shared() loads that vector into one process-wide instance. The
 * class only adds these entry points to its base, which receives the configurations through the
 * constructor. The accessor bodies are generated from the table in the .cpp file, so a name here
 * has to match a row there exactly.
 */
#pragma once

// The known language-model configurations of the model hub, each with its default prompt, extra
// end-of-sequence tokens and tool-call format.

#include <vector>

#include "model-loading/model_registry.h"

namespace brevon::architectures {

using loading::ModelConfiguration;

// Declares no data members of its own: whatever an instance holds lives in AbstractModelRegistry.
class LLMRegistry : public loading::AbstractModelRegistry {
public:
    // Hands none of the configurations below to the base; use shared() for a registry that has
    // them.
    LLMRegistry() = default;
    // Explicit, so that a vector of configurations is not silently turned into a registry.
    explicit LLMRegistry(const std::vector<ModelConfiguration>& configurations)
        : loading::AbstractModelRegistry(configurations) {}

    // Holds every configuration below; created on first use (safe under concurrent first use).
    static LLMRegistry& shared();
    // All known configurations, in list order.
    static std::vector<ModelConfiguration> all();

    static ModelConfiguration codeLlama13b4bit();
    static ModelConfiguration deepSeekR1_7B_4bit();
    static ModelConfiguration gemma2bQuantized();
    static ModelConfiguration gemma_2_2b_it_4bit();
    static ModelConfiguration gemma_2_9b_it_4bit();
    // This accessor and the four gemma3n ones add "<end_of_turn>" as an extra end-of-sequence
    // token; the two gemma_2 accessors above add none.
    static ModelConfiguration gemma3_1B_qat_4bit();
    static ModelConfiguration gemma3n_E4B_it_lm_bf16();
    static ModelConfiguration gemma3n_E2B_it_lm_bf16();
    static ModelConfiguration gemma3n_E4B_it_lm_4bit();
    static ModelConfiguration gemma3n_E2B_it_lm_4bit();
    static ModelConfiguration granite3_3_2b_4bit();
    static ModelConfiguration granite_4_0_h_tiny_4bit_dwq();
    static ModelConfiguration llama3_1_8B_4bit();
    static ModelConfiguration llama3_2_1B_4bit();
    static ModelConfiguration llama3_2_3B_4bit();
    static ModelConfiguration llama3_8B_4bit();
    static ModelConfiguration mistral7B4bit();
    static ModelConfiguration mistralNeMo4bit();
    static ModelConfiguration openelm270m4bit();
    static ModelConfiguration phi3_5MoE();
    static ModelConfiguration phi3_5_4bit();
    // The identifier behind this name is phi-2-hf-4bit-mlx: the 4 is part of "4bit", not a model
    // generation.
    static ModelConfiguration phi4bit();
    // Resolves to Qwen1.5-0.5B-Chat-4bit, which the name does not show.
    static ModelConfiguration qwen205b4bit();
    static ModelConfiguration qwen2_5_7b();
    static ModelConfiguration qwen2_5_1_5b();
    static ModelConfiguration qwen3_0_6b_4bit();
    static ModelConfiguration qwen3_1_7b_4bit();
    static ModelConfiguration qwen3_4b_4bit();
    static ModelConfiguration qwen3_8b_4bit();
    static ModelConfiguration qwen3MoE_30b_a3b_4bit();
    static ModelConfiguration smolLM_135M_4bit();
    static ModelConfiguration deepseek_r1_4bit();
    static ModelConfiguration mimo_7b_sft_4bit();
    static ModelConfiguration glm4_9b_4bit();
    static ModelConfiguration acereason_7b_4bit();
    static ModelConfiguration bitnet_b1_58_2b_4t_4bit();
    static ModelConfiguration smollm3_3b_4bit();
    static ModelConfiguration ernie_45_0_3BPT_bf16_ft();
    static ModelConfiguration lfm2_1_2b_4bit();
    static ModelConfiguration baichuan_m1_14b_instruct_4bit();
    static ModelConfiguration exaone_4_0_1_2b_4bit();
    static ModelConfiguration lille_130m_bf16();
    static ModelConfiguration olmoe_1b_7b_0125_instruct_4bit();
    static ModelConfiguration olmo_2_1124_7B_Instruct_4bit();
    static ModelConfiguration ling_mini_2_2bit();
    static ModelConfiguration lfm2_8b_a1b_3bit_mlx();
    static ModelConfiguration nanochat_d20_mlx();
    static ModelConfiguration gpt_oss_20b_MXFP4_Q8();
    static ModelConfiguration jamba_3b();
};

}  // namespace brevon::architectures
