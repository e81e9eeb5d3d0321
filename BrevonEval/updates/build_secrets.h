#pragma once

// The three values fixed when the program is built: the server version, the update-feed address and the
// update-signing public key. A value the build leaves empty comes from its environment variable (when set and
// not empty, untrimmed), else from its fallback. Each is worked out once, at its first read in the process,
// and kept; concurrent first readers all see the one value.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/crypto/ed25519.h"

namespace brevon::updates {

inline constexpr const char* kUpdatePublicKeyEnvironmentVariable = "BREVON_UPDATE_PUBLIC_KEY";
inline constexpr const char* kAppcastURLEnvironmentVariable = "BREVON_APPCAST_URL";
inline constexpr const char* kServerVersionEnvironmentVariable = "BREVON_SERVER_VERSION";
inline constexpr const char* kUpdateCAFileEnvironmentVariable = "BREVON_UPDATE_CA_FILE";
inline constexpr const char* kFallbackServerVersion = "1.0.0-dev";

struct BuildSecrets {
    // 64 hexadecimal digits of the Ed25519 key that update releases are signed with; fallback "".
    static const std::string& updatePublicKeyHex();
    // The update feed's address; fallback the compiled value itself (so "" in a build without one).
    static const std::string& appcastURL();
    // The running server's version; fallback "1.0.0-dev".
    static const std::string& serverVersion();

    // Extra trusted certificate authorities (a PEM file) for the updater's https transfers, from
    // BREVON_UPDATE_CA_FILE. Read only in a build whose compiled update key is empty, as the environment key
    // is; a build with its key compiled in trusts the system's authorities alone. Resolved once.
    static const std::optional<std::filesystem::path>& updateCAFile();
};

// The update-signing key that a key text gives: present only when hexDecode yields exactly 32 bytes that
// are accepted as an Ed25519 public key.
std::optional<crypto::Ed25519PublicKey> updateSigningKey(std::string_view text);

// `text` when it reads as an http or https URL with a host, else std::nullopt.
std::optional<std::string> updateFeedAddress(std::string_view text);

}  // namespace brevon::updates
