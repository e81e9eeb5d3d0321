/*
 * Drives the model manager through whole server starts against a fake installed app and a
 * temporary state directory, and checks the files, pins and status that result. The bundle is
 * detected by hashing its files, copied under "Models" into a directory named by the weights hash,
 * and pinned as production, update or history in the state store. A test changes the installed app
 * or the copies, calls start() for the next process and prepareModel() to settle which copy runs.
 * Pins are read back from disk, so the checks see what a following start would find.
 */
#include "BrevonEval/models/model_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "BrevonComposition/composition.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "tests/testing/fault_injecting_file_calls.h"
#include "tests/testing/staged_bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::models {
namespace {

namespace fs = std::filesystem;
using state::ModelSnapshot;
using testing::StagedBundleOptions;

std::string sha256Of(const std::string& text) { return crypto::sha256Hex(text); }

// A failed stat is reported without ending the test and the zeroed struct is returned, so a
// missing file also shows up as mode 0 or inode 0 in the caller's check.
struct stat statOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info;
}

mode_t modeOf(const fs::path& path) { return statOf(path).st_mode & 07777; }

// Every regular file under `directory`, relative to it, sorted.
std::vector<std::string> filesUnder(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), directory).string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The daemon's view of one installed app and one state directory; each start() is a new process: the store is
// read again from "state.json" and a new manager is made.
class ModelManagerTest : public ::testing::Test {
protected:
    void SetUp() override { install({}); }

    // Writes to the same path again, which stands for an app update: a manager already running
    // finds the new files under its old bundle path.
    void install(const StagedBundleOptions& options) {
        bundleOptions = options;
        bundle = testing::writeStagedBundle(dir / "BrevonAI.app", options);
    }

    // The fixture shares the manager's store, so a test can change pins behind the manager's back.
    // A later start() replaces `store`, which then belongs to the newest manager.
    std::unique_ptr<ServerModelManager> start() {
        store = std::make_shared<state::ServerStateStore>(stateDir);
        return std::make_unique<ServerModelManager>(bundle.bundlePath, stateDir, store);
    }

    // Opens a second store on the directory, so the answer comes from what was written to disk and
    // not from the memory of `store`.
    state::ModelPinState storedPins() const { return state::ServerStateStore(stateDir).state().model; }

    fs::path stagedPathFor(const std::string& weights) const { return stateDir / "Models" / sha256Of(weights); }

    testing::TempDir dir;
    // Initialised from `dir`, which therefore has to be declared before it.
    fs::path stateDir = dir / "state";
    StagedBundleOptions bundleOptions;
    testing::StagedBundle bundle;
    std::shared_ptr<state::ServerStateStore> store;
};

// The steps build on each other: each braced block is one process lifetime over the same state
// directory, and the pins and copies it leaves are the input of the next. Moving or dropping a
// step changes what later ones must expect.
TEST_F(ModelManagerTest, StartUpFollowsThePinTable) {
    const fs::path copyA = stagedPathFor("weights A");

    // First start: the copy named by the weights hash holds every listed file; production is seeded with it.
    ModelSnapshot first;
    {
        auto manager = start();
        EXPECT_EQ(manager->prepareModel(), copyA);
        EXPECT_EQ(filesUnder(copyA), testing::expectedStagedFiles());
        EXPECT_EQ(modeOf(stateDir / "Models"), 0700u);
        EXPECT_EQ(modeOf(copyA), 0700u);
        for (const std::string& file : filesUnder(copyA)) EXPECT_EQ(modeOf(copyA / file), 0600u) << file;
        // One file system: the weights are a hard link to the installed file, which shares the mode.
        EXPECT_EQ(statOf(copyA / "ModelResources/model.safetensors").st_ino, statOf(bundle.weightsPath).st_ino);
        EXPECT_EQ(modeOf(bundle.weightsPath), 0600u);
        EXPECT_TRUE(testing::entriesWithPrefix(stateDir / "Models", ".staging-").empty());

        const auto pins = storedPins();
        ASSERT_TRUE(pins.production);
        first = *pins.production;
        EXPECT_EQ(first.modelSha256, sha256Of("weights A"));
        EXPECT_EQ(first.alias, "brevon-p5-" + sha256Of("weights A").substr(0, 8));
        EXPECT_EQ(first.stagedBundlePath, copyA.string());
        EXPECT_EQ(first.sourceBundlePath, bundle.bundlePath.string());
        EXPECT_EQ(first.manifestPipelineVersion, 5);
        EXPECT_EQ(first.sourceAppVersion, "1.6.0");
        EXPECT_EQ(first.id.size(), 36u);
        EXPECT_EQ(manager->runningSnapshot(), first);
        EXPECT_FALSE(manager->modelStatus().restartRequired);
    }

    // Second start, same bundle: the same copy, nothing placed (a file removed from the copy stays removed),
    // and the staged-update pin is cleared.
    fs::remove(copyA / "PromptResources/system-prompt.txt");
    {
        auto manager = start();
        // Planted after start() and before prepareModel(): the recorded update has the same
        // weights as production, so start-up has to drop it as no update at all.
        store->setStagedUpdate(first);
        EXPECT_EQ(manager->prepareModel(), copyA);
        EXPECT_FALSE(fs::exists(copyA / "PromptResources/system-prompt.txt"));
        EXPECT_FALSE(storedPins().stagedUpdate);
        EXPECT_EQ(storedPins().production, first);
    }

    // New weights installed: production keeps running, the new bundle is staged and recorded as the update.
    install({.weights = "weights B"});
    const fs::path copyB = stagedPathFor("weights B");
    {
        auto manager = start();
        EXPECT_EQ(manager->prepareModel(), copyA);
        EXPECT_EQ(manager->runningSnapshot(), first);
        EXPECT_EQ(filesUnder(copyB), testing::expectedStagedFiles());
        // The copy shared its inode with the installed weights, so this also shows that installing
        // B did not write through the link into the pinned model.
        EXPECT_EQ(testing::readTextFile(copyA / "ModelResources/model.safetensors"), "weights A");
        ASSERT_TRUE(storedPins().stagedUpdate);
        EXPECT_EQ(storedPins().stagedUpdate->modelSha256, sha256Of("weights B"));

        ServerModelStatus status = manager->modelStatus();
        EXPECT_TRUE(status.updateAvailable);
        EXPECT_FALSE(status.restartRequired);
        ASSERT_TRUE(status.running && status.detectedSource);
        EXPECT_EQ(status.running->modelSha256, sha256Of("weights A"));
        EXPECT_EQ(status.detectedSource->modelSha256, sha256Of("weights B"));

        // Promotion: B becomes production, A heads the history, the update pin is cleared.
        ModelActionResponse promoted = manager->promoteDetected();
        EXPECT_EQ(promoted.model.modelSha256, sha256Of("weights B"));
        // A still runs while production is now B, and that difference is what calls for a restart.
        EXPECT_TRUE(promoted.restartRequired);
        EXPECT_EQ(promoted.message,
                  "Model promoted. Restart the server process for the running runtime to load this pinned model.");
        const auto pins = storedPins();
        EXPECT_EQ(pins.production->modelSha256, sha256Of("weights B"));
        ASSERT_EQ(pins.previous.size(), 1u);
        EXPECT_EQ(pins.previous[0], first);
        EXPECT_FALSE(pins.stagedUpdate);
        EXPECT_TRUE(manager->modelStatus().restartRequired);
        EXPECT_FALSE(manager->modelStatus().updateAvailable);
    }

    // The next start loads the promoted copy.
    ModelSnapshot productionB;
    {
        auto manager = start();
        EXPECT_EQ(manager->prepareModel(), copyB);
        productionB = *storedPins().production;
        EXPECT_EQ(manager->runningSnapshot(), productionB);
    }

    // Production copy deleted, same bundle installed: rebuilt and promoted as a new record of the same model.
    fs::remove_all(copyB);
    {
        auto manager = start();
        // Rebuilding is allowed here because the installed weights have the hash the pin names;
        // the last part of the test shows the refusal when they do not.
        EXPECT_EQ(manager->prepareModel(), copyB);
        EXPECT_EQ(filesUnder(copyB), testing::expectedStagedFiles());
        const auto pins = storedPins();
        EXPECT_EQ(pins.production->modelSha256, sha256Of("weights B"));
        EXPECT_NE(pins.production->id, productionB.id);
        EXPECT_NE(pins.production->importedAt, productionB.importedAt);
        // History goes by record and not by weights: the replaced record of B is kept although the
        // new production is the same model, so the list grows from 1 to 2.
        ASSERT_EQ(pins.previous.size(), 2u);
        EXPECT_EQ(pins.previous[0], productionB);
        EXPECT_EQ(manager->runningSnapshot(), pins.production);
    }

    // Production copy deleted, other weights installed: start-up fails and the pins stay as they were.
    fs::remove_all(copyB);
    install({.weights = "weights C"});
    const auto before = storedPins();
    {
        auto manager = start();
        // Caught by hand and not with EXPECT_THROW, because the status, code and text are checked
        // too. Starting with C instead of failing would change the production model without a
        // promotion.
        try {
            manager->prepareModel();
            ADD_FAILURE() << "prepareModel() succeeded without the pinned copy";
        } catch (const gateway::OpenAIAbort& error) {
            EXPECT_EQ(error.status(), 503);
            EXPECT_EQ(error.body().error.code, "pinned_model_missing");
            EXPECT_EQ(error.body().error.type, "server_error");
            EXPECT_EQ(error.body().error.message,
                      "Pinned production model cache is missing and the installed Brevon app has a different model. "
                      "Reinstall the previous Brevon app or promote the detected model from the admin UI.");
            EXPECT_FALSE(error.retryAfterSeconds());
        }
        EXPECT_FALSE(manager->runningSnapshot());
    }
    EXPECT_EQ(storedPins(), before);
}

// Makes a record with no files behind it: the name is hashed as if it were the weights, and
// nothing is created at the staged path. Ids differ between calls, so a test has to keep the
// snapshot it wants to compare with.
ModelSnapshot snapshotOf(const std::string& name) {
    ModelSnapshot snapshot;
    snapshot.id = crypto::uuidV4();
    snapshot.modelSha256 = sha256Of(name);
    snapshot.alias = "brevon-p5-" + snapshot.modelSha256.substr(0, 8);
    snapshot.manifestPipelineVersion = 5;
    snapshot.stagedBundlePath = "/models/" + name;
    snapshot.importedAt = "2026-03-01T09:30:05.120Z";
    snapshot.checksums["model.safetensors"] = snapshot.modelSha256;
    return snapshot;
}

TEST_F(ModelManagerTest, RollbackSwapsProductionWithTheNewestPrevious) {
    auto manager = start();
    try {
        manager->rollbackModel();
        ADD_FAILURE() << "rollback without history succeeded";
    } catch (const gateway::OpenAIAbort& error) {
        EXPECT_EQ(error.status(), 400);
        EXPECT_EQ(error.body().error.code, "no_model_rollback");
        EXPECT_EQ(error.body().error.message, "No previous model is available for rollback.");
    }
    EXPECT_EQ(storedPins(), state::ModelPinState{});

    const ModelSnapshot a = snapshotOf("A"), b = snapshotOf("B"), c = snapshotOf("C");
    // Promoting C, A and B in turn leaves B as production and A, C as history, newest first.
    for (const ModelSnapshot& s : {c, a, b}) store->promoteSnapshot(s);
    ASSERT_EQ(storedPins().previous, (std::vector<ModelSnapshot>{a, c}));

    struct Row {
        ModelSnapshot production;
        std::vector<ModelSnapshot> previous;
    };
    // The rows are consecutive rollbacks and not separate cases. From B with [A, C] the first
    // makes A production and puts B at the head, giving [B, C]; the second takes B back and gives
    // [A, C]. Rolling back twice therefore returns to the start and does not reach C.
    for (const Row& row : {Row{a, {b, c}}, Row{b, {a, c}}}) {
        ModelActionResponse response = manager->rollbackModel();
        EXPECT_EQ(response.model, ServerModelMetadata::of(row.production));
        EXPECT_TRUE(response.restartRequired);  // nothing runs
        EXPECT_EQ(response.message,
                  "Rollback selected. Restart the server process for the running runtime to load this pinned model.");
        const auto pins = storedPins();
        EXPECT_EQ(pins.production, row.production);
        EXPECT_EQ(pins.previous, row.previous);
    }
}

TEST_F(ModelManagerTest, RestartIsRequiredWhenTheRunningModelIsNotProduction) {
    auto manager = start();
    // Model loading skipped: nothing runs, so any production pin needs a restart, and none does not.
    EXPECT_FALSE(manager->modelStatus().restartRequired);
    EXPECT_FALSE(manager->modelStatus().running);
    store->promoteSnapshot(snapshotOf("A"));
    EXPECT_TRUE(manager->modelStatus().restartRequired);
}

TEST_F(ModelManagerTest, DetectionReadsTheInstalledBundle) {
    struct Row {
        const char* name;
        StagedBundleOptions options;
        bool manifestChecksum;
        // Absent when the plist is missing, binary, without the key or holds a non-string there;
        // none of these makes detection fail.
        std::optional<std::string> appVersion;
    };
    const Row rows[] = {
        {"subdirectories", {}, true, "1.6.0"},
        {"no manifest", {.manifestVersion = std::nullopt}, false, "1.6.0"},
        {"manifest under Resources", {.manifestUnderResources = true}, true, "1.6.0"},
        {"top-level layout", {.resourceSubdirectories = false}, true, "1.6.0"},
        {"adapter in the bundle", {.adapterDirectory = ""}, true, "1.6.0"},
        {"adapter under ModelResources", {.adapterDirectory = "ModelResources/Adapters"}, true, "1.6.0"},
        {"plist without version",
         {.infoPlist = R"(<plist version="1.0"><dict><key>CFBundleIdentifier</key><string>x</string></dict></plist>)"},
         true,
         std::nullopt},
        {"binary plist", {.infoPlist = std::string("bplist00\xd1\x01\x02", 11)}, true, std::nullopt},
        {"version not a string",
         {.infoPlist = R"(<plist><dict><key>CFBundleShortVersionString</key><integer>2</integer></dict></plist>)"},
         true,
         std::nullopt},
        {"no plist", {.infoPlist = std::nullopt}, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A directory and store per row make each prepareModel() a first start; with shared state
        // a copy left by an earlier row could be reused, since all rows have the same weights.
        testing::TempDir scratch;
        auto installed = testing::writeStagedBundle(scratch / "BrevonAI.app", row.options);
        auto rowStore = std::make_shared<state::ServerStateStore>(scratch / "state");
        ServerModelManager manager(installed.bundlePath, scratch / "state", rowStore);

        ModelSnapshot snapshot = manager.detectBundleSnapshot();
        EXPECT_EQ(snapshot.manifestPipelineVersion, 5);
        EXPECT_EQ(snapshot.sourceAppVersion, row.appVersion);
        EXPECT_EQ(snapshot.checksums.at("model.safetensors"), sha256Of("weights A"));
        EXPECT_EQ(snapshot.checksums.count("MANIFEST.json"), row.manifestChecksum ? 1u : 0u);
        EXPECT_EQ(snapshot.checksums.at("adapter"), sha256Of("adapter 1"));
        EXPECT_EQ(snapshot.checksums.at("revolutionary_vector_layer17.safetensors"), sha256Of("steering"));
        EXPECT_EQ(snapshot.checksums.at("system-prompt.txt"), sha256Of("You are helpful."));
        // Each detection makes a new id even when no file changed, so two detections are matched
        // by their weights hash and not by comparing whole snapshots.
        EXPECT_NE(manager.detectBundleSnapshot().id, snapshot.id);

        // Whatever the layout, the copy has the one the composition reads.
        const fs::path staged = manager.prepareModel();
        EXPECT_EQ(filesUnder(staged), testing::expectedStagedFiles(row.options));
        EXPECT_EQ(testing::readTextFile(staged / "ModelResources/model.safetensors"), "weights A");
    }
}

TEST_F(ModelManagerTest, UndetectableBundlesFailStartUpAndOnlyLeaveTheStatusWithoutDetection) {
    auto manager = start();
    store->promoteSnapshot(snapshotOf("A"));

    install({.manifestVersion = 4});
    try {
        manager->detectBundleSnapshot();
        ADD_FAILURE() << "version 4 detected";
    } catch (const composition::BundleManifestError& error) {
        EXPECT_EQ(error.kind(), composition::BundleManifestError::Kind::unsupportedVersion);
        EXPECT_EQ(error.found(), 4);
    }
    // modelStatus() turns the failure that detectBundleSnapshot() throws into an absent source, so
    // a bundle that cannot be read still leaves the rest of the status available.
    ServerModelStatus status = manager->modelStatus();
    EXPECT_FALSE(status.detectedSource);
    EXPECT_FALSE(status.updateAvailable);
    EXPECT_THROW(start()->prepareModel(), composition::BundleManifestError);

    install({});
    fs::remove(bundle.weightsPath);
    try {
        manager->detectBundleSnapshot();
        ADD_FAILURE() << "detected without weights";
    } catch (const composition::CompositionError& error) {
        EXPECT_EQ(error.kind(), composition::CompositionError::Kind::modelFileMissing);
        // Without weights under "ModelResources" the bundle directory itself is the model directory.
        EXPECT_EQ(std::string(error.what()),
                  "model.safetensors missing at " + (bundle.bundlePath / "model.safetensors").string());
    }
    EXPECT_FALSE(manager->modelStatus().detectedSource);
    // Unlike the status, promotion passes the error on, and the stored pin still names A:
    // detection has to succeed before the pins are touched.
    EXPECT_THROW(manager->promoteDetected(), composition::CompositionError);
    EXPECT_EQ(storedPins().production->modelSha256, sha256Of("A"));
}

TEST_F(ModelManagerTest, ChangedFilesWithUnchangedWeightsAreNeitherReportedNorStaged) {
    const fs::path copy = start()->prepareModel();
    install({.adapter = "adapter 2"});
    testing::writeTextFile(bundle.bundlePath / "PromptResources/system-prompt.txt.new", "");

    auto manager = start();
    EXPECT_EQ(manager->prepareModel(), copy);
    EXPECT_FALSE(manager->modelStatus().updateAvailable);
    EXPECT_FALSE(storedPins().stagedUpdate);
    // Adapter 2 has a different checksum, but an update is recognised by the weights hash alone,
    // so the copy made at the first start stays as it was.
    EXPECT_EQ(testing::readTextFile(copy / "ModelResources/Adapters/adapters.safetensors"), "adapter 1");
    EXPECT_EQ(testing::entriesWithPrefix(stateDir / "Models", ""), std::vector<std::string>{sha256Of("weights A")});
}

// Links are refused, as across file systems, so every file is copied; the n-th call of one kind fails.
class CopyOnlyCalls : public files::FaultInjectingFileSystemCalls {
public:
    explicit CopyOnlyCalls(Call call = Call::write, int nth = 0) : FaultInjectingFileSystemCalls(call, nth, ENOSPC) {}
    // EXDEV is what the system reports for a link across file systems, so staging has to take its
    // copying path even though the test uses a single one.
    int link(const char*, const char*) override {
        errno = EXDEV;
        return -1;
    }
};

TEST_F(ModelManagerTest, StagingNeverLeavesAPartialCopy) {
    const fs::path copy = stagedPathFor("weights A");
    using Call = files::FaultInjectingFileSystemCalls::Call;
    struct Row {
        const char* name;
        Call call;
        int nth;
    };
    const Row rows[] = {
        {"a copy fails part-way through its writes", Call::write, 4},
        {"a copy cannot be created", Call::open, 6},
        {"moving the copy into place fails", Call::rename, 1},
    };
    // The rows share one state directory, so a row that left a copy behind would let the next
    // start reuse it and miss its own fault.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto manager = start();
        {
            CopyOnlyCalls calls(row.call, row.nth);
            // The 9 bytes of "weights A" need at least three writes of 3 bytes, so even these tiny
            // files are written in several steps and a failure can land between two of them.
            calls.maxWriteSize = 3;
            files::ScopedFileSystemCalls scoped(calls);
            EXPECT_THROW(manager->prepareModel(), files::FileError);
            // The count shows that the fault was reached and that no call of the same kind
            // followed it.
            EXPECT_EQ(calls.count(), row.nth);
        }
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(testing::entriesWithPrefix(stateDir / "Models", ".staging-").empty());
        // The production pin has to be recorded after the copy is in place; the other way round, a
        // failed start would leave a pin naming a missing directory.
        EXPECT_FALSE(storedPins().production);
    }

    // A staging directory left by a crash is removed when the next manager is made; that start stages afresh.
    fs::create_directories(stateDir / "Models/.staging-LEFT/ModelResources");
    auto manager = start();
    // Checked before prepareModel(), so the clean-up belongs to making the manager and does not
    // wait for a staging run.
    EXPECT_TRUE(testing::entriesWithPrefix(stateDir / "Models", ".staging-").empty());
    EXPECT_EQ(manager->prepareModel(), copy);
    EXPECT_EQ(filesUnder(copy), testing::expectedStagedFiles());
}

TEST_F(ModelManagerTest, CopiesAreMadeWhenLinkingIsRefused) {
    auto manager = start();
    CopyOnlyCalls calls;
    // Declared after `calls` and so destroyed before it, which keeps the replacement alive for as
    // long as it is in use.
    files::ScopedFileSystemCalls scoped(calls);
    const fs::path copy = manager->prepareModel();
    EXPECT_EQ(filesUnder(copy), testing::expectedStagedFiles());
    const fs::path weights = copy / "ModelResources/model.safetensors";
    EXPECT_NE(statOf(weights).st_ino, statOf(bundle.weightsPath).st_ino);
    EXPECT_EQ(testing::readTextFile(weights), "weights A");
    for (const std::string& file : filesUnder(copy)) EXPECT_EQ(modeOf(copy / file), 0600u) << file;
    EXPECT_NE(modeOf(bundle.weightsPath), 0600u);  // a copy leaves the installed file alone
}

TEST_F(ModelManagerTest, DetectionHashesAFileAgainOnlyWhenItChanges) {
    auto manager = start();
    manager->prepareModel();
    const std::uint64_t hashed = manager->filesHashed();
    EXPECT_EQ(hashed, 5u);  // weights, manifest, adapter, steering vector, system prompt
    manager->modelStatus();
    manager->modelStatus();
    manager->promoteDetected();
    EXPECT_EQ(manager->filesHashed(), hashed);

    // A new modification time (nanoseconds apart), a replaced file of the same size, a new size: each is read
    // again, once.
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    times[1] = statOf(bundle.weightsPath).st_mtim;
    // The remainder keeps the field below one second, as utimensat requires: 999999999 becomes 0,
    // which still differs from the old value because the seconds are left alone.
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.weightsPath.c_str(), times, 0), 0);
    EXPECT_EQ(manager->modelStatus().detectedSource->modelSha256, sha256Of("weights A"));
    // The content is the same but the time differs, so the file is read again; one more and not
    // five more shows that the other files kept their remembered hashes.
    EXPECT_EQ(manager->filesHashed(), hashed + 1);

    // Same size and modification time, another inode.
    const struct stat old = statOf(bundle.weightsPath);
    // Removing and writing gives the path a new file. The staged copy is a hard link to the old
    // one and keeps its inode in use, so the new file cannot be given the same number.
    fs::remove(bundle.weightsPath);
    // Also 9 bytes, like "weights A", so the size gives no hint of the change.
    testing::writeTextFile(bundle.weightsPath, "weights Z");
    struct timespec same[2] = {{0, UTIME_OMIT}, old.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.weightsPath.c_str(), same, 0), 0);
    ServerModelStatus replaced = manager->modelStatus();
    EXPECT_EQ(replaced.detectedSource->modelSha256, sha256Of("weights Z"));
    EXPECT_TRUE(replaced.updateAvailable);
    EXPECT_EQ(manager->filesHashed(), hashed + 2);
    manager->modelStatus();
    EXPECT_EQ(manager->filesHashed(), hashed + 2);

    // In place, new size, modification time put back.
    testing::writeTextFile(bundle.weightsPath, "weights Z, longer");
    // With the time put back and the file written in place, the size, 17 bytes after 9, is what is
    // left to tell the change.
    ASSERT_EQ(::utimensat(AT_FDCWD, bundle.weightsPath.c_str(), same, 0), 0);
    EXPECT_EQ(manager->modelStatus().detectedSource->modelSha256, sha256Of("weights Z, longer"));
    EXPECT_EQ(manager->filesHashed(), hashed + 3);
}

}  // namespace
}  // namespace brevon::models
