/*
 * Turns a configuration into a loaded model, either through one given factory or by trying the
 * registered ones. A load first resolves hub identifiers to local directories through the
 * downloader, then hands those directories to the factory's _load, and the container forms wrap
 * the resulting context. Factories are found through trampolines, functions that return a factory
 * or null, kept in a process-wide table by class name and in an ordered registry. The free
 * functions at the end differ only in how they name the model; they share one loop over the
 * registry's factories.
 */
#include "model-loading/model_factory.h"

#include <exception>
#include <map>

namespace brevon::loading {

const std::vector<std::string>& tokenizerDownloadPatterns() {
    static const std::vector<std::string> patterns{"*.json", "*.jinja"};
    return patterns;
}

const std::vector<std::string>& modelDownloadPatterns() {
    // Built once, on first use, as "*.safetensors", "*.json", "*.jinja". Because the tokenizer's
    // patterns are included, a model download also fetches the files needed when no separate
    // tokenizer source is given.
    static const std::vector<std::string> patterns = [] {
        std::vector<std::string> p{"*.safetensors"};
        for (const auto& t : tokenizerDownloadPatterns()) p.push_back(t);
        return p;
    }();
    return patterns;
}

async::Task<ResolvedModelConfiguration> resolve(ModelConfiguration configuration, Downloader& from, bool useLatest,
                                                ProgressHandler progressHandler) {
    std::filesystem::path modelDirectory;
    // A local directory is taken as it is, without a check that it exists and without touching the
    // downloader.
    if (const auto* directory = configuration.id.directoryPath()) {
        modelDirectory = *directory;
    } else {
        const auto& hub = *configuration.id.hubId();
        // The downloader takes an optional revision. A model always has one, so it is wrapped
        // here, while a tokenizer's may be absent and is passed on that way below.
        std::optional<std::string> revision = hub.revision;
        modelDirectory =
            co_await from.download(hub.id, std::move(revision), modelDownloadPatterns(), useLatest, progressHandler);
    }
    // The default when the configuration names no tokenizer source; the block below overrides it
    // otherwise.
    std::filesystem::path tokenizerDirectory = modelDirectory;
    if (configuration.tokenizerSource) {
        if (const auto* directory = configuration.tokenizerSource->directoryPath()) {
            tokenizerDirectory = *directory;
        } else {
            const auto& hub = *configuration.tokenizerSource->hubId();
            // The tokenizer download gets a handler that does nothing, so the caller's handler
            // follows the model download alone and does not start over for a second one.
            ProgressHandler ignore = [](const Progress&) {};
            tokenizerDirectory =
                co_await from.download(hub.id, hub.revision, tokenizerDownloadPatterns(), useLatest, std::move(ignore));
        }
    }
    co_return configuration.resolved(modelDirectory, tokenizerDirectory);
}

async::Task<ModelContext> ModelFactory::load(Downloader& from, TokenizerLoader& using_,
                                             ModelConfiguration configuration, bool useLatest,
                                             ProgressHandler progressHandler) {
    // Resolving must finish first, since _load takes only local directories. A failed download
    // ends the load here, before the factory has built anything.
    auto resolved = co_await resolve(std::move(configuration), from, useLatest, std::move(progressHandler));
    co_return co_await _load(std::move(resolved), using_);
}

async::Task<std::shared_ptr<ModelContainer>> ModelFactory::loadContainer(Downloader& from, TokenizerLoader& using_,
                                                                         ModelConfiguration configuration,
                                                                         bool useLatest,
                                                                         ProgressHandler progressHandler) {
    auto context = co_await load(from, using_, std::move(configuration), useLatest, std::move(progressHandler));
    co_return std::make_shared<ModelContainer>(std::move(context));
}

async::Task<ModelContext> ModelFactory::load(std::filesystem::path from, TokenizerLoader& using_) {
    // A directory needs no downloader: it serves as both model and tokenizer directory and gets
    // default settings, such as an empty prompt.
    ResolvedModelConfiguration resolved(from);
    co_return co_await _load(std::move(resolved), using_);
}

async::Task<std::shared_ptr<ModelContainer>> ModelFactory::loadContainer(std::filesystem::path from,
                                                                         TokenizerLoader& using_) {
    auto context = co_await load(std::move(from), using_);
    co_return std::make_shared<ModelContainer>(std::move(context));
}

namespace {

struct TrampolineClasses {
    std::mutex mutex;
    std::map<std::string, ModelFactoryTrampoline> classes;
};

TrampolineClasses& trampolineClasses() {
    // A function-local static is created on first call, so a class can register even from another
    // source file's static initializer, whatever order those run in.
    static TrampolineClasses classes;
    return classes;
}

}  // namespace

void ModelFactoryTrampolineClasses::registerClass(const std::string& qualifiedName,
                                                  ModelFactoryTrampoline modelFactory) {
    auto& table = trampolineClasses();
    std::lock_guard guard(table.mutex);
    // Registering a name again replaces its earlier trampoline.
    table.classes.insert_or_assign(qualifiedName, std::move(modelFactory));
}

std::shared_ptr<ModelFactory> ModelFactoryTrampolineClasses::lookup(const std::string& qualifiedName) {
    ModelFactoryTrampoline trampoline;
    {
        auto& table = trampolineClasses();
        std::lock_guard guard(table.mutex);
        auto it = table.classes.find(qualifiedName);
        if (it == table.classes.end()) return nullptr;
        // The trampoline is copied out so that it runs after the lock is released; it may then
        // register or look up classes itself, and a registration on another thread cannot replace
        // it in mid-call.
        trampoline = it->second;
    }
    // Null stands for both an unknown name and an empty function, and the registry skips either.
    return trampoline ? trampoline() : nullptr;
}

ModelFactoryRegistry& ModelFactoryRegistry::shared() {
    // The order decides priority, because loading stops at the first success: the vision-language
    // factory is tried before the language-model one. Each lambda looks its class up when called,
    // so a class registered after this registry was created is still found.
    static ModelFactoryRegistry registry({
        [] { return ModelFactoryTrampolineClasses::lookup(kVisionLanguageTrampolineClass); },
        [] { return ModelFactoryTrampolineClasses::lookup(kLanguageModelTrampolineClass); },
    });
    return registry;
}

std::vector<std::shared_ptr<ModelFactory>> ModelFactoryRegistry::modelFactories() {
    // The trampolines run while lock_ is held, so one that calls back into this registry would ask
    // for the same lock again on its own thread.
    std::lock_guard guard(lock_);
    std::vector<std::shared_ptr<ModelFactory>> factories;
    for (const auto& trampoline : trampolines_) {
        // A null factory means that its class is not registered, so the result can be shorter than
        // the trampoline list, or empty.
        if (auto factory = trampoline()) factories.push_back(std::move(factory));
    }
    return factories;
}

void ModelFactoryRegistry::addTrampoline(ModelFactoryTrampoline trampoline) {
    std::lock_guard guard(lock_);
    // Added at the end, so it is tried after the ones already there.
    trampolines_.push_back(std::move(trampoline));
}

namespace {

// Tries every factory in order; the first success is the result, the last failure is rethrown.
template <class R, class Attempt>
async::Task<R> tryFactories(Attempt attempt) {
    auto factories = ModelFactoryRegistry::shared().modelFactories();
    // This check also protects the last line: with at least one factory, reaching the end means
    // that a failure was stored, and rethrowing a null exception pointer is undefined.
    if (factories.empty()) throw ModelFactoryError::noModelFactoryAvailable();
    std::exception_ptr lastFailure;
    for (const auto& factory : factories) {
        try {
            // The await has to sit inside the try block, because a task's failure surfaces when it
            // is awaited. Handing the task back unawaited would let the first failure skip the
            // remaining factories.
            co_return co_await attempt(*factory);
        } catch (...) {
            // Each failure overwrites the one before: if the first factory rejects the model type
            // and the second cannot read a file, the caller sees only the file error.
            lastFailure = std::current_exception();
        }
    }
    std::rethrow_exception(lastFailure);
}

}  // namespace

async::Task<ModelContext> loadModel(Downloader& from, TokenizerLoader& using_, ModelConfiguration configuration,
                                    bool useLatest, ProgressHandler progressHandler) {
    auto attempt = [&](ModelFactory& factory) {
        // The configuration and handler are copied for each attempt and not moved, since a later
        // factory needs them intact. ModelFactory::load resolves anew each time, so a second
        // attempt asks the downloader again and may report progress again.
        return factory.load(from, using_, configuration, useLatest, progressHandler);
    };
    co_return co_await tryFactories<ModelContext>(attempt);
}

async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(Downloader& from, TokenizerLoader& using_,
                                                                ModelConfiguration configuration, bool useLatest,
                                                                ProgressHandler progressHandler) {
    auto attempt = [&](ModelFactory& factory) {
        return factory.loadContainer(from, using_, configuration, useLatest, progressHandler);
    };
    co_return co_await tryFactories<std::shared_ptr<ModelContainer>>(attempt);
}

async::Task<ModelContext> loadModel(Downloader& from, TokenizerLoader& using_, std::string id, std::string revision,
                                    bool useLatest, ProgressHandler progressHandler) {
    auto attempt = [&](ModelFactory& factory) {
        // A new configuration is built for each attempt, with no tokenizer source, so the
        // tokenizer is read from the model's directory.
        return factory.load(from, using_, ModelConfiguration::fromId(id, revision), useLatest, progressHandler);
    };
    co_return co_await tryFactories<ModelContext>(attempt);
}

async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(Downloader& from, TokenizerLoader& using_,
                                                                std::string id, std::string revision, bool useLatest,
                                                                ProgressHandler progressHandler) {
    auto attempt = [&](ModelFactory& factory) {
        return factory.loadContainer(from, using_, ModelConfiguration::fromId(id, revision), useLatest,
                                     progressHandler);
    };
    co_return co_await tryFactories<std::shared_ptr<ModelContainer>>(attempt);
}

async::Task<ModelContext> loadModel(std::filesystem::path from, TokenizerLoader& using_) {
    // The path is passed by copy, so it is still there for the next factory if this one fails.
    auto attempt = [&](ModelFactory& factory) { return factory.load(from, using_); };
    co_return co_await tryFactories<ModelContext>(attempt);
}

async::Task<std::shared_ptr<ModelContainer>> loadModelContainer(std::filesystem::path from, TokenizerLoader& using_) {
    // The reference captures stay valid because this coroutine's frame, which holds the path,
    // lives until the awaited loop has finished.
    auto attempt = [&](ModelFactory& factory) { return factory.loadContainer(from, using_); };
    co_return co_await tryFactories<std::shared_ptr<ModelContainer>>(attempt);
}

}  // namespace brevon::loading
