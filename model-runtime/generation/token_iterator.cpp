/*
 * Drives generation as a lazy pipeline that stays one token ahead of its caller. Construction
 * prefills the caches and leaves the first chosen token, still being computed, in y_. Each next()
 * then feeds y_ through the model, picks the following token from the logits, and returns the one
 * it fed. The caches, model state and penalty windows advance together with each step, so steps
 * must run strictly in order.
 */
#include "model-runtime/generation/token_iterator.h"

#include <chrono>

#include "model-runtime/cache/quantized_kv_cache.h"
#include "support/error.h"
#include "tensor/eval.h"
#include "tensor/memory.h"
#include "tensor/ops.h"

namespace brevon::generation {

namespace {

std::shared_ptr<KVCacheList> cacheOrNew(std::optional<KVCacheList> cache, const LanguageModel& model,
                                        const std::optional<GenerateParameters>& parameters) {
    return std::make_shared<KVCacheList>(cache ? std::move(*cache) : model.newCache(parameters));
}

}  // namespace

// Members initialize in declaration order, so model_ is set before cacheOrNew reads it; the
// parameter `model` is already moved from by then.
TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : model_(std::move(model)),
      y_(input.text),
      cache_(cacheOrNew(std::move(cache), *model_, parameters)),
      processor_(parameters.processor()),
      sampler_(parameters.sampler()),
      maxTokens_(parameters.maxTokens),
      kvBits_(parameters.kvBits),
      kvGroupSize_(parameters.kvGroupSize),
      quantizedKVStart_(parameters.quantizedKVStart) {
    prefill(input, parameters.prefillStepSize);
}

TokenIterator::TokenIterator(const Array& prompt, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, const GenerateParameters& parameters)
    : TokenIterator(LMInput(prompt), std::move(model), std::move(cache), parameters) {}

TokenIterator::TokenIterator(const LMInput& input, std::shared_ptr<LanguageModel> model,
                             std::optional<KVCacheList> cache, std::unique_ptr<LogitProcessor> processor,
                             std::unique_ptr<LogitSampler> sampler, int prefillStepSize, std::optional<int> maxTokens)
    : model_(std::move(model)),
      y_(input.text),
      cache_(cacheOrNew(std::move(cache), *model_, std::nullopt)),
      processor_(std::move(processor)),
      sampler_(std::move(sampler)),
      maxTokens_(maxTokens) {
    prefill(input, prefillStepSize);
}

void TokenIterator::prefill(const LMInput& input, int windowSize) {
    const auto start = std::chrono::steady_clock::now();
    // Must precede the first chooseToken, whose penalties read the window loaded here.
    if (processor_) processor_->prompt(input.text.tokens);
    Array first;
    {
        runtime::PrepareResult result = model_->prepare(input, *cache_, windowSize);
        // The model either leaves trailing tokens, which still need a forward pass, or has already
        // produced logits to choose from.
        if (result.isTokens()) {
            // A forward pass over zero tokens has no position to sample from.
            if (result.remainder().tokens.size() == 0) {
                throw brevon::Error(brevon::ErrorKind::invalidInput, "the prompt holds no tokens to generate from");
            }
            y_ = result.remainder();
            first = step(y_);
        } else {
            first = chooseToken(result.output().logits);
        }
    }
    // The allocator keeps freed buffers for reuse by the same size, and decode steps never ask for the
    // window-sized ones of the prompt: kept, they stayed resident beside the weights and caches for the
    // whole generation (130 MB on an 8-billion-parameter model after a 512-token prompt).
    tensor::clearCache();
    y_ = LMInput::Text(first);
    tensor::asyncEval(first);
    // Joining only now keeps a long prefill out of the member count, which batch leaders wait for;
    // the step above therefore ran unbatched.
    if (model_->sharesSteps() && !cache_->empty()) batch_ = StepBatcher::join(StepBatcher::of(model_));
    promptPrefillTime_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Array TokenIterator::step(const LMInput::Text& previous) {
    // Adds the batch axis: ids of shape [n] become [1, n].
    LMInput::Text batched(tensor::expandDims(previous.tokens, 0), previous.mask);
    static const KVCacheList kNoCache;
    LMOutput output = batch_ ? batch_.batcher().step(batched, *cache_, state_)
                             : model_->forwardLast(batched, cache_->empty() ? kNoCache : *cache_, state_);
    state_ = output.state;
    runtime::maybeQuantizeKVCache(*cache_, kvBits_, kvGroupSize_, quantizedKVStart_);
    return chooseToken(output.logits);
}

Array TokenIterator::chooseToken(const Array& logits) {
    // Keeps the last position only: [batch, positions, vocabulary] becomes [batch, vocabulary],
    // the shape processors and samplers expect.
    Array last = tensor::index(logits, {tensor::Slice{}, -1, tensor::Slice{}});
    if (processor_) last = processor_->process(last);
    Array token = sampler_->sample(last);
    if (processor_) processor_->didSample(token);
    return token;
}

// With A in y_, a call feeds A, starts computing B, stores B in y_ and returns A. A limit of 0
// returns nothing, though prefill has already chosen a token.
std::optional<TokenId> TokenIterator::next() {
    if (maxTokens_ && tokenCount_ >= *maxTokens_) return std::nullopt;
    LMInput::Text previous = y_;
    Array token = step(previous);
    y_ = LMInput::Text(token);
    // Started before item() below blocks on the previous token, so the device works on the next
    // one while the caller handles this one.
    tensor::asyncEval(token);
    ++tokenCount_;
    return previous.tokens.item<TokenId>();
}

}  // namespace brevon::generation
