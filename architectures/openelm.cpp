/*
 * Builds a decoder whose layers vary in width: head counts and feed-forward sizes grow with depth
 * following interpolated multipliers. decode computes and checks all per-layer values up front,
 * storing head counts and multipliers in vectors indexed by layer. openELMInner later reads those
 * vectors and gets the feed-forward width through ffnWidth, which repeats the rounding without the
 * checks. A configuration therefore has to come through decode, or have its vectors filled to
 * numTransformerLayers entries, before a model is made from it.
 */
#include "architectures/openelm.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "architectures/configuration_checks.h"

namespace brevon::architectures {

using loading::Decoder;
using loading::Json;

// Rounds v to the nearest multiple of divisor, with divisor itself as the minimum. For v = 1000
// and divisor 256, trunc(1128 / 256) = 4 gives 1024. The divisor must be positive.
int makeDivisible(float v, int divisor) {
    const float d = static_cast<float>(divisor);
    const float n = std::trunc((v + d / 2.0f) / d);
    float r = std::max(d, n * d);
    // Rounding down may not lose more than a tenth. For v = 370 and divisor 256 the nearest
    // multiple is 256, below 0.9 × 370 = 333, so the result becomes 512.
    if (r < 0.9f * v) r += d;
    return static_cast<int>(r);
}

// Spreads n values evenly from lo to hi, both ends included, then rounds them to two decimals.
// From 0.5 to 4.0 with n = 8 the step is 0.5 and the values run 0.5, 1.0 and so on to 4.0.
std::vector<float> OpenElmConfiguration::multiplierRange(float lo, float hi, int n) {
    std::vector<float> values;
    if (n <= 0) return values;
    if (n == 1) {
        values.push_back(lo);
    } else {
        const float step = (hi - lo) / static_cast<float>(n - 1);
        // The loop ends on the value reached, not on a count, so n entries are not guaranteed: a
        // last value that float rounding pushes just above hi is dropped, and lo equal to hi
        // yields a single entry. Callers must check the size.
        for (int k = 0;; ++k) {
            const float v = std::fma(static_cast<float>(k), step, lo);
            if (v < hi) {
                values.push_back(v);
            } else {
                if (v == hi) values.push_back(v);
                break;
            }
        }
    }
    for (float& v : values) v = std::round(v * 100.0f) / 100.0f;
    return values;
}

namespace {

// makeDivisible of multiplier × modelDim, refused when the product cannot be a width.
int checkedWidth(const Decoder& d, std::string_view key, float multiplier, int modelDim, int divisor) {
    const float v = multiplier * static_cast<float>(modelDim);
    // Half the int range leaves headroom for makeDivisible to round upwards before it converts to
    // int. NaN compares false against both bounds, so isfinite has to catch it.
    const float limit = static_cast<float>(std::numeric_limits<int>::max() / 2);
    if (!std::isfinite(v) || v < 0 || v > limit) {
        d.member(key).dataCorrupted("a layer width of " + std::to_string(v) + " cannot be built");
    }
    return makeDivisible(v, divisor);
}

}  // namespace

OpenElmConfiguration OpenElmConfiguration::decode(const Decoder& d) {
    OpenElmConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    c.headDimensions = d.decode<int>("head_dim");
    c.numTransformerLayers = d.decode<int>("num_transformer_layers");
    c.modelDim = d.decode<int>("model_dim");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.ffnDimDivisor = d.decode<int>("ffn_dim_divisor");

    requireNonNegative(d, "num_transformer_layers", c.numTransformerLayers);
    requirePositive(d, "vocab_size", c.vocabularySize);
    requirePositive(d, "model_dim", c.modelDim);
    requirePositive(d, "head_dim", c.headDimensions);
    requirePositive(d, "ffn_dim_divisor", c.ffnDimDivisor);
    // Tests by division because the product headDimensions * numGqaGroups, used as a divisor
    // below, could itself overflow int.
    if (c.headDimensions > std::numeric_limits<int>::max() / c.numGqaGroups) {
        d.member("head_dim").dataCorrupted("head_dim is too large");
    }
    const int n = c.numTransformerLayers;
    const auto qkv = multiplierRange(c.qkvMultiplier[0], c.qkvMultiplier[1], n);
    c.ffnMultipliers = multiplierRange(0.5f, 4.0f, n);
    // The loop below indexes both vectors up to n, so a length mismatch has to be refused first.
    if (static_cast<int>(qkv.size()) != n || static_cast<int>(c.ffnMultipliers.size()) != n) {
        d.member("num_transformer_layers")
            .dataCorrupted("the per-layer multipliers do not cover all " + std::to_string(n) + " layers");
    }
    // Using head width times group count as divisor makes both divisions exact. If numGqaGroups
    // were 4, with head_dim 64, model_dim 1280 and multiplier 0.5, 640 rounds to 768, giving 12
    // query heads and 3 key/value heads.
    for (int k = 0; k < n; ++k) {
        const int width =
            checkedWidth(d, "model_dim", qkv[static_cast<size_t>(k)], c.modelDim, c.headDimensions * c.numGqaGroups);
        c.numQueryHeads.push_back(width / c.headDimensions);
        c.kvHeads.push_back(c.numQueryHeads.back() / c.numGqaGroups);
        // Called only for its refusal; the width is discarded and ffnWidth computes it again when
        // the layer is built.
        checkedWidth(d, "model_dim", c.ffnMultipliers[static_cast<size_t>(k)], c.modelDim, c.ffnDimDivisor);
    }
    c.ffnWithGlu = d.decode<bool>("ffn_with_glu", true);
    c.normalizeQkProjections = d.decode<bool>("normalize_qk_projections", true);
    c.shareInputOutputLayers = d.decode<bool>("share_input_output_layers", true);
    return c;
}

Json OpenElmConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["head_dim"] = headDimensions;
    j["num_transformer_layers"] = numTransformerLayers;
    j["model_dim"] = modelDim;
    j["vocab_size"] = vocabularySize;
    j["ffn_dim_divisor"] = ffnDimDivisor;
    // decode derives these multipliers from the layer count and does not read this key back.
    j["ffn_multipliers"] = ffnMultipliers;
    j["ffn_with_glu"] = ffnWithGlu;
    j["normalize_qk_projections"] = normalizeQkProjections;
    j["share_input_output_layers"] = shareInputOutputLayers;
    return j;
}

// An index beyond the stored multipliers throws std::out_of_range through at().
int OpenElmConfiguration::ffnWidth(size_t layer) const {
    return makeDivisible(ffnMultipliers.at(layer) * static_cast<float>(modelDim), ffnDimDivisor);
}

namespace {

std::shared_ptr<DecoderInner> openELMInner(const OpenElmConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (size_t i = 0; i < static_cast<size_t>(c.numTransformerLayers); ++i) {
        // The shape is made afresh per layer because the head counts differ, while headDim stays
        // fixed. Attention width thus varies with depth even though each layer takes in and
        // returns modelDim.
        AttentionShape s;
        s.hiddenSize = c.modelDim;
        s.heads = c.numQueryHeads[i];
        s.kvHeads = c.kvHeads[i];
        s.headDim = c.headDimensions;
        s.fusedQKV = true;
        s.outputKey = "out_proj";
        if (c.normalizeQkProjections) s.qkNorm = AttentionShape::QKNorm::perHead;
        s.qkNormEps = c.rmsNormEps;
        s.scale = inverseSqrtScale(s.headDim);
        auto attention = std::make_shared<DenseAttention>(
            s, std::make_shared<tensor::nn::RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, 1.0f));
        auto ffn = std::make_shared<GatedMLP>(c.modelDim, c.ffnWidth(i), false, true,
                                              MLPKeys{.down = "proj_2", .gateUp = "proj_1"});
        layers.push_back(std::make_shared<DecoderBlock>(
            std::move(attention), std::move(ffn), makeRMSNorm(c.modelDim, c.rmsNormEps),
            makeRMSNorm(c.modelDim, c.rmsNormEps),
            BlockKeys{.attention = "attn", .mlp = "ffn", .inputNorm = "attn_norm", .postNorm = "ffn_norm"}));
    }
    return std::make_shared<DecoderInner>(std::make_shared<tensor::nn::Embedding>(c.vocabularySize, c.modelDim),
                                          std::move(layers), makeRMSNorm(c.modelDim, c.rmsNormEps),
                                          InnerKeys{.embedding = "token_embeddings"});
}

}  // namespace

// kvHeads goes to the base class as the per-layer vector from decode, not one repeated number. c
// is moved only after the base class has been built from it.
OpenELMModel::OpenELMModel(OpenElmConfiguration c)
    : DecoderModel(c.vocabularySize, c.kvHeads, c.modelDim, openELMInner(c),
                   HeadOptions{.tied = c.shareInputOutputLayers, .modelKey = "transformer"}),
      configuration_(std::move(c)) {}

}  // namespace brevon::architectures
