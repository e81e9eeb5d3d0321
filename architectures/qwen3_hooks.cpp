/*
 * Changes hidden states of shape [B, L, hidden] without changing their shape or dtype: one
 * function swaps a run of positions for soft-prompt rows, the other moves each position along or
 * towards a steering vector. Both are free functions without shared state, and both hand back the
 * input when there is nothing to do.
 */
#include "architectures/qwen3_hooks.h"

#include <cmath>
#include <vector>

#include "tensor/ops.h"

namespace brevon::architectures {

using tensor::Array;

Array spliceSoftPrompt(const Array& h, const Array& inputs, const Array& softPrompt) {
    const int n = softPrompt.shape(0);
    if (n == 0 || h.shape(0) != 1) return h;

    // The batch size is 1 here, so an index into the flattened ids is also a sequence position.
    const std::vector<int32_t> ids = tensor::reshape(inputs, {-1}).astype(tensor::int32).toVector<int32_t>();
    const int length = static_cast<int>(ids.size());
    int bestStart = 0;
    int bestLength = 0;
    int runStart = 0;
    int runLength = 0;
    for (int i = 0; i < length; ++i) {
        if (ids[i] == kSoftPromptPlaceholderTokenId) {
            if (runLength == 0) runStart = i;
            ++runLength;
            // With n = 3 and placeholders at positions 0, 1 and 3 to 6, the second run wins;
            // positions 3 to 5 are replaced and 6 keeps its embedding.
            if (runLength > bestLength) {
                bestStart = runStart;
                bestLength = runLength;
            }
        } else {
            runLength = 0;
        }
    }
    if (bestLength < n) return h;

    const int hidden = h.shape(2);
    const int sequence = h.shape(1);
    std::vector<Array> parts;
    if (bestStart > 0) parts.push_back(tensor::slice(h, {0, 0, 0}, {1, bestStart, hidden}));
    parts.push_back(tensor::expandDims(softPrompt.astype(h.dtype()), 0));
    if (bestStart + n < sequence) parts.push_back(tensor::slice(h, {0, bestStart + n, 0}, {1, sequence, hidden}));
    return parts.size() == 1 ? parts.front() : tensor::concatenate(parts, 1);
}

Array applySteeringEntry(const Array& h, const SteeringEntry& entry) {
    const float alpha = entry.effectiveAlpha;
    if (alpha == 0) return h;

    const Array x = h.astype(tensor::float32);
    // The small constant keeps the division below finite for an all-zero state.
    const Array norm = tensor::sqrt(tensor::sum(x * x, -1, true) + 1e-12f);
    const Array unit = x / norm;
    const Array v = entry.vector.astype(tensor::float32);

    Array y;
    if (entry.mode == SteeringMode::additive) {
        y = x + v * alpha;
    } else {
        const Array d = tensor::sum(unit * v, -1, true);
        // Removing the part of v along the state leaves the direction to turn towards; scaling by
        // norm afterwards preserves the state's length.
        const Array orthogonal = v - d * unit;
        const Array p = tensor::sqrt(tensor::sum(orthogonal * orthogonal, -1, true) + 1e-12f);
        const Array u = orthogonal / p;
        const float sine = std::sin(alpha);
        const float cosine = std::cos(alpha);
        const Array rotated = norm * (unit * cosine + u * sine);
        // A hidden state (anti)parallel to v has no plane to turn in.
        y = tensor::where(p < 1e-4f, x, rotated);
    }
    if (entry.conditionVector) {
        const Array c = entry.conditionVector->astype(tensor::float32);
        // Scored on the state before steering, so the steering itself cannot affect the condition.
        const Array score = tensor::sum(unit * c, -1, true);
        y = tensor::where(score > entry.conditionThreshold, y, x);
    }
    return y.astype(h.dtype());
}

}  // namespace brevon::architectures
