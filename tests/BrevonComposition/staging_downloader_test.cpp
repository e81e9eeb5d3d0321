/*
 * Exercises a downloader that answers a download request by making a new directory of symbolic
 * links to the model files present in a local folder. The fixture points TMPDIR at a temporary
 * directory of its own, and its helper runs the asynchronous call to its end while checking every
 * progress report. The tests then read the staging directory back from disk and compare it with
 * what the model folder held. A missing or relative model folder, repeated calls and an unusable
 * TMPDIR are covered too.
 */
#include "BrevonComposition/staging_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/async/task.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Directory iteration has no fixed order, so the names are sorted before they are compared. It
// throws when the directory does not exist, so an empty result means a directory that is there and
// holds nothing.
std::vector<std::string> entries(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

// A temporary directory of its own, so every staging directory shows.
class StagingDownloaderTest : public ::testing::Test {
protected:
    TempDir model_;
    TempDir tmp_;
    // Must stay below tmp_: members are built in declaration order, and this one reads its path.
    testing::ScopedEnvironmentVariable tmpdir_{"TMPDIR", tmp_.path().string()};

    fs::path download(StagingDownloader& downloader, int* reports = nullptr) {
        const loading::ProgressHandler progress = [reports](const loading::Progress& p) {
            EXPECT_EQ(p.completedUnitCount, 1);
            EXPECT_EQ(p.totalUnitCount, 1);
            if (reports != nullptr) ++*reports;
        };
        // The pattern covers weights only, yet config and tokenizer files are expected in the
        // staging directory too, so the staged set does not follow it. syncWait blocks until the
        // task ends, which keeps the local handler alive for as long as it is needed.
        return async::syncWait(downloader.download("org/ignored", "main", {"*.safetensors"}, true, progress));
    }
};

TEST_F(StagingDownloaderTest, ModelFilesInOrder) {
    EXPECT_EQ(
        StagingDownloader::modelFiles(),
        (std::vector<std::string>{"model.safetensors", "model.safetensors.index.json", "config.json", "tokenizer.json",
                                  "tokenizer_config.json", "generation_config.json", "chat_template.jinja"}));
}

TEST_F(StagingDownloaderTest, StagesLinksToThePresentModelFilesOnly) {
    const struct {
        const char* name;
        std::vector<std::string> present;
    } cases[] = {
        {"all seven", StagingDownloader::modelFiles()},
        {"no template or index",
         {"model.safetensors", "config.json", "tokenizer.json", "tokenizer_config.json", "generation_config.json"}},
        {"none", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir model;
        for (const auto& name : c.present) testing::writeTextFile(model / name, "content of " + name);
        // Other weight files and anything else are not staged.
        testing::writeTextFile(model / "model-00001-of-00002.safetensors", "shard");
        testing::writeTextFile(model / "README.md", "readme");

        StagingDownloader downloader(model.path());
        const fs::path staging = download(downloader);
        EXPECT_EQ(staging.parent_path(), tmp_.path());
        EXPECT_TRUE(
            std::regex_match(staging.filename().string(),
                             std::regex("brevon-staging-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
            << staging;
        // Compares the whole listing, so a staged shard or README.md would fail here as surely as
        // a missing link.
        EXPECT_EQ(entries(staging), sorted(c.present));
        for (const auto& name : c.present) {
            // Stops the test on a plain file, because read_symlink below would throw for it.
            ASSERT_TRUE(fs::is_symlink(staging / name)) << name;
            const fs::path target = fs::read_symlink(staging / name);
            // A relative target would be resolved against the staging directory, not the working
            // directory, and so would miss the model.
            EXPECT_TRUE(target.is_absolute()) << target;
            EXPECT_TRUE(fs::equivalent(target, model / name)) << target;
            EXPECT_EQ(testing::readTextFile(staging / name), "content of " + name);
        }
    }
}

TEST_F(StagingDownloaderTest, MissingModelDirectoryGivesEmptyStaging) {
    StagingDownloader downloader(model_ / "missing");
    EXPECT_TRUE(entries(download(downloader)).empty());
}

TEST_F(StagingDownloaderTest, RelativeModelDirectoryLinksAbsolutely) {
    testing::writeTextFile(model_ / "config.json", "{}");
    const fs::path previous = fs::current_path();
    // The bare folder name resolves only while its parent is the working directory. That directory
    // is put back before stage() runs, so the path has to be made absolute during construction;
    // resolved later, it would point below the previous directory.
    fs::current_path(model_.path().parent_path());
    StagingDownloader downloader(model_.path().filename());
    fs::current_path(previous);
    EXPECT_EQ(downloader.modelDir(), model_.path());
    const fs::path staging = downloader.stage();
    EXPECT_EQ(fs::read_symlink(staging / "config.json"), model_ / "config.json");
}

TEST_F(StagingDownloaderTest, EveryCallStagesAFreshDirectory) {
    testing::writeTextFile(model_ / "config.json", "{}");
    StagingDownloader downloader(model_.path());
    const fs::path first = download(downloader);
    const fs::path second = downloader.stage();
    EXPECT_NE(first, second);
    // Two entries show that the second call left the first directory in place.
    EXPECT_EQ(entries(tmp_.path()).size(), 2u);
    EXPECT_EQ(entries(second), std::vector<std::string>{"config.json"});
}

TEST_F(StagingDownloaderTest, ReportsProgressOnceEvenWhenStagingFails) {
    testing::writeTextFile(model_ / "config.json", "{}");
    StagingDownloader downloader(model_.path());
    int reports = 0;
    download(downloader, &reports);
    EXPECT_EQ(reports, 1);

    // This path is never created, so the staging directory has no parent to be made in.
    testing::ScopedEnvironmentVariable unusable("TMPDIR", (tmp_ / "missing").string());
    reports = 0;
    EXPECT_ANY_THROW(download(downloader, &reports));
    // The count went back to 0 before the call, so 1 means the handler ran although the download
    // threw.
    EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace brevon::composition
