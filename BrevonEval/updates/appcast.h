#pragma once

// The update feed: its two records, the bytes a release's signature covers, the signature text and its check.
//
// Coding rules of both records, wherever they are written or read (the feed, the state file, admin bodies):
// the JSON key is the field name; an absent optional field is left out, never written as null; on reading a
// missing or null optional key is absent, a missing required key or a value of the wrong type fails the whole
// document (json::DecodeError naming the key), and unknown keys are ignored. Values are kept exactly as
// written: nothing is trimmed, case-folded or validated.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/crypto/crypto.h"
#include "support/json/json.h"

namespace brevon::crypto {
class Ed25519PublicKey;
}

namespace brevon::updates {

using json::Json;

// One announced release; also stored whole as the updater's available update.
struct AppcastRelease {
    std::string version;      // numbers separated by "."
    std::string publishedAt;  // ISO-8601 text, signed exactly as written and never read as a date
    std::optional<std::string> minimumServerVersion;
    std::string pkgURL;
    std::string pkgSha256;  // hexadecimal, compared without regard to case
    std::optional<std::int64_t> pkgSize;
    std::optional<std::string> releaseNotesURL;
    std::optional<std::string> releaseNotes;
    std::string signature;  // signature text (see encodeSignatureText)

    Json toJson() const;
    static AppcastRelease fromJson(const Json& json);
    bool operator==(const AppcastRelease&) const = default;
};

// The feed document. `version` is required as an integer but its value is not examined.
struct AppcastFeed {
    std::int64_t version = 1;
    std::vector<AppcastRelease> releases;

    Json toJson() const;
    // A release that does not decode makes the whole feed fail, with its index in the message.
    static AppcastFeed fromJson(const Json& json);
    bool operator==(const AppcastFeed&) const = default;
};

// The bytes a release's signature covers: the release with `signature` set to "", written as compact JSON
// with its keys in ascending order, absent optional fields left out, "/" unescaped, non-ASCII characters as
// UTF-8, quotation mark and backslash escaped, \b \f \n \r \t for those controls and \u00xx (lower-case) for
// the other characters below U+0020. Throws json::EncodeError for text that is not valid UTF-8.
std::string canonicalSigningBytes(const AppcastRelease& release);

// The 64 signature bytes as base64url without padding (86 characters).
std::string encodeSignatureText(std::span<const std::uint8_t> signature);

// Reads a signature text: "-" and "_" stand for "+" and "/", missing "=" padding is added, then the text
// is standard Base64, so unpadded base64url, padded base64url and standard Base64 all read. A length of
// 4k+1 or any other character (blanks and line breaks included) gives std::nullopt.
std::optional<crypto::Bytes> decodeSignatureText(std::string_view text);

// True when the release's signature decodes and is a valid Ed25519 signature of its canonical signing bytes
// under `publicKey`. Nothing else (hash, address, version, dates) is looked at. Never throws.
bool verifyReleaseSignature(const AppcastRelease& release, const crypto::Ed25519PublicKey& publicKey);

}  // namespace brevon::updates
