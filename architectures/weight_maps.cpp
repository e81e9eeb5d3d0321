/*
 * Rewrites maps of checkpoint tensors so that their names, layouts and values suit the model's
 * layers. Each step takes its map by value and returns the result, so a caller can move one map
 * through a chain of steps. Some steps edit the map in place; the subtree and scale steps fill a
 * second map. The order of a chain matters, because steps find entries by their current names and
 * some of them rename or remove entries.
 */
#include "architectures/weight_maps.h"

#include <sstream>
#include <string>
#include <utility>

#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace {

// The search resumes at the cut, not at the start of the text. The part must not be empty, since
// an empty part is found again at the same place forever. Removing "_scale_inv" from
// "a.weight_scale_inv" leaves "a.weight".
std::string removeAll(std::string text, std::string_view part) {
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

std::string shapeText(const tensor::Shape& shape) {
    std::ostringstream out;
    out << "[";
    for (size_t i = 0; i < shape.size(); ++i) out << (i ? ", " : "") << shape[i];
    out << "]";
    return out.str();
}

}  // namespace

WeightMap dropKeysContaining(WeightMap weights, std::string_view substring) {
    // An empty substring occurs in every name and would empty the map.
    std::erase_if(weights, [&](const auto& entry) { return entry.first.find(substring) != std::string::npos; });
    return weights;
}

WeightMap dropKeysWithPrefix(WeightMap weights, std::string_view prefix) {
    // The match is anchored at the first character, so the prefix "vision" leaves "model.vision.x"
    // in place.
    std::erase_if(weights, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    return weights;
}

WeightMap dropTiedHead(WeightMap weights, bool tieWordEmbeddings) {
    if (tieWordEmbeddings) weights.erase("lm_head.weight");
    return weights;
}

WeightMap moveConvKernelAxis(WeightMap weights, std::string_view substring) {
    for (auto& [name, value] : weights) {
        // The last-extent test makes a second run harmless: [512, 1, 4] becomes [512, 4, 1], which
        // no longer qualifies.
        if (name.find(substring) != std::string::npos && value.ndim() == 3 && value.shape(-1) != 1)
            value = tensor::moveaxis(value, 2, 1);
    }
    return weights;
}

WeightMap swapConvKernelAxes(WeightMap weights, std::string_view substring) {
    for (auto& [name, value] : weights) {
        // Comparing the two extents is stricter than the test in moveConvKernelAxis: [8, 4, 3]
        // stays as it is here but becomes [8, 3, 4] there.
        if (name.find(substring) != std::string::npos && value.ndim() == 3 && value.shape(-1) > value.shape(1))
            value = tensor::transpose(value, {0, 2, 1});
    }
    return weights;
}

// Nothing marks an entry as shifted, so this must run once per checkpoint; a second run would add
// another 1.
WeightMap shiftNormWeights(WeightMap weights, const std::vector<std::string_view>& suffixes) {
    for (auto& [name, value] : weights) {
        if (value.ndim() != 1) continue;
        for (std::string_view suffix : suffixes) {
            if (name.ends_with(suffix)) {
                // Giving the 1 the entry's own dtype keeps the sum from being promoted to a wider
                // type.
                value = value + tensor::Array(1.0f, value.dtype());
                // A name that ends with two of the suffixes, such as "norm.weight" and "weight",
                // is still shifted once.
                break;
            }
        }
    }
    return weights;
}

WeightMap extractSubtree(WeightMap weights, std::string_view subtree) {
    // The dot keeps a sibling such as "language_model_extra.x" from matching "language_model".
    const std::string prefix = std::string(subtree) + ".";
    bool present = false;
    for (const auto& [name, value] : weights) {
        // An entry named exactly like the subtree counts as present, but it has no remaining name
        // and is therefore not copied below.
        if (name.starts_with(prefix) || name == subtree) {
            present = true;
            break;
        }
    }
    if (!present) return weights;
    WeightMap out;
    for (auto& [name, value] : weights) {
        // "language_model.model.norm.weight" is stored as "model.norm.weight". Values can be moved
        // out because the unchanged map has already been returned in the case without a match.
        if (name.starts_with(prefix)) out.emplace(name.substr(prefix.size()), std::move(value));
    }
    return out;
}

WeightMap foldWeightScaleInv(WeightMap weights) {
    WeightMap out;
    // The source map stays intact during the loop, because a scale looks up its weight there
    // whichever of the two comes first, and because the map may be returned at the end.
    for (const auto& [name, value] : weights) {
        if (name.find("weight_scale_inv") != std::string::npos) {
            const std::string weightName = removeAll(name, "_scale_inv");
            auto weight = weights.find(weightName);
            // Overwriting here and the non-overwriting emplace below work as a pair: the product
            // replaces a raw weight copied earlier and is not replaced by one that comes later.
            // The product keeps the dtype the multiplication gives.
            if (weight != weights.end()) out.insert_or_assign(weightName, weight->second * value);
        } else if (name.find("activation_scale") != std::string::npos) {
            continue;
        } else {
            out.emplace(name, value);
        }
    }
    return out.empty() ? weights : out;
}

WeightMap trimRows(WeightMap weights, const std::vector<std::string>& keys, int64_t rows) {
    for (const auto& key : keys) {
        auto it = weights.find(key);
        // The rank test comes before shape(0), which a scalar does not have. Past this line rows
        // is below an int extent, so the narrowing below does not overflow for a non-negative
        // count.
        if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= rows) continue;
        // For a [1024, 64] entry and 1000 rows, the slice runs from {0, 0} to {1000, 64}.
        tensor::Shape start(static_cast<size_t>(it->second.ndim()), 0);
        tensor::Shape stop = it->second.shape();
        stop[0] = static_cast<int>(rows);
        it->second = tensor::slice(it->second, start, stop);
    }
    return weights;
}

WeightMap copyTiedHead(WeightMap weights, std::string_view embeddingPrefix, std::string_view headPrefix) {
    const std::string head(headPrefix);
    // A head weight of its own wins, and then its scales and biases are left alone too.
    if (weights.contains(head + ".weight")) return weights;
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
        auto it = weights.find(std::string(embeddingPrefix) + suffix);
        if (it != weights.end()) weights.insert_or_assign(head + suffix, it->second);
    }
    return weights;
}

// numExperts must be at least 1 and match the checkpoint: entries of experts with a higher index
// are not stacked and stay under their old names.
WeightMap stackExperts(WeightMap weights, const std::string& prefix, int numExperts,
                       const std::vector<ExpertProjection>& projections, const std::vector<std::string>& suffixes) {
    for (const ExpertProjection& projection : projections) {
        for (const std::string& suffix : suffixes) {
            const auto expertKey = [&](int e) {
                return prefix + ".experts." + std::to_string(e) + "." + projection.from + "." + suffix;
            };
            const auto first = weights.find(expertKey(0));
            // Expert 0 decides whether a suffix exists at all, so an unquantized checkpoint
            // without scales or biases passes through. Once it is present, a gap among the other
            // experts is an error.
            if (first == weights.end()) continue;
            // Shape and dtype are copied because the first turn of the loop below erases expert
            // 0's entry, after which the iterator first is invalid.
            const tensor::Shape shape = first->second.shape();
            const tensor::Dtype dtype = first->second.dtype();
            std::vector<Array> experts;
            experts.reserve(static_cast<size_t>(numExperts));
            for (int e = 0; e < numExperts; ++e) {
                const std::string key = expertKey(e);
                auto entry = weights.find(key);
                if (entry == weights.end()) {
                    throw Error(ErrorKind::corruptData, "the checkpoint lacks the expert tensor \"" + key + "\"");
                }
                if (entry->second.shape() != shape || entry->second.dtype() != dtype) {
                    throw Error(ErrorKind::corruptData, "the expert tensor \"" + key + "\" has shape " +
                                                            shapeText(entry->second.shape()) + ", expert 0 has " +
                                                            shapeText(shape));
                }
                experts.push_back(std::move(entry->second));
                weights.erase(entry);
            }
            Array stacked = tensor::stack(experts, 0);
            experts.clear();
            weights.insert_or_assign(prefix + ".switch_mlp." + projection.to + "." + suffix, std::move(stacked));
        }
    }
    return weights;
}

Array dequantizeBlockScaled(const Array& weight, const Array& scale, const std::string& weightKey,
                            const std::string& scaleKey) {
    constexpr int block = 128;
    // Exactly two axes are required, since the reshape below splits two axes into blocks.
    if (weight.ndim() != 2 || scale.ndim() != 2) {
        throw Error(ErrorKind::corruptData, "the block scale \"" + scaleKey + "\" " + shapeText(scale.shape()) +
                                                " does not fit the weight \"" + weightKey + "\" " +
                                                shapeText(weight.shape()) + ": both need two axes");
    }
    const int m = weight.shape(0);
    const int n = weight.shape(1);
    // Rounds up so that a partial block counts: 300 rows give 427 / 128 = 3 blocks, and 256
    // columns give 383 / 128 = 2.
    const int rows = (m + block - 1) / block;
    const int columns = (n + block - 1) / block;
    if (scale.shape(0) != rows || scale.shape(1) != columns) {
        throw Error(ErrorKind::corruptData, "the block scale \"" + scaleKey + "\" has shape " +
                                                shapeText(scale.shape()) + " but the weight \"" + weightKey + "\" " +
                                                shapeText(weight.shape()) + " has " + shapeText({rows, columns}) +
                                                " blocks of 128 x 128");
    }
    // A 300 x 256 weight gains 84 rows and no columns, so that whole blocks can be split off. The
    // added rows are cut away again at the end.
    Array padded = tensor::pad(weight, {{0, rows * block - m}, {0, columns * block - n}});
    padded = tensor::reshape(padded, {rows, block, columns, block});
    // The scale becomes [rows, 1, columns, 1] and spreads over each block. Element (130, 5) lies
    // in block (1, 0) and is multiplied by that one factor.
    Array product = padded * tensor::expandDims(scale, tensor::Axes{1, 3});
    product = tensor::reshape(product, {rows * block, columns * block});
    // The cast undoes any widening by the scale's dtype.
    return tensor::slice(product, {0, 0}, {m, n}).astype(weight.dtype());
}

// Works like foldWeightScaleInv with one factor per block, but has no case for "activation_scale"
// names, so those entries are kept.
WeightMap dequantizeWeightScaleInvBlocks(WeightMap weights) {
    WeightMap out;
    for (const auto& [name, value] : weights) {
        if (name.find("weight_scale_inv") != std::string::npos) {
            const std::string weightName = removeAll(name, "_scale_inv");
            auto weight = weights.find(weightName);
            if (weight != weights.end()) {
                // Replaces a raw weight copied earlier; the emplace below does not overwrite this
                // result if the raw weight comes later.
                out.insert_or_assign(weightName, dequantizeBlockScaled(weight->second, value, weightName, name));
            }
        } else {
            out.emplace(name, value);
        }
    }
    return out.empty() ? weights : out;
}

}  // namespace brevon::architectures
