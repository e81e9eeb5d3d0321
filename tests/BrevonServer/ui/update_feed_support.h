#pragma once

// A real daemon with a signed update feed on 127.0.0.1 for the Updates tab's tests and shots: the feed on
// http, the package on https (a self-signed authority the daemon is told to trust), signed with a test key
// given to the daemon through its environment. The feed's answer can be held back, so that a check stays
// running until it is released.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "BrevonEval/updates/appcast.h"
#include "support/crypto/crypto.h"
#include "support/crypto/ed25519.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/processes.h"
#include "tests/testing/test_support.h"

namespace brevon::app::testing {

class SignedUpdateFeed {
public:
    static constexpr const char* kPackage = "the package bytes";

    // `adminPassword` goes into the daemon's admin.secret.
    SignedUpdateFeed(const std::filesystem::path& directory, const std::string& adminPassword)
        : directory_(directory),
          certificate_(brevon::testing::makeTestCertificate(createdDirectory(directory))),
          feedServer_([this](const brevon::testing::LocalRequest&) { return answerFeed(); }),
          packageServer_(
              [](const brevon::testing::LocalRequest&) {
                  return brevon::testing::LocalResponse{200, {}, kPackage};
              },
              certificate_.certificate, certificate_.key) {
        const std::filesystem::path state = directory / "state";
        brevon::testing::writeTextFile(state / "admin.secret", adminPassword);
        daemon_ = std::make_unique<brevon::testing::ServeDaemon>(
            state, std::vector<std::string>{},
            std::map<std::string, std::string>{
                {"BREVON_UPDATE_PUBLIC_KEY", crypto::hexEncode(key().publicKey().rawRepresentation())},
                {"BREVON_APPCAST_URL", feedServer_.url("/server/appcast.json")},
                {"BREVON_UPDATE_CA_FILE", certificate_.certificate.string()},
                {"BREVON_SERVER_VERSION", "0.5.0"}});
    }
    ~SignedUpdateFeed() { release(); }

    static const std::filesystem::path& createdDirectory(const std::filesystem::path& directory) {
        std::filesystem::create_directories(directory);
        return directory;
    }

    int port() const { return daemon_->port(); }
    const std::filesystem::path& stateDirectory() const { return stateDirectory_; }

    // Offers one release; `badSignature` signs other bytes, so the daemon's check refuses the feed.
    void offer(const std::string& version, std::optional<std::int64_t> pkgSize, std::optional<std::string> notes,
               bool badSignature = false) {
        updates::AppcastRelease release;
        release.version = version;
        release.publishedAt = "2026-01-31T09:05:00Z";
        release.pkgURL = packageServer_.url("/brevon-server-" + version + ".deb");
        release.pkgSha256 = crypto::sha256Hex(std::string_view(kPackage));
        release.pkgSize = pkgSize;
        release.releaseNotes = std::move(notes);
        updates::AppcastRelease signedAs = release;
        if (badSignature) signedAs.version += ".1";
        release.signature = updates::encodeSignatureText(key().signature(updates::canonicalSigningBytes(signedAs)));
        std::lock_guard lock(mutex_);
        feed_ = updates::AppcastFeed{1, {release}}.toJson().dump();
    }
    void offerNothing() {
        std::lock_guard lock(mutex_);
        feed_ = R"({"version": 1, "releases": []})";
    }
    // While held, the feed answers only once released (or after a minute).
    void hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        changed_.notify_all();
    }

private:
    static const crypto::Ed25519PrivateKey& key() {
        static const crypto::Ed25519PrivateKey key(
            crypto::hexDecode("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb").value());
        return key;
    }

    brevon::testing::LocalResponse answerFeed() {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::minutes(1), [this] { return !held_; });
        return {200, {{"Content-Type", "application/json"}}, feed_};
    }

    std::filesystem::path directory_;
    std::filesystem::path stateDirectory_ = directory_ / "state";
    brevon::testing::TestCertificate certificate_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::string feed_ = R"({"version": 1, "releases": []})";
    brevon::testing::LocalHTTPServer feedServer_;
    brevon::testing::LocalHTTPServer packageServer_;
    std::unique_ptr<brevon::testing::ServeDaemon> daemon_;
};

}  // namespace brevon::app::testing
