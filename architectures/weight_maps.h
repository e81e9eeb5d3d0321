#pragma once

// Checkpoint clean-up steps shared by the architectures' sanitize(): each takes the name-to-tensor map
// and returns it rewritten.

#include <string>
#include <string_view>
#include <vector>

#include "model-runtime/language_model.h"

namespace brevon::architectures {

using runtime::WeightMap;
using tensor::Array;

// Drops every entry whose name contains `substring`.
WeightMap dropKeysContaining(WeightMap weights, std::string_view substring);

// Drops every entry whose name begins with `prefix`.
WeightMap dropKeysWithPrefix(WeightMap weights, std::string_view prefix);

// Drops "lm_head.weight" when the head is tied to the embedding table.
WeightMap dropTiedHead(WeightMap weights, bool tieWordEmbeddings);

// Depthwise convolution kernels under names containing `substring`, stored [C, 1, K] by raw checkpoints,
// moved to the [C, K, 1] layout: a 3-D entry whose last extent is not 1 gets axis 2 moved to position 1.
// Converted entries (last extent 1) and entries of another rank stay as they are.
WeightMap moveConvKernelAxis(WeightMap weights, std::string_view substring);

// The same conversion by the other test: a 3-D entry whose last extent exceeds its second has its last
// two axes swapped ([C, 1, K] → [C, K, 1]); [C, K, 1] and [C, 1, 1] stay.
WeightMap swapConvKernelAxes(WeightMap weights, std::string_view substring);

// Adds 1 (in the array's dtype) to every one-dimensional entry whose name ends with one of `suffixes`:
// checkpoints that store RMS-norm weights as offsets from 1.
WeightMap shiftNormWeights(WeightMap weights, const std::vector<std::string_view>& suffixes);

// When any name has the first dotted segment `subtree` ("language_model"), keeps only those entries,
// without that segment; the others (vision tower, projector) are dropped. Otherwise unchanged.
WeightMap extractSubtree(WeightMap weights, std::string_view subtree);

// Folds inverse weight scales: an entry "<w>_scale_inv" (any name containing "weight_scale_inv", every
// "_scale_inv" removed gives the weight's name) becomes weight × scale under the weight's name; a scale
// without its weight is dropped; entries containing "activation_scale" are dropped. When nothing is
// left, the map is returned as given.
WeightMap foldWeightScaleInv(WeightMap weights);

// Cuts each of the named entries whose first axis is longer than `rows` to its first `rows` rows (a
// checkpoint whose embedding or head was padded past the vocabulary); absent entries are skipped.
WeightMap trimRows(WeightMap weights, const std::vector<std::string>& keys, int64_t rows);

// A tied output head: when "<headPrefix>.weight" is absent, every one of "<embeddingPrefix>.weight",
// ".scales" and ".biases" that is present is also stored under "<headPrefix>." with the same suffix (a
// quantized embedding thereby gives a quantized head).
WeightMap copyTiedHead(WeightMap weights, std::string_view embeddingPrefix, std::string_view headPrefix);

// A per-expert projection name and the name it is stacked under ("w1" → "gate_proj"; often the same).
struct ExpertProjection {
    std::string from;
    std::string to;
};

// Stacks the per-expert entries "<prefix>.experts.<e>.<from>.<suffix>" (e = 0 … numExperts − 1) into one
// "<prefix>.switch_mlp.<to>.<suffix>", expert e at index e of a new axis 0, for each projection (in the
// given order) and each suffix whose expert-0 entry is present. Each expert's entry leaves the map as it
// is stacked, so the map never holds much more than one projection twice. A missing expert or experts of
// differing shape or dtype throw a corrupt-data error naming the key.
WeightMap stackExperts(WeightMap weights, const std::string& prefix, int numExperts,
                       const std::vector<ExpertProjection>& projections,
                       const std::vector<std::string>& suffixes = {"weight", "scales", "biases"});

// A 2-D (or higher) weight times its per-128×128-block factors `scale` [⌈m/128⌉, ⌈n/128⌉] over its first
// two axes, in the weight's dtype. A scale whose block grid does not match throws a corrupt-data error
// naming `weightKey` and `scaleKey`.
Array dequantizeBlockScaled(const Array& weight, const Array& scale, const std::string& weightKey,
                            const std::string& scaleKey);

// Block dequantization of a checkpoint: every "<w>_scale_inv" entry (a name containing
// "weight_scale_inv"; every "_scale_inv" removed gives the weight's name) whose weight is present turns
// that weight into dequantizeBlockScaled(weight, scale); scales without a weight are dropped; a
// dequantized weight is never replaced by its raw form. When nothing is left, the map is returned as given.
WeightMap dequantizeWeightScaleInvBlocks(WeightMap weights);

}  // namespace brevon::architectures
