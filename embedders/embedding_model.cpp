/*
 * Decodes the part of config.json that is read before the architecture is known, keeps the table
 * of model creators, and supplies two helpers for models. A load first decodes the base
 * configuration, then passes its model type to the registry, which finds the creator and runs it
 * on the same configuration text. The constructor fills the table, and registration can change it
 * afterwards, so later lookups and insertions take the lock.
 */
#include "embedders/embedding_model.h"

#include <string_view>
#include <utility>

#include "embedders/bert.h"
#include "embedders/embedder_error.h"
#include "embedders/embedding_gemma.h"
#include "embedders/nomic_bert.h"
#include "embedders/qwen3_embedding.h"
#include "tensor/ops.h"

namespace brevon::embedders {

using loading::Decoder;

namespace {

// The "quantization" object: its own settings are the default; every other member is a per-layer entry.
loading::QuantizationContainer decodeQuantization(const Decoder& d) {
    loading::QuantizationContainer container;
    // The default settings and the layer entries sit side by side in one object, so the same
    // decoder is read for both. For {"group_size": 64, "bits": 4, "a.b": false} the default gets
    // 64 and 4, and the only entry is a skip for a.b.
    container.quantization = loading::Quantization::decode(d);
    std::map<std::string, loading::QuantizationOption> entries;
    for (const auto& key : d.keys()) {
        if (key == "group_size" || key == "bits" || key == "mode") continue;
        Decoder entry = d.member(key);
        if (entry.json().is_boolean()) {
            if (!entry.json().get<bool>()) entries.insert_or_assign(key, loading::QuantizationOption::skip());
            continue;
        }
        entries.insert_or_assign(key, loading::QuantizationOption::quantize(loading::Quantization::decode(entry)));
    }
    container.perLayerQuantization = loading::PerLayerQuantization(container.quantization, std::move(entries));
    return container;
}

}  // namespace

std::optional<loading::Quantization> EmbeddingBaseConfiguration::quantization() const {
    if (!quantizationContainer) return std::nullopt;
    return quantizationContainer->quantization;
}

std::optional<loading::PerLayerQuantization> EmbeddingBaseConfiguration::perLayerQuantization() const {
    if (!quantizationContainer) return std::nullopt;
    return quantizationContainer->perLayerQuantization;
}

EmbeddingBaseConfiguration EmbeddingBaseConfiguration::decode(const Decoder& d) {
    EmbeddingBaseConfiguration c;
    c.modelType = d.decode<std::string>("model_type");
    if (d.hasValue("quantization")) c.quantizationContainer = decodeQuantization(d.member("quantization"));
    return c;
}

loading::Json EmbeddingBaseConfiguration::toJson() const {
    loading::Json j = loading::Json::object();
    j["model_type"] = modelType;
    if (quantizationContainer) j["quantization"] = quantizationContainer->toJson();
    return j;
}

// ---- Registry ----

EmbeddingModelTypeRegistry::EmbeddingModelTypeRegistry() {
    // The creator is copied under each name, so these four types all build a BertModel from a
    // BertConfiguration.
    const auto bert = makeEmbeddingModelCreator<BertConfiguration, BertModel>();
    for (const char* type : {"bert", "roberta", "xlm-roberta", "distilbert"}) creators_.emplace(type, bert);
    creators_.emplace("nomic_bert", makeEmbeddingModelCreator<NomicBertConfiguration, NomicBertModel>());
    creators_.emplace("qwen3", makeEmbeddingModelCreator<Qwen3EmbeddingConfiguration, Qwen3EmbeddingModel>());
    const auto gemma = makeEmbeddingModelCreator<Gemma3Configuration, EmbeddingGemma>();
    for (const char* type : {"gemma3", "gemma3_text", "gemma3n"}) creators_.emplace(type, gemma);
}

EmbeddingModelTypeRegistry& EmbeddingModelTypeRegistry::shared() {
    static EmbeddingModelTypeRegistry registry;  // initialised once, even when first uses race
    return registry;
}

void EmbeddingModelTypeRegistry::registerModelType(const std::string& modelType, EmbeddingModelCreator creator) {
    std::lock_guard guard(lock_);
    creators_.insert_or_assign(modelType, std::move(creator));
}

std::shared_ptr<EmbeddingModel> EmbeddingModelTypeRegistry::createModel(const std::string& modelType,
                                                                        const std::string& configuration) {
    // The creator is copied out so that it runs without the lock: a slow build holds up no other
    // lookup, a creator may itself use the registry without deadlock, and a concurrent replacement
    // cannot destroy the function being run.
    EmbeddingModelCreator creator;
    {
        std::lock_guard guard(lock_);
        auto it = creators_.find(modelType);
        if (it == creators_.end()) throw EmbedderError::unsupportedModelType(modelType);
        creator = it->second;
    }
    return creator(configuration);
}

WeightMap renameKeys(WeightMap weights, const std::vector<std::pair<std::string, std::string>>& replacements) {
    WeightMap out;
    out.reserve(weights.size());
    for (auto& [key, value] : weights) {
        std::string name = key;
        for (const auto& [from, to] : replacements) {
            // The search resumes behind the inserted text, so a replacement that contains its own
            // pattern still ends: with "a" to "aa", "ba" becomes "baa" and the scan stops.
            for (size_t at = name.find(from); at != std::string::npos; at = name.find(from, at + to.size())) {
                name.replace(at, from.size(), to);
            }
        }
        out.insert_or_assign(std::move(name), std::move(value));
    }
    return out;
}

Array l2Normalized(const Array& x, int axis, float eps) {
    // The reduced axis is kept with size 1 so that the division broadcasts. [3, 4] has norm 5 and
    // gives [0.6, 0.8]; an all-zero vector is divided by a positive eps and stays zero.
    const Array norm = tensor::linalg::norm(x, {axis}, true);
    return x / tensor::maximum(norm, Array(eps, tensor::float32));
}

}  // namespace brevon::embedders
