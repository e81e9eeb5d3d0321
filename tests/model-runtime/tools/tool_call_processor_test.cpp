/*
 * Follows a ToolCallProcessor chunk by chunk and checks what each step returns, what it keeps
 * buffered and which calls it has collected. processChunk returns text that can be shown at once,
 * or nullopt when the chunk was held or used up by a call. Completed calls gather in toolCalls,
 * and processEOS settles whatever is still held. The tests cover parsers with both tags, with only
 * a start tag and with no tags, since these differ in when text is held and when a call is parsed.
 */
#include "model-runtime/tools/tool_call_processor.h"

#include <gtest/gtest.h>

#include "model-runtime/tools/tool_call_parsers.h"

namespace brevon::tools {
namespace {

using Result = std::optional<std::string>;

// Must stay in step with weatherCall below, which is the call the tests expect from this body.
const char* kCallBody = R"({"name": "get_weather", "arguments": {"city": "Paris"}})";

ToolCall weatherCall() { return ToolCall(ToolCall::Function("get_weather", Json{{"city", "Paris"}})); }

// Feeds the chunks one by one and checks what each returns.
void expectReturns(ToolCallProcessor& processor, const std::vector<std::pair<std::string, Result>>& steps) {
    // The processor belongs to the caller and keeps its state, so a test can split one stream over
    // several of these lists and inspect it in between.
    for (std::size_t i = 0; i < steps.size(); ++i) {
        EXPECT_EQ(processor.processChunk(steps[i].first), steps[i].second) << "chunk " << i << ": " << steps[i].first;
    }
}

TEST(ToolCallProcessorTest, PlainTextPassesThroughUnbuffered) {
    ToolCallProcessor processor;
    // An empty chunk outside a call returns an empty string, not nullopt, because nothing was held
    // back.
    expectReturns(processor, {{"Hello", "Hello"}, {", world", ", world"}, {"", ""}, {" 東京", " 東京"}});
    EXPECT_TRUE(processor.toolCallBuffer().empty());
    processor.processEOS();
    EXPECT_TRUE(processor.toolCalls().empty());
}

TEST(ToolCallProcessorTest, CallSplitAcrossChunksReturnsNothing) {
    ToolCallProcessor processor;
    expectReturns(
        processor,
        {{"<tool", std::nullopt}, {"_call>\n", std::nullopt}, {kCallBody, std::nullopt}, {"\n</tool_", std::nullopt}});
    // The end tag is still incomplete, so no call may appear yet even though the JSON body has
    // fully arrived.
    EXPECT_TRUE(processor.toolCalls().empty());
    expectReturns(processor, {{"call>", std::nullopt}});
    EXPECT_EQ(processor.toolCalls(), std::vector<ToolCall>{weatherCall()});
    EXPECT_TRUE(processor.toolCallBuffer().empty());
}

TEST(ToolCallProcessorTest, DivergingCandidatesAreReleased) {
    ToolCallProcessor processor;
    // An HTML tag is returned whole and the processor is back to normal.
    expectReturns(processor, {{"a <b> tag", "a <b> tag"}, {"plain", "plain"}});
    // A trailing "<" is held; a next chunk that does not continue the tag releases it.
    expectReturns(processor, {{"x <", "x "}, {"= y", "<= y"}});
    // Held text that matches a while and then diverges is released together.
    expectReturns(processor, {{"<to", std::nullopt}, {"ol", std::nullopt}, {"box>", "<toolbox>"}});
    // Released text must also leave the buffer, or it would be mixed into the next candidate.
    EXPECT_TRUE(processor.toolCallBuffer().empty());
    EXPECT_TRUE(processor.toolCalls().empty());
}

TEST(ToolCallProcessorTest, WholeCallsInsideOneChunk) {
    const std::string one = std::string("<tool_call>") + kCallBody + "</tool_call>";
    ToolCallProcessor processor;
    // The spaces on both sides of the call are kept, so two of them meet in the result.
    expectReturns(processor, {{"Before " + one + " after", "Before  after"}});
    EXPECT_EQ(processor.toolCalls().size(), 1u);
    // Two adjacent calls leave no text at all, which gives nullopt and raises the count from 1 to
    // 3.
    expectReturns(processor, {{one + one, std::nullopt}});
    EXPECT_EQ(processor.toolCalls().size(), 3u);
    // Many calls in one chunk do not exhaust the stack.
    std::string many;
    for (int i = 0; i < 20000; ++i) many += one + ".";
    // Only the dot after each call is left as text, and the 20000 new calls join the 3 already
    // collected, giving 20003.
    EXPECT_EQ(processor.processChunk(many), std::string(20000, '.'));
    EXPECT_EQ(processor.toolCalls().size(), 20003u);
}

TEST(ToolCallProcessorTest, FailedCandidateBeforeARealTagReleasesTheWholeChunk) {
    ToolCallProcessor processor;
    const std::string chunk = std::string("<b><tool_call>") + kCallBody + "</tool_call>";
    // The first bracket opens a candidate that fails at its second character, and the rest of the
    // chunk is then released without another search, so the call behind it goes out as text. In
    // the token test below the opening tag comes in a later chunk and the call is found.
    expectReturns(processor, {{chunk, chunk}});
    EXPECT_TRUE(processor.toolCalls().empty());
}

TEST(ToolCallProcessorTest, UnreadableCallsAreDropped) {
    ToolCallProcessor processor;
    // The second chunk shows that the processor has returned to passing text after the dropped
    // call.
    expectReturns(processor, {{"<tool_call>{not json}</tool_call>", std::nullopt}, {"next", "next"}});
    EXPECT_TRUE(processor.toolCalls().empty());

    // At the end of the stream, a held start tag gives no call and no text.
    expectReturns(processor, {{"end <tool_c", "end "}});
    processor.processEOS();
    EXPECT_TRUE(processor.toolCalls().empty());
    EXPECT_TRUE(processor.toolCallBuffer().empty());
}

TEST(ToolCallProcessorTest, ReasoningBlockThenCallInTokenChunks) {
    // Token-sized chunks as a Qwen3 model streams them; "<think>" starts like the tag and diverges.
    const std::vector<std::string> tokens = {
        "<think>", "\n",   "The",  " user", " wants", " weather", ".\n",      "</think>", "\n\n",        "<tool_call>",
        "\n",      "{\"",  "name", "\":",   " \"",    "get",      "_weather", "\",",      " \"",         "arguments",
        "\":",     " {\"", "city", "\":",   " \"",    "Paris",    "\"}}",     "\n",       "</tool_call>"};
    ToolCallProcessor processor;
    std::string text;
    // A held token returns nullopt and adds nothing here; its text appears later if the candidate
    // diverges.
    for (const auto& token : tokens) text += processor.processChunk(token).value_or("");
    processor.processEOS();
    // The blank line before the call belongs to the text, while the line breaks inside the tags
    // are consumed with it.
    EXPECT_EQ(text, "<think>\nThe user wants weather.\n</think>\n\n");
    EXPECT_EQ(processor.toolCalls(), std::vector<ToolCall>{weatherCall()});
}

TEST(ToolCallProcessorTest, CallerDrainsToolCalls) {
    ToolCallProcessor processor;
    const std::string one = std::string("<tool_call>") + kCallBody + "</tool_call>";
    processor.processChunk(one);
    ASSERT_EQ(processor.toolCalls().size(), 1u);
    // toolCalls gives access to the processor's own list, so clearing it removes the calls already
    // handled and the next check sees only the new one.
    processor.toolCalls().clear();
    processor.processChunk(one);
    EXPECT_EQ(processor.toolCalls(), std::vector<ToolCall>{weatherCall()});
}

TEST(ToolCallProcessorTest, WithoutAnEndTagEverythingIsHeldUntilTheEnd) {
    ToolCallProcessor processor(ToolCallFormat::mistral);
    // The partial marker is held and the words before it go out. Once the marker is complete,
    // every chunk returns nullopt, because no tag can signal the end of the call.
    expectReturns(processor, {{"Sure. [TOOL", "Sure. "},
                              {"_CALLS]get_weather[ARGS]", std::nullopt},
                              {R"({"city": "Paris"})", std::nullopt},
                              {" and then some text", std::nullopt}});
    EXPECT_TRUE(processor.toolCalls().empty());
    processor.processEOS();
    // The words after the object make it unreadable: dropped, not released.
    EXPECT_TRUE(processor.toolCalls().empty());

    ToolCallProcessor clean(ToolCallFormat::mistral);
    clean.processChunk(R"([TOOL_CALLS]get_weather[ARGS]{"city": "Paris"})");
    // The object is already complete here, but more text could still follow, so the call appears
    // only after processEOS.
    EXPECT_TRUE(clean.toolCalls().empty());
    clean.processEOS();
    EXPECT_EQ(clean.toolCalls(), std::vector<ToolCall>{weatherCall()});
}

TEST(ToolCallProcessorTest, WithoutAStartTagTextPassesUntilItParses) {
    // The processor takes ownership of the parser, the way to use one that no format creates, such
    // as this one without tags.
    ToolCallProcessor processor(std::make_unique<PythonicToolCallParser>());
    // With no start tag to wait for, nothing can be held back, so the pieces of the call are shown
    // as they arrive. Only the chunk that makes the collected text parse, here the closing square
    // bracket, is withheld.
    expectReturns(processor, {{"Calling ", "Calling "},
                              {"[get_weather(", "[get_weather("},
                              {"city='Paris')", "city='Paris')"},
                              {"]", std::nullopt}});
    EXPECT_EQ(processor.toolCalls(), std::vector<ToolCall>{weatherCall()});
    EXPECT_TRUE(processor.toolCallBuffer().empty());
    processor.processEOS();
    // The buffer was emptied when the call was found, so the end of the stream does not count it a
    // second time.
    EXPECT_EQ(processor.toolCalls().size(), 1u);
}

TEST(ToolCallProcessorTest, ToolSchemasReachTheParser) {
    const ToolSchemas schemas =
        std::vector<Json>{makeToolSchema("add", "", {ToolParameter::required("n", ToolParameterType::int_(), "")})};
    ToolCallProcessor processor(ToolCallFormat::xmlFunction, schemas);
    processor.processChunk("<tool_call><function=add><parameter=n>7</parameter></function></tool_call>");
    // The number 7 in place of the string "7" shows that the schema given to the constructor was
    // used for the conversion.
    EXPECT_EQ(processor.toolCalls(), std::vector<ToolCall>{ToolCall(ToolCall::Function("add", Json{{"n", 7}}))});
}

}  // namespace
}  // namespace brevon::tools
