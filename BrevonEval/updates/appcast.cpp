/*
 * Converts release records and the feed around them to and from JSON, and checks a release's
 * signature. Decoding goes from the feed object through each array element to a release, and a
 * wrong shape at either level surfaces as json::DecodeError. Checking a signature rebuilds the
 * signed text from the decoded fields, so it does not depend on the spacing or key order of the
 * JSON that was read. Any change to what canonicalSigningBytes writes makes signatures over the
 * former bytes fail.
 */
#include "BrevonEval/updates/appcast.h"

#include "support/crypto/ed25519.h"

namespace brevon::updates {

using json::optional;
using json::required;
using json::setOptional;

namespace {

// Called before any key is looked up, so a value of the wrong kind is reported under the record's
// name and not as a missing key.
void requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw json::DecodeError("expected an object for " + std::string(what) + ", found " + json::describeType(value));
    }
}

}  // namespace

Json AppcastRelease::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    json["publishedAt"] = publishedAt;
    setOptional(json, "minimumServerVersion", minimumServerVersion);
    json["pkgURL"] = pkgURL;
    json["pkgSha256"] = pkgSha256;
    setOptional(json, "pkgSize", pkgSize);
    setOptional(json, "releaseNotesURL", releaseNotesURL);
    setOptional(json, "releaseNotes", releaseNotes);
    json["signature"] = signature;
    return json;
}

// Keys are read in this order and the first bad one throws, so a caller never receives a partly
// filled release.
AppcastRelease AppcastRelease::fromJson(const Json& json) {
    requireObject(json, "AppcastRelease");
    AppcastRelease release;
    release.version = required<std::string>(json, "version");
    release.publishedAt = required<std::string>(json, "publishedAt");
    release.minimumServerVersion = optional<std::string>(json, "minimumServerVersion");
    release.pkgURL = required<std::string>(json, "pkgURL");
    release.pkgSha256 = required<std::string>(json, "pkgSha256");
    release.pkgSize = optional<std::int64_t>(json, "pkgSize");
    release.releaseNotesURL = optional<std::string>(json, "releaseNotesURL");
    release.releaseNotes = optional<std::string>(json, "releaseNotes");
    release.signature = required<std::string>(json, "signature");
    return release;
}

Json AppcastFeed::toJson() const {
    Json json = Json::object();
    json["version"] = version;
    Json array = Json::array();
    for (const AppcastRelease& release : releases) array.push_back(release.toJson());
    json["releases"] = std::move(array);
    return json;
}

AppcastFeed AppcastFeed::fromJson(const Json& json) {
    requireObject(json, "AppcastFeed");
    AppcastFeed feed;
    feed.version = required<std::int64_t>(json, "version");
    // Fetched as plain Json so that the array check below can name the type it found.
    const Json releases = required<Json>(json, "releases");
    if (!releases.is_array()) {
        throw json::DecodeError("key 'releases': expected an array, found " + json::describeType(releases));
    }
    feed.releases.reserve(releases.size());
    // Counts by index because the error text needs it: a bad third element is reported as "in
    // 'releases[2]': ..." followed by the inner message.
    for (std::size_t i = 0; i < releases.size(); ++i) {
        try {
            feed.releases.push_back(AppcastRelease::fromJson(releases[i]));
        } catch (const json::DecodeError& error) {
            throw json::DecodeError("in 'releases[" + std::to_string(i) + "]': " + error.what());
        }
    }
    return feed;
}

std::string canonicalSigningBytes(const AppcastRelease& release) {
    // Members inserted in ascending key order; `signature` is always there, as "".
    Json json = Json::object();
    // The order is by byte value: "pkgSha256" comes before "pkgSize" because h precedes i,
    // "pkgURL" follows both because S precedes U, and "releaseNotes" comes before the longer
    // "releaseNotesURL".
    setOptional(json, "minimumServerVersion", release.minimumServerVersion);
    json["pkgSha256"] = release.pkgSha256;
    setOptional(json, "pkgSize", release.pkgSize);
    json["pkgURL"] = release.pkgURL;
    json["publishedAt"] = release.publishedAt;
    setOptional(json, "releaseNotes", release.releaseNotes);
    setOptional(json, "releaseNotesURL", release.releaseNotesURL);
    // A signature cannot cover itself. Blanking the field gives the same bytes before signing,
    // when it is still empty, and at verification, when it is filled.
    json["signature"] = "";
    json["version"] = release.version;
    // The library's writer escapes exactly the quotation mark, the backslash and the characters below U+0020
    // (\b \f \n \r \t, else \u00xx in lower case) and writes everything else, "/" included, as UTF-8. Text that
    // is not UTF-8 fails rather than being replaced, so the signed bytes are always the fields as given.
    try {
        return json.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const Json::exception& error) {
        throw json::EncodeError(std::string("cannot write the release's canonical signing bytes: ") + error.what());
    }
}

std::string encodeSignatureText(std::span<const std::uint8_t> signature) { return crypto::base64UrlEncode(signature); }

std::optional<crypto::Bytes> decodeSignatureText(std::string_view text) { return crypto::base64UrlDecode(text); }

bool verifyReleaseSignature(const AppcastRelease& release, const crypto::Ed25519PublicKey& publicKey) {
    const std::optional<crypto::Bytes> signature = decodeSignatureText(release.signature);
    // Text that does not decode counts as a failed check, the same answer as a wrong signature.
    if (!signature) return false;
    std::string bytes;
    try {
        bytes = canonicalSigningBytes(release);
    } catch (const std::exception&) {
        // A release whose text has no canonical form cannot match any signature, so it is refused
        // here too.
        return false;
    }
    return publicKey.isValidSignature(*signature, bytes);
}

}  // namespace brevon::updates
