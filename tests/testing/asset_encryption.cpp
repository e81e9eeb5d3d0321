/*
 * Seals plaintext with AES-256-GCM through OpenSSL and supplies the fixed key for it. The key is
 * computed from the same two hex tables that ScopedTestAssetKey puts in the environment, so a
 * reader that combines those variables by XOR arrives at the key used for sealing.
 */
#include "tests/testing/asset_encryption.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "support/crypto/crypto.h"
#include "support/handles.h"

namespace brevon::testing {

namespace {

constexpr const char* kTableA = "3c1f5a9e0d47b2c86e11f0a4935d7be2c04a8f16d29b35e7017cfa6b48d3e95a";
constexpr const char* kTableB = "a5e2047bc39d18f6502ee7c93b846d1f7fa2019ce45b6d38c2f0174a9b6e53c8";

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

}  // namespace

AssetKey testAssetKey() {
    // Both tables must be valid hex for at least 32 bytes, because the results are dereferenced
    // and indexed up to key.size().
    const auto a = crypto::hexDecode(kTableA);
    const auto b = crypto::hexDecode(kTableB);
    AssetKey key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = (*a)[i] ^ (*b)[i];
    return key;
}

std::string sealAsset(std::string_view plaintext, const AssetKey& key) {
    // GCM must not reuse a nonce under one key, so each call draws a new one and equal plaintexts
    // seal differently.
    const crypto::Bytes nonce = crypto::secureRandomBytes(kNonceSize);
    const EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    // The cipher is chosen first and the key and nonce come last, since the nonce length has to be
    // set before the nonce is read.
    if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
        EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        throw std::runtime_error("AES-256-GCM is not available");
    }
    // GCM keeps the length: 5 bytes of plaintext give 12 + 5 + 16 = 33, with the tag at offset 17.
    std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    auto* out = reinterpret_cast<unsigned char*>(sealed.data()) + kNonceSize;
    int written = 0;
    // Empty plaintext skips the update and leaves written at 0, so the output is nonce and tag
    // alone, 28 bytes.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char*>(plaintext.data()),
                          static_cast<int>(plaintext.size())) != 1) {
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    int finalWritten = 0;
    // The tag exists only after the final step, which adds no bytes in GCM.
    if (EVP_EncryptFinal_ex(context.get(), out + written, &finalWritten) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out + plaintext.size()) !=
            1) {
        throw std::runtime_error("AES-256-GCM encryption failed");
    }
    return sealed;
}

ScopedTestAssetKey::ScopedTestAssetKey()
    : tableA_("BREVON_ASSET_KEY_A", std::string(kTableA)), tableB_("BREVON_ASSET_KEY_B", std::string(kTableB)) {}

ScopedTestAssetKey::~ScopedTestAssetKey() = default;

}  // namespace brevon::testing
