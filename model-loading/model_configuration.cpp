/*
 * Builds model configurations from a hub identifier or a local directory and answers where the
 * model and its tokenizer lie on disk. A configuration starts in one of the two factory functions,
 * and its directory accessors work only once the source is local; for a hub source they throw. The
 * resolving step goes round those accessors: the caller passes in the directories it has found,
 * and the result carries them together with the name and settings of the configuration it came
 * from.
 */
#include "model-loading/model_configuration.h"

namespace brevon::loading {

namespace {

std::string describe(ModelConfiguration::DirectoryError::Kind kind, const std::string& identifier) {
    if (kind == ModelConfiguration::DirectoryError::Kind::unresolvedModelDirectory) {
        return "Model configuration '" + identifier + "' has not been resolved to a local directory.";
    }
    return "Tokenizer source '" + identifier + "' has not been resolved to a local directory.";
}

}  // namespace

// The base class is initialized before the members, so describe() reads the identifier before it
// is moved into identifier_.
ModelConfiguration::DirectoryError::DirectoryError(Kind kind, std::string identifier)
    : Error(ErrorKind::invalidInput, describe(kind, identifier)), kind_(kind), identifier_(std::move(identifier)) {}

std::string directoryDisplayName(const std::filesystem::path& directory) {
    std::filesystem::path p = directory;
    // A path ending in a separator has an empty filename, so one step up drops the separator:
    // "/models/org/net/" becomes "/models/org/net" and gives "org/net". A bare "net" has no parent
    // and gives "/net".
    if (!p.has_filename() && p.has_parent_path()) p = p.parent_path();
    return p.parent_path().filename().string() + "/" + p.filename().string();
}

ResolvedModelConfiguration::ResolvedModelConfiguration(std::filesystem::path modelDirectory,
                                                       std::filesystem::path tokenizerDirectory, std::string name,
                                                       std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                                                       std::set<std::int64_t> eosTokenIds,
                                                       std::optional<ToolCallFormat> toolCallFormat)
    : modelDirectory(std::move(modelDirectory)),
      tokenizerDirectory(std::move(tokenizerDirectory)),
      name(std::move(name)),
      defaultPrompt(std::move(defaultPrompt)),
      extraEOSTokens(std::move(extraEOSTokens)),
      eosTokenIds(std::move(eosTokenIds)),
      toolCallFormat(toolCallFormat) {}

// The members left out of the initializer list start empty, which is how this form ends up without
// a prompt, end-of-sequence tokens or a tool-call format.
ResolvedModelConfiguration::ResolvedModelConfiguration(const std::filesystem::path& directory)
    : modelDirectory(directory), tokenizerDirectory(directory), name(directoryDisplayName(directory)) {}

ModelConfiguration ModelConfiguration::fromId(std::string id, std::string revision,
                                              std::optional<TokenizerSource> tokenizerSource, std::string defaultPrompt,
                                              std::set<std::string> extraEOSTokens,
                                              std::optional<ToolCallFormat> toolCallFormat) {
    // The default constructor is private, so outside code gets its first configuration from one of
    // the two factory functions. Here eosTokenIds stays empty, because this form has no parameter
    // for it.
    ModelConfiguration c;
    c.id = Identifier::hub(std::move(id), std::move(revision));
    c.tokenizerSource = std::move(tokenizerSource);
    c.defaultPrompt = std::move(defaultPrompt);
    c.extraEOSTokens = std::move(extraEOSTokens);
    c.toolCallFormat = toolCallFormat;
    return c;
}

ModelConfiguration ModelConfiguration::fromDirectory(std::filesystem::path directory,
                                                     std::optional<TokenizerSource> tokenizerSource,
                                                     std::string defaultPrompt, std::set<std::string> extraEOSTokens,
                                                     std::set<std::int64_t> eosTokenIds,
                                                     std::optional<ToolCallFormat> toolCallFormat) {
    ModelConfiguration c;
    c.id = Identifier::directory(std::move(directory));
    c.tokenizerSource = std::move(tokenizerSource);
    c.defaultPrompt = std::move(defaultPrompt);
    c.extraEOSTokens = std::move(extraEOSTokens);
    c.eosTokenIds = std::move(eosTokenIds);
    c.toolCallFormat = toolCallFormat;
    return c;
}

std::string ModelConfiguration::name() const {
    if (const auto* hub = id.hubId()) return hub->id;
    // The identifier holds either a hub entry or a path, so once hubId() has returned null the
    // path pointer can be dereferenced.
    return directoryDisplayName(*id.directoryPath());
}

std::filesystem::path ModelConfiguration::modelDirectory() const {
    if (const auto* hub = id.hubId()) throw DirectoryError(DirectoryError::Kind::unresolvedModelDirectory, hub->id);
    return *id.directoryPath();
}

std::filesystem::path ModelConfiguration::tokenizerDirectory() const {
    // An explicit tokenizer source wins even when the model itself is local: a hub tokenizer
    // beside a local model still throws. Without a source the model's directory serves both, and a
    // failure then carries the kind unresolvedModelDirectory, not the tokenizer's.
    if (tokenizerSource) {
        if (const auto* hub = tokenizerSource->hubId()) {
            throw DirectoryError(DirectoryError::Kind::unresolvedTokenizerDirectory, hub->id);
        }
        return *tokenizerSource->directoryPath();
    }
    return modelDirectory();
}

ResolvedModelConfiguration ModelConfiguration::resolved(const std::filesystem::path& modelDirectory,
                                                        const std::filesystem::path& tokenizerDirectory) const {
    // The name comes from this configuration's own identifier and not from the directory passed
    // in, so a downloaded "org/net" keeps that name whatever folder it was stored in.
    return ResolvedModelConfiguration(modelDirectory, tokenizerDirectory, name(), defaultPrompt, extraEOSTokens,
                                      eosTokenIds, toolCallFormat);
}

bool ModelConfiguration::operator==(const ModelConfiguration& other) const {
    // The comparison is on the settings as written, not on what they resolve to: a configuration
    // without a tokenizer source differs from one whose source names the model's own directory.
    return id == other.id && tokenizerSource == other.tokenizerSource && defaultPrompt == other.defaultPrompt &&
           extraEOSTokens == other.extraEOSTokens && eosTokenIds == other.eosTokenIds &&
           toolCallFormat == other.toolCallFormat;
}

}  // namespace brevon::loading
