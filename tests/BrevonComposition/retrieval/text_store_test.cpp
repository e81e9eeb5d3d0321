/*
 * Checks how chunk texts and chunk metadata are read from a library folder. Offsets mark the spans
 * of compressed text in text.bin, and a store can fail on opening, give nothing for a chunk, or
 * raise an error while reading; the tests fix which problem leads to which result. The metadata
 * tests load a JSON array in one go, where a single bad record rejects the whole file. Each case
 * writes its own files into a fresh folder before it opens them.
 */
#include "BrevonComposition/retrieval/text_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "BrevonComposition/retrieval/chunk_metadata.h"
#include "support/files/files.h"
#include "support/json/json.h"
#include "tests/testing/retrieval_library.h"
#include "tests/testing/test_support.h"

namespace brevon::retrieval {
namespace {

using testing::deflateRaw;
using testing::TempDir;

using StoreKind = TextStore::StoreError::Kind;

// Returns nothing when the store opens. Just the store's own error is caught, so a file error
// passes through and fails the calling test.
std::optional<StoreKind> openingError(const TempDir& dir) {
    try {
        TextStore store(dir / "text.bin", dir / "text.offsets");
        return std::nullopt;
    } catch (const TextStore::StoreError& error) {
        return error.kind();
    }
}

TEST(TextStoreTest, OffsetsFileSizeDecidesOpening) {
    struct Case {
        const char* name;
        // Offsets take 8 bytes each, and n chunks need n + 1 of them: 16 bytes hold one chunk, 32
        // bytes three. A lone entry marks no span, and 20 bytes are two and a half entries.
        std::size_t bytes;
        std::optional<StoreKind> error;
        std::int64_t count;
    };
    const Case cases[] = {
        {"empty", 0, StoreKind::truncated, 0},
        {"one entry", 8, StoreKind::truncated, 0},
        {"two entries and a half", 20, StoreKind::truncated, 0},
        {"two entries", 16, std::nullopt, 1},
        {"four entries", 32, std::nullopt, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::writeFileBytes(dir / "text.bin", "");
        testing::writeFileBytes(dir / "text.offsets", std::string(c.bytes, '\0'));
        EXPECT_EQ(openingError(dir), c.error);
        if (!c.error) {
            EXPECT_EQ(TextStore(dir / "text.bin", dir / "text.offsets").count(), c.count);
        }
    }
}

TEST(TextStoreTest, StoreErrorTextIsTheCaseName) {
    EXPECT_STREQ(TextStore::StoreError(StoreKind::truncated).what(), "truncated");
    EXPECT_STREQ(TextStore::StoreError(StoreKind::idOutOfRange).what(), "idOutOfRange");
    EXPECT_STREQ(TextStore::StoreError(StoreKind::decompressionFailed).what(), "decompressionFailed");
}

// The files are taken away one at a time, with the other one in place, so each error can be blamed
// on a single path.
TEST(TextStoreTest, MissingFilesRaiseTheFileErrorNamingThePath) {
    TempDir dir;
    testing::writeFileBytes(dir / "text.offsets", std::string(16, '\0'));
    try {
        TextStore store(dir / "text.bin", dir / "text.offsets");
        FAIL() << "opened without text.bin";
    } catch (const files::FileError& error) {
        EXPECT_NE(std::string(error.what()).find((dir / "text.bin").string()), std::string::npos) << error.what();
    }
    testing::writeFileBytes(dir / "text.bin", "");
    std::filesystem::remove(dir / "text.offsets");
    // A missing offsets file is a file error, unlike an offsets file that is too short, which is a
    // truncated store.
    EXPECT_THROW(TextStore(dir / "text.bin", dir / "text.offsets"), files::FileError);
}

TEST(TextStoreTest, ReadsChunksAndGivesNothingForUnreadableSpans) {
    TempDir dir;
    const std::string first = deflateRaw("The general strike closed the textile mills.");
    const std::string second = deflateRaw("Salt March to Dandi, 1930 — «non-violence».");
    // The byte C3 opens a two-byte UTF-8 character, but a bracket follows it, so the stream
    // unpacks well and the text is still invalid.
    const std::string invalidUTF8 = deflateRaw("caf\xC3(");
    testing::writeFileBytes(dir / "text.bin", first + second + invalidUTF8);
    const std::uint64_t a = first.size();
    const std::uint64_t b = a + second.size();
    const std::uint64_t c = b + invalidUTF8.size();
    const std::uint64_t beyondSigned = std::uint64_t{1} << 63;
    // Chunks: 0 and 1 readable, 2 invalid UTF-8, 3 empty (equal offsets), 4 reversed, 5 ends one byte past
    // the file, 6 ends at 2^63 (beyond any signed offset).
    // Chunk 7 spans 2^63 to 2^63 + 10.
    testing::writeOffsets(dir / "text.offsets", {0, a, b, c, c, a, c + 1, beyondSigned, beyondSigned + 10});
    const TextStore store(dir / "text.bin", dir / "text.offsets");
    ASSERT_EQ(store.count(), 8);
    EXPECT_EQ(store.read(0), "The general strike closed the textile mills.");
    EXPECT_EQ(store.read(1), "Salt March to Dandi, 1930 — «non-violence».");
    struct Case {
        const char* name;
        std::uint32_t id;
    };
    const Case nothing[] = {
        {"invalid UTF-8", 2},
        {"equal neighbours", 3},
        {"reversed", 4},
        {"end past text.bin", 5},
        {"end above 2^63 - 1", 6},
        {"start above 2^63 - 1", 7},
        {"id N", 8},
        {"id above N", 9},
        {"largest id", std::numeric_limits<std::uint32_t>::max()},
    };
    // Bad spans and unknown ids give an empty result, not an exception. The largest id is included
    // because id + 1 in 32 bits would wrap to 0 and point at a valid entry.
    for (const Case& n : nothing) {
        SCOPED_TRACE(n.name);
        EXPECT_EQ(store.read(n.id), std::nullopt);
    }
}

// The end offset equals the file size here and must be accepted; in the test above, an end one
// byte further is refused.
TEST(TextStoreTest, ChunkAtTheVeryEndOfTextBinIsRead) {
    TempDir dir;
    const std::string stream = deflateRaw("last chunk");
    testing::writeTextStore(dir.path(), {stream});
    EXPECT_EQ(TextStore(dir / "text.bin", dir / "text.offsets").read(0), "last chunk");
}

TEST(TextStoreTest, OutputBufferIsEightTimesTheStreamAndAtLeast1024Bytes) {
    struct Case {
        const char* name;
        std::size_t streamSize;
        std::size_t buffer;
    };
    // The two rules meet at 128 bytes, where 8 x 128 = 1024. At 100 bytes the product of 800 is
    // raised to 1024, and at 200 bytes it gives 1600.
    const Case cases[] = {
        {"100-byte stream", 100, 1024}, {"128-byte stream", 128, 1024}, {"200-byte stream", 200, 1600}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::SizedStream sized = testing::streamOfSize(c.streamSize, 5000);
        ASSERT_EQ(sized.stream.size(), c.streamSize);
        // The text must be longer than the buffer, or the comparison below would not show where it
        // is cut. A text that does not fit is shortened without an error.
        ASSERT_GT(sized.text.size(), c.buffer);
        TempDir dir;
        testing::writeTextStore(dir.path(), {sized.stream});
        const auto text = TextStore(dir / "text.bin", dir / "text.offsets").read(0);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(*text, sized.text.substr(0, c.buffer));
    }
}

TEST(TextStoreTest, CutInsideAMultiByteCharacterGivesNothing) {
    TempDir dir;
    // 1023 ASCII bytes, then two-byte characters: the 1024-byte buffer ends after the first byte of one.
    std::string accented = std::string(1023, 'a');
    for (int i = 0; i < 100; ++i) accented += "\xC3\xA9";
    // Here 1022 letters and one two-byte character fill the 1024 bytes exactly, so the cut leaves
    // valid UTF-8.
    const std::string whole = std::string(1022, 'a') + "\xC3\xA9" + std::string(500, 'b');
    testing::writeTextStore(dir.path(), {deflateRaw(accented), deflateRaw(whole)});
    // Keeps the stream small enough for the minimum buffer; above 128 bytes the buffer would grow
    // and the cut would fall elsewhere.
    ASSERT_LE(deflateRaw(accented).size(), 128u);
    const TextStore store(dir / "text.bin", dir / "text.offsets");
    EXPECT_EQ(store.read(0), std::nullopt);
    // The same cut between two characters keeps the first 1024 bytes.
    EXPECT_EQ(store.read(1), whole.substr(0, 1024));
}

// An empty span gives nothing, as shown further up, but a span with bytes that unpack to no output
// raises an error. That includes a valid stream of an empty text.
TEST(TextStoreTest, StreamsThatYieldNoBytesRaiseDecompressionFailed) {
    struct Case {
        const char* name;
        std::string stream;
    };
    const Case cases[] = {
        {"empty text", deflateRaw("")},
        {"invalid block type", std::string("\xFF\xFF\xFF\xFF", 4)},
        {"stream cut before any output", deflateRaw("hello, hello, hello").substr(0, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The second chunk is read after the failure to show that the same store can still be
        // used.
        testing::writeTextStore(dir.path(), {c.stream, deflateRaw("next")});
        const TextStore store(dir / "text.bin", dir / "text.offsets");
        try {
            (void)store.read(0);
            ADD_FAILURE() << "no error";
        } catch (const TextStore::StoreError& error) {
            EXPECT_EQ(error.kind(), StoreKind::decompressionFailed);
        }
        EXPECT_EQ(store.read(1), "next");  // nothing of the store changed
    }
}

TEST(ChunkMetadataTest, LoadsRecordsInFileOrder) {
    TempDir dir;
    testing::writeTextFile(dir / "empty.json", "[]");
    EXPECT_TRUE(ChunkMetadata::loadAll(dir / "empty.json").empty());

    // Keys that are not needed are ignored, empty strings are accepted, and a repeated id keeps
    // both records. The largest id is 2^32 - 1, the top of the 32-bit range.
    testing::writeTextFile(dir / "chunks.meta.json", R"([
        {"id": 7, "title": "Salt March", "author": "M. K. Gandhi", "source": "case-studies", "category": "history",
         "pages": [1, 2], "extra": null},
        {"id": 7, "title": "Again", "author": "", "source": "", "category": "x"},
        {"id": 4294967295, "title": "", "author": "", "source": "nv-database", "category": ""}
    ])");
    const std::vector<ChunkMetadata> expected{
        {7, "Salt March", "M. K. Gandhi", "case-studies", "history"},
        {7, "Again", "", "", "x"},
        {4294967295u, "", "", "nv-database", ""},
    };
    EXPECT_EQ(ChunkMetadata::loadAll(dir / "chunks.meta.json"), expected);
}

TEST(ChunkMetadataTest, AnyMalformedRecordFailsTheWholeLoad) {
    // A valid record put in front of a bad one shows that nothing of the file is returned when a
    // later record fails. On its own, without brackets, it is the row that is not an array.
    const std::string good = R"({"id": 1, "title": "t", "author": "a", "source": "s", "category": "c"})";
    struct Case {
        const char* name;
        std::string text;
        // A part of the message that points to the cause: the field, the position counted from 0,
        // or the kind of problem.
        std::string mentions;
    };
    const Case cases[] = {
        {"missing category", R"([)" + good + R"(, {"id": 2, "title": "t", "author": "a", "source": "s"}])", "category"},
        {"null author", R"([{"id": 2, "title": "t", "author": null, "source": "s", "category": "c"}])", "author"},
        {"number title", R"([{"id": 2, "title": 5, "author": "a", "source": "s", "category": "c"}])", "title"},
        {"negative id", R"([{"id": -1, "title": "t", "author": "a", "source": "s", "category": "c"}])", "id"},
        {"id 2^32", R"([{"id": 4294967296, "title": "t", "author": "a", "source": "s", "category": "c"}])", "id"},
        {"string id", R"([{"id": "3", "title": "t", "author": "a", "source": "s", "category": "c"}])", "id"},
        {"not an array", good, "array"},
        {"element not an object", "[" + good + ", 3]", "element 1"},
        {"not JSON", "[{", "invalid JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        testing::writeTextFile(dir / "chunks.meta.json", c.text);
        try {
            (void)ChunkMetadata::loadAll(dir / "chunks.meta.json");
            ADD_FAILURE() << "loaded";
        } catch (const json::DecodeError& error) {
            const std::string message = error.what();
            // The message must name the file as well as the cause.
            EXPECT_NE(message.find("chunks.meta.json"), std::string::npos) << message;
            EXPECT_NE(message.find(c.mentions), std::string::npos) << message;
        }
    }
    TempDir dir;
    // A file that is not there raises the file error, not the decoding error used for bad content.
    EXPECT_THROW((void)ChunkMetadata::loadAll(dir / "missing.json"), files::FileError);
}

}  // namespace
}  // namespace brevon::retrieval
