/*
 * Runs known Ed25519 key, message and signature triples through signing, key derivation and
 * verification, then feeds keys and signatures of wrong length to the same API. Hex constants are
 * decoded on the way in, and results are encoded again for comparison, so a mismatch prints as
 * readable hex. Both verification routes, the key object and the free function, are held to the
 * same answers.
 */
#include "support/crypto/ed25519.h"

#include <gtest/gtest.h>

#include <string>

namespace brevon::crypto {
namespace {

// value() takes successful decoding for granted, so only well-formed hex belongs in the calls
// below.
Bytes hex(std::string_view text) { return hexDecode(text).value(); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
    const char* name;
    const char* seed;
    const char* publicKey;
    const char* message;
    const char* signature;
};
const Vector kVectors[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe246"
     "55141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb"
     "00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc"
     "027beceea1ec40a"},
};

TEST(Ed25519Test, RFC8032VectorsSignDeriveAndVerify) {
    for (const Vector& v : kVectors) {
        SCOPED_TRACE(v.name);
        const Ed25519PrivateKey key(hex(v.seed));
        const Bytes message = hex(v.message);
        EXPECT_EQ(hexEncode(key.publicKey().rawRepresentation()), v.publicKey);
        EXPECT_EQ(hexEncode(key.signature(message)), v.signature);

        const Ed25519PublicKey publicKey(hex(v.publicKey));
        EXPECT_TRUE(publicKey.isValidSignature(hex(v.signature), message));
        EXPECT_TRUE(ed25519Verify(hex(v.publicKey), hex(v.signature), message));

        Bytes flipped = hex(v.signature);
        // One changed bit is enough to break a signature. Byte 10 lies in the first 32 of the 64
        // bytes, the encoded point R, so the scalar half stays intact.
        flipped[10] ^= 0x01;
        EXPECT_FALSE(publicKey.isValidSignature(flipped, message));
        Bytes otherMessage = message;
        // Appending a zero byte changes the message even when it was empty, as in test1, where
        // there is no byte to alter.
        otherMessage.push_back(0);
        EXPECT_FALSE(publicKey.isValidSignature(hex(v.signature), otherMessage));
    }
}

TEST(Ed25519Test, WrongLengthsDoNotVerifyAndKeysOfTheWrongLengthAreRefused) {
    const Vector& v = kVectors[1];
    const Bytes publicKey = hex(v.publicKey);
    const Bytes signature = hex(v.signature);
    const Bytes message = hex(v.message);

    // The lengths sit one either side of the 32-byte key and the 64-byte signature: 31 and 33, 63
    // and 65.
    Bytes shortKey(publicKey.begin(), publicKey.end() - 1);
    Bytes longKey = publicKey;
    longKey.push_back(0);
    Bytes shortSignature(signature.begin(), signature.end() - 1);
    Bytes longSignature = signature;
    longSignature.push_back(0);
    // The free function reports a malformed key as a failed verification, whereas the constructors
    // below throw KeyError for the same bytes.
    EXPECT_FALSE(ed25519Verify(shortKey, signature, message));
    EXPECT_FALSE(ed25519Verify(longKey, signature, message));
    EXPECT_FALSE(ed25519Verify(publicKey, shortSignature, message));
    EXPECT_FALSE(ed25519Verify(publicKey, longSignature, message));
    EXPECT_FALSE(ed25519Verify(publicKey, Bytes{}, message));
    EXPECT_FALSE(Ed25519PublicKey(publicKey).isValidSignature(longSignature, message));

    // The braces matter: with parentheses, the statement would declare a new variable called
    // shortKey instead of constructing a key from it.
    EXPECT_THROW(Ed25519PublicKey{shortKey}, KeyError);
    EXPECT_THROW(Ed25519PublicKey{longKey}, KeyError);
    EXPECT_THROW(Ed25519PrivateKey{shortKey}, KeyError);
    EXPECT_THROW(Ed25519PrivateKey{Bytes{}}, KeyError);
}

}  // namespace
}  // namespace brevon::crypto
