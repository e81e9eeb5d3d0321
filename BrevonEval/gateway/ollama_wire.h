#pragma once

// The bodies of the Ollama-compatible routes (/api/tags, /api/chat, /api/generate) and the conversions of
// the two requests into a ChatCompletionRequest. Same decoding rules as the OpenAI records: strict types,
// null as absent, undeclared keys (images, format, keep_alive, every further option) ignored.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BrevonEval/gateway/openai_wire.h"

namespace brevon::gateway {

struct OllamaMessage {
    std::string role;
    std::string content;

    Json toJson() const;
    static OllamaMessage fromJson(const Json& json);
    bool operator==(const OllamaMessage&) const = default;
};

// Only these four options are read.
struct OllamaOptions {
    std::optional<float> temperature;
    std::optional<float> top_p;
    std::optional<std::uint64_t> seed;
    std::optional<std::int64_t> num_predict;

    Json toJson() const;
    static OllamaOptions fromJson(const Json& json);
    bool operator==(const OllamaOptions&) const = default;
};

struct OllamaChatRequest {
    std::optional<std::string> model;
    std::vector<OllamaMessage> messages;
    std::optional<bool> stream;  // absent means streamed
    std::optional<OllamaOptions> options;

    Json toJson() const;
    static OllamaChatRequest fromJson(const Json& json);
    // Model, messages (unchanged, unfiltered), options and stream carried over; everything else absent.
    ChatCompletionRequest chatCompletionRequest() const;
    bool operator==(const OllamaChatRequest&) const = default;
};

struct OllamaGenerateRequest {
    std::optional<std::string> model;
    std::string prompt;
    std::optional<std::string> system;
    std::optional<bool> stream;  // absent means streamed
    std::optional<OllamaOptions> options;

    Json toJson() const;
    static OllamaGenerateRequest fromJson(const Json& json);
    // A "system" message when `system` is not empty (blanks count), then a "user" message with `prompt`.
    ChatCompletionRequest chatCompletionRequest() const;
    bool operator==(const OllamaGenerateRequest&) const = default;
};

// One answer object of /api/chat: a streamed line or the whole non-streamed body.
struct OllamaChatChunk {
    std::string model;
    std::string created_at;
    std::optional<OllamaMessage> message;  // absent from the final streamed object
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::int64_t> total_duration;  // declared for clients; never filled
    std::optional<std::int64_t> prompt_eval_count;
    std::optional<std::int64_t> eval_count;

    Json toJson() const;
    static OllamaChatChunk fromJson(const Json& json);
    bool operator==(const OllamaChatChunk&) const = default;
};

// One answer object of /api/generate; `response` is "" in the final streamed object.
struct OllamaGenerateChunk {
    std::string model;
    std::string created_at;
    std::string response;
    bool done = false;
    std::optional<std::string> done_reason;
    std::optional<std::int64_t> total_duration;  // declared for clients; never filled
    std::optional<std::int64_t> prompt_eval_count;
    std::optional<std::int64_t> eval_count;

    Json toJson() const;
    static OllamaGenerateChunk fromJson(const Json& json);
    bool operator==(const OllamaGenerateChunk&) const = default;
};

struct OllamaTagsDetails {
    std::string parent_model;
    std::string format;
    std::string family;
    std::vector<std::string> families;
    std::string parameter_size;
    std::string quantization_level;

    Json toJson() const;
    static OllamaTagsDetails fromJson(const Json& json);
    bool operator==(const OllamaTagsDetails&) const = default;
};

struct OllamaTagsModel {
    std::string name;
    std::string model;
    std::string modified_at;
    std::int64_t size = 0;
    std::string digest;
    OllamaTagsDetails details;

    Json toJson() const;
    static OllamaTagsModel fromJson(const Json& json);
    bool operator==(const OllamaTagsModel&) const = default;
};

struct OllamaTagsResponse {
    std::vector<OllamaTagsModel> models;

    Json toJson() const;
    static OllamaTagsResponse fromJson(const Json& json);
    bool operator==(const OllamaTagsResponse&) const = default;
};

}  // namespace brevon::gateway
