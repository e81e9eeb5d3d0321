/*
 * Describes the installed bundle as a snapshot named by the hash of its weights, builds a private
 * directory for it, and decides which directory the process loads. Operations that detect, stage
 * or change pins take mutex_ and then call the Locked helpers, which rely on it being held. New
 * pins follow one path: detectLocked() hashes the bundle, stageLocked() places its files, and
 * after that the state store records the pin, so a failed staging changes no pin. Restart answers
 * compare the pin with the running snapshot that prepareModel() recorded at start-up.
 */
#include "BrevonEval/models/model_manager.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "BrevonComposition/adapter_crypto.h"
#include "BrevonComposition/composition.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonComposition/steering.h"
#include "BrevonEval/gateway/openai_error.h"
#include "BrevonEval/state/state_store.h"
#include "support/check.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "support/platform/property_list.h"
#include "support/time/time.h"

namespace brevon::models {

namespace fs = std::filesystem;
using composition::BrevonPipeline::pipelineVersion;
using state::ModelSnapshot;

namespace {

// Sets unfinished directories apart from finished ones, which are named by the bare hash. The
// constructor deletes by this prefix, so stageLocked() has to build its temporary names with it.
constexpr std::string_view kStagingPrefix = ".staging-";

// Staging copies by name, not whole directories, so a file the staged model needs has to be listed
// here. A listed name that the bundle lacks is skipped; the weights are required by
// detectLocked(), not by this list.
const std::vector<std::string> kModelFileNames = {
    std::string(kWeightsFileName), "model.safetensors.index.json", "config.json",        "tokenizer.json",
    "tokenizer_config.json",       "generation_config.json",       "chat_template.jinja"};
// When both forms of the weights exist, both are staged, while the snapshot records a checksum for
// one, the encrypted form first.
const std::vector<std::string> kAdapterFileNames = {"adapters.safetensors.enc", "adapters.safetensors",
                                                    "adapter_config.json"};
// The layer number is spelled out in these names, while detectLocked() finds its vector through
// BrevonPipeline::steeringLayer. A change of layer has to touch both places.
const std::vector<std::string> kSteeringFileNames = {
    "revolutionary_vector_layer17.safetensors", "persona_vector_layer17.safetensors",
    "identity_vector_layer17.safetensors", "condition_vector_layer17.safetensors"};
// Of these, detectLocked() records a checksum for the text only; the two caches are staged without
// one.
const std::vector<std::string> kPromptFileNames = {"system-prompt.txt", "system-prompt-cache.safetensors",
                                                   "system-prompt-rag-cache.safetensors"};
const std::vector<std::string> kSoftPromptFileNames = {"wellbeing_softprompt.safetensors.enc",
                                                       "wellbeing_softprompt.safetensors"};

constexpr std::string_view kPinnedModelMissing =
    "Pinned production model cache is missing and the installed Brevon app has a different model. Reinstall the "
    "previous Brevon app or promote the detected model from the admin UI.";
// Sent with every promotion, even one of the weights already running; restartRequired in the same
// answer tells the cases apart.
constexpr std::string_view kPromotedMessage =
    "Model promoted. Restart the server process for the running runtime to load this pinned model.";
constexpr std::string_view kRollbackMessage =
    "Rollback selected. Restart the server process for the running runtime to load this pinned model.";

// The order of the list is the order of preference. Nothing is opened, so an earlier entry that
// later proves unreadable still hides the ones after it.
std::optional<fs::path> firstExisting(std::initializer_list<fs::path> candidates) {
    for (const fs::path& candidate : candidates) {
        if (files::entryExists(candidate)) return candidate;
    }
    return std::nullopt;
}

// A directory that already exists is no error. The system's error becomes a FileError, so callers
// see the same type here as from installFile().
void createDirectories(const fs::path& directory) {
    std::error_code error;
    fs::create_directories(directory, error);
    if (error) throw files::FileError("create the directory", directory, error.value());
}

// Compares the weights alone, because id and import time are new at every detection and whole
// snapshots would never match. A bundle in which only a prompt or an adapter changed therefore
// counts as the same model.
bool sameModel(const ModelSnapshot& a, const ModelSnapshot& b) { return a.modelSha256 == b.modelSha256; }

}  // namespace

// ---- Bundle lookups

fs::path modelDirectory(const fs::path& bundle) {
    const fs::path resources = bundle / "ModelResources";
    return files::entryExists(resources / kWeightsFileName) ? resources : bundle;
}

std::optional<fs::path> manifestURL(const fs::path& bundle) {
    return firstExisting({bundle / "MANIFEST.json", bundle / "Resources" / "MANIFEST.json"});
}

std::optional<fs::path> systemPromptURL(const fs::path& bundle) {
    return firstExisting({bundle / "PromptResources" / "system-prompt.txt", bundle / "system-prompt.txt"});
}

// For "Contents/Resources/" has_filename() is false, so parent_path() runs twice: first to
// "Contents/Resources", then to "Contents", where the app's list lies.
std::optional<std::string> bundleAppVersion(const fs::path& bundle) {
    // The bundle's parent, also for a path given with a trailing separator.
    const fs::path parent = (bundle.has_filename() ? bundle : bundle.parent_path()).parent_path();
    // One list is read. If the one beside the bundle lacks the key, the one inside the bundle is
    // not tried.
    const std::optional<fs::path> plist = firstExisting({parent / "Info.plist", bundle / "Info.plist"});
    if (!plist) return std::nullopt;
    const auto strings = platform::readPropertyListStrings(*plist);
    if (!strings) return std::nullopt;
    const auto found = strings->find(std::string(platform::kBundleShortVersionKey));
    if (found == strings->end()) return std::nullopt;
    return found->second;
}

// ---- Placing files

void installFile(const fs::path& from, const fs::path& to) {
    // symlink_status() looks at the entry itself, so a dangling link at the destination is found
    // and removed too. The old entry has to go first, because link() refuses an existing name.
    std::error_code error;
    if (fs::symlink_status(to, error).type() != fs::file_type::not_found) {
        fs::remove(to, error);
        if (error) throw files::FileError("remove", to, error.value());
    }
    // A hard link takes no extra space for the weights and keeps the data alive after the bundle's
    // own name for it is removed. It cannot span file systems; there the copy takes over.
    if (files::defaultFileSystemCalls().link(from.c_str(), to.c_str()) != 0) files::copyFile(from, to, 0600);
    ::chmod(to.c_str(), 0600);
}

void copyFirstFound(const std::vector<std::string>& names, const std::vector<fs::path>& sources,
                    const fs::path& destination) {
    bool created = false;
    for (const std::string& name : names) {
        // Each name is searched on its own: if the first source holds only name A and the second
        // holds A and B, A comes from the first and B from the second.
        for (const fs::path& source : sources) {
            if (!files::entryExists(source / name)) continue;
            if (!created) {
                createDirectories(destination);
                created = true;
            }
            installFile(source / name, destination / name);
            break;
        }
    }
}

// ---- The manager

ServerModelManager::ServerModelManager(fs::path sourceBundlePath, const fs::path& stateDirectory,
                                       std::shared_ptr<state::ServerStateStore> stateStore)
    : sourceBundlePath_(std::move(sourceBundlePath)),
      modelsDirectory_(stateDirectory / kModelsDirectoryName),
      stateStore_(std::move(stateStore)) {
    state::ensurePrivateDirectory(modelsDirectory_);
    // A staging directory is never complete: one that is still here was left by a process that stopped while
    // staging. Removal is best effort; a leftover only takes space.
    std::error_code error;
    // When the directory cannot be opened, the iterator is already at its end and the sweep does
    // nothing.
    for (const auto& entry : fs::directory_iterator(modelsDirectory_, error)) {
        if (entry.path().filename().string().starts_with(kStagingPrefix)) {
            std::error_code ignored;
            fs::remove_all(entry.path(), ignored);
        }
    }
}

// Needs mutex_ held, since it reads and writes hashes_ and filesHashed_. A file replaced under the
// same path overwrites its old entry, so the cache holds one hash per path.
std::string ServerModelManager::hashLocked(const fs::path& file) {
    struct stat info {};
    if (::stat(file.c_str(), &info) != 0) return files::fileSHA256Hex(file);  // reports the failure
    // The identity is taken before reading: a file that changes while it is hashed has a newer modification
    // time afterwards, so the next detection hashes it again.
    const FileIdentity identity{info.st_dev, info.st_ino, info.st_size, static_cast<std::int64_t>(info.st_mtim.tv_sec),
                                static_cast<std::int64_t>(info.st_mtim.tv_nsec)};
    const std::string key = file.string();
    if (auto cached = hashes_.find(key); cached != hashes_.end() && cached->second.identity == identity) {
        return cached->second.sha256;
    }
    // A read that throws leaves both the count and the cache as they were.
    std::string sha256 = files::fileSHA256Hex(file);
    ++filesHashed_;
    hashes_[key] = CachedHash{identity, sha256};
    return sha256;
}

// Needs mutex_ held for the hash cache. The manifest is checked first, so an unsuitable bundle is
// refused before its weights are read.
ModelSnapshot ServerModelManager::detectLocked() {
    const fs::path& bundle = sourceBundlePath_;
    composition::BundleManifestLoader::validate(composition::BundleManifestLoader::loadOrDefault(bundle));

    const fs::path weights = modelDirectory(bundle) / kWeightsFileName;
    if (!files::entryExists(weights)) throw composition::CompositionError::modelFileMissing(weights);

    ModelSnapshot snapshot;
    snapshot.modelSha256 = hashLocked(weights);
    // With pipelineVersion 5 and a hash that begins "3fa9c1d2", the alias is "brevon-p5-3fa9c1d2".
    snapshot.alias = "brevon-p" + std::to_string(pipelineVersion) + "-" + snapshot.modelSha256.substr(0, 8);
    snapshot.checksums[std::string(kWeightsFileName)] = snapshot.modelSha256;

    // A file that is absent or unreadable leaves no key at all, so a reader of checksums has to
    // expect missing entries. Errors other than FileError still end the detection.
    const auto addChecksum = [&](const std::string& key, const std::optional<fs::path>& file) {
        if (!file) return;
        try {
            snapshot.checksums[key] = hashLocked(*file);
        } catch (const files::FileError&) {
            // An optional file that cannot be read is left out of the record.
        }
    };
    addChecksum("MANIFEST.json", manifestURL(bundle));
    // Both forms are recorded under the one key "adapter", so the key does not tell which was
    // hashed.
    auto adapter = composition::AdapterCrypto::findAdapterResource(bundle, "adapters.safetensors.enc");
    if (!adapter) adapter = composition::AdapterCrypto::findAdapterResource(bundle, "adapters.safetensors");
    addChecksum("adapter", adapter);
    addChecksum("revolutionary_vector_layer17.safetensors",
                composition::SteeringLoader::findVectorFile(bundle, composition::SteeringFeature::revolutionary,
                                                            composition::BrevonPipeline::steeringLayer));
    addChecksum("system-prompt.txt", systemPromptURL(bundle));

    snapshot.id = crypto::uuidV4();
    snapshot.sourceBundlePath = bundle.string();
    // The path depends on the weights' hash alone: two detections of the same weights get
    // different ids but share one directory, which lets stageLocked() reuse it.
    snapshot.stagedBundlePath = (modelsDirectory_ / snapshot.modelSha256).string();
    snapshot.importedAt = timefmt::nowISO8601WithFractionalSeconds();
    snapshot.sourceAppVersion = bundleAppVersion(bundle);
    snapshot.manifestPipelineVersion = pipelineVersion;
    return snapshot;
}

// Needs mutex_ held. The snapshot supplies only the target path; the files come from
// sourceBundlePath_, so the snapshot has to describe the bundle that is installed now.
ModelSnapshot ServerModelManager::stageLocked(const ModelSnapshot& snapshot) {
    const fs::path target = snapshot.stagedBundlePath;
    // Existence is enough to count as complete, because this code gives a directory its final name
    // only by the rename at the end.
    if (files::entryExists(target)) return snapshot;

    const fs::path& bundle = sourceBundlePath_;
    // Lying beside the target keeps both on one file system, so the rename is a single step. The
    // UUID keeps two processes from filling the same directory.
    const fs::path staging = target.parent_path() / (std::string(kStagingPrefix) + crypto::uuidV4());
    // Ignores its own errors, so that a failed cleanup does not replace the error that led to it.
    const auto discard = [&] {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
    };
    try {
        state::ensurePrivateDirectory(staging);
        const fs::path resources = staging / "ModelResources";
        // Also creates "ModelResources", the parent, into which the model files are placed.
        createDirectories(resources / "Adapters");
        if (auto manifest = manifestURL(bundle)) installFile(*manifest, staging / "MANIFEST.json");
        // The source may be flat but the copy is not: "config.json" at the top of the bundle
        // becomes "ModelResources/config.json".
        const fs::path modelDir = modelDirectory(bundle);
        for (const std::string& name : kModelFileNames) {
            if (files::entryExists(modelDir / name)) installFile(modelDir / name, resources / name);
        }
        for (const std::string& name : kAdapterFileNames) {
            if (auto found = composition::AdapterCrypto::findAdapterResource(bundle, name)) {
                installFile(*found, resources / "Adapters" / name);
            }
        }
        copyFirstFound(kSteeringFileNames, {bundle / "SteeringResources", bundle}, staging / "SteeringResources");
        copyFirstFound(kPromptFileNames, {bundle / "PromptResources", bundle}, staging / "PromptResources");
        copyFirstFound(kSoftPromptFileNames, {bundle / "SoftPromptResources", bundle}, staging / "SoftPromptResources");
    } catch (...) {
        discard();
        throw;
    }
    // A rename onto a directory that holds files fails, so a target that appeared in the meantime
    // is kept, not overwritten.
    if (files::defaultFileSystemCalls().rename(staging.c_str(), target.c_str()) != 0) {
        // Saved at once, because the calls in discard() may change errno.
        const int errorNumber = errno;
        discard();
        // Another staging of the same weights finished first: its copy is as good as this one.
        if (files::entryExists(target)) return snapshot;
        throw files::FileError("move the staged copy into place at", target, errorNumber);
    }
    return snapshot;
}

// With neither snapshot the answer is false, with just one it is true, and with both the weights
// decide. Reading runningSnapshot_ without runningMutex_ is allowed because callers hold mutex_,
// which its writer holds too.
bool ServerModelManager::restartRequiredFor(const std::optional<ModelSnapshot>& production) const {
    if (!runningSnapshot_ || !production) return runningSnapshot_.has_value() != production.has_value();
    return !sameModel(*runningSnapshot_, *production);
}

// Called with mutex_ held; runningMutex_ is taken second, and that order has to stay the same
// wherever both are needed.
void ServerModelManager::setRunningLocked(const ModelSnapshot& snapshot) {
    std::lock_guard lock(runningMutex_);
    runningSnapshot_ = snapshot;
    prepared_ = true;
}

// Two questions decide: is there a pin, and does its directory exist? Without a pin the installed
// bundle becomes production. A pinned directory that exists is run, whatever is installed. One
// that is gone is rebuilt if the installed weights match, and otherwise the start fails.
fs::path ServerModelManager::prepareModel() {
    std::lock_guard lock(mutex_);
    BREVON_CHECK(!prepared_, "prepareModel() runs once per process");
    // Runs before the pin is looked at, so a start needs a bundle that can be detected even when
    // the pinned copy is present.
    const ModelSnapshot detected = detectLocked();
    const std::optional<ModelSnapshot> production = stateStore_->state().model.production;

    if (!production) {
        stageLocked(detected);
        stateStore_->seedProductionPin(detected);
        setRunningLocked(detected);
        return detected.stagedBundlePath;
    }
    if (files::entryExists(production->stagedBundlePath)) {
        setRunningLocked(*production);
        if (sameModel(detected, *production)) {
            // Clears an update recorded at an earlier start, since the installed weights are now
            // those in production.
            stateStore_->setStagedUpdate(std::nullopt);
        } else {
            // Staged now but not run: a later promotion of the same weights finds the directory in
            // place and changes only the pin.
            stageLocked(detected);
            stateStore_->setStagedUpdate(detected);
        }
        return production->stagedBundlePath;
    }
    if (sameModel(detected, *production)) {
        stageLocked(detected);
        // Pins the fresh snapshot, not the old one, so that the pin names the directory just
        // built.
        stateStore_->promoteSnapshot(detected);
        setRunningLocked(detected);
        return detected.stagedBundlePath;
    }
    throw gateway::OpenAIAbort(503, std::string(kPinnedModelMissing), "server_error", "pinned_model_missing");
}

ServerModelStatus ServerModelManager::modelStatus() {
    std::lock_guard lock(mutex_);
    ServerModelStatus status;
    // One copy of the pins serves the whole answer, so the flags below agree with the pins that
    // are reported.
    status.pinState = stateStore_->state().model;
    std::optional<ModelSnapshot> detected;
    try {
        detected = detectLocked();
    } catch (const std::exception&) {
        // The status reports what it can; a bundle that cannot be detected only removes detectedSource.
    }
    if (runningSnapshot_) status.running = ServerModelMetadata::of(*runningSnapshot_);
    if (detected) status.detectedSource = ServerModelMetadata::of(*detected);
    const auto& production = status.pinState.production;
    // Independent of the restart flag: with A running and B both pinned and installed,
    // updateAvailable is false and restartRequired is true.
    status.updateAvailable = detected && production && !sameModel(*detected, *production);
    status.restartRequired = restartRequiredFor(production);
    return status;
}

ModelActionResponse ServerModelManager::promoteDetected() {
    std::lock_guard lock(mutex_);
    // Detects again instead of using the staged update from start-up, because the bundle may have
    // been replaced since then.
    const ModelSnapshot detected = stageLocked(detectLocked());
    stateStore_->promoteSnapshot(detected);
    return ModelActionResponse{ServerModelMetadata::of(detected), restartRequiredFor(detected),
                               std::string(kPromotedMessage)};
}

ModelActionResponse ServerModelManager::rollbackModel() {
    std::lock_guard lock(mutex_);
    // Nothing is staged here. If the directory of the restored snapshot is gone, the next
    // prepareModel() rebuilds it or refuses to start.
    const ModelSnapshot target = stateStore_->rollbackPin();
    return ModelActionResponse{ServerModelMetadata::of(target), restartRequiredFor(target),
                               std::string(kRollbackMessage)};
}

ModelSnapshot ServerModelManager::detectBundleSnapshot() {
    std::lock_guard lock(mutex_);
    return detectLocked();
}

ModelSnapshot ServerModelManager::stageSnapshot(const ModelSnapshot& snapshot) {
    std::lock_guard lock(mutex_);
    return stageLocked(snapshot);
}

// Takes only runningMutex_ and returns a copy; absent until prepareModel() has recorded a
// snapshot.
std::optional<ModelSnapshot> ServerModelManager::runningSnapshot() const {
    std::lock_guard lock(runningMutex_);
    return runningSnapshot_;
}

// Takes mutex_, so a call waits for a detection or staging in progress.
std::uint64_t ServerModelManager::filesHashed() const {
    std::lock_guard lock(mutex_);
    return filesHashed_;
}

}  // namespace brevon::models
