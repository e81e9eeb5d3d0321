#pragma once

// The grouped expert router shared by DeepSeek-V3 and the architectures that derive their routers from it
// (GLM-4-MoE-Lite, GLM-4-MoE, Bailing-MoE, AfMoE, MiMo-V2-Flash). Experts are scored (sigmoid or softmax), a
// learned correction bias is added for the choice, the experts are split into equal groups of which only
// the best compete, and the k best experts are taken. The architectures differ only in the points of
// `GroupedRouterOptions`; each has one preset function that sets them from its configuration values.

#include <optional>
#include <string_view>

#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace brevon::architectures {

enum class RouterScore { sigmoid, softmax };
// The scores the chosen experts' weights are read from.
enum class RouterWeights { maskedCorrected, plainScores };
enum class ExpertActivation { clippedSilu, silu };
enum class SharedExpertsRule { wheneverPresent, atLeastOne };

struct GroupedRouterOptions {
    int experts = 1;     // E
    int topK = 1;        // k
    int groups = 1;      // G
    int keptGroups = 1;  // groups whose experts compete ("topk_group")
    // V1: logits converted to float32 before scoring (otherwise left in the product's type).
    bool float32Logits = false;
    // V2.
    RouterScore score = RouterScore::sigmoid;
    // V3/V7: the correction bias is always added for the choice; the weights come from the masked corrected
    // scores or from the plain scores.
    RouterWeights weights = RouterWeights::maskedCorrected;
    // V4: grouping runs on every call (otherwise only when G > 1). V5 (group score = sum of its two largest
    // corrected scores) and V6 (dropped groups' scores set to 0.0) are the same for the whole family.
    bool groupAlways = true;
    // V8: renormalise the k weights (only ever when k > 1) with divisor sum + epsilon (0 = the plain sum).
    bool renormalize = false;
    float renormalizeEpsilon = 1e-20f;
    // V9: the routed scaling applies always (otherwise only together with the renormalisation).
    bool alwaysScale = false;
    float routedScaling = 1.0f;
    // The weights cast back to the logits' element type.
    bool weightsInLogitsType = false;
    // V10: the weighted sum of expert outputs converted to the experts' element type.
    bool mixInExpertType = false;
    // V11.
    ExpertActivation activation = ExpertActivation::clippedSilu;
    // V12: shared experts exist whenever their count is given, or only when it is at least 1.
    SharedExpertsRule sharedExperts = SharedExpertsRule::wheneverPresent;
    // Nemotron-H: a group's score is the sum of its two lowest corrected scores instead of the two largest.
    bool groupScoreFromLowest = false;
};

// The configuration values every preset reads (absent keys stay absent).
struct GroupedRouterSettings {
    int experts = 1;
    std::optional<int> topK;
    std::optional<int> groups;
    std::optional<int> keptGroups;
    bool normTopkProb = false;
    float routedScaling = 1.0f;
    // GLM-4-MoE "scoring_func" / AfMoE "score_func"; anything but "sigmoid" selects softmax.
    std::optional<std::string_view> scoreFunction;
};

GroupedRouterOptions deepseekV3RouterOptions(const GroupedRouterSettings& s);
GroupedRouterOptions glm4MoELiteRouterOptions(const GroupedRouterSettings& s);
GroupedRouterOptions glm4MoERouterOptions(const GroupedRouterSettings& s);
GroupedRouterOptions bailingMoERouterOptions(const GroupedRouterSettings& s);
// `normTopkProb` carries "route_norm", `routedScaling` "route_scale".
GroupedRouterOptions afmoeRouterOptions(const GroupedRouterSettings& s);
GroupedRouterOptions mimoV2FlashRouterOptions(const GroupedRouterSettings& s);

// Whether grouping (group scores, dropped groups) runs for these options.
bool groupingRuns(const GroupedRouterOptions& o);

// Router forward from the router logits [..., E] and the correction bias [E] → indices and weights [..., k].
Routing routeGrouped(const Array& logits, const Array& correctionBias, const GroupedRouterOptions& o);

// The key names of one configuration's router values, for the refusals below.
struct GroupedRouterKeys {
    std::string_view experts = "n_routed_experts";
    std::string_view topK = "num_experts_per_tok";
    std::string_view groups = "n_group";
    std::string_view keptGroups = "topk_group";
};

// Refuses (with a decoding error naming the key) options the router cannot run: fewer than one group, E not
// divisible by G, more kept groups than groups (or fewer than one), k outside 1 … E, and fewer than two
// experts per group when group scores are computed.
void requireGroupedRouterLimits(const loading::Decoder& decoder, const GroupedRouterOptions& o,
                                const GroupedRouterKeys& keys = {});

// The expert activation of V11.
Array groupedExpertActivation(const Array& z, ExpertActivation activation);
// The weighted sum of expert outputs y [..., k, D] with weights [..., k] by V10.
Array mixGroupedExperts(const Array& y, const Array& weights, const GroupedRouterOptions& o);
// V12: whether a layer has shared experts for the configuration's count (absent → none).
bool hasSharedExperts(std::optional<int> count, const GroupedRouterOptions& o);

// The router as a module: "weight" [E, H] and "e_score_correction_bias" [E], float32 zeros until loaded.
// Both stay raw arrays (no linear layer), so the loader's quantization pass leaves them alone.
class GroupedRouter : public tensor::nn::Module {
public:
    GroupedRouter(int hiddenSize, GroupedRouterOptions options);
    // x [..., H] → indices and weights [..., k].
    Routing operator()(const Array& x) const;

    GroupedRouterOptions options;
    Array weight;
    Array correctionBias;
};

// The routed block: "gate" (GroupedRouter), "switch_mlp" (SwitchGLU with the options' activation) and,
// when given, "shared_experts"; the chosen experts' outputs are mixed by the options' V10 rule.
class GroupedMoE : public tensor::nn::UnaryLayer {
public:
    GroupedMoE(int hiddenSize, int expertHiddenSize, GroupedRouterOptions options,
               std::shared_ptr<tensor::nn::UnaryLayer> sharedExperts = nullptr);
    Array operator()(const Array& x) const override;

    std::shared_ptr<GroupedRouter> gate;
    std::shared_ptr<runtime::SwitchGLU> switchMLP;
    std::shared_ptr<tensor::nn::UnaryLayer> sharedExperts;
};

}  // namespace brevon::architectures
