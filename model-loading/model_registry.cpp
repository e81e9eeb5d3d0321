/*
 * Keeps configurations in a map under their own names and hands out copies, so a caller's result
 * stays usable while another thread changes the map. The constructor insists on distinct names,
 * later registration overwrites, and a lookup falls back to building a configuration when the name
 * is absent.
 */
#include "model-loading/model_registry.h"

#include "support/check.h"

namespace brevon::loading {

AbstractModelRegistry::AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations) {
    for (const auto& configuration : modelConfigurations) {
        const std::string key = configuration.name();
        // emplace leaves an existing entry alone and reports false, so the check below catches the
        // second of two equal names.
        const bool added = registry_.emplace(key, configuration).second;
        BREVON_CHECK(added, "duplicate key '" + key + "' in the model registry");
    }
}

void AbstractModelRegistry::registerConfigurations(const std::vector<ModelConfiguration>& configurations) {
    std::lock_guard guard(lock_);
    for (const auto& configuration : configurations) registry_.insert_or_assign(configuration.name(), configuration);
}

ModelConfiguration AbstractModelRegistry::configuration(const std::string& id) const {
    std::lock_guard guard(lock_);
    auto it = registry_.find(id);
    if (it != registry_.end()) return it->second;
    return ModelConfiguration::fromId(id);
}

bool AbstractModelRegistry::contains(const std::string& id) const {
    std::lock_guard guard(lock_);
    return registry_.contains(id);
}

std::vector<ModelConfiguration> AbstractModelRegistry::models() const {
    std::lock_guard guard(lock_);
    std::vector<ModelConfiguration> result;
    result.reserve(registry_.size());
    for (const auto& [name, configuration] : registry_) result.push_back(configuration);
    return result;
}

}  // namespace brevon::loading
