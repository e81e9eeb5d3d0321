#include "model-runtime/generation/sampling.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "tensor/ops.h"

namespace brevon::generation {

namespace {

Array scalar(float value) { return Array(value, tensor::float32); }

// The window as [batch, n] indices into the last axis of `logits`.
Array windowIndices(const Array& window, const Array& logits) {
    const int n = static_cast<int>(window.size());
    return tensor::broadcastTo(tensor::reshape(window, {1, n}), {logits.shape(0), n});
}

}  // namespace

uint64_t monotonicSeed() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

Array ArgMaxSampler::sample(const Array& logits) { return tensor::argmax(logits, -1); }

TopPSampler::TopPSampler(float temperature, float topP, int topK, float minP)
    : TopPSampler(temperature, topP, topK, minP, monotonicSeed()) {}

TopPSampler::TopPSampler(float temperature, float topP, int topK, float minP, uint64_t seed)
    : temp_(scalar(temperature)), negInf_(scalar(-std::numeric_limits<float>::infinity())), randomState_(seed) {
    if (topP > 0.0f && topP < 1.0f) topP_ = scalar(topP);
    if (topK > 0) topK_ = topK;
    if (minP > 0.0f) minP_ = scalar(minP);
}

Array TopPSampler::sample(const Array& logits) {
    return tensor::random::withState(randomState_, [&] {
        Array scores = logits.dtype() == tensor::bfloat16 ? logits.astype(tensor::float32) : logits;
        Array l = scores - tensor::logsumexp(scores, -1, true);
        if (topP_) {
            Array order = tensor::argsort(l, -1);
            Array sorted = tensor::takeAlongAxis(l, order, -1);
            Array cumulative = tensor::cumsum(tensor::exp(sorted), -1);
            Array keep = cumulative > (scalar(1.0f) - *topP_);
            l = tensor::putAlongAxis(l, order, tensor::where(keep, sorted, negInf_), -1);
        }
        if (minP_) {
            Array threshold = tensor::max(l, -1, true) + tensor::log(*minP_);
            l = tensor::where(l >= threshold, l, negInf_);
        }
        if (topK_) {
            const int vocabulary = l.shape(-1);
            const int k = *topK_;
            if (k < vocabulary) {
                Array order = tensor::argpartition(-l, k - 1, -1);
                Array dropped = tensor::slice(order, {0, k}, {order.shape(0), vocabulary});
                l = tensor::putAlongAxis(l, dropped, negInf_, -1);
            }
        }
        l = l * tensor::reciprocal(temp_);
        return tensor::random::categorical(l, -1);
    });
}

CategoricalSampler::CategoricalSampler(float temperature) : CategoricalSampler(temperature, monotonicSeed()) {}

CategoricalSampler::CategoricalSampler(float temperature, uint64_t seed)
    : temp_(scalar(temperature)), randomState_(seed) {}

Array CategoricalSampler::sample(const Array& logits) {
    return tensor::random::withState(
        randomState_, [&] { return tensor::random::categorical(logits * tensor::reciprocal(temp_), -1); });
}

TokenRing::TokenRing(int capacity)
    : buffer_(tensor::zeros({std::max(capacity, 1)}, tensor::int32)),
      capacity_(std::max(capacity, 1)),
      positions_(tensor::arange(std::max(capacity, 1), tensor::int32)) {}

void TokenRing::loadPrompt(const Array& prompt) {
    Array tokens = tensor::flatten(prompt).astype(tensor::int32);
    const int m = static_cast<int>(tokens.size());
    if (m > capacity_) {
        buffer_ = tensor::contiguous(tensor::slice(tokens, {m - capacity_}, {m}));
        count_ = capacity_;
        writeIndex_ = 0;
    } else if (m < capacity_) {
        buffer_ = tensor::concatenate({tokens, tensor::zeros({capacity_ - m}, tensor::int32)});
        count_ = m;
        writeIndex_ = m;
    } else {
        buffer_ = tensor::contiguous(tokens);
        count_ = capacity_;
        writeIndex_ = 0;
    }
}

void TokenRing::append(const Array& token) {
    buffer_ = tensor::where(positions_ == Array(writeIndex_, tensor::int32), token.astype(tensor::int32), buffer_);
    writeIndex_ = (writeIndex_ + 1) % capacity_;
    count_ = std::min(capacity_, count_ + 1);
}

std::optional<Array> TokenRing::activeWindow() const {
    if (count_ == 0) return std::nullopt;
    if (count_ < capacity_) return tensor::slice(buffer_, {0}, {count_});
    return buffer_;
}

RepetitionContext::RepetitionContext(float repetitionPenalty, int repetitionContextSize)
    : ring_(repetitionContextSize), repetitionPenalty_(repetitionPenalty) {}

Array RepetitionContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    Array indices = windowIndices(*window, logits);
    Array g = tensor::takeAlongAxis(logits, indices, -1);
    Array penalized = tensor::where(g < 0, g * repetitionPenalty_, g / repetitionPenalty_);
    return tensor::putAlongAxis(logits, indices, penalized, -1);
}

PresencePenaltyContext::PresencePenaltyContext(float presencePenalty, int presenceContextSize)
    : ring_(presenceContextSize), presencePenalty_(presencePenalty) {}

Array PresencePenaltyContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    Array indices = windowIndices(*window, logits);
    Array g = tensor::takeAlongAxis(logits, indices, -1);
    return tensor::putAlongAxis(logits, indices, g - presencePenalty_, -1);
}

FrequencyPenaltyContext::FrequencyPenaltyContext(float frequencyPenalty, int frequencyContextSize)
    : ring_(frequencyContextSize), frequencyPenalty_(frequencyPenalty) {}

Array FrequencyPenaltyContext::process(const Array& logits) {
    auto window = ring_.activeWindow();
    if (!window) return logits;
    const int vocabulary = logits.shape(-1);
    Array counts = tensor::scatterAdd(tensor::zeros({vocabulary}, tensor::float32), *window,
                                      tensor::ones({static_cast<int>(window->size())}, tensor::float32), 0);
    Array penalty = tensor::reshape(counts * frequencyPenalty_, {1, vocabulary}).astype(logits.dtype());
    return logits - penalty;
}

PenaltyProcessor::PenaltyProcessor(std::optional<RepetitionContext> repetitionContext,
                                   std::optional<PresencePenaltyContext> presenceContext,
                                   std::optional<FrequencyPenaltyContext> frequencyContext)
    : repetitionContext_(std::move(repetitionContext)),
      presenceContext_(std::move(presenceContext)),
      frequencyContext_(std::move(frequencyContext)) {}

void PenaltyProcessor::prompt(const Array& prompt) {
    if (repetitionContext_) repetitionContext_->prompt(prompt);
    if (presenceContext_) presenceContext_->prompt(prompt);
    if (frequencyContext_) frequencyContext_->prompt(prompt);
}

Array PenaltyProcessor::process(const Array& logits) {
    Array l = logits;
    if (repetitionContext_) l = repetitionContext_->process(l);
    if (presenceContext_) l = presenceContext_->process(l);
    if (frequencyContext_) l = frequencyContext_->process(l);
    return l;
}

void PenaltyProcessor::didSample(const Array& token) {
    if (repetitionContext_) repetitionContext_->didSample(token);
    if (presenceContext_) presenceContext_->didSample(token);
    if (frequencyContext_) frequencyContext_->didSample(token);
}

}  // namespace brevon::generation

namespace brevon::runtime {

std::unique_ptr<generation::LogitSampler> GenerateParameters::sampler() const {
    if (temperature == 0.0f) return std::make_unique<generation::ArgMaxSampler>();
    if ((topP > 0.0f && topP < 1.0f) || topK > 0 || minP > 0.0f) {
        if (seed) return std::make_unique<generation::TopPSampler>(temperature, topP, topK, minP, *seed);
        return std::make_unique<generation::TopPSampler>(temperature, topP, topK, minP);
    }
    if (seed) return std::make_unique<generation::CategoricalSampler>(temperature, *seed);
    return std::make_unique<generation::CategoricalSampler>(temperature);
}

std::unique_ptr<generation::LogitProcessor> GenerateParameters::processor() const {
    auto wanted = [](const std::optional<float>& penalty, int size) {
        return penalty && *penalty != 0.0f && size >= 1;
    };
    std::optional<generation::RepetitionContext> repetition;
    std::optional<generation::PresencePenaltyContext> presence;
    std::optional<generation::FrequencyPenaltyContext> frequency;
    if (wanted(repetitionPenalty, repetitionContextSize)) repetition.emplace(*repetitionPenalty, repetitionContextSize);
    if (wanted(presencePenalty, presenceContextSize)) presence.emplace(*presencePenalty, presenceContextSize);
    if (wanted(frequencyPenalty, frequencyContextSize)) frequency.emplace(*frequencyPenalty, frequencyContextSize);
    if (!repetition && !presence && !frequency) return nullptr;
    return std::make_unique<generation::PenaltyProcessor>(std::move(repetition), std::move(presence),
                                                          std::move(frequency));
}

}  // namespace brevon::runtime
