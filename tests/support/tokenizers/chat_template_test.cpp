// The real chat templates of three model families, rendered to prompts written out by hand from what each
// template says; and where a folder's chat template comes from.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/tokenizers/tokenizer.h"
#include "tests/testing/test_support.h"

namespace {

using brevon::tokenizers::Tokenizer;
using brevon::tokenizers::TokenizerError;
using Json = nlohmann::ordered_json;

// Loads the tokenizer of one fixture folder once per process and hands the same object to each
// test that asks for it. operator[] creates an empty slot for a new name; the slot is filled only
// after fromFolder returns, so a load that throws leaves it empty and the next call tries again.
std::shared_ptr<const Tokenizer> load(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const Tokenizer>> cache;
    auto& slot = cache[name];
    if (!slot) slot = Tokenizer::fromFolder(brevon::testing::fixturesDir() / ("tokenizer-" + name));
    return slot;
}

// One rendering: JSON text in, exact prompt out. The fields are bare pointers, so a string built
// at run time has to outlive the runPrompts call that reads it.
struct PromptCase {
    const char* name;
    const char* messages;
    const char* tools;    // null: no tools
    const char* context;  // null: no additional context
    bool addGenerationPrompt;
    const char* expected;
};

// Renders each case with the named tokenizer and compares the whole prompt. The JSON is parsed
// here, case by case, which lets the tables stay plain text.
void runPrompts(const char* tokenizer, const std::vector<PromptCase>& cases) {
    auto t = load(tokenizer);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(tokenizer) + ": " + c.name);
        // An unset optional and an empty JSON array aren't the same to a template: only the unset
        // one leaves tools undefined.
        std::optional<Json> tools, context;
        if (c.tools) tools = Json::parse(c.tools);
        if (c.context) context = Json::parse(c.context);
        // An exception counts as a failure of its own case and the loop goes on; uncaught, it
        // would end the test and hide the cases after it.
        try {
            EXPECT_EQ(t->renderChatTemplate(Json::parse(c.messages), tools, context, c.addGenerationPrompt),
                      c.expected);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    }
}

// The Qwen3 template prints this JSON into the prompt with its keys in the order given here, so
// Json has to be the ordered variant. The plain nlohmann type sorts keys and would put description
// before name.
const char* const kWeatherTool =
    R"([{"type": "function", "function": {"name": "get_weather", "description": "Weather of a city", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}}])";

TEST(ChatTemplateTest, Qwen3Prompts) {
    // This is the tail of a system turn: it has no opening marker but does include the closing
    // one, so the expected prompts below put their own opening in front, with or without a system
    // text.
    const std::string toolsBlock =
        "# Tools\n\nYou may call one or more functions to assist with the user query.\n\n"
        "You are provided with function signatures within <tools></tools> XML tags:\n<tools>\n"
        R"({"type": "function", "function": {"name": "get_weather", "description": "Weather of a city", "parameters": {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]}}})"
        "\n</tools>\n\nFor each function call, return a json object with function name and arguments within "
        "<tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": "
        "<args-json-object>}\n</tool_call><|im_end|>\n";
    // The two tool messages in a row end up in a single user turn, each in its own tool_response
    // block. They don't count as a new question, so the assistant's reasoning before them stays in
    // the prompt.
    const std::string withSystemAndTools = "<|im_start|>system\nBe brief.\n\n" + toolsBlock +
                                           "<|im_start|>user\nWeather in Paris?<|im_end|>\n"
                                           "<|im_start|>assistant\n<think>\nI need the tool.\n</think>\n\n"
                                           "<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": "
                                           "\"Paris\", \"unit\": \"C\"}}\n</tool_call><|im_end|>\n"
                                           "<|im_start|>user\n<tool_response>\n{\"temp\": 21}\n</tool_response>\n"
                                           "<tool_response>\nsunny\n</tool_response><|im_end|>\n"
                                           "<|im_start|>assistant\n";
    const std::string toolsOnly =
        "<|im_start|>system\n" + toolsBlock + "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n";
    // Reasoning survives only after the last real question. With Q1, A1, Q2 the think block of A1
    // is gone; with a single Q it stays, and the blank lines around steps shrink to one line break
    // on each side. A final assistant turn gets a think block even without reasoning, as in the
    // row with the calls to f and g. There, arguments given as a string are inserted as they are,
    // without a second round of quoting.
    runPrompts(
        "qwen3",
        {
            {"system and user",
             R"([{"role": "system", "content": "You are helpful."}, {"role": "user", "content": "Hi"}])", nullptr,
             nullptr, true,
             "<|im_start|>system\nYou are helpful.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
            {"without generation prompt", R"([{"role": "user", "content": "Hi"}])", nullptr, nullptr, false,
             "<|im_start|>user\nHi<|im_end|>\n"},
            {"thinking switched off", R"([{"role": "user", "content": "Hi"}])", nullptr,
             R"({"enable_thinking": false})", true,
             "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n"},
            {"thinking switched on adds nothing", R"([{"role": "user", "content": "Hi"}])", nullptr,
             R"({"enable_thinking": true})", true, "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n"},
            {"earlier reasoning is dropped",
             R"([{"role": "user", "content": "Q1"}, {"role": "assistant", "content": "<think>\nfirst thoughts\n</think>\n\nA1"}, {"role": "user", "content": "Q2"}])",
             nullptr, nullptr, true,
             "<|im_start|>user\nQ1<|im_end|>\n<|im_start|>assistant\nA1<|im_end|>\n<|im_start|>user\nQ2<|im_end|>\n<|"
             "im_start|>assistant\n"},
            {"reasoning after the last question is kept",
             R"([{"role": "user", "content": "Q"}, {"role": "assistant", "content": "<think>\n\nsteps\n\n</think>\n\n\nA"}])",
             nullptr, nullptr, false,
             "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\nsteps\n</think>\n\nA<|im_end|>\n"},
            {"reasoning_content field",
             R"([{"role": "user", "content": "Q"}, {"role": "assistant", "content": "A", "reasoning_content": "why"}])",
             nullptr, nullptr, false,
             "<|im_start|>user\nQ<|im_end|>\n<|im_start|>assistant\n<think>\nwhy\n</think>\n\nA<|im_end|>\n"},
            {"tools, tool calls and tool responses",
             R"([{"role": "system", "content": "Be brief."}, {"role": "user", "content": "Weather in Paris?"},
             {"role": "assistant", "content": "<think>\nI need the tool.\n</think>\n\n", "tool_calls": [{"type": "function", "function": {"name": "get_weather", "arguments": {"city": "Paris", "unit": "C"}}}]},
             {"role": "tool", "content": "{\"temp\": 21}"}, {"role": "tool", "content": "sunny"}])",
             kWeatherTool, nullptr, true, withSystemAndTools.c_str()},
            {"tools without a system message", R"([{"role": "user", "content": "Hi"}])", kWeatherTool, nullptr, true,
             toolsOnly.c_str()},
            {"tool call with string arguments and content",
             R"([{"role": "user", "content": "Go"}, {"role": "assistant", "content": "Calling.", "tool_calls": [{"name": "f", "arguments": "{\"x\": 1}"}, {"name": "g", "arguments": {}}]}])",
             nullptr, nullptr, false,
             "<|im_start|>user\nGo<|im_end|>\n<|im_start|>assistant\n<think>\n\n</"
             "think>\n\nCalling.\n<tool_call>\n{\"name\": \"f\", \"arguments\": {\"x\": 1}}\n</tool_call>\n"
             "<tool_call>\n{\"name\": \"g\", \"arguments\": {}}\n</tool_call><|im_end|>\n"},
            {"a later system message is a turn of its own",
             R"([{"role": "user", "content": "A"}, {"role": "system", "content": "S"}])", nullptr, nullptr, false,
             "<|im_start|>user\nA<|im_end|>\n<|im_start|>system\nS<|im_end|>\n"},
        });
}

// Here the content is trimmed, so a padded Hi loses its spaces, but think blocks are ordinary text
// and stay in earlier turns too. The prompt opens with a begin-of-text marker even when there is
// no system message.
TEST(ChatTemplateTest, Llama3Prompts) {
    runPrompts(
        "llama3",
        {
            {"system and user",
             R"([{"role": "system", "content": "You are helpful."}, {"role": "user", "content": "  Hi  "}])", nullptr,
             nullptr, true,
             "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nYou are helpful.<|eot_id|>"
             "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|end_header_id|>"
             "\n\n"},
            {"multi-turn keeps reasoning text",
             R"([{"role": "user", "content": "Q"}, {"role": "assistant", "content": "<think>\nr\n</think>\n\nA"}, {"role": "user", "content": "Q2"}])",
             nullptr, nullptr, true,
             "<|begin_of_text|><|start_header_id|>user<|end_header_id|>\n\nQ<|eot_id|>"
             "<|start_header_id|>assistant<|end_header_id|>\n\n<think>\nr\n</think>\n\nA<|eot_id|>"
             "<|start_header_id|>user<|end_header_id|>\n\nQ2<|eot_id|><|start_header_id|>assistant<|end_header_id|>"
             "\n\n"},
        });
}

// The system text has no turn of its own: it goes in front of the first user message with a blank
// line between them, and assistant turns are labelled model. Content may also be a list of parts;
// there the text is trimmed and the image becomes a marker right behind it, with no space left
// over.
TEST(ChatTemplateTest, Gemma3Prompts) {
    runPrompts(
        "gemma3",
        {
            {"system folds into the first user turn",
             R"([{"role": "system", "content": "Be kind."}, {"role": "user", "content": " Hi \n"}])", nullptr, nullptr,
             true, "<bos><start_of_turn>user\nBe kind.\n\nHi<end_of_turn>\n<start_of_turn>model\n"},
            {"assistant becomes model", R"([{"role": "user", "content": "Q"}, {"role": "assistant", "content": "A"}])",
             nullptr, nullptr, false,
             "<bos><start_of_turn>user\nQ<end_of_turn>\n<start_of_turn>model\nA<end_of_turn>\n"},
            {"content as a list of parts",
             R"([{"role": "user", "content": [{"type": "text", "text": " look "}, {"type": "image"}]}])", nullptr,
             nullptr, true, "<bos><start_of_turn>user\nlook<start_of_image><end_of_turn>\n<start_of_turn>model\n"},
        });
    // Two user turns in a row make the template raise an error itself. The text it raised has to
    // be found in what(), so the cause reaches the caller and isn't replaced by a general message.
    try {
        load("gemma3")->renderChatTemplate(
            Json::parse(R"([{"role": "user", "content": "a"}, {"role": "user", "content": "b"}])"));
        ADD_FAILURE() << "rendered";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::templateError);
        EXPECT_NE(std::string(e.what()).find("Conversation roles must alternate user/assistant/user/assistant/..."),
                  std::string::npos);
    }
}

TEST(ChatTemplateTest, ApplyChatTemplateEncodesWithoutAddingSpecialTokens) {
    auto messages = Json::parse(R"([{"role": "user", "content": "Hi"}])");
    auto gemma = load("gemma3");
    auto ids = gemma->applyChatTemplate(messages);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(ids[0], 2);  // the template's own <bos>, not a second one from the post-processor
    EXPECT_NE(ids[1], 2);
    auto qwen = load("qwen3");
    // Thirteen ids for thirteen pieces: each marker becomes one id, and two line breaks in a row
    // merge into one token, 271, while a single one is 198.
    auto q = qwen->applyChatTemplate(messages, std::nullopt, Json::parse(R"({"enable_thinking": false})"));
    // <|im_start|> user \n Hi <|im_end|> \n <|im_start|> assistant \n <think> \n\n </think> \n\n
    EXPECT_EQ(q, (std::vector<std::int64_t>{151644, 872, 198, 13048, 151645, 198, 151644, 77091, 198, 151667, 271,
                                            151668, 271}));
}

// A tiny word-level tokenizer, enough to carry a chat template.
const char* const kTinyTokenizer =
    R"({"model": {"type": "WordLevel", "vocab": {"x": 0, "<unk>": 1}, "unk_token": "<unk>"}, "added_tokens": []})";

// Builds a new tokenizer on each call, so it sees files written since the last one; the cached
// load above would not. The empty message list is enough because the templates used with it don't
// read messages.
std::string renderFrom(const brevon::testing::TempDir& dir) {
    return Tokenizer::fromFolder(dir.path())->renderChatTemplate(Json::array());
}

// Files are added and never removed, so each step shows that the new source beats those already
// there: first the config list, then chat_template.json, then chat_template.jinja.
TEST(ChatTemplateTest, TemplateSourcesInOrderOfPrecedence) {
    brevon::testing::TempDir dir;
    brevon::testing::writeTextFile(dir / "tokenizer.json", kTinyTokenizer);
    brevon::testing::writeTextFile(
        dir / "tokenizer_config.json",
        R"({"chat_template": [{"name": "tool_use", "template": "tools"}, {"name": "default", "template": "from config list"}]})");
    // With several named templates in the list, the one called default is taken although it comes
    // second.
    EXPECT_EQ(renderFrom(dir), "from config list");
    brevon::testing::writeTextFile(dir / "chat_template.json", R"({"chat_template": "from chat_template.json"})");
    EXPECT_EQ(renderFrom(dir), "from chat_template.json");
    // The expression in braces shows that the text is rendered and not handed back as it stands.
    brevon::testing::writeTextFile(dir / "chat_template.jinja", "from {{ 'jinja' }} file");
    EXPECT_EQ(renderFrom(dir), "from jinja file");
}

TEST(ChatTemplateTest, MissingAndBrokenTemplatesFailWhenUsed) {
    brevon::testing::TempDir dir;
    brevon::testing::writeTextFile(dir / "tokenizer.json", kTinyTokenizer);
    auto t = Tokenizer::fromFolder(dir.path());
    // Having no template isn't a loading error; it shows up as an empty optional here and as an
    // exception only when a prompt is asked for.
    EXPECT_EQ(t->chatTemplate(), std::nullopt);
    try {
        t->applyChatTemplate(Json::array());
        ADD_FAILURE() << "rendered";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::missingChatTemplate);
        EXPECT_STREQ(e.what(), "This tokenizer does not have a chat template.");
    }
    // The faulty tag sits on the second line so that the check can tell whether the message gives
    // the real position.
    brevon::testing::writeTextFile(dir / "chat_template.jinja", "line one\n{% for %}");
    auto broken = Tokenizer::fromFolder(dir.path());
    EXPECT_EQ(broken->encode("x"), std::vector<std::int64_t>{0});  // still encodes
    try {
        broken->renderChatTemplate(Json::array());
        ADD_FAILURE() << "rendered";
    } catch (const TokenizerError& e) {
        EXPECT_EQ(e.kind(), TokenizerError::Kind::templateError);
        EXPECT_NE(std::string(e.what()).find("line 2"), std::string::npos) << e.what();
    }
}

TEST(ChatTemplateTest, AdditionalContextAndSpecialTokensReachTheTemplate) {
    brevon::testing::TempDir dir;
    brevon::testing::writeTextFile(dir / "tokenizer.json", kTinyTokenizer);
    brevon::testing::writeTextFile(dir / "tokenizer_config.json",
                                   R"({"bos_token": {"content": "<s>", "lstrip": false}, "eos_token": "</s>",
            "chat_template": "{{ bos_token }}|{{ eos_token }}|{{ add_generation_prompt }}|{{ tools is defined }}|{{ custom }}|{{ messages|length }}"})");
    auto t = Tokenizer::fromFolder(dir.path());
    // Field by field: bos_token came from an object and its content is used, eos_token was a plain
    // string; the generation prompt is on by default, no tools were passed, the unset custom
    // prints as nothing, and there is one message.
    EXPECT_EQ(t->renderChatTemplate(Json::parse(R"([{"role": "user", "content": "x"}])")), "<s>|</s>|True|False||1");
    // An empty tool list still counts as defined, and the caller's bos_token wins over the one
    // from the config.
    EXPECT_EQ(
        t->renderChatTemplate(Json::array(), Json::array(), Json::parse(R"({"custom": "c", "bos_token": "B"})"), false),
        "B|</s>|False|True|c|0");
}

}  // namespace
