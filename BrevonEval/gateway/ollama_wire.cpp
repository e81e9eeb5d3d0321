/*
 * Converts the Ollama-style request and answer records to and from JSON, and turns the two request
 * kinds into the ChatCompletionRequest used by the OpenAI side. Decoding starts at the outer
 * record, checks that it is an object, and descends through the shared record helpers, which put
 * the member path in front of an error. Encoding mirrors this by calling toJson() on nested
 * records. The functions keep no state between calls.
 */
#include "BrevonEval/gateway/ollama_wire.h"

#include "BrevonEval/gateway/internal/wire_coding.h"

namespace brevon::gateway {

using internal::arrayOf;
using internal::optionalRecord;
using internal::requiredRecord;
using internal::requiredRecords;
using internal::requireObject;
using json::optional;
using json::required;
using json::setOptional;

namespace {

// Floats go through jsonFloat instead of setOptional; an absent value adds no key.
void setOptionalFloat(Json& object, const char* key, const std::optional<float>& value) {
    if (value) object[key] = json::jsonFloat(*value);
}

// The option and stream mapping shared by both conversions.
void applyOptions(ChatCompletionRequest& request, const std::optional<OllamaOptions>& options,
                  const std::optional<bool>& stream) {
    // Without an options object the four sampling fields keep the defaults of a new request. With
    // one, each is overwritten, even by an absent value.
    if (options) {
        request.temperature = options->temperature;
        request.top_p = options->top_p;
        // Carried over under the other name with no range check here, so a negative count is not
        // stopped at this point.
        request.max_tokens = options->num_predict;
        request.seed = options->seed;
    }
    // Outside the options test because stream is a member of the request itself. Absence is
    // carried over too, leaving the default to whoever reads the request.
    request.stream = stream;
}

// The final-object members shared by both answer records.
void setCompletionMembers(Json& json, const std::optional<std::string>& doneReason,
                          const std::optional<std::int64_t>& totalDuration,
                          const std::optional<std::int64_t>& promptEvalCount,
                          const std::optional<std::int64_t>& evalCount) {
    // Both answer records share these four keys, so a renamed key changes /api/chat and
    // /api/generate together.
    setOptional(json, "done_reason", doneReason);
    setOptional(json, "total_duration", totalDuration);
    setOptional(json, "prompt_eval_count", promptEvalCount);
    setOptional(json, "eval_count", evalCount);
}

}  // namespace

Json OllamaMessage::toJson() const { return Json{{"role", role}, {"content", content}}; }

OllamaMessage OllamaMessage::fromJson(const Json& json) {
    requireObject(json);
    // The braces fill the fields by position, here and in the other decoders. Reordering the
    // struct's fields without these lists would swap values of the same type without a compile
    // error.
    return {required<std::string>(json, "role"), required<std::string>(json, "content")};
}

Json OllamaOptions::toJson() const {
    Json json = Json::object();
    setOptionalFloat(json, "temperature", temperature);
    setOptionalFloat(json, "top_p", top_p);
    setOptional(json, "seed", seed);
    setOptional(json, "num_predict", num_predict);
    return json;
}

OllamaOptions OllamaOptions::fromJson(const Json& json) {
    requireObject(json);
    // Members are decoded in the order written, so with several bad ones the error names the first
    // in this list.
    return {optional<float>(json, "temperature"), optional<float>(json, "top_p"), optional<std::uint64_t>(json, "seed"),
            optional<std::int64_t>(json, "num_predict")};
}

Json OllamaChatRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "model", model);
    // Written even when there are no messages, as an empty array, because fromJson() requires the
    // key.
    json["messages"] = arrayOf(messages);
    setOptional(json, "stream", stream);
    // Options that are present but hold no values are written as an empty object, which decodes
    // back to present; absent options leave the key out.
    if (options) json["options"] = options->toJson();
    return json;
}

OllamaChatRequest OllamaChatRequest::fromJson(const Json& json) {
    requireObject(json);
    // A bad element is reported with its index, such as messages[2], and fails the whole request
    // rather than being skipped.
    return {optional<std::string>(json, "model"), requiredRecords<OllamaMessage>(json, "messages"),
            optional<bool>(json, "stream"), optionalRecord<OllamaOptions>(json, "options")};
}

ChatCompletionRequest OllamaChatRequest::chatCompletionRequest() const {
    ChatCompletionRequest request;
    request.model = model;
    request.messages.reserve(messages.size());
    // Roles are copied as plain text and not checked here, and the order of the conversation is
    // kept.
    for (const auto& message : messages) request.messages.push_back({message.role, message.content});
    applyOptions(request, options, stream);
    return request;
}

Json OllamaGenerateRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "model", model);
    // The prompt is written even when empty, since decoding requires the key.
    json["prompt"] = prompt;
    setOptional(json, "system", system);
    setOptional(json, "stream", stream);
    if (options) json["options"] = options->toJson();
    return json;
}

OllamaGenerateRequest OllamaGenerateRequest::fromJson(const Json& json) {
    requireObject(json);
    return {optional<std::string>(json, "model"), required<std::string>(json, "prompt"),
            optional<std::string>(json, "system"), optional<bool>(json, "stream"),
            optionalRecord<OllamaOptions>(json, "options")};
}

ChatCompletionRequest OllamaGenerateRequest::chatCompletionRequest() const {
    ChatCompletionRequest request;
    request.model = model;
    // An empty system text counts as none, so "" and an absent key give the same request: a single
    // user message.
    if (system && !system->empty()) request.messages.push_back({"system", *system});
    // The system message has to be added before this one, so that it leads the conversation.
    request.messages.push_back({"user", prompt});
    applyOptions(request, options, stream);
    return request;
}

Json OllamaChatChunk::toJson() const {
    Json json = Json{{"model", model}, {"created_at", created_at}};
    // The key is left out, not set to null, when there is no message.
    if (message) json["message"] = message->toJson();
    json["done"] = done;
    setCompletionMembers(json, done_reason, total_duration, prompt_eval_count, eval_count);
    return json;
}

OllamaChatChunk OllamaChatChunk::fromJson(const Json& json) {
    requireObject(json);
    // Model, created_at and done must be present, while a missing message is accepted, so the
    // final streamed object decodes as well.
    return {required<std::string>(json, "model"),
            required<std::string>(json, "created_at"),
            optionalRecord<OllamaMessage>(json, "message"),
            required<bool>(json, "done"),
            optional<std::string>(json, "done_reason"),
            optional<std::int64_t>(json, "total_duration"),
            optional<std::int64_t>(json, "prompt_eval_count"),
            optional<std::int64_t>(json, "eval_count")};
}

Json OllamaGenerateChunk::toJson() const {
    // Unlike the chat record, the response text is always written, even when empty, and fromJson()
    // below requires it.
    Json json = Json{{"model", model}, {"created_at", created_at}, {"response", response}, {"done", done}};
    setCompletionMembers(json, done_reason, total_duration, prompt_eval_count, eval_count);
    return json;
}

OllamaGenerateChunk OllamaGenerateChunk::fromJson(const Json& json) {
    requireObject(json);
    return {required<std::string>(json, "model"),
            required<std::string>(json, "created_at"),
            required<std::string>(json, "response"),
            required<bool>(json, "done"),
            optional<std::string>(json, "done_reason"),
            optional<std::int64_t>(json, "total_duration"),
            optional<std::int64_t>(json, "prompt_eval_count"),
            optional<std::int64_t>(json, "eval_count")};
}

Json OllamaTagsDetails::toJson() const {
    Json list = Json::array();
    // Builds an array even for an empty list, so the key keeps its type and decodes again.
    for (const auto& family : families) list.push_back(family);
    return Json{{"parent_model", parent_model},
                {"format", format},
                {"family", family},
                {"families", std::move(list)},
                {"parameter_size", parameter_size},
                {"quantization_level", quantization_level}};
}

OllamaTagsDetails OllamaTagsDetails::fromJson(const Json& json) {
    requireObject(json);
    // All six members are required; an empty families array is accepted but a missing one is not.
    return {required<std::string>(json, "parent_model"),   required<std::string>(json, "format"),
            required<std::string>(json, "family"),         required<std::vector<std::string>>(json, "families"),
            required<std::string>(json, "parameter_size"), required<std::string>(json, "quantization_level")};
}

Json OllamaTagsModel::toJson() const {
    // The details are nested as their own object, which fromJson() reads back through
    // OllamaTagsDetails.
    return Json{{"name", name}, {"model", model},   {"modified_at", modified_at},
                {"size", size}, {"digest", digest}, {"details", details.toJson()}};
}

OllamaTagsModel OllamaTagsModel::fromJson(const Json& json) {
    requireObject(json);
    // Error paths add up through the nesting: a missing family in the first model is reported
    // under "models[0]: details:".
    return {required<std::string>(json, "name"),        required<std::string>(json, "model"),
            required<std::string>(json, "modified_at"), required<std::int64_t>(json, "size"),
            required<std::string>(json, "digest"),      requiredRecord<OllamaTagsDetails>(json, "details")};
}

Json OllamaTagsResponse::toJson() const { return Json{{"models", arrayOf(models)}}; }

OllamaTagsResponse OllamaTagsResponse::fromJson(const Json& json) {
    requireObject(json);
    // An empty models array decodes to an empty list, but a missing key or another type fails.
    return {requiredRecords<OllamaTagsModel>(json, "models")};
}

}  // namespace brevon::gateway
