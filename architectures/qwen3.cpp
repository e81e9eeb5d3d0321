/*
 * Turns a decoded configuration into a decoder model and runs it in two ways: one batch of tokens
 * against one cache list, or one token each from several generations stacked as rows, every row
 * with its own caches. Both ways share the same flow: embedding, then the blocks in order, then
 * the final norm and the output head. The stacked form goes through the stepRows methods, which
 * forwardSteps feeds after sorting out steps that cannot join. Attention reads positions from the
 * caches and then appends to them, so anything derived from an offset has to be computed first.
 * Soft prompt and steering vectors are copied under a mutex when a forward pass begins.
 */
#include "architectures/qwen3.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "model-runtime/attention.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::architectures {

namespace nn = tensor::nn;
using loading::Decoder;
using loading::Json;
using loading::StringOrNumber;

namespace {

// A factor written as a string yields nullopt, even if its text is a number. decode() reports that
// as an error for linear scaling, while ropeScale() falls back to 1.
std::optional<float> numericFactor(const StringOrNumber& value) {
    if (value.kind() == StringOrNumber::Case::int_ || value.kind() == StringOrNumber::Case::float_) {
        return value.asFloat();
    }
    return std::nullopt;
}

// Two optionals are compared here, so a "type" for which asString() gives nothing simply compares
// unequal and is never dereferenced.
bool isLinearScaling(const std::map<std::string, StringOrNumber>& scaling) {
    auto type = scaling.find("type");
    return type != scaling.end() && type->second.asString() == std::optional<std::string>("linear");
}

void requirePositive(const Decoder& decoder, std::string_view key, int value) {
    if (value <= 0) {
        decoder.member(key).dataCorrupted(std::string(key) + " must be greater than 0, got " + std::to_string(value));
    }
}

}  // namespace

// ---- Configuration ----

Qwen3Configuration Qwen3Configuration::decode(const Decoder& d) {
    Qwen3Configuration c;
    c.hiddenSize = d.decode<int>("hidden_size");
    c.hiddenLayers = d.decode<int>("num_hidden_layers");
    c.intermediateSize = d.decode<int>("intermediate_size");
    c.attentionHeads = d.decode<int>("num_attention_heads");
    c.rmsNormEps = d.decode<float>("rms_norm_eps");
    c.vocabularySize = d.decode<int>("vocab_size");
    c.kvHeads = d.decode<int>("num_key_value_heads");
    c.ropeTheta = d.decode<float>("rope_theta", 1000000.0f);
    // No fallback is passed, so the head size is not derived from hidden_size /
    // num_attention_heads. The two may disagree: 16 heads of 128 give projections 2048 wide on a
    // hidden size of 1024.
    c.headDim = d.decode<int>("head_dim");
    c.ropeScaling = d.decodeIfPresent<std::map<std::string, StringOrNumber>>("rope_scaling");
    c.tieWordEmbeddings = d.decode<bool>("tie_word_embeddings", false);
    c.maxPositionEmbeddings = d.decode<int>("max_position_embeddings", 32768);

    // The factor is examined only for the linear type. A linear map without a factor is accepted
    // and gives scale 1; for other types the map is carried along unused.
    if (c.ropeScaling && isLinearScaling(*c.ropeScaling)) {
        auto factor = c.ropeScaling->find("factor");
        if (factor != c.ropeScaling->end() && !numericFactor(factor->second)) {
            d.member("rope_scaling").dataCorrupted("ropeScaling.factor must be a float");
        }
    }
    requirePositive(d, "vocab_size", c.vocabularySize);
    // Zero layers is accepted, unlike the sizes below: the model is then embedding, norm and head.
    if (c.hiddenLayers < 0) {
        d.member("num_hidden_layers")
            .dataCorrupted("num_hidden_layers must not be negative, got " + std::to_string(c.hiddenLayers));
    }
    // Shapes the layers are built from; zero or negative sizes would make construction fail.
    requirePositive(d, "hidden_size", c.hiddenSize);
    requirePositive(d, "intermediate_size", c.intermediateSize);
    requirePositive(d, "num_attention_heads", c.attentionHeads);
    requirePositive(d, "num_key_value_heads", c.kvHeads);
    requirePositive(d, "head_dim", c.headDim);
    // Has to follow the positive check on kvHeads, because a zero divisor is undefined behaviour.
    // 16 heads over 8 key/value heads passes, with each key/value head serving 2 query heads; 16
    // over 6 leaves a remainder of 4 and is rejected.
    if (c.attentionHeads % c.kvHeads != 0) {
        d.member("num_key_value_heads")
            .dataCorrupted("num_attention_heads (" + std::to_string(c.attentionHeads) +
                           ") must be a multiple of num_key_value_heads (" + std::to_string(c.kvHeads) + ")");
    }
    return c;
}

Json Qwen3Configuration::toJson() const {
    Json j = Json::object();
    j["hidden_size"] = hiddenSize;
    j["num_hidden_layers"] = hiddenLayers;
    j["intermediate_size"] = intermediateSize;
    j["num_attention_heads"] = attentionHeads;
    j["rms_norm_eps"] = rmsNormEps;
    j["vocab_size"] = vocabularySize;
    j["num_key_value_heads"] = kvHeads;
    j["rope_theta"] = ropeTheta;
    j["head_dim"] = headDim;
    if (ropeScaling) {
        Json scaling = Json::object();
        for (const auto& [key, value] : *ropeScaling) scaling[key] = value.toJson();
        j["rope_scaling"] = std::move(scaling);
    }
    j["tie_word_embeddings"] = tieWordEmbeddings;
    j["max_position_embeddings"] = maxPositionEmbeddings;
    return j;
}

// A linear factor of 4 gives 0.25. The lookups are repeated rather than taken from decode()
// because the struct can also be filled in directly; a non-numeric factor then means 1 instead of
// an error.
float Qwen3Configuration::ropeScale() const {
    if (!ropeScaling || !isLinearScaling(*ropeScaling)) return 1.0f;
    auto factor = ropeScaling->find("factor");
    if (factor == ropeScaling->end()) return 1.0f;
    auto value = numericFactor(factor->second);
    return value ? 1.0f / *value : 1.0f;
}

// ---- Layers ----

Qwen3Attention::Qwen3Attention(const Qwen3Configuration& a, std::shared_ptr<nn::OffsetLayer> rotary)
    : args(a),
      scale(std::pow(static_cast<float>(a.headDim), -0.5f)),
      wq(std::make_shared<nn::Linear>(a.hiddenSize, a.attentionHeads * a.headDim, false)),
      wk(std::make_shared<nn::Linear>(a.hiddenSize, a.kvHeads * a.headDim, false)),
      wv(std::make_shared<nn::Linear>(a.hiddenSize, a.kvHeads * a.headDim, false)),
      wo(std::make_shared<nn::Linear>(a.attentionHeads * a.headDim, a.hiddenSize, false)),
      qNorm(std::make_shared<nn::RMSNorm>(a.headDim, a.rmsNormEps)),
      kNorm(std::make_shared<nn::RMSNorm>(a.headDim, a.rmsNormEps)),
      rope(rotary ? std::move(rotary) : std::make_shared<nn::RoPE>(a.headDim, false, a.ropeTheta, a.ropeScale())) {
    // These names become parts of the weight paths, so they must match the checkpoint's keys; the
    // C++ member names are free to differ.
    registerModule("q_proj", wq);
    registerModule("k_proj", wk);
    registerModule("v_proj", wv);
    registerModule("o_proj", wo);
    registerModule("q_norm", qNorm);
    registerModule("k_norm", kNorm);
    registerModule("rope", rope);
}

// Works on [B, heads, L, headDim] arrays. First tries the combined decode pass for a single token,
// and otherwise norms, rotates and attends in separate steps. The attention scale is headDim^-0.5,
// so 64 gives 0.125.
Array Qwen3Attention::operator()(const Array& x, const AttentionMaskMode& mask,
                                 const std::shared_ptr<KVCache>& cache) const {
    const int batch = x.shape(0);
    const int length = x.shape(1);
    const int headDim = args.headDim;

    // The results are read by index below: 0 queries, 1 keys, 2 values. Reordering the list means
    // reordering those reads.
    const auto qkv = nn::applyShared(x, {wq.get(), wk.get(), wv.get()});
    // Values are neither normed nor rotated, so this is their final form for both paths.
    Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, length, args.kvHeads, headDim}), {0, 2, 1, 3});
    // Undoes the head split. The transpose has to come before the reshape, or numbers from
    // different positions would be merged into one row.
    const auto project = [&](const Array& output) {
        return (*wo)(
            tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, length, args.attentionHeads * headDim}));
    };
    // A decode step: the norms and the rotation join the attention's pass where the cache allows it.
    if (length == 1 && cache && (mask.isNone() || mask.kind == AttentionMaskMode::Kind::causal))
        if (auto output = runtime::normedRotaryDecodeAttention(
                tensor::transpose(tensor::reshape(qkv[0], {batch, 1, args.attentionHeads, headDim}), {0, 2, 1, 3}),
                tensor::transpose(tensor::reshape(qkv[1], {batch, 1, args.kvHeads, headDim}), {0, 2, 1, 3}), values,
                cache, scale, *qNorm, *kNorm, *rope))
            return project(*output);
    // Reached when the combined pass was not tried or returned nothing. It starts again from the
    // raw projections and writes the cache itself, so it relies on an empty result having left the
    // cache unchanged.
    Array queries = (*qNorm)(tensor::reshape(qkv[0], {batch, length, args.attentionHeads, headDim}));
    Array keys = (*kNorm)(tensor::reshape(qkv[1], {batch, length, args.kvHeads, headDim}));
    queries = tensor::transpose(queries, {0, 2, 1, 3});
    keys = tensor::transpose(keys, {0, 2, 1, 3});

    // Read before the attention call, which appends to the cache. With 10 positions cached, 3 new
    // tokens are rotated as positions 10, 11 and 12; without a cache they start at 0.
    const int offset = cache ? static_cast<int>(cache->offset()) : 0;
    queries = (*rope)(queries, offset);
    keys = (*rope)(keys, offset);

    return project(runtime::attentionWithCacheUpdate(queries, keys, values, cache, scale, mask));
}

// Takes no mask, since each row has a single query that may attend to everything in its own cache.
// `caches` must hold one non-null cache per row, in row order.
Array Qwen3Attention::stepRows(const Array& x, const std::vector<std::shared_ptr<KVCache>>& caches) const {
    const int batch = x.shape(0);
    const int headDim = args.headDim;
    const auto qkv = nn::applyShared(x, {wq.get(), wk.get(), wv.get()});
    Array values = tensor::transpose(tensor::reshape(qkv[2], {batch, 1, args.kvHeads, headDim}), {0, 2, 1, 3});
    const auto project = [&](const Array& output) {
        return (*wo)(
            tensor::reshape(tensor::transpose(output, {0, 2, 1, 3}), {batch, 1, args.attentionHeads * headDim}));
    };
    // Every row on a plain cache: the norms, the rotations and the caches' writes join the rows' attention pass.
    if (auto output = runtime::normedRotaryDecodeAttentionRows(
            tensor::transpose(tensor::reshape(qkv[0], {batch, 1, args.attentionHeads, headDim}), {0, 2, 1, 3}),
            tensor::transpose(tensor::reshape(qkv[1], {batch, 1, args.kvHeads, headDim}), {0, 2, 1, 3}), values, caches,
            scale, *qNorm, *kNorm, *rope))
        return project(*output);
    // Separate steps for when the joint pass returns nothing. The norms do not depend on position,
    // so they still run on all rows at once.
    Array queries = (*qNorm)(tensor::reshape(qkv[0], {batch, 1, args.attentionHeads, headDim}));
    Array keys = (*kNorm)(tensor::reshape(qkv[1], {batch, 1, args.kvHeads, headDim}));
    queries = tensor::transpose(queries, {0, 2, 1, 3});
    keys = tensor::transpose(keys, {0, 2, 1, 3});
    // Slicing b to b + 1 keeps the batch axis, so each cache receives [1, heads, 1, headDim], the
    // shape of a lone generation.
    const auto row = [&](const Array& a, int b) {
        return tensor::slice(a, {b, 0, 0, 0}, {b + 1, a.shape(1), 1, a.shape(3)});
    };
    Array output;
    // A single quantized cache sends all rows down the one-by-one branch. The joint branch needs
    // plain key and value arrays back from update(), whereas the other leaves both update and
    // attention to attentionWithCacheUpdate.
    const bool quantized = std::any_of(caches.begin(), caches.end(), [](const std::shared_ptr<KVCache>& c) {
        return std::dynamic_pointer_cast<runtime::QuantizedKVCacheProtocol>(c) != nullptr;
    });
    if (!quantized) {
        // Every row at its own position in one rotary call each, and one attention pass over the rows' caches.
        std::vector<int32_t> positions;
        // All offsets are collected before the first update() below moves any of them. Rows at 5
        // and 40 are rotated by 5 and 40 in the same call.
        for (const auto& cache : caches) positions.push_back(static_cast<int32_t>(cache->offset()));
        const Array offsets(positions, {batch}, tensor::int32);
        queries = (*rope)(queries, offsets);
        keys = (*rope)(keys, offsets);
        std::vector<Array> rowKeys, rowValues;
        for (int b = 0; b < batch; ++b) {
            // Histories may differ in length, for example 6 and 41 entries after this token, so
            // they stay in separate arrays instead of being stacked into one.
            auto [k, v] = caches[static_cast<size_t>(b)]->update(row(keys, b), row(values, b));
            rowKeys.push_back(std::move(k));
            rowValues.push_back(std::move(v));
        }
        output = tensor::fast::scaledDotProductAttentionRows(queries, rowKeys, rowValues, scale);
    } else {
        std::vector<Array> outputs;
        outputs.reserve(static_cast<size_t>(batch));
        for (int b = 0; b < batch; ++b) {
            const std::shared_ptr<KVCache>& cache = caches[static_cast<size_t>(b)];
            const int offset = static_cast<int>(cache->offset());
            outputs.push_back(runtime::attentionWithCacheUpdate((*rope)(row(queries, b), offset),
                                                                (*rope)(row(keys, b), offset), row(values, b), cache,
                                                                scale, AttentionMaskMode::none()));
        }
        // Joined in row order along the batch axis, giving the same [B, heads, 1, headDim] as the
        // joint branch, so `project` serves both.
        output = tensor::concatenate(outputs, 0);
    }
    return project(output);
}

// Gate and up both widen to hiddenDimensions because their outputs are multiplied element by
// element; down brings the product back to the model width so that the block can add it to its
// input.
Qwen3MLP::Qwen3MLP(int dimensions, int hiddenDimensions)
    : gate(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)),
      down(std::make_shared<nn::Linear>(hiddenDimensions, dimensions, false)),
      up(std::make_shared<nn::Linear>(dimensions, hiddenDimensions, false)) {
    registerModule("gate_proj", gate);
    registerModule("down_proj", down);
    registerModule("up_proj", up);
}

Array Qwen3MLP::operator()(const Array& x) const {
    const auto gateUp = nn::applyShared(x, {gate.get(), up.get()});
    // The order matters: the first argument after the layer is the gate, which takes the
    // activation, and the second is the plain factor.
    return nn::applyGated(*down, gateUp[0], gateUp[1]);
}

// The rotary layer is only passed on to the attention. Qwen3ModelInner gives none, so each of its
// blocks builds its own.
Qwen3TransformerBlock::Qwen3TransformerBlock(const Qwen3Configuration& args, std::shared_ptr<nn::OffsetLayer> rope)
    : attention(std::make_shared<Qwen3Attention>(args, std::move(rope))),
      mlp(std::make_shared<Qwen3MLP>(args.hiddenSize, args.intermediateSize)),
      inputLayerNorm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)) {
    registerModule("self_attn", attention);
    registerModule("mlp", mlp);
    registerModule("input_layernorm", inputLayerNorm);
    registerModule("post_attention_layernorm", postAttentionLayerNorm);
}

Array Qwen3TransformerBlock::operator()(const Array& x, const AttentionMaskMode& mask,
                                        const std::shared_ptr<KVCache>& cache) const {
    // The norm applies only to what enters the attention; the unnormed x is added back. The MLP
    // line repeats the pattern on h, so it must see the attention's result.
    Array h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

// Only attention needs the per-row caches. The norms and the MLP treat each position
// independently, so stacked rows pass through them as an ordinary batch.
Array Qwen3TransformerBlock::stepRows(const Array& x, const std::vector<std::shared_ptr<KVCache>>& caches) const {
    Array h = x + attention->stepRows((*inputLayerNorm)(x), caches);
    return h + (*mlp)((*postAttentionLayerNorm)(h));
}

// ---- Inner model ----

Qwen3ModelInner::Qwen3ModelInner(const Qwen3Configuration& args)
    : embedTokens(std::make_shared<nn::Embedding>(args.vocabularySize, args.hiddenSize)),
      norm(std::make_shared<nn::RMSNorm>(args.hiddenSize, args.rmsNormEps)) {
    layers.reserve(args.hiddenLayers);
    for (int i = 0; i < args.hiddenLayers; ++i) layers.push_back(std::make_shared<Qwen3TransformerBlock>(args));
    registerModule("embed_tokens", embedTokens);
    registerModules("layers", layers);
    registerModule("norm", norm);
}

// Returns a copy: editing it changes nothing until it is handed back through setSteeringVectors.
Qwen3ModelInner::SteeringVectors Qwen3ModelInner::steeringVectors() const {
    std::lock_guard lock(hooksMutex_);
    return steeringVectors_;
}

// Swapping puts the old map into the parameter, which is destroyed after the lock is released, so
// freeing it does not hold up forward calls.
void Qwen3ModelInner::setSteeringVectors(SteeringVectors vectors) {
    std::lock_guard lock(hooksMutex_);
    steeringVectors_.swap(vectors);
}

// Reads and writes under one lock, so concurrent edits are not lost as they could be with a get
// followed by a set. The mutex is not recursive: `change` must not call the hook accessors or run
// a forward pass on this model.
void Qwen3ModelInner::modifySteeringVectors(const std::function<void(SteeringVectors&)>& change) {
    std::lock_guard lock(hooksMutex_);
    change(steeringVectors_);
}

std::optional<Array> Qwen3ModelInner::softPrompt() const {
    std::lock_guard lock(hooksMutex_);
    return softPrompt_;
}

// Swaps for the same reason as setSteeringVectors. A pass that has already copied the old prompt
// keeps using it.
void Qwen3ModelInner::setSoftPrompt(std::optional<Array> softPrompt) {
    std::lock_guard lock(hooksMutex_);
    softPrompt_.swap(softPrompt);
}

// The namespace qualifier selects the free function; without it the name would find this member
// and recurse. The same holds for applySteeringEntry below.
Array Qwen3ModelInner::spliceSoftPrompt(const Array& h, const Array& inputs, const Array& softPrompt) const {
    return architectures::spliceSoftPrompt(h, inputs, softPrompt);
}

Array Qwen3ModelInner::applySteeringEntry(const Array& h, const SteeringEntry& entry) const {
    return architectures::applySteeringEntry(h, entry);
}

Array Qwen3ModelInner::operator()(const Array& inputs, const KVCacheList& cache) const {
    // A cache list (one restored from a prompt-cache file, say) must match the layers one to one; a wrong
    // count would make a layer read another layer's cache or none at all.
    if (!cache.empty() && cache.size() != layers.size()) {
        throw runtime::KVCacheError("the cache list holds " + std::to_string(cache.size()) +
                                    " caches but the model has " + std::to_string(layers.size()) + " layers");
    }
    std::optional<Array> prompt;
    SteeringVectors steering;
    {
        // The lock covers just the two copies. The blocks run after its release, so passes do not
        // wait for each other and a setter does not wait for a whole pass.
        std::lock_guard lock(hooksMutex_);
        prompt = softPrompt_;
        steering = steeringVectors_;
    }

    Array h = (*embedTokens)(inputs);
    // Must be tested before the blocks run, since they advance the offset. A 10-token prompt on an
    // empty cache is spliced; the next token, at offset 10, is not. Without a cache every call
    // counts as a start.
    if (prompt && (cache.empty() || !cache.front() || cache.front()->offset() == 0)) {
        h = spliceSoftPrompt(h, inputs, *prompt);
    }

    const std::shared_ptr<KVCache> firstCache = cache.empty() ? nullptr : cache.front();
    // Built once, before block 0 appends to the first cache, and then used for all blocks. This
    // requires the layers' caches to stand at the same position.
    const AttentionMaskMode mask = runtime::createAttentionMask(h, firstCache);

    for (size_t i = 0; i < layers.size(); ++i) {
        h = (*layers[i])(h, mask, cache.empty() ? nullptr : cache[i]);
        if (!steering.empty()) {
            // Steering changes what the next block reads: entry 5 alters the input of block 6. An
            // entry for the last block acts ahead of the final norm.
            auto entry = steering.find(static_cast<int>(i));
            if (entry != steering.end()) h = applySteeringEntry(h, entry->second);
        }
    }
    return (*norm)(h);
}

// The soft prompt is not consulted, because rows are past position 0. List lengths are not checked
// here: the caller must pass one cache per layer in each list, as forwardSteps ensures.
Array Qwen3ModelInner::stepRows(const Array& inputs, const std::vector<const KVCacheList*>& caches) const {
    SteeringVectors steering;
    {
        std::lock_guard lock(hooksMutex_);
        steering = steeringVectors_;
    }
    Array h = (*embedTokens)(inputs);
    std::vector<std::shared_ptr<KVCache>> layerCaches(caches.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        // Regroups caches from per generation to per layer. With 3 generations, block 4 gets entry
        // 4 of each of the 3 lists. The vector is reused, and every slot is overwritten for each
        // layer.
        for (size_t b = 0; b < caches.size(); ++b) layerCaches[b] = (*caches[b])[i];
        h = layers[i]->stepRows(h, layerCaches);
        if (!steering.empty()) {
            auto entry = steering.find(static_cast<int>(i));
            if (entry != steering.end()) h = applySteeringEntry(h, entry->second);
        }
    }
    return (*norm)(h);
}

// ---- Model ----

Qwen3Model::Qwen3Model(Qwen3Configuration configuration)
    : configuration_(std::move(configuration)), model_(std::make_shared<Qwen3ModelInner>(configuration_)) {
    // The inner model is built from the configuration_ member, not from the moved-from parameter,
    // so configuration_ must stay declared before model_.
    registerModule("model", model_);
    // With tied embeddings lmHead stays null, which is the sign for every place that computes
    // logits to use the embedding matrix instead.
    if (!configuration_.tieWordEmbeddings) {
        lmHead = std::make_shared<nn::Linear>(configuration_.hiddenSize, configuration_.vocabularySize, false);
    }
    registerModule("lm_head", lmHead);
}

// Every layer has the same count: 28 layers with 8 key/value heads give 28 entries of 8.
std::vector<int> Qwen3Model::kvHeads() const {
    return std::vector<int>(static_cast<size_t>(configuration_.hiddenLayers), configuration_.kvHeads);
}

Array Qwen3Model::operator()(const Array& inputs, const KVCacheList& cache) {
    Array out = (*model_)(inputs, cache);
    return lmHead ? (*lmHead)(out) : model_->embedTokens->asLinear(out);
}

runtime::LMOutput Qwen3Model::forwardLast(const runtime::LMInput::Text& input, const KVCacheList& cache,
                                          const std::optional<runtime::LMOutput::State>&) {
    Array out = (*model_)(input.tokens, cache);
    // All tokens have gone through the blocks by now, so the caches are complete. The slice keeps
    // the position axis: [1, 5, hidden] becomes [1, 1, hidden].
    if (out.shape(1) > 1) out = tensor::index(out, {tensor::Slice{}, tensor::Slice{-1, std::nullopt}});
    return runtime::LMOutput(lmHead ? (*lmHead)(out) : model_->embedTokens->asLinear(out));
}

// Steps that cannot join run at once through forwardLast; the others are gathered and run together
// afterwards. `rows` remembers their indices, so results come back in input order. If step 1 of
// four runs alone, rows is {0, 2, 3} and logits row 1 goes to out[2].
std::vector<runtime::LMOutput> Qwen3Model::forwardSteps(const std::vector<runtime::StepInput>& steps) {
    std::vector<runtime::LMOutput> out(steps.size());
    std::vector<size_t> rows;
    std::vector<Array> tokens;
    std::vector<const KVCacheList*> caches;
    for (size_t i = 0; i < steps.size(); ++i) {
        const runtime::StepInput& s = steps[i];
        const KVCacheList& cache = *s.cache;
        // A step at position 0 may take the soft prompt; one without caches has no history to keep apart.
        const bool shares = s.input->tokens.ndim() == 2 && s.input->tokens.shape(0) == 1 &&
                            s.input->tokens.shape(1) == 1 && cache.size() == model_->layers.size() && !cache.empty() &&
                            cache.front() && cache.front()->offset() > 0;
        if (!shares) {
            out[i] = forwardLast(*s.input, cache, *s.state);
            continue;
        }
        rows.push_back(i);
        tokens.push_back(s.input->tokens);
        caches.push_back(&cache);
    }
    // A lone row has nothing to share, so it takes the ordinary path.
    if (rows.size() == 1) {
        out[rows[0]] = forwardLast(*steps[rows[0]].input, *steps[rows[0]].cache, *steps[rows[0]].state);
    } else if (!rows.empty()) {
        // Each token array is [1, 1], so three of them join into [3, 1], with row r matching
        // caches[r].
        Array h = model_->stepRows(tensor::concatenate(tokens, 0), caches);
        Array logits = lmHead ? (*lmHead)(h) : model_->embedTokens->asLinear(h);
        const int vocabulary = logits.shape(2);
        for (size_t r = 0; r < rows.size(); ++r) {
            const int b = static_cast<int>(r);
            // Keeps the batch axis, so each result is [1, 1, vocabulary], the same shape
            // forwardLast returns for one generation.
            out[rows[r]] = runtime::LMOutput(tensor::slice(logits, {b, 0, 0}, {b + 1, 1, vocabulary}));
        }
    }
    return out;
}

// A tied model has no lm_head module to receive that weight. Erasing an absent key does nothing,
// and the other entries pass through unchanged.
runtime::WeightMap Qwen3Model::sanitize(runtime::WeightMap weights) const {
    if (configuration_.tieWordEmbeddings) weights.erase("lm_head.weight");
    return weights;
}

std::vector<std::shared_ptr<nn::Module>> Qwen3Model::loraLayers() const {
    // The braces select the iterator-range constructor, which converts each block pointer to a
    // Module pointer. These are the model's own blocks, not copies, so changes made through them
    // affect later passes.
    return {model_->layers.begin(), model_->layers.end()};
}

}  // namespace brevon::architectures
