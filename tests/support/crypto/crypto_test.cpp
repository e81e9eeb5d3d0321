/*
 * Checks the crypto helpers against known values and rules: SHA-256, hex, comparison, both Base64
 * forms, random tokens and UUIDs. Decoders report bad input as an empty optional, which differs
 * from the present but empty result of an empty input. Functions with random output are checked by
 * length, alphabet and lack of repeats, and tokens are also read back through the URL decoder.
 */
#include "support/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using brevon::crypto::Bytes;

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(CryptoDigestTest, Sha256HexMatchesKnownDigests) {
    struct Case {
        std::string input;
        const char* hex;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::crypto::sha256Hex(c.input), c.hex) << c.input;
        EXPECT_EQ(brevon::crypto::hexEncode(brevon::crypto::sha256(c.input)), c.hex) << c.input;
    }
    // Feeding the text in pieces must give the digest of the joined text, and an empty piece must
    // change nothing.
    brevon::crypto::Sha256Hasher hasher;
    hasher.update(std::string_view("salt"));
    hasher.update(std::string_view(""));
    hasher.update(std::string_view(":secret"));
    EXPECT_EQ(brevon::crypto::hexEncode(hasher.finish()), brevon::crypto::sha256Hex("salt:secret"));
    // One million bytes fill exactly 15,625 blocks of 64 bytes, so the padding needs a block of
    // its own.
    EXPECT_EQ(brevon::crypto::sha256Hex(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(CryptoHexTest, EncodesLowerCase) {
    // 0x00 and 0x0f show that each byte keeps its leading zero.
    const Bytes bytes = {0x00, 0x0f, 0xa0, 0xff};
    EXPECT_EQ(brevon::crypto::hexEncode(bytes), "000fa0ff");
}

TEST(CryptoHexTest, DecodeRules) {
    struct Case {
        const char* name;
        std::string input;
        std::optional<Bytes> expected;
    };
    const std::string key = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
    const auto keyBytes = brevon::crypto::hexDecode(key);
    ASSERT_TRUE(keyBytes);
    ASSERT_EQ(keyBytes->size(), 32u);
    std::string upperWithSeparators;
    for (std::size_t i = 0; i < key.size(); i += 2) {
        // A blank and a colon take turns between the pairs, so the text begins "D7 5A:98 01:82".
        if (i > 0) upperWithSeparators += i % 4 == 0 ? ":" : " ";
        upperWithSeparators += static_cast<char>(std::toupper(key[i]));
        upperWithSeparators += static_cast<char>(std::toupper(key[i + 1]));
    }
    // Blanks and colons are dropped before digits are paired, so they may even split a pair: "0
    // 0:F F" is 00 ff. Tabs and line ends are not dropped. "0\t" has an even length but still
    // fails, because the tab is no digit.
    const Case cases[] = {
        {"empty is present and empty", "", Bytes{}},
        {"only separators", " : ", Bytes{}},
        {"single digit", "0", std::nullopt},
        {"digit then letter beyond f", "0g", std::nullopt},
        {"upper case", "00FF", Bytes{0x00, 0xff}},
        {"blank and colon between pairs", "00 :FF", Bytes{0x00, 0xff}},
        {"separator inside a pair", "0 0:F F", Bytes{0x00, 0xff}},
        {"trailing line end makes it odd", key + "\n", std::nullopt},
        {"tab is not removed", "00\t0", std::nullopt},
        {"even with a tab", "0\t", std::nullopt},
        {"non-ASCII", "00\xc3\xa9", std::nullopt},
        {"62 digits", key.substr(0, 62), Bytes(keyBytes->begin(), keyBytes->end() - 1)},
        {"upper case with separators", upperWithSeparators, keyBytes},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::crypto::hexDecode(c.input), c.expected) << c.name;
    }
}

TEST(CryptoCompareTest, ConstantTimeComparisons) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    // A difference in length is a difference, as the trailing blank shows. The cases check results
    // only; nothing here measures time.
    const Case cases[] = {
        {"", "", true},
        {"secret", "secret", true},
        {"secret", "secreT", false},
        {"Secret", "secret", false},
        {"secret", "secret ", false},
        {"", "x", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::crypto::constantTimeBytesEqual(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(brevon::crypto::constantTimeEquals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    }
}

TEST(CryptoBase64Test, StandardAlphabetVectors) {
    struct Case {
        std::string bytes;
        const char* encoded;
    };
    // The inputs cover each remainder modulo three: one byte left over gives two padding signs,
    // two give one. In the last case the bits split into 62, 63, 62, 63, the two highest values of
    // the alphabet, written "+/+/".
    const Case cases[] = {{"", ""},
                          {"f", "Zg=="},
                          {"fo", "Zm8="},
                          {"foo", "Zm9v"},
                          {"foob", "Zm9vYg=="},
                          {"fooba", "Zm9vYmE="},
                          {"foobar", "Zm9vYmFy"},
                          {"\xfb\xff\xbf", "+/+/"}};
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::crypto::base64Encode(c.bytes), c.encoded);
        const auto decoded = brevon::crypto::base64Decode(c.encoded);
        ASSERT_TRUE(decoded) << c.encoded;
        EXPECT_EQ(text(*decoded), c.bytes);
    }
    // The standard decoder is strict: it wants full padding at the very end, no white space and no
    // letters of the URL alphabet.
    const char* bad[] = {"Zg", "Zg=", "Z===", "Zg=a", "Zg==Zg==", "Zm9v YmFy", "Zm9v\n", "Zm-_", "====", "Zm9*"};
    for (const char* input : bad) {
        EXPECT_FALSE(brevon::crypto::base64Decode(input)) << input;
    }
}

TEST(CryptoBase64Test, UrlFormIsUnpaddedAndReadsEveryForm) {
    // The first three bytes give "-_-_". The lone 0x01 splits into the values 0 and 16, hence
    // "AQ", with no padding after it.
    const std::string bytes = "\xfb\xff\xbf\x01";
    EXPECT_EQ(
        brevon::crypto::base64UrlEncode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        "-_-_AQ");
    struct Case {
        const char* input;
        std::optional<std::string> bytes;
    };
    // This decoder takes both alphabets and full, partial or no padding, but refuses white space
    // and a padding sign in the middle. "-_-_A" fails because one leftover character holds 6 bits,
    // too few for a byte.
    const Case cases[] = {
        {"-_-_AQ", bytes},          {"-_-_AQ==", bytes},        {"+/+/AQ", bytes},
        {"+/+/AQ==", bytes},        {"", std::string()},        {"Zg", "f"},
        {"-_-_A", std::nullopt},    {"-_-_AQ=", bytes},         {"-_ -_AQ", std::nullopt},
        {"-_-_AQ\n", std::nullopt}, {"-_=-_AQ=", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = brevon::crypto::base64UrlDecode(c.input);
        // Presence is compared first and ends the test on a mismatch, so the expected value is
        // read only when it exists.
        ASSERT_EQ(decoded.has_value(), c.bytes.has_value()) << c.input;
        if (decoded) {
            EXPECT_EQ(text(*decoded), *c.bytes) << c.input;
        }
    }
}

TEST(CryptoRandomTest, TokensAreUnpaddedBase64Url) {
    struct Case {
        std::size_t bytes;
        std::size_t length;
    };
    // Without padding, n bytes need 8n/6 characters, rounded up: 16 bytes are 128 bits and 22
    // characters, 32 bytes are 256 bits and 43.
    for (const Case c : {Case{16, 22}, Case{32, 43}, Case{0, 0}}) {
        std::set<std::string> seen;
        for (int i = 0; i < 20; ++i) {
            const std::string token = brevon::crypto::randomToken(c.bytes);
            EXPECT_EQ(token.size(), c.length);
            EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos)
                << token;
            const auto decoded = brevon::crypto::base64UrlDecode(token);
            ASSERT_TRUE(decoded) << token;
            EXPECT_EQ(decoded->size(), c.bytes);
            seen.insert(token);
        }
        // Zero bytes always give the empty token, so the set holds one entry; otherwise all 20
        // must differ.
        EXPECT_EQ(seen.size(), c.bytes == 0 ? 1u : 20u);
    }
    EXPECT_EQ(brevon::crypto::secureRandomBytes(1000).size(), 1000u);
}

TEST(CryptoRandomTest, UuidIsCanonicalUpperCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string uuid = brevon::crypto::uuidV4();
        // The length must stop the test if wrong, as fixed positions are indexed below.
        ASSERT_EQ(uuid.size(), 36u) << uuid;
        for (std::size_t j = 0; j < uuid.size(); ++j) {
            if (j == 8 || j == 13 || j == 18 || j == 23) {
                EXPECT_EQ(uuid[j], '-') << uuid;
            } else {
                EXPECT_NE(std::string("0123456789ABCDEF").find(uuid[j]), std::string::npos) << uuid;
            }
        }
        // Position 14 holds the version digit. Position 19 starts with the variant bits 10, which
        // leaves only 8, 9, A or B.
        EXPECT_EQ(uuid[14], '4') << uuid;
        EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << uuid;
        seen.insert(uuid);
    }
    EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
