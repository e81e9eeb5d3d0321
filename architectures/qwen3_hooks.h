#pragma once

// The two hooks of the served model: a soft prompt that replaces the embeddings of a run of placeholder
// tokens, and steering entries that shift or rotate the residual stream after chosen decoder layers.

#include <cstdint>
#include <optional>

#include "tensor/array.h"

namespace brevon::architectures {

enum class SteeringMode { additive, rotation };

struct SteeringEntry {
    tensor::Array vector;  // [hiddenSize]: the steering direction
    // Additive: the multiple of `vector` added; rotation: the angle in radians. 0 switches the entry off.
    float effectiveAlpha = 0;
    SteeringMode mode = SteeringMode::additive;
    // When present, only positions whose normalised hidden state scores above the threshold against it
    // (dot product; the vector is not normalised) are steered.
    std::optional<tensor::Array> conditionVector;
    float conditionThreshold = 0;

    SteeringEntry(tensor::Array vector, float effectiveAlpha, SteeringMode mode,
                  std::optional<tensor::Array> conditionVector = std::nullopt, float conditionThreshold = 0)
        : vector(std::move(vector)),
          effectiveAlpha(effectiveAlpha),
          mode(mode),
          conditionVector(std::move(conditionVector)),
          conditionThreshold(conditionThreshold) {}
};

inline constexpr int32_t kSoftPromptPlaceholderTokenId = 144653;

// h [B, L, hidden] with the first n = rows(softPrompt) positions of the longest run of placeholder ids in
// `inputs` [B, L] (the earliest among equally long runs) replaced by the soft prompt, converted to h's
// dtype. h unchanged when n = 0, B ≠ 1, or the run is shorter than n.
tensor::Array spliceSoftPrompt(const tensor::Array& h, const tensor::Array& inputs, const tensor::Array& softPrompt);

// h [B, L, hidden] steered by `entry`, computed in float32 and returned in h's dtype; h itself when the
// entry's alpha is 0.
tensor::Array applySteeringEntry(const tensor::Array& h, const SteeringEntry& entry);

}  // namespace brevon::architectures
