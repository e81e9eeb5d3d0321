#pragma once

// Turning a model folder into a ready embedding model: config.json picks the architecture, the folder's
// safetensors weights fill it (quantized where the weights say so, strictly checked), the caller's
// tokenizer loader supplies the tokenizer, and the folder's pooling file (or the model's own default)
// picks the pooling stage. The container keeps the three together and lends them to one caller at a time.

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "embedders/embedding_configuration.h"
#include "embedders/embedding_model.h"
#include "embedders/pooling.h"
#include "model-loading/model_factory.h"
#include "support/async/async_mutex.h"
#include "support/async/task.h"

namespace brevon::embedders {

// Builds, fills and evaluates the model of `directory`; `modelName` names it in the errors. Throws
// EmbedderError (config.json unreadable or not decodable, unsupported model type),
// loading::ModelDirectoryError (a folder that cannot be listed), the safetensors reader's error and the
// strict update's tensor::nn::ModuleError (a weight without a parameter, a parameter without a weight, a
// shape that differs).
std::shared_ptr<EmbeddingModel> buildEmbeddingModel(const std::filesystem::path& directory,
                                                    const std::string& modelName);

// The pooling of "1_Pooling/config.json" in `directory`; when that file is missing or does not decode,
// the model's own strategy (none when it names none) without a dimension.
std::shared_ptr<const Pooling> loadPooling(const std::filesystem::path& directory, const EmbeddingModel& model);

// The loaded model, its tokenizer and its pooler.
//
// Thread safety: perform admits one action at a time; other callers wait suspended (no thread blocks)
// until the container is free. The three parts are never replaced.
class EmbeddingModelContainer {
public:
    EmbeddingModelContainer(std::shared_ptr<EmbeddingModel> model, loading::Tokenizer tokenizer,
                            std::shared_ptr<const Pooling> pooler);
    EmbeddingModelContainer(const EmbeddingModelContainer&) = delete;
    EmbeddingModelContainer& operator=(const EmbeddingModelContainer&) = delete;

    // Loads the model of `modelDirectory` on the calling task while the tokenizer of `tokenizerDirectory`
    // loads on a child task; the pooler comes from the model folder. A failed model build cancels the
    // tokenizer task and waits for it before its error leaves; a failed tokenizer load fails the whole
    // load. The configuration only names the model in errors.
    static async::Task<std::shared_ptr<EmbeddingModelContainer>> load(std::filesystem::path modelDirectory,
                                                                      std::filesystem::path tokenizerDirectory,
                                                                      EmbeddingModelConfiguration configuration,
                                                                      loading::TokenizerLoader& tokenizerLoader);

    // Runs action(model, tokenizer, pooler) (synchronous, may throw) once the container is free, and
    // returns its result or rethrows its failure.
    template <class F>
    auto perform(F action)
        -> async::Task<std::invoke_result_t<F&, EmbeddingModel&, const loading::Tokenizer&, const Pooling&>> {
        co_await mutex_.lock();
        const Release release{mutex_};
        co_return action(*model_, tokenizer_, *pooler_);
    }

    const std::shared_ptr<EmbeddingModel>& model() const { return model_; }
    const loading::Tokenizer& tokenizer() const { return tokenizer_; }
    const Pooling& pooler() const { return *pooler_; }

private:
    struct Release {
        async::AsyncMutex& mutex;
        ~Release() { mutex.unlock(); }
    };

    std::shared_ptr<EmbeddingModel> model_;
    loading::Tokenizer tokenizer_;
    std::shared_ptr<const Pooling> pooler_;
    async::AsyncMutex mutex_;
};

using EmbeddingModelAndTokenizer = std::pair<std::shared_ptr<EmbeddingModel>, loading::Tokenizer>;

// A local folder as model and tokenizer folder, named by its "parent/name".
async::Task<std::shared_ptr<EmbeddingModelContainer>> loadEmbeddingModelContainer(std::filesystem::path from,
                                                                                  loading::TokenizerLoader& using_);
async::Task<EmbeddingModelAndTokenizer> loadEmbeddingModel(std::filesystem::path from,
                                                           loading::TokenizerLoader& using_);

// The folders of a configuration through a downloader: a hub model with loading::modelDownloadPatterns()
// and the caller's progress callback, then a hub tokenizer source with loading::tokenizerDownloadPatterns()
// and a callback that reports nothing. The downloader's errors pass through unchanged.
async::Task<std::shared_ptr<EmbeddingModelContainer>> loadEmbeddingModelContainer(
    loading::Downloader& from, loading::TokenizerLoader& using_, EmbeddingModelConfiguration configuration,
    bool useLatest = false, loading::ProgressHandler progressHandler = {});
async::Task<EmbeddingModelAndTokenizer> loadEmbeddingModel(loading::Downloader& from, loading::TokenizerLoader& using_,
                                                           EmbeddingModelConfiguration configuration,
                                                           bool useLatest = false,
                                                           loading::ProgressHandler progressHandler = {});

}  // namespace brevon::embedders
