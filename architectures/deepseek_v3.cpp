#include "architectures/deepseek_v3.h"

#include <string>
#include <utility>

#include "tensor/ops.h"

namespace brevon::architectures {

namespace {

// The first `count` entries of `a` along `axis`.
Array leading(const Array& a, int count, int axis) {
    const int ax = axis < 0 ? axis + a.ndim() : axis;
    tensor::Shape start(static_cast<size_t>(a.ndim()), 0);
    tensor::Shape stop = a.shape();
    stop[static_cast<size_t>(ax)] = count;
    return tensor::slice(a, start, stop);
}

GroupedRouterOptions counted(const GroupedRouterSettings& s) {
    GroupedRouterOptions o;
    o.experts = s.experts;
    o.topK = s.topK.value_or(1);
    o.groups = s.groups.value_or(1);
    o.keptGroups = s.keptGroups.value_or(1);
    o.routedScaling = s.routedScaling;
    return o;
}

RouterScore scoreByName(const GroupedRouterSettings& s) {
    return !s.scoreFunction || *s.scoreFunction == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax;
}

// The routers derived from DeepSeek-V3 share V1 (float32 logits), V4 (grouping only with several groups),
// V7 (weights from the plain scores), V9 (scaling always), V10 (mix cast back) and V11 (plain SiLU).
GroupedRouterOptions derived(const GroupedRouterSettings& s, float epsilon) {
    GroupedRouterOptions o = counted(s);
    o.float32Logits = true;
    o.groupAlways = false;
    o.weights = RouterWeights::plainScores;
    o.renormalize = s.normTopkProb;
    o.renormalizeEpsilon = epsilon;
    o.alwaysScale = true;
    o.mixInExpertType = true;
    o.activation = ExpertActivation::silu;
    o.sharedExperts = SharedExpertsRule::atLeastOne;
    return o;
}

}  // namespace

GroupedRouterOptions deepseekV3RouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = counted(s);
    // Renormalisation (and with it the scaling) needs "num_experts_per_tok" to be given.
    o.renormalize = s.normTopkProb && s.topK.has_value();
    return o;
}

GroupedRouterOptions glm4MoELiteRouterOptions(const GroupedRouterSettings& s) { return derived(s, 0.0f); }

GroupedRouterOptions glm4MoERouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = derived(s, 0.0f);
    o.score = scoreByName(s);
    return o;
}

GroupedRouterOptions bailingMoERouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = counted(s);
    o.float32Logits = true;
    o.renormalize = s.normTopkProb;
    o.alwaysScale = true;
    o.weightsInLogitsType = true;
    o.activation = ExpertActivation::silu;
    o.sharedExperts = SharedExpertsRule::atLeastOne;
    return o;
}

GroupedRouterOptions afmoeRouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = derived(s, 0.0f);
    o.score = scoreByName(s);
    return o;
}

GroupedRouterOptions mimoV2FlashRouterOptions(const GroupedRouterSettings& s) {
    GroupedRouterOptions o = derived(s, 1e-20f);
    o.sharedExperts = SharedExpertsRule::wheneverPresent;
    return o;
}

bool groupingRuns(const GroupedRouterOptions& o) { return o.groupAlways || o.groups > 1; }

Routing routeGrouped(const Array& logits, const Array& correctionBias, const GroupedRouterOptions& o) {
    const tensor::Dtype logitsType = logits.dtype();
    const Array g = o.float32Logits ? logits.astype(tensor::float32) : logits;
    const Array scores = o.score == RouterScore::sigmoid ? tensor::sigmoid(g) : tensor::softmax(g, -1);
    Array masked = scores + correctionBias;
    if (groupingRuns(o)) {
        const tensor::Shape flat = masked.shape();
        tensor::Shape grouped(flat.begin(), flat.end() - 1);
        grouped.push_back(o.groups);
        grouped.push_back(o.experts / o.groups);
        Array byGroup = tensor::reshape(masked, grouped);
        const Array best =
            o.groupScoreFromLowest ? leading(tensor::sort(byGroup, -1), 2, -1) : tensor::topk(byGroup, 2, -1);
        const Array groupScores = tensor::sum(best, -1, true);
        const int dropped = o.groups - o.keptGroups;
        // With every group kept there is nothing to drop (the partition would select no entry).
        if (dropped > 0) {
            Array lowest =
                tensor::stopGradient(leading(tensor::argpartition(groupScores, dropped - 1, -2), dropped, -2));
            tensor::Shape wide = grouped;
            wide[wide.size() - 2] = dropped;
            lowest = tensor::broadcastTo(lowest, wide);
            byGroup = tensor::putAlongAxis(byGroup, lowest, Array(0.0f), -2);
        }
        masked = tensor::reshape(byGroup, flat);
    }
    const Array indices = leading(tensor::argpartition(-masked, o.topK - 1, -1), o.topK, -1);
    Array w = tensor::takeAlongAxis(o.weights == RouterWeights::maskedCorrected ? masked : scores, indices, -1);
    const bool renormalized = o.renormalize && o.topK > 1;
    if (renormalized) {
        const Array total = tensor::sum(w, -1, true);
        w = w / (o.renormalizeEpsilon != 0.0f ? total + Array(o.renormalizeEpsilon) : total);
    }
    if (renormalized || o.alwaysScale) w = w * Array(o.routedScaling);
    if (o.weightsInLogitsType) w = w.astype(logitsType);
    return {indices, w};
}

void requireGroupedRouterLimits(const loading::Decoder& d, const GroupedRouterOptions& o,
                                const GroupedRouterKeys& keys) {
    auto refuse = [&](std::string_view key, const std::string& what) {
        if (d.contains(key)) d.member(key).dataCorrupted(what);
        d.dataCorrupted(what);
    };
    const std::string groups = std::string(keys.groups);
    if (o.groups < 1) refuse(keys.groups, groups + " must be at least 1, got " + std::to_string(o.groups));
    if (o.experts < 1) {
        refuse(keys.experts, std::string(keys.experts) + " must be at least 1, got " + std::to_string(o.experts));
    }
    if (o.experts % o.groups != 0) {
        refuse(keys.groups, groups + " (" + std::to_string(o.groups) + ") must divide " + std::string(keys.experts) +
                                " (" + std::to_string(o.experts) + ")");
    }
    if (o.keptGroups < 1 || o.keptGroups > o.groups) {
        refuse(keys.keptGroups, std::string(keys.keptGroups) + " must lie between 1 and " + groups + " (" +
                                    std::to_string(o.groups) + "), got " + std::to_string(o.keptGroups));
    }
    if (o.topK < 1 || o.topK > o.experts) {
        refuse(keys.topK, std::string(keys.topK) + " must lie between 1 and " + std::string(keys.experts) + " (" +
                              std::to_string(o.experts) + "), got " + std::to_string(o.topK));
    }
    if (groupingRuns(o) && o.experts / o.groups < 2) {
        refuse(keys.groups, groups + " (" + std::to_string(o.groups) + ") leaves fewer than two of the " +
                                std::to_string(o.experts) + " experts per group");
    }
}

Array groupedExpertActivation(const Array& z, ExpertActivation activation) {
    const Array a = tensor::silu(z);
    if (activation == ExpertActivation::silu) return a;
    return tensor::clip(a, Array(-100), Array(100));
}

Array mixGroupedExperts(const Array& y, const Array& weights, const GroupedRouterOptions& o) {
    const Array mixed = mixExperts(y, weights);
    return o.mixInExpertType ? mixed.astype(y.dtype()) : mixed;
}

bool hasSharedExperts(std::optional<int> count, const GroupedRouterOptions& o) {
    if (!count) return false;
    return o.sharedExperts == SharedExpertsRule::wheneverPresent || *count >= 1;
}

GroupedRouter::GroupedRouter(int hiddenSize, GroupedRouterOptions o)
    : options(o),
      weight(tensor::zeros({o.experts, hiddenSize}, tensor::float32)),
      correctionBias(tensor::zeros({o.experts}, tensor::float32)) {
    registerParameter("weight", weight);
    registerParameter("e_score_correction_bias", correctionBias);
}

Routing GroupedRouter::operator()(const Array& x) const {
    return routeGrouped(tensor::matmul(x, tensor::transpose(weight)), correctionBias, options);
}

GroupedMoE::GroupedMoE(int hiddenSize, int expertHiddenSize, GroupedRouterOptions o,
                       std::shared_ptr<tensor::nn::UnaryLayer> shared)
    : gate(std::make_shared<GroupedRouter>(hiddenSize, o)),
      switchMLP(std::make_shared<runtime::SwitchGLU>(
          hiddenSize, expertHiddenSize, o.experts,
          [activation = o.activation](const Array& z) { return groupedExpertActivation(z, activation); })),
      sharedExperts(std::move(shared)) {
    registerModule("gate", gate);
    registerModule("switch_mlp", switchMLP);
    registerModule("shared_experts", sharedExperts);
}

Array GroupedMoE::operator()(const Array& x) const {
    const Routing r = (*gate)(x);
    Array y = mixGroupedExperts((*switchMLP)(x, r.indices), r.weights, gate->options);
    if (sharedExperts) y = y + (*sharedExperts)(x);
    return y;
}

}  // namespace brevon::architectures
