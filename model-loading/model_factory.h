#pragma once

// How a model configuration becomes a loaded model: the Downloader and TokenizerLoader that callers supply,
// the ModelFactory interface with the operations every factory gets, the registry that finds the available
// factories by class name, and the free loading functions that try every registered factory in turn.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model-loading/model_container.h"
#include "model-loading/model_factory_error.h"
#include "model-loading/model_registry.h"

namespace brevon::loading {

// Progress of a download, passed through to callbacks untouched.
struct Progress {
    std::int64_t completedUnitCount = 0;
    std::int64_t totalUnitCount = 0;
};
using ProgressHandler = std::function<void(const Progress&)>;

// Wildcard patterns ('*' is any run of characters) requested from a downloader.
const std::vector<std::string>& tokenizerDownloadPatterns();  // "*.json", "*.jinja"
const std::vector<std::string>& modelDownloadPatterns();      // "*.safetensors", "*.json", "*.jinja"

// Supplies the files of a hub repository as a local directory holding every matching file in the
// repository's layout.
class Downloader {
public:
    virtual ~Downloader() = default;
    virtual async::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                                        std::vector<std::string> matching, bool useLatest,
                                                        ProgressHandler progressHandler) = 0;
};

class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual async::Task<Tokenizer> load(std::filesystem::path from) = 0;
};

// Looks a configuration up in a directory, downloading what a hub identifier names: the model with
// modelDownloadPatterns and the caller's progress callback, a hub tokenizer source with
// tokenizerDownloadPatterns and a callback that ignores its reports.
async::Task<ResolvedModelConfiguration> resolve(ModelConfiguration configuration, Downloader& from, bool useLatest,
                                                ProgressHandler progressHandler);

// A factory of loaded models. The downloader and tokenizer loader given to the operations must stay alive
// until the returned task has finished.
class ModelFactory {
public:
    virtual ~ModelFactory() = default;

    virtual AbstractModelRegistry& modelRegistry() = 0;
    // Loads a resolved configuration into a context.
    virtual async::Task<ModelContext> _load(ResolvedModelConfiguration configuration,
                                            TokenizerLoader& tokenizerLoader) = 0;

    ModelConfiguration configuration(const std::string& id) { return modelRegistry().configuration(id); }
    bool contains(const std::string& id) { return modelRegistry().contains(id); }

    async::Task<ModelContext> load(Downloader& from, TokenizerLoader& using_, ModelConfiguration configuration,
                                   bool useLatest = false, ProgressHandler progressHandler = {});
    async::Task<std::shared_ptr<ModelContainer>> loadContainer(Downloader& from, TokenizerLoader& using_,
                                                               ModelConfiguration configuration, bool useLatest = false,
                                                               ProgressHandler progressHandler = {});
    // From a local directory (both directories that one, named "parent/name"); nothing is downloaded.
    async::Task<ModelContext> load(std::filesystem::path from, TokenizerLoader& using_);
    async::Task<std::shared_ptr<ModelContainer>> loadContainer(std::filesystem::path from, TokenizerLoader& using_);
};

// A lookup that returns a factory, or nothing when its class is not part of the program.
using ModelFactoryTrampoline = std::function<std::shared_ptr<ModelFactory>()>;

// Classes that provide a factory, found by their qualified name (the stand-in for run-time class lookup).
// A package makes its factory findable by registering its trampoline under its name before loading starts.
class ModelFactoryTrampolineClasses {
public:
    static void registerClass(const std::string& qualifiedName, ModelFactoryTrampoline modelFactory);
    // The registered class's factory; nothing for a name without a class.
    static std::shared_ptr<ModelFactory> lookup(const std::string& qualifiedName);
};

// The qualified names the shared registry looks up, in this order. No vision-language package exists, so
// the first always gives nothing.
inline constexpr const char* kVisionLanguageTrampolineClass = "BrevonVLM.TrampolineModelFactory";
inline constexpr const char* kLanguageModelTrampolineClass = "BrevonLLM.TrampolineModelFactory";

// Thread safety: the lock guards the trampoline list and is held while the trampolines run (a trampoline
// must not call the registry).
class ModelFactoryRegistry {
public:
    ModelFactoryRegistry() = default;
    explicit ModelFactoryRegistry(std::vector<ModelFactoryTrampoline> trampolines)
        : trampolines_(std::move(trampolines)) {}

    // Created on first use with the lookups of the two class names above.
    static ModelFactoryRegistry& shared();

    // The factories the trampolines return, in order, skipping those that return nothing.
    std::vector<std::shared_ptr<ModelFactory>> modelFactories();
    void addTrampoline(ModelFactoryTrampoline trampoline);

private:
    std::mutex lock_;
    std::vector<ModelFactoryTrampoline> trampolines_;
};

// The free loading functions: every factory of the shared registry in turn, the first success wins and the
// last failure is reported; no factory at all fails with noModelFactoryAvailable.
async::Task<ModelContext> loadModel(Downloader& from, TokenizerLoader& using_, ModelConfiguration configuration,
                                    bool useLatest = false, ProgressHandler progressHandler = {});
async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(Downloader& from, TokenizerLoader& using_,
                                                                ModelConfiguration configuration,
                                                                bool useLatest = false,
                                                                ProgressHandler progressHandler = {});
// A fresh hub configuration for `id` at `revision` (no other settings) per attempt.
async::Task<ModelContext> loadModel(Downloader& from, TokenizerLoader& using_, std::string id, std::string revision,
                                    bool useLatest = false, ProgressHandler progressHandler = {});
async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(Downloader& from, TokenizerLoader& using_,
                                                                std::string id, std::string revision,
                                                                bool useLatest = false,
                                                                ProgressHandler progressHandler = {});
async::Task<ModelContext> loadModel(std::filesystem::path from, TokenizerLoader& using_);
async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::filesystem::path from, TokenizerLoader& using_);

}  // namespace brevon::loading
