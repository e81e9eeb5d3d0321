/*
 * Chooses a few experts for each token and blends their outputs. A block computes router logits,
 * passes them to the routing function it was given, runs the chosen experts and sums the results
 * by weight. Indices and weights share their slot order, which is why the choice never needs
 * sorting.
 */
#include "architectures/moe.h"

#include <string>
#include <utility>

#include "tensor/nn/linear.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace {

// The k largest entries of `scores` along the last axis, in the partition's order.
Array largest(const Array& scores, int k) {
    // Negated because the partition moves the smallest entries to the front. For scores 0.1, 0.7,
    // 0.2, 0.5 and k = 2 the first two slots hold experts 1 and 3, in either order.
    const Array parts = tensor::argpartition(-scores, k - 1, -1);
    const int last = parts.ndim() - 1;
    tensor::Shape start(static_cast<size_t>(parts.ndim()), 0);
    tensor::Shape stop = parts.shape();
    stop[static_cast<size_t>(last)] = k;
    return tensor::slice(parts, start, stop);
}

Routing softmaxRouting(const Array& logits, const Array& indices, bool normalize) {
    const Array gates = tensor::softmax(logits, -1, true);
    Array scores = tensor::takeAlongAxis(gates, indices, -1);
    // Probabilities 0.5, 0.3 and 0.2 with k = 2 keep 0.5 and 0.3, which sum to 0.8; dividing gives
    // 0.625 and 0.375.
    if (normalize) scores = scores / tensor::sum(scores, -1, true);
    return {indices, scores};
}

}  // namespace

Routing routeSoftmaxTopLogits(const Array& logits, int k, bool normalize) {
    return softmaxRouting(logits, largest(logits, k), normalize);
}

Routing routeSoftmaxTopProbabilities(const Array& logits, int k, bool normalize) {
    const Array gates = tensor::softmax(logits, -1, true);
    const Array indices = largest(gates, k);
    Array scores = tensor::takeAlongAxis(gates, indices, -1);
    if (normalize) scores = scores / tensor::sum(scores, -1, true);
    return {indices, scores};
}

Routing routeTopLogitsSoftmax(const Array& logits, int k) {
    // The choice carries no gradient; training still reaches the logits through the gathered
    // values in the softmax.
    const Array indices = tensor::stopGradient(largest(logits, k));
    return {indices, tensor::softmax(tensor::takeAlongAxis(logits, indices, -1), -1, true)};
}

Routing routeSigmoidWithSelectionBias(const Array& logits, const Array& selectionBias, int k, tensor::Dtype dtype) {
    const Array scores = tensor::sigmoid(logits.astype(tensor::float32));
    // Scores 0.9, 0.6, 0.5 with biases 0, 0, 0.2 rank as 0.9, 0.6, 0.7, so for k = 2 experts 0 and
    // 2 win, with weights 0.9 / 1.4 and 0.5 / 1.4.
    const Array indices = largest(scores + selectionBias, k);
    Array weights = tensor::takeAlongAxis(scores, indices, -1);
    // The small term avoids 0 / 0 when every chosen sigmoid underflows to zero.
    weights = weights / (tensor::sum(weights, -1, true) + Array(1e-20f));
    return {indices, weights.astype(dtype)};
}

void requireExpertCounts(const loading::Decoder& d, std::string_view expertsKey, int experts,
                         std::string_view perTokenKey, int perToken) {
    if (experts < 1) {
        d.member(expertsKey)
            .dataCorrupted(std::string(expertsKey) + " must be at least 1, got " + std::to_string(experts));
    }
    // The upper bound matters because the partition splits at position k - 1, which must exist on
    // the expert axis.
    if (perToken < 1 || perToken > experts) {
        d.member(perTokenKey)
            .dataCorrupted(std::string(perTokenKey) + " must lie between 1 and " + std::string(expertsKey) + " (" +
                           std::to_string(experts) + "), got " + std::to_string(perToken));
    }
}

// The added last axis stretches each weight over its expert's features before the expert axis is
// summed away.
Array mixExperts(const Array& y, const Array& weights) { return tensor::sum(y * tensor::expandDims(weights, -1), -2); }

SparseMoeBlock::SparseMoeBlock(const SparseMoeShape& shape, Router routing)
    : gate(std::make_shared<tensor::nn::Linear>(shape.hiddenSize, shape.numExperts, false)),
      switchMLP(std::make_shared<runtime::SwitchGLU>(
          shape.hiddenSize, shape.expertHiddenSize, shape.numExperts, [](const Array& a) { return tensor::silu(a); },
          shape.expertBias)),
      router(std::move(routing)),
      float32Router_(shape.float32Router) {
    // Zeros do not affect the ranking until real values are loaded. The tensor must exist before
    // it is registered below.
    if (shape.selectionBias) selectionBias = tensor::zeros({shape.numExperts}, tensor::float32);
    registerModule("gate", gate);
    registerModule("switch_mlp", switchMLP);
    registerParameter("e_score_correction_bias", selectionBias);
}

Routing SparseMoeBlock::route(const Array& x) const {
    // Only the gate sees the cast input; the router and the experts receive x in its own type.
    const Array logits = (*gate)(float32Router_ ? x.astype(tensor::float32) : x);
    return router(*this, logits, x);
}

Array SparseMoeBlock::operator()(const Array& x) const {
    const Routing r = route(x);
    return mixExperts((*switchMLP)(x, r.indices), r.weights);
}

}  // namespace brevon::architectures
