#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model-loading/model_configuration.h"

namespace brevon::loading {

// Known model configurations keyed by their name (the hub identifier, or "parent/name" of a directory).
//
// Thread safety: every operation takes the registry's own lock for its whole body.
class AbstractModelRegistry {
public:
    AbstractModelRegistry() = default;
    // Each configuration under its name; a duplicate name is a programming error (the process stops).
    explicit AbstractModelRegistry(const std::vector<ModelConfiguration>& modelConfigurations);
    virtual ~AbstractModelRegistry() = default;
    AbstractModelRegistry(const AbstractModelRegistry&) = delete;
    AbstractModelRegistry& operator=(const AbstractModelRegistry&) = delete;

    // Stores each configuration under its name, in order; a later one replaces an earlier one.
    virtual void registerConfigurations(const std::vector<ModelConfiguration>& configurations);
    // The stored configuration named `id`; else a fresh hub configuration for `id` at revision "main" with
    // every other setting at its default (returned, not stored).
    virtual ModelConfiguration configuration(const std::string& id) const;
    virtual bool contains(const std::string& id) const;
    // A snapshot of the stored configurations, in no defined order.
    virtual std::vector<ModelConfiguration> models() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, ModelConfiguration> registry_;
};

}  // namespace brevon::loading
