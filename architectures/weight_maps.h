#pragma once

// Checkpoint clean-up steps shared by the architectures' sanitize(): each takes the name-to-tensor map
// and returns it rewritten.

#include <string>
#include <string_view>
#include <vector>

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

// Cuts each of the named entries whose first axis is longer than `rows` to its first `rows` rows (a
// checkpoint whose embedding or head was padded past the vocabulary); absent entries are skipped.
WeightMap trimRows(WeightMap weights, const std::vector<std::string>& keys, int64_t rows);

// A tied output head: when "<headPrefix>.weight" is absent, every one of "<embeddingPrefix>.weight",
// ".scales" and ".biases" that is present is also stored under "<headPrefix>." with the same suffix (a
// quantized embedding thereby gives a quantized head).
WeightMap copyTiedHead(WeightMap weights, std::string_view embeddingPrefix, std::string_view headPrefix);

}  // namespace brevon::architectures
