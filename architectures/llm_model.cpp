/*
 * Supplies the default prompt preparation and message generator of text models. Prefill runs whole
 * windows through the model only to fill the caches, and leaves the tail to the caller.
 */
#include "architectures/llm_model.h"

#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/eval.h"

namespace brevon::architectures {

PrepareResult LLMModel::prepare(const LMInput& input, const KVCacheList& cache, std::optional<int> windowSize) {
    return chunkedPrefill(*this, input, cache, windowSize);
}

std::shared_ptr<const generation::MessageGenerator> LLMModel::messageGenerator(
    const std::shared_ptr<const generation::Tokenizer>&) const {
    return std::make_shared<generation::DefaultMessageGenerator>();
}

PrepareResult chunkedPrefill(runtime::LanguageModel& model, const LMInput& input, const KVCacheList& cache,
                             std::optional<int> windowSize) {
    const int step = windowSize.value_or(kDefaultPrefillStepSize);
    if (step < 1) {
        throw Error(ErrorKind::internal, "prefill window must be at least 1, got " + std::to_string(step));
    }
    LMInput::Text y = input.text;
    // The strict comparison keeps at least one token of a non-empty prompt: with a step of 512,
    // 1024 tokens run one window and leave 512.
    while (static_cast<int64_t>(y.tokens.size()) > step) {
        LMInput::Text chunk = y.slice({tensor::newAxis, tensor::Slice{0, step}});
        // The logits are discarded, so only the last position goes through the output head.
        model.forwardLast(chunk, cache, std::nullopt);
        // Arrays are evaluated lazily, so without this the pending work of all windows would pile
        // up.
        for (const auto& layerCache : cache) {
            if (layerCache) tensor::eval(*layerCache);
        }
        y = y.slice({tensor::Slice{step, std::nullopt}});
    }
    return PrepareResult::tokens(std::move(y));
}

}  // namespace brevon::architectures
