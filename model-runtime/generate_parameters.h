#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace brevon::generation {
class LogitSampler;
class LogitProcessor;
}  // namespace brevon::generation

namespace brevon::runtime {

// The settings of one generation. The fields the model runtime relies on: maxKVSize (when set, the default
// cache list uses rotating caches of that size), kvBits (absent: caches are never quantized), kvGroupSize
// and quantizedKVStart (when quantization starts), prefillStepSize (the window of the chunked prefill) and
// maxTokens.
struct GenerateParameters {
    std::optional<int> maxTokens;
    std::optional<int> maxKVSize;
    std::optional<int> kvBits;
    int kvGroupSize = 64;
    int quantizedKVStart = 0;
    float temperature = 0.6f;
    float topP = 1.0f;
    int topK = 0;
    float minP = 0.0f;
    std::optional<float> repetitionPenalty;
    int repetitionContextSize = 20;
    std::optional<float> presencePenalty;
    int presenceContextSize = 20;
    std::optional<float> frequencyPenalty;
    int frequencyContextSize = 20;
    int prefillStepSize = 512;
    // The seed of this generation's own random state; absent: seeded from the clock. Each generation has a
    // state of its own, so a seed gives the same draws whatever else runs at the same time.
    std::optional<std::uint64_t> seed;

    // A new sampler for one generation (with a random state of its own, from `seed`): greedy at temperature
    // 0, else filtered (top-p, top-k, min-p) when any filter acts, else plain categorical.
    std::unique_ptr<generation::LogitSampler> sampler() const;
    // The penalty processor of the set penalties, or nullptr when none applies.
    std::unique_ptr<generation::LogitProcessor> processor() const;
};

}  // namespace brevon::runtime
