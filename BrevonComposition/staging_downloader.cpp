/*
 * Presents a local model directory through the downloader interface. The constructor fixes the
 * directory as an absolute path, and both download and stage end in the same routine, which makes
 * a new temporary directory and links the known model files into it. No state is changed between
 * calls, so repeated stagings are independent.
 */
#include "BrevonComposition/staging_downloader.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "support/crypto/crypto.h"
#include "support/files/files.h"

namespace brevon::composition {

namespace fs = std::filesystem;

namespace {

// A symbolic link's relative target is resolved from the link's own directory, so links made from
// a relative model path would miss the files. If the path cannot be made absolute, it is kept as
// given.
fs::path absoluteOrSame(fs::path path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    return error ? path : absolute;
}

}  // namespace

const std::vector<std::string>& StagingDownloader::modelFiles() {
    static const std::vector<std::string> names{
        "model.safetensors",     "model.safetensors.index.json", "config.json",         "tokenizer.json",
        "tokenizer_config.json", "generation_config.json",       "chat_template.jinja",
    };
    return names;
}

StagingDownloader::StagingDownloader(fs::path modelDir) : modelDir_(absoluteOrSame(std::move(modelDir))) {}

async::Task<fs::path> StagingDownloader::download(std::string, std::optional<std::string>, std::vector<std::string>,
                                                  bool, loading::ProgressHandler progressHandler) {
    co_return stage(progressHandler);
}

fs::path StagingDownloader::stage(const loading::ProgressHandler& progressHandler) const {
    // Nothing is fetched, so the work is complete before it starts.
    if (progressHandler) progressHandler(loading::Progress{1, 1});

    // A fresh name, refused if it exists already, private to the user.
    const fs::path staging = fs::temp_directory_path() / ("brevon-staging-" + crypto::uuidV4());
    if (::mkdir(staging.c_str(), 0700) != 0) throw files::FileError("create the directory", staging, errno);

    for (const auto& name : modelFiles()) {
        const fs::path source = modelDir_ / name;
        // Absent files are skipped without an error, so an empty model directory yields an empty
        // staging directory.
        if (!files::entryExists(source)) continue;
        // Only links are made, so the model files must stay in place while the staged directory is
        // in use.
        fs::create_symlink(source, staging / name);
    }
    return staging;
}

}  // namespace brevon::composition
