#pragma once

// Encrypted bundle assets: finding the ".enc" files of a bundle, opening them with AES-256-GCM under the
// deployment's key, and putting a decrypted adapter into a private temporary directory.
//
// An encrypted asset is nonce (12 bytes) | ciphertext | tag (16 bytes), with no additional data. The key is
// the byte-wise XOR of two 32-byte tables fixed at build time (BREVON_ASSET_KEY_A, BREVON_ASSET_KEY_B); the
// environment variables of the same names (64 hex digits) override them. The key is assembled for each
// decryption and wiped afterwards.

#include <spdlog/fwd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/error.h"

namespace brevon::composition::AdapterCrypto {

class CryptoError : public Error {
public:
    enum class Kind { adapterNotFound, invalidEncryptedData };

    static CryptoError adapterNotFound(std::string message);
    // "Encrypted data is corrupted (too small or wrong format)"
    static CryptoError invalidEncryptedData();

    Kind kind() const { return kind_; }

private:
    CryptoError(Kind kind, const std::string& description)
        : Error(kind == Kind::adapterNotFound ? ErrorKind::notFound : ErrorKind::corruptData, description),
          kind_(kind) {}

    Kind kind_;
};

// The plaintext of an encrypted asset. Throws CryptoError::invalidEncryptedData for fewer than 29 bytes,
// crypto::AuthenticationError when it does not authenticate, std::runtime_error for a malformed key setting.
std::string decrypt(std::string_view data);

// The first existing of N, "Adapters/N", "ModelResources/Adapters/N" under the bundle.
std::optional<std::filesystem::path> findAdapterResource(const std::filesystem::path& bundlePath,
                                                         std::string_view filename);
// Whether the bundle carries "adapters.safetensors.enc".
bool hasEncryptedAdapter(const std::filesystem::path& bundlePath);
// The directory of the first "adapter_config.json" found (weights beside it are not checked).
std::optional<std::filesystem::path> plaintextAdapterDir(const std::filesystem::path& bundlePath);

// A new directory "brevon-adapter-<UUID>" (0700) in the temporary directory holding "adapters.safetensors"
// and "adapter_config.json" (0600). Nothing is left behind when it fails. The caller owns the directory and
// removes it with cleanup(). Throws CryptoError, decrypt()'s errors, files::FileError.
std::filesystem::path decryptAdapterToTemp(const std::filesystem::path& bundlePath);

// The decrypted soft-prompt safetensors bytes / system-prompt bytes; nothing when the bundle has no encrypted
// file of that kind. Nothing is written to disk. Throws decrypt()'s errors and files::FileError.
std::optional<std::string> decryptSoftPrompt(const std::filesystem::path& bundlePath);
std::optional<std::string> decryptSystemPrompt(const std::filesystem::path& bundlePath);

// Whether the bundle carries an encrypted asset (adapter weights, soft prompt or system prompt).
bool hasEncryptedAssets(const std::filesystem::path& bundlePath);
// Whether the key assembled from the two tables (the environment's, else the built-in ones) is the built-in
// all-zero default. A malformed table does not count (decrypt() reports it).
bool usesDefaultKey();
// Logs a warning naming the two key settings (never the key) when the bundle holds encrypted assets and
// the key is the default, which anyone can read from the source.
void warnIfDefaultKey(const std::filesystem::path& bundlePath, spdlog::logger& logger);

// Removes the file or directory tree at the location; every failure, a missing item included, is ignored.
void cleanup(const std::filesystem::path& location) noexcept;

}  // namespace brevon::composition::AdapterCrypto
