#pragma once

// The events of a generation stream and the records that end a generation.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model-runtime/generation/tokenizer.h"
#include "model-runtime/language_model.h"
#include "model-runtime/tools/tool_call.h"

namespace brevon::generation {

enum class GenerateStopReason {
    stop,       // an end-of-sequence or unknown token
    length,     // the token limit
    cancelled,  // the consumer went away, the generation was cancelled, or a callback asked to stop
};

// The answer of a synchronous per-token callback.
enum class GenerateDisposition { more, stop };

struct GenerateCompletionInfo {
    int promptTokenCount = 0;
    int generationTokenCount = 0;
    double promptTime = 0;    // seconds: prefill plus the wait for the first token
    double generateTime = 0;  // seconds: from the first token to the end
    GenerateStopReason stopReason = GenerateStopReason::stop;

    double promptTokensPerSecond() const { return promptTokenCount / promptTime; }
    double tokensPerSecond() const { return generationTokenCount / generateTime; }
    // "Prompt:     <n> tokens, <rate> tokens/s, <time>s\nGeneration: <n> tokens, <rate> tokens/s, <time>s"
    std::string summary() const;
};

// The same two lines for any counts and times.
std::string completionSummary(int promptTokenCount, int generationTokenCount, double promptTime, double generateTime);

// One event of a text stream: a chunk of text, the closing info, or a tool call.
struct Generation {
    std::variant<std::string, GenerateCompletionInfo, tools::ToolCall> value;

    static Generation chunk(std::string text) { return {std::move(text)}; }
    static Generation info(GenerateCompletionInfo info) { return {info}; }
    static Generation toolCall(tools::ToolCall call) { return {std::move(call)}; }

    const std::string* chunk() const { return std::get_if<std::string>(&value); }
    const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }
    const tools::ToolCall* toolCall() const { return std::get_if<tools::ToolCall>(&value); }

    // `list` (empty when absent) with `event` appended.
    static std::vector<Generation> collect(std::optional<std::vector<Generation>> list, Generation event);
};

// One event of a raw stream: a token id or the closing info.
struct TokenGeneration {
    std::variant<TokenId, GenerateCompletionInfo> value;

    static TokenGeneration token(TokenId id) { return {id}; }
    static TokenGeneration info(GenerateCompletionInfo info) { return {info}; }

    std::optional<TokenId> token() const;
    const GenerateCompletionInfo* info() const { return std::get_if<GenerateCompletionInfo>(&value); }

    static std::vector<TokenGeneration> collect(std::optional<std::vector<TokenGeneration>> list,
                                                TokenGeneration event);
};

// The result of a synchronous generation.
struct GenerateResult {
    runtime::LMInput::Text inputText;
    std::vector<TokenId> tokenIds;  // stop token excluded
    std::string output;             // tokenIds decoded, special tokens kept
    double promptTime = 0;
    double generateTime = 0;

    const std::vector<TokenId>& tokens() const { return tokenIds; }
    std::vector<TokenId> promptTokenIds() const;
    std::vector<TokenId> promptTokens() const { return promptTokenIds(); }
    int promptTokenCount() const { return static_cast<int>(inputText.tokens.size()); }
    int generationTokenCount() const { return static_cast<int>(tokenIds.size()); }
    double promptTokensPerSecond() const { return promptTokenCount() / promptTime; }
    double tokensPerSecond() const { return generationTokenCount() / generateTime; }
    std::string summary() const;
};

}  // namespace brevon::generation
