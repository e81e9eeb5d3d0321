#pragma once

// One generation's model state: prefills a prompt through the model, then yields one token id per next(),
// running the model one step ahead of the caller.
//
// Every returned token has already been fed to the model once: when a loop stops on a token, the caches
// hold it, and the token after it has been computed and discarded.
//
// Thread safety: an iterator belongs to one generation (one thread at a time); only the model is shared.

#include <memory>
#include <optional>

#include "model-runtime/generation/sampling.h"
#include "model-runtime/generation/step_batcher.h"
#include "model-runtime/generation/tokenizer.h"
#include "model-runtime/language_model.h"

namespace brevon::generation {

using runtime::KVCacheList;
using runtime::LanguageModel;
using runtime::LMInput;
using runtime::LMOutput;

class TokenIterator {
public:
    // Caches absent: the model's newCache(parameters). Processor, sampler, token limit and cache
    // quantization come from the parameters; the prompt is prefilled in windows of prefillStepSize.
    // Throws what the model's prefill throws.
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                  const GenerateParameters& parameters);
    // A bare 1-D prompt of token ids.
    TokenIterator(const Array& prompt, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                  const GenerateParameters& parameters);
    // Explicit processor (may be null) and sampler; never quantizes the caches.
    TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model, std::optional<KVCacheList> cache,
                  std::unique_ptr<LogitProcessor> processor, std::unique_ptr<LogitSampler> sampler, int prefillStepSize,
                  std::optional<int> maxTokens);

    TokenIterator(TokenIterator&&) noexcept = default;
    TokenIterator& operator=(TokenIterator&&) noexcept = default;

    // The next token id, or absent once tokenCount has reached maxTokens.
    std::optional<TokenId> next();

    int tokenCount() const { return tokenCount_; }
    std::optional<int> maxTokens() const { return maxTokens_; }
    double promptPrefillTime() const { return promptPrefillTime_; }
    // The caches, one per layer. The list is shared with whoever holds this handle: cache quantization
    // replaces its entries in place, so holders see the caches the model extends.
    const std::shared_ptr<KVCacheList>& cache() const { return cache_; }
    const std::shared_ptr<LanguageModel>& model() const { return model_; }

private:
    void prefill(const LMInput& input, int windowSize);
    Array step(const LMInput::Text& previous);
    Array chooseToken(const Array& logits);

    std::shared_ptr<LanguageModel> model_;
    std::optional<LMOutput::State> state_;
    LMInput::Text y_;
    std::shared_ptr<KVCacheList> cache_;
    std::unique_ptr<LogitProcessor> processor_;
    std::unique_ptr<LogitSampler> sampler_;
    int tokenCount_ = 0;
    std::optional<int> maxTokens_;
    std::optional<int> kvBits_;
    int kvGroupSize_ = 64;
    int quantizedKVStart_ = 0;
    double promptPrefillTime_ = 0.0;
    // Decode steps of generations that run at once on a model that shares them go through its batcher.
    StepBatcher::Member batch_;
};

}  // namespace brevon::generation
