/*
 * Checks how the values built into the server are read: the update signing key from hex text, the
 * feed address from a URL, and the server version. The first two are plain functions that return
 * an empty optional for unusable text, tested with tables of inputs. The version is read by
 * several threads at once, which must all get the same value from one shared object.
 */
#include "BrevonEval/updates/build_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "BrevonEval/updates/internal/build_secrets_values.h"
#include "tests/testing/test_support.h"

namespace brevon::updates {
namespace {

constexpr const char* kKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

TEST(BuildSecretsTest, TheSigningKeyNeedsExactly32DecodedBytes) {
    const auto key = updateSigningKey(kKeyHex);
    ASSERT_TRUE(key.has_value());
    std::string upperWithColons;
    // Puts a separator before each byte but the first: a colon when i is not a multiple of 4, else
    // a blank. The text therefore starts "D7:5A 98:01".
    for (std::size_t i = 0; i < 64; i += 2) {
        if (i) upperWithColons += i % 4 ? ":" : " ";
        upperWithColons += static_cast<char>(std::toupper(kKeyHex[i]));
        upperWithColons += static_cast<char>(std::toupper(kKeyHex[i + 1]));
    }
    // Blanks and colons between digits are skipped, but a line end is not: the 65-character text
    // is refused although its digits are complete.
    const struct {
        const char* name;
        std::string text;
        bool usable;
    } rows[] = {
        {"plain", kKeyHex, true},
        {"upper case with colons and blanks", upperWithColons, true},
        {"trailing line end (65 characters)", std::string(kKeyHex) + "\n", false},
        {"62 digits (31 bytes)", std::string(kKeyHex).substr(0, 62), false},
        {"66 digits (33 bytes)", std::string(kKeyHex) + "00", false},
        {"empty", "", false},
        {"a placeholder", "REPLACE_WITH_UPDATE_KEY", false},
    };
    for (const auto& row : rows) {
        const auto decoded = updateSigningKey(row.text);
        EXPECT_EQ(decoded.has_value(), row.usable) << row.name;
        if (decoded) {
            EXPECT_EQ(*decoded, *key) << row.name;
        }
    }
}

// The scheme is compared without regard to case, a host is required, and an accepted address comes
// back exactly as written.
TEST(BuildSecretsTest, OnlyHttpAndHttpsAddressesServeAsTheFeed) {
    const struct {
        const char* text;
        bool usable;
    } rows[] = {
        {"https://updates.example.com/server/appcast.json", true},
        {"http://127.0.0.1:8080/appcast.json", true},
        {"HTTPS://updates.example.com/server/appcast.json", true},
        {"", false},
        {"updates.example.com/server/appcast.json", false},
        {"ftp://updates.example.com/appcast.json", false},
        {"file:///etc/passwd", false},
        {"https://", false},
        {"https://exa mple.com/x", false},
    };
    for (const auto& row : rows) {
        const auto address = updateFeedAddress(row.text);
        EXPECT_EQ(address.has_value(), row.usable) << row.text;
        if (address) {
            EXPECT_EQ(*address, row.text);
        }
    }
}

TEST(BuildSecretsTest, TheCompiledVersionWinsAndEveryFirstReaderSeesOneValue) {
    // Sets a competing value, with blanks around it, that a compiled version must override.
    testing::ScopedEnvironmentVariable version(kServerVersionEnvironmentVariable, " 9.9.9 ");
    std::vector<std::string> seen(8);
    std::vector<std::thread> readers;
    // The vector has its full size before the threads start and each thread writes its own
    // element, so no lock is needed; the joins come before the first read.
    for (std::size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&seen, i] { seen[i] = BuildSecrets::serverVersion(); });
    }
    for (std::thread& reader : readers) reader.join();
    for (const std::string& value : seen) EXPECT_EQ(value, seen.front());
    // A build without a compiled version has an empty string here, and then the test checks just
    // that the readers agree.
    if (*internal::kCompiledServerVersion != '\0') {
        EXPECT_EQ(seen.front(), internal::kCompiledServerVersion);
        EXPECT_EQ(BuildSecrets::serverVersion(), internal::kCompiledServerVersion);
    }
    // The getter returns a reference, and equal addresses show that repeated calls hand out the
    // same object rather than a new one.
    EXPECT_EQ(&BuildSecrets::serverVersion(), &BuildSecrets::serverVersion());
}

}  // namespace
}  // namespace brevon::updates
