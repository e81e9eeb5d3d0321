#pragma once

// Encrypting bundle assets the way a deployment's bundle builder does, for tests only: the program itself
// only decrypts.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tests/testing/test_support.h"

namespace brevon::testing {

using AssetKey = std::array<std::uint8_t, 32>;

// The fixed test key: the XOR of the two tables ScopedTestAssetKey installs.
AssetKey testAssetKey();

// AES-256-GCM without additional data: nonce (12 random bytes) | ciphertext | tag (16 bytes).
std::string sealAsset(std::string_view plaintext, const AssetKey& key);

// Sets BREVON_ASSET_KEY_A / BREVON_ASSET_KEY_B to two fixed hex tables whose XOR is testAssetKey() for its
// lifetime and restores the previous values (or their absence) after. Not for use while other threads read
// the environment.
class ScopedTestAssetKey {
public:
    ScopedTestAssetKey();
    ~ScopedTestAssetKey();
    ScopedTestAssetKey(const ScopedTestAssetKey&) = delete;
    ScopedTestAssetKey& operator=(const ScopedTestAssetKey&) = delete;

private:
    ScopedEnvironmentVariable tableA_;
    ScopedEnvironmentVariable tableB_;
};

}  // namespace brevon::testing
