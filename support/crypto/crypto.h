#pragma once

// Digests, hexadecimal and Base64 text, constant-time comparison, secure random values and AES-256-GCM opening.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/handles.h"

namespace brevon::crypto {

using Bytes = std::vector<std::uint8_t>;
using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);
Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// 64 lower-case hexadecimal digits of the SHA-256 of the bytes.
std::string sha256Hex(std::string_view bytes);
std::string sha256Hex(std::span<const std::uint8_t> bytes);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256Hasher {
public:
    Sha256Hasher();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // Ends the computation; the hasher cannot be used afterwards.
    Sha256Digest finish();

private:
    EvpMdCtxPtr context_;
};

// Two lower-case hexadecimal digits per byte.
std::string hexEncode(std::span<const std::uint8_t> bytes);
std::string hexEncode(std::string_view bytes);

// Decodes hexadecimal text. Spaces and colons are dropped first and case is ignored; any other character
// that is not a hex digit, or an odd digit count, gives std::nullopt. The empty text gives no bytes.
std::optional<Bytes> hexDecode(std::string_view text);

// Equal lengths and equal bytes, visiting every byte whatever the contents (lengths are not secret).
bool constantTimeBytesEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool constantTimeBytesEqual(std::string_view a, std::string_view b);

// Compares the SHA-256 digests of both texts, so neither where they differ nor their lengths show in the time.
bool constantTimeEquals(std::string_view a, std::string_view b);

class RandomError : public Error {
public:
    explicit RandomError(const std::string& message) : Error(ErrorKind::internal, message) {}
};

// Bytes from the system's secure generator; throws RandomError when it fails (there is no weaker fallback).
Bytes secureRandomBytes(std::size_t count);

// Standard alphabet with "=" padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
std::string base64Encode(std::string_view bytes);
// Standard alphabet; the length must be a multiple of 4 with correct padding. Anything else: std::nullopt.
std::optional<Bytes> base64Decode(std::string_view text);

// URL-safe alphabet ("-" and "_"), no padding.
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// "-"/"_" read as "+"/"/", missing padding is added, then the text is read as standard Base64; so unpadded,
// padded and standard-alphabet texts all decode. Blanks, line breaks and a length of 4n+1 do not.
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Unpadded base64url of `byteCount` secure random bytes: 16 bytes give 22 characters, 32 give 43.
// Throws RandomError.
std::string randomToken(std::size_t byteCount);

// A random (version 4) UUID in canonical upper-case text, e.g. "1B4E28BA-2FA1-41D2-883F-0016D3CCA427".
// For identifiers, not secrets: it never throws.
std::string uuidV4();

// Data that does not authenticate under the key: a wrong key, damaged or truncated data.
class AuthenticationError : public Error {
public:
    explicit AuthenticationError(const std::string& message) : Error(ErrorKind::corruptData, message) {}
};

// Opens AES-256-GCM without additional data. The nonce may have any non-zero length (12 bytes is the usual);
// the tag is 16 bytes. Throws AuthenticationError when the tag does not verify (no plaintext is returned).
Bytes aes256GcmOpen(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t> nonce,
                    std::span<const std::uint8_t> ciphertext, std::span<const std::uint8_t> tag);

}  // namespace brevon::crypto
