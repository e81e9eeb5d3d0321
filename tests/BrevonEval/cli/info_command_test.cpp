/*
 * Checks what the info command reports about a bundle directory: digests and sizes of its files,
 * the system prompt's digest and character count, and the stages of a load. The first test calls
 * describeBundle directly and then repeats one case through the command line; the others use the
 * command line alone. Expected digests come from the sha256sum program or from the crypto library.
 * A value that cannot be determined is left out of the report, and stages appear only when the
 * bundle was really loaded.
 */
#include "BrevonEval/cli/info_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "BrevonEval/cli/root_command.h"
#include "support/crypto/crypto.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/command.h"
#include "tests/testing/test_support.h"

namespace brevon::cli {
namespace {

namespace fs = std::filesystem;
using json::Json;
using testing::TempDir;

// Expected for both zero-byte inputs below, the model file and the empty system prompt: an empty
// file still has a digest, unlike an absent one.
constexpr const char* kEmptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

struct RunOutcome {
    int status;
    std::string out, err;
};

RunOutcome runCommand(const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = runRootCommand(arguments, out, err);
    return {status, out.str(), err.str()};
}

// Hashes with a separate program, so the command's own chunked reading is not compared with
// itself.
std::string sha256sum(const fs::path& path) {
    const auto result = testing::runCommand({"sha256sum", path.string()});
    EXPECT_EQ(result.status, 0) << result.output;
    // The program prints 64 hexadecimal digits and then the file name, which is cut off here.
    return result.output.substr(0, 64);
}

// Edited copies of a bundle directory, hashed without loading.
TEST(InfoCommand, ArtifactDigestsAndSizes) {
    TempDir work;
    const fs::path bundle = work / "Bundle";
    testing::writeTextFile(bundle / kInfoModelFile, "");  // zero bytes
    std::string mebibyte(1 << 20, '\0');
    // Gives bytes that vary with position (0, 16, 32, 49 for the first four), so a lost or
    // repeated byte would change the digest.
    for (std::size_t i = 0; i < mebibyte.size(); ++i) mebibyte[i] = static_cast<char>((i * 131) >> 3);
    testing::writeTextFile(bundle / kInfoAdapterFile, mebibyte);  // exactly one chunk
    // Four bytes past the chunk boundary, so the last read is a short one.
    testing::writeTextFile(bundle / kInfoSteeringFile, mebibyte + "tail");
    fs::create_directories(bundle / kInfoSoftPromptFile);  // a directory: no digest, no size

    struct Case {
        const char* name;
        std::optional<std::string> prompt;  // absent: no file
        std::optional<std::string> sha;
        std::optional<std::int64_t> chars;
    };
    // The third prompt is three bytes but one character, since the accent joins the letter. The
    // last one exists yet cannot be decoded, and is reported like a missing file, with neither
    // digest nor count.
    const Case cases[] = {
        {"no system prompt", std::nullopt, std::nullopt, std::nullopt},
        {"empty system prompt", "", kEmptyDigest, 0},
        {"letter and combining accent", "e\xcc\x81", crypto::sha256Hex("e\xcc\x81"), 1},
        {"not UTF-8", "\xff\xfe", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Clears the prompt of the previous case; removing a file that is not there is no error,
        // so the first pass works too.
        fs::remove(bundle / kInfoSystemPromptFile);
        if (c.prompt) testing::writeTextFile(bundle / kInfoSystemPromptFile, *c.prompt);
        const InfoOutput info = describeBundle(bundle, readInfoSystemPrompt(bundle), std::nullopt);
        EXPECT_EQ(info.systemPromptSha, c.sha) << c.name;
        EXPECT_EQ(info.systemPromptChars, c.chars) << c.name;

        // The remaining fields are checked again in each case, because the prompt must not
        // influence them.
        EXPECT_EQ(info.bundlePath, bundle.string());
        EXPECT_EQ(info.modelSha, kEmptyDigest);
        EXPECT_EQ(info.modelBytes, 0);
        EXPECT_EQ(info.adapterEncSha, sha256sum(bundle / kInfoAdapterFile));
        EXPECT_EQ(info.adapterEncBytes, 1 << 20);
        EXPECT_EQ(info.steeringSha, sha256sum(bundle / kInfoSteeringFile));
        EXPECT_FALSE(info.softPromptEncSha);
        EXPECT_FALSE(info.softPromptEncBytes);
        EXPECT_FALSE(info.stages);
    }
    // Through the command line: sorted, pretty, slashes plain, one line feed.
    testing::writeTextFile(bundle / kInfoSystemPromptFile, "e\xcc\x81");
    const auto outcome = runCommand({"info", "--no-load", "--bundle-path", bundle.string()});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_TRUE(outcome.err.empty());
    ASSERT_EQ(outcome.out.back(), '\n');
    EXPECT_NE(outcome.out.find("\"bundlePath\": \"" + bundle.string() + "\""), std::string::npos);
    EXPECT_EQ(outcome.out.find("\\/"), std::string::npos);
    const Json printed = json::parse(outcome.out, "info");
    // Encoding the parsed output again must give the same text, which proves key order and
    // indentation without spelling out the whole report.
    EXPECT_EQ(outcome.out, json::makeJSONEncoder().encode(printed) + "\n");
    EXPECT_EQ(printed["systemPromptChars"], 1);
    EXPECT_EQ(printed["systemPromptSha"], sha256sum(bundle / kInfoSystemPromptFile));  // all three bytes
    EXPECT_EQ(printed["modelBytes"], 0);
    // Without a load the key is missing altogether, not present with a null.
    EXPECT_FALSE(printed.contains("stages"));
}

TEST(InfoCommand, NoLoadWithAMissingBundlePrintsOnlyThePath) {
    TempDir work;
    const std::string missing = (work / "nowhere").string();
    const auto outcome = runCommand({"info", "--no-load", "-b", missing});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    // Each file is absent, so no digest or size key is printed, and --no-load does not treat that
    // as an error.
    EXPECT_EQ(outcome.out, "{\n  \"bundlePath\": \"" + missing + "\"\n}\n");

    // The same path without --no-load has to be composed, and that fails with nothing on the
    // output stream.
    const auto failed = runCommand({"info", "-b", missing});
    EXPECT_EQ(failed.status, 1);
    EXPECT_TRUE(failed.out.empty());
    EXPECT_EQ(failed.err.rfind("Error: ", 0), 0u) << failed.err;
}

TEST(InfoCommand, ALoadReportsTheStagesAndStillHashesADisabledStagesFile) {
    TempDir work;
    // Points temporary files into this test's directory, so the check at the end sees just what
    // this run left behind.
    testing::ScopedEnvironmentVariable tmpdir("TMPDIR", (work / "tmp").string());
    fs::create_directories(work / "tmp");
    const auto bundle = testing::writeTinyBundle(work / "bundle");
    // Plain text is enough here because --no-adapter keeps the stage from being applied, while the
    // file is still hashed.
    testing::writeTextFile(bundle.bundlePath / kInfoAdapterFile, "sealed adapter");
    const auto outcome = runCommand({"info", "-b", bundle.bundlePath.string(), "--no-adapter"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const Json printed = json::parse(outcome.out, "info");
    EXPECT_EQ(printed["adapterEncSha"], crypto::sha256Hex("sealed adapter"));
    EXPECT_EQ(printed["stages"]["adapterApplied"], false);
    EXPECT_EQ(printed["stages"]["steeringApplied"], true);
    EXPECT_EQ(printed["modelSha"], sha256sum(bundle.modelDir / "model.safetensors"));
    // The count in the file report and the one in the loaded stages must agree.
    EXPECT_EQ(printed["systemPromptChars"], printed["stages"]["systemPromptChars"]);
    EXPECT_TRUE(testing::entriesWithPrefix(work / "tmp", "brevon-adapter-").empty());
}

}  // namespace
}  // namespace brevon::cli
