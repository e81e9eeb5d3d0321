#pragma once

// Checkpoint clean-up steps shared by the architectures' sanitize(): each takes the name-to-tensor map
// and returns it rewritten.

#include <string_view>

#include "model-runtime/language_model.h"

namespace brevon::architectures {

using runtime::WeightMap;

// Drops every entry whose name contains `substring`.
WeightMap dropKeysContaining(WeightMap weights, std::string_view substring);

// Drops every entry whose name begins with `prefix`.
WeightMap dropKeysWithPrefix(WeightMap weights, std::string_view prefix);

// Drops "lm_head.weight" when the head is tied to the embedding table.
WeightMap dropTiedHead(WeightMap weights, bool tieWordEmbeddings);

// When any name has the first dotted segment `subtree` ("language_model"), keeps only those entries,
// without that segment; the others (vision tower, projector) are dropped. Otherwise unchanged.
WeightMap extractSubtree(WeightMap weights, std::string_view subtree);

// Folds inverse weight scales: an entry "<w>_scale_inv" (any name containing "weight_scale_inv", every
// "_scale_inv" removed gives the weight's name) becomes weight × scale under the weight's name; a scale
// without its weight is dropped; entries containing "activation_scale" are dropped. When nothing is
// left, the map is returned as given.
WeightMap foldWeightScaleInv(WeightMap weights);

}  // namespace brevon::architectures
