/*
 * Checks how a bundle's MANIFEST.json is found, decoded and validated. Loading and validating are
 * separate steps: load reports a missing or undecodable file, and validate alone judges the
 * version. loadOrDefault replaces both load failures with the default manifest. Each loader test
 * writes its own manifest into a temporary bundle, and a helper turns the expected exception into
 * a value whose kind, location and text can be examined.
 */
#include "BrevonComposition/pipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Returns the error by value so that a test can look at several of its fields. An exception of
// another type is not caught and fails the calling test.
BundleManifestError loadError(const fs::path& bundle) {
    try {
        BundleManifestLoader::load(bundle);
    } catch (const BundleManifestError& error) {
        return error;
    }
    // Reached only when load returned normally; throwing ends the test, since there is no error to
    // hand back.
    throw std::logic_error("load did not fail");
}

TEST(BundleManifestLoader, WithoutManifestFailsAndDefaultsToValidDefault) {
    TempDir bundle;
    const auto error = loadError(bundle.path());
    EXPECT_EQ(error.kind(), BundleManifestError::Kind::fileMissing);
    // With no manifest anywhere, the error names the top-level path, not the one under Resources.
    EXPECT_EQ(error.location(), bundle / "MANIFEST.json");
    EXPECT_EQ(std::string(error.what()), "MANIFEST.json not found at " + (bundle / "MANIFEST.json").string());

    const auto manifest = BundleManifestLoader::loadOrDefault(bundle.path());
    EXPECT_EQ(manifest, BundleManifest::defaultManifest());
    EXPECT_EQ(manifest.pipelineVersion, 5);
    EXPECT_EQ(manifest.components, (std::vector<std::string>{"adapter", "steering"}));
    // The default carries version 5, the one version validate accepts, so a bundle without a
    // manifest still passes the later check.
    EXPECT_NO_THROW(BundleManifestLoader::validate(manifest));
}

TEST(BundleManifestLoader, FindsManifestInBundleThenUnderResources) {
    TempDir bundle;
    // Written first and alone, so it is found. The top-level file added below then takes over
    // although this one still exists.
    testing::writeTextFile(bundle / "Resources" / "MANIFEST.json",
                           R"({"pipelineVersion": 5, "components": ["resources"]})");
    EXPECT_EQ(BundleManifestLoader::load(bundle.path()).components, std::vector<std::string>{"resources"});

    testing::writeTextFile(bundle / "MANIFEST.json",
                           R"({"pipelineVersion": 5, "components": ["top"], "builtAt": "x"})");
    // The unknown key builtAt is ignored: the result equals a manifest made from the version and
    // components alone.
    EXPECT_EQ(BundleManifestLoader::load(bundle.path()), (BundleManifest{5, {"top"}}));
}

TEST(BundleManifestLoader, UnreadableManifestFailsToDecodeAndDefaults) {
    const struct {
        const char* name;
        const char* text;
        // Searched for anywhere in the description, so it may be a fragment such as the path of
        // the offending key.
        const char* descriptionEnd;
    } cases[] = {
        {"no components", R"({"pipelineVersion": 5})", "'components': missing"},
        {"version as string", R"({"pipelineVersion": "5", "components": []})", "'pipelineVersion'"},
        {"components not strings", R"({"pipelineVersion": 5, "components": [1]})", "'components[0]'"},
        {"not an object", R"([5])", "'pipelineVersion'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir bundle;
        testing::writeTextFile(bundle / "MANIFEST.json", c.text);
        const auto error = loadError(bundle.path());
        EXPECT_EQ(error.kind(), BundleManifestError::Kind::decodeFailed);
        EXPECT_EQ(error.location(), bundle / "MANIFEST.json");
        const std::string description = error.what();
        // rfind with start position 0 can match only at the beginning, so a result of 0 means that
        // the description starts with this prefix.
        EXPECT_EQ(
            description.rfind("Failed to decode MANIFEST.json at " + (bundle / "MANIFEST.json").string() + ": ", 0), 0u)
            << description;
        EXPECT_NE(description.find(c.descriptionEnd), std::string::npos) << description;
        // loadOrDefault hides decoding failures too, not just a missing file.
        EXPECT_EQ(BundleManifestLoader::loadOrDefault(bundle.path()), BundleManifest::defaultManifest());
    }
}

TEST(BundleManifestLoader, InvalidJsonDescriptionEndsWithReaderMessage) {
    TempDir bundle;
    // Ends after the comma, so the object is never closed and the JSON parser itself must fail,
    // before any key is looked at.
    const std::string text = R"({"pipelineVersion": 5,)";
    testing::writeTextFile(bundle / "MANIFEST.json", text);
    std::string readerMessage;
    try {
        // The same text is parsed directly to obtain the library's message, so the test does not
        // depend on its exact wording.
        const auto parsed = json::Json::parse(text);
        ADD_FAILURE() << "parsed: " << parsed.dump();
    } catch (const json::Json::exception& error) {
        readerMessage = error.what();
        readerMessage = readerMessage.substr(readerMessage.find("] ") + 2);  // without "[json.exception...] "
    }
    // An empty message would match the end of any description and make the last check meaningless.
    ASSERT_FALSE(readerMessage.empty());
    const auto error = loadError(bundle.path());
    EXPECT_EQ(error.kind(), BundleManifestError::Kind::decodeFailed);
    const std::string description = error.what();
    // The sizes are unsigned, so the subtraction below would wrap round if the description were
    // the shorter one.
    ASSERT_GE(description.size(), readerMessage.size());
    EXPECT_EQ(description.substr(description.size() - readerMessage.size()), readerMessage) << description;
}

TEST(BundleManifestLoader, ManifestDirectoryIsDecodeFailure) {
    TempDir bundle;
    // The path exists but cannot be read as a file, which must count as a decoding failure and not
    // as a missing manifest.
    fs::create_directories(bundle / "MANIFEST.json");
    EXPECT_EQ(loadError(bundle.path()).kind(), BundleManifestError::Kind::decodeFailed);
}

TEST(BundleManifestLoader, ValidateAcceptsOnlyVersionFive) {
    // The single accepted version and its two neighbours, so an error of one at either bound is
    // noticed.
    for (const int version : {4, 5, 6}) {
        SCOPED_TRACE(version);
        TempDir bundle;
        testing::writeTextFile(bundle / "MANIFEST.json",
                               R"({"pipelineVersion": )" + std::to_string(version) + R"(, "components": ["adapter"]})");
        const auto manifest = BundleManifestLoader::load(bundle.path());
        // Loading succeeds for all three versions; a caller that skips validate therefore gets an
        // unsupported manifest without any error.
        EXPECT_EQ(manifest.pipelineVersion, version);
        if (version == 5) {
            EXPECT_NO_THROW(BundleManifestLoader::validate(manifest));
            continue;
        }
        try {
            BundleManifestLoader::validate(manifest);
            ADD_FAILURE() << "validate accepted " << version;
        } catch (const BundleManifestError& error) {
            EXPECT_EQ(error.kind(), BundleManifestError::Kind::unsupportedVersion);
            EXPECT_EQ(error.found(), version);
            // Both bounds are inclusive and equal, hence the "5...5" in the message.
            EXPECT_EQ(error.supported().lowerBound, 5);
            EXPECT_EQ(error.supported().upperBound, 5);
            EXPECT_EQ(std::string(error.what()),
                      "Bundle pipelineVersion " + std::to_string(version) +
                          " outside supported range 5...5. Upgrade brevon-server to match the Mac app.");
        }
    }
}

TEST(BundleManifest, JsonRoundTripWritesTheTwoKeys) {
    // Version 7 lies outside the supported range on purpose: encoding and decoding keep it and do
    // not validate.
    const BundleManifest manifest{7, {"adapter", "steering", "softprompt"}};
    const auto json = manifest.toJson();
    EXPECT_EQ(json.size(), 2u);
    // The version must be written as an integer, because a quoted "5" is refused on decoding.
    EXPECT_TRUE(json.at("pipelineVersion").is_number_integer());
    EXPECT_EQ(BundleManifest::decode(json), manifest);
}

}  // namespace
}  // namespace brevon::composition
