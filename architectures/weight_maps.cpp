#include "architectures/weight_maps.h"

#include <string>
#include <utility>

#include "tensor/ops.h"

namespace brevon::architectures {

namespace {

std::string removeAll(std::string text, std::string_view part) {
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
    return text;
}

}  // namespace

WeightMap dropKeysContaining(WeightMap weights, std::string_view substring) {
    std::erase_if(weights, [&](const auto& entry) { return entry.first.find(substring) != std::string::npos; });
    return weights;
}

WeightMap dropKeysWithPrefix(WeightMap weights, std::string_view prefix) {
    std::erase_if(weights, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    return weights;
}

WeightMap dropTiedHead(WeightMap weights, bool tieWordEmbeddings) {
    if (tieWordEmbeddings) weights.erase("lm_head.weight");
    return weights;
}

WeightMap extractSubtree(WeightMap weights, std::string_view subtree) {
    const std::string prefix = std::string(subtree) + ".";
    bool present = false;
    for (const auto& [name, value] : weights) {
        if (name.starts_with(prefix) || name == subtree) {
            present = true;
            break;
        }
    }
    if (!present) return weights;
    WeightMap out;
    for (auto& [name, value] : weights) {
        if (name.starts_with(prefix)) out.emplace(name.substr(prefix.size()), std::move(value));
    }
    return out;
}

WeightMap foldWeightScaleInv(WeightMap weights) {
    WeightMap out;
    for (const auto& [name, value] : weights) {
        if (name.find("weight_scale_inv") != std::string::npos) {
            const std::string weightName = removeAll(name, "_scale_inv");
            auto weight = weights.find(weightName);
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
        if (it == weights.end() || it->second.ndim() == 0 || it->second.shape(0) <= rows) continue;
        tensor::Shape start(static_cast<size_t>(it->second.ndim()), 0);
        tensor::Shape stop = it->second.shape();
        stop[0] = static_cast<int>(rows);
        it->second = tensor::slice(it->second, start, stop);
    }
    return weights;
}

WeightMap copyTiedHead(WeightMap weights, std::string_view embeddingPrefix, std::string_view headPrefix) {
    const std::string head(headPrefix);
    if (weights.contains(head + ".weight")) return weights;
    for (const char* suffix : {".weight", ".scales", ".biases"}) {
        auto it = weights.find(std::string(embeddingPrefix) + suffix);
        if (it != weights.end()) weights.insert_or_assign(head + suffix, it->second);
    }
    return weights;
}

}  // namespace brevon::architectures
