/*
 * Makes and checks Ed25519 signatures through OpenSSL's EVP interface. Verification, whether
 * through the key class or the free function, ends in one helper that turns every refusal into
 * false, while constructing keys and signing report failure by throwing KeyError. A public key is
 * held as raw bytes and turned into an OpenSSL key again for each check; a private key holds its
 * OpenSSL key from construction on.
 */
#include "support/crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace brevon::crypto {

namespace {

std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A null result covers both a wrong length and bytes OpenSSL refuses; verifyWith takes null as a
// failed check, so callers can pass the result on untested.
EvpPkeyPtr makePublicKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != kEd25519KeySize) return nullptr;
    return EvpPkeyPtr(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw.data(), raw.size()));
}

bool verifyWith(EVP_PKEY* key, std::span<const std::uint8_t> signature, std::span<const std::uint8_t> message) {
    if (key == nullptr || signature.size() != kEd25519SignatureSize) return false;
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context) return false;
    // Ed25519 hashes internally: no digest is named.
    if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1) return false;
    // OpenSSL does not read from a null pointer when the length is 0, but the API wants a valid pointer.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* data = message.empty() ? &kEmpty : message.data();
    // EVP_DigestVerify gives 1 for a match, but a failure may be 0 or a negative value, so the
    // result is compared with 1; a plain truth test would accept negative errors.
    return EVP_DigestVerify(context.get(), signature.data(), signature.size(), data, message.size()) == 1;
}

}  // namespace

Ed25519PublicKey::Ed25519PublicKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != kEd25519KeySize) {
        throw KeyError("an Ed25519 public key has 32 bytes, not " + std::to_string(raw.size()));
    }
    // The parsed key is dropped at once: it only shows that OpenSSL takes the bytes. What is kept
    // is the array, which lets the defaulted == compare keys byte by byte.
    if (!makePublicKey(raw)) throw KeyError("the bytes are not accepted as an Ed25519 public key");
    std::copy(raw.begin(), raw.end(), raw_.begin());
}

bool Ed25519PublicKey::isValidSignature(std::span<const std::uint8_t> signature,
                                        std::span<const std::uint8_t> data) const {
    // The temporary key lives until the end of the full expression, so the raw pointer stays valid
    // for the whole call.
    return verifyWith(makePublicKey(raw_).get(), signature, data);
}

bool Ed25519PublicKey::isValidSignature(std::span<const std::uint8_t> signature, std::string_view data) const {
    return isValidSignature(signature, asBytes(data));
}

Ed25519PrivateKey::Ed25519PrivateKey(std::span<const std::uint8_t> seed) {
    if (seed.size() != kEd25519KeySize) {
        throw KeyError("an Ed25519 private key has 32 bytes, not " + std::to_string(seed.size()));
    }
    key_.reset(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
    if (!key_) throw KeyError("the bytes are not accepted as an Ed25519 private key");
}

Ed25519PrivateKey::~Ed25519PrivateKey() = default;

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
    std::array<std::uint8_t, kEd25519KeySize> raw{};
    // In and out: the buffer's capacity goes in, the count written comes back, and the check below
    // insists on all 32.
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), raw.data(), &length) != 1 || length != raw.size()) {
        throw KeyError("cannot derive the Ed25519 public key");
    }
    return Ed25519PublicKey(raw);
}

Bytes Ed25519PrivateKey::signature(std::span<const std::uint8_t> data) const {
    EvpMdCtxPtr context(EVP_MD_CTX_new());
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_.get()) != 1) {
        throw KeyError("cannot start an Ed25519 signature");
    }
    Bytes signature(kEd25519SignatureSize);
    std::size_t length = signature.size();
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* message = data.empty() ? &kEmpty : data.data();
    if (EVP_DigestSign(context.get(), signature.data(), &length, message, data.size()) != 1 ||
        length != kEd25519SignatureSize) {
        throw KeyError("Ed25519 signing failed");
    }
    return signature;
}

Bytes Ed25519PrivateKey::signature(std::string_view data) const { return signature(asBytes(data)); }

bool ed25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> signature,
                   std::span<const std::uint8_t> message) {
    return verifyWith(makePublicKey(publicKey).get(), signature, message);
}

}  // namespace brevon::crypto
