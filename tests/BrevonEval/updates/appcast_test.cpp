/*
 * Pins down the exact bytes that a release signature covers, the text forms a signature may take,
 * and which feed documents can be read. The helpers build a release, signedRelease fills in its
 * signature over canonicalSigningBytes, and verifyReleaseSignature must rebuild the same bytes to
 * accept it. One fixed seed yields both the signing key and publicKey(), so the helpers share no
 * other state. The tests compare the bytes with literal strings, change signed releases field by
 * field, and let the openssl command verify and make signatures over the same bytes.
 */
#include "BrevonEval/updates/appcast.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/crypto/ed25519.h"
#include "tests/testing/command.h"
#include "tests/testing/test_support.h"

namespace brevon::updates {
namespace {

using crypto::Bytes;

// signedRelease and publicKey() must start from the same 32-byte seed, or no signature made here
// would verify.
const Bytes kSeed = crypto::hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value();

// Fills the required fields and the four optional ones, so that the expected string below fixes
// the place and spelling of all nine keys.
AppcastRelease fullRelease() {
    AppcastRelease release;
    release.version = "1.0.19";
    release.publishedAt = "2026-01-31T09:05:00Z";
    release.minimumServerVersion = "1.0.18";
    release.pkgURL = "https://updates.example.com/server/brevon-server-1.0.19.deb";
    release.pkgSha256 = "ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789";
    release.pkgSize = 123456789;
    release.releaseNotesURL = "https://updates.example.com/notes/1.0.19.html";
    // The literal is split after \xbc because a hex escape takes in as many hex digits as follow
    // it, and the "be" of "ber" would be read as part of it. The text mixes multi-byte UTF-8,
    // quotes, a backslash and control characters to exercise the escaping.
    release.releaseNotes =
        "Schnellere Antworten \xe2\x80\x93 \xc3\xbc"
        "ber \"alles\"\nZeile 2\x01\t\\ \x7f";
    release.signature = "left out of the signed bytes";
    return release;
}

// Leaves the optional fields unset, so the tests can tell an absent key from one that is present
// but empty.
AppcastRelease requiredOnly() {
    AppcastRelease release;
    release.version = "1.0.19";
    release.publishedAt = "2026-01-31T09:05:00Z";
    release.pkgURL = "https://updates.example.com/a.deb";
    release.pkgSha256 = "00ff";
    release.signature = "x";
    return release;
}

// The signed bytes carry an empty signature field, so whatever signature the argument already
// holds has no influence and a release can be signed again after an edit.
AppcastRelease signedRelease(AppcastRelease release) {
    const crypto::Ed25519PrivateKey key(kSeed);
    release.signature = encodeSignatureText(key.signature(canonicalSigningBytes(release)));
    return release;
}

crypto::Ed25519PublicKey publicKey() { return crypto::Ed25519PrivateKey(kSeed).publicKey(); }

TEST(AppcastCanonicalBytesTest, FrozenVectorWithEveryField) {
    EXPECT_EQ(canonicalSigningBytes(fullRelease()),
              "{\"minimumServerVersion\":\"1.0.18\","
              "\"pkgSha256\":\"ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef0123456789\","
              "\"pkgSize\":123456789,"
              "\"pkgURL\":\"https://updates.example.com/server/brevon-server-1.0.19.deb\","
              "\"publishedAt\":\"2026-01-31T09:05:00Z\","
              "\"releaseNotes\":\"Schnellere Antworten \xe2\x80\x93 \xc3\xbc"
              "ber \\\"alles\\\"\\nZeile 2\\u0001\\t\\\\ \x7f\","
              "\"releaseNotesURL\":\"https://updates.example.com/notes/1.0.19.html\","
              "\"signature\":\"\",\"version\":\"1.0.19\"}");

    AppcastRelease controls = requiredOnly();
    // The explicit length of 5 is needed because the string ends in a NUL, at which a plain C
    // string would stop after four characters.
    controls.version = std::string("\b\f\r\x1f\x00", 5);
    controls.pkgSize = -5;
    EXPECT_EQ(canonicalSigningBytes(controls),
              "{\"pkgSha256\":\"00ff\",\"pkgSize\":-5,\"pkgURL\":\"https://updates.example.com/a.deb\","
              "\"publishedAt\":\"2026-01-31T09:05:00Z\",\"signature\":\"\",\"version\":\"\\b\\f\\r\\u001f\\u0000\"}");
}

TEST(AppcastCanonicalBytesTest, KeysFollowWhatTheDocumentHolds) {
    // Optional fields that are unset leave no key behind, not even a null, so their absence is
    // part of what is signed.
    EXPECT_EQ(canonicalSigningBytes(requiredOnly()),
              "{\"pkgSha256\":\"00ff\",\"pkgURL\":\"https://updates.example.com/a.deb\","
              "\"publishedAt\":\"2026-01-31T09:05:00Z\",\"signature\":\"\",\"version\":\"1.0.19\"}");

    // A null optional key reads as absent; an empty one is present; an unknown key is dropped.
    const Json document = json::parse(R"({"version": "1.0.19", "publishedAt": "2026-01-31T09:05:00Z",
        "pkgURL": "https://updates.example.com/a.deb", "pkgSha256": "00ff", "signature": "x",
        "releaseNotes": null, "releaseNotesURL": "", "channel": "beta"})",
                                      "release");
    const AppcastRelease read = AppcastRelease::fromJson(document);
    EXPECT_FALSE(read.releaseNotes.has_value());
    EXPECT_EQ(canonicalSigningBytes(read),
              "{\"pkgSha256\":\"00ff\",\"pkgURL\":\"https://updates.example.com/a.deb\","
              "\"publishedAt\":\"2026-01-31T09:05:00Z\",\"releaseNotesURL\":\"\",\"signature\":\"\","
              "\"version\":\"1.0.19\"}");
    // toJson keeps the real signature and its own key order, starting with version, so its dump is
    // not what gets signed; canonicalSigningBytes sorts the keys and blanks the signature.
    EXPECT_EQ(
        read.toJson().dump(),
        R"({"version":"1.0.19","publishedAt":"2026-01-31T09:05:00Z","pkgURL":"https://updates.example.com/a.deb","pkgSha256":"00ff","releaseNotesURL":"","signature":"x"})");

    AppcastRelease notUTF8 = requiredOnly();
    // The byte 0xff cannot occur in UTF-8. Building the bytes throws for it, whereas verification
    // answers false for the same release instead of letting the exception out.
    notUTF8.releaseNotes = "\xff";
    EXPECT_THROW(canonicalSigningBytes(notUTF8), json::EncodeError);
    EXPECT_FALSE(verifyReleaseSignature(notUTF8, publicKey()));
}

TEST(AppcastSignatureTest, AnyChangeToASignedFieldBreaksTheSignature) {
    const AppcastRelease original = signedRelease(fullRelease());
    // Without this baseline the refusals below would prove nothing, since a release that did not
    // verify to begin with would pass them all.
    ASSERT_TRUE(verifyReleaseSignature(original, publicKey()));

    // The signature covers text, not meaning: a timestamp for the same moment with ".000" added,
    // or a hash whose first digit goes from 'A' to 'a', breaks it just as a new version does.
    const std::pair<const char*, std::function<void(AppcastRelease&)>> changes[] = {
        {"version", [](AppcastRelease& r) { r.version = "1.0.20"; }},
        {"publishedAt, same moment", [](AppcastRelease& r) { r.publishedAt = "2026-01-31T09:05:00.000Z"; }},
        {"minimumServerVersion removed", [](AppcastRelease& r) { r.minimumServerVersion.reset(); }},
        {"pkgURL", [](AppcastRelease& r) { r.pkgURL += "?"; }},
        {"pkgSha256 case", [](AppcastRelease& r) { r.pkgSha256[0] = 'a'; }},
        {"pkgSize", [](AppcastRelease& r) { r.pkgSize = 123456788; }},
        {"releaseNotesURL emptied", [](AppcastRelease& r) { r.releaseNotesURL = ""; }},
        {"releaseNotes removed", [](AppcastRelease& r) { r.releaseNotes.reset(); }},
    };
    for (const auto& [name, change] : changes) {
        // Starting from a fresh copy keeps the changes from piling up, so each row shows the
        // effect of one field alone.
        AppcastRelease changed = original;
        change(changed);
        EXPECT_FALSE(verifyReleaseSignature(changed, publicKey())) << name;
    }

    AppcastRelease added = signedRelease(requiredOnly());
    ASSERT_TRUE(verifyReleaseSignature(added, publicKey()));
    // An empty note adds a releaseNotes key that the signed bytes did not have, so empty and
    // absent are not interchangeable.
    added.releaseNotes = "";
    EXPECT_FALSE(verifyReleaseSignature(added, publicKey()));

    // The parentheses matter: they give 32 bytes of value 7, whereas braces would give a list of
    // two bytes.
    const crypto::Ed25519PrivateKey otherKey(Bytes(32, 7));
    EXPECT_FALSE(verifyReleaseSignature(original, otherKey.publicKey()));
}

TEST(AppcastSignatureTest, SignatureTextForms) {
    // A signature whose standard Base64 form holds both "+" and "/".
    AppcastRelease release = requiredOnly();
    std::string standard;
    // Ed25519 signatures are deterministic, so the message has to change to get another signature.
    // The counter in publishedAt does that; it need not be a valid time, as signing treats it as
    // text. The two assertions after the loop catch the case that 200 tries were not enough.
    for (int i = 0; i < 200; ++i) {
        release.publishedAt = "2026-01-31T09:05:" + std::to_string(i) + "Z";
        release = signedRelease(release);
        standard = crypto::base64Encode(decodeSignatureText(release.signature).value());
        if (standard.find('+') != std::string::npos && standard.find('/') != std::string::npos) break;
    }
    ASSERT_NE(standard.find('+'), std::string::npos);
    ASSERT_NE(standard.find('/'), std::string::npos);
    const std::string url = release.signature;
    // A signature has 64 bytes, or 512 bits; at 6 bits per character that takes 86 characters, and
    // padding would bring it to 88.
    ASSERT_EQ(url.size(), 86u);
    EXPECT_EQ(url.find_first_of("+/="), std::string::npos);

    // Both alphabets are read, with or without "==". The empty text decodes to zero bytes and
    // fails at verification instead. The blank replaces one character, so the length stays 86, and
    // 85 is 4*21+1, whose one left-over character holds 6 bits and cannot make a byte.
    const struct {
        const char* name;
        std::string text;
        bool decodes;
        bool verifies;
    } rows[] = {
        {"base64url without padding", url, true, true},
        {"base64url with ==", url + "==", true, true},
        {"standard Base64 with padding", standard, true, true},
        {"standard Base64 without padding", standard.substr(0, 86), true, true},
        {"empty", "", true, false},
        {"a blank inside", url.substr(0, 40) + " " + url.substr(41), false, false},
        {"a trailing line feed", url + "\n", false, false},
        {"length 4k+1", url.substr(0, 85), false, false},
        {"a character outside the alphabet", url.substr(0, 85) + "*", false, false},
    };
    for (const auto& row : rows) {
        AppcastRelease candidate = release;
        candidate.signature = row.text;
        EXPECT_EQ(decodeSignatureText(row.text).has_value(), row.decodes) << row.name;
        EXPECT_EQ(verifyReleaseSignature(candidate, publicKey()), row.verifies) << row.name;
    }
}

// The DER prefixes of an Ed25519 PKCS#8 private key and SubjectPublicKeyInfo, followed by the 32 raw bytes.
std::string pem(const char* label, std::string_view derPrefixHex, std::span<const std::uint8_t> raw) {
    // The prefix states the length of what follows, so raw must be the 32 bytes it was written
    // for.
    Bytes der = crypto::hexDecode(derPrefixHex).value();
    der.insert(der.end(), raw.begin(), raw.end());
    // The Base64 text fits on one line: 48 bytes give 64 characters for the private key and 44
    // bytes give 60 for the public one, within PEM's limit of 64 per line.
    return std::string("-----BEGIN ") + label + "-----\n" + crypto::base64Encode(der) + "\n-----END " + label +
           "-----\n";
}

// Needs an openssl command that knows "pkeyutl -rawin". It compares this code with an independent
// implementation, which tests that use the same code for signing and verifying cannot do.
TEST(AppcastSignatureTest, OpenSSLToolAgreesInBothDirections) {
    testing::TempDir dir;
    const std::string privatePem = (dir / "private.pem").string();
    const std::string publicPem = (dir / "public.pem").string();
    const std::string bytesFile = (dir / "release.bytes").string();
    const std::string ourSignature = (dir / "ours.sig").string();
    const std::string theirSignature = (dir / "theirs.sig").string();

    const crypto::Ed25519PrivateKey key(kSeed);
    testing::writeTextFile(privatePem, pem("PRIVATE KEY", "302e020100300506032b657004220420", kSeed));
    testing::writeTextFile(publicPem,
                           pem("PUBLIC KEY", "302a300506032b6570032100", key.publicKey().rawRepresentation()));

    const AppcastRelease release = signedRelease(fullRelease());
    testing::writeTextFile(bytesFile, canonicalSigningBytes(release));
    const Bytes signature = decodeSignatureText(release.signature).value();
    // The tool expects the 64 raw signature bytes, not the Base64 text held in the release.
    testing::writeTextFile(ourSignature, std::string(signature.begin(), signature.end()));

    // Ours verified by the tool.
    auto verified = testing::runCommand({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", publicPem,
                                         "-in", bytesFile, "-sigfile", ourSignature});
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_NE(verified.output.find("Signature Verified Successfully"), std::string::npos) << verified.output;

    // The tool's verified by us.
    auto signedByTool = testing::runCommand(
        {"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", privatePem, "-in", bytesFile, "-out", theirSignature});
    // Stops here on failure, as the steps below read the file that this command writes.
    ASSERT_EQ(signedByTool.status, 0) << signedByTool.output;
    const std::string theirs = testing::readTextFile(theirSignature);
    ASSERT_EQ(theirs.size(), 64u);
    AppcastRelease withTheirs = release;
    // The release still gives the same canonical bytes, because replacing the signature does not
    // change them.
    withTheirs.signature = encodeSignatureText(Bytes(theirs.begin(), theirs.end()));
    EXPECT_TRUE(verifyReleaseSignature(withTheirs, key.publicKey()));

    // And a changed byte is refused by the tool as well.
    testing::writeTextFile(bytesFile, canonicalSigningBytes(release) + " ");
    auto refused = testing::runCommand({"openssl", "pkeyutl", "-verify", "-rawin", "-pubin", "-inkey", publicPem, "-in",
                                        bytesFile, "-sigfile", ourSignature});
    EXPECT_NE(refused.status, 0) << refused.output;
}

TEST(AppcastFeedTest, ReadsOnlyWholeDocuments) {
    const std::string release =
        R"({"version": "1.0.19", "publishedAt": "p", "pkgURL": "u", "pkgSha256": "h", "signature": "s"})";
    // Reading checks presence and type, not content: "p", "u" and "h" pass as date, address and
    // hash, and feed versions 0, 1 and 2 are all read. One bad release makes the whole feed
    // unreadable, even beside a good one.
    const struct {
        const char* name;
        std::string text;
        bool readable;
    } rows[] = {
        {"version 1", R"({"version": 1, "releases": [)" + release + "]}", true},
        {"version 2", R"({"version": 2, "releases": [)" + release + "]}", true},
        {"version 0, empty releases", R"({"version": 0, "releases": []})", true},
        {"no version", R"({"releases": []})", false},
        {"version as text", R"({"version": "1", "releases": []})", false},
        {"no releases", R"({"version": 1})", false},
        {"pkgSize as text",
         R"({"version": 1, "releases": [)" + release + R"(, {"version": "1", "publishedAt": "p", "pkgURL": "u",
            "pkgSha256": "h", "signature": "s", "pkgSize": "12"}]})",
         false},
        {"a release without signature",
         R"({"version": 1, "releases": [{"version": "1", "publishedAt": "p", "pkgURL": "u", "pkgSha256": "h"}]})",
         false},
        {"not an object", "[]", false},
    };
    for (const auto& row : rows) {
        // Parsing stands outside the expectations, so the texts must be valid JSON and a refusal
        // can come from fromJson alone.
        const Json document = json::parse(row.text, "feed");
        if (row.readable) {
            EXPECT_NO_THROW(AppcastFeed::fromJson(document)) << row.name;
        } else {
            EXPECT_THROW(AppcastFeed::fromJson(document), json::DecodeError) << row.name;
        }
    }
    const AppcastFeed feed =
        AppcastFeed::fromJson(json::parse(R"({"version": 2, "releases": [)" + release + "]}", "feed"));
    EXPECT_EQ(feed.version, 2);
    ASSERT_EQ(feed.releases.size(), 1u);
    EXPECT_EQ(feed.releases[0].pkgURL, "u");
    EXPECT_EQ(AppcastFeed::fromJson(feed.toJson()), feed);
}

}  // namespace
}  // namespace brevon::updates
