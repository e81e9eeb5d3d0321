/*
 * Tests the updater service against real local servers: a feed on plain http and packages on
 * https. checkForUpdate fetches the feed, picks a release, checks its signature and records the
 * result in the state store; downloadUpdate takes the release from that store, checks it again,
 * and stages the package under "Updates"; clearStagedUpdate undoes the staging. The tests shape
 * what the servers answer through maps and a response guarded by one mutex, or write a release
 * straight into the store to skip the check. Most then compare the returned answer, the stored
 * state and the files on disk.
 */
#include "BrevonEval/updates/updater_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/state/state_store.h"
#include "support/crypto/ed25519.h"
#include "support/files/files.h"
#include "tests/testing/fault_injecting_file_calls.h"
#include "tests/testing/local_http_server.h"
#include "tests/testing/test_support.h"

namespace brevon::updates {
namespace {

namespace fs = std::filesystem;
using crypto::Bytes;
using testing::LocalRequest;
using testing::LocalResponse;

const Bytes kSeed = crypto::hexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60").value();
constexpr const char* kHTMLPage = "<html><body>Not here</body></html>";

// A path that cannot be examined gives 0, which matches none of the modes expected below. The mask
// keeps permission, set-id and sticky bits and drops the file type.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

// A state store, a feed on plain http and packages on https with a certificate of its own authority.
class UpdaterServiceTest : public ::testing::Test {
protected:
    UpdaterServiceTest()
        : certificate(testing::makeTestCertificate(dir.path())),
          feedServer([this](const LocalRequest&) {
              // Tests replace feedResponse while the server is running, so it is copied out under
              // the lock.
              std::lock_guard lock(mutex);
              return feedResponse;
          }),
          packageServer([this](const LocalRequest& request) { return package(request); }, certificate.certificate,
                        certificate.key),
          store(std::make_shared<state::ServerStateStore>(stateDir)) {}

    // An empty feed string, the default, stands for the address of feedServer, which a default
    // argument could not name; an absent one means that no feed is configured. The running version
    // is 1.0.18, so 1.0.19 is an update. All services share the fixture's store, and the
    // certificate lets them accept packageServer.
    std::shared_ptr<UpdaterService> service(std::optional<crypto::Ed25519PublicKey> key = signingKey().publicKey(),
                                            std::optional<std::string> feed = std::string()) {
        if (feed && feed->empty()) feed = feedServer.url("/server/appcast.json");
        return std::make_shared<UpdaterService>(store, feed, key, "1.0.18", stateDir, certificate.certificate);
    }

    static crypto::Ed25519PrivateKey signingKey() { return crypto::Ed25519PrivateKey(kSeed); }

    // A signed release of a package served at `path` with `content`.
    AppcastRelease release(const std::string& version, const std::string& path = "/pkg/brevon-server.deb",
                           const std::string& content = "package bytes") {
        {
            // Registers the content before the release is built. The inner block gives up the lock
            // early, since the mutex is not recursive and nothing further down needs it.
            std::lock_guard lock(mutex);
            packages[path] = content;
        }
        AppcastRelease made;
        made.version = version;
        made.publishedAt = "2026-01-31T09:05:00Z";
        made.pkgURL = packageServer.url(path);
        // Hash and size come from the content given here; changing the served bytes later makes
        // them disagree with the release.
        made.pkgSha256 = crypto::sha256Hex(content);
        made.pkgSize = static_cast<std::int64_t>(content.size());
        return resign(made);
    }

    // To be called after editing any field of a release, unless the test wants an invalid
    // signature.
    static AppcastRelease resign(AppcastRelease release) {
        release.signature = encodeSignatureText(signingKey().signature(canonicalSigningBytes(release)));
        return release;
    }

    void serveFeed(const std::vector<AppcastRelease>& releases, int status = 200) {
        AppcastFeed feed;
        feed.releases = releases;
        std::lock_guard lock(mutex);
        feedResponse = {status, {{"Content-Type", "application/json"}}, feed.toJson().dump()};
    }

    // Puts a release in the store as if a check had found it, without any signature check, which
    // lets tests present edited or odd releases to downloadUpdate. It also saves the state file,
    // so memory and disk agree.
    void storeAvailable(const AppcastRelease& available) {
        store->withState([&](state::ServerPersistentState& state, const fs::path& file) {
            state.updater.availableUpdate = available;
            state::saveState(state, file);
        });
    }

    LocalResponse package(const LocalRequest& request) {
        std::lock_guard lock(mutex);
        // Special answers are matched first and against the whole target, query included, so they
        // hide an ordinary package registered under the same path.
        if (auto special = specialPackages.find(request.target); special != specialPackages.end()) {
            return special->second;
        }
        // "/p/release.tar.gz?token=1" is looked up as "/p/release.tar.gz". Without a '?' find
        // returns npos and substr keeps the whole target.
        const auto path = request.target.substr(0, request.target.find('?'));
        if (auto found = packages.find(path); found != packages.end()) return {200, {}, found->second};
        return {404, {{"Content-Type", "text/html"}}, kHTMLPage};
    }

    state::UpdaterState stored() const { return store->state().updater; }
    fs::path updatesDir() const { return stateDir / "Updates"; }

    // The error a download throws, which must be an UpdaterError.
    UpdaterError downloadError(UpdaterService& updater) {
        try {
            updater.downloadUpdate();
        } catch (const UpdaterError& error) {
            return error;
        }
        ADD_FAILURE() << "the download did not fail with an UpdaterError";
        return UpdaterError::noUpdateAvailable();
    }

    // Members are built in this order and destroyed in reverse. The directory must exist before
    // the certificate and the store, and the mutex, the responses and the maps must outlive the
    // two servers whose handlers use them.
    testing::TempDir dir;
    fs::path stateDir = dir / "Brevon Server";
    testing::TestCertificate certificate;
    std::mutex mutex;
    LocalResponse feedResponse{200, {}, R"({"version": 1, "releases": []})"};
    std::map<std::string, std::string> packages;
    std::map<std::string, LocalResponse> specialPackages;
    testing::LocalHTTPServer feedServer;
    testing::LocalHTTPServer packageServer;
    std::shared_ptr<state::ServerStateStore> store;
};

TEST(UpdaterVersionTest, ComparesNumericPartsOnly) {
    const struct {
        const char* a;
        const char* b;
        int expected;
    } rows[] = {
        {"1.10", "1.9", 1},
        {"1.10", "1.2.0", 1},
        {"1.0", "1.0.0", 0},
        {"1.0.0-dev", "1.0", 0},
        {"1.0.19", "1.0.18", 1},
        {"1.0.18", "1.0.20", -1},
        {"1.rc1.2", "1.2", 0},
        {"1..2", "1.2", 0},
        {"01.002", "1.2", 0},
        {"+1.-1", "1", -1},
        {"1. 2", "1", 0},
        {"1a.5", "5", 0},
        {"9223372036854775807", "9223372036854775806", 1},
        {"99999999999999999999.1", "1", 0},
        {"", "0.0", 0},
        {"2", "10", -1},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(UpdaterService::compareVersions(row.a, row.b), row.expected) << row.a << " vs " << row.b;
        // Swapping the arguments must flip the sign, so each row also checks the opposite order.
        EXPECT_EQ(UpdaterService::compareVersions(row.b, row.a), -row.expected) << row.b << " vs " << row.a;
    }
}

TEST_F(UpdaterServiceTest, WithoutASigningKeyNothingIsFetched) {
    // A valid update is on offer, so finding nothing is due to the missing key alone.
    serveFeed({release("1.0.19")});
    auto updater = service(std::nullopt);
    const UpdateCheckResponse check = updater->checkForUpdate();
    EXPECT_EQ(check.error, "Update signing public key is not configured in this server build.");
    EXPECT_EQ(check.status.lastError, check.error);
    EXPECT_FALSE(check.status.availableUpdate.has_value());
    EXPECT_FALSE(check.status.enabled);
    // The time of the check is recorded even when it fails before any request is sent.
    EXPECT_TRUE(check.status.lastCheckedAt.has_value());
    EXPECT_TRUE(feedServer.requests().empty());

    // With a release in the store, the download cannot stop at "none available" and has to report
    // the missing key.
    storeAvailable(release("1.0.19"));
    const UpdaterError error = downloadError(*updater);
    EXPECT_EQ(error.status(), 503);
    EXPECT_EQ(error.openAIErrorCode(), "update_public_key_missing");
    EXPECT_FALSE(fs::exists(updatesDir()));
}

TEST_F(UpdaterServiceTest, WithoutAFeedAddressChecksFailSayingSo) {
    auto updater = service(signingKey().publicKey(), std::nullopt);
    EXPECT_FALSE(updater->updaterStatus().enabled);
    const UpdateCheckResponse check = updater->checkForUpdate();
    EXPECT_EQ(check.error, "Could not fetch update feed: No update feed address is configured in this server build.");
    // The default service has both a key and a feed; this one and the test above show that lacking
    // either disables updates.
    EXPECT_TRUE(service()->updaterStatus().enabled);
}

TEST_F(UpdaterServiceTest, ChecksChooseTheNewestEligibleRelease) {
    struct Row {
        const char* name;
        std::vector<AppcastRelease> releases;
        std::optional<std::string> chosenURL;  // absent: nothing available
    };
    // The minimum is set after signing, so the rows below sign these two again; otherwise the
    // signature would be what rules them out.
    AppcastRelease tooNew = release("1.0.19", "/a.deb");
    tooNew.minimumServerVersion = "1.0.20";
    AppcastRelease allowed = release("1.0.19", "/b.deb");
    allowed.minimumServerVersion = "1.0.18";
    const Row rows[] = {
        {"1.10 beats 1.2.0",
         {release("1.2.0", "/120.deb"), release("1.10", "/110.deb"), release("1.9", "/19.deb")},
         packageServer.url("/110.deb")},
        {"equal versions keep feed order",
         {release("1.1", "/first.deb"), release("1.1.0", "/second.deb")},
         packageServer.url("/first.deb")},
        {"minimum above the running version", {resign(tooNew)}, std::nullopt},
        {"minimum equal to the running version", {resign(allowed)}, packageServer.url("/b.deb")},
        {"only older or equal releases", {release("1.0.18"), release("1.0.0"), release("1.0.18.0")}, std::nullopt},
        {"empty feed", {}, std::nullopt},
    };
    auto updater = service();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Start each row from a found release, so that "nothing" visibly clears it.
        storeAvailable(release("9.9.9"));
        serveFeed(row.releases);
        const UpdateCheckResponse check = updater->checkForUpdate();
        if (row.chosenURL) {
            EXPECT_FALSE(check.error.has_value()) << check.error.value_or("");
            ASSERT_TRUE(check.status.availableUpdate.has_value());
            EXPECT_EQ(check.status.availableUpdate->pkgURL, *row.chosenURL);
            EXPECT_FALSE(check.status.lastError.has_value());
            // The answer and the store must name the same release, as a later download reads it
            // from the store.
            EXPECT_EQ(stored().availableUpdate, check.status.availableUpdate);
        } else {
            // Finding nothing counts as an error for the caller and is recorded as lastError too.
            EXPECT_EQ(check.error, "No update is currently available.");
            EXPECT_EQ(check.status.lastError, "No update is currently available.");
            EXPECT_FALSE(check.status.availableUpdate.has_value());
            EXPECT_FALSE(stored().availableUpdate.has_value());
        }
        EXPECT_EQ(check.status.current, "1.0.18");
        EXPECT_EQ(check.status.channel, "stable");
        EXPECT_TRUE(check.status.enabled);
    }
    const auto requests = feedServer.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().method, "GET");
    EXPECT_EQ(requests.back().target, "/server/appcast.json");
    EXPECT_EQ(requests.back().headers.at("user-agent"), "brevon-server/1.0.18");

    // Nothing available: a download answers 404.
    const UpdaterError none = downloadError(*updater);
    EXPECT_EQ(none.status(), 404);
    EXPECT_EQ(none.openAIErrorCode(), "update_none_available");
}

TEST_F(UpdaterServiceTest, FeedFailuresAreRecordedAndClearAnEarlierFind) {
    auto updater = service();
    AppcastRelease newestBadlySigned = release("1.0.21", "/21.deb");
    newestBadlySigned.pkgSize = 1;  // changed after signing
    AppcastFeed good;
    good.releases = {release("1.0.19")};
    struct Row {
        const char* name;
        LocalResponse response;
        std::string errorPrefix;
    };
    // The service does not fall back to the valid 1.0.20 when the signature of the newer 1.0.21 is
    // wrong. The 500 answer fails in parsing, not fetching, because the body is read whatever the
    // status. The last body has 8388609 bytes, one more than 8 MiB.
    const Row rows[] = {
        {"newest release badly signed, an older one good",
         {200, {}, AppcastFeed{1, {newestBadlySigned, release("1.0.20", "/20.deb")}}.toJson().dump()},
         "Signature for update 1.0.21 is invalid. Refusing to stage."},
        {"500 with an HTML page", {500, {{"Content-Type", "text/html"}}, kHTMLPage}, "Could not parse update feed: "},
        {"a release without signature",
         {200,
          {},
          R"({"version": 1, "releases": [{"version": "2", "publishedAt": "p", "pkgURL": "u", "pkgSha256": "h"}]})"},
         "Could not parse update feed: "},
        {"a body over 8 MiB", {200, {}, std::string(8 * 1024 * 1024 + 1, ' ')}, "Could not fetch update feed: "},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A successful check first puts a release in the store, so the assertions after the
        // failure can see it being removed.
        serveFeed({release("1.0.19")});
        ASSERT_FALSE(updater->checkForUpdate().error.has_value());
        ASSERT_TRUE(stored().availableUpdate.has_value());
        {
            std::lock_guard lock(mutex);
            feedResponse = row.response;
        }
        const UpdateCheckResponse check = updater->checkForUpdate();
        ASSERT_TRUE(check.error.has_value());
        EXPECT_EQ(check.error->rfind(row.errorPrefix, 0), 0u) << *check.error;
        EXPECT_EQ(stored().lastError, check.error);
        EXPECT_FALSE(stored().availableUpdate.has_value());
        EXPECT_FALSE(check.status.availableUpdate.has_value());
    }

    // A 404 carrying a valid feed is read like a 200.
    {
        std::lock_guard lock(mutex);
        feedResponse = {404, {}, good.toJson().dump()};
    }
    EXPECT_FALSE(updater->checkForUpdate().error.has_value());

    // No server at the address.
    const std::string closedURL = [] {
        testing::LocalHTTPServer gone([](const LocalRequest&) { return LocalResponse{}; });
        return gone.url("/appcast.json");
    }();
    // Uses the same store, which still holds the 1.0.19 found by the check before; the failed
    // fetch must clear that as well.
    auto unreachable = service(signingKey().publicKey(), closedURL);
    const UpdateCheckResponse down = unreachable->checkForUpdate();
    ASSERT_TRUE(down.error.has_value());
    EXPECT_EQ(down.error->rfind("Could not fetch update feed: ", 0), 0u) << *down.error;
    EXPECT_FALSE(stored().availableUpdate.has_value());
    EXPECT_EQ(downloadError(*unreachable).openAIErrorCode(), "update_none_available");
}

TEST_F(UpdaterServiceTest, DownloadStagesTheVerifiedPackagePrivately) {
    auto updater = service();
    serveFeed({release("1.0.19", "/pkg/brevon-server-1.0.19.deb", "version one")});
    ASSERT_FALSE(updater->checkForUpdate().error.has_value());

    const UpdateDownloadResponse response = updater->downloadUpdate();
    const fs::path expected = fs::absolute(updatesDir() / "brevon-server-1.0.19.deb");
    EXPECT_EQ(response.stagedDownloadPath, expected.string());
    EXPECT_EQ(response.version, "1.0.19");
    EXPECT_TRUE(response.verified);
    EXPECT_EQ(
        response.message,
        "Update verified and staged. Install it with the system's package tools, for example `sudo apt install '" +
            expected.string() + "'` for a .deb package.");
    EXPECT_EQ(testing::readTextFile(expected), "version one");
    // The package is readable and writable for its owner alone, and the directory is closed to
    // others too.
    EXPECT_EQ(modeOf(expected), 0600u);
    EXPECT_EQ(modeOf(updatesDir()), 0700u);
    EXPECT_EQ(stored().stagedDownloadPath, expected.string());
    // Listing the whole directory also shows that no temporary file is left behind.
    EXPECT_EQ(testing::entriesWithPrefix(updatesDir(), ""), std::vector<std::string>{"brevon-server-1.0.19.deb"});
    EXPECT_EQ(updater->updaterStatus().stagedDownloadPath, expected.string());

    // A second download of the same version replaces the file.
    {
        std::lock_guard lock(mutex);
        packages["/pkg/brevon-server-1.0.19.deb"] = "version two";
    }
    // New content needs a new hash, a new size of 11 bytes and a new signature, or the download
    // would be refused.
    AppcastRelease second = *stored().availableUpdate;
    second.pkgSha256 = crypto::sha256Hex(std::string_view("version two"));
    second.pkgSize = 11;
    storeAvailable(resign(second));
    EXPECT_EQ(updater->downloadUpdate().stagedDownloadPath, expected.string());
    EXPECT_EQ(testing::readTextFile(expected), "version two");
    EXPECT_EQ(testing::entriesWithPrefix(updatesDir(), "").size(), 1u);

    // Clearing removes it; clearing again is fine.
    updater->clearStagedUpdate();
    EXPECT_FALSE(fs::exists(expected));
    EXPECT_FALSE(stored().stagedDownloadPath.has_value());
    // Clearing forgets the staged file but keeps the found release, so it can be downloaded again
    // without another check.
    EXPECT_TRUE(stored().availableUpdate.has_value());
    updater->clearStagedUpdate();
    EXPECT_FALSE(stored().stagedDownloadPath.has_value());
    EXPECT_TRUE(fs::is_directory(updatesDir()));
}

TEST_F(UpdaterServiceTest, PackageNamesAndAddresses) {
    auto updater = service();
    // The staged name is built from the version, not from the name in the URL; the URL's path
    // gives just the extension. ".tar.gz" is kept whole and the query is left out.
    const struct {
        const char* name;
        std::string path;
        std::string urlSuffix;
        std::string file;
    } rows[] = {
        {".deb", "/p/brevon-server-1.0.19.deb", "", "brevon-server-1.0.19.deb"},
        {".tar.gz with a query", "/p/release.tar.gz", "?token=1", "brevon-server-1.0.19.tar.gz"},
        {"no extension", "/p/package", "", "brevon-server-1.0.19"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AppcastRelease made = release("1.0.19", row.path);
        // The suffix is part of the signed pkgURL, so signing has to wait until it is added.
        made.pkgURL += row.urlSuffix;
        storeAvailable(resign(made));
        EXPECT_EQ(fs::path(updater->downloadUpdate().stagedDownloadPath).filename(), row.file);
    }

    // "HTTPS" and an upper-case hash are accepted; the answer keeps the hash as the feed gives it.
    AppcastRelease upper = release("1.0.20", "/p/upper.deb");
    // Replaces the five characters of "https". The comparison of hashes ignores case, but the
    // signature does not, so the release is signed again with the changed text.
    upper.pkgURL.replace(0, 5, "HTTPS");
    for (char& c : upper.pkgSha256) c = static_cast<char>(std::toupper(c));
    storeAvailable(resign(upper));
    EXPECT_EQ(updater->downloadUpdate().pkgSha256, upper.pkgSha256);
}

TEST_F(UpdaterServiceTest, RefusedDownloadsLeaveFilesAndTheStagedPathAlone) {
    auto updater = service();
    // An earlier good package of the same version, staged.
    const AppcastRelease good = release("1.0.19", "/good.deb", "good package");
    storeAvailable(good);
    // This file and its recorded path are the reference that each refusal below must leave
    // untouched.
    const std::string stagedPath = updater->downloadUpdate().stagedDownloadPath;

    // Serves plain http; the check of its request list at the end proves that neither a direct
    // address nor a redirect made the service contact it.
    testing::LocalHTTPServer plain([](const LocalRequest&) { return LocalResponse{200, {}, "plain package"}; });
    {
        std::lock_guard lock(mutex);
        specialPackages["/redirect-to-http.deb"] = {302, {{"Location", plain.url("/p.deb")}}, ""};
        specialPackages["/endless.deb"] = {200, {}, std::string(64 * 1024, 'x'), true};
        specialPackages["/redirect-to-https.deb"] = {302, {{"Location", packageServer.url("/good.deb")}}, ""};
    }

    AppcastRelease edited = good;
    edited.pkgURL = packageServer.url("/other.deb");  // signature no longer matches
    // The empty content is registered too, but the special answer for this path comes first. The
    // signed size of 1000 is what must stop the transfer.
    AppcastRelease overCap = release("1.0.19", "/endless.deb", "");
    overCap.pkgSize = 1000;
    AppcastRelease redirected = release("1.0.19", "/redirect-to-http.deb", "plain package");
    AppcastRelease http = release("1.0.19", "/good.deb", "good package");
    http.pkgURL = plain.url("/good.deb");
    AppcastRelease slash = release("1.0.19", "/good.deb", "good package");
    // The version becomes part of the staged file's name, where a slash would split it into path
    // components.
    slash.version = "../1.0.19";
    AppcastRelease missing = release("1.0.19", "/missing.deb", "expected");
    {
        std::lock_guard lock(mutex);
        // Building the release registered its content, which would make this download succeed.
        packages.erase("/missing.deb");  // answered with the 404 page
    }
    missing.pkgSize.reset();  // no cap below the page's size
    missing = resign(missing);
    AppcastRelease nul = slash;
    // The length of 8 covers "1.0.19", the NUL and the 'x'. Without it the text would end at the
    // NUL and be an ordinary version.
    nul.version = std::string("1.0.19\0x", 8);

    struct Row {
        const char* name;
        AppcastRelease release;
        int status;  // 0: not an abort error
        std::string message;
    };
    const Row rows[] = {
        {"stored record edited", edited, 422, "Signature for update 1.0.19 is invalid. Refusing to stage."},
        {"http address", resign(http), 502, "Update download failed: Invalid pkg URL \u2014 must be https."},
        {"not a URL",
         [&] {
             AppcastRelease r = good;
             r.pkgURL = "not a url";
             return resign(r);
         }(),
         502, "Update download failed: Invalid pkg URL \u2014 must be https."},
        {"version with a slash", resign(slash), 502, "Update download failed: the version"},
        {"version with a NUL", resign(nul), 502, "Update download failed: the version"},
        {"404 HTML page", missing, 422,
         "Downloaded update sha256 " + crypto::sha256Hex(std::string_view(kHTMLPage)) + " does not match feed value " +
             crypto::sha256Hex(std::string_view("expected")) + "."},
        {"endless body past the signed size", resign(overCap), 502,
         "Update download failed: the package is larger than 1000 bytes, its signed size; the transfer was stopped."},
        {"redirect from https to http", resign(redirected), 0, ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        storeAvailable(row.release);
        if (row.status == 0) {
            // A transfer failure is an ordinary error, which the error middleware answers with 500.
            try {
                // The AbortError handler stands before the general one, so an error with an HTTP
                // status of its own fails the test while other exceptions are accepted.
                updater->downloadUpdate();
                ADD_FAILURE() << "the download succeeded";
            } catch (const http::AbortError& error) {
                ADD_FAILURE() << error.what();
            } catch (const std::exception&) {
            }
        } else {
            const UpdaterError error = downloadError(*updater);
            EXPECT_EQ(error.status(), row.status);
            EXPECT_EQ(error.message().rfind(row.message, 0), 0u) << error.message();
        }
        // Checked after each row: the recorded path, the bytes of the earlier package and the
        // directory listing. The listing would reveal a partial download.
        EXPECT_EQ(stored().stagedDownloadPath, stagedPath);
        EXPECT_EQ(testing::readTextFile(stagedPath), "good package");
        EXPECT_EQ(testing::entriesWithPrefix(updatesDir(), ""), std::vector<std::string>{"brevon-server-1.0.19.deb"});
    }
    EXPECT_TRUE(plain.requests().empty());

    // An https redirect to https is followed.
    storeAvailable(release("1.0.19", "/redirect-to-https.deb", "good package"));
    {
        std::lock_guard lock(mutex);
        packages.erase("/redirect-to-https.deb");
    }
    EXPECT_EQ(updater->downloadUpdate().stagedDownloadPath, stagedPath);
}

TEST_F(UpdaterServiceTest, AnEditedStoredReleaseIsRefusedBeforeAnyFileIsTouched) {
    auto updater = service();
    // The hash is changed without signing again, so the stored signature belongs to the old value.
    AppcastRelease edited = release("1.0.19");
    edited.pkgSha256 = crypto::sha256Hex(std::string_view("something else"));
    storeAvailable(edited);
    const UpdaterError error = downloadError(*updater);
    EXPECT_EQ(error.status(), 422);
    EXPECT_EQ(error.openAIErrorCode(), "update_signature_invalid");
    // No directory and no request: the signature is checked before either, so edited state causes
    // no file or network activity.
    EXPECT_FALSE(fs::exists(updatesDir()));
    EXPECT_TRUE(packageServer.requests().empty());
}

TEST_F(UpdaterServiceTest, OverlappingDownloadsRunOneAfterTheOther) {
    // Count the requests being answered now and the highest such number. They are declared before
    // the server because its handler refers to them.
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    testing::LocalHTTPServer slow(
        [&](const LocalRequest&) {
            const int now = ++inFlight;
            // Raises the maximum without a lock. A failed exchange loads the current maximum into
            // seen, and the loop ends once that is at least now or the exchange succeeds.
            for (int seen = mostInFlight; now > seen && !mostInFlight.compare_exchange_weak(seen, now);) {
            }
            // Holding each answer for 300 ms gives a second download ample time to overlap if the
            // service let it.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            --inFlight;
            return LocalResponse{200, {}, "slow package"};
        },
        certificate.certificate, certificate.key);
    AppcastRelease made = release("1.0.19", "/slow.deb", "slow package");
    made.pkgURL = slow.url("/slow.deb");
    storeAvailable(resign(made));

    // Both threads use this one service; the test says nothing about two services sharing a
    // directory.
    auto updater = service();
    std::vector<std::string> paths(2);
    std::vector<std::thread> downloads;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        downloads.emplace_back([&, i] { paths[i] = updater->downloadUpdate().stagedDownloadPath; });
    }
    for (std::thread& download : downloads) download.join();
    // Two requests and a maximum of 1 together show that the second download waited and then
    // fetched the package anew, instead of reusing the first result.
    EXPECT_EQ(slow.requests().size(), 2u);
    EXPECT_EQ(mostInFlight.load(), 1);
    EXPECT_EQ(paths[0], paths[1]);
    EXPECT_EQ(testing::readTextFile(paths[0]), "slow package");
    EXPECT_EQ(testing::entriesWithPrefix(updatesDir(), "").size(), 1u);
}

TEST_F(UpdaterServiceTest, FailedSavesAreReported) {
    using Call = files::FaultInjectingFileSystemCalls::Call;
    auto updater = service();
    serveFeed({release("1.0.19")});
    {
        // The save of the found release fails: the check reports that failure and records it instead.
        files::FaultInjectingFileSystemCalls faults(Call::rename, 1, ENOSPC);
        files::ScopedFileSystemCalls scoped(faults);
        const UpdateCheckResponse check = updater->checkForUpdate();
        ASSERT_TRUE(check.error.has_value());
        // The injected failure hits the state file, whose name must appear in the error.
        EXPECT_NE(check.error->find("state.json"), std::string::npos) << *check.error;
        EXPECT_FALSE(check.status.availableUpdate.has_value());
    }
    // Reads the file itself, not the store's memory, to show that the later save, the one
    // recording the error, did reach the disk.
    const auto saved = state::loadState(testing::readTextFile(store->fileURL()));
    EXPECT_FALSE(saved.updater.availableUpdate.has_value());
    EXPECT_EQ(saved.updater.lastError, stored().lastError);

    // With the injected failure gone, a new check finds the release again, which the download
    // below needs.
    ASSERT_FALSE(updater->checkForUpdate().error.has_value());
    {
        // The save of the staged path fails: the download fails, the verified package stays on disk.
        files::FaultInjectingFileSystemCalls faults(Call::rename, 1, ENOSPC);
        files::ScopedFileSystemCalls scoped(faults);
        // The file error comes out as it is, not turned into an UpdaterError.
        EXPECT_THROW(updater->downloadUpdate(), files::FileError);
    }
    EXPECT_EQ(testing::readTextFile(updatesDir() / "brevon-server-1.0.19.deb"), "package bytes");
    // The disk state knows nothing of the staged file, although the package itself is complete.
    EXPECT_FALSE(state::loadState(testing::readTextFile(store->fileURL())).updater.stagedDownloadPath.has_value());
}

TEST_F(UpdaterServiceTest, ClearingRemovesOnlyFilesInUpdates) {
    auto updater = service();
    // Lies in the temporary directory, outside the state directory and its "Updates" folder.
    const fs::path outside = dir / "keep.txt";
    testing::writeTextFile(outside, "keep");
    // Writes the path directly into the state, as downloadUpdate itself stages files under
    // "Updates".
    store->withState([&](state::ServerPersistentState& state, const fs::path& file) {
        state.updater.stagedDownloadPath = outside.string();
        state::saveState(state, file);
    });
    // The file stays because of where it lies, yet the recorded path is dropped, so the state does
    // not keep pointing to it.
    updater->clearStagedUpdate();
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_FALSE(stored().stagedDownloadPath.has_value());
}

}  // namespace
}  // namespace brevon::updates
