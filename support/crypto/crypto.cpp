/*
 * Wraps OpenSSL for SHA-256, byte comparison, random bytes and AES-256-GCM decryption, and does
 * its own hex and Base64 conversion. The string_view overloads view their text as bytes and
 * forward to the span versions, and the URL form of Base64 is the standard form with two
 * characters swapped and the padding removed. Malformed text decodes to nullopt, while library
 * failures and failed authentication throw.
 */
#include "support/crypto/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <random>

namespace brevon::crypto {

namespace {

// Aliases the text without copying, so the span is valid only while the characters are.
std::span<const std::uint8_t> asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Knows lowercase digits only, which is why hexDecode lowers its input first; -1 marks any other
// character.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The inverse of kBase64Alphabet: 'A' is 0, 'a' is 26, '0' is 52. '=' also gives -1, so
// base64Decode must handle padding before calling this.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Fills `out` from the kernel's generator; false when it cannot.
bool getrandomFill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // The kernel may deliver fewer bytes than asked, so the loop goes on from `done`. A call
        // interrupted by a signal is simply repeated.
        const ssize_t got = ::getrandom(out.data() + done, out.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool secureFill(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // RAND_bytes takes an int length, so larger requests are split. When a chunk fails, the
        // bytes before `done` are kept and the kernel fills the rest; the result is false only if
        // that fails as well.
        const std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) return getrandomFill(out.subspan(done));
        done += chunk;
    }
    return true;
}

}  // namespace

Sha256Hasher::Sha256Hasher() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
        throw Error(ErrorKind::internal, "SHA-256 is not available from the crypto library");
    }
}

void Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
    // An empty span may carry a null pointer and adds nothing to the hash, so it never reaches
    // OpenSSL.
    if (!bytes.empty() && EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
        throw Error(ErrorKind::internal, "SHA-256 update failed");
    }
}

void Sha256Hasher::update(std::string_view bytes) { update(asBytes(bytes)); }

// Ends the hash: the context takes no further updates after this, and it is initialized only in
// the constructor, so one hasher yields one digest.
Sha256Digest Sha256Hasher::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1 || length != digest.size()) {
        throw Error(ErrorKind::internal, "SHA-256 finish failed");
    }
    return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256Digest digest{};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
        throw Error(ErrorKind::internal, "SHA-256 failed");
    }
    return digest;
}

Sha256Digest sha256(std::string_view bytes) { return sha256(asBytes(bytes)); }

std::string sha256Hex(std::span<const std::uint8_t> bytes) { return hexEncode(sha256(bytes)); }

std::string sha256Hex(std::string_view bytes) { return hexEncode(sha256(bytes)); }

std::string hexEncode(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    // Each byte gives two digits, high half first: 0xA7 becomes "a7".
    for (const std::uint8_t byte : bytes) {
        text += kHexDigits[byte >> 4];
        text += kHexDigits[byte & 0x0f];
    }
    return text;
}

std::string hexEncode(std::string_view bytes) { return hexEncode(asBytes(bytes)); }

std::optional<Bytes> hexDecode(std::string_view text) {
    std::string digits;
    digits.reserve(text.size());
    for (const char c : text) {
        // Separators are dropped wherever they stand, so "A7:0F" and "a 70f" both give 0xA7, 0x0F.
        // Text with no digits at all decodes to an empty result, not to nullopt.
        if (c == ' ' || c == ':') continue;
        digits += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (digits.size() % 2 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(digits.size() / 2);
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexValue(digits[i]);
        const int low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

bool constantTimeBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    // Unequal lengths return at once, so the timing hides where the bytes differ but not that the
    // lengths do.
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constantTimeBytesEqual(std::string_view a, std::string_view b) {
    return constantTimeBytesEqual(asBytes(a), asBytes(b));
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // Hashing first gives two digests of equal size whatever the inputs, so the comparison needs
    // no early exit on length. The hashing itself still takes longer for longer text.
    const Sha256Digest digestA = sha256(a);
    const Sha256Digest digestB = sha256(b);
    return CRYPTO_memcmp(digestA.data(), digestB.data(), digestA.size()) == 0;
}

Bytes secureRandomBytes(std::size_t count) {
    Bytes bytes(count);
    // Throws instead of falling back to a weaker generator as uuidV4 does, because callers such as
    // randomToken need unpredictable bytes.
    if (!secureFill(bytes)) throw RandomError("the secure random generator failed");
    return bytes;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string text;
    // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
    text.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes form 24 bits, read as four 6-bit indexes from the top: "Man" is 0x4D616E,
        // giving 19, 22, 5, 46, or "TWFu".
        const std::uint32_t group = std::uint32_t{bytes[i]} << 16 | std::uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        text += kBase64Alphabet[group >> 18 & 63];
        text += kBase64Alphabet[group >> 12 & 63];
        text += kBase64Alphabet[group >> 6 & 63];
        text += kBase64Alphabet[group & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing low bytes count as zero. One leftover byte gives two characters and "==", so
        // "M" becomes "TQ=="; two give three characters and "=".
        std::uint32_t group = std::uint32_t{bytes[i]} << 16;
        if (rest == 2) group |= std::uint32_t{bytes[i + 1]} << 8;
        text += kBase64Alphabet[group >> 18 & 63];
        text += kBase64Alphabet[group >> 12 & 63];
        text += rest == 2 ? kBase64Alphabet[group >> 6 & 63] : '=';
        text += '=';
    }
    return text;
}

std::string base64Encode(std::string_view bytes) { return base64Encode(asBytes(bytes)); }

std::optional<Bytes> base64Decode(std::string_view text) {
    // Whitespace is not skipped, so a line break inside the text makes it invalid. Empty text
    // decodes to an empty result.
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes bytes;
    bytes.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t group = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int value = 0;
            if (c == '=') {
                // Padding only at the very end, and only in the last two places.
                if (!last || j < 2) return std::nullopt;
                ++padding;
            } else {
                // Once padding has begun only more padding may follow, so "TQ=A" is rejected.
                if (padding > 0) return std::nullopt;
                value = base64Value(c);
                if (value < 0) return std::nullopt;
            }
            // Padding shifts in six zero bits, keeping the real bytes at the top: "TQ==" gives
            // 0x4D0000, from which only the byte 0x4D is stored.
            group = group << 6 | static_cast<std::uint32_t>(value);
        }
        bytes.push_back(static_cast<std::uint8_t>(group >> 16));
        if (padding < 2) bytes.push_back(static_cast<std::uint8_t>(group >> 8));
        if (padding < 1) bytes.push_back(static_cast<std::uint8_t>(group));
    }
    return bytes;
}

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string text = base64Encode(bytes);
    while (!text.empty() && text.back() == '=') text.pop_back();
    for (char& c : text) {
        if (c == '+')
            c = '-';
        else if (c == '/')
            c = '_';
    }
    return text;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    // A single character past a whole group holds six bits, less than a byte, so no padding could
    // complete it. Remainders of 2 and 3 are padded below with two and one '='.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string standard(text);
    for (char& c : standard) {
        if (c == '-')
            c = '+';
        else if (c == '_')
            c = '/';
    }
    while (standard.size() % 4 != 0) standard += '=';
    return base64Decode(standard);
}

// The token is longer than `byteCount`: 16 bytes give 22 characters, as the padding is removed.
std::string randomToken(std::size_t byteCount) { return base64UrlEncode(secureRandomBytes(byteCount)); }

std::string uuidV4() {
    std::array<std::uint8_t, 16> bytes{};
    if (!secureFill(bytes)) {
        // Identifiers only need to be unique; a seeded generator stands in when the system's fails.
        std::random_device device;
        // The clock is mixed in so that seeds differ even if the device repeats a value. This
        // generator is predictable, so it must not be used for secrets.
        std::mt19937_64 generator(
            device() ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
        for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    }
    // Sets the version to 4 and the variant bits to binary 10, leaving 122 random bits: 0xAB
    // becomes 0x4B in byte 6, and 0xFF becomes 0xBF in byte 8.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char kUpperHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes give groups of 8, 4, 4, 4 and 12 digits, 36 characters in
        // all.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        text += kUpperHex[bytes[i] >> 4];
        text += kUpperHex[bytes[i] & 0x0f];
    }
    return text;
}

Bytes aes256GcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag) {
    constexpr std::size_t kTagSize = 16;
    // The casts to int below rely on these checks. Bad lengths are reported as
    // AuthenticationError, while setup failures of the library are internal errors.
    if (tag.size() != kTagSize) throw AuthenticationError("AES-GCM tag must be 16 bytes");
    if (nonce.empty() || nonce.size() > INT_MAX) throw AuthenticationError("AES-GCM nonce has an invalid length");
    if (ciphertext.size() > INT_MAX) throw AuthenticationError("AES-GCM ciphertext is too large");

    const EvpCipherCtxPtr context(EVP_CIPHER_CTX_new());
    if (!context) throw Error(ErrorKind::internal, "AES-256-GCM is not available from the crypto library");
    // The order matters: the cipher is chosen first, then the nonce length, and only then are key
    // and nonce loaded, because OpenSSL reads as many nonce bytes as the length set by then.
    if (EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(context.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
        throw Error(ErrorKind::internal, "AES-256-GCM is not available from the crypto library");
    }

    Bytes plaintext(ciphertext.size());
    // The plaintext must not outlive a failed verification.
    const auto fail = [&plaintext](const char* message) {
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        throw AuthenticationError(message);
    };
    int written = 0;
    // With an empty ciphertext there is nothing to decrypt, but the tag is still verified below.
    // Bytes written here are unverified until the final call succeeds.
    if (!ciphertext.empty() && EVP_DecryptUpdate(context.get(), plaintext.data(), &written, ciphertext.data(),
                                                 static_cast<int>(ciphertext.size())) != 1) {
        fail("AES-GCM decryption failed");
    }
    // OpenSSL takes a non-const pointer for the expected tag but only reads it.
    std::array<std::uint8_t, kTagSize> expectedTag{};
    std::copy(tag.begin(), tag.end(), expectedTag.begin());
    // Must come before EVP_DecryptFinal_ex, which compares this tag with the one computed from the
    // data.
    if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), expectedTag.data()) != 1) {
        fail("AES-GCM decryption failed");
    }
    int finalWritten = 0;
    if (EVP_DecryptFinal_ex(context.get(), plaintext.data() + written, &finalWritten) != 1) {
        fail("AES-GCM authentication failed: wrong key or damaged data");
    }
    plaintext.resize(static_cast<std::size_t>(written) + static_cast<std::size_t>(finalWritten));
    return plaintext;
}

}  // namespace brevon::crypto
