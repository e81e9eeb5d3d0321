/*
 * Builds a latent-attention mixture-of-experts decoder from a configuration and converts
 * checkpoint weights to its layout. Configuration and layer building lean on helpers that take the
 * whole configuration, so the largest piece of work here is sanitize. It cuts each fused key/value
 * matrix into one map for the queries and one for the attention output, undoing and redoing
 * quantization where the matrix is stored packed. The layer builder asks for the compressed
 * attention form, which uses those two maps, so the builder and sanitize have to change together.
 */
#include "architectures/glm4_moe_lite.h"

#include <utility>
#include <vector>

#include "architectures/configuration_checks.h"
#include "architectures/grouped_moe_fields.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;

GLM4MoELiteConfiguration GLM4MoELiteConfiguration::decode(const Decoder& d) {
    GLM4MoELiteConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    decodeLatentDecoderFields(d, c);
    decodeGroupedExpertFields(d, c);
    c.topkMethod = d.decode<std::string>("topk_method", "noaux_tc");
    c.scoringFunc = d.decode<std::string>("scoring_func", "sigmoid");
    c.moeLayerFreq = d.decode<int>("moe_layer_freq", 1);
    c.ropeTraditional = d.decode<bool>("rope_traditional", true);
    c.attentionDropout = d.decode<float>("attention_dropout", 0.0f);
    c.partialRotaryFactor = d.decode<float>("partial_rotary_factor");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    // An absent count means 1, so by default sanitize drops one layer past the last.
    c.numNextnPredictLayers = d.decode<int>("num_nextn_predict_layers", 1);

    requireLatentDecoderSizes(d, c);
    // This width is the row at which sanitize cuts each head's matrix; zero would leave the key
    // part with no rows.
    requirePositive(d, "qk_nope_head_dim", c.qkNopeHeadDim);
    // Zero is allowed and makes the dropping loop in sanitize do nothing.
    requireNonNegative(d, "num_nextn_predict_layers", c.numNextnPredictLayers);
    if (c.hasMoELayers()) {
        requireNoAuxExpertSettings(d, c);
    }
    return c;
}

bool GLM4MoELiteConfiguration::isMoELayer(int layer) const {
    return isLatentMoELayer(layer, nRoutedExperts.has_value(), firstKDenseReplace, moeLayerFreq);
}

bool GLM4MoELiteConfiguration::hasMoELayers() const { return anyMoELayer(*this); }

GroupedRouterOptions GLM4MoELiteConfiguration::routerOptions() const {
    return glm4MoELiteRouterOptions(groupedRouterSettings(*this));
}

namespace {

std::vector<std::shared_ptr<DecoderLayer>> glm4MoELiteLayers(const GLM4MoELiteConfiguration& c) {
    LatentAttentionShape a;
    a.latentNormEps = c.rmsNormEps;
    a.compressed = true;
    a.modelType = "glm4_moe_lite";
    return latentMoELayers(c, a, c.ropeTraditional);
}

// Removes the entry, so the fused key does not survive beside the new ones. The key must be
// present, because a missing one yields an empty node whose mapped() may not be called; callers
// test with contains first.
Array take(runtime::WeightMap& weights, const std::string& key) {
    auto node = weights.extract(key);
    return std::move(node.mapped());
}

// A shape of 128 by 64 becomes "[128, 64]", and a scalar's empty shape becomes "[]".
std::string shapeText(const tensor::Shape& shape) {
    std::string out = "[";
    for (size_t i = 0; i < shape.size(); ++i) out += (i ? ", " : "") + std::to_string(shape[i]);
    return out + "]";
}

}  // namespace

// The head is built untied whatever tie_word_embeddings says. The configuration is moved only
// after the base has been built from it.
GLM4MoELiteModel::GLM4MoELiteModel(GLM4MoELiteConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   std::make_shared<DecoderInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                  glm4MoELiteLayers(c), makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
                   HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

runtime::WeightMap GLM4MoELiteModel::sanitize(runtime::WeightMap weights) const {
    const GLM4MoELiteConfiguration& c = configuration_;
    const int n = c.attentionHeads;
    const int kv = c.kvLoraRank;
    const int p = c.qkNopeHeadDim;
    const int v = c.vHeadDim;
    for (int l = 0; l < c.hiddenLayers; ++l) {
        const std::string prefix = "model.layers." + std::to_string(l);
        // Stands before the early continue below, so a layer whose attention is already split
        // still gets its experts stacked.
        if (c.nRoutedExperts) {
            weights = stackExperts(std::move(weights), prefix + ".mlp", *c.nRoutedExperts,
                                   {{"gate_proj", "gate_proj"}, {"down_proj", "down_proj"}, {"up_proj", "up_proj"}});
        }
        const std::string q = prefix + ".self_attn";
        const std::string weightKey = q + ".kv_b_proj.weight";
        if (!weights.contains(weightKey)) continue;
        // The scales key marks a quantized matrix. The answer is kept because the entry leaves the
        // map below, yet the storing loop needs it again.
        const bool quantized = weights.contains(q + ".kv_b_proj.scales");
        Array w = take(weights, weightKey);
        if (w.ndim() != 2) {
            throw Error(ErrorKind::corruptData,
                        "\"" + weightKey + "\" has shape " + shapeText(w.shape()) + ", expected two axes");
        }
        int bits = 0;
        int groupSize = 0;
        if (quantized) {
            const std::string scalesKey = q + ".kv_b_proj.scales";
            const std::string biasesKey = q + ".kv_b_proj.biases";
            if (!weights.contains(biasesKey)) {
                throw Error(ErrorKind::corruptData,
                            "the checkpoint lacks \"" + biasesKey + "\" beside \"" + scalesKey + "\"");
            }
            const Array scales = take(weights, scalesKey);
            const Array biases = take(weights, biasesKey);
            // Quantized values are packed into 32-bit words, so the widths reveal the settings.
            // With kv_lora_rank 512, 64 words and 8 scale groups, bits are 64 * 32 / 512 = 4 and
            // the group size is 512 / 8 = 64. A scalar scales array counts as 0 groups, and
            // testing groups < 1 before the remainder avoids dividing by zero.
            const int packed = w.shape(-1);
            const int groups = scales.ndim() >= 1 ? scales.shape(-1) : 0;
            if (packed * 32 % kv != 0 || groups < 1 || kv % groups != 0) {
                throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" (packed width " + std::to_string(packed) +
                                                        ", " + std::to_string(groups) +
                                                        " scale groups) gives no whole bit count or group size for "
                                                        "kv_lora_rank " +
                                                        std::to_string(kv));
            }
            bits = packed * 32 / kv;
            groupSize = kv / groups;
            // Whole numbers may still not suit the arrays, so a failure is reported again as
            // corrupt data with the key and the derived settings.
            try {
                w = tensor::dequantize(w, scales, biases, groupSize, bits, tensor::QuantMode::affine);
            } catch (const Error& e) {
                throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" cannot be dequantized with " +
                                                        std::to_string(bits) + " bits and group size " +
                                                        std::to_string(groupSize) + ": " + e.what());
            }
        }
        // Tested only now because a packed matrix shows its true width after dequantization. With
        // 20 heads, p 192 and v 256 it must have 20 * 448 = 8960 rows.
        if (w.shape(0) != n * (p + v) || w.shape(1) != kv) {
            throw Error(ErrorKind::corruptData, "\"" + weightKey + "\" has shape " + shapeText(w.shape()) +
                                                    ", expected [" + std::to_string(n * (p + v)) + ", " +
                                                    std::to_string(kv) + "]");
        }
        // Each head owns p + v neighbouring rows, the first p for keys and the next v for values.
        w = tensor::reshape(w, {n, p + v, kv});
        // The key part is transposed because it moves to the query side: the product of q with K·c
        // equals that of Kᵀ·q with c, so queries can meet the compressed vectors directly. The
        // value part still maps compressed vectors to values and keeps its orientation.
        const Array wk = tensor::contiguous(tensor::swapaxes(tensor::slice(w, {0, 0, 0}, {n, p, kv}), -1, -2));
        const Array wv = tensor::contiguous(tensor::slice(w, {0, p, 0}, {n, p + v, kv}));
        const std::vector<std::pair<std::string, Array>> maps = {{q + ".embed_q", wk}, {q + ".unembed_out", wv}};
        for (const auto& [stem, value] : maps) {
            if (!quantized) {
                weights.insert_or_assign(stem + ".weight", value);
                continue;
            }
            // Groups run along the last axis, which for embed_q is now p instead of kv, so the old
            // scales cannot be reused and are computed afresh.
            auto [packedWeight, scales, biases] = tensor::quantize(value, groupSize, bits, tensor::QuantMode::affine);
            weights.insert_or_assign(stem + ".weight", packedWeight);
            weights.insert_or_assign(stem + ".scales", scales);
            if (biases) {
                weights.insert_or_assign(stem + ".biases", *biases);
            } else {
                // Removes an entry already under this name, which would not belong to the new
                // weight.
                weights.erase(stem + ".biases");
            }
        }
    }
    // With 47 layers and one predictor this drops "model.layers.47". Built layers have smaller
    // numbers and cannot begin with those digits.
    for (int j = 0; j < c.numNextnPredictLayers; ++j) {
        weights = dropKeysWithPrefix(std::move(weights), "model.layers." + std::to_string(c.hiddenLayers + j));
    }
    return weights;
}

}  // namespace brevon::architectures
