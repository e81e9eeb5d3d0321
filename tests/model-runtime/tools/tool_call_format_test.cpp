/*
 * Checks how a tool call format is chosen and what it provides. A format can be inferred from a
 * model type or read from its raw string, and createParser then supplies the parser with the tags
 * that mark a call in model output. The last test shows how a parser uses its start tag to cut up
 * text left over at the end of a stream, where the final end tag may never have arrived.
 */
#include "model-runtime/tools/tool_call_format.h"

#include <gtest/gtest.h>

#include "model-runtime/tools/tool_call_parsers.h"

namespace brevon::tools {
namespace {

TEST(ToolCallFormatTest, InferFromModelType) {
    // Letter case is ignored, as GLM4 and GEMMA show. The lfm2 and glm4 families also match longer
    // names such as glm4_moe_lite, while gemma must match whole, so gemma2 gives nothing. An
    // unmatched type yields nullopt, not the json format.
    const std::pair<const char*, std::optional<ToolCallFormat>> cases[] = {
        {"lfm2", ToolCallFormat::lfm2},
        {"lfm2_moe", ToolCallFormat::lfm2},
        {"GLM4", ToolCallFormat::glm4},
        {"glm4_moe_lite", ToolCallFormat::glm4},
        {"GEMMA", ToolCallFormat::gemma},
        {"gemma2", std::nullopt},
        {"gemma3", std::nullopt},
        {"gemma3n", std::nullopt},
        {"gemma3_text", std::nullopt},
        {"qwen3_5_moe", ToolCallFormat::xmlFunction},
        {"nemotron_h", ToolCallFormat::xmlFunction},
        {"mistral3", ToolCallFormat::mistral},
        {"mistral", std::nullopt},
        {"qwen3", std::nullopt},
        {"qwen3_moe", std::nullopt},
        {"qwen3_next", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [type, expected] : cases) EXPECT_EQ(ToolCallFormat::infer(type), expected) << type;
}

TEST(ToolCallFormatTest, RawValuesAndJson) {
    // The order must follow allCases, because the loop below pairs the two lists by index.
    const char* raw[] = {"json", "lfm2", "xml_function", "glm4", "gemma", "kimi_k2", "minimax_m2", "mistral"};
    ASSERT_EQ(ToolCallFormat::allCases().size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) {
        const ToolCallFormat format = ToolCallFormat::allCases()[i];
        EXPECT_EQ(format.rawValue(), raw[i]);
        EXPECT_EQ(ToolCallFormat::fromRawValue(raw[i]), format);
        EXPECT_EQ(Json(format), Json(raw[i]));
        EXPECT_EQ(Json(raw[i]).get<ToolCallFormat>(), format);
    }
    // Only the raw spelling xml_function is accepted, not the enumerator's name, and unlike infer
    // the lookup is case-sensitive.
    EXPECT_EQ(ToolCallFormat::fromRawValue("xmlFunction"), std::nullopt);
    EXPECT_EQ(ToolCallFormat::fromRawValue("JSON"), std::nullopt);
    EXPECT_THROW(Json("Mistral").get<ToolCallFormat>(), json::DecodeError);
    // A value of the wrong JSON type gives the same DecodeError as an unknown string.
    EXPECT_THROW(Json(3).get<ToolCallFormat>(), json::DecodeError);
}

TEST(ToolCallFormatTest, ParsersCarryTheirTags) {
    struct Case {
        ToolCallFormat format;
        const char* start;
        // Stays nullopt for a format whose calls have no closing tag, which here is mistral alone.
        std::optional<std::string> end;
    };
    const Case cases[] = {
        {ToolCallFormat::json, "<tool_call>", "</tool_call>"},
        {ToolCallFormat::lfm2, "<|tool_call_start|>", "<|tool_call_end|>"},
        {ToolCallFormat::xmlFunction, "<tool_call>", "</tool_call>"},
        {ToolCallFormat::glm4, "<tool_call>", "</tool_call>"},
        {ToolCallFormat::gemma, "<start_function_call>", "<end_function_call>"},
        {ToolCallFormat::kimiK2, "<|tool_calls_section_begin|>", "<|tool_calls_section_end|>"},
        {ToolCallFormat::minimaxM2, "<minimax:tool_call>", "</minimax:tool_call>"},
        {ToolCallFormat::mistral, "[TOOL_CALLS]", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parser = c.format.createParser();
        EXPECT_EQ(parser->startTag(), c.start) << c.format.rawValue();
        EXPECT_EQ(parser->endTag(), c.end) << c.format.rawValue();
    }
}

TEST(ToolCallFormatTest, DefaultParseEOSSplitsAtTheStartTag) {
    // The enumerator is wrapped in a ToolCallFormat first, because createParser is a member of
    // that class.
    const auto parser = ToolCallFormat(ToolCallFormat::json).createParser();
    // Cutting at the start tag leaves two pieces: the first still carries its end tag, the second
    // never received one, and both are read as calls.
    const auto calls = parser->parseEOS(
        R"(<tool_call>{"name": "a", "arguments": {}}</tool_call><tool_call>{"name": "b", "arguments": {"x": 1}})",
        std::nullopt);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].function.name, "a");
    EXPECT_EQ(calls[1], ToolCall(ToolCall::Function("b", Json{{"x", 1}})));
    EXPECT_TRUE(parser->parseEOS("<tool_call>", std::nullopt).empty());
    EXPECT_TRUE(parser->parseEOS("", std::nullopt).empty());
    // Pieces that hold no readable call are skipped without an exception, so one bad piece does
    // not make the whole parse fail.
    EXPECT_TRUE(parser->parseEOS("<tool_call>not json<tool_call>", std::nullopt).empty());

    // Without a start tag the whole text is parsed once.
    const PythonicToolCallParser untagged;
    EXPECT_EQ(untagged.parseEOS("[f(a=1)] [g(b=2)]", std::nullopt).size(), 1u);
    EXPECT_TRUE(untagged.parseEOS("plain", std::nullopt).empty());
}

}  // namespace
}  // namespace brevon::tools
