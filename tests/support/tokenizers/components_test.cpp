// Normalizers, pre-tokenizers, decoders and post-processors, each from its tokenizer.json description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tokenizers/decoders.h"
#include "support/tokenizers/normalizers.h"
#include "support/tokenizers/post_processors.h"
#include "support/tokenizers/pre_tokenizers.h"
#include "support/tokenizers/tokenizer_error.h"

namespace {

using namespace brevon::tokenizers;
using Json = nlohmann::json;
using Pieces = std::vector<std::string>;

struct NormalizerCase {
    const char* definition;
    const char* input;
    const char* expected;
};

TEST(TokenizerComponentsTest, Normalizers) {
    const std::vector<NormalizerCase> cases = {
        {R"({"type": "NFC"})", "e\u0301", "\u00e9"},
        {R"({"type": "NFD"})", "\u00e9", "e\u0301"},
        {R"({"type": "NFKC"})", "\ufb01 \u2460", "fi 1"},
        {R"({"type": "NFKD"})", "\u00e9\u2460", "e\u03011"},
        {R"({"type": "Lowercase"})", "\u00c0B\u0130", "\u00e0bi\u0307"},
        {R"({"type": "Strip", "strip_left": true, "strip_right": true})", "  x y \n", "x y"},
        {R"({"type": "Strip", "strip_left": false, "strip_right": true})", "  x ", "  x"},
        {R"({"type": "Sequence", "normalizers": [{"type": "NFD"}, {"type": "StripAccents"}]})", "Caf\u00e9 na\u00efve",
         "Cafe naive"},
        {R"({"type": "Replace", "pattern": {"String": " "}, "content": "\u2581"})", "a b  c", "a\u2581b\u2581\u2581c"},
        {R"({"type": "Replace", "pattern": {"Regex": "\\s+"}, "content": " "})", "a \t\n b", "a b"},
        {R"({"type": "Prepend", "prepend": "\u2581"})", "x", "\u2581x"},
        {R"({"type": "Prepend", "prepend": "\u2581"})", "", ""},
        {R"({"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true, "strip_accents": null, "lowercase": true})",
         "H\u00e9llo\u0007\t\u4e16\u754c", "hello  \u4e16  \u754c "},
        {R"({"type": "BertNormalizer", "clean_text": false, "handle_chinese_chars": false, "strip_accents": false, "lowercase": false})",
         "H\u00e9\u4e16", "H\u00e9\u4e16"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.definition) + " on " + c.input);
        auto n = makeNormalizer(Json::parse(c.definition));
        // The factory can return null, so the test ends here before such a pointer is used.
        ASSERT_TRUE(n);
        EXPECT_EQ(n->normalize(c.input), c.expected);
    }
    // A null description means no normalizer, which isn't an error.
    EXPECT_EQ(makeNormalizer(Json()), nullptr);
}

// atStart is passed on to preTokenize; among the rows below, the two Metaspace ones with the
// scheme "first" differ only in this flag and in the mark before Hey.
struct PreTokenizerCase {
    const char* definition;
    const char* input;
    bool atStart;
    Pieces expected;
};

TEST(TokenizerComponentsTest, PreTokenizers) {
    const char* split = R"({"type": "Split", "pattern": {"String": " "}, "behavior": "%s", "invert": false})";
    // Fills one behavior into the shared JSON, working on a copy so that the pattern can be used
    // again.
    auto splitWith = [&](const char* behavior) {
        std::string s = split;
        s.replace(s.find("%s"), 2, behavior);
        return s;
    };
    // These strings need names: the table stores only their c_str() pointers, which would dangle
    // if the strings were temporaries.
    const std::string removed = splitWith("Removed"), isolated = splitWith("Isolated"),
                      previous = splitWith("MergedWithPrevious"), nextOne = splitWith("MergedWithNext"),
                      contiguous = splitWith("Contiguous");
    // The Split input has one space, then two. Isolated gives each space its own piece and
    // Contiguous joins the pair into one. The merging behaviors attach a space to the text before
    // or after it, but of the pair one space is left alone. With invert set, the matches are kept
    // and the rest goes, so ab12cd345 gives 12 and 345. ByteLevel writes bytes as printable
    // characters, with U+0120 for a space and U+010A for a line break.
    const std::vector<PreTokenizerCase> cases = {
        {removed.c_str(), "a b  c", true, {"a", "b", "c"}},
        {isolated.c_str(), "a b  c", true, {"a", " ", "b", " ", " ", "c"}},
        {previous.c_str(), "a b  c", true, {"a ", "b ", " ", "c"}},
        {nextOne.c_str(), "a b  c", true, {"a", " b", " ", " c"}},
        {contiguous.c_str(), "a b  c", true, {"a", " ", "b", "  ", "c"}},
        {R"({"type": "Split", "pattern": {"Regex": "\\d+"}, "behavior": "Removed", "invert": true})",
         "ab12cd345",
         true,
         {"12", "345"}},
        {R"({"type": "Whitespace"})", "Hello, world! 3.5", true, {"Hello", ",", "world", "!", "3", ".", "5"}},
        {R"({"type": "WhitespaceSplit"})", "a\tb\n c ", true, {"a", "b", "c"}},
        {R"({"type": "Punctuation", "behavior": "Isolated"})", "a,b.c", true, {"a", ",", "b", ".", "c"}},
        {R"({"type": "Digits", "individual_digits": true})", "a123b", true, {"a", "1", "2", "3", "b"}},
        {R"({"type": "Digits", "individual_digits": false})", "a123b", true, {"a", "123", "b"}},
        {R"({"type": "BertPreTokenizer"})", "Hi, there!  ok", true, {"Hi", ",", "there", "!", "ok"}},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always", "split": true})",
         "Hey friend",
         false,
         {"\u2581Hey", "\u2581friend"}},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true})",
         "Hey friend",
         false,
         {"Hey", "\u2581friend"}},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "first", "split": true})",
         "Hey friend",
         true,
         {"\u2581Hey", "\u2581friend"}},
        {R"({"type": "Metaspace", "replacement": "\u2581", "add_prefix_space": false, "split": false})",
         "Hey friend",
         true,
         {"Hey\u2581friend"}},
        {R"({"type": "ByteLevel", "add_prefix_space": true, "use_regex": true})",
         "Hello world's",
         true,
         {"\u0120Hello", "\u0120world", "'s"}},
        {R"({"type": "ByteLevel", "add_prefix_space": false, "use_regex": false})", "a b\n", true, {"a\u0120b\u010a"}},
        {R"({"type": "Sequence", "pretokenizers": [{"type": "WhitespaceSplit"}, {"type": "Digits", "individual_digits": true}]})",
         "x12 y",
         true,
         {"x", "1", "2", "y"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.definition) + " on " + c.input);
        auto p = makePreTokenizer(Json::parse(c.definition));
        ASSERT_TRUE(p);
        // preTokenize splits the vector in place, so it starts with the whole input as a single
        // piece.
        Pieces pieces{c.input};
        p->preTokenize(pieces, c.atStart);
        EXPECT_EQ(pieces, c.expected);
    }
}

// The expected text is what the tokens give together; how they are divided after decoding isn't
// checked.
struct DecoderCase {
    const char* definition;
    Pieces tokens;
    const char* expected;
};

TEST(TokenizerComponentsTest, Decoders) {
    // Incomplete characters are counted differently: ByteLevel gives one U+FFFD for the two bytes
    // it gets, ByteFallback one for each byte token. Strip with start 1 takes at most one space
    // from the front of a token, so of the three leading spaces in its row one is left. BPEDecoder
    // turns the end-of-word suffix into a space except on the last token, and Metaspace drops the
    // space before the first word unless its scheme is never.
    const std::vector<DecoderCase> cases = {
        {R"({"type": "ByteLevel"})", {"\u0120hello", "\u0120w\u00c3\u00b6rld", "\u010a"}, " hello w\u00f6rld\n"},
        {R"({"type": "ByteLevel"})", {"\u00e2\u0124"}, "\ufffd"},  // the first two bytes of a three-byte character
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "always"})",
         {"\u2581Hey", "\u2581friend"},
         "Hey friend"},
        {R"({"type": "Metaspace", "replacement": "\u2581", "prepend_scheme": "never"})", {"\u2581Hey"}, " Hey"},
        {R"({"type": "WordPiece", "prefix": "##", "cleanup": true})",
         {"un", "##aff", "##able", ",", "x", "!"},
         "unaffable, x!"},
        {R"({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Fuse"}]})",
         {"<0x48>", "<0x69>", "x", "<0xE2>", "<0x82>", "<0xAC>"},
         "Hix\u20ac"},
        {R"({"type": "Sequence", "decoders": [{"type": "ByteFallback"}, {"type": "Fuse"}]})",
         {"<0xE2>", "<0x82>", "y"},
         "\ufffd\ufffdy"},
        {R"({"type": "Strip", "content": " ", "start": 1, "stop": 0})", {"  a", " b"}, " ab"},
        {R"({"type": "Replace", "pattern": {"String": "\u2581"}, "content": " "})", {"\u2581a\u2581b"}, " a b"},
        {R"({"type": "BPEDecoder", "suffix": "</w>"})", {"hel", "lo</w>", "there</w>"}, "hello there"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        auto d = makeDecoder(Json::parse(c.definition));
        ASSERT_TRUE(d);
        // decodeChain edits its argument and the table is const, so it works on a copy.
        Pieces tokens = c.tokens;
        d->decodeChain(tokens);
        std::string joined;
        for (const auto& t : tokens) joined += t;
        EXPECT_EQ(joined, c.expected);
    }
}

TEST(TokenizerComponentsTest, PostProcessorsFrameSinglesAndPairs) {
    // An encoding holds the token ids first and then one type id for each of them.
    Encoding a{{10, 11}, {0, 0}};
    Encoding b{{20}, {1}};
    auto bert =
        makePostProcessor(Json::parse(R"({"type": "BertProcessing", "sep": ["[SEP]", 102], "cls": ["[CLS]", 101]})"));
    auto single = bert->process(a, nullptr);
    EXPECT_EQ(single.ids, (std::vector<TokenId>{101, 10, 11, 102}));
    // In a pair, the separator after a counts with a and the last one with b, which gives four
    // zeros and two ones.
    auto pair = bert->process(a, &b);
    EXPECT_EQ(pair.ids, (std::vector<TokenId>{101, 10, 11, 102, 20, 102}));
    EXPECT_EQ(pair.typeIds, (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1}));

    auto roberta =
        makePostProcessor(Json::parse(R"({"type": "RobertaProcessing", "sep": ["</s>", 2], "cls": ["<s>", 0]})"));
    // This processor puts two separators between the texts, so 2 appears twice in the middle.
    EXPECT_EQ(roberta->process(a, &b).ids, (std::vector<TokenId>{0, 10, 11, 2, 2, 20, 2}));

    // In this Sequence, ByteLevel leaves the ids as they were and the template does the framing.
    // The sep token is declared with two ids, so it inserts both 5 and 6, and each takes the
    // type_id of its place in the template.
    auto templ = makePostProcessor(Json::parse(R"({"type": "Sequence", "processors": [
        {"type": "ByteLevel", "trim_offsets": false},
        {"type": "TemplateProcessing",
         "single": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}}],
         "pair": [{"SpecialToken": {"id": "<bos>", "type_id": 0}}, {"Sequence": {"id": "A", "type_id": 0}},
                  {"SpecialToken": {"id": "<sep>", "type_id": 1}}, {"Sequence": {"id": "B", "type_id": 1}}],
         "special_tokens": {"<bos>": {"id": "<bos>", "ids": [1], "tokens": ["<bos>"]},
                            "<sep>": {"id": "<sep>", "ids": [5, 6], "tokens": ["<s", "ep>"]}}}]})"));
    EXPECT_EQ(templ->process(a, nullptr).ids, (std::vector<TokenId>{1, 10, 11}));
    auto framed = templ->process(a, &b);
    EXPECT_EQ(framed.ids, (std::vector<TokenId>{1, 10, 11, 5, 6, 20}));
    EXPECT_EQ(framed.typeIds, (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
}

// The message has to name the offending type, field or token, since one tokenizer.json can hold
// many components.
TEST(TokenizerComponentsTest, UnknownOrMalformedComponentsAreRejectedByName) {
    struct Case {
        const char* definition;
        const char* fragment;
        int which;  // 0 normalizer, 1 pre-tokenizer, 2 decoder, 3 post-processor
    };
    // Some faults show up only in the fields: the Split rows have a known type but a pattern that
    // doesn't compile or a behavior that doesn't exist. The template row refers to a token that
    // special_tokens doesn't declare, so there is no id to insert for it.
    const std::vector<Case> cases = {
        {R"({"type": "Precompiled"})", "unknown normalizer type \"Precompiled\"", 0},
        {R"({"type": "Replace", "pattern": {}, "content": ""})", "Replace normalizer has no \"pattern\"", 0},
        {R"({"type": "UnicodeScripts"})", "unknown pre-tokenizer type \"UnicodeScripts\"", 1},
        {R"({"type": "Split", "pattern": {"Regex": "(unclosed"}, "behavior": "Isolated"})", "does not compile", 1},
        {R"({"type": "Split", "pattern": {"String": " "}, "behavior": "Sideways"})",
         "unknown split behavior \"Sideways\"", 1},
        {R"({"type": "CTC"})", "unknown decoder type \"CTC\"", 2},
        {R"({"type": "TemplateProcessing", "single": [{"SpecialToken": {"id": "<x>", "type_id": 0}}], "special_tokens": {}})",
         "undeclared special token '<x>'", 3},
        {R"({"type": "BertProcessing", "sep": "[SEP]", "cls": ["[CLS]", 1]})", "\"sep\" is not [token, id]", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.definition);
        try {
            Json definition = Json::parse(c.definition);
            // Exactly one factory runs per case, and its result is dropped because only the
            // exception counts.
            if (c.which == 0) makeNormalizer(definition);
            if (c.which == 1) makePreTokenizer(definition);
            if (c.which == 2) makeDecoder(definition);
            if (c.which == 3) makePostProcessor(definition);
            // Reached only if the factory threw nothing.
            ADD_FAILURE() << "accepted";
        } catch (const TokenizerError& e) {
            EXPECT_EQ(e.kind(), TokenizerError::Kind::invalidTokenizer);
            EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
        }
    }
}

}  // namespace
