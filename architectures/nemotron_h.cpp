/*
 * Builds and runs a decoder whose stack is spelled out by a pattern string, one character per
 * block. The pattern decides which configuration checks apply, which mixer each block gets, and
 * which blocks own a cache entry. Blocks without an entry make cache positions differ from layer
 * positions, so the key/value head list, the cache list, the mask indices and the forward walk
 * must all count the same two block kinds in the same order. Before loading, sanitize reshapes and
 * renames checkpoint weights to match the module tree built here.
 */
#include "architectures/nemotron_h.h"

#include <algorithm>
#include <cmath>
#include <tuple>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/hybrid.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;

namespace {

constexpr const char* kPatternKey = "hybrid_override_pattern";

// Gives no value for an unknown character and leaves the report to the caller: decode names the
// configuration key, while blockTypes throws a plain input error.
std::optional<NemotronHBlockType> blockTypeOf(char c) {
    switch (c) {
        case 'M':
            return NemotronHBlockType::mamba;
        case '*':
            return NemotronHBlockType::attention;
        case '-':
            return NemotronHBlockType::mlp;
        case 'E':
            return NemotronHBlockType::moe;
        default:
            return std::nullopt;
    }
}

std::string decodePattern(const Decoder& d) {
    if (!d.hasValue(kPatternKey)) return d.decode<std::string>(kPatternKey);  // the missing-key error
    const Decoder m = d.member(kPatternKey);
    const Json& j = m.json();
    if (j.is_string()) return j.get<std::string>();
    if (j.is_array()) {
        std::string joined;
        // Once a part is not a string this stays false, which also stops the joining, so
        // get<std::string> is never called on another JSON type. ["M", "*-"] joins to "M*-", and
        // an empty array gives an empty pattern.
        bool strings = true;
        for (const Json& part : j) {
            if (!part.is_string()) strings = false;
            if (strings) joined += part.get<std::string>();
        }
        if (strings) return joined;
    }
    m.dataCorrupted("hybrid_override_pattern must be string or array of strings");
    return {};
}

// The forward walk and newCache both ask this, which keeps their counting equal; the backbone's
// constructor and nemotronKVHeads name the same two kinds themselves. A new block kind that keeps
// state has to be added in all four places.
bool hasCacheEntry(NemotronHBlockType type) {
    return type == NemotronHBlockType::mamba || type == NemotronHBlockType::attention;
}

}  // namespace

// ---- Configuration ----

NemotronHConfiguration NemotronHConfiguration::decode(const Decoder& d) {
    NemotronHConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "nemotron_h");
    c.vocabSize = d.decode<int>("vocab_size");
    c.hiddenSize = d.decode<int>("hidden_size");
    c.numHiddenLayers = d.decode<int>("num_hidden_layers");
    c.numAttentionHeads = d.decode<int>("num_attention_heads");
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads");
    c.attentionBias = d.decode<bool>("attention_bias", false);
    c.mambaNumHeads = d.decode<int>("mamba_num_heads");
    c.mambaHeadDim = d.decode<int>("mamba_head_dim");
    c.mambaProjBias = d.decode<bool>("mamba_proj_bias", false);
    c.ssmStateSize = d.decode<int>("ssm_state_size");
    c.convKernel = d.decode<int>("conv_kernel");
    c.nGroups = d.decode<int>("n_groups");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size");
    c.moeSharedExpertIntermediateSize = d.decode<int>("moe_shared_expert_intermediate_size");
    c.nRoutedExperts = d.decode<int>("n_routed_experts");
    c.nSharedExperts = d.decodeIfPresent<int>("n_shared_experts");
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok");
    c.hybridOverridePattern = decodePattern(d);
    c.layerNormEpsilon = d.decode<float>("layer_norm_epsilon", 1e-5f);
    c.mlpBias = d.decode<bool>("mlp_bias", false);
    c.useBias = d.decode<bool>("use_bias", false);
    c.useConvBias = d.decode<bool>("use_conv_bias", true);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.ropeTheta = d.decode<float>("rope_theta", 10000.0f);
    c.headDim = d.decodeIfPresent<int>("head_dim");
    c.nGroup = d.decode<int>("n_group", 1);
    c.topkGroup = d.decode<int>("topk_group", 1);
    c.normTopkProb = d.decode<bool>("norm_topk_prob", true);
    c.routedScalingFactor = d.decode<float>("routed_scaling_factor", 1.0f);
    // A list under "time_step_limit_min" holds both limits (one entry: both equal); an empty list counts
    // as absent.
    std::optional<std::vector<float>> limits;
    // The type is looked at first because the key may hold a number or a list, and each needs its
    // own decode call.
    if (d.hasValue("time_step_limit_min") && d.member("time_step_limit_min").json().is_array())
        limits = d.decode<std::vector<float>>("time_step_limit_min");
    // [0.001, 0.1] gives min 0.001 and max 0.1, and [0.5] gives 0.5 for both. Entries after the
    // second are ignored, and so is "time_step_limit_max" whenever this list has an entry.
    if (limits && !limits->empty()) {
        c.timeStepLimitMin = limits->front();
        c.timeStepLimitMax = limits->size() == 1 ? limits->front() : (*limits)[1];
    } else {
        // Skipped for an empty list, which could not be read as a number; the minimum then keeps
        // its member default of 0.
        if (!limits) c.timeStepLimitMin = d.decode<float>("time_step_limit_min", 0.0f);
        c.timeStepLimitMax = d.decode<float>("time_step_limit_max", std::numeric_limits<float>::infinity());
    }

    requirePositive(d, "vocab_size", c.vocabSize);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requireNonNegative(d, "num_hidden_layers", c.numHiddenLayers);
    // The size keys must be present in every configuration, but the ranges of the mixer sizes are
    // checked only for block kinds the pattern uses. A model without "E" blocks may therefore
    // carry 0 for its expert counts.
    bool anyMamba = false, anyAttention = false, anyMLP = false, anyMoE = false;
    for (char ch : c.hybridOverridePattern) {
        const auto type = blockTypeOf(ch);
        if (!type) d.member(kPatternKey).dataCorrupted(std::string("Unknown NemotronH block type: ") + ch);
        anyMamba = anyMamba || type == NemotronHBlockType::mamba;
        anyAttention = anyAttention || type == NemotronHBlockType::attention;
        anyMLP = anyMLP || type == NemotronHBlockType::mlp;
        anyMoE = anyMoE || type == NemotronHBlockType::moe;
    }
    if (anyMamba) {
        requirePositive(d, "mamba_num_heads", c.mambaNumHeads);
        requirePositive(d, "mamba_head_dim", c.mambaHeadDim);
        requirePositive(d, "ssm_state_size", c.ssmStateSize);
        requirePositive(d, "conv_kernel", c.convKernel);
        requirePositive(d, "n_groups", c.nGroups);
        // Comes after the positive check on n_groups, since a remainder by zero is undefined.
        if (c.mambaNumHeads % c.nGroups != 0)
            d.member("n_groups")
                .dataCorrupted("n_groups (" + std::to_string(c.nGroups) + ") must divide mamba_num_heads (" +
                               std::to_string(c.mambaNumHeads) + ")");
    }
    if (anyAttention) {
        requirePositive(d, "num_attention_heads", c.numAttentionHeads);
        requirePositive(d, "num_key_value_heads", c.numKeyValueHeads);
        requireGroupedHeads(d, c.numAttentionHeads, c.numKeyValueHeads);
        // Without "head_dim" the width is hidden_size / num_attention_heads in integers, so 4
        // features over 8 heads would give 0. An explicit "head_dim" below 1 is refused here as
        // well.
        if (c.attentionHeadDim() < 1)
            d.member("num_attention_heads").dataCorrupted("num_attention_heads exceeds hidden_size");
    }
    if (anyMLP) requirePositive(d, "intermediate_size", c.intermediateSize);
    if (anyMoE) {
        // Checks the same options that NemotronHMoE later hands to its router, so the limits and
        // the built router come from one source.
        requireGroupedRouterLimits(d, c.routerOptions());
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        if (c.nSharedExperts && *c.nSharedExperts > 0)
            requirePositive(d, "moe_shared_expert_intermediate_size", c.moeSharedExpertIntermediateSize);
    }
    return c;
}

Json NemotronHConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["vocab_size"] = vocabSize;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = numHiddenLayers;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["attention_bias"] = attentionBias;
    j["mamba_num_heads"] = mambaNumHeads;
    j["mamba_head_dim"] = mambaHeadDim;
    j["mamba_proj_bias"] = mambaProjBias;
    j["ssm_state_size"] = ssmStateSize;
    j["conv_kernel"] = convKernel;
    j["n_groups"] = nGroups;
    j["intermediate_size"] = intermediateSize;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["moe_shared_expert_intermediate_size"] = moeSharedExpertIntermediateSize;
    j["n_routed_experts"] = nRoutedExperts;
    // Optional values are written only when set, so that they decode as absent again. The pattern
    // is written as one joined string and the time step limits as two numbers, whatever form they
    // were read in.
    if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
    j["num_experts_per_tok"] = numExpertsPerTok;
    j["hybrid_override_pattern"] = hybridOverridePattern;
    j["layer_norm_epsilon"] = layerNormEpsilon;
    j["mlp_bias"] = mlpBias;
    j["use_bias"] = useBias;
    j["use_conv_bias"] = useConvBias;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["rope_theta"] = ropeTheta;
    if (headDim) j["head_dim"] = *headDim;
    j["n_group"] = nGroup;
    j["topk_group"] = topkGroup;
    j["norm_topk_prob"] = normTopkProb;
    j["routed_scaling_factor"] = routedScalingFactor;
    j["time_step_limit_min"] = timeStepLimitMin;
    // An infinite bound has no JSON number: it is left out and comes back as the default.
    if (std::isfinite(timeStepLimitMax)) j["time_step_limit_max"] = timeStepLimitMax;
    return j;
}

// Yields one entry per pattern character, in order. Decoded configurations have had their
// characters checked already; the throw covers a configuration filled in by hand.
std::vector<NemotronHBlockType> NemotronHConfiguration::blockTypes() const {
    std::vector<NemotronHBlockType> types;
    for (char ch : hybridOverridePattern) {
        const auto type = blockTypeOf(ch);
        if (!type)
            throw brevon::Error(brevon::ErrorKind::invalidInput, std::string("Unknown NemotronH block type: ") + ch);
        types.push_back(*type);
    }
    return types;
}

Mamba2Shape NemotronHConfiguration::mamba2Shape() const {
    Mamba2Shape s;
    s.hiddenSize = hiddenSize;
    s.heads = mambaNumHeads;
    s.headDim = mambaHeadDim;
    s.groups = nGroups;
    s.stateSize = ssmStateSize;
    s.convKernel = convKernel;
    s.inProjBias = s.outProjBias = mambaProjBias;
    s.convBias = useConvBias;
    s.eps = layerNormEpsilon;
    s.timeStepLimit = {timeStepLimitMin, timeStepLimitMax};
    s.norm = Mamba2Norm::gateThenNorm;
    // Features per normalisation group: 128 heads of width 64 in 8 groups give 1024. The guard
    // avoids a division by zero, because n_groups is checked only when the pattern has an "M"
    // block.
    s.normGroupSize = nGroups > 0 ? mambaNumHeads * mambaHeadDim / nGroups : 0;
    return s;
}

// Used twice, for the range checks in decode and for building the router in NemotronHMoE. Only the
// counts, the renormalisation switch and the scaling factor come from the configuration; the rest
// is fixed for this architecture.
GroupedRouterOptions NemotronHConfiguration::routerOptions() const {
    GroupedRouterOptions o;
    o.experts = nRoutedExperts;
    o.topK = numExpertsPerTok;
    o.groups = nGroup;
    o.keptGroups = topkGroup;
    o.float32Logits = true;
    o.score = RouterScore::sigmoid;
    o.weights = RouterWeights::plainScores;
    o.groupAlways = false;
    o.groupScoreFromLowest = true;
    o.renormalize = normTopkProb;
    o.renormalizeEpsilon = 1e-20f;
    o.alwaysScale = true;
    o.routedScaling = routedScalingFactor;
    o.mixInExpertType = true;
    return o;
}

// ---- Feed-forward blocks ----

NemotronHMLP::NemotronHMLP(int hiddenSize, int intermediateSize, bool bias)
    : upProj(std::make_shared<nn::Linear>(hiddenSize, intermediateSize, bias)),
      downProj(std::make_shared<nn::Linear>(intermediateSize, hiddenSize, bias)) {
    registerModule("up_proj", upProj);
    registerModule("down_proj", downProj);
}

Array NemotronHMLP::operator()(const Array& x) const { return (*downProj)(t::relu2((*upProj)(x))); }

NemotronHSwitchMLP::NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts)
    : fc1(std::make_shared<runtime::SwitchLinear>(inputDims, hiddenDims, numExperts, false)),
      fc2(std::make_shared<runtime::SwitchLinear>(hiddenDims, inputDims, numExperts, false)) {
    registerModule("fc1", fc1);
    registerModule("fc2", fc2);
}

Array NemotronHSwitchMLP::operator()(const Array& xIn, const Array& indices) const {
    // Adds two unit axes so that each token broadcasts over its k experts as a one-row matrix: [B,
    // L, D] becomes [B, L, 1, 1, D].
    Array x = t::expandDims(xIn, t::Axes{-3, -2});
    // Counts token and expert pairs, not tokens: 16 tokens with 4 experts each make 64 and stay
    // unsorted, while 17 tokens make 68 and are sorted.
    const bool sorted = indices.size() > 64;
    Array idx = indices, inverse;
    // Replaces x and idx with their sorted forms, so both linear layers must receive idx and the
    // sorted flag. The parameter indices keeps the original order and shape.
    if (sorted) std::tie(x, idx, inverse) = runtime::gatherSort(x, indices);
    Array h = (*fc2)(t::relu2((*fc1)(x, idx, sorted)), idx, sorted);
    // Puts the rows back in token order and restores the [..., k] axes from the original indices.
    // Without it the router's weights would be applied to other tokens' outputs.
    if (sorted) h = runtime::scatterUnsort(h, inverse, indices.shape());
    // Drops the one-row axis, turning [..., k, 1, D] into [..., k, D].
    return t::squeeze(h, -2);
}

NemotronHMoE::NemotronHMoE(const NemotronHConfiguration& c)
    : gate(std::make_shared<GroupedRouter>(c.hiddenSize, c.routerOptions())),
      switchMLP(std::make_shared<NemotronHSwitchMLP>(c.hiddenSize, c.moeIntermediateSize, c.nRoutedExperts)) {
    // Left null when the count is absent or 0, which operator() tests. The count only switches the
    // block on: there is a single MLP whose width comes from its own key, not multiplied by the
    // count.
    if (c.nSharedExperts && *c.nSharedExperts > 0)
        sharedExperts = std::make_shared<NemotronHMLP>(c.hiddenSize, c.moeSharedExpertIntermediateSize, c.mlpBias);
    registerModule("gate", gate);
    registerModule("switch_mlp", switchMLP);
    registerModule("shared_experts", sharedExperts);
}

Array NemotronHMoE::operator()(const Array& x) const {
    const Routing r = (*gate)(x);
    // The router picks k experts per token with their weights, the switch layers run just those,
    // and the mix folds the k axis away. The shared expert sees the same input, and its output is
    // added without a router weight.
    Array y = mixGroupedExperts((*switchMLP)(x, r.indices), r.weights, gate->options);
    if (sharedExperts) y = y + (*sharedExperts)(x);
    return y;
}

// ---- Blocks ----

NemotronHBlock::NemotronHBlock(NemotronHBlockType type, const NemotronHConfiguration& c)
    : blockType(type), norm(makeRMSNorm(c.hiddenSize, c.layerNormEpsilon)) {
    registerModule("norm", norm);
    // Exactly one of mamba, attention and feedForward is set, and forward chooses its path by
    // which pointer is not null. All kinds register as "mixer", so weight keys have the same
    // prefix whatever the block does.
    switch (type) {
        case NemotronHBlockType::mamba:
            mamba = std::make_shared<Mamba2Mixer>(c.mamba2Shape());
            registerModule("mixer", mamba);
            break;
        case NemotronHBlockType::attention: {
            AttentionShape a;
            a.hiddenSize = c.hiddenSize;
            a.heads = c.numAttentionHeads;
            a.kvHeads = c.numKeyValueHeads;
            a.headDim = c.attentionHeadDim();
            a.queryBias = a.keyBias = a.valueBias = a.outputBias = c.attentionBias;
            a.scale = inverseSqrtScale(a.headDim);
            attention = std::make_shared<DenseAttention>(a, nullptr);
            registerModule("mixer", attention);
            break;
        }
        case NemotronHBlockType::mlp:
            feedForward = std::make_shared<NemotronHMLP>(c.hiddenSize, c.intermediateSize, c.mlpBias);
            registerModule("mixer", feedForward);
            break;
        case NemotronHBlockType::moe:
            feedForward = std::make_shared<NemotronHMoE>(c);
            registerModule("mixer", feedForward);
            break;
    }
}

Array NemotronHBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                 const std::shared_ptr<KVCache>& cache) const {
    // The general layer interface has no mask for the Mamba mixer, so this entry passes none; the
    // backbone calls forward directly to supply it.
    return forward(x, mask, std::nullopt, cache);
}

Array NemotronHBlock::forward(const Array& x, const AttentionMaskMode& mask, const std::optional<Array>& ssmMask,
                              const std::shared_ptr<KVCache>& cache) const {
    const Array n = (*norm)(x);
    // The cast gives null for a missing cache and also for an entry of another type, so the cache
    // list must follow the block order exactly.
    if (mamba) return x + (*mamba)(n, ssmMask, dynamic_cast<runtime::MambaCache*>(cache.get()));
    if (attention) return x + (*attention)(n, mask, cache);
    // Feed-forward blocks treat each position alone and ignore both masks and the cache.
    return x + (*feedForward)(n);
}

// ---- Backbone and model ----

namespace {

std::vector<std::shared_ptr<DecoderLayer>> nemotronBlocks(const NemotronHConfiguration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> blocks;
    // The depth of the stack comes from the pattern length, not from numHiddenLayers.
    for (NemotronHBlockType type : c.blockTypes()) blocks.push_back(std::make_shared<NemotronHBlock>(type, c));
    return blocks;
}

// One number per cache entry, not per layer, with 0 for Mamba: "M*-E" with 8 key/value heads gives
// {0, 8}.
std::vector<int> nemotronKVHeads(const NemotronHConfiguration& c) {
    std::vector<int> heads;
    for (NemotronHBlockType type : c.blockTypes()) {
        if (type == NemotronHBlockType::mamba) heads.push_back(0);
        if (type == NemotronHBlockType::attention) heads.push_back(c.numKeyValueHeads);
    }
    return heads;
}

}  // namespace

NemotronHBackbone::NemotronHBackbone(const NemotronHConfiguration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize), nemotronBlocks(c),
                   makeRMSNorm(c.hiddenSize, c.layerNormEpsilon), InnerKeys{"embeddings", "layers", "norm_f"}),
      types(c.blockTypes()) {
    size_t mambas = 0, attentions = 0;
    for (NemotronHBlockType type : types) {
        // Must run before the counters below move. No attention block precedes the first one, so
        // the number of Mamba blocks so far is its position in the cache list, and the reverse
        // holds for the first Mamba block. "M-M*E*" gives attention index 2, Mamba index 0 and 4
        // cached blocks.
        if (type == NemotronHBlockType::attention && !firstAttentionCacheIndex) firstAttentionCacheIndex = mambas;
        if (type == NemotronHBlockType::mamba && !firstMambaCacheIndex) firstMambaCacheIndex = attentions;
        if (type == NemotronHBlockType::mamba) ++mambas;
        if (type == NemotronHBlockType::attention) ++attentions;
    }
    cachedBlocks = mambas + attentions;
}

Array NemotronHBackbone::operator()(const Array& inputs, const KVCacheList& cache) const {
    checkCacheCount(cache, cachedBlocks);
    Array h = embed(inputs);
    // Both masks are made once, before any block runs, from the first cache entry of each kind,
    // and are shared by all blocks of that kind. An index stays empty when the pattern lacks the
    // kind.
    const HybridMasks masks = hybridMasks(h, cache, firstAttentionCacheIndex, firstMambaCacheIndex);
    size_t entry = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        std::shared_ptr<KVCache> c;
        if (hasCacheEntry(types[i])) {
            // entry counts only blocks that own a cache: for "M-*" the layers 0 and 2 use entries
            // 0 and 1, and layer 1 gets null. With an empty list every block gets null.
            if (!cache.empty()) c = cache[entry];
            ++entry;
        }
        // The cast holds because nemotronBlocks fills the stack with NemotronHBlock objects only.
        // types[i] describes layers[i], as both come from the same pattern.
        h = static_cast<const NemotronHBlock&>(*layers[i]).forward(h, masks.attention, masks.mixer, c);
    }
    return (*norm)(h);
}

NemotronHModel::NemotronHModel(NemotronHConfiguration c)
    : DecoderModel(c.vocabSize, nemotronKVHeads(c), c.hiddenSize, std::make_shared<NemotronHBackbone>(c),
                   HeadOptions{.tied = c.tieWordEmbeddings, .modelKey = "backbone"}),
      configuration_(std::move(c)) {}

KVCacheList NemotronHModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> mixer;
    for (NemotronHBlockType type : backbone().types) {
        // True asks for a Mamba entry and false for an attention entry: "M-*E" gives {true,
        // false}. The length equals cachedBlocks, the count the forward pass checks against.
        if (hasCacheEntry(type)) mixer.push_back(type == NemotronHBlockType::mamba);
    }
    return hybridCacheList(mixer);
}

runtime::WeightMap NemotronHModel::sanitize(runtime::WeightMap weights) const {
    weights = moveConvKernelAxis(std::move(weights), "conv1d.weight");
    for (int i = 0; i < configuration_.numHiddenLayers; ++i) {
        // The prefix must match the registered names: "backbone" from the head options, "layers"
        // from the inner keys and "mixer" from the block. up_proj maps to fc1 because the switch
        // MLP applies fc1 first, to widen the input.
        weights = stackExperts(std::move(weights), "backbone.layers." + std::to_string(i) + ".mixer",
                               configuration_.nRoutedExperts, {{"down_proj", "fc2"}, {"up_proj", "fc1"}});
    }
    return weights;
}

bool NemotronHModel::castPredicate(const std::string& key) {
    // Matches anywhere in the key, so the layer prefix does not matter:
    // "backbone.layers.0.mixer.A_log" returns false and keeps its element type.
    return key.find("e_score_correction_bias") == std::string::npos && key.find("A_log") == std::string::npos;
}

}  // namespace brevon::architectures
