/*
 * Converts the quantization and end-of-text settings of config.json to records and back.
 * BaseConfiguration::decode passes the "quantization" object to QuantizationContainer::decode,
 * which takes the defaults from the object itself and the per-layer entries from its remaining
 * keys. quantizationFor later resolves a layer name against both.
 */
#include "model-loading/base_configuration.h"

#include <array>
#include <string_view>

namespace brevon::loading {

namespace {

QuantMode decodeMode(const Decoder& decoder) {
    const auto text = decoder.decode<std::string>();
    // Matching against quantModeName keeps the accepted spellings equal to those encodeInto
    // writes; a mode left out of this list cannot be loaded.
    for (auto mode : {QuantMode::affine, QuantMode::mxfp4, QuantMode::mxfp8, QuantMode::nvfp4}) {
        if (text == tensor::quantModeName(mode)) return mode;
    }
    decoder.dataCorrupted("Cannot initialize quantization mode from invalid value '" + text + "'");
}

// Keys that never name a layer. Without its entry here, a string-valued "quant_method" would be
// decoded as layer settings and fail as a type mismatch.
constexpr std::array<std::string_view, 6> kReservedKeys = {"group_size",   "bits",         "mode",
                                                           "quant_method", "linear_class", "quantization_mode"};

}  // namespace

Quantization Quantization::decode(const Decoder& decoder) {
    Quantization q;
    q.groupSize = decoder.decode<int>("group_size");
    q.bits = decoder.decode<int>("bits");
    // A null mode counts as absent and leaves _mode unset, so encodeInto does not write a mode
    // that the input lacked.
    if (decoder.hasValue("mode")) q._mode = decodeMode(decoder.member("mode"));
    return q;
}

void Quantization::encodeInto(Json& object) const {
    object["group_size"] = groupSize;
    object["bits"] = bits;
    if (_mode) object["mode"] = tensor::quantModeName(*_mode);
}

std::optional<Quantization> PerLayerQuantization::quantizationFor(const std::string& layer) const {
    if (!perLayerQuantization.empty()) {
        auto it = perLayerQuantization.find(layer);
        // A skip entry returns nullopt here instead of falling back. With a 4-bit default and "a"
        // set to false, "a" gives nothing while an unlisted "b" gives 4 bits.
        if (it != perLayerQuantization.end()) return it->second.settings();
    }
    return quantization;
}

QuantizationContainer QuantizationContainer::decode(const Decoder& decoder) {
    QuantizationContainer container;
    // The defaults are required even when each layer has its own entry.
    container.quantization = Quantization::decode(decoder);
    std::map<std::string, QuantizationOption> entries;
    for (const auto& key : decoder.keys()) {
        bool reserved = false;
        for (auto r : kReservedKeys) reserved = reserved || key == r;
        if (reserved) continue;
        Decoder entry = decoder.member(key);
        if (entry.json().is_boolean()) {
            if (!entry.json().get<bool>()) entries.insert_or_assign(key, QuantizationOption::skip());
            continue;
        }
        // An entry is not merged with the defaults: {"bits": 8} without "group_size" fails.
        entries.insert_or_assign(key, QuantizationOption::quantize(Quantization::decode(entry)));
    }
    // The default is copied here, so changing one of the two copies later leaves the other as it
    // was; toJson writes container.quantization.
    container.perLayerQuantization = PerLayerQuantization(container.quantization, std::move(entries));
    return container;
}

Json QuantizationContainer::toJson() const {
    Json object = Json::object();
    quantization.encodeInto(object);
    for (const auto& [key, option] : perLayerQuantization.perLayerQuantization) {
        if (option.isSkip()) {
            object[key] = false;
        } else {
            Json entry = Json::object();
            option.settings()->encodeInto(entry);
            object[key] = std::move(entry);
        }
    }
    return object;
}

std::optional<Quantization> BaseConfiguration::quantization() const {
    if (!quantizationContainer) return std::nullopt;
    return quantizationContainer->quantization;
}

std::optional<PerLayerQuantization> BaseConfiguration::perLayerQuantization() const {
    if (!quantizationContainer) return std::nullopt;
    return quantizationContainer->perLayerQuantization;
}

BaseConfiguration BaseConfiguration::decode(const Decoder& decoder) {
    BaseConfiguration config;
    config.modelType = decoder.decode<std::string>("model_type");
    config.quantizationContainer = decoder.decodeIfPresent<QuantizationContainer>("quantization");
    config.eosTokenIds = decoder.decodeIfPresent<IntOrIntArray>("eos_token_id");
    return config;
}

Json BaseConfiguration::toJson() const {
    Json object = Json::object();
    object["model_type"] = modelType;
    if (quantizationContainer) object["quantization"] = quantizationContainer->toJson();
    if (eosTokenIds) object["eos_token_id"] = eosTokenIds->toJson();
    return object;
}

}  // namespace brevon::loading
