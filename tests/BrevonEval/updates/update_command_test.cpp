/*
 * Runs the "update" commands sign, verify and appcast through the root command, as a user would,
 * and checks exit status, output and error text. The fixture writes a signing key and a small
 * package into a temporary directory; signArguments and releaseJson describe the same release,
 * once as options and once as JSON. A typical test takes the signature that sign prints, puts it
 * into that JSON and passes it to verify, which must rebuild the same signed bytes. Status 64
 * stands for refused arguments or signatures, and status 1 for files or documents that cannot be
 * read.
 */
#include "BrevonEval/updates/update_command.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "BrevonEval/cli/root_command.h"
#include "BrevonEval/updates/appcast.h"
#include "support/crypto/ed25519.h"
#include "support/time/time.h"
#include "tests/testing/test_support.h"

namespace brevon::updates {
namespace {

// The key file and publicKeyHex() both come from this seed; if they differed, verify would refuse
// what sign produces.
constexpr const char* kSeedHex = "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7";

struct Outcome {
    int status;
    std::string out;
    std::string err;
};

// Puts "update" in front and captures both streams, so the tests go through the real parser
// without starting a process.
Outcome run(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "update");
    std::ostringstream out, err;
    const int status = cli::runRootCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

std::string publicKeyHex() {
    return crypto::hexEncode(
        crypto::Ed25519PrivateKey(crypto::hexDecode(kSeedHex).value()).publicKey().rawRepresentation());
}

class UpdateCommandTest : public ::testing::Test {
protected:
    UpdateCommandTest() {
        // The line end is deliberate: key files may end in one, unlike the --public-key option.
        testing::writeTextFile(keyFile(), std::string(kSeedHex) + "\n");
        // These 13 bytes are the size that sign and appcast must report when they measure the
        // file.
        testing::writeTextFile(dir_ / "package.deb", "package bytes");
    }

    std::string keyFile() const { return (dir_ / "signing.key").string(); }
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

    // Leaves out the package hash, so a caller must append --pkg-sha256 or --pkg-file unless it
    // wants sign to fail.
    std::vector<std::string> signArguments(const std::string& key) const {
        return {"sign",
                "--private-key",
                key,
                "--version",
                "1.0.19",
                "--published-at",
                "2026-01-31T09:05:00Z",
                "--pkg-url",
                "https://updates.example.com/server/brevon-server-1.0.19.deb"};
    }

    // The release that `sign` with signArguments and these hash and size options covers.
    Json releaseJson(const std::string& hash, std::optional<std::int64_t> size) const {
        // The values must stay equal to those in signArguments, since a difference in any signed
        // field makes verify fail. Without a size the key is left out, because an absent pkgSize
        // is signed differently from a present one.
        Json json = Json::object();
        json["version"] = "1.0.19";
        json["publishedAt"] = "2026-01-31T09:05:00Z";
        json["pkgURL"] = "https://updates.example.com/server/brevon-server-1.0.19.deb";
        json["pkgSha256"] = hash;
        if (size) json["pkgSize"] = *size;
        return json;
    }

    // Overwrites the same release.json on each call. The key parameter exists for the tests that
    // pass a malformed public key.
    Outcome verify(const Json& release, const std::string& key = publicKeyHex()) const {
        testing::writeTextFile(dir_ / "release.json", release.dump());
        return run({"verify", "--public-key", key, "--release-file", path("release.json")});
    }

    testing::TempDir dir_;
};

const std::string kUpperHash = "ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789";

TEST_F(UpdateCommandTest, KeyFilesAreReadLikeHexTextWithSeparators) {
    std::string colons;
    // Writes a colon before each pair of digits but the first, which gives "c5:aa:8d" and so on.
    for (std::size_t i = 0; i < 64; i += 2) colons += (i ? ":" : "") + std::string(kSeedHex).substr(i, 2);
    // White space around the digits, including CRLF, and colons between them are ignored. 62
    // digits are just 31 bytes, and 64 letters 'z' have the right length but are not hex; both get
    // the same message as an empty file.
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } rows[] = {
        {"line end", std::string(kSeedHex) + "\n", true},
        {"blanks and CRLF around", std::string("  ") + kSeedHex + "\r\n", true},
        {"colons, upper case", "  " + colons + "\n", true},
        {"62 characters", std::string(kSeedHex).substr(0, 62) + "\n", false},
        {"not hex", std::string(64, 'z'), false},
        {"empty", "", false},
    };
    for (const auto& row : rows) {
        testing::writeTextFile(dir_ / "row.key", row.text);
        auto arguments = signArguments(path("row.key"));
        arguments.insert(arguments.end(), {"--pkg-sha256", kUpperHash});
        const Outcome outcome = run(arguments);
        if (row.accepted) {
            EXPECT_EQ(outcome.status, 0) << row.name << outcome.err;
            // Sign prints the 86 characters of the unpadded signature and a line end, nothing
            // else.
            EXPECT_EQ(outcome.out.size(), 87u) << row.name;
        } else {
            EXPECT_EQ(outcome.status, 64) << row.name;
            // Searching backwards from position 0 finds the text just at the start, so this checks
            // a prefix: the message first, then the usage text.
            EXPECT_EQ(outcome.err.rfind("Error: Private key must be 32 bytes of hex.\nUsage:", 0), 0u)
                << row.name << outcome.err;
            EXPECT_TRUE(outcome.out.empty()) << row.name;
        }
    }
    // These arguments lack a hash as well, yet the error names the key file, so the key is read
    // before the hash options are looked at. An unreadable file gives 1, not the 64 of a malformed
    // key.
    const Outcome missing = run(signArguments(path("no-such.key")));
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no-such.key"), std::string::npos) << missing.err;
}

TEST_F(UpdateCommandTest, SignNeedsAHashSourceButReportsABadKeyFirst) {
    // Two things are wrong in this call, a key of 2 bytes and no hash source, and the key must be
    // the one reported.
    testing::writeTextFile(dir_ / "bad.key", "0011");
    const Outcome badKey = run(signArguments(path("bad.key")));
    EXPECT_EQ(badKey.status, 64);
    EXPECT_EQ(badKey.err.rfind("Error: Private key must be 32 bytes of hex.", 0), 0u) << badKey.err;

    const Outcome noHash = run(signArguments(keyFile()));
    EXPECT_EQ(noHash.status, 64);
    EXPECT_EQ(noHash.err.rfind("Error: Provide --pkg-sha256 or --pkg-file.\nUsage:", 0), 0u) << noHash.err;
    EXPECT_NE(noHash.err.find("sign"), std::string::npos);
}

TEST_F(UpdateCommandTest, SignedEntriesVerifyAndEveryChangeIsCaught) {
    auto arguments = signArguments(keyFile());
    arguments.insert(arguments.end(), {"--pkg-sha256", kUpperHash, "--pkg-size", "42", "--release-notes", "Fixes\n"});
    const Outcome signedOutcome = run(arguments);
    ASSERT_EQ(signedOutcome.status, 0) << signedOutcome.err;
    ASSERT_EQ(signedOutcome.out.back(), '\n');
    // Cuts off the line end, which verify would refuse as part of the signature.
    const std::string signature = signedOutcome.out.substr(0, signedOutcome.out.size() - 1);
    EXPECT_EQ(signature.size(), 86u);

    // The hash is embedded in lower case.
    std::string lowerHash = kUpperHash;
    // Sign was given upper-case digits but signs the lower-case form, so the JSON must hold the
    // lower-case hash to verify.
    for (char& c : lowerHash) c = static_cast<char>(std::tolower(c));
    Json release = releaseJson(lowerHash, 42);
    release["releaseNotes"] = "Fixes\n";
    release["signature"] = signature;

    const Outcome ok = verify(release);
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(ok.out, "OK: signature is valid for version 1.0.19.\n");

    // Unknown keys are dropped when the release is read, so they neither reach the signed bytes
    // nor cause a refusal.
    Json unknownKey = release;
    unknownKey["channel"] = "beta";
    EXPECT_EQ(verify(unknownKey).status, 0);

    Json padded = release;
    padded["signature"] = signature + "==";
    EXPECT_EQ(verify(padded).status, 0);

    // The upper-case hash fails here because verify, unlike sign, takes the hash as it finds it.
    // The empty signature is valid Base64 of zero bytes, so it gets the same message as the edited
    // fields, not the one about base64url.
    const std::pair<const char*, std::function<void(Json&)>> changes[] = {
        {"upper-case hash", [](Json& r) { r["pkgSha256"] = kUpperHash; }},
        {"version", [](Json& r) { r["version"] = "1.0.20"; }},
        {"pkgSize", [](Json& r) { r["pkgSize"] = 43; }},
        {"releaseNotes removed", [](Json& r) { r.erase("releaseNotes"); }},
        {"minimumServerVersion added", [](Json& r) { r["minimumServerVersion"] = "1.0.0"; }},
        {"empty signature", [](Json& r) { r["signature"] = ""; }},
    };
    for (const auto& [name, change] : changes) {
        Json changed = release;
        change(changed);
        const Outcome outcome = verify(changed);
        EXPECT_EQ(outcome.status, 64) << name;
        EXPECT_EQ(outcome.err.rfind("Error: Signature did not verify.\n", 0), 0u) << name << outcome.err;
        EXPECT_TRUE(outcome.out.empty()) << name;
    }
}

TEST_F(UpdateCommandTest, VerifyRefusals) {
    Json release = releaseJson("00", std::nullopt);
    // 85 characters are 4*21+1, a length that no Base64 text can have.
    release["signature"] = std::string(85, 'A');
    // The order of checks shows in the rows that combine this undecodable signature with another
    // mistake: reading the release and checking the public key both come before the signature. The
    // public key must be exactly 64 digits, so the line end that a key file may have is refused
    // here.
    const struct {
        const char* name;
        Json release;
        std::string key;
        int status;
        std::string message;
    } rows[] = {
        {"signature of length 4k+1", release, publicKeyHex(), 64, "Release `signature` field must be base64url."},
        {"signature with a blank",
         [&] {
             Json r = release;
             // 40 + 1 + 45 makes 86 characters, the right length, so the blank alone causes the
             // refusal.
             r["signature"] = std::string(40, 'A') + " " + std::string(45, 'A');
             return r;
         }(),
         publicKeyHex(), 64, "Release `signature` field must be base64url."},
        {"62-digit public key", release, publicKeyHex().substr(0, 62), 64, "--public-key must be 32 bytes of hex."},
        {"public key with a line end", release, publicKeyHex() + "\n", 64, "--public-key must be 32 bytes of hex."},
        {"missing required key",
         [&] {
             Json r = release;
             r.erase("pkgURL");
             return r;
         }(),
         publicKeyHex(), 1, "pkgURL"},
        {"pkgSize as text",
         [&] {
             Json r = release;
             r["pkgSize"] = "12";
             return r;
         }(),
         publicKeyHex(), 1, "pkgSize"},
    };
    for (const auto& row : rows) {
        const Outcome outcome = verify(row.release, row.key);
        EXPECT_EQ(outcome.status, row.status) << row.name << outcome.err;
        EXPECT_EQ(outcome.err.rfind("Error: ", 0), 0u) << row.name;
        EXPECT_NE(outcome.err.find(row.message), std::string::npos) << row.name << outcome.err;
    }

    // Text that is not JSON and a file that does not exist are both reading failures and give 1.
    testing::writeTextFile(dir_ / "release.json", "not json");
    EXPECT_EQ(run({"verify", "--public-key", publicKeyHex(), "--release-file", path("release.json")}).status, 1);
    EXPECT_EQ(run({"verify", "--public-key", publicKeyHex(), "--release-file", path("absent.json")}).status, 1);
}

TEST_F(UpdateCommandTest, SignTakesTheHashAndSizeFromTheFileWhenAsked) {
    const std::string fileHash = crypto::sha256Hex(std::string_view("package bytes"));
    // Options win over the file: with --pkg-sha256 "AB" the hash is "ab" and just the size, 13,
    // comes from the file, while --pkg-size 7 is signed although the file has 13 bytes. A hash
    // without a file or size leaves pkgSize out.
    const struct {
        const char* name;
        std::vector<std::string> extra;
        std::string hash;
        std::optional<std::int64_t> size;
    } rows[] = {
        {"file only", {"--pkg-file", path("package.deb")}, fileHash, 13},
        {"hash and file", {"--pkg-sha256", "AB", "--pkg-file", path("package.deb")}, "ab", 13},
        {"file and size", {"--pkg-file", path("package.deb"), "--pkg-size", "7"}, fileHash, 7},
        {"hash only", {"--pkg-sha256", "00"}, "00", std::nullopt},
    };
    for (const auto& row : rows) {
        auto arguments = signArguments(keyFile());
        arguments.insert(arguments.end(), row.extra.begin(), row.extra.end());
        const Outcome outcome = run(arguments);
        ASSERT_EQ(outcome.status, 0) << row.name << outcome.err;
        // The expected hash and size go into the JSON, so verify succeeds just when sign covered
        // these same values.
        Json release = releaseJson(row.hash, row.size);
        release["signature"] = outcome.out.substr(0, outcome.out.size() - 1);
        EXPECT_EQ(verify(release).status, 0) << row.name;
    }
    auto arguments = signArguments(keyFile());
    arguments.insert(arguments.end(), {"--pkg-file", path("absent.deb")});
    EXPECT_EQ(run(arguments).status, 1);
}

TEST_F(UpdateCommandTest, AppcastWritesASignedOneReleaseFeed) {
    // The published time has whole seconds and may lie up to a second before the moment it was
    // taken, so the lower bound gets one second of slack.
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(1);
    const Outcome outcome = run({"appcast", "--private-key", keyFile(), "--version", "1.0.19", "--pkg-url",
                                 "https://updates.example.com/server/brevon-server-1.0.19.deb", "--pkg-file",
                                 path("package.deb"), "--release-notes-url", "https://updates.example.com/n"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    ASSERT_EQ(outcome.out.back(), '\n');
    EXPECT_NE(outcome.out.find("\"pkgURL\": \"https://updates.example.com/server/brevon-server-1.0.19.deb\""),
              std::string::npos)
        << outcome.out;
    const AppcastFeed feed = AppcastFeed::fromJson(json::parse(outcome.out, "feed"));
    // Equal text means that reading and writing the feed loses nothing.
    EXPECT_EQ(json::writePretty(feed.toJson()) + "\n", outcome.out);  // sorted, pretty, slashes as they are
    EXPECT_EQ(feed.version, 1);
    ASSERT_EQ(feed.releases.size(), 1u);
    const AppcastRelease& release = feed.releases[0];
    EXPECT_EQ(release.pkgSha256, crypto::sha256Hex(std::string_view("package bytes")));
    EXPECT_EQ(release.pkgSize, 13);
    EXPECT_FALSE(release.minimumServerVersion.has_value());
    EXPECT_FALSE(release.releaseNotes.has_value());
    // The form "2026-01-31T09:05:00Z" has 20 characters, which leaves no room for fractions or a
    // numeric offset.
    EXPECT_EQ(release.publishedAt.size(), 20u);
    EXPECT_EQ(release.publishedAt.back(), 'Z');
    const auto published = timefmt::parseISO8601(release.publishedAt);
    ASSERT_TRUE(published.has_value()) << release.publishedAt;
    EXPECT_GE(*published, before);
    EXPECT_LE(*published, std::chrono::system_clock::now());

    const crypto::Ed25519PublicKey key(crypto::hexDecode(publicKeyHex()).value());
    EXPECT_TRUE(verifyReleaseSignature(release, key));

    const Outcome given = run({"appcast", "--private-key", keyFile(), "--version", "1.0.19", "--pkg-url", "u",
                               "--pkg-file", path("package.deb"), "--published-at", "yesterday"});
    ASSERT_EQ(given.status, 0);
    // A given --published-at is copied without being checked as a date.
    EXPECT_EQ(AppcastFeed::fromJson(json::parse(given.out, "feed")).releases.at(0).publishedAt, "yesterday");

    EXPECT_EQ(run({"appcast", "--private-key", keyFile(), "--version", "1", "--pkg-url", "u", "--pkg-file",
                   path("absent.deb")})
                  .status,
              1);
}

TEST_F(UpdateCommandTest, ParserRefusalsAndTheGroupHelp) {
    const Outcome group = run({});
    EXPECT_EQ(group.status, 0);
    EXPECT_NE(group.out.find("Sign and verify Brevon Server appcast entries."), std::string::npos);
    // Each search starts where the one before it ended, so the last check holds just if sign,
    // verify and appcast are listed in this order. A name that is missing turns the later searches
    // into npos too.
    const std::size_t sign = group.out.find("sign");
    const std::size_t verifyAt = group.out.find("verify", sign);
    const std::size_t appcast = group.out.find("appcast", verifyAt);
    EXPECT_NE(appcast, std::string::npos) << group.out;

    const Outcome help = run({"sign", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Path to the update-signing private key file (32 bytes hex)."), std::string::npos)
        << help.out;

    auto arguments = signArguments(keyFile());
    // The rest of the command line is complete, so the size that is not a number is what gets
    // refused.
    arguments.insert(arguments.end(), {"--pkg-size", "many", "--pkg-sha256", "00"});
    EXPECT_EQ(run(arguments).status, 64);
    EXPECT_EQ(run({"sign", "--version", "1"}).status, 64);
    EXPECT_EQ(run({"verify", "--public-key", publicKeyHex()}).status, 64);
    EXPECT_EQ(run({"sign", "-v", "1"}).status, 64);  // long options only
}

}  // namespace
}  // namespace brevon::updates
