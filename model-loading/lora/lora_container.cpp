/*
 * Applies LoRA or DoRA adapters to a language model by swapping layers inside it. A configuration
 * selects layers of the model and keys within them; convert puts adapter layers at those places,
 * and replaceAdapterLayers later exchanges them for fused or reverted ones. A container pairs that
 * configuration with the adapter's arrays, which come either from a directory or from a model just
 * prepared for training. Since load, fuse and unload all select through the stored configuration,
 * they reach the same places in the same model.
 */
#include "model-loading/lora/lora_container.h"

#include <fstream>
#include <iterator>

#include "model-runtime/language_model.h"
#include "tensor/eval.h"
#include "tensor/io/safetensors.h"

namespace brevon::loading {

namespace nn = tensor::nn;

// Rank and scale must be present in the document, although the struct has defaults for them; only
// the keys may be left out.
LoRAConfiguration::LoRAParameters LoRAConfiguration::LoRAParameters::decode(const Decoder& decoder) {
    LoRAParameters p;
    p.rank = decoder.decode<int>("rank");
    p.scale = decoder.decode<float>("scale");
    p.keys = decoder.decodeIfPresent<std::vector<std::string>>("keys");
    return p;
}

Json LoRAConfiguration::LoRAParameters::toJson() const {
    Json object = {{"rank", rank}, {"scale", json::jsonFloat(scale)}};
    // Leaving the member out keeps "not given" distinct from an empty list: without keys the
    // model's default keys apply, while an empty list selects no module at all.
    if (keys) object["keys"] = *keys;
    return object;
}

LoRAConfiguration LoRAConfiguration::decode(const Decoder& decoder) {
    LoRAConfiguration c;
    c.numLayers = decoder.decode<int>("num_layers");
    // The member's own decoder is kept so that an unknown value is reported on "fine_tune_type"
    // itself and not on the enclosing object.
    const Decoder type = decoder.member("fine_tune_type");
    const auto text = decoder.decode<std::string>("fine_tune_type");
    if (text == "lora") {
        c.fineTuneType = FineTuneType::lora;
    } else if (text == "dora") {
        c.fineTuneType = FineTuneType::dora;
    } else {
        type.dataCorrupted("Cannot initialize FineTuneType from invalid value '" + text + "'");
    }
    c.loraParameters = decoder.decode<LoRAParameters>("lora_parameters");
    c.layerIndices = decoder.decodeIfPresent<std::vector<int>>("layer_indices");
    return c;
}

Json LoRAConfiguration::toJson() const {
    Json object = {{"num_layers", numLayers},
                   {"fine_tune_type", fineTuneType == FineTuneType::lora ? "lora" : "dora"},
                   {"lora_parameters", loraParameters.toJson()}};
    if (layerIndices) object["layer_indices"] = *layerIndices;
    return object;
}

namespace {

LoRAModel& loraModel(runtime::LanguageModel& model) {
    auto* lora = dynamic_cast<LoRAModel*>(&model);
    if (!lora) throw ModelAdapterError::incompatibleModelType();
    return *lora;
}

// Explicit indices take precedence over the layer count. Indices outside the model are skipped
// without an error, and a repeated index selects its layer again.
std::vector<std::shared_ptr<nn::Module>> selectedLayers(const LoRAModel& model, const LoRAConfiguration& c) {
    const auto all = model.loraLayers();
    const auto n = static_cast<long>(all.size());
    std::vector<std::shared_ptr<nn::Module>> selected;
    if (c.layerIndices) {
        for (int index : *c.layerIndices) {
            if (index >= 0 && index < n) selected.push_back(all[static_cast<size_t>(index)]);
        }
    } else {
        // A negative count selects nothing.
        const long count = std::clamp<long>(c.numLayers, 0, n);
        // The count is taken from the end of the model: with 32 layers and num_layers 16, the
        // layers at indices 16 to 31 are selected. A count of 40 is clamped to 32 and selects them
        // all.
        selected.assign(all.end() - count, all.end());
    }
    return selected;
}

std::vector<std::string> selectedKeys(const LoRAModel& model, const LoRAConfiguration& c) {
    return c.loraParameters.keys ? *c.loraParameters.keys : model.loraDefaultKeys();
}

// The whole path relative to the layer must match: the key "q_proj" does not select a module at
// "self_attn.q_proj".
bool isSelectedKey(const std::vector<std::string>& keys, const std::string& path) {
    return std::find(keys.begin(), keys.end(), path) != keys.end();
}

// The base of an adapter layer (a fresh adapter is built on the base, not on the old adapter).
std::shared_ptr<nn::Module> baseOf(nn::Module& module) {
    if (auto* adapter = dynamic_cast<LoRALayer*>(&module)) return adapter->reverted();
    return nullptr;
}

// Running this on a layer that is already adapted starts over from its base, so adapters do not
// stack. Selected keys that name something other than a linear layer are passed over.
void convert(const LoRAModel& model, const LoRAConfiguration& c) {
    const auto keys = selectedKeys(model, c);
    for (const auto& layer : selectedLayers(model, c)) {
        std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>> replacements;
        for (const auto& [path, module] : layer->namedModules()) {
            // The empty path is the layer itself, which cannot be replaced from within. The
            // isLinearLayer test is also what justifies the unchecked static_cast to nn::Linear
            // below.
            if (path.empty() || !isSelectedKey(keys, path) || !isLinearLayer(*module)) continue;
            // This pointer must outlive the reference taken from it on the next line, since the
            // reverted layer may have no other owner.
            auto base = baseOf(*module);
            const auto& linear = static_cast<const nn::Linear&>(base ? *base : *module);
            const auto& rank = c.loraParameters.rank;
            const auto& scale = c.loraParameters.scale;
            replacements.emplace_back(path, c.fineTuneType == LoRAConfiguration::FineTuneType::dora
                                                ? DoRALinear::from(linear, rank, scale)
                                                : LoRALinear::from(linear, rank, scale));
        }
        // Replacements are applied only after the walk over namedModules has ended, so the module
        // tree does not change while it is being traversed.
        if (!replacements.empty()) layer->updateModules(replacements);
    }
}

// Here `replace` maps an adapter to the module that takes its place. Modules that are not adapters
// are left alone, so a second run after fusing or reverting finds nothing to do.
template <class Replace>
void replaceAdapterLayers(const LoRAModel& model, const LoRAConfiguration& c, Replace replace) {
    const auto keys = selectedKeys(model, c);
    for (const auto& layer : selectedLayers(model, c)) {
        std::vector<std::pair<std::string, std::shared_ptr<nn::Module>>> replacements;
        for (const auto& [path, module] : layer->namedModules()) {
            if (path.empty() || !isSelectedKey(keys, path)) continue;
            if (auto* adapter = dynamic_cast<LoRALayer*>(module)) replacements.emplace_back(path, replace(*adapter));
        }
        if (!replacements.empty()) layer->updateModules(replacements);
    }
}

}  // namespace

LoRAContainer::LoRAContainer(LoRAConfiguration configuration, nn::ArrayMap parameters)
    : configuration_(std::move(configuration)), parameters_(std::move(parameters)) {
    std::vector<Array> arrays;
    // The loop walks the member because the argument `parameters` has already been moved from.
    for (auto& [name, array] : parameters_) arrays.push_back(array);
    tensor::eval(arrays);
}

LoRAContainer LoRAContainer::fromDirectory(const std::filesystem::path& directory) {
    const auto configPath = directory / "adapter_config.json";
    std::ifstream in(configPath, std::ios::binary);
    if (!in) throw Error(ErrorKind::io, "cannot read '" + configPath.string() + "'");
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto configuration = decodeDocument<LoRAConfiguration>(parseConfigurationJSON(bytes, configPath.string()));
    auto loaded = tensor::io::loadSafetensors((directory / "adapters.safetensors").string(),
                                              tensor::Device{tensor::Device::Type::cpu});
    return LoRAContainer(std::move(configuration), nn::ArrayMap(loaded.arrays.begin(), loaded.arrays.end()));
}

LoRAContainer LoRAContainer::from(runtime::LanguageModel& model, const LoRAConfiguration& configuration) {
    auto& lora = loraModel(model);
    // Freezing has to come before the conversion. Everything the model already had is then
    // excluded, and the trainable parameters collected below are those the new adapter layers
    // bring; freezing afterwards would cover the adapters too. The model stays frozen and
    // converted when this returns.
    model.freeze(true);
    convert(lora, configuration);
    nn::ArrayMap trainable;
    for (auto& [name, array] : model.trainableParameters()) trainable.emplace(name, array);
    return LoRAContainer(configuration, std::move(trainable));
}

void LoRAContainer::load(runtime::LanguageModel& model) const {
    auto& lora = loraModel(model);
    // The adapter layers must exist before the update, because the arrays are addressed to
    // parameters that only those layers have. The update does not ask for every parameter to be
    // set, as the base weights are not among the adapter's arrays.
    convert(lora, configuration_);
    // Shapes too: an array of another rank or size fits no layer and would only fail at the first
    // generation; refused here with its key and both shapes.
    model.update(parameters_, nn::VerifyUpdate::noUnusedKeys | nn::VerifyUpdate::shapeMismatch);
}

// Works on a model with or without the adapter loaded, because load rebuilds the adapter layers
// first. Once they are merged, unload finds no adapters at these places and cannot bring the base
// layers back.
void LoRAContainer::fuse(runtime::LanguageModel& model) const {
    auto& lora = loraModel(model);
    load(model);
    replaceAdapterLayers(lora, configuration_, [](LoRALayer& adapter) { return adapter.fused(); });
}

// A model that does not implement LoRAModel is ignored here, whereas load and fuse throw for it.
// Any adapter at the selected places is reverted, even one that another container installed;
// adapters outside the selection stay.
void LoRAContainer::unload(runtime::LanguageModel& model) const {
    auto* lora = dynamic_cast<LoRAModel*>(&model);
    if (!lora) return;
    replaceAdapterLayers(*lora, configuration_, [](LoRALayer& adapter) { return adapter.reverted(); });
}

}  // namespace brevon::loading
