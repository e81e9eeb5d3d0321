/*
 * Runs model output in each tool call format through its parser and checks the calls and the text
 * left for the consumer. Most tests are tables of rows that go through a ToolCallProcessor, so tag
 * detection, buffering and parsing are exercised together. Each row is replayed under many
 * chunkings and must give the same outcome every time, because a stream may be cut anywhere. Rows
 * that carry tool schemas show where declared parameter types change the values. The final test
 * calls the parsers directly, without the processor.
 */
#include "model-runtime/tools/tool_call_parsers.h"

#include <gtest/gtest.h>

#include "model-runtime/tools/tool_call_processor.h"

namespace brevon::tools {
namespace {

// The default is an empty object and not null, so call("f") stands for a call whose arguments are
// present but empty.
ToolCall call(std::string name, Json arguments = Json::object()) {
    return ToolCall(ToolCall::Function(std::move(name), arguments));
}

// Wraps the list in the optional ToolSchemas; rows that leave it out get nullopt, which means no
// tools were given.
ToolSchemas tools(std::vector<Json> schemas) { return ToolSchemas(std::move(schemas)); }

// Declares one string, one integer and one boolean parameter, so a row can show "3" becoming 3 for
// days and "on" becoming true for metric.
Json weatherTool() {
    return makeToolSchema("get_weather", "Weather",
                          {ToolParameter::required("city", ToolParameterType::string(), "City"),
                           ToolParameter::optional("days", ToolParameterType::int_(), "Days"),
                           ToolParameter::optional("metric", ToolParameterType::bool_(), "Metric units")});
}

// Holds what one run produced. The text is joined over all chunks, so two runs with different
// chunk borders can be compared directly.
struct Outcome {
    std::string text;
    std::vector<ToolCall> calls;
};

// Builds a new processor for each run, so text held back in one chunking cannot leak into the
// next.
Outcome stream(ToolCallFormat format, const std::vector<std::string>& chunks, const ToolSchemas& schemas) {
    ToolCallProcessor processor(format, schemas);
    Outcome outcome;
    for (const auto& chunk : chunks) {
        // A missing value means the chunk was held back or consumed by a call, so there is nothing
        // to append.
        if (auto text = processor.processChunk(chunk)) outcome.text += *text;
    }
    // Must run before the calls are read: an unterminated call, or one in a format without an end
    // tag, is parsed only at this point.
    processor.processEOS();
    outcome.calls = processor.toolCalls();
    return outcome;
}

struct Row {
    const char* name;
    ToolCallFormat format;
    std::string output;  // the model's whole output
    std::string text;    // what reaches the consumer
    // An empty list is an expectation too: the row must give no call at all.
    std::vector<ToolCall> calls;
    // The default lets a row end after its calls when no tools are involved.
    ToolSchemas schemas = std::nullopt;
};

// Every row gives the same text and calls whether the output arrives whole, byte by byte, or split in two
// at any position (so at every position of every tag).
void runRows(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.format.rawValue()) + ": " + row.name);
        // The undivided run is checked first, so a failure here points to parsing itself and not
        // to how chunks are joined.
        const Outcome whole = stream(row.format, {row.output}, row.schemas);
        EXPECT_EQ(whole.text, row.text);
        EXPECT_EQ(whole.calls, row.calls);

        std::vector<std::string> bytes;
        // Splits by byte and not by character, so a character such as 東, three bytes in UTF-8,
        // arrives in pieces and must come out intact.
        for (char c : row.output) bytes.emplace_back(1, c);
        const Outcome byByte = stream(row.format, bytes, row.schemas);
        EXPECT_EQ(byByte.text, row.text) << "byte by byte";
        EXPECT_EQ(byByte.calls, row.calls) << "byte by byte";

        // The upper bound is included, so the first and last rounds also pass an empty chunk
        // before or after the full output.
        for (std::size_t split = 0; split <= row.output.size(); ++split) {
            const Outcome two =
                stream(row.format, {row.output.substr(0, split), row.output.substr(split)}, row.schemas);
            // A plain comparison with one reported failure keeps the log short: a broken row could
            // otherwise fail at every split position.
            if (two.text != row.text || two.calls != row.calls) {
                ADD_FAILURE() << "split at " << split << ": text '" << two.text << "', " << two.calls.size()
                              << " calls";
                break;
            }
        }
    }
}

// A call needs a name and an arguments object. Arguments given as a string of JSON, or left out,
// give no call, and the tagged text is dropped while the text around it stays. That is why "Before
// " and " after" join with two spaces.
TEST(ToolCallParsersTest, Json) {
    // Text that could still grow into the start tag is held, and at the end of the stream it is
    // dropped. So "x <" comes out as "x ", while in "a < b" the space after the bracket rules the
    // tag out and everything is released.
    runRows({
        {"one call after text",
         ToolCallFormat::json,
         "Let me check.\n<tool_call>\n{\"name\": \"get_weather\", \"arguments\": {\"city\": \"Paris\", \"days\": 3}}\n"
         "</tool_call>",
         "Let me check.\n",
         {call("get_weather", {{"city", "Paris"}, {"days", 3}})}},
        {"two calls and text after",
         ToolCallFormat::json,
         "<tool_call>{\"name\": \"a\", \"arguments\": {}}</tool_call>\n<tool_call>{\"name\": \"b\", \"arguments\": "
         "{\"q\": [1, 2.5, null]}}</tool_call>\nDone.",
         "\n\nDone.",
         {call("a"), call("b", {{"q", {1, 2.5, nullptr}}})}},
        {"extra members",
         ToolCallFormat::json,
         R"(<tool_call>{"id": 7, "name": "f", "arguments": {"x": true}}</tool_call>)",
         "",
         {call("f", {{"x", true}})}},
        {"broken JSON is dropped",
         ToolCallFormat::json,
         R"(Before <tool_call>{"name": "f", "arguments": {</tool_call> after)",
         "Before  after",
         {}},
        {"arguments as a string",
         ToolCallFormat::json,
         R"(<tool_call>{"name": "f", "arguments": "{\"a\": 1}"}</tool_call>)",
         "",
         {}},
        {"arguments missing", ToolCallFormat::json, R"(<tool_call>{"name": "f"}</tool_call>ok)", "ok", {}},
        {"unterminated call read at the end",
         ToolCallFormat::json,
         R"(Sure: <tool_call>{"name": "f", "arguments": {"a": "b"}})",
         "Sure: ",
         {call("f", {{"a", "b"}})}},
        {"unterminated start tag dropped", ToolCallFormat::json, "Almost <tool_ca", "Almost ", {}},
        {"markup in plain text", ToolCallFormat::json, "Use <b>bold</b> and a < b.", "Use <b>bold</b> and a < b.", {}},
        {"a final lone angle bracket is held and dropped", ToolCallFormat::json, "x <", "x ", {}},
        {"non-ASCII text around a call",
         ToolCallFormat::json,
         "Voilà 東京 <tool_call>{\"name\": \"lookup\", \"arguments\": {\"q\": \"東京\"}}</tool_call> ✓",
         "Voilà 東京  ✓",
         {call("lookup", {{"q", "東京"}})}},
        {"a function the tools do not offer is still a call",
         ToolCallFormat::json,
         R"(<tool_call>{"name": "delete_all", "arguments": {"days": "3"}}</tool_call>)",
         "",
         {call("delete_all", {{"days", "3"}})},
         tools({weatherTool()})},
    });
}

TEST(ToolCallParsersTest, XmlFunction) {
    // Two rows share this output, so the only thing that can turn days from "3" into 3 is the
    // schema passed with the second one.
    const std::string weather =
        "I'll look.\n<tool_call>\n<function=get_weather>\n<parameter=city>\nParis\n</parameter>\n"
        "<parameter=days>\n3\n</parameter>\n</function>\n</tool_call>";
    // One line break is removed at each end of a value and no more, so "\n\nx = 1\n\n" becomes
    // "\nx = 1\n" and code keeps its own blank lines. The closing function tag is required even
    // when the outer end tag is present, whereas a missing outer end tag is tolerated at the end
    // of the stream.
    runRows({
        {"values stay strings without tools",
         ToolCallFormat::xmlFunction,
         weather,
         "I'll look.\n",
         {call("get_weather", {{"city", "Paris"}, {"days", "3"}})}},
        {"declared integer",
         ToolCallFormat::xmlFunction,
         weather,
         "I'll look.\n",
         {call("get_weather", {{"city", "Paris"}, {"days", 3}})},
         tools({weatherTool()})},
        {"no parameters",
         ToolCallFormat::xmlFunction,
         "<tool_call>\n<function=list_files>\n</function>\n</tool_call>",
         "",
         {call("list_files")}},
        {"one line break removed on each side",
         ToolCallFormat::xmlFunction,
         "<tool_call><function=write><parameter=code>\n\nx = 1\n\n</parameter></function></tool_call>",
         "",
         {call("write", {{"code", "\nx = 1\n"}})}},
        {"missing function end is dropped",
         ToolCallFormat::xmlFunction,
         "<tool_call>\n<function=f>\n<parameter=a>1</parameter>\n</tool_call>rest",
         "rest",
         {}},
        {"unterminated call read at the end",
         ToolCallFormat::xmlFunction,
         "<tool_call><function=f><parameter=a>x</parameter></function>",
         "",
         {call("f", {{"a", "x"}})}},
    });
}

TEST(ToolCallParsersTest, Glm4) {
    // Declares raw as a string to show that a value which looks like JSON is then left as text.
    const Json plan = makeToolSchema("plan", "",
                                     {ToolParameter::required("days", ToolParameterType::int_(), ""),
                                      ToolParameter::required("raw", ToolParameterType::string(), "")});
    // Without a schema, a value holding a JSON object is decoded and plain text such as Beijing
    // stays a string. Numbers stay text in these rows, even the 5 for days, which is declared an
    // integer. A pair whose value is never closed is left out while earlier pairs survive, and a
    // name with no pairs at all gives no call.
    runRows({
        {"string and object values",
         ToolCallFormat::glm4,
         "<tool_call>get_weather\n<arg_key>city</arg_key>\n<arg_value>Beijing</arg_value>\n<arg_key>options</arg_key>"
         "\n<arg_value>{\"unit\": \"celsius\"}</arg_value>\n</tool_call>",
         "",
         {call("get_weather", {{"city", "Beijing"}, {"options", {{"unit", "celsius"}}}})}},
        {"declared types",
         ToolCallFormat::glm4,
         "<tool_call>plan<arg_key>days</arg_key><arg_value>5</arg_value><arg_key>raw</arg_key>"
         "<arg_value>{\"a\": 1}</arg_value></tool_call>",
         "",
         {call("plan", {{"days", "5"}, {"raw", "{\"a\": 1}"}})},
         tools({plan})},
        {"name without arguments is dropped",
         ToolCallFormat::glm4,
         "Time: <tool_call>get_time</tool_call>",
         "Time: ",
         {}},
        {"unclosed last value",
         ToolCallFormat::glm4,
         "<tool_call>f<arg_key>a</arg_key><arg_value>1</arg_value><arg_key>b</arg_key><arg_value>2</tool_call>",
         "",
         {call("f", {{"a", "1"}})}},
    });
}

// Escape markers protect a value's commas, so "Paris, France" stays whole. A bare value ends at
// the first comma: [1,2] is cut to "[1", which is no longer JSON and stays text, while {"level":2}
// has no comma and is decoded to an object.
TEST(ToolCallParsersTest, Gemma) {
    // An unclosed escape ends the reading but keeps the arguments already found, so note still
    // gets its title. Empty braces give a call with no arguments, while braces in the wrong order
    // give no call.
    runRows({
        {"escaped string and bare number",
         ToolCallFormat::gemma,
         "Checking.<start_function_call>call:get_weather{city:<escape>Paris, France<escape>,days:3}"
         "<end_function_call>",
         "Checking.",
         {call("get_weather", {{"city", "Paris, France"}, {"days", "3"}})}},
        {"bare object without commas",
         ToolCallFormat::gemma,
         "<start_function_call>call:configure{options:{\"level\":2}}<end_function_call>",
         "",
         {call("configure", {{"options", {{"level", 2}}}})}},
        {"bare array cut at its comma",
         ToolCallFormat::gemma,
         "<start_function_call>call:f{a:[1,2]}<end_function_call>",
         "",
         {call("f", {{"a", "[1"}})}},
        {"missing closing escape ends the arguments",
         ToolCallFormat::gemma,
         "<start_function_call>call:note{title:<escape>Hi<escape>,body:<escape>unterminated}<end_function_call>",
         "",
         {call("note", {{"title", "Hi"}})}},
        {"empty argument list",
         ToolCallFormat::gemma,
         "<start_function_call>call:now{}<end_function_call>",
         "",
         {call("now")}},
        {"closing brace before the opening one",
         ToolCallFormat::gemma,
         "<start_function_call>call:f}{<end_function_call>",
         "",
         {}},
    });
}

TEST(ToolCallParsersTest, KimiK2) {
    // Puts the same lead-in text before each section, which is why every row below expects "Let me
    // search. " even when its call is unreadable.
    const auto section = [](const std::string& body) {
        return "Let me search. <|tool_calls_section_begin|>" + body + "<|tool_calls_section_end|>";
    };
    // The name is what lies between the namespace's dot and the colon, so search.web_search:1
    // gives web_search, and an identifier without a colon gives no call. The arguments must form
    // an object, so [1] is refused. A section is read as a single call, and two calls in it yield
    // none.
    runRows({
        {"functions prefix",
         ToolCallFormat::kimiK2,
         section("<|tool_call_begin|>functions.get_weather:0<|tool_call_argument_begin|>{\"city\": \"Paris\"}"
                 "<|tool_call_end|>"),
         "Let me search. ",
         {call("get_weather", {{"city", "Paris"}})}},
        {"other namespace",
         ToolCallFormat::kimiK2,
         section("<|tool_call_begin|>search.web_search:1<|tool_call_argument_begin|>{\"q\": \"x\"}<|tool_call_end|>"),
         "Let me search. ",
         {call("web_search", {{"q", "x"}})}},
        {"identifier without colon",
         ToolCallFormat::kimiK2,
         section("<|tool_call_begin|>functions.f<|tool_call_argument_begin|>{}<|tool_call_end|>"),
         "Let me search. ",
         {}},
        {"array arguments",
         ToolCallFormat::kimiK2,
         section("<|tool_call_begin|>functions.f:0<|tool_call_argument_begin|>[1]<|tool_call_end|>"),
         "Let me search. ",
         {}},
        {"two calls in one section give none",
         ToolCallFormat::kimiK2,
         section("<|tool_call_begin|>functions.a:0<|tool_call_argument_begin|>{}<|tool_call_end|>"
                 "<|tool_call_begin|>functions.b:1<|tool_call_argument_begin|>{}<|tool_call_end|>"),
         "Let me search. ",
         {}},
    });
}

TEST(ToolCallParsersTest, MiniMaxM2) {
    // Packs several edge cases into one output: parameter names in either kind of quotes, the word
    // None, which becomes null, and a note whose surrounding line breaks go while its leading
    // spaces stay.
    const std::string weather =
        "<minimax:tool_call>\n<invoke name=\"get_weather\">\n<parameter name=\"city\">Paris</parameter>\n"
        "<parameter name='days'>3</parameter>\n<parameter name=\"metric\">on</parameter>\n"
        "<parameter name=\"unit\">None</parameter>\n<parameter name=\"note\">\n  two spaces\n</parameter>\n"
        "</invoke>\n</minimax:tool_call>";
    // Only days and metric change between the first two rows, since they are the declared
    // non-string parameters; unit and note are not in the schema and come out the same. When a
    // block has several invokes the first one wins, and an end that precedes its start gives no
    // call.
    runRows({
        {"strings without tools",
         ToolCallFormat::minimaxM2,
         weather,
         "",
         {call("get_weather",
               {{"city", "Paris"}, {"days", "3"}, {"metric", "on"}, {"unit", nullptr}, {"note", "  two spaces"}})}},
        {"converted by the parameter schemas",
         ToolCallFormat::minimaxM2,
         weather,
         "",
         {call("get_weather",
               {{"city", "Paris"}, {"days", 3}, {"metric", true}, {"unit", nullptr}, {"note", "  two spaces"}})},
         tools({weatherTool()})},
        {"invoke end before invoke",
         ToolCallFormat::minimaxM2,
         "<minimax:tool_call></invoke><invoke name=\"f\"></minimax:tool_call>",
         "",
         {}},
        {"only the first invoke counts",
         ToolCallFormat::minimaxM2,
         "<minimax:tool_call><invoke name=\"a\"><parameter name=\"x\">1</parameter></invoke>"
         "<invoke name=\"b\"></invoke></minimax:tool_call>",
         "",
         {call("a", {{"x", "1"}})}},
    });
}

// This format has no end tag, so a call runs up to the next marker or the end of the stream, and
// nothing after the first marker is returned as text.
TEST(ToolCallParsersTest, Mistral) {
    // What follows the arguments marker must be one JSON object and nothing else, so trailing
    // words or a second call without its own marker make the piece unreadable. In plain text "[1]"
    // is held only until the character after the bracket differs from the marker.
    runRows({
        {"call identifier dropped",
         ToolCallFormat::mistral,
         "[TOOL_CALLS]get_weather[CALL_ID]a1b2c3[ARGS]{\"city\": \"Paris\"}",
         "",
         {call("get_weather", {{"city", "Paris"}})}},
        {"two markers give two calls",
         ToolCallFormat::mistral,
         "Sure. [TOOL_CALLS]a[ARGS]{\"x\": 1}[TOOL_CALLS]b[ARGS]{\"y\": 2}",
         "Sure. ",
         {call("a", {{"x", 1}}), call("b", {{"y", 2}})}},
        {"words after the arguments", ToolCallFormat::mistral, "[TOOL_CALLS]f[ARGS]{\"a\": 1} and more", "", {}},
        {"array arguments", ToolCallFormat::mistral, "[TOOL_CALLS]f[ARGS][1, 2]", "", {}},
        {"two calls after one marker give none",
         ToolCallFormat::mistral,
         "[TOOL_CALLS]a[ARGS]{\"x\": 1} b[ARGS]{\"y\": 2}",
         "",
         {}},
        {"brackets in plain text", ToolCallFormat::mistral, "See [1] and [2].", "See [1] and [2].", {}},
    });
}

TEST(ToolCallParsersTest, Pythonic) {
    // Gives count and on declared types, so the same body yields 3 and true with this tool but "3"
    // and "True" without it.
    const Json setTool = makeToolSchema("set", "",
                                        {ToolParameter::required("count", ToolParameterType::int_(), ""),
                                         ToolParameter::required("on", ToolParameterType::bool_(), "")});
    // Adds the tags around a body, so the rows show only the call syntax that they vary.
    const auto tagged = [](const std::string& body) { return "<|tool_call_start|>" + body + "<|tool_call_end|>"; };
    // Escapes inside quotes are undone, so C:\\dir in the raw string becomes C:\dir. The square
    // brackets may be missing, but a dash in the name then gives no call. Two calls in one list
    // merge: the first name is kept and the arguments of both are collected, so a receives x and
    // y.
    runRows({
        {"quoted strings",
         ToolCallFormat::lfm2,
         tagged("[get_weather(city=\"Paris\", unit='celsius')]") + "Checking now.",
         "Checking now.",
         {call("get_weather", {{"city", "Paris"}, {"unit", "celsius"}})}},
        {"escaped quotes and backslashes",
         ToolCallFormat::lfm2,
         tagged(R"([say(text="He said \"hi\"", note='it\'s', path='C:\\dir')])"),
         "",
         {call("say", {{"text", "He said \"hi\""}, {"note", "it's"}, {"path", "C:\\dir"}})}},
        {"bare values stay strings without tools",
         ToolCallFormat::lfm2,
         tagged("[set(count=3, on=True)]"),
         "",
         {call("set", {{"count", "3"}, {"on", "True"}})}},
        {"declared types",
         ToolCallFormat::lfm2,
         tagged("[set(count=3, on=True)]"),
         "",
         {call("set", {{"count", 3}, {"on", true}})},
         tools({setTool})},
        {"without square brackets",
         ToolCallFormat::lfm2,
         tagged("get_weather(city=\"Paris\")"),
         "",
         {call("get_weather", {{"city", "Paris"}})}},
        {"dash in the fallback name", ToolCallFormat::lfm2, tagged("get-weather(city=\"Paris\")"), "", {}},
        {"two calls in one list read as one",
         ToolCallFormat::lfm2,
         tagged("[a(x=1), b(y=2)]"),
         "",
         {call("a", {{"x", "1"}, {"y", "2"}})}},
        {"closing parenthesis first", ToolCallFormat::lfm2, tagged(")x("), "", {}},
        {"no arguments", ToolCallFormat::lfm2, tagged("[now()]"), "", {call("now")}},
    });
}

TEST(ToolCallParsersTest, DirectParsing) {
    // Default construction leaves the optional empty, so the parsers below run without any schema.
    const ToolSchemas none;
    // The json parser needs both tags.
    EXPECT_EQ(JSONToolCallParser(std::nullopt, "</tool_call>").parse(R"({"name":"f","arguments":{}})", none),
              std::nullopt);
    // Only the part between the tags is read, so the noise outside and the line breaks around the
    // object do no harm.
    EXPECT_EQ(JSONToolCallParser("<tool_call>", "</tool_call>")
                  .parse("noise <tool_call>\n{\"name\":\"f\",\"arguments\":{}}\n</tool_call> noise", none),
              call("f"));
    // Called directly, the parser gives nothing while the parameter and function are still open,
    // although the value 1 is already there.
    EXPECT_EQ(XMLFunctionParser("<tool_call>", "</tool_call>").parse("<function=f><parameter=a>1", none), std::nullopt);
    // A Pythonic parser without tags reads the call anywhere in the text.
    EXPECT_EQ(PythonicToolCallParser().parse("text [f(a='x')] text", none), call("f", {{"a", "x"}}));
    // Spaces around the equals signs and commas are trimmed, both quote styles work, and the bare
    // 5 stays a string because no schema is given.
    EXPECT_EQ(PythonicToolCallParser::parseArguments("a = 'x' , b=\"y\", c= 5 ", "f", none),
              Json({{"a", "x"}, {"b", "y"}, {"c", "5"}}));
    // Unicode letters count as word characters.
    EXPECT_EQ(PythonicToolCallParser().parse("[météo(ville=\"Zürich\")]", none), call("météo", {{"ville", "Zürich"}}));
    // Invalid UTF-8 never crashes a parser.
    const std::string invalid = "[f(a='\xff\xfe')] <function=\xc3><parameter=\xc3>\xff</parameter></function>";
    // Each parser gets the same bytes through both entry points; only the absence of an exception
    // is checked, not what the parser makes of them.
    for (const auto format : ToolCallFormat::allCases()) {
        EXPECT_NO_THROW(format.createParser()->parse(invalid, none)) << format.rawValue();
        EXPECT_NO_THROW(format.createParser()->parseEOS(invalid, none)) << format.rawValue();
    }
}

}  // namespace
}  // namespace brevon::tools
