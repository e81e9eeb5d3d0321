/*
 * Builds the Falcon H1 hybrid decoder, whose layers run a Mamba-2 mixer and an attention side by
 * side on the same normalised input. The forward pass contains no multipliers from the
 * configuration: sanitize folds them into the weights once, when an unconverted checkpoint is
 * loaded, so weights that skip that step give different results. Each layer's cache is a pair,
 * with the mixer state at index 0 and the attention keys and values at index 1; newCache builds it
 * in that order and both the model and its layers read it by those indices. Masks are made once
 * per call from the first layer's pair and shared by all layers.
 */
#include "architectures/falcon_h1.h"

#include <algorithm>
#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/hybrid.h"
#include "architectures/weight_maps.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/rope.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;

// ---- Configuration ----

FalconH1Configuration FalconH1Configuration::decode(const Decoder& d) {
    FalconH1Configuration c;
    // A missing key takes the default written beside it. Only intermediate_size and rope_scaling
    // have none and may stay unset.
    c.attentionBias = d.decode<bool>("attention_bias", false);
    c.attentionDropout = d.decode<float>("attention_dropout", 0.0f);
    c.attentionInMultiplier = d.decode<float>("attention_in_multiplier", 1.0f);
    c.attentionOutMultiplier = d.decode<float>("attention_out_multiplier", 1.0f);
    c.bosTokenId = d.decode<int>("bos_token_id", 1);
    c.embeddingMultiplier = d.decode<float>("embedding_multiplier", 1.0f);
    c.eosTokenId = d.decode<int>("eos_token_id", 2);
    c.headDim = d.decode<int>("head_dim", 64);
    c.hiddenAct = d.decode<std::string>("hidden_act", "silu");
    c.hiddenSize = d.decode<int>("hidden_size", 4096);
    c.initializerRange = d.decode<float>("initializer_range", 0.02f);
    c.intermediateSize = d.decodeIfPresent<int>("intermediate_size");
    c.keyMultiplier = d.decode<float>("key_multiplier", 1.0f);
    c.lmHeadMultiplier = d.decode<float>("lm_head_multiplier", 1.0f);
    c.mambaChunkSize = d.decode<int>("mamba_chunk_size", 256);
    c.mambaConvBias = d.decode<bool>("mamba_conv_bias", true);
    c.mambaDConv = d.decode<int>("mamba_d_conv", 4);
    c.mambaDHead = d.decode<int>("mamba_d_head", 64);
    c.mambaDSSM = d.decode<int>("mamba_d_ssm", 1536);
    c.mambaDState = d.decode<int>("mamba_d_state", 256);
    c.mambaExpand = d.decode<int>("mamba_expand", 2);
    c.mambaNGroups = d.decode<int>("mamba_n_groups", 1);
    c.mambaNHeads = d.decode<int>("mamba_n_heads", 128);
    c.mambaNormBeforeGate = d.decode<bool>("mamba_norm_before_gate", true);
    c.mambaProjBias = d.decode<bool>("mamba_proj_bias", false);
    c.mambaRMSNorm = d.decode<bool>("mamba_rms_norm", false);
    c.mambaUseMLP = d.decode<bool>("mamba_use_mlp", true);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 8192);
    c.mlpBias = d.decode<bool>("mlp_bias", false);
    c.mlpExpansionFactor = d.decode<int>("mlp_expansion_factor", 8);
    c.mlpMultipliers = d.decode<std::vector<float>>("mlp_multipliers", {1.0f, 1.0f});
    c.modelType = d.decode<std::string>("model_type", "falcon_h1");
    c.numAttentionHeads = d.decode<int>("num_attention_heads", 32);
    c.numHiddenLayers = d.decode<int>("num_hidden_layers", 32);
    c.numKeyValueHeads = d.decode<int>("num_key_value_heads", 8);
    c.numLogitsToKeep = d.decode<int>("num_logits_to_keep", 1);
    c.padTokenId = d.decode<int>("pad_token_id", 0);
    c.projectorsBias = d.decode<bool>("projectors_bias", false);
    c.rmsNormEps = d.decode<float>("rms_norm_eps", 1e-5f);
    c.ropeTraditional = d.decode<bool>("rope_traditional", false);
    c.ropeScaling = d.decodeIfPresent<float>("rope_scaling");
    c.ropeTheta = d.decode<float>("rope_theta", 100000.0f);
    c.ssmInMultiplier = d.decode<float>("ssm_in_multiplier", 1.0f);
    c.ssmMultipliers = d.decode<std::vector<float>>("ssm_multipliers", {1.0f, 1.0f, 1.0f, 1.0f, 1.0f});
    c.ssmOutMultiplier = d.decode<float>("ssm_out_multiplier", 1.0f);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.torchDtype = d.decode<std::string>("torch_dtype", "bfloat16");
    c.vocabSize = d.decode<int>("vocab_size", 128000);

    requirePositive(d, "vocab_size", c.vocabSize);
    requirePositive(d, "hidden_size", c.hiddenSize);
    requireNonNegative(d, "num_hidden_layers", c.numHiddenLayers);
    requirePositive(d, "num_attention_heads", c.numAttentionHeads);
    requirePositive(d, "num_key_value_heads", c.numKeyValueHeads);
    requireGroupedHeads(d, c.numAttentionHeads, c.numKeyValueHeads);
    requirePositive(d, "head_dim", c.headDim);
    requirePositive(d, "mamba_n_heads", c.mambaNHeads);
    requirePositive(d, "mamba_d_head", c.mambaDHead);
    requirePositive(d, "mamba_d_state", c.mambaDState);
    requirePositive(d, "mamba_d_conv", c.mambaDConv);
    requirePositive(d, "mamba_n_groups", c.mambaNGroups);
    // Checks the width the layers are really built with rather than the raw key, which may be
    // absent.
    requirePositive(d, "intermediate_size", c.feedForwardWidth());
    // The mixer is shaped from heads and head width while mupVector sizes its first two sections
    // from mamba_d_ssm, so the two must describe the same width. With a width of 1536 and heads of
    // 64, mamba_n_heads has to be 24.
    if (c.mambaDSSM != c.mambaNHeads * c.mambaDHead)
        d.member("mamba_d_ssm")
            .dataCorrupted("mamba_d_ssm (" + std::to_string(c.mambaDSSM) +
                           ") must equal mamba_n_heads × mamba_d_head (" +
                           std::to_string(c.mambaNHeads * c.mambaDHead) + ")");
    // Relies on the positive check on mamba_n_groups above, since a modulo by zero is undefined.
    if (c.mambaNHeads % c.mambaNGroups != 0)
        d.member("mamba_n_groups")
            .dataCorrupted("mamba_n_groups (" + std::to_string(c.mambaNGroups) + ") must divide mamba_n_heads (" +
                           std::to_string(c.mambaNHeads) + ")");
    // sanitize reads entries 0 and 1 by plain indexing, and mupVector takes the first five SSM
    // multipliers. Longer lists are accepted and their extra entries ignored.
    if (c.mlpMultipliers.size() < 2) d.member("mlp_multipliers").dataCorrupted("mlp_multipliers needs two entries");
    if (c.ssmMultipliers.size() < 5) d.member("ssm_multipliers").dataCorrupted("ssm_multipliers needs five entries");
    return c;
}

// Writes every value, including those that came from defaults; only the two optional keys are left
// out when unset.
Json FalconH1Configuration::toJson() const {
    Json j = Json::object();
    j["attention_bias"] = attentionBias;
    j["attention_dropout"] = attentionDropout;
    j["attention_in_multiplier"] = attentionInMultiplier;
    j["attention_out_multiplier"] = attentionOutMultiplier;
    j["bos_token_id"] = bosTokenId;
    j["embedding_multiplier"] = embeddingMultiplier;
    j["eos_token_id"] = eosTokenId;
    j["head_dim"] = headDim;
    j["hidden_act"] = hiddenAct;
    j["hidden_size"] = hiddenSize;
    j["initializer_range"] = initializerRange;
    if (intermediateSize) j["intermediate_size"] = *intermediateSize;
    j["key_multiplier"] = keyMultiplier;
    j["lm_head_multiplier"] = lmHeadMultiplier;
    j["mamba_chunk_size"] = mambaChunkSize;
    j["mamba_conv_bias"] = mambaConvBias;
    j["mamba_d_conv"] = mambaDConv;
    j["mamba_d_head"] = mambaDHead;
    j["mamba_d_ssm"] = mambaDSSM;
    j["mamba_d_state"] = mambaDState;
    j["mamba_expand"] = mambaExpand;
    j["mamba_n_groups"] = mambaNGroups;
    j["mamba_n_heads"] = mambaNHeads;
    j["mamba_norm_before_gate"] = mambaNormBeforeGate;
    j["mamba_proj_bias"] = mambaProjBias;
    j["mamba_rms_norm"] = mambaRMSNorm;
    j["mamba_use_mlp"] = mambaUseMLP;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["mlp_bias"] = mlpBias;
    j["mlp_expansion_factor"] = mlpExpansionFactor;
    j["mlp_multipliers"] = mlpMultipliers;
    j["model_type"] = modelType;
    j["num_attention_heads"] = numAttentionHeads;
    j["num_hidden_layers"] = numHiddenLayers;
    j["num_key_value_heads"] = numKeyValueHeads;
    j["num_logits_to_keep"] = numLogitsToKeep;
    j["pad_token_id"] = padTokenId;
    j["projectors_bias"] = projectorsBias;
    j["rms_norm_eps"] = rmsNormEps;
    j["rope_traditional"] = ropeTraditional;
    if (ropeScaling) j["rope_scaling"] = *ropeScaling;
    j["rope_theta"] = ropeTheta;
    j["ssm_in_multiplier"] = ssmInMultiplier;
    j["ssm_multipliers"] = ssmMultipliers;
    j["ssm_out_multiplier"] = ssmOutMultiplier;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["torch_dtype"] = torchDtype;
    j["vocab_size"] = vocabSize;
    return j;
}

Mamba2Shape FalconH1Configuration::mamba2Shape() const {
    Mamba2Shape s;
    s.hiddenSize = hiddenSize;
    s.heads = mambaNHeads;
    s.headDim = mambaDHead;
    s.groups = mambaNGroups;
    s.stateSize = mambaDState;
    s.convKernel = mambaDConv;
    // The two projections take their bias from different keys: the input one from mamba_proj_bias,
    // the output one from projectors_bias.
    s.inProjBias = mambaProjBias;
    s.outProjBias = projectorsBias;
    s.convBias = mambaConvBias;
    s.eps = rmsNormEps;
    // Zero to infinity leaves any non-negative time step as it is.
    s.timeStepLimit = {0.0f, std::numeric_limits<float>::infinity()};
    // mamba_norm_before_gate matters only when mamba_rms_norm is on; with it off there is no norm,
    // whatever the order says.
    s.norm = !mambaRMSNorm         ? Mamba2Norm::none
             : mambaNormBeforeGate ? Mamba2Norm::normThenGate
                                   : Mamba2Norm::gateThenNorm;
    s.normGroupSize = 0;  // the norm spans all I values; the groups do not divide it
    return s;
}

// Expands the five SSM multipliers into one factor per output row of the mixer's input projection,
// in sections of I, I, G, G and one per head. With I = 1536, one group, a state size of 256 and 24
// heads, that is 1536 + 1536 + 256 + 256 + 24 = 3608 entries. The order of the sections has to
// follow the row layout of that projection, because sanitize multiplies row by row.
std::vector<float> FalconH1Configuration::mupVector() const {
    const int I = mambaDSSM, G = mambaNGroups * mambaDState;
    const int widths[] = {I, I, G, G, mambaNHeads};
    std::vector<float> v;
    for (size_t i = 0; i < std::min<size_t>(5, ssmMultipliers.size()); ++i)
        v.insert(v.end(), static_cast<size_t>(widths[i]), ssmMultipliers[i]);
    return v;
}

// ---- Decoder layer ----

namespace {

std::shared_ptr<DenseAttention> falconAttention(const FalconH1Configuration& c) {
    AttentionShape a;
    a.hiddenSize = c.hiddenSize;
    a.heads = c.numAttentionHeads;
    a.kvHeads = c.numKeyValueHeads;
    a.headDim = c.headDim;
    a.queryBias = a.keyBias = a.valueBias = a.outputBias = c.attentionBias;
    a.scale = inverseSqrtScale(c.headDim);
    // This configuration gives rope_scaling as a bare number, while initializeRope takes a map. A
    // value of 2 therefore becomes type "linear" with factor 2, and an unset value passes no
    // scaling at all.
    std::optional<runtime::RopeScalingConfig> scaling;
    if (c.ropeScaling) {
        runtime::RopeScalingValue type, factor;
        type.string = "linear";
        factor.number = *c.ropeScaling;
        scaling = runtime::RopeScalingConfig{{"type", type}, {"factor", factor}};
    }
    return std::make_shared<DenseAttention>(
        a, runtime::initializeRope(c.headDim, c.ropeTheta, c.ropeTraditional, scaling, c.maxPositionEmbeddings));
}

}  // namespace

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c)
    : feedForward(std::make_shared<GatedMLP>(c.hiddenSize, c.feedForwardWidth(), c.mlpBias)),
      mamba(std::make_shared<Mamba2Mixer>(c.mamba2Shape())),
      attention(falconAttention(c)),
      inputLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)),
      preFfLayerNorm(makeRMSNorm(c.hiddenSize, c.rmsNormEps)) {
    // These names form the weight paths, such as "model.layers.0.mamba.conv1d.weight", which
    // sanitize looks up. Renaming one means changing the checkpoint keys it stands for.
    registerModule("feed_forward", feedForward);
    registerModule("mamba", mamba);
    registerModule("self_attn", attention);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("pre_ff_layernorm", preFfLayerNorm);
}

// The general layer interface has no place for an SSM mask, so a call through it runs the mixer
// without one. The model calls forward directly to pass the mask, and there the cache comes before
// the attention mask.
Array FalconH1DecoderLayer::operator()(const Array& x, const AttentionMaskMode& mask,
                                       const std::shared_ptr<KVCache>& cache) const {
    return forward(x, cache, mask, std::nullopt);
}

Array FalconH1DecoderLayer::forward(const Array& x, const std::shared_ptr<KVCache>& cache,
                                    const AttentionMaskMode& mask, const std::optional<Array>& ssmMask) const {
    // A null cache, or one that is not a pair, leaves both halves null, and the layer then runs
    // without stored state.
    const auto* pair = dynamic_cast<const runtime::CacheList*>(cache.get());
    runtime::MambaCache* state = pair ? dynamic_cast<runtime::MambaCache*>((*pair)[0].get()) : nullptr;
    const std::shared_ptr<KVCache> keys = pair ? (*pair)[1] : nullptr;
    const Array h = (*inputLayerNorm)(x);
    const Array m = (*mamba)(h, ssmMask, state);
    const Array a = (*attention)(h, mask, keys);
    // Both branches read the same h and are added to the unnormalised x, so neither sees the
    // other's output. The feed-forward part then works on their sum, with its own norm and
    // residual.
    const Array x1 = (x + m) + a;
    return x1 + (*feedForward)((*preFfLayerNorm)(x1));
}

// ---- Model ----

namespace {

std::vector<std::shared_ptr<DecoderLayer>> falconLayers(const FalconH1Configuration& c) {
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.numHiddenLayers; ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(c));
    return layers;
}

}  // namespace

// The third inner key changes the name of the final norm to "final_layernorm", which its weights
// must carry.
FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& c)
    : DecoderInner(std::make_shared<nn::Embedding>(c.vocabSize, c.hiddenSize), falconLayers(c),
                   makeRMSNorm(c.hiddenSize, c.rmsNormEps), InnerKeys{"embed_tokens", "layers", "final_layernorm"}),
      mupVector(c.mupVector()) {}

Array FalconH1ModelInner::operator()(const Array& inputs, const KVCacheList& given) const {
    // A list of anything but CacheLists runs as if no caches were given.
    KVCacheList cache = given;
    for (const auto& c : cache)
        if (!dynamic_cast<const runtime::CacheList*>(c.get())) cache.clear();
    checkCacheCount(cache, layers.size());
    Array h = embed(inputs);
    // Stays unset without caches, or when the first half of the pair is not a Mamba cache. The
    // length passed to makeMask is the token count, axis 1 of the embedded input.
    std::optional<Array> ssmMask;
    std::shared_ptr<KVCache> firstKeys;
    if (!cache.empty()) {
        const auto& first = dynamic_cast<const runtime::CacheList&>(*cache.front());
        if (const auto* state = dynamic_cast<const runtime::MambaCache*>(first[0].get()))
            ssmMask = state->makeMask(h.shape(1));
        firstKeys = first[1];
    }
    // Taken from the first layer's keys before any layer runs. One mask can serve every layer only
    // while all their caches stand at the same position.
    const AttentionMaskMode mask = runtime::createAttentionMask(h, firstKeys, std::nullopt, true);
    for (size_t i = 0; i < layers.size(); ++i) {
        // The downcast is unchecked and holds because falconLayers puts nothing but
        // FalconH1DecoderLayer in the list. Adding another layer type there would make it
        // undefined.
        h = static_cast<const FalconH1DecoderLayer&>(*layers[i])
                .forward(h, cache.empty() ? nullptr : cache[i], mask, ssmMask);
    }
    return (*norm)(h);
}

// The head is built untied. sanitize scales the embedding and the head by separate multipliers,
// which a single shared matrix could satisfy only if they were equal.
FalconH1Model::FalconH1Model(FalconH1Configuration c)
    : DecoderModel(c.vocabSize, std::vector<int>(static_cast<size_t>(c.numHiddenLayers), c.numKeyValueHeads),
                   c.hiddenSize, std::make_shared<FalconH1ModelInner>(c), HeadOptions{.tied = false}),
      configuration_(std::move(c)) {}

// The order inside the pair is fixed: forward casts the first entry to a Mamba cache and hands the
// second to the attention.
KVCacheList FalconH1Model::newCache(const std::optional<runtime::GenerateParameters>&) const {
    KVCacheList caches;
    for (int i = 0; i < configuration_.numHiddenLayers; ++i) {
        caches.push_back(std::make_shared<runtime::CacheList>(std::make_shared<runtime::MambaCache>(),
                                                              std::make_shared<runtime::KVCacheSimple>()));
    }
    return caches;
}

// Folds the multipliers into the weights and moves the convolution kernels to the layout used
// here. Scaling twice would corrupt the weights, so the kernel of layer 0 decides for the whole
// map whether the work has been done: a kernel of width 4 arrives as [C, 1, 4], where 1 < 4 lets
// the conversion go on, and afterwards is [C, 4, 1], where 4 >= 1 returns the map untouched.
runtime::WeightMap FalconH1Model::sanitize(runtime::WeightMap weights) const {
    const auto probe = weights.find("model.layers.0.mamba.conv1d.weight");
    // Without the probe the map is left for the loader, which names what is missing.
    if (probe == weights.end() || probe->second.ndim() < 2) return weights;
    const Array& kernel = probe->second;
    if (kernel.shape(1) >= kernel.shape(-1)) return weights;  // [C, K, 1] (or K = 1): already converted

    const FalconH1Configuration& c = configuration_;
    const std::vector<float> mup = c.mupVector();
    // The factor is cast to the weight's own type first, so that a half-precision weight is not
    // promoted to float32 by the multiplication.
    const auto scaled = [](const Array& w, float s) { return w * Array(s).astype(w.dtype()); };
    for (auto& [key, w] : weights) {
        // The suffixes tested in this chain exclude one another, so each weight is scaled at most
        // once. Keys that match none of them, such as the norms and the value projection, pass
        // through unchanged.
        if (key.ends_with("embed_tokens.weight")) {
            w = scaled(w, c.embeddingMultiplier);
        } else if (key.ends_with("lm_head.weight")) {
            w = scaled(w, c.lmHeadMultiplier);
        } else if (key.ends_with("q_proj.weight") || key.ends_with("k_proj.weight")) {
            w = scaled(w, c.attentionInMultiplier);
        } else if (key.ends_with("o_proj.weight")) {
            w = scaled(w, c.attentionOutMultiplier);
        } else if (key.ends_with("out_proj.weight")) {
            w = scaled(w, c.ssmOutMultiplier);
        } else if (key.ends_with("gate_proj.weight")) {
            w = scaled(w, c.mlpMultipliers[0]);
        } else if (key.ends_with("down_proj.weight")) {
            w = scaled(w, c.mlpMultipliers[1]);
        } else if (key.ends_with("in_proj.weight")) {
            // Checked here because the factors are applied per row. Without it, a mismatch would
            // surface only as a broadcasting error that does not name the key, and a weight with a
            // single row would be stretched silently.
            if (w.ndim() != 2 || w.shape(0) != static_cast<int>(mup.size()))
                throw brevon::Error(brevon::ErrorKind::corruptData, key + " has shape " + t::shapeToString(w.shape()) +
                                                                        ", expected " + std::to_string(mup.size()) +
                                                                        " rows");
            // Joins the common input multiplier with the per-section ones and shapes them as a
            // column, so that broadcasting gives each row one factor across all its inputs. With
            // an input multiplier of 0.5 and a second SSM multiplier of 2, rows 1536 to 3071 of
            // the example in mupVector are scaled by 1.
            const Array column =
                t::reshape(Array(mup, {static_cast<int>(mup.size())}, t::float32) * Array(c.ssmInMultiplier),
                           {static_cast<int>(mup.size()), 1});
            w = w * column.astype(w.dtype());
        } else if (key.find("conv1d.weight") != std::string::npos && w.ndim() == 3) {
            // Swaps the last two axes, [C, 1, K] to [C, K, 1], for every layer's kernel. This is
            // also what makes a second call stop at the probe.
            w = t::transpose(w, {0, 2, 1});
        }
    }
    return weights;
}

}  // namespace brevon::architectures
