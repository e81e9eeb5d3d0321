#pragma once

// Token choice from a model's scores, and the penalties that push scores away from recent tokens.
//
// Scores ("logits") are [batch, vocabulary] at the last position; a picked token is [batch]; a prompt is a
// 1-D array of ids. Everything stays in arrays: nothing here reads a value back to the host.
//
// Thread safety: samplers and processors belong to one generation. A random sampler owns its random state,
// seeded from the monotonic clock when it is built; the process-wide seed does not affect it.

#include <cstdint>
#include <memory>
#include <optional>

#include "model-runtime/generate_parameters.h"
#include "tensor/array.h"
#include "tensor/random.h"

namespace brevon::generation {

using runtime::GenerateParameters;
using tensor::Array;

class LogitSampler {
public:
    virtual ~LogitSampler() = default;
    virtual Array sample(const Array& logits) = 0;
};

// Calling order: prompt() once before prefill, then for each position process(), the sampler, didSample().
class LogitProcessor {
public:
    virtual ~LogitProcessor() = default;
    virtual void prompt(const Array& prompt) = 0;
    virtual Array process(const Array& logits) = 0;
    virtual void didSample(const Array& token) = 0;
};

// The index of the largest score.
class ArgMaxSampler : public LogitSampler {
public:
    Array sample(const Array& logits) override;
};

// Filters the log-probabilities (top-p, then min-p, then top-k) and draws at the temperature. A filter is
// kept only when it acts: 0 < topP < 1, topK > 0, minP > 0.
class TopPSampler : public LogitSampler {
public:
    TopPSampler(float temperature, float topP, int topK, float minP);
    // With an explicit seed instead of the clock.
    TopPSampler(float temperature, float topP, int topK, float minP, uint64_t seed);

    Array sample(const Array& logits) override;

    const Array& temp() const { return temp_; }
    const std::optional<Array>& topP() const { return topP_; }
    std::optional<int> topK() const { return topK_; }
    const std::optional<Array>& minP() const { return minP_; }
    tensor::random::State& randomState() { return randomState_; }

private:
    // The draw of one row without the whole vocabulary's sort, or nullopt where the array ops must make it.
    std::optional<Array> sampleRow(const Array& logits);

    Array temp_;
    std::optional<Array> topP_;
    std::optional<int> topK_;
    std::optional<Array> minP_;
    Array negInf_;
    tensor::random::State randomState_;
};

// Draws from softmax(logits / temperature).
class CategoricalSampler : public LogitSampler {
public:
    explicit CategoricalSampler(float temperature);
    CategoricalSampler(float temperature, uint64_t seed);

    Array sample(const Array& logits) override;

    const Array& temp() const { return temp_; }
    tensor::random::State& randomState() { return randomState_; }

private:
    Array temp_;
    tensor::random::State randomState_;
};

// The monotonic uptime in nanoseconds: the seed of a sampler built now.
uint64_t monotonicSeed();

// A fixed window of recent token ids. The buffer keeps its shape; a slot is written through a comparison
// mask, never a scatter.
class TokenRing {
public:
    // capacity >= 1.
    explicit TokenRing(int capacity);

    // Keeps the prompt's most recent `capacity` tokens, oldest first.
    void loadPrompt(const Array& prompt);
    // Overwrites the oldest slot with the token.
    void append(const Array& token);
    // The slots that hold tokens; absent while there are none.
    std::optional<Array> activeWindow() const;

    const Array& buffer() const { return buffer_; }
    int count() const { return count_; }
    int writeIndex() const { return writeIndex_; }
    int capacity() const { return capacity_; }

private:
    Array buffer_;
    int count_ = 0;
    int writeIndex_ = 0;
    int capacity_;
    Array positions_;
};

// Scores of windowed tokens: negative ones multiplied, others divided by the penalty (once per token).
class RepetitionContext : public LogitProcessor {
public:
    RepetitionContext(float repetitionPenalty, int repetitionContextSize);
    void prompt(const Array& prompt) override { ring_.loadPrompt(prompt); }
    Array process(const Array& logits) override;
    void didSample(const Array& token) override { ring_.append(token); }
    const TokenRing& ring() const { return ring_; }
    float repetitionPenalty() const { return repetitionPenalty_; }

private:
    TokenRing ring_;
    float repetitionPenalty_;
};

// The penalty subtracted once from every token present in the window.
class PresencePenaltyContext : public LogitProcessor {
public:
    PresencePenaltyContext(float presencePenalty, int presenceContextSize);
    void prompt(const Array& prompt) override { ring_.loadPrompt(prompt); }
    Array process(const Array& logits) override;
    void didSample(const Array& token) override { ring_.append(token); }
    const TokenRing& ring() const { return ring_; }
    float presencePenalty() const { return presencePenalty_; }

private:
    TokenRing ring_;
    float presencePenalty_;
};

// The penalty subtracted once per occurrence in the window.
class FrequencyPenaltyContext : public LogitProcessor {
public:
    FrequencyPenaltyContext(float frequencyPenalty, int frequencyContextSize);
    void prompt(const Array& prompt) override { ring_.loadPrompt(prompt); }
    Array process(const Array& logits) override;
    void didSample(const Array& token) override { ring_.append(token); }
    const TokenRing& ring() const { return ring_; }
    float frequencyPenalty() const { return frequencyPenalty_; }

private:
    TokenRing ring_;
    float frequencyPenalty_;
};

// Repetition, then presence, then frequency; absent contexts are skipped.
class PenaltyProcessor : public LogitProcessor {
public:
    PenaltyProcessor(std::optional<RepetitionContext> repetitionContext = std::nullopt,
                     std::optional<PresencePenaltyContext> presenceContext = std::nullopt,
                     std::optional<FrequencyPenaltyContext> frequencyContext = std::nullopt);

    void prompt(const Array& prompt) override;
    Array process(const Array& logits) override;
    void didSample(const Array& token) override;

    const std::optional<RepetitionContext>& repetitionContext() const { return repetitionContext_; }
    const std::optional<PresencePenaltyContext>& presenceContext() const { return presenceContext_; }
    const std::optional<FrequencyPenaltyContext>& frequencyContext() const { return frequencyContext_; }

private:
    std::optional<RepetitionContext> repetitionContext_;
    std::optional<PresencePenaltyContext> presenceContext_;
    std::optional<FrequencyPenaltyContext> frequencyContext_;
};

}  // namespace brevon::generation
