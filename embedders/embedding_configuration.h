#pragma once

// Where an embedding model comes from (a hub repository at a revision, or a local folder) and the
// process-wide table of known configurations, filled with the built-in ones on first use.

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "model-loading/model_configuration.h"

namespace brevon::embedders {

struct EmbeddingModelConfiguration {
    struct HubId {
        std::string id;
        std::string revision;
        bool operator==(const HubId&) const = default;
    };
    // A hub repository at a revision, or a model folder.
    using Identifier = std::variant<HubId, std::filesystem::path>;

    Identifier id;
    std::optional<loading::TokenizerSource> tokenizerSource;  // absent: the model's own folder

    EmbeddingModelConfiguration(std::string id, std::string revision = "main",
                                std::optional<loading::TokenizerSource> tokenizerSource = std::nullopt);
    static EmbeddingModelConfiguration directory(
        std::filesystem::path directory, std::optional<loading::TokenizerSource> tokenizerSource = std::nullopt);

    const HubId* hubId() const { return std::get_if<HubId>(&id); }
    const std::filesystem::path* directoryPath() const { return std::get_if<std::filesystem::path>(&id); }

    // The repository identifier (without the revision), or the folder's "parent/name".
    std::string name() const;

    bool operator==(const EmbeddingModelConfiguration&) const = default;

    // ---- The table of known configurations, keyed by name. ----
    // Thread safety: one lock covers the first-use registration of the built-ins, registration, lookup,
    // listing and whole-table reads and replacements.
    using Registry = std::unordered_map<std::string, EmbeddingModelConfiguration>;

    // The table as it stands, and its replacement as a whole; neither registers the built-ins.
    static Registry registry();
    static void setRegistry(Registry registry);
    // Stores each configuration under its name, in order (the last of a name wins).
    static void registerConfigurations(const std::vector<EmbeddingModelConfiguration>& configurations);
    // The entry of that name, else a configuration of that repository at "main" (not added).
    static EmbeddingModelConfiguration configuration(const std::string& id);
    // Every registered configuration, in no particular order.
    static std::vector<EmbeddingModelConfiguration> models();

    // The built-in configurations, in registration order.
    static const EmbeddingModelConfiguration& bge_micro();
    static const EmbeddingModelConfiguration& gte_tiny();
    static const EmbeddingModelConfiguration& minilm_l6();
    static const EmbeddingModelConfiguration& snowflake_xs();
    static const EmbeddingModelConfiguration& minilm_l12();
    static const EmbeddingModelConfiguration& bge_small();
    static const EmbeddingModelConfiguration& multilingual_e5_small();
    static const EmbeddingModelConfiguration& bge_base();
    static const EmbeddingModelConfiguration& nomic_text_v1();
    static const EmbeddingModelConfiguration& nomic_text_v1_5();
    static const EmbeddingModelConfiguration& bge_large();
    static const EmbeddingModelConfiguration& snowflake_lg();
    static const EmbeddingModelConfiguration& bge_m3();
    static const EmbeddingModelConfiguration& mixedbread_large();
    static const EmbeddingModelConfiguration& qwen3_embedding();

private:
    explicit EmbeddingModelConfiguration(Identifier id, std::optional<loading::TokenizerSource> tokenizerSource)
        : id(std::move(id)), tokenizerSource(std::move(tokenizerSource)) {}
};

}  // namespace brevon::embedders
