#pragma once

// A downloader that downloads nothing: it stages a local model directory as a fresh temporary directory of
// symbolic links to the model's files, so the model loader can read it as a downloaded model.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "model-loading/model_factory.h"
#include "support/async/task.h"

namespace brevon::composition {

// Holds no mutable state; every staging makes its own directory, which nothing removes.
class StagingDownloader : public loading::Downloader {
public:
    // "model.safetensors", "model.safetensors.index.json", "config.json", "tokenizer.json",
    // "tokenizer_config.json", "generation_config.json", "chat_template.jinja".
    static const std::vector<std::string>& modelFiles();

    // A relative directory is made absolute against the current directory.
    explicit StagingDownloader(std::filesystem::path modelDir);

    const std::filesystem::path& modelDir() const { return modelDir_; }

    // Ignores the identifier, revision, patterns and flag; reports one of one unit complete, then stages.
    async::Task<std::filesystem::path> download(std::string id, std::optional<std::string> revision,
                                                std::vector<std::string> matching, bool useLatest,
                                                loading::ProgressHandler progressHandler) override;

    // The same staging, synchronously: a new "brevon-staging-<UUID>" in the temporary directory holding a link
    // (absolute target) for each of modelFiles() present in modelDir(). Throws files::FileError or
    // std::filesystem::filesystem_error.
    std::filesystem::path stage(const loading::ProgressHandler& progressHandler = {}) const;

private:
    std::filesystem::path modelDir_;
};

}  // namespace brevon::composition
