#pragma once

// The interface of the text-only (causal) language models, with the defaults almost every architecture
// uses: prompt preparation by chunked prefill.

#include <memory>
#include <optional>

#include "model-loading/lora/lora_layers.h"
#include "model-runtime/generation/message_generator.h"
#include "model-runtime/language_model.h"

namespace brevon::architectures {

using runtime::KVCacheList;
using runtime::LMInput;
using runtime::LMOutput;
using runtime::PrepareResult;
using tensor::Array;

// Models name the layers adapters may touch (loading::LoRAModel).
class LLMModel : public runtime::LanguageModel, public loading::LoRAModel {
public:
    // Chunked prefill (see chunkedPrefill).
    PrepareResult prepare(const LMInput& input, const KVCacheList& cache, std::optional<int> windowSize) override;
    // Turns chat messages into the maps the chat template takes; the default ignores the tokenizer.
    virtual std::shared_ptr<const generation::MessageGenerator> messageGenerator(
        const std::shared_ptr<const generation::Tokenizer>& tokenizer) const;
};

// The prefill window when the caller gives none.
inline constexpr int kDefaultPrefillStepSize = 512;

// Feeds the prompt's tokens through `model` in windows of `windowSize` (default 512) positions, each as a
// [1, step] call with the cache list (none when it is empty), evaluating the caches after every window,
// until at most one window is left; returns that remainder (all of a prompt of up to one window, nothing
// for an empty one) for the caller's first step. A prompt mask is sliced along with the tokens. Throws
// brevon::Error for a window smaller than 1.
PrepareResult chunkedPrefill(runtime::LanguageModel& model, const LMInput& input, const KVCacheList& cache,
                             std::optional<int> windowSize);

}  // namespace brevon::architectures
