#pragma once

// The contract every text-embedding architecture implements, the part of config.json read before the
// architecture is known, and the process-wide table from "model_type" to the creator of a model.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "embedders/pooling.h"
#include "model-loading/base_configuration.h"
#include "tensor/nn/module.h"

namespace brevon::embedders {

using WeightMap = std::unordered_map<std::string, Array>;

// An embedding model: a module tree whose parameters are addressed by dotted key paths.
class EmbeddingModel : public tensor::nn::Module {
public:
    // Rows of the model's token table.
    virtual int vocabularySize() const = 0;
    // The pooling the model asks for when its folder has no pooling file; absent by default.
    virtual std::optional<Pooling::Strategy> poolingStrategy() const { return std::nullopt; }

    // Token ids [B, L] (some models also take one row [L]); optional position ids, token-type ids and
    // attention mask [B, L] (1 for a real token, 0 for padding).
    EmbeddingModelOutput operator()(const Array& inputIds, const std::optional<Array>& positionIds = std::nullopt,
                                    const std::optional<Array>& tokenTypeIds = std::nullopt,
                                    const std::optional<Array>& attentionMask = std::nullopt) const {
        return forward(inputIds, positionIds, tokenTypeIds, attentionMask);
    }
    virtual EmbeddingModelOutput forward(const Array& inputIds, const std::optional<Array>& positionIds,
                                         const std::optional<Array>& tokenTypeIds,
                                         const std::optional<Array>& attentionMask) const = 0;

    // The checkpoint's weights under the model's own key paths, without the entries it never loads. A
    // model may complete its own tree here (layers that only the checkpoint says exist).
    virtual WeightMap sanitize(WeightMap weights) = 0;

protected:
    EmbeddingModel() = default;
};

// "model_type" and the optional "quantization" object of config.json.
struct EmbeddingBaseConfiguration {
    using Quantization = loading::Quantization;
    using QuantizationOption = loading::QuantizationOption;
    using PerLayerQuantization = loading::PerLayerQuantization;
    using QuantizationContainer = loading::QuantizationContainer;

    std::string modelType;                                       // "model_type", required
    std::optional<QuantizationContainer> quantizationContainer;  // "quantization"; null counts as absent

    std::optional<Quantization> quantization() const;
    std::optional<PerLayerQuantization> perLayerQuantization() const;

    // Every member of "quantization" other than "group_size", "bits" and "mode" is a per-layer entry:
    // false skips the layer, true adds nothing, an object is that layer's own settings; anything else
    // fails the decoding.
    static EmbeddingBaseConfiguration decode(const loading::Decoder& decoder);
    loading::Json toJson() const;
};

// Builds a model with fresh parameters from the bytes of config.json; may run on any thread.
using EmbeddingModelCreator = std::function<std::shared_ptr<EmbeddingModel>(const std::string& configuration)>;

// The process-wide registry behind EmbeddingModelType, created with the built-in architectures on first use.
//
// Thread safety: one lock guards the table, held for a single lookup or insertion; creators run with it
// released, possibly several at once.
class EmbeddingModelTypeRegistry {
public:
    static EmbeddingModelTypeRegistry& shared();

    void registerModelType(const std::string& modelType, EmbeddingModelCreator creator);
    // Throws EmbedderError::unsupportedModelType for a type without a creator; the creator's own failures
    // (a loading::DecodingError for a config.json it cannot read) pass on unchanged.
    std::shared_ptr<EmbeddingModel> createModel(const std::string& modelType, const std::string& configuration);

private:
    EmbeddingModelTypeRegistry();

    std::mutex lock_;
    std::unordered_map<std::string, EmbeddingModelCreator> creators_;
};

// A "model_type" string; compared exactly.
struct EmbeddingModelType {
    std::string rawValue;

    explicit EmbeddingModelType(std::string rawValue) : rawValue(std::move(rawValue)) {}

    // Replaces any entry of that type, built-in ones included.
    static void registerModelType(const std::string& modelType, EmbeddingModelCreator creator) {
        EmbeddingModelTypeRegistry::shared().registerModelType(modelType, std::move(creator));
    }
    std::shared_ptr<EmbeddingModel> createModel(const std::string& configuration) const {
        return EmbeddingModelTypeRegistry::shared().createModel(rawValue, configuration);
    }

    bool operator==(const EmbeddingModelType&) const = default;
};

// The creator of configuration type C and model type M: parses config.json as JSON or JSON5, decodes C
// from the whole document and builds M from it.
template <class C, class M>
EmbeddingModelCreator makeEmbeddingModelCreator() {
    return [](const std::string& configuration) -> std::shared_ptr<EmbeddingModel> {
        const loading::Json document = loading::parseConfigurationJSON(configuration, "config.json");
        return std::make_shared<M>(loading::decodeDocument<C>(document));
    };
}

// Each key rewritten by the replacements in order, each replacing every literal occurrence (when two keys
// end up equal, one of them is kept).
WeightMap renameKeys(WeightMap weights, const std::vector<std::pair<std::string, std::string>>& replacements);

// Module::numParameters of any model: quantized layers count their full-precision weight.
inline int64_t numParameters(const tensor::nn::Module& module) { return module.numParameters(); }

// x / max(‖x‖₂ along axis, eps).
Array l2Normalized(const Array& x, int axis, float eps);

}  // namespace brevon::embedders
