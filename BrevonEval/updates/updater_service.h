#pragma once

// The daemon's software updater: reports its state, checks the signed update feed when asked, downloads and
// verifies the chosen release's package into "Updates" in the state directory, and forgets a staged package.
// It never installs or opens a package, and never checks or downloads on its own.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "BrevonEval/updates/updater_types.h"
#include "support/crypto/ed25519.h"

namespace spdlog {
class logger;
}

namespace brevon::state {
class ServerStateStore;
}

namespace brevon::updates {

inline constexpr std::string_view kUpdatesDirectoryName = "Updates";

// Thread safety: every read and change of the updater state, with its save, is one step on the state store's
// turn, so the file always holds a whole updater state; the network waits happen outside those steps. Checks
// may overlap (the last to record wins). Downloads run one after another: a second waits for the first, so
// neither removes or replaces the other's file.
class UpdaterService {
public:
    // `appcastURL` absent: no usable feed address (every check fails saying so). `publicKey` absent: no
    // update-signing key (checks and downloads fail with publicKeyMisconfigured). `extraCAFile`: authorities
    // trusted for the transfers besides the system's.
    UpdaterService(std::shared_ptr<state::ServerStateStore> stateStore, std::optional<std::string> appcastURL,
                   std::optional<crypto::Ed25519PublicKey> publicKey, std::string currentVersion,
                   std::filesystem::path stateDirectory,
                   std::optional<std::filesystem::path> extraCAFile = std::nullopt);

    UpdaterStatus updaterStatus() const;

    // Never throws: a failure is stored as lastError and answered in `error`.
    UpdateCheckResponse checkForUpdate();

    // Downloads and verifies the stored available update. Throws UpdaterError, or the file, transfer or save
    // error behind another failure. A failed download leaves an earlier package and its stored path alone.
    UpdateDownloadResponse downloadUpdate();

    // Removes the staged package (failures ignored) and clears its path. Throws only when the save fails.
    void clearStagedUpdate();

    // The newest eligible release, verified. Throws UpdaterError. Used by checkForUpdate.
    AppcastRelease fetchLatestRelease() const;

    // -1, 0 or 1: text::compareVersions (1.10 > 1.9, 1.0 == 1.0.0, 1.0.0-dev == 1.0).
    static int compareVersions(std::string_view a, std::string_view b);

    bool enabled() const { return publicKey_.has_value() && appcastURL_.has_value(); }

private:
    std::shared_ptr<state::ServerStateStore> stateStore_;
    std::optional<std::string> appcastURL_;
    std::optional<crypto::Ed25519PublicKey> publicKey_;
    std::string currentVersion_;
    std::filesystem::path stateDirectory_;
    std::optional<std::filesystem::path> extraCAFile_;
    std::mutex downloadMutex_;
};

// The service of serve start-up, from the build settings: the feed address when it is an http or https URL
// (else one warning on `logger`), the signing key when its text gives a usable key (nothing is logged about
// the key), the server version, and the extra authorities of a build without a compiled key.
std::shared_ptr<UpdaterService> makeUpdaterService(std::shared_ptr<state::ServerStateStore> stateStore,
                                                   const std::filesystem::path& stateDirectory, spdlog::logger& logger);

}  // namespace brevon::updates
