/*
 * A check fetches the release feed, picks the newest release this server can take, verifies its
 * signature and records either that release or the failure in the state store. A download starts
 * from the recorded release, so it needs an earlier successful check. It verifies the signature
 * again, writes the package to a private temporary file, compares the SHA-256 and only then
 * renames the file into place and records its path. The state store is entered in short steps with
 * the network transfers between them, so a slow server does not hold up other users of the state.
 */
#include "BrevonEval/updates/updater_service.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "BrevonEval/state/state_store.h"
#include "BrevonEval/updates/build_secrets.h"
#include "BrevonEval/updates/internal/transfer.h"
#include "BrevonEval/updates/internal/url.h"
#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "support/logging/log.h"
#include "support/text/shell.h"
#include "support/text/version.h"
#include "support/time/time.h"

namespace brevon::updates {

namespace {

// Without a signed size, a package larger than this is refused rather than left to fill the disk.
constexpr std::uint64_t kDefaultPackageLimit = 4ull * 1024 * 1024 * 1024;

// Changes only A to Z, whatever the locale, so a feed digest written with capital hex digits still
// compares equal to the computed one.
std::string asciiLowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// ".deb", ".tar.gz", ... of the last path segment of the package address; "" when it has none.
std::string packageExtension(const std::string& urlPath) {
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so the whole text is taken
    // as the segment.
    const std::string segment = urlPath.substr(urlPath.find_last_of('/') + 1);
    const std::filesystem::path name(segment);
    std::string extension = name.extension().string();
    if (extension.empty()) return "";
    // extension() yields only the last suffix, so the stem is asked again: "pkg-1.2.tar.gz" gives
    // ".gz", then ".tar", joined to ".tar.gz". For "pkg-1.2.deb" the inner suffix is ".2", which
    // is part of the version and is left out.
    const std::string inner = name.stem().extension().string();
    if (inner == ".tar") extension = inner + extension;
    return extension;
}

// Gives the text a failed check stores as lastError and answers in the response.
std::string describeFailure(const std::exception& error) {
    if (const auto* updater = dynamic_cast<const UpdaterError*>(&error)) return updater->message();
    return error.what();
}

// A new file beside the destination, only the daemon's to read; removed again unless released.
class TemporaryPackage {
public:
    explicit TemporaryPackage(const std::filesystem::path& directory) {
        // Only a name that is already taken is worth another random token, up to eight tries; any
        // other error, such as a full disk or a missing directory, ends the loop at once. O_EXCL
        // makes sure the file opened is a new one and not something already lying under that name.
        for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
            path_ = directory / (".download-" + crypto::randomToken(12));
            fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd_ < 0 && errno != EEXIST) break;
        }
        if (fd_ < 0) throw files::FileError("create", path_, errno);
    }
    // Runs on every exit from downloadUpdate once the file exists, so a stopped transfer or a
    // wrong checksum leaves no partial package behind. Removal errors are swallowed because a
    // destructor must not throw.
    ~TemporaryPackage() {
        closeFile();
        if (!released_) {
            std::error_code ignored;
            std::filesystem::remove(path_, ignored);
        }
    }
    // A copy would close the same descriptor and remove the same path a second time.
    TemporaryPackage(const TemporaryPackage&) = delete;
    TemporaryPackage& operator=(const TemporaryPackage&) = delete;

    int fd() const { return fd_; }
    const std::filesystem::path& path() const { return path_; }

    // Flushes and closes the file; throws FileError.
    void finish() {
        // The data is forced to disk before the rename, so the final name does not appear ahead of
        // the contents after a crash.
        if (::fsync(fd_) != 0) throw files::FileError("sync", path_, errno);
        // fd_ is cleared before the close so that the destructor cannot close the number again if
        // close fails; by then another thread may have been given it.
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) throw files::FileError("close", path_, errno);
    }

    // Moves the file onto `destination`; from then on it is no longer removed.
    void moveTo(const std::filesystem::path& destination) {
        // The temporary file lies in the destination's own directory, so the rename stays within
        // one file system and replaces an older file of that name in a single step.
        if (::rename(path_.c_str(), destination.c_str()) != 0) throw files::FileError("move", path_, errno);
        released_ = true;
    }

private:
    void closeFile() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    std::filesystem::path path_;
    int fd_ = -1;
    bool released_ = false;
};

}  // namespace

UpdaterService::UpdaterService(std::shared_ptr<state::ServerStateStore> stateStore,
                               std::optional<std::string> appcastURL, std::optional<crypto::Ed25519PublicKey> publicKey,
                               std::string currentVersion, std::filesystem::path stateDirectory,
                               std::optional<std::filesystem::path> extraCAFile)
    : stateStore_(std::move(stateStore)),
      appcastURL_(std::move(appcastURL)),
      publicKey_(std::move(publicKey)),
      currentVersion_(std::move(currentVersion)),
      stateDirectory_(std::move(stateDirectory)),
      extraCAFile_(std::move(extraCAFile)) {}

UpdaterStatus UpdaterService::updaterStatus() const {
    // The stored fields are copied out in one step, so they belong to the same moment. The enabled
    // flag and the current version come from the service itself and are filled in afterwards.
    UpdaterStatus status = stateStore_->withState([&](const state::ServerPersistentState& state, const auto&) {
        UpdaterStatus read;
        read.channel = state.updater.channel;
        read.lastCheckedAt = state.updater.lastCheckedAt;
        read.lastError = state.updater.lastError;
        read.availableUpdate = state.updater.availableUpdate;
        read.stagedDownloadPath = state.updater.stagedDownloadPath;
        return read;
    });
    status.enabled = enabled();
    status.current = currentVersion_;
    return status;
}

int UpdaterService::compareVersions(std::string_view a, std::string_view b) { return text::compareVersions(a, b); }

// Works from configuration to feed to release: each stage turns its own failure into an
// UpdaterError. Nothing is written to the state here; recording the outcome is left to
// checkForUpdate.
AppcastRelease UpdaterService::fetchLatestRelease() const {
    if (!publicKey_) throw UpdaterError::publicKeyMisconfigured();
    if (!appcastURL_) throw UpdaterError::feedFetchFailed("No update feed address is configured in this server build.");

    std::string body;
    try {
        body = internal::fetchFeed(*appcastURL_, "brevon-server/" + currentVersion_, {extraCAFile_});
    } catch (const internal::SizeLimitError& error) {
        throw UpdaterError::feedFetchFailed("the feed is " + std::string(error.what()) + ".");
    } catch (const internal::TransferError& error) {
        throw UpdaterError::feedFetchFailed(error.what());
    }

    AppcastFeed feed;
    try {
        feed = AppcastFeed::fromJson(json::parse(body, "response body"));
    } catch (const json::DecodeError& error) {
        throw UpdaterError::feedDecodeFailed(error.what());
    }

    // Keeps releases strictly newer than the running server whose minimum version it meets. With
    // 1.9 running, a feed of 1.9.0, 1.10 and 2.0 (minimum 1.10) leaves only 1.10: 1.9.0 counts as
    // equal, and 1.9 is below the minimum of 2.0.
    std::vector<AppcastRelease> eligible;
    for (AppcastRelease& release : feed.releases) {
        if (compareVersions(release.version, currentVersion_) != 1) continue;
        if (release.minimumServerVersion && compareVersions(currentVersion_, *release.minimumServerVersion) < 0) {
            continue;
        }
        eligible.push_back(std::move(release));
    }
    // Newest first. The sort is stable, so of two releases with equal versions, such as 1.1 and
    // 1.1.0, the one listed first in the feed is chosen.
    std::stable_sort(eligible.begin(), eligible.end(), [](const AppcastRelease& x, const AppcastRelease& y) {
        return compareVersions(x.version, y.version) > 0;
    });
    if (eligible.empty()) throw UpdaterError::noUpdateAvailable();
    // Only the chosen release is verified. If its signature fails the whole check fails; there is
    // no falling back to an older release.
    if (!verifyReleaseSignature(eligible.front(), *publicKey_)) {
        throw UpdaterError::signatureMismatch(eligible.front().version);
    }
    return std::move(eligible.front());
}

UpdateCheckResponse UpdaterService::checkForUpdate() {
    std::optional<std::string> failure;
    try {
        AppcastRelease release = fetchLatestRelease();
        try {
            // The release and its save form one step. A save that throws makes the check a failed
            // one, and the step below then takes the release out of the state again.
            stateStore_->withState([&](state::ServerPersistentState& state, const std::filesystem::path& file) {
                state.updater.lastCheckedAt = timefmt::nowISO8601WithFractionalSeconds();
                state.updater.lastError.reset();
                state.updater.availableUpdate = std::move(release);
                state::saveState(state, file);
            });
        } catch (const std::exception& error) {
            failure = describeFailure(error);
        }
    } catch (const std::exception& error) {
        failure = describeFailure(error);
    }
    // A failed check also moves lastCheckedAt and drops the release found by an earlier check, so
    // downloadUpdate answers noUpdateAvailable until a check succeeds. A package already staged
    // keeps its path.
    if (failure) {
        try {
            stateStore_->withState([&](state::ServerPersistentState& state, const std::filesystem::path& file) {
                state.updater.lastCheckedAt = timefmt::nowISO8601WithFractionalSeconds();
                state.updater.availableUpdate.reset();
                state.updater.lastError = *failure;
                state::saveState(state, file);
            });
        } catch (const std::exception&) {
            // The failure is answered all the same; the state keeps it in memory for the next save.
        }
    }
    // The status is read after recording and may already show an overlapping check's result, while
    // the error is this call's own.
    return UpdateCheckResponse{updaterStatus(), failure};
}

UpdateDownloadResponse UpdaterService::downloadUpdate() {
    // Taken before the stored release is read, so a download that had to wait works on the release
    // recorded by then, not on the one from when it was called.
    std::lock_guard downloads(downloadMutex_);
    if (!publicKey_) throw UpdaterError::publicKeyMisconfigured();
    const std::optional<AppcastRelease> stored = stateStore_->withState(
        [](const state::ServerPersistentState& state, const auto&) { return state.updater.availableUpdate; });
    if (!stored) throw UpdaterError::noUpdateAvailable();
    const AppcastRelease& release = *stored;
    // The stored record comes from a file that can be edited outside the daemon: trusted only once verified.
    if (!verifyReleaseSignature(release, *publicKey_)) throw UpdaterError::signatureMismatch(release.version);
    // The version becomes part of the file name, where a slash would lead into another directory
    // and a NUL would cut the path short. The explicit length 2 is needed because the view would
    // otherwise end at the NUL.
    if (release.version.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
        throw UpdaterError::downloadFailed("the version \"" + release.version +
                                           "\" cannot name a file: it contains \"/\" or a NUL character.");
    }
    const std::optional<internal::ParsedURL> url = internal::parseURL(release.pkgURL);
    if (!url || url->scheme != "https") throw UpdaterError::downloadFailed("Invalid pkg URL \u2014 must be https.");

    const std::filesystem::path directory = std::filesystem::absolute(stateDirectory_ / kUpdatesDirectoryName);
    state::ensurePrivateDirectory(directory);
    const std::filesystem::path destination =
        directory / ("brevon-server-" + release.version + packageExtension(url->path));

    // A negative signed size becomes 0 before the cast; -1 would otherwise turn into 2^64 - 1 and
    // lift the limit altogether.
    const std::uint64_t limit = release.pkgSize
                                    ? static_cast<std::uint64_t>(std::max<std::int64_t>(*release.pkgSize, 0))
                                    : kDefaultPackageLimit;
    TemporaryPackage temporary(directory);
    try {
        internal::downloadToFile(release.pkgURL, temporary.fd(), temporary.path(), limit, {extraCAFile_});
    } catch (const internal::SizeLimitError& error) {
        throw UpdaterError::downloadFailed(
            "the package is " + std::string(error.what()) +
            (release.pkgSize ? ", its signed size; the transfer was stopped." : "; the transfer was stopped."));
    } catch (const internal::TransferError& error) {
        // Transfer errors are logged with the address and passed on unchanged, so the caller sees
        // the transfer's own error type here, not an UpdaterError.
        logging::logger("com.brevonai.server", "updates")
            ->warn("Update download from {} failed: {}", release.pkgURL, error.what());
        throw;
    }
    // The order matters: the file is complete and closed before it is hashed, and hashed before it
    // gets its final name, so a package with the wrong digest never reaches the destination.
    temporary.finish();
    const std::string hash = files::fileSHA256Hex(temporary.path());
    if (hash != asciiLowercase(release.pkgSha256)) throw UpdaterError::checksumMismatch(release.pkgSha256, hash);
    temporary.moveTo(destination);
    ::chmod(destination.c_str(), 0600);

    const std::string stagedPath = destination.string();
    // The path is recorded only once the package is in place, so until then the state still names
    // the earlier package, if there was one.
    stateStore_->withState([&](state::ServerPersistentState& state, const std::filesystem::path& file) {
        state.updater.stagedDownloadPath = stagedPath;
        state::saveState(state, file);
    });
    UpdateDownloadResponse response;
    response.stagedDownloadPath = stagedPath;
    response.version = release.version;
    response.pkgSha256 = release.pkgSha256;
    response.verified = true;
    response.message =
        "Update verified and staged. Install it with the system's package tools, for example "
        "`sudo apt install " +
        text::shellQuoted(stagedPath) + "` for a .deb package.";
    return response;
}

void UpdaterService::clearStagedUpdate() {
    const std::optional<std::string> staged = stateStore_->withState(
        [](const state::ServerPersistentState& state, const auto&) { return state.updater.stagedDownloadPath; });
    if (staged) {
        // Only a file directly in "Updates" is removed: the stored path can be edited outside the daemon.
        const std::filesystem::path path = std::filesystem::path(*staged).lexically_normal();
        // Both paths are made normal before comparing, so "Updates/../x" is seen as lying outside
        // "Updates" and is left alone, as is a file in a subdirectory.
        const std::filesystem::path directory =
            std::filesystem::absolute(stateDirectory_ / kUpdatesDirectoryName).lexically_normal();
        if (path.is_absolute() && path.parent_path() == directory) {
            std::error_code ignored;
            std::filesystem::remove(path, ignored);
        }
    }
    // The path is cleared even when no file was removed, so a stale or foreign path does not stay
    // in the state.
    stateStore_->withState([](state::ServerPersistentState& state, const std::filesystem::path& file) {
        state.updater.stagedDownloadPath.reset();
        state::saveState(state, file);
    });
}

std::shared_ptr<UpdaterService> makeUpdaterService(std::shared_ptr<state::ServerStateStore> stateStore,
                                                   const std::filesystem::path& stateDirectory,
                                                   spdlog::logger& logger) {
    // A missing feed address does not stop start-up: the service is still made, reports itself as
    // not enabled, and each check fails with the reason. The test comes before the call below
    // because that call moves the address away.
    std::optional<std::string> feed = updateFeedAddress(BuildSecrets::appcastURL());
    if (!feed) {
        logger.warn(
            "No usable update feed address is configured (set {} to an http or https URL); update checks "
            "will fail.",
            kAppcastURLEnvironmentVariable);
    }
    return std::make_shared<UpdaterService>(
        std::move(stateStore), std::move(feed), updateSigningKey(BuildSecrets::updatePublicKeyHex()),
        BuildSecrets::serverVersion(), stateDirectory, BuildSecrets::updateCAFile());
}

}  // namespace brevon::updates
