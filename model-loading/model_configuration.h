#pragma once

// What names a model and the settings that travel with it: where it is (a hub identifier at a revision,
// or a local directory), where its tokenizer is, a default prompt, extra end-of-sequence tokens and ids,
// and the tool-call format.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>

#include "model-runtime/tools/tool_call_format.h"
#include "support/error.h"

namespace brevon::loading {

using tools::ToolCallFormat;

// Where a tokenizer is: a hub identifier with an optional revision, or a local directory.
struct TokenizerSource {
    struct Hub {
        std::string id;
        std::optional<std::string> revision;
        bool operator==(const Hub&) const = default;
    };
    std::variant<Hub, std::filesystem::path> value;

    static TokenizerSource hub(std::string id, std::optional<std::string> revision = std::nullopt) {
        return {Hub{std::move(id), std::move(revision)}};
    }
    static TokenizerSource directory(std::filesystem::path path) { return {std::move(path)}; }
    const Hub* hubId() const { return std::get_if<Hub>(&value); }
    const std::filesystem::path* directoryPath() const { return std::get_if<std::filesystem::path>(&value); }
    bool operator==(const TokenizerSource&) const = default;
};

// A configuration resolved to local directories.
struct ResolvedModelConfiguration {
    std::filesystem::path modelDirectory;
    std::filesystem::path tokenizerDirectory;
    std::string name;
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;
    std::set<std::int64_t> eosTokenIds;
    std::optional<ToolCallFormat> toolCallFormat;

    ResolvedModelConfiguration(std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory,
                               std::string name, std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                               std::set<std::int64_t> eosTokenIds, std::optional<ToolCallFormat> toolCallFormat);
    // Both directories `directory`, named "parent/name", empty prompt, no eos tokens or ids, no format.
    explicit ResolvedModelConfiguration(const std::filesystem::path& directory);

    bool operator==(const ResolvedModelConfiguration&) const = default;
};

class ModelConfiguration {
public:
    // Where the model is.
    struct Identifier {
        struct Hub {
            std::string id;
            std::string revision;
            bool operator==(const Hub&) const = default;
        };
        std::variant<Hub, std::filesystem::path> value;

        static Identifier hub(std::string id, std::string revision) {
            return {Hub{std::move(id), std::move(revision)}};
        }
        static Identifier directory(std::filesystem::path path) { return {std::move(path)}; }
        bool isDirectory() const { return std::holds_alternative<std::filesystem::path>(value); }
        const Hub* hubId() const { return std::get_if<Hub>(&value); }
        const std::filesystem::path* directoryPath() const { return std::get_if<std::filesystem::path>(&value); }
        bool operator==(const Identifier&) const = default;
    };

    // A directory accessor of a configuration that has not been resolved to local directories.
    class DirectoryError : public Error {
    public:
        enum class Kind { unresolvedModelDirectory, unresolvedTokenizerDirectory };
        DirectoryError(Kind kind, std::string identifier);
        Kind kind() const { return kind_; }
        const std::string& identifier() const { return identifier_; }
        bool operator==(const DirectoryError& other) const {
            return kind_ == other.kind_ && identifier_ == other.identifier_;
        }

    private:
        Kind kind_;
        std::string identifier_;
    };

    Identifier id;
    std::optional<TokenizerSource> tokenizerSource;
    std::string defaultPrompt;
    std::set<std::string> extraEOSTokens;
    std::set<std::int64_t> eosTokenIds;
    std::optional<ToolCallFormat> toolCallFormat;

    // By hub identifier (every configuration of the system passes the revision "main"); no eos ids.
    static ModelConfiguration fromId(std::string id, std::string revision = "main",
                                     std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                     std::string defaultPrompt = {}, std::set<std::string> extraEOSTokens = {},
                                     std::optional<ToolCallFormat> toolCallFormat = std::nullopt);
    // By local directory.
    static ModelConfiguration fromDirectory(std::filesystem::path directory,
                                            std::optional<TokenizerSource> tokenizerSource = std::nullopt,
                                            std::string defaultPrompt = {}, std::set<std::string> extraEOSTokens = {},
                                            std::set<std::int64_t> eosTokenIds = {},
                                            std::optional<ToolCallFormat> toolCallFormat = std::nullopt);

    // The identifier text for a hub id (revision left out); "parent/name" for a directory.
    std::string name() const;
    // Throws DirectoryError unresolvedModelDirectory for a hub identifier.
    std::filesystem::path modelDirectory() const;
    // The tokenizer source's directory, else the model's own; throws DirectoryError for hub identifiers.
    std::filesystem::path tokenizerDirectory() const;
    ResolvedModelConfiguration resolved(const std::filesystem::path& modelDirectory,
                                        const std::filesystem::path& tokenizerDirectory) const;

    bool operator==(const ModelConfiguration&) const;

private:
    ModelConfiguration() = default;
};

// "parent/name" of a directory (a trailing separator is ignored).
std::string directoryDisplayName(const std::filesystem::path& directory);

}  // namespace brevon::loading
