/*
 * Runs AdapterCrypto against files in temporary bundles: a test seals known text, writes it where
 * the code searches, calls a static function and checks the result or the exception type. The key
 * tables and TMPDIR reach the code through environment variables looked up again for later calls,
 * so a test changes the key by declaring another scoped variable. The exception type tells the
 * stages apart: CryptoError for a missing file or too few bytes, crypto::AuthenticationError for
 * data long enough that fails to open, files::FileError for a failed write. The default-key suite
 * at the end stands apart from the fixture because each of its rows sets both tables itself.
 */
#include "BrevonComposition/adapter_crypto.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/crypto/crypto.h"
#include "support/files/files.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/fault_injecting_file_calls.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Adds 28 bytes of nonce and tag to the plaintext, so "weights" (7 bytes) becomes 35. It uses the
// key the fixture puts in the environment, which is why decrypt opens the result without being
// handed a key.
std::string sealed(std::string_view plaintext) { return testing::sealAsset(plaintext, testing::testAssetKey()); }

unsigned modeOf(const fs::path& path) {
    // lstat reports on a symbolic link itself, not on its target. The mask 07777 keeps the
    // set-user-ID, set-group-ID and sticky bits too, so comparing with 0700 also demands that
    // those are clear. If lstat fails, the zeroed struct yields mode 0 after the failure is
    // recorded.
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The entries of a directory, by name.
std::vector<std::string> entries(const fs::path& directory) { return testing::entriesWithPrefix(directory, ""); }

// The test key in the environment and a temporary directory of its own, so what a call leaves there shows.
class AdapterCryptoTest : public ::testing::Test {
protected:
    testing::ScopedTestAssetKey key_;
    TempDir bundle_;
    TempDir tmp_;
    // Must stay declared after tmp_, whose path it reads: members are built in declaration order.
    // In the reverse order of destruction the variable goes before the directory it names.
    testing::ScopedEnvironmentVariable tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(AdapterCryptoTest, DecryptOpensOnlyIntactDataUnderTheRightKey) {
    // Binary bytes, NUL included: the literal's own length, not strlen.
    static constexpr char kPlaintext[] = "adapter weights \x00\x01\x02 and more";
    const std::string plaintext(kPlaintext, sizeof kPlaintext - 1);
    // 16 characters, three escaped bytes and 9 more characters make 28. The space after \x02
    // matters: a hex escape takes in every hex digit that follows, so an "a" directly behind it
    // would become part of the byte.
    ASSERT_EQ(plaintext.size(), 28U);
    const std::string good = sealed(plaintext);
    EXPECT_EQ(AdapterCrypto::decrypt(good), plaintext);

    testing::AssetKey otherKey = testing::testAssetKey();
    // One bit in the last of the 32 key bytes, so a key that was cut short or only partly used
    // would still open the data and fail the test.
    otherKey[31] ^= 0x01;
    const struct {
        const char* name;
        std::string data;
    } refused[] = {
        {"wrong key", testing::sealAsset(plaintext, otherKey)},
        {"truncated by one byte", good.substr(0, good.size() - 1)},
        {"truncated to 29 bytes", good.substr(0, 29)},
    };
    // All three inputs are long enough to reach the cipher: the sealed text has 28 + 28 = 56
    // bytes, the truncated ones 55 and 29, and 29 is the shortest length accepted. That is why
    // they expect AuthenticationError and not the CryptoError for short data.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(AdapterCrypto::decrypt(c.data), crypto::AuthenticationError);
    }
    // One flipped bit anywhere: in the nonce, the ciphertext or the tag.
    for (std::size_t i = 0; i < good.size(); ++i) {
        // A fresh copy for each of the 56 positions, so exactly one bit differs from the good data
        // every time.
        std::string damaged = good;
        damaged[i] = static_cast<char>(damaged[i] ^ 0x10);
        EXPECT_THROW(AdapterCrypto::decrypt(damaged), crypto::AuthenticationError) << "byte " << i;
    }
}

TEST_F(AdapterCryptoTest, DecryptNeedsAtLeastOneCiphertextByte) {
    const std::string empty = sealed("");
    // An empty plaintext leaves just the 28 bytes of nonce and tag. This is one byte under the
    // minimum, so it is refused although it was sealed correctly with the right key.
    ASSERT_EQ(empty.size(), 28u);
    try {
        // Written as try and catch because the kind and the exact message are checked as well. An
        // exception of another type passes the handler and fails the test.
        AdapterCrypto::decrypt(empty);
        ADD_FAILURE() << "28 bytes decrypted";
    } catch (const AdapterCrypto::CryptoError& error) {
        EXPECT_EQ(error.kind(), AdapterCrypto::CryptoError::Kind::invalidEncryptedData);
        EXPECT_STREQ(error.what(), "Encrypted data is corrupted (too small or wrong format)");
    }
    EXPECT_THROW(AdapterCrypto::decrypt(""), AdapterCrypto::CryptoError);

    const std::string oneByte = sealed("x");
    // The other side of the limit: 28 + 1 = 29 bytes must open.
    ASSERT_EQ(oneByte.size(), 29u);
    EXPECT_EQ(AdapterCrypto::decrypt(oneByte), "x");
}

TEST_F(AdapterCryptoTest, MalformedEnvironmentKeyIsRefusedByNameWithoutItsValue) {
    const std::string data = sealed("secret");
    const std::string validTable(64, 'a');
    const struct {
        const char* name;
        const char* variable;
        std::string value;
    } cases[] = {
        {"A too short", "BREVON_ASSET_KEY_A", std::string(63, '7')},
        {"A not hex", "BREVON_ASSET_KEY_A", "q" + std::string(63, '7')},
        {"B too long", "BREVON_ASSET_KEY_B", std::string(65, '7')},
        {"B empty", "BREVON_ASSET_KEY_B", ""},
        {"B with colons", "BREVON_ASSET_KEY_B", "77:" + std::string(62, '7')},
    };
    // Each row spoils one variable while the other keeps the fixture's value. "A not hex" has the
    // correct 64 characters, so only a check of the digits can refuse it; "B with colons" has 3 +
    // 62 = 65. An empty variable counts as malformed, not as unset.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::ScopedEnvironmentVariable table(c.variable, c.value);
        try {
            AdapterCrypto::decrypt(data);
            ADD_FAILURE() << "a malformed key decrypted";
        } catch (const crypto::AuthenticationError&) {
            // This handler has to stand before the std::runtime_error one: handlers are tried in
            // order, and the general one would take this exception too if it derives from that
            // type.
            ADD_FAILURE() << "a malformed key reached the cipher";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            EXPECT_NE(message.find(c.variable), std::string::npos) << message;
            // Every non-empty value contains "7777", so the search also catches a message that
            // quotes only a piece of the key. The empty value has nothing to quote.
            if (!c.value.empty()) {
                EXPECT_EQ(message.find("7777"), std::string::npos) << message;
            }
        }
    }
    // A well-formed override that differs from the test tables gives a different key.
    testing::ScopedEnvironmentVariable table("BREVON_ASSET_KEY_A", validTable);
    // 64 hex digits pass the format check, so this key does reach the cipher and fails there,
    // unlike the rows above.
    EXPECT_THROW(AdapterCrypto::decrypt(data), crypto::AuthenticationError);
}

TEST_F(AdapterCryptoTest, FindAdapterResourceSearchesInOrder) {
    EXPECT_FALSE(AdapterCrypto::findAdapterResource(bundle_.path(), "adapter_config.json"));
    // Listed in reverse order of precedence: the bundle's root is preferred, then Adapters, then
    // ModelResources/Adapters.
    const fs::path candidates[] = {bundle_ / "ModelResources" / "Adapters" / "adapter_config.json",
                                   bundle_ / "Adapters" / "adapter_config.json", bundle_ / "adapter_config.json"};
    // Adding the candidates from last to first, each new one wins.
    for (const auto& candidate : candidates) {
        // Files from earlier passes stay in place, so on the third pass all three exist and the
        // one in the root must win.
        testing::writeTextFile(candidate, "{}");
        EXPECT_EQ(AdapterCrypto::findAdapterResource(bundle_.path(), "adapter_config.json"), candidate);
    }
}

TEST_F(AdapterCryptoTest, DecryptAdapterToTempMakesPrivateAdapterDirectory) {
    const std::string weights = "decrypted safetensors bytes";
    const std::string config = R"({"fine_tune_type": "lora"})";
    // The weights and the configuration lie in different directories on purpose: each is searched
    // for separately, and the result brings them together in one directory.
    testing::writeTextFile(bundle_ / "Adapters" / "adapters.safetensors.enc", sealed(weights));
    testing::writeTextFile(bundle_ / "adapter_config.json", config);
    ASSERT_TRUE(AdapterCrypto::hasEncryptedAdapter(bundle_.path()));

    const fs::path directory = AdapterCrypto::decryptAdapterToTemp(bundle_.path());
    EXPECT_EQ(directory.parent_path(), tmp_.path());
    EXPECT_TRUE(
        std::regex_match(directory.filename().string(),
                         std::regex("brevon-adapter-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << directory;
    EXPECT_EQ(modeOf(directory), 0700u);
    // Comparing the whole listing shows that the .enc suffix is dropped and that no sealed copy or
    // intermediate file is left beside the two.
    EXPECT_EQ(entries(directory), (std::vector<std::string>{"adapter_config.json", "adapters.safetensors"}));
    EXPECT_EQ(testing::readTextFile(directory / "adapters.safetensors"), weights);
    EXPECT_EQ(testing::readTextFile(directory / "adapter_config.json"), config);
    EXPECT_EQ(modeOf(directory / "adapters.safetensors"), 0600u);
    EXPECT_EQ(modeOf(directory / "adapter_config.json"), 0600u);

    // The same bundle decrypted again gets a directory of its own, so cleaning up one result does
    // not pull the files from under the user of another.
    const fs::path second = AdapterCrypto::decryptAdapterToTemp(bundle_.path());
    EXPECT_NE(second, directory);

    AdapterCrypto::cleanup(directory);
    EXPECT_FALSE(fs::exists(directory));
    AdapterCrypto::cleanup(directory);  // already gone: nothing happens
    AdapterCrypto::cleanup(bundle_ / "never-existed");
}

TEST_F(AdapterCryptoTest, DecryptAdapterToTempFailuresLeaveNoDirectory) {
    // Both missing parts give the same kind, so the message is what tells the caller which file
    // was not found.
    const auto expectAdapterNotFound = [&](const std::string& message) {
        try {
            AdapterCrypto::decryptAdapterToTemp(bundle_.path());
            ADD_FAILURE() << "no failure";
        } catch (const AdapterCrypto::CryptoError& error) {
            EXPECT_EQ(error.kind(), AdapterCrypto::CryptoError::Kind::adapterNotFound);
            EXPECT_EQ(std::string(error.what()), message);
        }
    };
    expectAdapterNotFound("Encrypted adapter not found under " + bundle_.path().string());

    std::string damaged = sealed("weights");
    damaged[15] = static_cast<char>(damaged[15] ^ 0x01);
    testing::writeTextFile(bundle_ / "ModelResources" / "Adapters" / "adapters.safetensors.enc", damaged);
    EXPECT_TRUE(AdapterCrypto::hasEncryptedAdapter(bundle_.path()));
    // The sealed weights are already damaged here, yet the missing configuration is what gets
    // reported: both files are located before anything is decrypted. Once the configuration
    // exists, the same damage surfaces as AuthenticationError.
    expectAdapterNotFound("adapter_config.json not found under " + bundle_.path().string());

    testing::writeTextFile(bundle_ / "adapter_config.json", "{}");
    EXPECT_THROW(AdapterCrypto::decryptAdapterToTemp(bundle_.path()), crypto::AuthenticationError);
    EXPECT_TRUE(entries(tmp_.path()).empty());

    // A write failing after the directory was made: the directory and what it held are removed.
    testing::writeTextFile(bundle_ / "ModelResources" / "Adapters" / "adapters.safetensors.enc", sealed("weights"));
    // The call writes two files. Failing the first write leaves a new directory to remove; failing
    // the second leaves a finished file inside it as well.
    for (const int nthWrite : {1, 2}) {
        SCOPED_TRACE(nthWrite);
        files::FaultInjectingFileSystemCalls failing(files::FaultInjectingFileSystemCalls::Call::write, nthWrite,
                                                     ENOSPC);
        // Installed only after the bundle is written, so the setup cannot use up the write count.
        // Declared after `failing`, it is destroyed first and never refers to a dead object.
        files::ScopedFileSystemCalls scoped(failing);
        EXPECT_THROW(AdapterCrypto::decryptAdapterToTemp(bundle_.path()), files::FileError);
        EXPECT_TRUE(entries(tmp_.path()).empty());
    }
}

TEST_F(AdapterCryptoTest, PlainAdapterIsFoundByItsConfiguration) {
    testing::writeTextFile(bundle_ / "ModelResources" / "Adapters" / "adapter_config.json", "{}");
    testing::writeTextFile(bundle_ / "ModelResources" / "Adapters" / "adapters.safetensors", "weights");
    // Only a file with the .enc suffix counts as encrypted; plain weights in a searched directory
    // do not.
    EXPECT_FALSE(AdapterCrypto::hasEncryptedAdapter(bundle_.path()));
    EXPECT_EQ(AdapterCrypto::plaintextAdapterDir(bundle_.path()), bundle_ / "ModelResources" / "Adapters");
    TempDir empty;
    EXPECT_FALSE(AdapterCrypto::plaintextAdapterDir(empty.path()));
}

TEST_F(AdapterCryptoTest, PromptsDecryptFromEitherLocation) {
    const struct {
        const char* name;
        // Both functions share this signature, so one loop holds them to the same rules.
        std::optional<std::string> (*decrypt)(const fs::path&);
        const char* file;
        const char* subdirectory;
    } cases[] = {
        {"soft prompt", AdapterCrypto::decryptSoftPrompt, "wellbeing_softprompt.safetensors", "SoftPromptResources"},
        {"system prompt", AdapterCrypto::decryptSystemPrompt, "system-prompt.txt", "PromptResources"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir bundle;
        const std::string encrypted = std::string(c.file) + ".enc";
        // A plain file alone is the caller's business.
        testing::writeTextFile(bundle / c.file, "plain");
        testing::writeTextFile(bundle / c.subdirectory / c.file, "plain");
        // No encrypted file is an ordinary outcome, reported as nullopt and not as an exception,
        // even with plain files in both places.
        EXPECT_EQ(c.decrypt(bundle.path()), std::nullopt);

        testing::writeTextFile(bundle / c.subdirectory / encrypted, sealed("from subdirectory"));
        EXPECT_EQ(c.decrypt(bundle.path()), "from subdirectory");
        testing::writeTextFile(bundle / encrypted, sealed("from bundle"));
        // The subdirectory's copy is still there, so this shows that the bundle's root takes
        // precedence.
        EXPECT_EQ(c.decrypt(bundle.path()), "from bundle");

        // 9 bytes, under the minimum of 29. The intact copy in the subdirectory is not used as a
        // fallback: the first file found decides, and its failure reaches the caller.
        testing::writeTextFile(bundle / encrypted, "too short");
        EXPECT_THROW(c.decrypt(bundle.path()), AdapterCrypto::CryptoError);

        testing::AssetKey otherKey = testing::testAssetKey();
        otherKey[0] ^= 0x80;
        std::string flipped = sealed("from bundle");
        flipped[20] = static_cast<char>(flipped[20] ^ 0x04);
        const std::string good = sealed("from bundle");
        // "from bundle" seals to 11 + 28 = 39 bytes; cut to 30 it still passes the length check,
        // so all three fail in authentication.
        for (const auto& damaged : {testing::sealAsset("from bundle", otherKey), flipped, good.substr(0, 30)}) {
            testing::writeTextFile(bundle / encrypted, damaged);
            EXPECT_THROW(c.decrypt(bundle.path()), crypto::AuthenticationError);
        }
    }
    // Prompts are returned in memory, so nothing may appear under TMPDIR. The check waits until
    // the loop is over, when each case's own bundle has been destroyed.
    EXPECT_TRUE(entries(tmp_.path()).empty());
}

}  // namespace
}  // namespace brevon::composition

namespace brevon::composition {
namespace {

TEST(AdapterCryptoDefaultKey, WarnsOnceABundleWithEncryptedAssetsMeetsTheAllZeroKey) {
    const std::string zeros(64, '0');
    // Well-formed with 64 digits, and different from `zeros` only in the last one, so a comparison
    // that stopped early would confuse the two.
    const std::string other = std::string(63, '0') + "1";
    struct Case {
        const char* name;
        const char* encryptedFile;  // nullptr: plain bundle
        std::optional<std::string> tableA, tableB;
        bool warned;
    };
    const Case cases[] = {
        {"built-in tables", "Adapters/adapters.safetensors.enc", std::nullopt, std::nullopt, true},
        {"both tables zero", "PromptResources/system-prompt.txt.enc", zeros, zeros, true},
        {"equal tables cancel out", "wellbeing_softprompt.safetensors.enc", other, other, true},
        {"a real key", "Adapters/adapters.safetensors.enc", other, zeros, false},
        {"malformed table", "Adapters/adapters.safetensors.enc", std::string("xyz"), zeros, false},
        {"nothing encrypted", nullptr, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir bundle;
        testing::writeTextFile(bundle / "PromptResources" / "system-prompt.txt", "plain");
        // Filler that was never sealed: the warning depends on the file being there under its
        // encrypted name, not on whether it opens.
        if (c.encryptedFile) testing::writeTextFile(bundle / c.encryptedFile, std::string(40, 'x'));
        testing::ScopedEnvironmentVariable tableA("BREVON_ASSET_KEY_A", c.tableA);
        testing::ScopedEnvironmentVariable tableB("BREVON_ASSET_KEY_B", c.tableB);
        std::ostringstream lines;
        spdlog::logger logger("test", std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
        // Level and message only, with no timestamp, so the output can be compared as a whole.
        logger.set_pattern("%l|%v");
        AdapterCrypto::warnIfDefaultKey(bundle.path(), logger);
        const std::string expected =
            "warning|the bundle '" + bundle.path().string() +
            "' holds encrypted assets and the asset key is the built-in all-zero default; set BREVON_ASSET_KEY_A "
            "and BREVON_ASSET_KEY_B (build settings or environment variables) to the deployment's key\n";
        // Equality with the entire output also proves that one call logs no more than one line.
        // For the malformed table the call must stay silent and not throw.
        EXPECT_EQ(lines.str(), c.warned ? expected : "");
        EXPECT_EQ(lines.str().find(other), std::string::npos);
    }
}

}  // namespace
}  // namespace brevon::composition
