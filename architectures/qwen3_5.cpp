/*
 * Turns decoded settings into a decoder stack that mixes gated delta-net layers with attention
 * layers, and rewrites checkpoint tensors to the names and layouts that stack expects. Settings
 * are checked at the end of decoding, before a layer is built from them. One rule, isLinearLayer,
 * picks the layer kind both when the stack is built and when caches are made, so cache i fits
 * layer i. The wrapper passes calls on to the text model it owns. Its weight path renames first
 * and then runs the text model's own pass, and the fused-expert variant puts its tensor split
 * between those two steps.
 */
#include "architectures/qwen3_5.h"

#include <utility>

#include "architectures/configuration_checks.h"
#include "architectures/weight_maps.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
namespace t = tensor;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

// ---- Configuration ----

Qwen35TextConfiguration Qwen35TextConfiguration::decode(const Decoder& d) {
    // Values are read first and checked at the end, since several checks combine keys, such as the
    // head size taken from hidden_size and num_attention_heads.
    Qwen35TextConfiguration c;
    c.modelType = d.decode<std::string>("model_type", "");
    c.hiddenSize = d.decode<int>("hidden_size", 4096);
    c.hiddenLayers = d.decode<int>("num_hidden_layers", 32);
    c.intermediateSize = d.decode<int>("intermediate_size", 14336);
    c.attentionHeads = d.decode<int>("num_attention_heads", 32);
    c.kvHeads = d.decode<int>("num_key_value_heads", 8);
    c.linearNumValueHeads = d.decode<int>("linear_num_value_heads", 64);
    c.linearNumKeyHeads = d.decode<int>("linear_num_key_heads", 16);
    c.linearKeyHeadDim = d.decode<int>("linear_key_head_dim", 192);
    c.linearValueHeadDim = d.decode<int>("linear_value_head_dim", 128);
    c.linearConvKernelDim = d.decode<int>("linear_conv_kernel_dim", 4);
    c.rmsNormEps = d.decode<float>("rms_norm_eps", 1e-6f);
    c.vocabularySize = d.decode<int>("vocab_size", 151936);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 131072);
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.attentionBias = d.decode<bool>("attention_bias", false);
    // Kept optional so that an absent key can be told from a given one; the fallback division
    // further down depends on that.
    const auto headDim = d.decodeIfPresent<int>("head_dim");
    c.fullAttentionInterval = d.decode<int>("full_attention_interval", 4);
    c.numExperts = d.decode<int>("num_experts", 0);
    c.numExpertsPerTok = d.decode<int>("num_experts_per_tok", 0);
    c.decoderSparseStep = d.decode<int>("decoder_sparse_step", 1);
    c.sharedExpertIntermediateSize = d.decode<int>("shared_expert_intermediate_size", 0);
    c.moeIntermediateSize = d.decode<int>("moe_intermediate_size", 0);
    c.normTopkProb = d.decode<bool>("norm_topk_prob", true);

    // When the nested object is present, the top-level rope_theta, partial_rotary_factor and
    // rope_scaling are not consulted, even for entries the object lacks; those take the constants
    // below.
    if (auto parameters = d.decodeIfPresent<RopeScalingMap>("rope_parameters")) {
        // A map that names its kind under "rope_type" gets the same value under "type" as well. A
        // "type" already present wins, and an empty map stays empty.
        if (!parameters->empty() && !parameters->contains("type") && parameters->contains("rope_type"))
            parameters->emplace("type", parameters->at("rope_type"));
        c.ropeTheta = flexibleFloat(parameters, "rope_theta").value_or(100000.0f);
        c.partialRotaryFactor = flexibleFloat(parameters, "partial_rotary_factor").value_or(0.25f);
        // Moved last, because the two reads above still need the map.
        c.ropeScaling = std::move(parameters);
    } else {
        c.ropeTheta = d.decode<float>("rope_theta", 100000.0f);
        c.partialRotaryFactor = d.decode<float>("partial_rotary_factor", 0.25f);
        c.ropeScaling = d.decodeIfPresent<RopeScalingMap>("rope_scaling");
        // The built-in map applies when neither "rope_parameters" nor "rope_scaling" was given, so
        // ropeScaling holds a value after every successful decode.
        if (!c.ropeScaling) {
            c.ropeScaling = RopeScalingMap{{"type", StringOrNumber::string("default")},
                                           {"mrope_section", StringOrNumber::ints({11, 11, 10})},
                                           {"rope_theta", StringOrNumber::float_(100000.0f)},
                                           {"partial_rotary_factor", StringOrNumber::float_(0.25f)}};
        }
    }

    // Without an explicit head_dim the head count becomes a divisor, so it is checked before the
    // division.
    if (!headDim) requirePositive(d, "num_attention_heads", c.attentionHeads);
    // Integer division: the defaults give 4096 / 32 = 128. An explicit head_dim is taken as it is
    // and need not equal this quotient.
    c.headDim = headDim.value_or(c.attentionHeads ? c.hiddenSize / c.attentionHeads : 0);
    requireDecoderSizes(d, c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                        c.vocabularySize, headDim.has_value());
    requirePositive(d, "head_dim", c.headDim);
    // isLinearLayer takes a remainder by this interval, so zero would be a division by zero when
    // the stack is built.
    requirePositive(d, "full_attention_interval", c.fullAttentionInterval);
    requireGatedDeltaSizes(d, c.linearNumKeyHeads, c.linearNumValueHeads, c.linearKeyHeadDim, c.linearValueHeadDim,
                           c.linearConvKernelDim);
    requireRotaryDims(d, "partial_rotary_factor", c.partialRotaryFactor, c.headDim);
    // The expert sizes default to 0, which is fine for a dense model; they are checked once there
    // is at least one expert.
    if (c.numExperts >= 1) {
        requireExpertCounts(d, "num_experts", c.numExperts, "num_experts_per_tok", c.numExpertsPerTok);
        requirePositive(d, "moe_intermediate_size", c.moeIntermediateSize);
        requirePositive(d, "shared_expert_intermediate_size", c.sharedExpertIntermediateSize);
    }
    return c;
}

// Writes resolved values, not the input's form: a derived head size comes out as an explicit
// "head_dim", and nested rotary settings come out as flat keys. Decoding the result therefore
// takes the branch without "rope_parameters".
Json Qwen35TextConfiguration::toJson() const {
    Json j = Json::object();
    j["model_type"] = modelType;
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["num_key_value_heads"] = kvHeads;
    j["linear_num_value_heads"] = linearNumValueHeads;
    j["linear_num_key_heads"] = linearNumKeyHeads;
    j["linear_key_head_dim"] = linearKeyHeadDim;
    j["linear_value_head_dim"] = linearValueHeadDim;
    j["linear_conv_kernel_dim"] = linearConvKernelDim;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["rope_theta"] = ropeTheta;
    j["partial_rotary_factor"] = partialRotaryFactor;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["attention_bias"] = attentionBias;
    j["head_dim"] = headDim;
    // The key is left out when the map is unset, which can happen for a configuration filled in by
    // hand rather than decoded.
    if (ropeScaling) j["rope_scaling"] = flexibleMapJson(*ropeScaling);
    j["full_attention_interval"] = fullAttentionInterval;
    j["num_experts"] = numExperts;
    j["num_experts_per_tok"] = numExpertsPerTok;
    j["decoder_sparse_step"] = decoderSparseStep;
    j["shared_expert_intermediate_size"] = sharedExpertIntermediateSize;
    j["moe_intermediate_size"] = moeIntermediateSize;
    j["norm_topk_prob"] = normTopkProb;
    return j;
}

Qwen35Configuration Qwen35Configuration::decode(const Decoder& d) {
    Qwen35Configuration c;
    c.modelType = d.decode<std::string>("model_type");
    // Without a nested object the same decoder reads the text settings from the top level, so a
    // flat text-only configuration works too; "model_type" then lands in both structs.
    c.textConfig = d.hasValue("text_config") ? d.decode<Qwen35TextConfiguration>("text_config")
                                             : Qwen35TextConfiguration::decode(d);
    return c;
}

// The text settings are written nested even if they were read from the top level.
Json Qwen35Configuration::toJson() const {
    return Json{{"model_type", modelType}, {"text_config", textConfig.toJson()}};
}

// ---- Gated delta net ----

Qwen35GatedDeltaNet::Qwen35GatedDeltaNet(const GatedDeltaNetShape& s)
    : GatedDeltaNetCore(s),
      inProjQKV(std::make_shared<nn::Linear>(s.hiddenSize, s.convDim(), false)),
      inProjZ(std::make_shared<nn::Linear>(s.hiddenSize, s.valueDim(), false)),
      inProjB(std::make_shared<nn::Linear>(s.hiddenSize, s.numVHeads, false)),
      inProjA(std::make_shared<nn::Linear>(s.hiddenSize, s.numVHeads, false)) {
    // These names become part of the parameter paths, so they must match the checkpoint's key
    // segments.
    registerModule("in_proj_qkv", inProjQKV);
    registerModule("in_proj_z", inProjZ);
    registerModule("in_proj_b", inProjB);
    registerModule("in_proj_a", inProjA);
}

Array Qwen35GatedDeltaNet::operator()(const Array& x, const std::optional<Array>& mask,
                                      runtime::MambaCache* cache) const {
    const int batch = x.shape(0), length = x.shape(1);
    // The results keep the order of this list: p[0] is qkv, p[1] is z, p[2] is b and p[3] is a.
    auto p = nn::applyShared(x, {inProjQKV.get(), inProjZ.get(), inProjB.get(), inProjA.get()});
    // The a projection is passed before b, the reverse of the list order. Both have one output per
    // value head, so a swap would not show up as a shape error. The z output is split into heads;
    // with the default sizes its last axis of 8192 becomes 64 heads of 128.
    return mix(p[0], t::reshape(p[1], {batch, length, shape.numVHeads, shape.headVDim}), p[3], p[2], mask, cache);
}

// ---- Text model ----

namespace {

std::shared_ptr<Qwen3NextModelInner> qwen35Inner(const Qwen35TextConfiguration& c) {
    // The product is truncated to an integer and kept at 1 or more: 0.25 * 128 gives 32 rotary
    // dimensions.
    const int ropeDims = std::max(1, static_cast<int>(c.partialRotaryFactor * static_cast<float>(c.headDim)));
    // Filled by position: the value head count comes before the key head count, but the key head
    // width before the value head width. All are ints, so the compiler would not notice a swap.
    const GatedDeltaNetShape shape{c.hiddenSize,         c.linearNumValueHeads, c.linearNumKeyHeads, c.linearKeyHeadDim,
                                   c.linearValueHeadDim, c.linearConvKernelDim, c.rmsNormEps};
    std::vector<std::shared_ptr<DecoderLayer>> layers;
    for (int i = 0; i < c.hiddenLayers; ++i) {
        std::shared_ptr<GatedDeltaNetCore> linear;
        std::shared_ptr<Qwen3NextAttention> attention;
        // One of the two pointers is set per layer and the other stays null. With an interval of
        // 4, layers 0, 1 and 2 get a delta net and layer 3 gets attention; an interval of 1 makes
        // every layer an attention layer.
        if (c.isLinearLayer(i)) {
            linear = std::make_shared<Qwen35GatedDeltaNet>(shape);
        } else {
            attention = std::make_shared<Qwen3NextAttention>(
                c.hiddenSize, c.attentionHeads, c.kvHeads, c.headDim, c.attentionBias, c.rmsNormEps,
                runtime::initializeRope(ropeDims, c.ropeTheta, false, c.ropeScaling, c.maxPositionEmbeddings));
        }
        std::shared_ptr<nn::UnaryLayer> mlp;
        // The choice depends on the expert count alone, not on the layer index, so all layers of a
        // model get the same kind of feed-forward block.
        if (c.numExperts >= 1) {
            mlp = std::make_shared<Qwen35SparseMoeBlock>(c.hiddenSize, c.moeIntermediateSize, c.numExperts,
                                                         c.numExpertsPerTok, c.normTopkProb,
                                                         c.sharedExpertIntermediateSize);
        } else {
            mlp = std::make_shared<GatedMLP>(c.hiddenSize, c.intermediateSize);
        }
        layers.push_back(std::make_shared<Qwen3NextDecoderLayer>(std::move(linear), std::move(attention),
                                                                 std::move(mlp), c.hiddenSize, c.rmsNormEps));
    }
    // The interval passed on comes from the same field isLinearLayer reads, which keeps one layer
    // pattern throughout.
    return std::make_shared<Qwen3NextModelInner>(std::make_shared<nn::Embedding>(c.vocabularySize, c.hiddenSize),
                                                 std::move(layers), makeRMSNorm(c.hiddenSize, c.rmsNormEps),
                                                 c.fullAttentionInterval);
}

}  // namespace

// The base class is initialised before configuration_, so c is still intact while the base
// arguments read it and is moved from afterwards. The key-value head list has one entry per layer,
// delta-net layers included.
Qwen35TextModel::Qwen35TextModel(Qwen35TextConfiguration c)
    : DecoderModel(c.vocabularySize, std::vector<int>(static_cast<size_t>(c.hiddenLayers), c.kvHeads), c.hiddenSize,
                   qwen35Inner(c), HeadOptions{.tied = c.tieWordEmbeddings}),
      configuration_(std::move(c)) {}

// Generation parameters have no effect here. The flags follow layer order: 8 layers at interval 4
// give three true, one false, then the same again.
KVCacheList Qwen35TextModel::newCache(const std::optional<runtime::GenerateParameters>&) const {
    std::vector<bool> linear;
    for (int i = 0; i < configuration_.hiddenLayers; ++i) linear.push_back(configuration_.isLinearLayer(i));
    return hybridCacheList(linear);
}

runtime::WeightMap Qwen35TextModel::sanitize(runtime::WeightMap weights) const {
    // Both signs of an unconverted checkpoint are gathered before anything changes, because the
    // steps below remove them: the "mtp." entries are dropped and the kernels get their new
    // layout.
    bool hasMtp = false, hasRawConv = false;
    for (const auto& [name, value] : weights) {
        hasMtp = hasMtp || name.find("mtp.") != std::string::npos;
        // A raw kernel ends in its width and a converted one ends in 1, so with width 4 a last
        // axis of 4 marks the raw form. The ndim test keeps shape(-1) from being asked of a
        // scalar.
        hasRawConv = hasRawConv ||
                     (name.find("conv1d.weight") != std::string::npos && value.ndim() >= 1 && value.shape(-1) != 1);
    }
    weights = dropKeysContaining(std::move(weights), "mtp.");
    weights = dropTiedHead(std::move(weights), configuration_.tieWordEmbeddings);
    weights = moveConvKernelAxis(std::move(weights), "conv1d.weight");
    // Shifting norms that are already converted would add 1 twice. Output of this method carries
    // neither sign, so passing it through again leaves the norms alone.
    if (hasMtp || hasRawConv) weights = shiftNormWeights(std::move(weights), qwen3NextShiftedNorms());
    return weights;
}

// ---- Wrapper ----

Qwen35Model::Qwen35Model(Qwen35Configuration c)
    : languageModel_(std::make_shared<Qwen35TextModel>(std::move(c.textConfig))) {
    // This name puts "language_model." in front of the text model's parameters, the prefix
    // renameWeights produces.
    registerModule("language_model", languageModel_);
}

Array Qwen35Model::operator()(const Array& inputs, const KVCacheList& cache) {
    return (*languageModel_)(inputs, cache);
}

runtime::LMOutput Qwen35Model::forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                           const std::optional<runtime::LMOutput::State>& state) {
    return languageModel_->forwardLast(input, cache, state);
}

KVCacheList Qwen35Model::newCache(const std::optional<runtime::GenerateParameters>& parameters) const {
    return languageModel_->newCache(parameters);
}

std::vector<std::shared_ptr<nn::Module>> Qwen35Model::loraLayers() const { return languageModel_->loraLayers(); }

runtime::WeightMap Qwen35Model::renameWeights(runtime::WeightMap weights) {
    static const std::string multimodal = "model.language_model", text = "language_model.model";
    runtime::WeightMap out;
    // Taken by non-const reference so the arrays can be moved into the new map; the names are
    // copied because map keys are const.
    for (auto& [name, value] : weights) {
        if (name.starts_with("vision_tower") || name.starts_with("model.visual")) continue;
        std::string key = name;
        if (key.starts_with(multimodal)) {
            // Turns "model.language_model.layers.0" into "language_model.model.layers.0". The
            // search resumes after the inserted text, so a replacement is not itself matched
            // again.
            for (size_t at = key.find(multimodal); at != std::string::npos; at = key.find(multimodal, at + text.size()))
                key.replace(at, multimodal.size(), text);
        } else if (!key.starts_with("language_model.")) {
            // For example, "model.norm.weight" becomes "language_model.model.norm.weight". Names
            // that already have the prefix skip this branch and stay as they are.
            key = "language_model." + key;
        }
        // If two source names end up equal, the one visited later replaces the earlier.
        out.insert_or_assign(std::move(key), std::move(value));
    }
    return out;
}

runtime::WeightMap Qwen35Model::sanitize(runtime::WeightMap weights) const {
    return languageModel_->sanitize(renameWeights(std::move(weights)));
}

// ---- Fused experts ----

Qwen35MoEModel::Qwen35MoEModel(Qwen35Configuration configuration) : Qwen35Model(std::move(configuration)) {}

runtime::WeightMap Qwen35MoEModel::sanitize(runtime::WeightMap weights) const {
    // Renaming comes first because the layer paths looked up below are spelled in the renamed
    // form.
    weights = renameWeights(std::move(weights));
    for (int l = 0; l < languageModel()->configuration().hiddenLayers; ++l) {
        const std::string p = "language_model.model.layers." + std::to_string(l) + ".mlp";
        const auto fused = weights.find(p + ".experts.gate_up_proj");
        // A layer without the fused tensor is left as it is, its "experts.down_proj" included, so
        // weights that are already split pass through.
        if (fused == weights.end()) continue;
        // The array is taken out before the erase, which invalidates the iterator.
        const Array w = fused->second;
        weights.erase(fused);
        if (w.ndim() < 2) {
            throw Error(ErrorKind::corruptData, "tensor '" + p + ".experts.gate_up_proj' has shape " +
                                                    t::shapeToString(w.shape()) +
                                                    ", expected gate and up rows along axis -2");
        }
        // With 1024 rows, rows 0 to 511 become the gate and 512 to 1023 the up projection.
        // Counting the axis from the end lets any leading axes pass through whole.
        const int rows = w.shape(-2), mid = rows / 2;
        // The bounds start as the full extent on every axis; just the second-to-last entry is
        // changed for each half.
        t::Shape lo(static_cast<size_t>(w.ndim()), 0), hi = w.shape();
        hi[hi.size() - 2] = mid;
        weights.insert_or_assign(p + ".switch_mlp.gate_proj.weight", t::slice(w, lo, hi));
        lo[lo.size() - 2] = mid;
        hi[hi.size() - 2] = rows;
        weights.insert_or_assign(p + ".switch_mlp.up_proj.weight", t::slice(w, lo, hi));
        // Nothing to split here: the tensor just gets its new name, and its absence is accepted.
        if (auto down = weights.find(p + ".experts.down_proj"); down != weights.end()) {
            Array d = down->second;
            weights.erase(down);
            weights.insert_or_assign(p + ".switch_mlp.down_proj.weight", std::move(d));
        }
    }
    // Calls the text model's pass directly, since the wrapper's sanitize would run the renaming
    // again.
    return languageModel()->sanitize(std::move(weights));
}

}  // namespace brevon::architectures
