/*
 * Runs a decoder whose layers mix Mamba2 state-space mixers with attention, as the layer_types
 * list dictates. After the mixer, each layer applies either a plain gated MLP or the sum of a
 * routed expert mixture and a shared MLP, a choice made once for the whole model by useMoE. decode
 * settles which optional settings must be present, and the layer constructors then dereference
 * them without testing. That same list sets the layer count, the per-layer head counts and the
 * cache kinds, so the three line up by index. Checkpoint weights pass through sanitize, which
 * renames and splits fused tensors to fit the module names registered here.
 */
#include "architectures/granite_moe_hybrid.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/hybrid.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;

// ---- Configuration ----

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const Decoder& d) {
    // All keys are read first and the checks that span several keys follow, since which of them
    // matter depends on the layer kinds and on useMoE.
    GraniteMoeHybridConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "granitemoehybrid");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.attentionBias = d.decode<bool>("attention_bias");
    c.embeddingMultiplier = d.decode<float>("embedding_multiplier");
    c.attentionMultiplier = d.decode<float>("attention_multiplier");
    c.logitsScaling = d.decode<float>("logits_scaling");
    c.residualMultiplier = d.decode<float>("residual_multiplier");
    // The length of this list decides how many layers are built; num_hidden_layers only bounds the
    // loops in sanitize.
    c.layerTypes = d.decode<std::vector<std::string>>("layer_types");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.ropeTheta = d.decode<float>("rope_theta");
    c.numLocalExperts = d.decodeIfPresent<int>("num_local_experts");
    c.numExpertsPerToken = d.decodeIfPresent<int>("num_experts_per_tok");
    c.sharedIntermediateSize = d.decodeIfPresent<int>("shared_intermediate_size");
    c.mambaHeads = d.decodeIfPresent<int>("mamba_n_heads");
    c.mambaHeadDim = d.decodeIfPresent<int>("mamba_d_head");
    c.mambaProjBias = d.decodeIfPresent<bool>("mamba_proj_bias");
    c.mambaStateDim = d.decodeIfPresent<int>("mamba_d_state");
    c.mambaConvKernel = d.decodeIfPresent<int>("mamba_d_conv");
    c.mambaGroups = d.decodeIfPresent<int>("mamba_n_groups");
    c.mambaConvBias = d.decodeIfPresent<bool>("mamba_conv_bias");
    c.mlpBias = d.decode<bool>("mlp_bias", false);
    c.positionEmbeddingType = d.decode<std::string>("position_embedding_type", "rope");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", true);
    c.timeStepLimitValue = d.decodeIfPresent<std::vector<float>>("time_step_limit");

    requirePositive(d, "vocab_size", c.vocabularySize);
    requirePositive(d, "hidden_size", c.hiddenSize);
    // These flags limit the size checks to the layer kinds that occur, so a pure Mamba
    // configuration may carry zero attention heads.
    bool anyMamba = false, anyAttention = false;
    for (const std::string& type : c.layerTypes) {
        // Unknown names are refused before the flag is set, because the conditional below counts
        // anything other than "mamba" as attention.
        if (type != "mamba" && type != "attention")
            d.member("layer_types").dataCorrupted("Unknown layer type: " + type);
        (type == "mamba" ? anyMamba : anyAttention) = true;
    }
    if (anyMamba) {
        // The two bias flags are not demanded here, since mamba2Shape falls back to false for
        // them. Presence is tested before the checks below dereference the values.
        if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups)
            d.dataCorrupted("GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
        requirePositive(d, "mamba_n_heads", *c.mambaHeads);
        requirePositive(d, "mamba_d_head", *c.mambaHeadDim);
        requirePositive(d, "mamba_d_state", *c.mambaStateDim);
        requirePositive(d, "mamba_d_conv", *c.mambaConvKernel);
        requirePositive(d, "mamba_n_groups", *c.mambaGroups);
        // Must come after the positive check on the groups, or the remainder could divide by zero.
        // 12 heads in 4 groups pass; 12 in 5 leave 2 over and are refused.
        if (*c.mambaHeads % *c.mambaGroups != 0)
            d.member("mamba_n_groups")
                .dataCorrupted("mamba_n_groups (" + std::to_string(*c.mambaGroups) + ") must divide mamba_n_heads (" +
                               std::to_string(*c.mambaHeads) + ")");
    }
    if (anyAttention) {
        requirePositive(d, "num_attention_heads", c.attentionHeads);
        requirePositive(d, "num_key_value_heads", c.kvHeads);
        requireGroupedHeads(d, c.attentionHeads, c.kvHeads);
        // Integer division yields a head size of 0 when there are more heads than hidden units,
        // for example 8 / 16. The head count is already known to be positive at this point.
        if (c.hiddenSize / c.attentionHeads < 1)
            d.member("num_attention_heads").dataCorrupted("num_attention_heads exceeds hidden_size");
    }
    // Without layers no feed-forward block is built, so its sizes do not matter.
    if (!c.layerTypes.empty()) {
        if (c.useMoE()) {
            // The layer constructor dereferences both optionals whenever useMoE holds, so a
            // missing one has to be caught here.
            if (!c.numExpertsPerToken)
                d.dataCorrupted("GraniteMoeHybridMoE requires MoE parameters in the configuration");
            if (!c.sharedIntermediateSize)
                d.dataCorrupted("GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
            requireExpertCounts(d, "num_local_experts", *c.numLocalExperts, "num_experts_per_tok",
                                *c.numExpertsPerToken);
            requirePositive(d, "shared_intermediate_size", *c.sharedIntermediateSize);
        }
        // Needed in both cases: it is the hidden width of each expert with MoE and of the plain
        // MLP without.
        requirePositive(d, "intermediate_size", c.intermediateSize);
    }
    return c;
}

Json GraniteMoeHybridConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabularySize;
    j["hidden_size"] = hiddenSize;
    j["intermediate_size"] = intermediateSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["attention_bias"] = attentionBias;
    j["embedding_multiplier"] = embeddingMultiplier;
    j["attention_multiplier"] = attentionMultiplier;
    j["logits_scaling"] = logitsScaling;
    j["residual_multiplier"] = residualMultiplier;
    j["layer_types"] = layerTypes;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_theta"] = ropeTheta;
    // An unset value leaves its key out instead of writing null, so that decode finds it absent
    // again.
    const auto optional = [&](const char* key, const auto& value) {
        if (value) j[key] = *value;
    };
    optional("num_local_experts", numLocalExperts);
    optional("num_experts_per_tok", numExpertsPerToken);
    optional("shared_intermediate_size", sharedIntermediateSize);
    optional("mamba_n_heads", mambaHeads);
    optional("mamba_d_head", mambaHeadDim);
    optional("mamba_proj_bias", mambaProjBias);
    optional("mamba_d_state", mambaStateDim);
    optional("mamba_d_conv", mambaConvKernel);
    optional("mamba_n_groups", mambaGroups);
    optional("mamba_conv_bias", mambaConvBias);
    j["mlp_bias"] = mlpBias;
    j["position_embedding_type"] = positionEmbeddingType;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    optional("time_step_limit", timeStepLimitValue);
    return j;
}

// Takes the first and last entries as the lower and upper limit. [0.01, 0.5, 10] gives 0.01 and
// 10, a single entry serves as both, and a missing or empty list gives 0.001 and 100.
TimeStepLimit GraniteMoeHybridConfiguration::timeStepLimit() const {
    if (!timeStepLimitValue || timeStepLimitValue->empty()) return {0.001f, 100.0f};
    return {timeStepLimitValue->front(), timeStepLimitValue->back()};
}

// decode guarantees the five sizes once a Mamba layer occurs, so their fallbacks only matter for a
// configuration without such layers or one filled in by hand. The mixer shares the epsilon of the
// RMS norms, and its norm mode is fixed here, not configured.
Mamba2Shape GraniteMoeHybridConfiguration::mamba2Shape() const {
    Mamba2Shape s;
    s.hiddenSize = hiddenSize;
    s.heads = mambaHeads.value_or(0);
    s.headDim = mambaHeadDim.value_or(0);
    s.groups = mambaGroups.value_or(1);
    s.stateSize = mambaStateDim.value_or(0);
    s.convKernel = mambaConvKernel.value_or(1);
    s.inProjBias = s.outProjBias = mambaProjBias.value_or(false);
    s.convBias = mambaConvBias.value_or(false);
    s.eps = rmsNormEps;
    s.timeStepLimit = timeStepLimit();
    s.norm = Mamba2Norm::gateThenNorm;
    s.normGroupSize = 0;
    return s;
}

// ---- Feed-forward blocks ----

GraniteMoeHybridTopKGating::GraniteMoeHybridTopKGating(int hiddenSize, int experts, int k)
    : numExperts(experts), topK(k), layer(std::make_shared<nn::Linear>(hiddenSize, experts, false)) {
    // The registered name becomes part of the weight key, here "router.layer" within the expert
    // block.
    registerModule("layer", layer);
}

// One logit per expert goes in; the indices and weights that come back belong together and are
// both used by GraniteMoeHybridMoE.
Routing GraniteMoeHybridTopKGating::operator()(const Array& x) const {
    return routeTopLogitsSoftmax((*layer)(x), topK);
}

GraniteMoeHybridMoE::GraniteMoeHybridMoE(int hiddenSize, int intermediateSize, int experts, int k)
    : switchMLP(std::make_shared<runtime::SwitchGLU>(hiddenSize, intermediateSize, experts,
                                                     [](const Array& a) { return t::silu(a); })),
      router(std::make_shared<GraniteMoeHybridTopKGating>(hiddenSize, experts, k)) {
    // sanitize writes its split expert tensors under "switch_mlp", so the two names have to change
    // together.
    registerModule("switch_mlp", switchMLP);
    registerModule("router", router);
}

// The indices select which experts run on each token and the weights of the same routing blend
// their outputs, so both must come from one router call.
Array GraniteMoeHybridMoE::operator()(const Array& x) const {
    const Routing r = (*router)(x);
    return mixExperts((*switchMLP)(x, r.indices), r.weights);
}

// The input projection is twice as wide because its output is cut into a gate and a value half: a
// shared size of 1024 gives 2048 outputs, while the output projection takes 1024.
GraniteMoeHybridSharedMLP::GraniteMoeHybridSharedMLP(int hiddenSize, int sharedSize)
    : inputLinear(std::make_shared<nn::Linear>(hiddenSize, 2 * sharedSize, false)),
      outputLinear(std::make_shared<nn::Linear>(sharedSize, hiddenSize, false)) {
    registerModule("input_linear", inputLinear);
    registerModule("output_linear", outputLinear);
}

// The first half passes through SiLU and gates the second. sanitize relies on the same order when
// it turns such a tensor into gate_proj and up_proj.
Array GraniteMoeHybridSharedMLP::operator()(const Array& x) const {
    const auto halves = t::split((*inputLinear)(x), 2, -1);
    return (*outputLinear)(t::silu(halves[0]) * halves[1]);
}

// ---- Layer ----

GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, size_t index)
    : isMamba(c.isMambaLayer(index)),
      residualMultiplier(c.residualMultiplier),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      postAttentionLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
    // Exactly one of mamba and selfAttention is created, and the forward pass picks its branch by
    // testing the mamba pointer.
    if (isMamba) {
        mamba = std::make_shared<Mamba2Mixer>(c.mamba2Shape());
    } else {
        AttentionShape a;
        a.hiddenSize = c.hiddenSize;
        a.heads = c.attentionHeads;
        a.kvHeads = c.kvHeads;
        // decode has made sure this is at least 1 when an attention layer exists.
        a.headDim = c.hiddenSize / c.attentionHeads;
        a.queryBias = a.keyBias = a.valueBias = a.outputBias = c.attentionBias;
        a.scale = c.attentionMultiplier;
        std::shared_ptr<nn::OffsetLayer> rope;
        // Only the exact string "nope" leaves the rope null; any other value gets rotary
        // positions, without scaling settings.
        if (c.positionEmbeddingType != "nope")
            rope = runtime::initializeRope(a.headDim, c.ropeTheta, false, std::nullopt, c.maxPositionEmbeddings);
        selfAttention = std::make_shared<DenseAttention>(a, rope);
    }
    registerModule("self_attn", selfAttention);
    registerModule("mamba", mamba);
    // The second exclusive choice: either both MoE parts exist or only the plain mlp, which the
    // forward pass tests for.
    if (c.useMoE()) {
        blockSparseMoE = std::make_shared<GraniteMoeHybridMoE>(c.hiddenSize, c.intermediateSize, *c.numLocalExperts,
                                                               *c.numExpertsPerToken);
        sharedMLP = std::make_shared<GraniteMoeHybridSharedMLP>(c.hiddenSize, *c.sharedIntermediateSize);
    } else {
        mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias);
    }
    registerModule("block_sparse_moe", blockSparseMoE);
    registerModule("shared_mlp", sharedMLP);
    registerModule("mlp", mlp);
}

// Pre-norm layer: each branch reads a normalised input, and its output is scaled before being
// added to the unnormalised stream. With a residual multiplier of 0.5, a stream value of 3 and a
// branch output of 2 give 4.
Array GraniteMoeHybridLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                        const std::shared_ptr<KVCache>& cache) const {
    const Array h = (*inputLayerNorm)(x);
    // The mixer gets no mask. The cast yields null both for a missing cache and for one of another
    // kind, so the cache list must hold a MambaCache at the Mamba positions for state to carry
    // over.
    const Array r = mamba ? (*mamba)(h, std::nullopt, dynamic_cast<runtime::MambaCache*>(cache.get()))
                          : (*selfAttention)(h, mask, cache);
    const Array x1 = x + r * Array(residualMultiplier);
    const Array h2 = (*postAttentionLayerNorm)(x1);
    // Experts and shared MLP read the same normalised input, and their sum is scaled once by the
    // residual multiplier.
    const Array f = mlp ? (*mlp)(h2) : (*blockSparseMoE)(h2) + (*sharedMLP)(h2);
    return x1 + f * Array(residualMultiplier);
}

// ---- Model ----

namespace {

std::vector<std::shared_ptr<DecoderLayer>> graniteLayers(const GraniteMoeHybridConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (size_t i = 0; i < c.layerTypes.size(); ++i) {
        // Repeats the test in decode because a configuration can also be filled in without it, and
        // a layer handles just these two kinds.
        if (c.layerTypes[i] != "mamba" && c.layerTypes[i] != "attention")
            throw brevon::Error(brevon::ErrorKind::invalidInput, "Unknown layer type: " + c.layerTypes[i]);
        layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, i));
    }
    return layers;
}

// Mamba layers hold no keys or values and count as 0, which keeps one entry per layer: mamba,
// attention, mamba with 4 key-value heads gives 0, 4, 0.
std::vector<int> graniteKVHeads(const GraniteMoeHybridConfiguration& c) {
    std::vector<int> heads;
    for (const std::string& type : c.layerTypes) heads.push_back(type == "attention" ? c.kvHeads : 0);
    return heads;
}

// An empty result means the kind does not occur, which an index of 0 could not express.
std::optional<size_t> firstOf(const std::vector<std::string>& types, const std::string& kind) {
    for (size_t i = 0; i < types.size(); ++i)
        if (types[i] == kind) return i;
    return std::nullopt;
}

}  // namespace

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize), graniteLayers(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{}, c.embeddingMultiplier),
      firstAttentionIndex(firstOf(c.layerTypes, "attention")),
      firstMambaIndex(firstOf(c.layerTypes, "mamba")) {}

Array GraniteMoeHybridModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // Comes first because the loop below indexes the cache list without a bounds test.
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // One mask serves all attention layers, since they advance over the same tokens. It is taken
    // from the first attention layer's cache, not from slot 0, which may belong to a Mamba layer:
    // for mamba, mamba, attention that is slot 2.
    const AttentionMaskMode mask = runtime::createAttentionMask(h, cacheAt(cache, firstAttentionIndex));
    // An empty list means running without caches, so each layer then gets null.
    for (size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
    return (*norm)(h);
}

// The base arguments read `c` several times, which is sound because the base is initialised before
// the member that moves from it.
GraniteMoeHybridModel::GraniteMoeHybridModel(GraniteMoeHybridConfiguration c)
    : DecoderModel(c.vocabularySize, graniteKVHeads(c), c.hiddenSize, std::make_shared<GraniteMoeHybridModelInner>(c),
                   HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

Array GraniteMoeHybridModel::head(const Array& h) const {
    // Dividing by a scaling above 1 flattens the distribution without changing the order of the
    // logits: 12 and 6 become 2 and 1 with a scaling of 6.
    return DecoderModel::head(h) / Array(configuration_.logitsScaling);
}

// Passes one flag per layer_types entry, true for Mamba, so the resulting caches follow the order
// of the layers. The generation parameters are ignored.
KVCacheList GraniteMoeHybridModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> mixer;
    for (size_t i = 0; i < configuration_.layerTypes.size(); ++i) mixer.push_back(configuration_.isMambaLayer(i));
    return hybridCacheList(mixer);
}

namespace {

// The two halves of `fused` along `axis` (an odd extent cannot be halved: refused naming the key).
std::pair<Array, Array> halves(const Array& fused, int axis, const std::string& key) {
    // A tensor without the requested axis counts as extent 0 and is refused like an odd one.
    // Extent 6 splits into 3 and 3, while 5 throws.
    const int extent = fused.ndim() > axis ? fused.shape(axis) : 0;
    if (extent % 2 != 0 || extent == 0)
        throw brevon::Error(brevon::ErrorKind::corruptData, key + " has shape " + t::shapeToString(fused.shape()) +
                                                                ", which cannot be halved along axis " +
                                                                std::to_string(axis));
    const auto parts = t::split(fused, 2, axis);
    return {parts[0], parts[1]};
}

}  // namespace

// Drops the tied head where it applies, adjusts the convolution kernels, then rewrites fused
// feed-forward tensors. At most one of the two rewrites runs, depending on useMoE. Each is
// triggered by a fused key in layer 0, so a map that already uses the split names skips both.
runtime::WeightMap GraniteMoeHybridModel::sanitize(runtime::WeightMap weights) const {
    const GraniteMoeHybridConfiguration& c = configuration_;
    weights = dropTiedHead(std::move(weights), c.tieWordEmbeddings);
    weights = moveConvKernelAxis(std::move(weights), "conv1d.weight");
    // Renames one entry by taking its node out of the map. A missing source is no error, and an
    // entry already stored under the target name is replaced.
    const auto move = [&](const std::string& from, const std::string& to) {
        auto node = weights.extract(from);
        if (node) weights.insert_or_assign(to, std::move(node.mapped()));
    };
    // Without MoE the layers hold a plain gated MLP, so the checkpoint's shared_mlp tensors have
    // to become mlp.gate_proj, up_proj and down_proj. With MoE they keep their names, because
    // GraniteMoeHybridSharedMLP uses the fused form itself.
    if (!c.useMoE() && weights.count("model.layers.0.shared_mlp.input_linear.weight")) {
        for (int j = 0; j < c.hiddenLayers; ++j) {
            const std::string p = "model.layers." + std::to_string(j);
            const std::string input = p + ".shared_mlp.input_linear.weight";
            const auto it = weights.find(input);
            // Layers that lack the fused tensor are skipped, not treated as an error.
            if (it == weights.end()) continue;
            // Linear weights are stored as [outputs, inputs], so the outputs are halved along axis
            // 0: [4096, 1024] becomes two tensors of [2048, 1024], gate first.
            auto [gate, up] = halves(it->second, 0, input);
            // The entry may go only after halves has read it, since erasing invalidates the
            // iterator.
            weights.erase(it);
            weights.insert_or_assign(p + ".mlp.gate_proj.weight", gate);
            weights.insert_or_assign(p + ".mlp.up_proj.weight", up);
            move(p + ".shared_mlp.output_linear.weight", p + ".mlp.down_proj.weight");
        }
    }
    if (c.useMoE() && weights.count("model.layers.0.block_sparse_moe.input_linear.weight")) {
        for (int j = 0; j < c.hiddenLayers; ++j) {
            const std::string p = "model.layers." + std::to_string(j) + ".block_sparse_moe";
            const std::string input = p + ".input_linear.weight";
            const auto it = weights.find(input);
            if (it == weights.end()) continue;
            // Expert tensors have a leading expert axis, which moves the outputs to axis 1: [32,
            // 1024, 1536] becomes two tensors of [32, 512, 1536]. Splitting along axis 0 would
            // divide the experts instead.
            auto [gate, up] = halves(it->second, 1, input);
            weights.erase(it);
            weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", gate);
            weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", up);
            // The output projection is not fused, so renaming it is enough.
            move(p + ".output_linear.weight", p + ".switch_mlp.down_proj.weight");
        }
    }
    return weights;
}

}  // namespace brevon::architectures
