/*
 * Tests the bridge between the generation code and the tokenizer library: loading a folder,
 * forwarding encoding and decoding, and building chat prompts that end in a reasoning block. Two
 * bridges are loaded once and shared, one with the Qwen3 chat template and one with a probe
 * template that shows which context keys reached it. The bridge takes the thinking switch out of
 * the context, cuts the template's output at the last think opening and appends its own block.
 * Expected prompts are therefore the encoded turns followed by the ids of an empty or an opened
 * block.
 */
#include "BrevonComposition/tokenizer_bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/async/task.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

using brevon::testing::fixturesDir;
using brevon::testing::TempDir;
using brevon::testing::writeTextFile;
using generation::Json;
using generation::TokenId;
using Ids = std::vector<TokenId>;

// The ids of "<think>", a newline, "</think>" and a newline. The probe template writes its own
// block with double newlines, so the two cannot be confused in a comparison.
const Ids kEmptyBlock{151667, 198, 151668, 198};

// Shows what reaches the template: "greeting" is rendered, "enable_thinking" would be flagged, "with_block"
// makes the template write a reasoning block of its own and "fail" makes it raise.
constexpr const char* kProbeTemplate =
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}"
    "{%- endfor %}"
    "{%- if fail is defined %}{{- raise_exception('template refused') }}{%- endif %}"
    "{%- if add_generation_prompt %}"
    "{{- '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined %}{{- '[enable_thinking seen]' }}{%- endif %}"
    "{%- if greeting is defined %}{{- '[greeting=' + greeting + ']' }}{%- endif %}"
    "{%- if with_block is defined %}{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}"
    "{%- endif %}";

// The fixture's tokenizer files linked into `folder`, so a test can add or leave out the template.
void linkTokenizerFiles(const std::filesystem::path& folder, bool withConfig) {
    const auto source = fixturesDir() / "tokenizer-qwen3";
    std::filesystem::create_symlink(source / "tokenizer.json", folder / "tokenizer.json");
    // Without the config the folder loads into a bridge that has no chat template, which the
    // missing-template test depends on. With it, probe() adds a chat_template.jinja, and the
    // rendered output shows that this file is the one in use.
    if (withConfig) std::filesystem::create_symlink(source / "tokenizer_config.json", folder / "tokenizer_config.json");
}

// The real Qwen3 tokenizer with its own chat template, through the loader's task.
std::shared_ptr<const TokenizerBridge> qwen3() {
    // A function-local static is initialised once, so the tokenizer is loaded on first use and
    // then shared. The bridge is const, which keeps one test from changing it for the next.
    static const auto bridge = [] {
        HFTokenizerLoader loader;
        auto loaded = async::syncWait(loader.load(fixturesDir() / "tokenizer-qwen3"));
        // Gives null if the loader returned another type; the first loader test asserts that it
        // did not.
        return std::dynamic_pointer_cast<const TokenizerBridge>(loaded);
    }();
    return bridge;
}

// The same vocabulary with the probe template.
std::shared_ptr<const TokenizerBridge> probe() {
    // Declared before the bridge, so it is destroyed after it and the folder exists for as long as
    // the bridge does.
    static const TempDir dir;
    static const auto bridge = [] {
        linkTokenizerFiles(dir.path(), true);
        writeTextFile(dir / "chat_template.jinja", kProbeTemplate);
        return HFTokenizerLoader::loadBridge(dir.path());
    }();
    return bridge;
}

Json message(const char* role, const char* content) { return Json{{"role", role}, {"content", content}}; }

Ids concat(Ids a, const Ids& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(HFTokenizerLoader, LoadsAFolderIntoABridgeAndRefusesAFolderWithoutTokenizerFiles) {
    const auto bridge = qwen3();
    ASSERT_TRUE(bridge);
    ASSERT_TRUE(bridge->upstream());
    EXPECT_EQ(bridge->eosTokenId(), 151645);

    // A copy shares the library tokenizer (the copy is the subject here).
    // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
    const TokenizerBridge copy = *bridge;
    EXPECT_EQ(copy.upstream(), bridge->upstream());

    TempDir empty;
    HFTokenizerLoader loader;
    // The direct call and the task must fail alike. In the second case the exception has to travel
    // through the task and syncWait without losing its type.
    for (bool synchronous : {true, false}) {
        try {
            if (synchronous) {
                HFTokenizerLoader::loadBridge(empty.path());
            } else {
                async::syncWait(loader.load(empty.path()));
            }
            ADD_FAILURE() << "loaded a folder without tokenizer files (synchronous " << synchronous << ")";
        } catch (const tokenizers::TokenizerError& error) {
            EXPECT_EQ(error.kind(), tokenizers::TokenizerError::Kind::missingFile) << error.what();
        }
    }
}

TEST(TokenizerBridge, ForwardsTheLibraryOperations) {
    const auto bridge = qwen3();
    // Comparing with the library's own results checks the forwarding itself, including that the
    // optional second argument is passed on, without fixing token ids here.
    const auto& upstream = *bridge->upstream();
    const std::string text = "Hello <think>world</think>";
    EXPECT_EQ(bridge->encode(text), upstream.encode(text));
    EXPECT_EQ(bridge->encode(text, false), upstream.encode(text, false));
    const auto ids = bridge->encode(text);
    // With the default argument the tags survive the round trip, which the prompt tests rely on
    // when they compare decoded text.
    EXPECT_EQ(bridge->decode(ids), text);
    EXPECT_EQ(bridge->decode(ids, true), upstream.decode(ids, true));
    EXPECT_EQ(bridge->convertTokenToId("<think>"), TokenizerBridge::thinkOpenId);
    EXPECT_EQ(bridge->convertIdToToken(TokenizerBridge::thinkCloseId), "</think>");
    // Byte-level vocabularies store the newline byte under the printable character Ċ, so the
    // lookup has to use that spelling.
    EXPECT_EQ(bridge->convertTokenToId("Ċ"), TokenizerBridge::newlineId);
    EXPECT_EQ(bridge->convertTokenToId("no such token in the vocabulary"), std::nullopt);
    // Unknown tokens and ids out of range give an empty optional, not an exception or a substitute
    // token.
    EXPECT_EQ(bridge->convertIdToToken(10'000'000), std::nullopt);
    EXPECT_EQ(bridge->eosToken(), "<|im_end|>");
    EXPECT_EQ(bridge->bosToken(), std::nullopt);
    EXPECT_EQ(bridge->unknownToken(), std::nullopt);
}

// What the template sees and how the prompt ends, for each kind of additional context.
TEST(TokenizerBridge, TakesTheThinkingSwitchOutOfTheContextAndEndsWithTheMatchingBlock) {
    const auto bridge = probe();
    const std::vector<Json> messages{message("user", "Hi")};
    const std::string turns = "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
    // With thinking on, the prompt stops inside an opened block that already holds the words "The
    // user". They are encoded here, not written as ids.
    const auto thinkingEnd = concat({151667, 198}, bridge->encode("The user"));

    struct Case {
        const char* name;
        std::optional<Json> context;
        std::string rendered;  // the template's output before the bridge's block
        Ids end;
    };
    // Only the boolean true switches thinking on; the string "true", the number 1 and null all end
    // in the empty block. With greeting "hello" and the switch on, the output shows
    // "[greeting=hello]" but not "[enable_thinking seen]", so other keys pass through while the
    // switch is held back. A block written by the template is cut away, which is why those cases
    // expect the bare turns.
    const std::vector<Case> cases{
        {"no context", std::nullopt, turns, kEmptyBlock},
        {"empty context", Json::object(), turns, kEmptyBlock},
        {"only thinking off", Json{{"enable_thinking", false}}, turns, kEmptyBlock},
        {"thinking on with other keys", Json{{"greeting", "hello"}, {"enable_thinking", true}},
         turns + "[greeting=hello]", thinkingEnd},
        {"thinking as a string", Json{{"enable_thinking", "true"}}, turns, kEmptyBlock},
        {"thinking as a number", Json{{"enable_thinking", 1}}, turns, kEmptyBlock},
        {"thinking null", Json{{"enable_thinking", nullptr}}, turns, kEmptyBlock},
        {"template writes its own block", Json{{"with_block", true}}, turns, kEmptyBlock},
        {"own block with thinking on", Json{{"with_block", true}, {"enable_thinking", true}}, turns, thinkingEnd},
    };
    for (const auto& c : cases) {
        const auto ids = bridge->applyChatTemplate(messages, std::nullopt, c.context);
        EXPECT_EQ(ids, concat(bridge->encode(c.rendered, false), c.end)) << c.name << ": " << bridge->decode(ids);
        // A second opening would mean that the template's block was left in beside the one from
        // the bridge.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), TokenizerBridge::thinkOpenId), 1) << c.name;
    }

    // The caller's context is left as it was.
    const Json context{{"enable_thinking", true}};
    bridge->applyChatTemplate(messages, std::nullopt, context);
    EXPECT_EQ(context, (Json{{"enable_thinking", true}}));
}

TEST(TokenizerBridge, RendersTheQwen3PromptEndingInAnEmptyOrOpenedBlock) {
    const auto bridge = qwen3();
    const std::vector<Json> messages{message("system", "You are terse."), message("user", "Hello")};
    const std::string turns =
        "<|im_start|>system\nYou are terse.<|im_end|>\n<|im_start|>user\nHello<|im_end|>\n<|im_start|>assistant\n";

    const auto plain = bridge->applyChatTemplate(messages);
    // The next line steps back four ids from the end, which is valid only if there are that many.
    ASSERT_GE(plain.size(), kEmptyBlock.size());
    EXPECT_EQ(Ids(plain.end() - 4, plain.end()), kEmptyBlock);
    // Decoding keeps the turn markers and the block tokens.
    EXPECT_EQ(bridge->decode(plain), turns + "<think>\n</think>\n");

    const auto thinking = bridge->applyChatTemplate(messages, std::nullopt, Json{{"enable_thinking", true}});
    // No closing tag follows, so generation goes on inside the thinking block.
    EXPECT_EQ(bridge->decode(thinking), turns + "<think>\nThe user");

    // The template's own empty block for thinking off never reaches the prompt next to the bridge's.
    EXPECT_EQ(bridge->applyChatTemplate(messages, std::nullopt, Json{{"enable_thinking", false}}), plain);
}

TEST(TokenizerBridge, DropsEverythingFromTheLastThinkOpeningInTheTemplateOutput) {
    const auto bridge = qwen3();
    // The message itself holds two openings. The cut at the second one takes " done", the end of
    // the turn and the assistant header with it, and the empty block then follows "twice: ". The
    // two openings counted below are the first one of the user and the one from the bridge.
    const std::vector<Json> messages{message("user", "Say <think> twice: <think> done")};
    const auto ids = bridge->applyChatTemplate(messages);
    EXPECT_EQ(bridge->decode(ids), "<|im_start|>user\nSay <think> twice: <think>\n</think>\n");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), TokenizerBridge::thinkOpenId), 2);
}

TEST(TokenizerBridge, ReportsAMissingTemplateAsTheInterfaceErrorAndPassesOtherFailuresOn) {
    TempDir dir;
    linkTokenizerFiles(dir.path(), false);
    const auto bare = HFTokenizerLoader::loadBridge(dir.path());
    const std::vector<Json> messages{message("user", "Hi")};
    // The missing template must arrive as the error type of the generation interface, not as the
    // library's TokenizerError, which is a separate class with the same short name.
    try {
        bare->applyChatTemplate(messages);
        ADD_FAILURE() << "rendered without a chat template";
    } catch (const generation::TokenizerError& error) {
        EXPECT_EQ(error, generation::TokenizerError::missingChatTemplate());
    }

    try {
        // The template raises as soon as "fail" is defined. That failure keeps the library's type
        // and must still carry the template's own message.
        probe()->applyChatTemplate(messages, std::nullopt, Json{{"fail", true}});
        ADD_FAILURE() << "the raising template succeeded";
    } catch (const tokenizers::TokenizerError& error) {
        EXPECT_EQ(error.kind(), tokenizers::TokenizerError::Kind::templateError);
        EXPECT_NE(std::string(error.what()).find("template refused"), std::string::npos) << error.what();
    }
}

TEST(TokenizerBridge, GivesTheSameIdsOnSeveralThreadsAtOnce) {
    const auto bridge = qwen3();
    const std::vector<Json> messages{message("system", "You are terse."), message("user", "Count to ten, please.")};
    const std::optional<Json> context = Json{{"enable_thinking", true}};
    // The reference results are computed before any thread starts, so the threads only read them.
    const auto expectedPrompt = bridge->applyChatTemplate(messages, std::nullopt, context);
    const std::string text = "Concurrent encoding of the same text.";
    const auto expectedText = bridge->encode(text);
    const auto expectedDecoded = bridge->decode(expectedPrompt);

    // One counter for each thread, so no lock is needed. The vector is not resized while they run,
    // which keeps the references to its elements valid.
    std::vector<int> matches(4, 0);
    std::vector<std::thread> threads;
    for (auto& count : matches) {
        // Capturing count by reference binds to the element of matches, not to the loop variable,
        // so it stays valid after this iteration ends.
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                // Adds 1 only if the prompt, the encoding and the decoding all agree, so a full 25
                // means that no round differed.
                count += bridge->applyChatTemplate(messages, std::nullopt, context) == expectedPrompt &&
                         bridge->encode(text) == expectedText && bridge->decode(expectedPrompt) == expectedDecoded;
            }
        });
    }
    // Joining first makes the threads' writes visible, so the counters can be read below without a
    // race.
    for (auto& thread : threads) thread.join();
    for (int count : matches) EXPECT_EQ(count, 25);
}

}  // namespace
}  // namespace brevon::composition
