#pragma once

// The DeepSeek-V3 decoder and the two pieces other architectures take from it.
//
// The grouped expert router (shared with GLM-4-MoE-Lite, GLM-4-MoE, Bailing-MoE, AfMoE, MiMo-V2-Flash):
// experts are scored (sigmoid or softmax), a learned correction bias is added for the choice, the experts
// are split into equal groups of which only the best compete, and the k best experts are taken. The
// architectures differ only in the points of `GroupedRouterOptions`; each has one preset function that
// sets them from its configuration values.
//
// Multi-head latent attention (shared with GLM-4-MoE-Lite): queries pass a low-rank bottleneck, keys and
// values are expanded per head from one compressed vector per token plus one shared rotary key part, and
// only a narrow slice of every head rotates. The compressed variant never expands: the per-head key map
// is folded into the queries ("embed_q") and the value map applied after the attention ("unembed_out"),
// so the cache holds one head of compressed vectors.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "architectures/dense_decoder.h"
#include "architectures/moe.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"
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

// ---- Multi-head latent attention ----

using RopeScalingMap = std::map<std::string, loading::StringOrNumber>;

// d^(−1/2), times m² with m = 0.1 · mscale_all_dim · ln(factor) + 1 when "rope_scaling" has a numeric,
// non-zero "mscale_all_dim" and a numeric "factor" above 1.
float latentAttentionScale(int headDim, const std::optional<RopeScalingMap>& ropeScaling);

// A per-head linear map: "weight" [heads, out, in]; x [..., heads, T, in] → [..., heads, T, out]. The
// loader's quantization pass turns it into a QuantizedMultiLinear.
class MultiLinear : public tensor::nn::Module, public tensor::nn::Quantizable {
public:
    MultiLinear(int inputDims, int outputDims, int numHeads);
    MultiLinear(int inputDims, int outputDims, int numHeads, Array weight);
    virtual Array operator()(const Array& x) const;
    std::shared_ptr<tensor::nn::Module> toQuantized(int groupSize, int bits, tensor::nn::QuantMode mode) const override;

    int inputDims;
    int outputDims;
    int numHeads;
    Array weight;
};

// "weight" packed [heads, out, in·bits/32], "scales" and (affine) "biases". Built frozen.
class QuantizedMultiLinear : public MultiLinear, public tensor::nn::Quantized {
public:
    QuantizedMultiLinear(const MultiLinear& layer, int groupSize, int bits, tensor::nn::QuantMode mode);
    Array operator()(const Array& x) const override;
    std::shared_ptr<tensor::nn::Module> toQuantized(int groupSize, int bits, tensor::nn::QuantMode mode) const override;
    int groupSize() const override { return groupSize_; }
    int bits() const override { return bits_; }
    tensor::nn::QuantMode mode() const override { return mode_; }

    Array scales;
    std::optional<Array> biases;

private:
    QuantizedMultiLinear(const MultiLinear& layer, std::tuple<Array, Array, std::optional<Array>> parts, int groupSize,
                         int bits, tensor::nn::QuantMode mode);
    int groupSize_;
    int bits_;
    tensor::nn::QuantMode mode_;
};

struct LatentAttentionShape {
    int hiddenSize = 0;
    int heads = 0;                 // n
    std::optional<int> qLoraRank;  // q; absent: a full-rank "q_proj"
    int kvLoraRank = 0;            // c
    int ropeDim = 0;               // r
    int nopeDim = 0;               // p
    int valueDim = 0;              // v
    bool bias = false;             // on "q_a_proj", "kv_a_proj_with_mqa" and "o_proj"
    float latentNormEps = 1e-5f;   // "q_a_layernorm" and "kv_a_layernorm"
    float scale = 0;
    // Per-head "kv_b_proj" expanded into full keys and values (cached n heads of p + r and v), or the
    // compressed form with "embed_q"/"unembed_out" (cached one head of c + r and c).
    bool compressed = false;
    // The model type a quantized key/value cache is refused under (the cache is updated here).
    std::string modelType;
};

class LatentAttention : public tensor::nn::Module {
public:
    LatentAttention(LatentAttentionShape shape, std::shared_ptr<tensor::nn::OffsetLayer> rope);
    // x [B, L, H] → [B, L, H]; the new keys and values go through the cache's plain update.
    Array operator()(const Array& x, const AttentionMaskMode& mask, const std::shared_ptr<KVCache>& cache) const;

    LatentAttentionShape shape;
    std::shared_ptr<tensor::nn::UnaryLayer> qProj;           // "q_proj" (no bottleneck)
    std::shared_ptr<tensor::nn::UnaryLayer> qAProj;          // "q_a_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> qALayerNorm;     // "q_a_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> qBProj;          // "q_b_proj"
    std::shared_ptr<tensor::nn::UnaryLayer> kvAProjWithMqa;  // "kv_a_proj_with_mqa"
    std::shared_ptr<tensor::nn::UnaryLayer> kvALayerNorm;    // "kv_a_layernorm"
    std::shared_ptr<tensor::nn::UnaryLayer> kvBProj;         // "kv_b_proj" (expanded form)
    std::shared_ptr<MultiLinear> embedQ;                     // "embed_q" (compressed form)
    std::shared_ptr<MultiLinear> unembedOut;                 // "unembed_out" (compressed form)
    std::shared_ptr<tensor::nn::UnaryLayer> oProj;           // "o_proj"
    std::shared_ptr<tensor::nn::OffsetLayer> rope;
};

// Pre-norm layer around a latent attention: h = x + self_attn(input_layernorm(x)); out = h +
// mlp(post_attention_layernorm(h)).
class LatentDecoderLayer : public DecoderLayer {
public:
    LatentDecoderLayer(std::shared_ptr<LatentAttention> attention, std::shared_ptr<tensor::nn::UnaryLayer> mlp,
                       int hiddenSize, float normEps);
    Array operator()(const Array& x, const AttentionMaskMode& mask,
                     const std::shared_ptr<KVCache>& cache) const override;

    std::shared_ptr<LatentAttention> attention;
    std::shared_ptr<tensor::nn::UnaryLayer> mlp;
    std::shared_ptr<tensor::nn::UnaryLayer> inputLayerNorm;
    std::shared_ptr<tensor::nn::UnaryLayer> postAttentionLayerNorm;
};

// Layer i is a mixture-of-experts layer when experts are configured, i ≥ firstKDense and i is a multiple
// of the frequency (tested in that order).
bool isLatentMoELayer(int layer, bool hasExperts, int firstKDense, int frequency);

// ---- DeepSeek-V3 ----

struct DeepseekV3Configuration {
    int vocabularySize = 0;                     // "vocab_size"
    int hiddenSize = 0;                         // "hidden_size"
    int intermediateSize = 0;                   // "intermediate_size"
    int moeIntermediateSize = 0;                // "moe_intermediate_size"
    int hiddenLayers = 0;                       // "num_hidden_layers"
    int attentionHeads = 0;                     // "num_attention_heads"
    int kvHeads = 0;                            // "num_key_value_heads"
    std::optional<int> nSharedExperts;          // "n_shared_experts"
    std::optional<int> nRoutedExperts;          // "n_routed_experts"
    float routedScalingFactor = 0;              // "routed_scaling_factor"
    int kvLoraRank = 0;                         // "kv_lora_rank"
    int qLoraRank = 0;                          // "q_lora_rank"
    int qkRopeHeadDim = 0;                      // "qk_rope_head_dim"
    int vHeadDim = 0;                           // "v_head_dim"
    int qkNopeHeadDim = 0;                      // "qk_nope_head_dim"
    bool normTopkProb = false;                  // "norm_topk_prob"
    std::optional<int> nGroup;                  // "n_group"
    std::optional<int> topkGroup;               // "topk_group"
    std::optional<int> numExpertsPerTok;        // "num_experts_per_tok"
    int moeLayerFreq = 0;                       // "moe_layer_freq"
    int firstKDenseReplace = 0;                 // "first_k_dense_replace"
    int maxPositionEmbeddings = 0;              // "max_position_embeddings"
    float rmsNormEps = 0;                       // "rms_norm_eps"
    float ropeTheta = 0;                        // "rope_theta"
    std::optional<RopeScalingMap> ropeScaling;  // "rope_scaling"
    bool attentionBias = false;                 // "attention_bias"

    // Also refuses sizes the model cannot be built from, a "moe_layer_freq" below 1 when a layer reaches
    // "first_k_dense_replace" with experts configured, and the router limits when such layers exist.
    static DeepseekV3Configuration decode(const loading::Decoder& decoder);
    // The 26 keys, the six optional ones only when present.
    loading::Json toJson() const;

    bool isMoELayer(int layer) const;
    bool hasMoELayers() const;
    GroupedRouterOptions routerOptions() const;
};

class DeepseekV3Model : public DecoderModel {
public:
    explicit DeepseekV3Model(DeepseekV3Configuration configuration);
    const DeepseekV3Configuration& configuration() const { return configuration_; }

    using runtime::LanguageModel::sanitize;
    // Block-dequantizes "<w>.weight" by "<w>.weight_scale_inv", stacks per-expert weights, scales and
    // biases into "mlp.switch_mlp", and drops every key beginning with "model.layers.61" (a plain prefix)
    // or containing "rotary_emb.inv_freq".
    runtime::WeightMap sanitize(runtime::WeightMap weights) const override;

private:
    DeepseekV3Configuration configuration_;
};

}  // namespace brevon::architectures
