#pragma once

// Ed25519 signatures (RFC 8032) with raw 32-byte keys and 64-byte signatures.

#include <array>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string_view>

#include "support/crypto/crypto.h"

namespace brevon::crypto {

// A key that OpenSSL refuses or a signing operation that fails; the message says which.
class KeyError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

inline constexpr std::size_t kEd25519KeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

class Ed25519PublicKey {
public:
    // Throws KeyError when `raw` is not 32 bytes or is not accepted as a public key.
    explicit Ed25519PublicKey(std::span<const std::uint8_t> raw);

    const std::array<std::uint8_t, kEd25519KeySize>& rawRepresentation() const { return raw_; }

    // True only for a 64-byte signature that matches `data`; any other length is simply false.
    bool isValidSignature(std::span<const std::uint8_t> signature, std::span<const std::uint8_t> data) const;
    bool isValidSignature(std::span<const std::uint8_t> signature, std::string_view data) const;

    bool operator==(const Ed25519PublicKey&) const = default;

private:
    std::array<std::uint8_t, kEd25519KeySize> raw_{};
};

// The private key is the 32-byte seed from which the key pair is derived.
class Ed25519PrivateKey {
public:
    // Throws KeyError when `seed` is not 32 bytes or is refused.
    explicit Ed25519PrivateKey(std::span<const std::uint8_t> seed);
    ~Ed25519PrivateKey();
    Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;
    Ed25519PrivateKey(Ed25519PrivateKey&&) noexcept = default;
    Ed25519PrivateKey& operator=(Ed25519PrivateKey&&) noexcept = default;

    Ed25519PublicKey publicKey() const;

    // The 64-byte signature of `data`. Throws KeyError when signing fails.
    Bytes signature(std::span<const std::uint8_t> data) const;
    Bytes signature(std::string_view data) const;

private:
    EvpPkeyPtr key_;
};

// The verification of `signature` over `message` with a raw public key; false for a key or signature of the
// wrong length and for a key that is not accepted.
bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message);

}  // namespace brevon::crypto
