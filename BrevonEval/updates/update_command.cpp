/*
 * Adds the `update` command with its signing, verifying and feed-writing subcommands. Parsing
 * fills an options record and stores an action in the caller's `run`; the work happens only when
 * the caller invokes that action. The actions build or read an AppcastRelease and pass it through
 * canonicalSigningBytes, so what is signed here is what verification later rebuilds. Results go to
 * the given stream, and unusable input is reported by exceptions.
 */
#include "BrevonEval/updates/update_command.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "BrevonEval/updates/appcast.h"
#include "support/files/files.h"
#include "support/json/json.h"
#include "support/text/trim.h"
#include "support/time/time.h"

namespace brevon::updates {

namespace {

// Fields held as std::optional stay absent when their flag is not given, and an absent value is
// left out of the signed bytes. An option given as empty text would be signed as "", which is a
// different release.
struct SignOptions {
    std::string privateKey;
    std::string version;
    std::string publishedAt;
    std::string pkgURL;
    std::optional<std::string> pkgSha256;
    std::optional<std::string> pkgFile;
    std::optional<std::int64_t> pkgSize;
    std::optional<std::string> minimumServerVersion;
    std::optional<std::string> releaseNotesURL;
    std::optional<std::string> releaseNotes;
};

struct VerifyOptions {
    std::string publicKey;
    std::string releaseFile;
};

// Unlike signing alone, this needs the package file itself, because hash and size are taken from
// it; only the publishing time has a default.
struct AppcastOptions {
    std::string privateKey;
    std::string version;
    std::string pkgURL;
    std::string pkgFile;
    std::optional<std::string> publishedAt;
    std::optional<std::string> minimumServerVersion;
    std::optional<std::string> releaseNotesURL;
    std::optional<std::string> releaseNotes;
};

// Changes A to Z only, independent of the locale, which is enough for hexadecimal text.
std::string asciiLowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The file's size, or absent when it cannot be read.
std::optional<std::int64_t> fileSizeIfReadable(const std::filesystem::path& path) {
    try {
        // The size is an optional field, so failing to read it leaves the field out instead of
        // stopping the command.
        return static_cast<std::int64_t>(files::fileSize(path));
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

// Whatever `release.signature` holds does not matter here, since the canonical bytes carry "" in
// its place. Every other field must already have its final value.
std::string signedText(const AppcastRelease& release, const crypto::Ed25519PrivateKey& key) {
    return encodeSignatureText(key.signature(canonicalSigningBytes(release)));
}

void runSign(const SignOptions& options, std::ostream& out) {
    const crypto::Ed25519PrivateKey key = loadSigningPrivateKey(options.privateKey);
    std::string hash;
    // A given hash wins over the file, which is then not hashed or compared with it.
    if (options.pkgSha256) {
        // The hash is signed as text, so its case counts: "AB12" is signed as "ab12", and the
        // published entry must carry the lower-case form to verify.
        hash = asciiLowercase(*options.pkgSha256);
    } else if (options.pkgFile) {
        hash = files::fileSHA256Hex(*options.pkgFile);
    } else {
        throw CLI::ValidationError("Provide --pkg-sha256 or --pkg-file.");
    }
    std::optional<std::int64_t> size = options.pkgSize;
    // An explicit size wins. The file still supplies the size when the hash was given separately;
    // with a hash alone, the release is signed without `pkgSize`.
    if (!size && options.pkgFile) size = fileSizeIfReadable(*options.pkgFile);

    AppcastRelease release;
    release.version = options.version;
    release.publishedAt = options.publishedAt;
    release.minimumServerVersion = options.minimumServerVersion;
    release.pkgURL = options.pkgURL;
    release.pkgSha256 = std::move(hash);
    release.pkgSize = size;
    release.releaseNotesURL = options.releaseNotesURL;
    release.releaseNotes = options.releaseNotes;
    // Only the signature is printed. The entry that gets published has to repeat exactly the
    // values signed here, including which optional fields are absent.
    out << signedText(release, key) << "\n";
}

// Goes through the same steps as verifyReleaseSignature, but one at a time, so that a bad key, an
// undecodable signature and a failed check each get their own message.
void runVerify(const VerifyOptions& options, std::ostream& out) {
    const std::optional<crypto::Bytes> keyBytes = crypto::hexDecode(options.publicKey);
    if (!keyBytes || keyBytes->size() != crypto::kEd25519KeySize) {
        throw CLI::ValidationError("--public-key must be 32 bytes of hex.");
    }
    const crypto::Ed25519PublicKey key(*keyBytes);
    const std::string text = files::readFile(options.releaseFile);
    // Expects one release object. A whole feed fails to decode, because its `version` is an
    // integer where a release needs a string.
    const AppcastRelease release = AppcastRelease::fromJson(json::parse(text, options.releaseFile));
    const std::optional<crypto::Bytes> signature = decodeSignatureText(release.signature);
    if (!signature) throw CLI::ValidationError("Release `signature` field must be base64url.");
    if (!key.isValidSignature(*signature, canonicalSigningBytes(release))) {
        throw CLI::ValidationError("Signature did not verify.");
    }
    out << "OK: signature is valid for version " << release.version << ".\n";
}

void runAppcast(const AppcastOptions& options, std::ostream& out) {
    const crypto::Ed25519PrivateKey key = loadSigningPrivateKey(options.privateKey);
    AppcastRelease release;
    release.version = options.version;
    // The time is fixed once in the record, so the signed text and the published text are the
    // same.
    release.publishedAt =
        options.publishedAt ? *options.publishedAt : timefmt::iso8601(std::chrono::system_clock::now());
    release.minimumServerVersion = options.minimumServerVersion;
    release.pkgURL = options.pkgURL;
    release.pkgSha256 = files::fileSHA256Hex(options.pkgFile);
    release.pkgSize = fileSizeIfReadable(options.pkgFile);
    release.releaseNotesURL = options.releaseNotesURL;
    release.releaseNotes = options.releaseNotes;
    // Signed last, because the signature covers all the fields set above; changing one afterwards
    // would make the entry fail verification.
    release.signature = signedText(release, key);

    AppcastFeed feed;
    feed.version = 1;
    feed.releases.push_back(std::move(release));
    // The feed is written with the JSON encoder's own layout, which need not match the compact
    // signed form, since verification rebuilds that from the fields.
    out << json::makeJSONEncoder().encode(feed.toJson()) << "\n";
}

}  // namespace

// White space around the digits is trimmed first, so a key file ending in a line break still
// reads: 64 digits and a newline give 32 bytes. The file's content is never quoted in the error.
crypto::Ed25519PrivateKey loadSigningPrivateKey(const std::filesystem::path& path) {
    const std::string text = files::readFile(path);
    const std::optional<crypto::Bytes> bytes = crypto::hexDecode(text::trimWhitespaceAndNewlines(text));
    if (!bytes || bytes->size() != crypto::kEd25519KeySize) {
        throw CLI::ValidationError("Private key must be 32 bytes of hex.");
    }
    return crypto::Ed25519PrivateKey(*bytes);
}

// `run` and `out` are captured by reference, so both must outlive the parse, and `out` also the
// stored action.
CLI::App* addUpdateCommand(CLI::App& root, cli::CommandRun& run, std::ostream& out) {
    CLI::App* update = root.add_subcommand("update", "Sign and verify Brevon Server appcast entries.");
    // Allows at most one subcommand. A bare `update` also parses, and then none of the callbacks
    // below sets `run`.
    update->require_subcommand(0, 1);

    // CLI11 writes into these fields during parsing and the action reads them after this function
    // has returned, so the record is shared and kept alive by the callbacks that capture it.
    auto sign = std::make_shared<SignOptions>();
    CLI::App* signCommand = update->add_subcommand(
        "sign",
        "Sign an appcast entry over the full canonical (sorted-keys JSON of all fields except signature). Prints "
        "the base64url signature.");
    signCommand
        ->add_option("--private-key", sign->privateKey, "Path to the update-signing private key file (32 bytes hex).")
        ->required();
    signCommand->add_option("--version", sign->version, "Release version, e.g. 1.0.0.")->required();
    signCommand
        ->add_option("--published-at", sign->publishedAt,
                     "ISO-8601 publishedAt. Must match what gets published in appcast.json.")
        ->required();
    signCommand->add_option("--pkg-url", sign->pkgURL, "Public URL of the .pkg.")->required();
    // Neither this nor --pkg-file is marked required, since either one will do; runSign throws
    // when both are missing.
    signCommand->add_option("--pkg-sha256", sign->pkgSha256,
                            "sha256 of the .pkg (hex). Pass either this or --pkg-file.");
    signCommand->add_option("--pkg-file", sign->pkgFile,
                            "Path to the .pkg; the sha256 is computed from this if --pkg-sha256 is not supplied.");
    signCommand->add_option("--pkg-size", sign->pkgSize,
                            "pkg size in bytes. Inferred from --pkg-file when not supplied.");
    signCommand->add_option("--minimum-server-version", sign->minimumServerVersion,
                            "Minimum already-installed version eligible to install this release.");
    signCommand->add_option("--release-notes-url", sign->releaseNotesURL,
                            "Public URL to release notes (HTML/Markdown).");
    signCommand->add_option("--release-notes", sign->releaseNotes, "Inline release notes text.");
    // The outer function runs when the subcommand has been parsed and only stores the inner one,
    // which holds its own share of the options.
    signCommand->callback([&run, &out, sign] { run = [&out, sign] { runSign(*sign, out); }; });

    auto verify = std::make_shared<VerifyOptions>();
    CLI::App* verifyCommand = update->add_subcommand(
        "verify",
        "Verify an appcast release JSON against the public key + signature. Reads a single release object (one "
        "element of `releases[]` from appcast.json) from --release-file.");
    verifyCommand->add_option("--public-key", verify->publicKey, "Public key (32 bytes hex).")->required();
    verifyCommand
        ->add_option("--release-file", verify->releaseFile,
                     "Path to a JSON file containing one release object (the same shape as a single entry "
                     "in appcast.json's `releases[]`).")
        ->required();
    verifyCommand->callback([&run, &out, verify] { run = [&out, verify] { runVerify(*verify, out); }; });

    auto appcast = std::make_shared<AppcastOptions>();
    CLI::App* appcastCommand = update->add_subcommand(
        "appcast",
        "Emit a single-release appcast.json. Combine output from multiple invocations to maintain a multi-release "
        "feed.");
    appcastCommand->add_option("--private-key", appcast->privateKey, "Path to the update-signing private key.")
        ->required();
    appcastCommand->add_option("--version", appcast->version)->required();
    appcastCommand->add_option("--pkg-url", appcast->pkgURL)->required();
    appcastCommand->add_option("--pkg-file", appcast->pkgFile)->required();
    // When left out, the field stays absent and runAppcast puts in the current time when the
    // action runs, not when the line is parsed.
    appcastCommand->add_option("--published-at", appcast->publishedAt,
                               "Date the release was published, ISO-8601. Defaults to now.");
    appcastCommand->add_option("--minimum-server-version", appcast->minimumServerVersion,
                               "Minimum already-installed version that can install this release.");
    appcastCommand->add_option("--release-notes-url", appcast->releaseNotesURL,
                               "Public URL to release notes (HTML/Markdown).");
    appcastCommand->add_option("--release-notes", appcast->releaseNotes, "Inline release notes text.");
    appcastCommand->callback([&run, &out, appcast] { run = [&out, appcast] { runAppcast(*appcast, out); }; });
    return update;
}

}  // namespace brevon::updates
