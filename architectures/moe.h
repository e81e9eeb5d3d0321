#pragma once

// The routed sparse-expert block shared by the mixture-of-experts architectures: a router scores every
// expert per token, the k best are found by an unsorted arg-partition, the chosen experts run as one
// gathered SwitchGLU call and their outputs are summed with per-expert weights. The architectures differ
// exactly in how scores, choice and weights are made: each picks one of the routing functions below.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "model-loading/decoding.h"
#include "model-runtime/switch_layers.h"
#include "tensor/array.h"
#include "tensor/nn/layer.h"

namespace brevon::architectures {

using tensor::Array;

// The experts chosen per token ([..., k], unsorted) and the weight of each ([..., k]).
struct Routing {
    Array indices;
    Array weights;
};

// Qwen3-MoE: precise softmax over all logits, the k largest logits chosen, their probabilities as
// weights, divided by their sum (no epsilon) when `normalize`.
Routing routeSoftmaxTopLogits(const Array& logits, int k, bool normalize);
// OLMoE: as above but the k largest probabilities chosen.
Routing routeSoftmaxTopProbabilities(const Array& logits, int k, bool normalize);
// PhiMoE and GPT-OSS: the k largest logits chosen, the weights a precise softmax over those k only.
Routing routeTopLogitsSoftmax(const Array& logits, int k);
// MiniMax: sigmoid of float32 logits; the k largest of sigmoid + `selectionBias` chosen, the unbiased
// scores as weights renormalised over the k with a 1e-20 guard, cast to `dtype`.
Routing routeSigmoidWithSelectionBias(const Array& logits, const Array& selectionBias, int k, tensor::Dtype dtype);

// Refuses (at the keys given) fewer than one expert and a per-token count outside 1 … experts.
void requireExpertCounts(const loading::Decoder& decoder, std::string_view expertsKey, int experts,
                         std::string_view perTokenKey, int perToken);

// Σ over the k slots of y [..., k, D] · weights [..., k] → [..., D].
Array mixExperts(const Array& y, const Array& weights);

class SparseMoeBlock;
// Routing of one block: the router logits and the block's input x (for its dtype).
using Router = std::function<Routing(const SparseMoeBlock& block, const Array& logits, const Array& x)>;

struct SparseMoeShape {
    int hiddenSize = 0;
    int expertHiddenSize = 0;
    int numExperts = 0;
    bool expertBias = false;
    // The router sees x as float32 (its logits are float32).
    bool float32Router = false;
    // A stored "e_score_correction_bias" [E] (float32 zeros until loaded) for routers that choose with it.
    bool selectionBias = false;
};

// "gate" (router, D → E, no bias), "switch_mlp" (SwitchGLU with SiLU), optional "e_score_correction_bias".
class SparseMoeBlock : public tensor::nn::UnaryLayer {
public:
    SparseMoeBlock(const SparseMoeShape& shape, Router router);
    // x [..., D] → [..., D].
    Array operator()(const Array& x) const override;
    // The router's choice for x (the block's first half, exposed for tests).
    Routing route(const Array& x) const;

    std::shared_ptr<tensor::nn::UnaryLayer> gate;
    std::shared_ptr<runtime::SwitchGLU> switchMLP;
    std::optional<Array> selectionBias;
    Router router;

private:
    bool float32Router_;
};

}  // namespace brevon::architectures
