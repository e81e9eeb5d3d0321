#pragma once

// ToolCallProcessor: sits between the streaming detokenizer and the consumer of one generation's text. Each
// chunk is answered at once with the text that may be passed on; text is held back only from the first
// character that could open a tool call, and recognised calls collect in toolCalls() for the caller to drain.
//
// Thread safety: none; a processor belongs to the one generation that feeds it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-runtime/tools/tool_call.h"
#include "model-runtime/tools/tool_call_format.h"

namespace brevon::tools {

class ToolCallProcessor {
public:
    explicit ToolCallProcessor(ToolCallFormat format = ToolCallFormat::json, ToolSchemas tools = std::nullopt);
    // With a parser of the caller's own.
    explicit ToolCallProcessor(std::unique_ptr<ToolCallParser> parser, ToolSchemas tools = std::nullopt);

    // The text of `chunk` (and of text held from earlier chunks) to pass on, or nothing. A call's text, from
    // its start tag to its end tag, is never passed on; a call that cannot be parsed is dropped.
    std::optional<std::string> processChunk(std::string chunk);
    // Once, after the last chunk: parses held text; passes nothing on (held text that gives no call is dropped).
    void processEOS();

    // Calls recognised so far, in order; the caller removes those it has reported.
    std::vector<ToolCall>& toolCalls() { return toolCalls_; }
    const std::vector<ToolCall>& toolCalls() const { return toolCalls_; }
    // The text held back.
    const std::string& toolCallBuffer() const { return toolCallBuffer_; }
    const ToolCallParser& parser() const { return *parser_; }

private:
    enum class State { normal, potentialToolCall, collectingToolCall };

    struct Step {
        std::optional<std::string> text;
        std::optional<std::string_view> trailing;  // text after a completed call, still to be processed
    };

    std::optional<std::string> processUntagged(std::string chunk);
    // `spill` owns trailing text that cannot be a view of `chunk`.
    Step processTagged(std::string_view chunk, std::string& spill);

    std::unique_ptr<ToolCallParser> parser_;
    ToolSchemas tools_;
    State state_ = State::normal;
    std::string toolCallBuffer_;
    std::vector<ToolCall> toolCalls_;
};

}  // namespace brevon::tools
