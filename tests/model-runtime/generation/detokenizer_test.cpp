/*
 * Tests that streamed decoding hands out whole characters only and that the chunks join up to the
 * full text. PieceTokenizer maps ids to fixed byte strings, so a test can split a character
 * between tokens at will; the Qwen3 tokenizer then repeats the check on real text. A test appends
 * a token, then asks next() for the new text, where an empty optional means that the text so far
 * ends inside a character and has to wait.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model-runtime/generation/tokenizer.h"
#include "tests/model-runtime/generation/library_tokenizer.h"

namespace brevon::generation {
namespace {

// Each id stands for a fixed byte string; decoding concatenates them and turns an incomplete UTF-8
// sequence at the end into U+FFFD, as byte-level tokenizers do.
class PieceTokenizer : public Tokenizer {
public:
    using Tokenizer::decode;
    explicit PieceTokenizer(std::map<TokenId, std::string> pieces) : pieces_(std::move(pieces)) {}

    std::vector<TokenId> encode(std::string_view, bool) const override { return {}; }
    std::string decode(std::span<const TokenId> ids, bool) const override {
        std::string text;
        // The at() lookup throws for an id without a piece, so a typing mistake in a table fails
        // loudly.
        for (auto id : ids) text += pieces_.at(id);
        // Count the bytes of the last, possibly incomplete, sequence.
        size_t start = text.size();
        while (start > 0 && (static_cast<unsigned char>(text[start - 1]) & 0xC0) == 0x80) --start;
        // Stepping back over continuation bytes leaves start just after the lead byte. For "Hello"
        // plus the two bytes E4 B8 the text has 7 bytes and start is 6: the lead asks for 3, only
        // 2 are there, and both are replaced by U+FFFD.
        if (start > 0) {
            const auto lead = static_cast<unsigned char>(text[start - 1]);
            const size_t need = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (need > 1 && text.size() - (start - 1) < need) text = text.substr(0, start - 1) + "\xEF\xBF\xBD";
        }
        return text;
    }
    std::optional<TokenId> convertTokenToId(std::string_view) const override {
        // Counted so that a test can show that no lookup took place.
        ++lookups;
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return std::nullopt; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<TokenId> applyChatTemplate(const std::vector<Json>&, const std::optional<std::vector<Json>>&,
                                           const std::optional<Json>&) const override {
        throw TokenizerError::missingChatTemplate();
    }

    mutable int lookups = 0;

private:
    std::map<TokenId, std::string> pieces_;
};

struct Step {
    TokenId token;
    // An empty optional means that next() holds the text back, an empty string that the token
    // added nothing.
    std::optional<std::string> chunk;
};

TEST(NaiveStreamingDetokenizer, ChunksNeverSplitACharacter) {
    const std::map<TokenId, std::string> pieces = {
        {1, "Hello"},     {2, ","},    {3, " "},        {4, "world\n"},  {5, "Next"},
        {6, "\xE4\xB8"},  {7, "\x96"}, {8, "\xF0\x9F"}, {9, "\x8E\x89"}, {10, "e"},
        {11, "\xCC\x81"}, {12, ""},    {13, "a\r"},     {14, "\n"},      {15, "b"},
    };
    struct Row {
        std::string name;
        std::vector<Step> steps;
    };
    const std::vector<Row> rows = {
        {"whole tokens and a line break", {{1, "Hello"}, {2, ","}, {3, " "}, {4, "world\n"}, {5, "Next"}}},
        {"three-byte character across two tokens", {{1, "Hello"}, {6, std::nullopt}, {7, "\xE4\xB8\x96"}}},
        {"emoji across two tokens", {{8, std::nullopt}, {9, "\xF0\x9F\x8E\x89"}, {1, "Hello"}}},
        {"combining mark extending the last character is handed out", {{10, "e"}, {11, "\xCC\x81"}, {1, "Hello"}}},
        {"token with no text", {{1, "Hello"}, {12, ""}, {2, ","}}},
        {"line feed completing a carriage return is handed out", {{13, "a\r"}, {14, "\n"}, {15, "b"}}},
    };
    auto tokenizer = std::make_shared<PieceTokenizer>(pieces);
    for (const auto& row : rows) {
        // Every row starts with a new detokenizer, since it carries the tokens of earlier steps.
        NaiveStreamingDetokenizer detokenizer(tokenizer);
        for (size_t i = 0; i < row.steps.size(); ++i) {
            detokenizer.append(row.steps[i].token);
            EXPECT_EQ(detokenizer.next(), row.steps[i].chunk) << row.name << ", step " << i;
        }
    }
}

TEST(NaiveStreamingDetokenizer, LineFeedStartsANewSegmentFromItsToken) {
    auto tokenizer = std::make_shared<PieceTokenizer>(
        std::map<TokenId, std::string>{{1, "Hello"}, {2, ", "}, {3, "world\n"}, {4, "Next"}});
    NaiveStreamingDetokenizer detokenizer(tokenizer);
    EXPECT_EQ(detokenizer.next(), "");  // nothing appended yet
    std::vector<std::string> chunks;
    for (TokenId id : {1, 2, 3}) {
        detokenizer.append(id);
        chunks.push_back(*detokenizer.next());
    }
    // The line feed closes the segment and its token opens the next one. Decoding tokens 3 and 4
    // then gives "world\nNext", of which only "Next" is new.
    EXPECT_EQ(detokenizer.segmentTokens(), (std::vector<TokenId>{3}));
    EXPECT_EQ(detokenizer.segment(), "world\n");
    detokenizer.append(4);
    chunks.push_back(*detokenizer.next());
    EXPECT_EQ(chunks, (std::vector<std::string>{"Hello", ", ", "world\n", "Next"}));
}

TEST(NaiveStreamingDetokenizer, CarriageReturnLineFeedDoesNotEndASegment) {
    auto tokenizer = std::make_shared<PieceTokenizer>(std::map<TokenId, std::string>{{1, "x\r\n"}, {2, "y"}});
    NaiveStreamingDetokenizer detokenizer(tokenizer);
    detokenizer.append(1);
    EXPECT_EQ(detokenizer.next(), "x\r\n");
    detokenizer.append(2);
    EXPECT_EQ(detokenizer.next(), "y");
    EXPECT_EQ(detokenizer.segmentTokens(), (std::vector<TokenId>{1, 2}));
}

TEST(TokenizerDefaults, EndAndUnknownIdsNeedTheirTokens) {
    // No pieces are needed, as nothing is decoded; the default id methods ask for the token's text
    // first, and here that is absent.
    PieceTokenizer tokenizer({});
    EXPECT_FALSE(tokenizer.eosTokenId().has_value());
    EXPECT_FALSE(tokenizer.unknownTokenId().has_value());
    EXPECT_EQ(tokenizer.lookups, 0);  // no token text, no lookup
    EXPECT_STREQ(TokenizerError::missingChatTemplate().what(), "This tokenizer does not have a chat template.");
}

TEST(NaiveStreamingDetokenizer, RealTokenizerStreamsTheWholeText) {
    auto tokenizer = testing::qwen3Tokenizer();
    const std::string text = "Grüße, 世界! 🎉🎉 naïve\ncafé 😀\n\nEnd";
    auto ids = tokenizer->encode(text, false);
    NaiveStreamingDetokenizer detokenizer(tokenizer);
    std::string streamed;
    int held = 0;
    for (auto id : ids) {
        detokenizer.append(id);
        auto chunk = detokenizer.next();
        // A held token is not lost: its bytes come out with the chunk that completes the
        // character.
        if (!chunk) {
            ++held;
            continue;
        }
        // A replacement character in a chunk would mean that part of a character was handed out.
        EXPECT_EQ(chunk->find("\xEF\xBF\xBD"), std::string::npos);
        streamed += *chunk;
    }
    EXPECT_EQ(streamed, text);
    EXPECT_GT(held, 0);  // the emoji are split into byte tokens
}

TEST(NaiveStreamingDetokenizer, SpecialTokensAreKeptWhileDecodingCanSkipThem) {
    auto tokenizer = testing::qwen3Tokenizer();
    auto end = tokenizer->eosTokenId();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(tokenizer->decode(std::vector<TokenId>{*end}, true), "");
    NaiveStreamingDetokenizer detokenizer(tokenizer);
    for (auto id : tokenizer->encode("Done", false)) detokenizer.append(id);
    // Several tokens may be appended before one call to next(), which returns the text of all of
    // them.
    EXPECT_EQ(detokenizer.next(), "Done");
    detokenizer.append(*end);
    // The detokenizer gives the end token as text, so a caller that does not want it has to stop
    // before appending it.
    EXPECT_EQ(detokenizer.next(), "<|im_end|>");
}

}  // namespace
}  // namespace brevon::generation
