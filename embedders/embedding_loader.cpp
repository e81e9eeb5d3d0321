/*
 * Loads a text-embedding model from local folders or through a downloader, and returns it either
 * as a bare model and tokenizer pair or inside a container with a pooling stage. The downloader
 * overloads first turn the configuration into two local paths; from there both sources go through
 * loadFromFolders, which builds the model on the current task while a child task loads the
 * tokenizer. The container route then adds the pooler. Downloaders and tokenizer loaders are only
 * borrowed by these coroutines, so callers must keep them alive until the returned task has
 * finished.
 */
#include "embedders/embedding_loader.h"

#include <exception>
#include <optional>

#include "embedders/embedder_error.h"
#include "model-loading/decoding.h"
#include "model-loading/load_weights.h"
#include "support/files/files.h"

namespace brevon::embedders {

namespace {

constexpr const char* kConfigurationFile = "config.json";

}  // namespace

// The file is read once and its bytes are decoded twice: here for the model type and quantization
// settings, then by the registered creator, which parses the same bytes into its own
// configuration.
std::shared_ptr<EmbeddingModel> buildEmbeddingModel(const std::filesystem::path& directory,
                                                    const std::string& modelName) {
    std::string bytes;
    try {
        bytes = files::readFile(directory / kConfigurationFile);
    } catch (const std::exception& e) {
        throw EmbedderError::configurationFileError(kConfigurationFile, modelName, e.what());
    }

    EmbeddingBaseConfiguration base;
    std::shared_ptr<EmbeddingModel> model;
    try {
        base = loading::decodeDocument<EmbeddingBaseConfiguration>(
            loading::parseConfigurationJSON(bytes, kConfigurationFile));
        // The creator runs inside this try so that a value only the chosen architecture rejects is
        // reported like a bad model_type, with the file and model name attached.
        model = EmbeddingModelType(base.modelType).createModel(bytes);
    } catch (const loading::DecodingError& e) {
        throw EmbedderError::configurationDecodingError(kConfigurationFile, modelName, loading::decodingSummary(e));
    }

    // The checkpoint's keys pass through the model's own sanitize on their way into the module.
    // The lambda borrows the local pointer, which outlives this synchronous call.
    loading::loadModuleWeights(
        directory, *model,
        [&model](tensor::io::ArrayMap weights, const tensor::io::Metadata&) {
            return model->sanitize(std::move(weights));
        },
        base.quantization(), base.perLayerQuantization());
    return model;
}

// Every std::exception raised in the try leads to the fallback, whether it came from reading,
// parsing, decoding or building the Pooling.
std::shared_ptr<const Pooling> loadPooling(const std::filesystem::path& directory, const EmbeddingModel& model) {
    try {
        const std::string text = files::readFile(directory / "1_Pooling" / kConfigurationFile);
        const auto config = loading::decodeDocument<PoolingConfiguration>(
            loading::parseConfigurationJSON(text, "1_Pooling/config.json"));
        return std::make_shared<Pooling>(config);
    } catch (const std::exception&) {
        // A missing or malformed pooling file means the model's own choice.
    }
    return std::make_shared<Pooling>(model.poolingStrategy().value_or(Pooling::Strategy::none));
}

EmbeddingModelContainer::EmbeddingModelContainer(std::shared_ptr<EmbeddingModel> model, loading::Tokenizer tokenizer,
                                                 std::shared_ptr<const Pooling> pooler)
    : model_(std::move(model)), tokenizer_(std::move(tokenizer)), pooler_(std::move(pooler)) {}

namespace {

// Builds the model here while the tokenizer loads on a child task.
async::Task<EmbeddingModelAndTokenizer> loadFromFolders(std::filesystem::path modelDirectory,
                                                        std::filesystem::path tokenizerDirectory, std::string modelName,
                                                        loading::TokenizerLoader& tokenizerLoader) {
    // The build below runs synchronously on this task, so the child has to be spawned first for
    // the two loads to overlap.
    auto tokenizerTask = async::spawn(tokenizerLoader.load(std::move(tokenizerDirectory)));
    std::shared_ptr<EmbeddingModel> model;
    // C++ forbids co_await inside a catch handler, so the failure is stored here and dealt with
    // after the handler has ended.
    std::exception_ptr buildFailure;
    try {
        model = buildEmbeddingModel(modelDirectory, modelName);
    } catch (...) {
        buildFailure = std::current_exception();
        tokenizerTask.cancel();
    }
    if (buildFailure) {
        try {
            // Waiting for the cancelled child keeps it from outliving this coroutine while it may
            // still use tokenizerLoader, which is only borrowed.
            co_await tokenizerTask;
        } catch (...) {
            // The build failure is the one reported.
        }
        std::rethrow_exception(buildFailure);
    }
    loading::Tokenizer tokenizer = co_await tokenizerTask;
    co_return EmbeddingModelAndTokenizer{std::move(model), std::move(tokenizer)};
}

struct ResolvedFolders {
    std::filesystem::path model;
    std::filesystem::path tokenizer;
};

// Both reference parameters are used after a suspension point, so the caller has to keep them
// alive until this task ends; the callers here await it at once. The model is fetched first and
// the tokenizer second, not in parallel.
async::Task<ResolvedFolders> resolveFolders(loading::Downloader& downloader,
                                            const EmbeddingModelConfiguration& configuration, bool useLatest,
                                            loading::ProgressHandler progressHandler) {
    ResolvedFolders folders;
    if (const auto* hub = configuration.hubId()) {
        std::string id = hub->id;
        std::optional<std::string> revision = hub->revision;
        std::vector<std::string> patterns = loading::modelDownloadPatterns();
        folders.model = co_await downloader.download(std::move(id), std::move(revision), std::move(patterns), useLatest,
                                                     std::move(progressHandler));
    } else {
        folders.model = *configuration.directoryPath();
    }

    // Without a separate tokenizer source, both entries name the same folder.
    folders.tokenizer = folders.model;
    if (configuration.tokenizerSource) {
        if (const auto* hub = configuration.tokenizerSource->hubId()) {
            std::string id = hub->id;
            std::optional<std::string> revision = hub->revision;
            std::vector<std::string> patterns = loading::tokenizerDownloadPatterns();
            // After a hub model download the caller's handler has been moved from, so the
            // tokenizer download gets its own callback.
            loading::ProgressHandler silent = [](const loading::Progress&) {};
            folders.tokenizer = co_await downloader.download(std::move(id), std::move(revision), std::move(patterns),
                                                             useLatest, std::move(silent));
        } else {
            folders.tokenizer = *configuration.tokenizerSource->directoryPath();
        }
    }
    co_return folders;
}

}  // namespace

async::Task<std::shared_ptr<EmbeddingModelContainer>> EmbeddingModelContainer::load(
    std::filesystem::path modelDirectory, std::filesystem::path tokenizerDirectory,
    EmbeddingModelConfiguration configuration, loading::TokenizerLoader& tokenizerLoader) {
    std::string name = configuration.name();
    // modelDirectory is moved from in the next statement, yet loadPooling needs the path
    // afterwards.
    std::filesystem::path modelFolder = modelDirectory;
    auto [model, tokenizer] = co_await loadFromFolders(std::move(modelDirectory), std::move(tokenizerDirectory),
                                                       std::move(name), tokenizerLoader);
    // This reads the model, so it has to come before the pointer is moved into the container.
    auto pooler = loadPooling(modelFolder, *model);
    co_return std::make_shared<EmbeddingModelContainer>(std::move(model), std::move(tokenizer), std::move(pooler));
}

async::Task<std::shared_ptr<EmbeddingModelContainer>> loadEmbeddingModelContainer(std::filesystem::path from,
                                                                                  loading::TokenizerLoader& using_) {
    // The tokenizer path and the configuration are both taken from `from` before it is moved away.
    std::filesystem::path tokenizerFolder = from;
    EmbeddingModelConfiguration configuration = EmbeddingModelConfiguration::directory(from);
    co_return co_await EmbeddingModelContainer::load(std::move(from), std::move(tokenizerFolder),
                                                     std::move(configuration), using_);
}

async::Task<EmbeddingModelAndTokenizer> loadEmbeddingModel(std::filesystem::path from,
                                                           loading::TokenizerLoader& using_) {
    std::filesystem::path tokenizerFolder = from;
    std::string name = loading::directoryDisplayName(from);
    co_return co_await loadFromFolders(std::move(from), std::move(tokenizerFolder), std::move(name), using_);
}

async::Task<std::shared_ptr<EmbeddingModelContainer>> loadEmbeddingModelContainer(
    loading::Downloader& from, loading::TokenizerLoader& using_, EmbeddingModelConfiguration configuration,
    bool useLatest, loading::ProgressHandler progressHandler) {
    // resolveFolders borrows configuration, so it must finish before configuration is moved into
    // load. A failed download therefore ends the call before any model is built.
    ResolvedFolders folders = co_await resolveFolders(from, configuration, useLatest, std::move(progressHandler));
    co_return co_await EmbeddingModelContainer::load(std::move(folders.model), std::move(folders.tokenizer),
                                                     std::move(configuration), using_);
}

async::Task<EmbeddingModelAndTokenizer> loadEmbeddingModel(loading::Downloader& from, loading::TokenizerLoader& using_,
                                                           EmbeddingModelConfiguration configuration, bool useLatest,
                                                           loading::ProgressHandler progressHandler) {
    ResolvedFolders folders = co_await resolveFolders(from, configuration, useLatest, std::move(progressHandler));
    std::string name = configuration.name();
    co_return co_await loadFromFolders(std::move(folders.model), std::move(folders.tokenizer), std::move(name), using_);
}

}  // namespace brevon::embedders
