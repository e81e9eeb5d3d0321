// The real tokenizer files of three model families: exact ids, round trips, special tokens.
#include <gtest/gtest.h>
#include <utf8proc.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/tokenizers/tokenizer.h"
#include "support/tokenizers/unicode.h"
#include "tests/testing/test_support.h"

namespace {

using brevon::tokenizers::Tokenizer;
using Ids = std::vector<std::int64_t>;

std::shared_ptr<const Tokenizer> load(const std::string& name) {
    // Loaded tokenizers stay for the whole test run, so each fixture folder is read once however
    // many tests use it. Nothing locks the map: call load() from the test's own thread and hand
    // the pointer to any others.
    static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
    // operator[] puts an empty pointer in for a new name. If fromFolder throws, the slot stays
    // empty and the next call tries again.
    auto& slot = cache[name];
    if (!slot) slot = Tokenizer::fromFolder(brevon::testing::fixturesDir() / ("tokenizer-" + name));
    return slot;
}

// Token texts of the ids, for readable failure messages.
std::string pieces(const Tokenizer& t, const Ids& ids) {
    // Ids 9707 and 11 of Qwen3 print as "|Hello|,|". The texts are the vocabulary's spellings, so
    // a newline shows as "Ċ" in the byte-level files, and an id without a token shows as "?".
    std::string out;
    for (auto id : ids) out += "|" + t.idToToken(id).value_or("?");
    return out + "|";
}

struct IdCase {
    // The part of the fixture folder's name after "tokenizer-", as load() expects it.
    const char* tokenizer;
    const char* name;
    const char* text;
    Ids ids;  // without the post-processor's special tokens
};

// Every expectation was checked piece by piece against the vocabulary and the split pattern of its
// tokenizer: digits alone (Qwen3) or in threes (Llama 3), a run of spaces leaving its last space to the
// next word, "\r\n" as one pre-token, contractions split off case-insensitively, added tokens matched
// before the model, byte fallback for characters outside the vocabulary (Gemma 3).
const std::vector<IdCase>& idCases() {
    // Some rows traced: Qwen3 reads "a  b" as a (64), a lone space (220) and " b" (293), and "
    // x" as two spaces (256) and " x" (856). Llama 3 takes "12345" as 123 (4513) and 45 (1774).
    // The same e with a combining accent is one id in Qwen3, which composes it first, and two in
    // Llama 3, which does not. Gemma 3 gives "\r\n" as two ids, 251 and 107, where the other two
    // have a single 319.
    static const std::vector<IdCase> cases = {
        {"qwen3", "english", "Hello, world!", {9707, 11, 1879, 0}},
        {"qwen3", "digits", "12345", {16, 17, 18, 19, 20}},
        {"qwen3", "two spaces", "a  b", {64, 220, 293}},
        {"qwen3", "leading spaces", "   x", {256, 856}},
        {"qwen3", "crlf", "line1\r\nline2", {1056, 16, 319, 1056, 17}},
        {"qwen3", "contractions", "I'm HE'S they've", {40, 2776, 11685, 13272, 807, 3003}},
        {"qwen3", "special tokens in text", "<|im_start|>user\nhi<|im_end|>", {151644, 872, 198, 6023, 151645}},
        {"qwen3", "think block", "<think>\nreason\n</think>\n\nanswer", {151667, 198, 19895, 198, 151668, 271, 9217}},
        {"qwen3", "cjk", "日本語のテキスト", {101059, 102819, 15767, 56833, 61803, 70534}},
        {"qwen3", "emoji", "😀🎉 emoji", {141334, 144841, 42365}},
        {"qwen3", "code", "def f(x):\n    return x**2", {750, 282, 2075, 982, 262, 470, 856, 334, 17}},
        {"qwen3", "combining mark composed by NFC", "e\u0301", {963}},
        {"qwen3", "fullwidth", "Ｈｅｌｌｏ", {142172, 144115, 144433, 144433, 144116}},
        {"qwen3", "tabs", "x\t\ty", {87, 197, 14522}},
        {"llama3", "english", "Hello, world!", {9906, 11, 1917, 0}},
        {"llama3", "digits in threes", "12345", {4513, 1774}},
        {"llama3", "two spaces", "a  b", {64, 220, 293}},
        {"llama3", "crlf", "line1\r\nline2", {1074, 16, 319, 1074, 17}},
        {"llama3", "contractions", "I'm HE'S they've", {40, 2846, 11947, 13575, 814, 3077}},
        {"llama3", "special token", "<|start_header_id|>user<|end_header_id|>", {128006, 882, 128007}},
        {"llama3", "emoji split across tokens", "😀🎉 emoji", {76460, 222, 9468, 236, 231, 43465}},
        {"llama3", "combining marks kept", "e\u0301 a\u030A", {68, 54939, 264, 136, 232}},
        {"llama3", "code", "def f(x):\n    return x**2", {755, 282, 2120, 997, 262, 471, 865, 334, 17}},
        {"gemma3", "english", "Hello, world!", {9259, 236764, 1902, 236888}},
        {"gemma3", "digits", "12345", {236770, 236778, 236800, 236812, 236810}},
        {"gemma3", "crlf with byte fallback", "line1\r\nline2", {1257, 236770, 251, 107, 1257, 236778}},
        {"gemma3", "tab run as added token", "x\t\ty", {236781, 255969, 236762}},
        {"gemma3", "turn markers", "<start_of_turn>user\nhi<end_of_turn>", {105, 2364, 107, 2202, 106}},
        {"gemma3", "cjk", "日本語のテキスト", {94951, 236945, 95830}},
        {"gemma3", "leading spaces", "    four spaces", {140, 19025, 9952}},
    };
    return cases;
}

TEST(PretrainedTokenizerTest, ExactIdsForATableOfTexts) {
    for (const auto& c : idCases()) {
        SCOPED_TRACE(std::string(c.tokenizer) + ": " + c.name);
        auto t = load(c.tokenizer);
        // Special tokens are switched off because Gemma 3 would put its <bos> first; markers
        // written in the text itself are matched all the same.
        Ids got = t->encode(c.text, false);
        EXPECT_EQ(got, c.ids) << pieces(*t, got);
    }
}

TEST(PretrainedTokenizerTest, PostProcessorsAddTheirSpecialTokens) {
    // Qwen3 and this Llama 3 file add nothing; Gemma 3's template puts <bos> (2) first.
    EXPECT_EQ(load("qwen3")->encode("Hello, world!"), (Ids{9707, 11, 1879, 0}));
    EXPECT_EQ(load("llama3")->encode("Hello, world!"), (Ids{9906, 11, 1917, 0}));
    EXPECT_EQ(load("gemma3")->encode("Hello, world!"), (Ids{2, 9259, 236764, 1902, 236888}));
    // The template applies to empty text as well, so the result is <bos> alone; with special
    // tokens off nothing is left.
    EXPECT_EQ(load("gemma3")->encode("", true), (Ids{2}));
    EXPECT_EQ(load("gemma3")->encode("", false), Ids{});
}

// Gives the text Qwen3 is expected to return, worked out with utf8proc directly and not through
// the tokenizer. The input has to be valid UTF-8, as the corpus texts are.
std::string nfc(const std::string& s) {
    utf8proc_uint8_t* out = nullptr;
    // STABLE with COMPOSE is NFC. The length is passed in and comes back as the return value, so
    // neither side depends on a terminating zero.
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                          &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    std::string r(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
    // utf8proc_map allocates the buffer with malloc and leaves it to the caller, so it is released
    // with free once the string has its copy.
    std::free(out);
    return r;
}

TEST(PretrainedTokenizerTest, DecodeInvertsEncodeOverAVariedCorpus) {
    // The texts go after what a decoder can easily lose: spaces at both ends, bare "\r", joined
    // emoji, control characters, scripts outside the vocabulary and the empty text. Markers of one
    // model are plain text to another, and both readings have to come back unchanged.
    const std::vector<std::string> corpus = {
        "The quick brown fox jumps over the lazy dog.",
        "  leading and trailing spaces  ",
        "tabs\tand\nnewlines\r\nand\rreturns\n\n\n",
        "ünïcödé àccents, Straße, İstanbul, ΑΘΗΝΑ, Москва",
        "中文测试：你好，世界！日本語とカタカナ、한국어 텍스트",
        "emoji 👩‍👩‍👧‍👦 🇯🇵 👍🏽 and ZWJ sequences",
        "math ∑_{i=1}^{n} x² ≤ ∞, arrows → ⇒, box ┌─┐",
        "code: for (int i = 0; i < n; ++i) { s += a[i] * 2; } // done",
        "e\u0301 o\u0308 combining marks and \u200b zero width",
        "numbers 3.14159 1,000,000 0x1F 1e-9 -42",
        "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>",
        "<start_of_turn>user\nhello<end_of_turn>\n<|begin_of_text|><|eot_id|>",
        "rare script: ᚠᛇᚻ᛫ᛒᛦᚦ, 𝔘𝔫𝔦𝔠𝔬𝔡𝔢, 𓀀𓀁",
        std::string("\x01\x02 control \x7f chars"),
        "",
    };
    for (const char* name : {"qwen3", "llama3", "gemma3"}) {
        auto t = load(name);
        for (const auto& text : corpus) {
            SCOPED_TRACE(std::string(name) + ": " + text);
            // With special tokens on, Gemma 3 would return "<bos>" in front of the text, since the
            // decode below keeps special tokens.
            Ids ids = t->encode(text, false);
            std::string expected = std::string(name) == "qwen3" ? nfc(text) : text;  // Qwen3 normalizes to NFC
            std::string back = t->decode(ids);
            // Llama 3 asks for the spacing clean-up (" ," to ","); the corpus has no such pair.
            EXPECT_EQ(back, expected) << pieces(*t, ids);
        }
    }
}

TEST(PretrainedTokenizerTest, EveryAddedTokenEncodesToItsIdAndBack) {
    for (const char* name : {"qwen3", "llama3", "gemma3"}) {
        SCOPED_TRACE(name);
        auto t = load(name);
        // The file is read a second time as plain JSON, so the expectations come from its own
        // entries and not from the tokenizer under test.
        auto json = nlohmann::json::parse(brevon::testing::readTextFile(
            brevon::testing::fixturesDir() / (std::string("tokenizer-") + name) / "tokenizer.json"));
        // Indexing a missing "added_tokens" would give a null that loops zero times, and the test
        // would pass without checking anything. The count rules that out.
        std::size_t checked = 0;
        for (const auto& added : json["added_tokens"]) {
            auto content = added["content"].get<std::string>();
            auto id = added["id"].get<std::int64_t>();
            // One id for the whole content also means that no shorter token may win: Gemma 3's
            // token for two tabs (255969) must not fall apart into single tabs. The braces make a
            // list holding that id, not a vector of that length.
            EXPECT_EQ(t->encode(content, false), Ids{id}) << content;
            EXPECT_EQ(t->tokenToId(content), id);
            EXPECT_EQ(t->idToToken(id), content);
            EXPECT_EQ(t->isSpecialToken(id), added["special"].get<bool>()) << content;
            if (added["special"].get<bool>()) {
                EXPECT_EQ(t->decode(Ids{id}), content);
            }
            ++checked;
        }
        EXPECT_GT(checked, 0u);
    }
}

TEST(PretrainedTokenizerTest, SkippingSpecialTokensKeepsOrdinaryAddedTokens) {
    auto t = load("qwen3");
    // <think> and </think> are added tokens but not special ones. Skipping therefore removes only
    // the <|im_start|> and <|im_end|> markers, and the text between them keeps its newlines.
    Ids ids = t->encode("<|im_start|>assistant\n<think>\nok\n</think>\n\nDone.<|im_end|>", false);
    EXPECT_EQ(t->decode(ids, true), "assistant\n<think>\nok\n</think>\n\nDone.");
    EXPECT_EQ(t->decode(ids, false), "<|im_start|>assistant\n<think>\nok\n</think>\n\nDone.<|im_end|>");
}

TEST(PretrainedTokenizerTest, SpacingCleanUpFollowsTheConfiguration) {
    // Llama 3's tokenizer_config.json asks for "clean_up_tokenization_spaces"; Qwen3's does not.
    const std::string text = "Hello , world . I 'm sure you 're right !";
    auto l = load("llama3");
    // The clean-up is part of decoding: the ids still carry the spaces, and the decoder removes
    // them before ",", ".", "!", "'m" and "'re".
    EXPECT_EQ(l->decode(l->encode(text, false)), "Hello, world. I'm sure you're right!");
    auto q = load("qwen3");
    EXPECT_EQ(q->decode(q->encode(text, false)), text);
}

TEST(PretrainedTokenizerTest, IncompleteCharactersDecodeToReplacementCharacters) {
    // Llama 3 splits 😀 (F0 9F 98 80) into "ðŁĺ" (F0 9F 98) and "Ģ" (80).
    auto t = load("llama3");
    // The three bytes are the start of one character that never ends, and they give a single
    // U+FFFD (EF BF BD), not one for each byte.
    EXPECT_EQ(t->decode(Ids{76460}), "\xEF\xBF\xBD");
    // The bytes of neighbouring tokens have to be joined before they are checked as UTF-8.
    // Decoding each token alone would give replacement characters here.
    EXPECT_EQ(t->decode(Ids{76460, 222}), "😀");
    // Gemma 3 byte fallback: a lone lead byte is not valid UTF-8.
    auto g = load("gemma3");
    auto lead = g->tokenToId("<0xF0>");
    // ASSERT leaves the test at this point, so the optional is not dereferenced when the token is
    // missing.
    ASSERT_TRUE(lead.has_value());
    EXPECT_EQ(g->decode(Ids{*lead}), "\xEF\xBF\xBD");
    // 41 is a complete ASCII character, so the same fallback gives real text here.
    EXPECT_EQ(g->decode(Ids{*g->tokenToId("<0x41>")}), "A");
}

TEST(PretrainedTokenizerTest, ConfigurationTokensAndVocabulary) {
    auto q = load("qwen3");
    EXPECT_EQ(q->bosToken(), std::nullopt);
    EXPECT_EQ(q->eosToken(), "<|im_end|>");
    EXPECT_EQ(q->padToken(), "<|endoftext|>");
    EXPECT_EQ(q->unknownToken(), std::nullopt);
    EXPECT_EQ(q->tokenToId("<think>"), 151667);
    EXPECT_EQ(q->tokenToId("</think>"), 151668);
    // tokenToId takes the vocabulary's spelling, not plain text: in the byte-level alphabet the
    // newline byte 0A is written "Ċ".
    EXPECT_EQ(q->tokenToId("Ċ"), 198);
    EXPECT_EQ(q->tokenToId("no such token"), std::nullopt);
    // An id below zero or past the end gives no value and does not throw.
    EXPECT_EQ(q->idToToken(-1), std::nullopt);
    EXPECT_EQ(q->idToToken(10'000'000), std::nullopt);
    // The size counts the 26 added tokens on top of the model's 151643 entries, 151669 in all,
    // which makes </think> (151668) the last id.
    EXPECT_EQ(q->vocabSize(), 151643u + 26u);
    auto l = load("llama3");
    EXPECT_EQ(l->bosToken(), "<|begin_of_text|>");
    EXPECT_EQ(l->eosToken(), "<|end_of_text|>");
    auto g = load("gemma3");
    EXPECT_EQ(g->bosToken(), "<bos>");
    EXPECT_EQ(g->eosToken(), "<end_of_turn>");
    EXPECT_EQ(g->unknownToken(), "<unk>");
    EXPECT_EQ(g->tokenToId("<unk>"), 3);
}

// An independent, quadratic BPE over the merge table: merge the lowest-ranked adjacent pair (leftmost
// first) until none is left.
std::vector<std::string> naiveBpe(const std::string& word,
                                  const std::map<std::pair<std::string, std::string>, int>& ranks) {
    // Starts from whole UTF-8 characters, not bytes: the byte-level letters and "▁" take several
    // bytes each, and the merge table is written in such characters.
    std::vector<std::string> symbols;
    for (std::size_t pos = 0; pos < word.size();) {
        std::size_t len = brevon::tokenizers::unicode::sequenceLength(static_cast<unsigned char>(word[pos]));
        symbols.push_back(word.substr(pos, len));
        pos += len;
    }
    // Each round rescans all pairs and joins one, so the list shrinks by one symbol and the loop
    // has to end. With the merge "a b", a|b|a|b becomes ab|a|b and then ab|ab.
    while (symbols.size() > 1) {
        int best = -1;
        std::size_t at = 0;
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            auto it = ranks.find({symbols[i], symbols[i + 1]});
            // The strict "<" keeps the first of equal ranks, which makes the leftmost pair win;
            // "<=" would pick the rightmost.
            if (it != ranks.end() && (best < 0 || it->second < best)) {
                best = it->second;
                at = i;
            }
        }
        if (best < 0) break;
        // The right half is appended before it is erased. The index after "at" exists, because
        // only positions with a right neighbour were considered.
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
    return symbols;
}

// The reference knows nothing of pre-tokenizers or added tokens, so a word added here must reach
// the model in one piece. A text with a space in the middle would be split by the byte-level files
// and fail for that reason.
TEST(PretrainedTokenizerTest, MergesAgreeWithAQuadraticReferenceOnLongWords) {
    // Single pre-tokens (letters only, or one punctuation run) whose merges interact. Gemma 3 sees them with
    // its space replaced by "▁" and no pre-tokenizer split; the byte-level files see their byte characters.
    const std::vector<std::string> words = {"antidisestablishmentarianism",
                                            "Pneumonoultramicroscopicsilicovolcanoconiosis",
                                            " supercalifragilistic",
                                            "aaaaaaaaaaaaaaaaaaaaaaa",
                                            " abababababababab",
                                            "=====================",
                                            " Donaudampfschifffahrt",
                                            "llanfairpwllgwyngyll",
                                            " Mississippi",
                                            "!!!???...;;;"};
    for (const char* name : {"qwen3", "llama3", "gemma3"}) {
        SCOPED_TRACE(name);
        const bool byteLevel = std::string(name) != "gemma3";
        auto t = load(name);
        auto json = nlohmann::json::parse(brevon::testing::readTextFile(
            brevon::testing::fixturesDir() / (std::string("tokenizer-") + name) / "tokenizer.json"));
        std::map<std::pair<std::string, std::string>, int> ranks;
        // The rank is the position in the file. emplace keeps the first entry if a pair is
        // repeated, while the counter moves on, so later ranks still match their positions.
        int rank = 0;
        for (const auto& m : json["model"]["merges"]) {
            // Merges come either as one string, "a b", or as a pair, ["a", "b"]; both end up as
            // the same key.
            if (m.is_string()) {
                auto s = m.get<std::string>();
                // The search starts at index 1, so the left half has at least one character even
                // if the string begins with a space.
                auto space = s.find(' ', 1);
                ranks.emplace(std::make_pair(s.substr(0, space), s.substr(space + 1)), rank++);
            } else {
                ranks.emplace(std::make_pair(m[0].get<std::string>(), m[1].get<std::string>()), rank++);
            }
        }
        const auto& vocab = json["model"]["vocab"];
        // With ignore_merges a word found whole in the vocabulary is taken without merging, and
        // the expectation below has to follow the same rule. A file without the field counts as
        // false.
        const bool ignoreMerges = json["model"].value("ignore_merges", false);
        const auto& chars = brevon::tokenizers::unicode::byteLevelChars();
        for (const auto& w : words) {
            SCOPED_TRACE(w);
            std::string mapped;
            // The byte has to be unsigned, since it is used as an index into the table of byte
            // characters.
            for (unsigned char c : w) {
                if (byteLevel) {
                    // A space, byte 20, becomes "Ġ" here, whereas Gemma 3 gets "▁" for it and its
                    // other bytes unchanged.
                    mapped += chars[c];
                } else if (c == ' ') {
                    mapped += "\u2581";
                } else {
                    mapped.push_back(static_cast<char>(c));
                }
            }
            std::vector<std::string> expected =
                ignoreMerges && vocab.contains(mapped) ? std::vector<std::string>{mapped} : naiveBpe(mapped, ranks);
            Ids ids = t->encode(w, false);
            std::vector<std::string> got;
            for (auto id : ids) got.push_back(t->idToToken(id).value_or("?"));
            // Token texts are compared rather than ids, so a failure shows where the two
            // segmentations part.
            EXPECT_EQ(got, expected);
        }
    }
}

TEST(PretrainedTokenizerTest, BytesThatAreNotUtf8AreTokenizedWithoutFailing) {
    // Four kinds of bad or awkward input: FF and FE, which do not occur in UTF-8; C3 without its
    // second byte; a zero byte; and E2 82, a three-byte character cut off by the end. The zero is
    // added as a char because inside the literal it would end the string early.
    const std::string text = std::string("ok \xff\xfe mid \xc3") + '\0' + " end \xe2\x82";
    for (const char* name : {"qwen3", "llama3", "gemma3"}) {
        SCOPED_TRACE(name);
        auto t = load(name);
        Ids ids = t->encode(text, false);
        ASSERT_FALSE(ids.empty());
        std::string back = t->decode(ids);
        // Only the readable parts and the presence of a replacement character are checked, not the
        // exact text, so the test does not fix how many replacements a tokenizer makes.
        EXPECT_NE(back.find("ok "), std::string::npos) << back;
        EXPECT_NE(back.find(" mid "), std::string::npos) << back;
        EXPECT_NE(back.find(" end "), std::string::npos) << back;
        EXPECT_NE(back.find("\xEF\xBF\xBD"), std::string::npos) << back;  // replacement characters, not raw bytes
    }
    // Without a normalizer byte-level ids keep every byte (0xFF is the byte token "ÿ"); a Unicode
    // normalizer first turns the stray byte into U+FFFD.
    auto l = load("llama3");
    EXPECT_EQ(l->encode("\xff", false), Ids{*l->tokenToId("\xc3\xbf")});
    auto q = load("qwen3");
    EXPECT_EQ(q->encode("\xff", false), q->encode("\xef\xbf\xbd", false));
}

TEST(PretrainedTokenizerTest, ConcurrentUseGivesTheSameResults) {
    // Loaded before the threads start, so they share one ready tokenizer and do not touch the
    // cache in load().
    auto t = load("qwen3");
    const std::string text =
        "Concurrent requests share one tokenizer: 12345, \u4f60\u597d, <|im_start|>user\nhi<|im_end|>";
    // The reference results are computed before any thread runs. The text is already in NFC, so
    // Qwen3 returns it exactly and decoding can be compared with the input itself.
    const Ids expected = t->encode(text);
    const auto messages = nlohmann::ordered_json::parse(R"([{"role": "user", "content": "Hi"}])");
    const std::string prompt = t->renderChatTemplate(messages);
    std::vector<std::thread> threads;
    // One counter for each thread. They write to different elements and the vector is not resized,
    // so no lock is needed.
    std::vector<int> failures(4, 0);
    for (int i = 0; i < 4; ++i) {
        // The index is captured by value because the loop variable changes while the threads run;
        // everything else is shared by reference and outlives them.
        threads.emplace_back([&, i] {
            for (int round = 0; round < 50; ++round) {
                if (t->encode(text) != expected) ++failures[i];
                if (t->decode(expected) != text) ++failures[i];
                if (t->renderChatTemplate(messages) != prompt) ++failures[i];
            }
        });
    }
    // The counters may be read only after all threads have finished. Each could reach 150, from 50
    // rounds of three checks.
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures, (std::vector<int>{0, 0, 0, 0}));
}

}  // namespace
