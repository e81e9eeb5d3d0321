/*
 * Turns a local directory or a hub id into a loaded adapter. load finds or downloads the
 * directory, reads one type name from its configuration and has the registry run the creator
 * stored under that name. The registry's map is guarded by one lock, so types can be registered
 * and looked up from several threads.
 */
#include "model-loading/lora/model_adapter_factory.h"

#include <fstream>
#include <iterator>

namespace brevon::loading {

std::map<std::string, ModelAdapterCreator> ModelAdapterTypeRegistry::creators() const {
    std::lock_guard guard(lock_);
    return creators_;
}

void ModelAdapterTypeRegistry::setCreators(std::map<std::string, ModelAdapterCreator> creators) {
    std::lock_guard guard(lock_);
    creators_ = std::move(creators);
}

void ModelAdapterTypeRegistry::modifyCreators(
    const std::function<void(std::map<std::string, ModelAdapterCreator>&)>& change) {
    // change runs with the lock held, so other threads see the whole edit as one step. It must not
    // call back into the registry, whose methods take the same lock.
    std::lock_guard guard(lock_);
    change(creators_);
}

void ModelAdapterTypeRegistry::registerAdapterType(const std::string& type, ModelAdapterCreator creator) {
    std::lock_guard guard(lock_);
    creators_.insert_or_assign(type, std::move(creator));
}

std::shared_ptr<ModelAdapter> ModelAdapterTypeRegistry::createAdapter(const std::filesystem::path& directory,
                                                                      const std::string& adapterType) const {
    // The creator is copied under the lock and run after its release, so slow loading does not
    // hold up other callers and a creator may use the registry itself.
    ModelAdapterCreator creator;
    {
        std::lock_guard guard(lock_);
        auto it = creators_.find(adapterType);
        if (it == creators_.end()) throw ModelAdapterError::unsupportedAdapterType(adapterType);
        creator = it->second;
    }
    return creator(directory);
}

ModelAdapterFactory& ModelAdapterFactory::shared() {
    static ModelAdapterFactory factory([] {
        // Both type names share this creator, which receives only the directory and not the name.
        ModelAdapterCreator fromDirectory = [](const std::filesystem::path& directory) {
            return std::make_shared<LoRAContainer>(LoRAContainer::fromDirectory(directory));
        };
        return std::make_shared<ModelAdapterTypeRegistry>(
            std::map<std::string, ModelAdapterCreator>{{"lora", fromDirectory}, {"dora", fromDirectory}});
    }());
    return factory;
}

namespace {

struct AdapterType {
    std::string fineTuneType;
    static AdapterType decode(const Decoder& d) { return {d.decode<std::string>("fine_tune_type")}; }
};

}  // namespace

async::Task<std::shared_ptr<ModelAdapter>> ModelAdapterFactory::load(Downloader& downloader,
                                                                     ModelConfiguration configuration, bool useLatest,
                                                                     ProgressHandler progressHandler) {
    std::filesystem::path directory;
    if (const auto* local = configuration.id.directoryPath()) {
        directory = *local;
    } else {
        // hub refers into configuration, which is taken by value and so lives in the coroutine
        // frame across the co_await. downloader is a reference and must outlive the task.
        const auto& hub = *configuration.id.hubId();
        std::vector<std::string> patterns{"*.safetensors", "*.json"};
        directory = co_await downloader.download(hub.id, hub.revision, std::move(patterns), useLatest,
                                                 std::move(progressHandler));
    }
    const auto path = directory / "adapter_config.json";
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(ErrorKind::io, "cannot read '" + path.string() + "'");
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const auto type = decodeDocument<AdapterType>(parseConfigurationJSON(bytes, path.string()));
    co_return registry_->createAdapter(directory, type.fineTuneType);
}

}  // namespace brevon::loading
