/*
 * Picks or combines token vectors along the token axis, then shapes the result. The flags of a
 * decoded configuration are reduced to a single strategy when a Pooling is built. Each call
 * settles the mask first, runs that strategy, and passes its result through the optional finishing
 * steps. Calls write no members, so nothing carries over from one to the next.
 */
#include "embedders/pooling.h"

#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::embedders {

namespace t = tensor;

// Only the dimension lacks a fallback here. A file that holds nothing else decodes with all flags
// false, which strategyOf turns into first.
PoolingConfiguration PoolingConfiguration::decode(const loading::Decoder& d) {
    PoolingConfiguration c;
    c.dimension = d.decode<int>("word_embedding_dimension");
    c.poolingModeClsToken = d.decode<bool>("pooling_mode_cls_token", false);
    c.poolingModeMeanTokens = d.decode<bool>("pooling_mode_mean_tokens", false);
    c.poolingModeMaxTokens = d.decode<bool>("pooling_mode_max_tokens", false);
    c.poolingModeLastToken = d.decode<bool>("pooling_mode_lasttoken", false);
    return c;
}

// Writes the same key names that decode reads, so the two must change together for a configuration
// to survive a round trip.
loading::Json PoolingConfiguration::toJson() const {
    loading::Json j = loading::Json::object();
    j["word_embedding_dimension"] = dimension;
    j["pooling_mode_cls_token"] = poolingModeClsToken;
    j["pooling_mode_mean_tokens"] = poolingModeMeanTokens;
    j["pooling_mode_max_tokens"] = poolingModeMaxTokens;
    j["pooling_mode_lasttoken"] = poolingModeLastToken;
    return j;
}

const char* strategyName(Pooling::Strategy strategy) {
    switch (strategy) {
        case Pooling::Strategy::mean:
            return "mean";
        case Pooling::Strategy::cls:
            return "cls";
        case Pooling::Strategy::first:
            return "first";
        case Pooling::Strategy::last:
            return "last";
        case Pooling::Strategy::max:
            return "max";
        case Pooling::Strategy::none:
            return "none";
    }
    return "?";
}

Pooling::Pooling(Strategy strategy, std::optional<int> dimension) : strategy_(strategy), dimension_(dimension) {}

namespace {

// Several flags may be set, but one strategy is used: mean and max together pool by mean.
Pooling::Strategy strategyOf(const PoolingConfiguration& c) {
    if (c.poolingModeClsToken) return Pooling::Strategy::cls;
    if (c.poolingModeMeanTokens) return Pooling::Strategy::mean;
    if (c.poolingModeMaxTokens) return Pooling::Strategy::max;
    if (c.poolingModeLastToken) return Pooling::Strategy::last;
    return Pooling::Strategy::first;
}

}  // namespace

// This route always sets dimension_, so the slice in operator() runs; the other constructor's
// default keeps the full width.
Pooling::Pooling(const PoolingConfiguration& config) : Pooling(strategyOf(config), config.dimension) {}

Array Pooling::operator()(const EmbeddingModelOutput& output, const std::optional<Array>& givenMask, bool normalize,
                          bool applyLayerNorm) const {
    const auto& hidden = output.hiddenStates;
    const auto& pooled = output.pooledOutput;

    // Stays a placeholder when there is neither a mask nor hidden states. The strategies that read
    // it call requireHidden first, which throws before the placeholder is used.
    Array mask;
    if (givenMask) {
        mask = *givenMask;
    } else if (hidden) {
        if (hidden->ndim() < 2) {
            throw Error(ErrorKind::internal,
                        std::string("pooling '") + strategyName(strategy_) +
                            "' without a mask needs hidden states of at least two axes, got shape " +
                            t::shapeToString(hidden->shape()));
        }
        mask = t::ones({hidden->shape(0), hidden->shape(1)}, t::float32);
    }
    // Called inside the cases rather than up front, so cls and none still work on an output that
    // has only a pooled vector.
    const auto requireHidden = [&]() -> const Array& {
        if (!hidden) {
            throw Error(ErrorKind::internal, std::string("pooling '") + strategyName(strategy_) +
                                                 "' needs hidden states, and the model output has none");
        }
        return *hidden;
    };
    const auto firstToken = [](const Array& h) { return t::index(h, {t::Slice{}, 0, t::Slice{}}); };

    Array x;
    switch (strategy_) {
        case Strategy::mean: {
            const Array& h = requireHidden();
            // Masked tokens add zero to the sum and are not counted in the divisor. With token
            // values 2, 4, 9 and mask 1, 1, 0 the result is 6 / 2 = 3.
            x = t::sum(h * t::expandDims(mask, -1), 1) / t::sum(mask, -1, true);
            break;
        }
        case Strategy::cls:
            x = pooled ? *pooled : firstToken(requireHidden());
            break;
        case Strategy::first:
            x = firstToken(requireHidden());
            break;
        case Strategy::last: {
            const Array& h = requireHidden();
            // The count gives the last token's index only when padding follows the real tokens:
            // mask 1, 1, 1, 0 gives count 3 and position 2. The clamp turns the -1 of an all-zero
            // mask into 0.
            const Array count = t::sum(t::astype(mask, t::int32), -1);
            const Array position = t::maximum(count - 1, 0);
            const Array gathered = t::takeAlongAxis(h, t::expandDims(position, {1, 2}), 1);
            x = t::squeeze(gathered, 1);
            break;
        }
        case Strategy::max: {
            const Array& h = requireHidden();
            x = t::max(h * t::expandDims(mask, -1), 1);
            break;
        }
        case Strategy::none:
            x = pooled ? *pooled : requireHidden();
            break;
    }

    // Runs before the cut, so its mean and variance come from the full width. No learned scale or
    // shift is passed.
    if (applyLayerNorm) x = t::fast::layerNorm(x, std::nullopt, std::nullopt, 1e-5f);
    if (dimension_) {
        // The constructors accept any value, so a negative dimension is reported at the call.
        if (*dimension_ < 0) {
            throw Error(ErrorKind::internal,
                        "pooling dimension must not be negative, got " + std::to_string(*dimension_));
        }
        x = t::index(x, {t::Slice{}, t::Slice{0, *dimension_}});
    }
    // Comes after the cut so that the shortened vector has unit length: 3, 4, 12 cut to two
    // features has norm 5 and becomes 0.6, 0.8. The floor keeps an all-zero vector at zero instead
    // of dividing by zero.
    if (normalize) {
        const Array norm = t::linalg::norm(x, {-1}, true);
        x = x / t::maximum(norm, Array(1e-12f, t::float32));
    }
    return x;
}

}  // namespace brevon::embedders
