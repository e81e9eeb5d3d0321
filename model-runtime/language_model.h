#pragma once

// The contract between a model architecture and everything that drives it: the input and output of one
// forward pass, the result of prompt preparation, and the LanguageModel interface.
//
// A model is stateless between calls except for its cache list (one cache per decoder layer, mutated in
// place by the forward calls) and the returned LMOutput::State. One model may serve several generations
// at once; each needs its own cache list. The calls of one generation never overlap.

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/generate_parameters.h"
#include "tensor/nn/module.h"
#include "tensor/ops.h"

namespace brevon::runtime {

// Frames, height and width in patches.
struct THW {
    int t = 0;
    int h = 0;
    int w = 0;
    THW() = default;
    THW(int t, int h, int w) : t(t), h(h), w(w) {}
    std::tuple<int, int, int> values() const { return {t, h, w}; }
    int64_t product() const { return static_cast<int64_t>(t) * h * w; }
};

struct LMInput {
    struct Text {
        Array tokens;               // [L] for prompt input, [batch, L] for a model call
        std::optional<Array> mask;  // one entry per token

        Text() = default;
        explicit Text(Array tokens, std::optional<Array> mask = std::nullopt)
            : tokens(std::move(tokens)), mask(std::move(mask)) {}

        // The same indices applied to tokens and, when present, to mask.
        Text slice(const std::vector<tensor::Index>& indices, tensor::StreamOrDevice s = {}) const;
        // The indices applied to tokens only; mask passes through unchanged.
        Text sliceText(const std::vector<tensor::Index>& indices, tensor::StreamOrDevice s = {}) const;
    };
    struct ProcessedImage {
        Array pixels;
        std::optional<std::vector<THW>> frames;
    };
    using ProcessedVideo = ProcessedImage;

    Text text;
    std::optional<ProcessedImage> image;
    std::optional<ProcessedVideo> video;

    LMInput() = default;
    LMInput(Text text, std::optional<ProcessedImage> image, std::optional<ProcessedVideo> video)
        : text(std::move(text)), image(std::move(image)), video(std::move(video)) {}
    explicit LMInput(Array tokens, std::optional<Array> mask = std::nullopt)
        : text(std::move(tokens), std::move(mask)) {}
};

struct LMOutput {
    struct State {
        std::optional<Array> crossAttentionStates;
    };
    Array logits;  // [batch, L, vocabulary]
    std::optional<State> state;

    LMOutput() = default;
    explicit LMOutput(Array logits, std::optional<State> state = std::nullopt)
        : logits(std::move(logits)), state(std::move(state)) {}
};

// What prepare did with the prompt: left a remainder for the caller's first step (tokens), or fed all of
// it and returned the logits to sample the first token from.
struct PrepareResult {
    std::variant<LMInput::Text, LMOutput> value;

    static PrepareResult tokens(LMInput::Text remainder) { return {std::move(remainder)}; }
    static PrepareResult logits(LMOutput output) { return {std::move(output)}; }
    bool isTokens() const { return std::holds_alternative<LMInput::Text>(value); }
    const LMInput::Text& remainder() const { return std::get<LMInput::Text>(value); }
    const LMOutput& output() const { return std::get<LMOutput>(value); }
};

// Checkpoint key to array, and the safetensors header metadata.
using WeightMap = std::unordered_map<std::string, Array>;
using MetadataMap = std::unordered_map<std::string, std::string>;

// Models that announce their per-layer key/value head counts get the default newCache.
class KVCacheDimensionProvider {
public:
    virtual ~KVCacheDimensionProvider() = default;
    // One entry per decoder layer.
    virtual std::vector<int> kvHeads() const = 0;
};

// One generation's decode step inside a batch of steps (LanguageModel::forwardSteps).
struct StepInput {
    const LMInput::Text* input;  // tokens [1, 1]
    const KVCacheList* cache;
    const std::optional<LMOutput::State>* state;
};

// Implementers are nodes of the module tree (their weights are its parameters).
class LanguageModel : public tensor::nn::Module {
public:
    // Feeds the prompt (or all but a remainder) through the model into the caches; may throw.
    virtual PrepareResult prepare(const LMInput& input, const KVCacheList& cache, std::optional<int> windowSize) = 0;

    // Forward call with state. The default runs the plain forward call on the tokens and returns no state;
    // the mask and the given state are not used. An empty cache list means no cache.
    virtual LMOutput forward(const LMInput::Text& input, const KVCacheList& cache,
                             const std::optional<LMOutput::State>& state);

    // The forward call with state whose logits cover only the last position ([batch, 1, vocabulary]), for
    // callers that sample from it or discard the logits. The default runs `forward` and keeps the last
    // position; a model that can skip its output head for the other positions overrides it.
    virtual LMOutput forwardLast(const LMInput::Text& input, const KVCacheList& cache,
                                 const std::optional<LMOutput::State>& state);

    // The decode steps of several generations at once, each with its own cache list: for each step the
    // output forwardLast gives for it alone. The default runs forwardLast on each in turn; a model that
    // shares its weight reads between the steps overrides it and answers true to sharesSteps.
    virtual std::vector<LMOutput> forwardSteps(const std::vector<StepInput>& steps);
    virtual bool sharesSteps() const { return false; }

    // Plain forward call: tokens [batch, L] to logits [batch, L, vocabulary]. The default stops the process
    // (every text model provides its own).
    virtual Array operator()(const Array& inputs, const KVCacheList& cache);

    // One cache per decoder layer: simple caches, or rotating caches of maxKVSize with keep 4 when the
    // parameters set it. The default serves models that implement KVCacheDimensionProvider and stops the
    // process for others.
    virtual KVCacheList newCache(const std::optional<GenerateParameters>& parameters) const;

    // Renames, drops or reshapes checkpoint keys before loading; the default returns them unchanged.
    virtual WeightMap sanitize(WeightMap weights) const { return weights; }
    // The form weight loading calls; the default ignores the metadata. (A model that overrides one form
    // should say `using LanguageModel::sanitize;` so the other stays callable on its own type.)
    virtual WeightMap sanitize(WeightMap weights, const MetadataMap& metadata) const;
};

// The default newCache for n layers.
KVCacheList defaultNewCache(size_t layerCount, const std::optional<GenerateParameters>& parameters);

}  // namespace brevon::runtime
