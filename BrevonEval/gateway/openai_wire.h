#pragma once

// The bodies of the OpenAI-compatible routes: the model list, the chat-completion request, its whole answer
// and the chunks of a streamed answer.
//
// Decoding is strict about types and lenient about keys: required members must be present and not null,
// optional members may be missing or null (both absent), a value of the wrong JSON type or out of the
// field's range fails with json::DecodeError naming the key, and undeclared keys are ignored. Encoding writes
// every required member and every present optional one; absent optionals are left out, never null.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/json/json.h"

namespace brevon::gateway {

using json::Json;

struct OpenAIModel {
    std::string id;
    std::string object = "model";
    std::int64_t created = 0;
    std::string owned_by = "brevon";

    Json toJson() const;
    static OpenAIModel fromJson(const Json& json);
    bool operator==(const OpenAIModel&) const = default;
};

struct OpenAIModelList {
    std::string object = "list";
    std::vector<OpenAIModel> data;

    Json toJson() const;
    static OpenAIModelList fromJson(const Json& json);
    bool operator==(const OpenAIModelList&) const = default;
};

// One message; `content` must be a plain string (an array of parts or null does not decode).
struct ChatMessage {
    std::string role;
    std::string content;

    Json toJson() const;
    static ChatMessage fromJson(const Json& json);
    bool operator==(const ChatMessage&) const = default;
};

// `stop`: one string or an array of strings, written back bare.
struct StopValue {
    std::variant<std::string, std::vector<std::string>> value;

    static StopValue single(std::string text) { return {std::move(text)}; }
    static StopValue multiple(std::vector<std::string> texts) { return {std::move(texts)}; }
    bool isSingle() const { return std::holds_alternative<std::string>(value); }

    Json toJson() const;
    // `key` names the member in the error: a string, else an array of strings (that attempt's error).
    static StopValue fromJson(const Json& json, const std::string& key = "stop");
    bool operator==(const StopValue&) const = default;
};

struct ChatCompletionRequest {
    std::optional<std::string> model;
    std::vector<ChatMessage> messages;
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::int64_t> max_tokens;
    std::optional<std::int64_t> max_completion_tokens;
    std::optional<std::uint64_t> seed;
    std::optional<StopValue> stop;
    std::optional<bool> stream;
    std::optional<std::string> user;

    Json toJson() const;
    static ChatCompletionRequest fromJson(const Json& json);
    bool operator==(const ChatCompletionRequest&) const = default;
};

struct ChatCompletionChoice {
    std::int64_t index = 0;
    ChatMessage message;
    std::string finish_reason;

    Json toJson() const;
    static ChatCompletionChoice fromJson(const Json& json);
    bool operator==(const ChatCompletionChoice&) const = default;
};

struct ChatCompletionUsage {
    std::int64_t prompt_tokens = 0;
    std::int64_t completion_tokens = 0;
    std::int64_t total_tokens = 0;

    Json toJson() const;
    static ChatCompletionUsage fromJson(const Json& json);
    bool operator==(const ChatCompletionUsage&) const = default;
};

struct ChatCompletionResponse {
    std::string id;
    std::string object = "chat.completion";
    std::int64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChoice> choices;
    ChatCompletionUsage usage;

    Json toJson() const;
    static ChatCompletionResponse fromJson(const Json& json);
    bool operator==(const ChatCompletionResponse&) const = default;
};

struct ChatCompletionDelta {
    std::optional<std::string> role;
    std::optional<std::string> content;

    Json toJson() const;
    static ChatCompletionDelta fromJson(const Json& json);
    bool operator==(const ChatCompletionDelta&) const = default;
};

struct ChatCompletionChunkChoice {
    std::int64_t index = 0;
    ChatCompletionDelta delta;
    std::optional<std::string> finish_reason;  // only in the last chunk of an answer

    Json toJson() const;
    static ChatCompletionChunkChoice fromJson(const Json& json);
    bool operator==(const ChatCompletionChunkChoice&) const = default;
};

struct ChatCompletionChunk {
    std::string id;
    std::string object = "chat.completion.chunk";
    std::int64_t created = 0;
    std::string model;
    std::vector<ChatCompletionChunkChoice> choices;

    Json toJson() const;
    static ChatCompletionChunk fromJson(const Json& json);
    bool operator==(const ChatCompletionChunk&) const = default;
};

}  // namespace brevon::gateway
