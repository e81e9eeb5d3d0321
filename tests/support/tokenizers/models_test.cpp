// Small hand-made tokenizer.json files whose ids are worked out by hand: WordPiece (BERT-style), Unigram,
// BPE options, added-token flags, and load failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tokenizers/tokenizer.h"
#include "tests/testing/test_support.h"

namespace {

using brevon::tokenizers::Tokenizer;
using brevon::tokenizers::TokenizerError;
using Ids = std::vector<std::int64_t>;
using Json = nlohmann::json;

// Both texts go through Json::parse before the tokenizer sees them, so broken JSON would throw the
// JSON library's own exception and not a TokenizerError. The default config text "null" parses to
// a JSON null, which stands for a tokenizer without a configuration.
std::shared_ptr<const Tokenizer> fromText(const std::string& tokenizerJson, const std::string& config = "null") {
    return Tokenizer::fromJson(Json::parse(tokenizerJson), Json::parse(config), std::nullopt);
}

// Builds one entry of "added_tokens" as JSON text, without a comma, so callers put "," between
// entries. The flags are positional bools: in added(12, "ab", false, false, false, true) the last
// argument is single_word, not normalized.
std::string added(int id, const char* content, bool special, bool lstrip = false, bool rstrip = false,
                  bool singleWord = false, bool normalized = false) {
    Json a = {{"id", id},         {"content", content},        {"special", special},      {"lstrip", lstrip},
              {"rstrip", rstrip}, {"single_word", singleWord}, {"normalized", normalized}};
    // dump() quotes and escapes the content, so the result can be spliced into a raw literal as it
    // is.
    return a.dump();
}

const std::string& bert() {
    static const std::string json = R"({
        "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true},
        "pre_tokenizer": {"type": "BertPreTokenizer"},
        "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##", "max_input_chars_per_word": 12,
                  "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "[MASK]": 4, "hello": 5, "world": 6, "un": 7,
                            "##aff": 8, "##able": 9, ",": 10, "!": 11, "cafe": 12, "\u4f60": 13, "##s": 14, "play": 15,
                            "##ing": 16, "a": 17, "##a": 18}},
        "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
        "decoder": {"type": "WordPiece", "prefix": "##", "cleanup": true},
        "added_tokens": [)" + added(0, "[PAD]", true) +
                                    "," + added(1, "[UNK]", true) + "," + added(2, "[CLS]", true) + "," +
                                    added(3, "[SEP]", true) + "," + added(4, "[MASK]", true) + "]}";
    return json;
}

struct IdCase {
    const char* name;
    const char* text;
    // The full expected output: when special tokens are asked for, the ids the post-processor adds
    // belong in here too.
    Ids ids;
};

void expectIds(const Tokenizer& t, const std::vector<IdCase>& cases, bool addSpecialTokens) {
    for (const auto& c : cases) {
        // The trace lasts for one iteration, so a failure names its own case. EXPECT_EQ does not
        // stop the loop, and the later cases still run.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(t.encode(c.text, addSpecialTokens), c.ids);
    }
}

TEST(TokenizerModelsTest, WordPieceBertStyle) {
    auto t = fromText(bert(), R"({"unk_token": "[UNK]", "cls_token": "[CLS]"})");
    // Ids 2 and 3 at the ends come from the post-processor. "UNAFFABLE" is lowercased, then cut
    // greedily into un (7), ##aff (8), ##able (9); "unaffablex" gets as far but has no "##x", so
    // the whole word becomes 1. The limit is 12 characters: twelve a's give 17 and eleven times
    // 18, thirteen give 1. "[MASK]" has to be found before lowercasing and punctuation splitting,
    // or it would not come out as the single id 4.
    expectIds(*t,
              {
                  {"greedy longest pieces", "Hello, UNAFFABLE world!", {2, 5, 10, 7, 8, 9, 6, 11, 3}},
                  {"accents stripped with lowercase", "Caf\u00e9", {2, 12, 3}},
                  {"each CJK character is a word", "\u4f60\u597d", {2, 13, 1, 3}},
                  {"continuation pieces", "playing plays", {2, 15, 16, 15, 14, 3}},
                  {"unknown word", "xyz", {2, 1, 3}},
                  {"a word with an unmatched tail is unknown as a whole", "unaffablex", {2, 1, 3}},
                  {"control characters removed, tabs are spaces", "hello\x07\tworld", {2, 5, 6, 3}},
                  {"special token in text", "hello [MASK] world", {2, 5, 4, 6, 3}},
                  {"word longer than the limit", "aaaaaaaaaaaaa", {2, 1, 3}},
                  {"word at the limit", "aaaaaaaaaaaa", {2, 17, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 3}},
                  {"empty", "", {2, 3}},
              },
              true);
    EXPECT_EQ(t->encode("Hello world", false), (Ids{5, 6}));
    // The decoder joins words with spaces, glues "##" pieces to the piece before, and its cleanup
    // drops the space before "," and "!". Lowercasing is not undone: the text encoded above began
    // with "Hello".
    EXPECT_EQ(t->decode(Ids{2, 5, 10, 7, 8, 9, 6, 11, 3}, true), "hello, unaffable world!");
    EXPECT_EQ(t->decode(Ids{2, 5, 3}, false), "[CLS] hello [SEP]");
    auto pair = t->encodePair("hello", "world");
    // The layout is [CLS] hello [SEP] world [SEP]. Type 0 covers the first text with its [CLS] and
    // [SEP], type 1 the second text and the closing [SEP], hence three zeros and two ones.
    EXPECT_EQ(pair.ids, (std::vector<brevon::tokenizers::TokenId>{2, 5, 3, 6, 3}));
    EXPECT_EQ(pair.typeIds, (std::vector<std::uint32_t>{0, 0, 0, 1, 1}));
    EXPECT_EQ(t->unknownToken(), "[UNK]");
}

const std::string& unigram(bool byteFallback) {
    // An id is the position in the "vocab" list: ▁ is 1, a is 2, b is 3, ab is 4, ▁a is 5, c is 6
    // and ▁abc is 7. Inserting an entry shifts all ids after it.
    static const std::string plain = R"({
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": false,
                  "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["a", -2.0], ["b", -2.0], ["ab", -1.5], ["\u2581a", -2.5],
                            ["c", -3.0], ["\u2581abc", -3.9]]},
        "decoder": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "added_tokens": [)" + added(0, "<unk>", true) +
                                     "]}";
    // Only two byte pieces exist here, 7A as id 3 and C3 as id 4, so that one character can be
    // spelled in bytes and another cannot. The decoder steps depend on their order: ▁ becomes a
    // space, byte pieces become bytes, everything is fused into one string, and only then is a
    // single leading space stripped.
    static const std::string withBytes = R"({
        "pre_tokenizer": {"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true},
        "model": {"type": "Unigram", "unk_id": 0, "byte_fallback": true,
                  "vocab": [["<unk>", 0.0], ["\u2581", -1.0], ["a", -2.0], ["<0x7A>", -5.0], ["<0xC3>", -5.0]]},
        "decoder": {"type": "Sequence", "decoders": [{"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "},
                                                    {"type": "ByteFallback"}, {"type": "Fuse"}, {"type": "Strip", "content": " ", "start": 1, "stop": 0}]},
        "added_tokens": []})";
    return byteFallback ? withBytes : plain;
}

TEST(TokenizerModelsTest, UnigramPicksTheMostLikelySegmentation) {
    // Scores add up along a path: "▁ab" is ▁|ab (-2.5), better than ▁a|b (-4.5) and ▁|a|b (-5.0); "▁abc" as one
    // piece (-3.9) beats ▁|ab|c (-5.5); unknown characters fuse into one <unk>.
    auto t = fromText(unigram(false));
    // In "a zz b" the word ▁a is cheaper whole (-2.5) than as ▁|a (-3.0) and gives 5; ▁zz gives 1
    // and one 0 for both z's; ▁b has no piece of its own and gives 1, 3. This file has no
    // post-processor, so asking for special tokens adds nothing.
    expectIds(*t,
              {
                  {"pair beats singles", "ab", {1, 4}},
                  {"whole piece", "abc", {7}},
                  {"no merge available", "ba", {1, 3, 2}},
                  {"unknown characters fuse", "a zz b", {5, 1, 0, 1, 3}},
              },
              true);
    // The pieces ▁a, ▁, <unk>, ▁, b join to " a <unk> b" once ▁ is a space, and the decoder drops
    // the space that encoding had put in front. The <unk> token is special and still shows,
    // because skipping was not asked for.
    EXPECT_EQ(t->decode(Ids{5, 1, 0, 1, 3}), "a <unk> b");
    EXPECT_EQ(t->decode(Ids{1, 4, 7}), "ab abc");

    // With byte fallback an unknown character becomes its bytes when they are all in the vocabulary.
    auto b = fromText(unigram(true));
    // This vocabulary has no ▁a, so the word starts as ▁ (1) and a (2); z is no piece, but its
    // byte 7A is id 3.
    EXPECT_EQ(b->encode("az"), (Ids{1, 2, 3}));
    EXPECT_EQ(b->encode("\u00e9"), (Ids{1, 0}));  // C3 A9: A9 is missing, so <unk>
    // Step by step: "▁", "a", "<0x7A>" become " ", "a", "z", then " az", then "az".
    EXPECT_EQ(b->decode(Ids{1, 2, 3}), "az");
}

// BPE over a tiny alphabet: which merges apply, in which order, and the options around them.
struct BpeCase {
    const char* name;
    // Pasted directly behind the merges list, so a value that is not empty has to begin with its
    // own comma.
    const char* modelExtra;  // more fields of "model"
    const char* merges;      // JSON list
    const char* word;
    Ids ids;
};

TEST(TokenizerModelsTest, BpeMergesAndOptions) {
    // Only the inside of the JSON object; the braces are added where the file is put together.
    // Having "<unk>" in the vocabulary is not enough to use it: the model must name it as
    // "unk_token", which the case that drops the x relies on.
    const char* vocab = R"("a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5, "aa": 6, "<unk>": 7)";
    // A merge's position in the list is its rank. With "b c" first, "abc" becomes a|bc and "a b"
    // no longer finds its pair, giving 0, 4; with "a b" first it becomes ab|c, giving 3, 2. For
    // "aaa" the left pair goes first, leaving aa|a. With no merges the letters stay apart even
    // though "abc" is in the vocabulary, unless ignore_merges is true.
    const std::vector<BpeCase> cases = {
        {"merges in string form", "", R"(["a b", "ab c"])", "abc", {5}},
        {"merges in pair form", "", R"([["a", "b"], ["ab", "c"]])", "abc", {5}},
        {"the lowest rank wins wherever it is", "", R"(["b c", "a b"])", "abc", {0, 4}},
        {"rank order, not text order", "", R"(["a b", "b c"])", "abc", {3, 2}},
        {"leftmost first on equal ranks", "", R"(["a a"])", "aaa", {6, 0}},
        {"repeated pairs all merge", "", R"(["a a"])", "aaaa", {6, 6}},
        {"unknown character without unk is dropped", "", R"([])", "axb", {0, 1}},
        {"unknown character with unk", R"(, "unk_token": "<unk>")", R"([])", "axb", {0, 7, 1}},
        {"unknowns fuse", R"(, "unk_token": "<unk>", "fuse_unk": true)", R"([])", "axxb", {0, 7, 1}},
        {"unknowns do not fuse by default", R"(, "unk_token": "<unk>")", R"([])", "axxb", {0, 7, 7, 1}},
        {"ignore_merges takes whole words from the vocabulary", R"(, "ignore_merges": true)", R"([])", "abc", {5}},
        {"without ignore_merges the merges decide", R"(, "ignore_merges": false)", R"([])", "abc", {0, 1, 2}},
        {"dropout is ignored", R"(, "dropout": 0.5)", R"(["a b", "ab c"])", "abc", {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The result looks like {"model": {"type": "BPE", "vocab": {...}, "merges": [...],
        // "fuse_unk": true}}. There is no pre-tokenizer, so each case text reaches the model as
        // one word.
        std::string json = std::string(R"({"model": {"type": "BPE", "vocab": {)") + vocab + R"(}, "merges": )" +
                           c.merges + c.modelExtra + "}}";
        auto t = fromText(json);
        EXPECT_EQ(t->encode(c.word), c.ids);
    }
}

TEST(TokenizerModelsTest, BpeSubwordPrefixAndWordSuffix) {
    // Characters after the first carry "##", the last carries "</w>"; a merge joins "a" and "##b" into "ab".
    auto t = fromText(R"({"pre_tokenizer": {"type": "WhitespaceSplit"},
        "model": {"type": "BPE", "unk_token": "<unk>", "continuing_subword_prefix": "##", "end_of_word_suffix": "</w>",
                  "vocab": {"a": 0, "##b": 1, "##c</w>": 2, "ab": 3, "abc</w>": 4, "<unk>": 5, "a</w>": 6},
                  "merges": ["a ##b", "ab ##c</w>"]},
        "decoder": {"type": "BPEDecoder", "suffix": "</w>"}})");
    // "abc" starts as a, ##b, ##c</w> and merges in two steps to abc</w> (4). The lone "a" is
    // first and last at once, so it is looked up as a</w> (6). In "ab" the last character is
    // ##b</w>, which neither the merge "a ##b" nor the vocabulary knows, so a (0) stays single and
    // the rest is <unk> (5).
    EXPECT_EQ(t->encode("abc a ab"), (Ids{4, 6, 0, 5}));
    EXPECT_EQ(t->decode(Ids{4, 6}), "abc a");
}

TEST(TokenizerModelsTest, AddedTokenFlags) {
    // No pre-tokenizer: each text segment between added tokens is one word-level lookup, so the spaces
    // that lstrip/rstrip take away are visible in the ids.
    auto t = fromText(std::string(R"({"model": {"type": "WordLevel", "unk_token": "<unk>",
        "vocab": {"hello": 0, "hello ": 1, " world": 2, "world": 3, "<unk>": 4, "xab": 5, "cd": 6, " cd": 7}},
        "added_tokens": [)") +
                      added(10, "<mask>", true, true, false) + "," + added(11, "<sep>", true, false, true) + "," +
                      added(12, "ab", false, false, false, true) + "," + added(13, "<t>", false) + "," +
                      added(14, "<t><t>", false) + "]}");
    expectIds(*t,
              {
                  {"lstrip takes the space before", "hello <mask>", {0, 10}},
                  {"rstrip takes the space after", "<sep> world", {11, 3}},
                  {"no lstrip keeps the space before", "hello <sep>", {1, 11}},
                  {"single word at a boundary", "ab cd", {12, 7}},
                  {"single word inside a word is text", "xab", {5}},
                  {"longest token first", "<t><t><t>", {14, 13}},
              },
              true);
    // Ids 10 and 11 are special and drop out; the remaining "hello" and "hello " are joined by one
    // space, and the trailing space belongs to the second token.
    EXPECT_EQ(t->decode(Ids{0, 10, 1, 11}, true), "hello hello ");
    EXPECT_EQ(t->decode(Ids{0, 10, 12}), "hello <mask> ab");  // no decoder: tokens joined by spaces

    // Normalized added tokens match the normalized text by their normalized form; the others match the
    // input as written.
    auto n = fromText(std::string(R"({"normalizer": {"type": "Lowercase"}, "pre_tokenizer": {"type": "WhitespaceSplit"},
        "model": {"type": "WordLevel", "unk_token": "<unk>", "vocab": {"<unk>": 0, "world": 1, "hello": 2}},
        "added_tokens": [)") +
                      added(20, "Hello", false, false, false, false, true) + "," +
                      added(21, "World", false, false, false, false, false) + "]}");
    // "World" is taken from the raw input as 21 before lowercasing. "HELLO" becomes "hello", which
    // equals the lowercased form of token 20, and that token wins over the model's own entry 2.
    // "WORLD" misses the raw token and reaches the model as "world" (1).
    expectIds(*n,
              {
                  {"normalized token matches any case", "HELLO World world", {20, 21, 1}},
                  {"raw token needs its exact text", "WORLD hello", {1, 20}},
              },
              false);
}

struct LoadErrorCase {
    const char* name;
    const char* tokenizerJson;
    // A part of the expected message, enough to tell that the load failed for this reason and not
    // for another one.
    const char* fragment;
};

TEST(TokenizerModelsTest, MalformedFilesFailWithTheirReason) {
    // Each text is valid JSON with one thing wrong. The WordPiece case leaves out "unk_token", so
    // the default [UNK] is what gets looked up. Both oversized ids would look usable if cut to 32
    // bits: 4294967296 is 2^32 and would become 0, and 155555555555 would become 936732899.
    const std::vector<LoadErrorCase> cases = {
        {"no model", R"({"added_tokens": []})", "no \"model\""},
        {"unknown model", R"({"model": {"type": "Magic"}})", "unknown model type \"Magic\""},
        {"merge with an unknown token", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["a b"]}})",
         "merge \"a b\" uses a token missing from the vocabulary"},
        {"merge without a space", R"({"model": {"type": "BPE", "vocab": {"a": 0}, "merges": ["ab"]}})",
         "not two tokens"},
        {"WordPiece without its unknown token", R"({"model": {"type": "WordPiece", "vocab": {"a": 0}}})",
         "WordPiece unknown token '[UNK]' is not in the vocabulary"},
        {"Unigram entry", R"({"model": {"type": "Unigram", "vocab": [["a"]]}})", "is not [piece, score]"},
        {"added token without id",
         R"({"model": {"type": "WordLevel", "vocab": {}}, "added_tokens": [{"content": "x"}]})",
         "has no \"id\" and \"content\""},
        {"vocabulary id past the id range", R"({"model": {"type": "WordLevel", "vocab": {"a": 155555555555}}})",
         "vocabulary id 155555555555 of 'a' is not a token id"},
        {"added token id past the id range",
         R"({"model": {"type": "WordLevel", "vocab": {}}, "added_tokens": [{"id": 4294967296, "content": "x"}]})",
         "added token 'x' has the id 4294967296, which is not a token id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            fromText(c.tokenizerJson);
            // Reached only when the load did not throw. It records a failure without leaving the
            // test, so the other cases still run.
            ADD_FAILURE() << "loaded";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidTokenizer);
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

// Ids need not be dense: a few far past the others (near the top of the id range) load and map both ways,
// without a table as long as the largest id.
TEST(TokenizerModelsTest, IdsFarPastTheOthersLoadAndMapBothWays) {
    // Both large ids are below 2^31 - 1 (2147483647), and they reach the tokenizer by different
    // routes: 2000000000 through the model's vocabulary, 2100000000 through the added tokens.
    const auto tokenizer = fromText(R"({"model": {"type": "WordLevel", "vocab": {"a": 0, "b": 2000000000},
        "unk_token": "a"}, "added_tokens": [{"id": 2100000000, "content": "<x>", "special": true}]})");
    EXPECT_EQ(tokenizer->tokenToId("b"), 2000000000);
    EXPECT_EQ(tokenizer->idToToken(2000000000), "b");
    EXPECT_EQ(tokenizer->idToToken(2100000000), "<x>");
    EXPECT_TRUE(tokenizer->isSpecialToken(2100000000));
    EXPECT_FALSE(tokenizer->isSpecialToken(2000000000));
    // An id in the gap just below "b" has no token, so a lookup must not fall on a neighbour.
    EXPECT_EQ(tokenizer->idToToken(1999999999), std::nullopt);
}

TEST(TokenizerModelsTest, FolderFailuresNameTheFolderOrFile) {
    // The steps share this folder and build on each other: first empty, then with a broken
    // tokenizer.json, then with a good one beside a bad tokenizer_config.json. Their order
    // matters.
    brevon::testing::TempDir dir;
    try {
        Tokenizer::fromFolder(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::missingFile);
        EXPECT_NE(std::string(e.what()).find("no tokenizer.json in " + dir.path().string()), std::string::npos)
            << e.what();
    }
    // The text breaks off after the key. Read from a folder, a parse failure has to arrive as a
    // TokenizerError that names the file.
    brevon::testing::writeTextFile(dir / "tokenizer.json", "{\"model\": ");
    try {
        Tokenizer::fromFolder(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidTokenizer);
        EXPECT_NE(std::string(e.what()).find("tokenizer.json is not valid JSON"), std::string::npos) << e.what();
    }
    // The model file has to load now, or its error would hide the one expected from the
    // configuration.
    brevon::testing::writeTextFile(dir / "tokenizer.json", R"({"model": {"type": "WordLevel", "vocab": {"x": 0}}})");
    brevon::testing::writeTextFile(dir / "tokenizer_config.json", R"({"bos_token": 7})");
    try {
        Tokenizer::fromFolder(dir.path());
        ADD_FAILURE() << "loaded";
    } catch (const TokenizerError& e) {
        EXPECT_NE(std::string(e.what()).find("\"bos_token\" is neither a string nor a token object"), std::string::npos)
            << e.what();
    }
}

}  // namespace
