/*
 * Converts the chat-completion and model-list records to JSON and back. Each toJson builds an
 * object from the record's fields, and nested records are encoded by their own toJson or through
 * arrayOf. Each record's fromJson first insists on an object, then reads its members by key and
 * hands nested values to the nested type's fromJson through the requiredRecord helpers. A failed
 * member ends the whole decode by exception, so a caller gets either a complete record or none.
 */
#include "BrevonEval/gateway/openai_wire.h"

#include "BrevonEval/gateway/internal/wire_coding.h"

namespace brevon::gateway {

using internal::arrayOf;
using internal::requiredRecord;
using internal::requiredRecords;
using internal::requireObject;
using json::optional;
using json::required;
using json::setOptional;

namespace {

// Floats go through json::jsonFloat, unlike the other optional members, which use setOptional. An
// absent value adds no key.
void setOptionalFloat(Json& object, const char* key, const std::optional<float>& value) {
    if (value) object[key] = json::jsonFloat(*value);
}

}  // namespace

Json OpenAIModel::toJson() const {
    return Json{{"id", id}, {"object", object}, {"created", created}, {"owned_by", owned_by}};
}

OpenAIModel OpenAIModel::fromJson(const Json& json) {
    requireObject(json);
    // The braces fill the struct by position, so this order must match the field declarations.
    // Swapping two string fields in the struct would still compile and would silently exchange
    // their values. Braced initializers run left to right, so with several bad members the first
    // one listed here is reported.
    return {required<std::string>(json, "id"), required<std::string>(json, "object"),
            required<std::int64_t>(json, "created"), required<std::string>(json, "owned_by")};
}

Json OpenAIModelList::toJson() const { return Json{{"object", object}, {"data", arrayOf(data)}}; }

OpenAIModelList OpenAIModelList::fromJson(const Json& json) {
    requireObject(json);
    // The struct's default "list" plays no part in decoding: the key must be present, and its text
    // is kept without comparing it to the default.
    return {required<std::string>(json, "object"), requiredRecords<OpenAIModel>(json, "data")};
}

Json ChatMessage::toJson() const { return Json{{"role", role}, {"content", content}}; }

ChatMessage ChatMessage::fromJson(const Json& json) {
    requireObject(json);
    return {required<std::string>(json, "role"), required<std::string>(json, "content")};
}

// The form is kept, not just the content: single("a") writes "a", while multiple({"a"}) writes
// ["a"].
Json StopValue::toJson() const {
    if (const auto* text = std::get_if<std::string>(&value)) return Json(*text);
    // Starting from an explicit array makes an empty list encode as [].
    Json array = Json::array();
    for (const auto& text : std::get<std::vector<std::string>>(value)) array.push_back(text);
    return array;
}

StopValue StopValue::fromJson(const Json& json, const std::string& key) {
    if (json.is_string()) return single(json.get<std::string>());
    // Not a string: the array attempt decides, and its error is the one reported.
    const Json holder = Json{{key, json}};
    // `required` looks a member up by key, so the bare value is wrapped in a one-member object
    // first. A value such as 5 then fails with an error that names `key`, as if it had been read
    // from the request itself.
    return multiple(required<std::vector<std::string>>(holder, key));
}

Json ChatCompletionRequest::toJson() const {
    Json json = Json::object();
    setOptional(json, "model", model);
    // Written even when there are no messages, because decoding requires the key.
    json["messages"] = arrayOf(messages);
    setOptionalFloat(json, "temperature", temperature);
    setOptionalFloat(json, "top_p", top_p);
    setOptional(json, "max_tokens", max_tokens);
    setOptional(json, "max_completion_tokens", max_completion_tokens);
    setOptional(json, "seed", seed);
    if (stop) json["stop"] = stop->toJson();
    setOptional(json, "stream", stream);
    setOptional(json, "user", user);
    return json;
}

// Checks JSON types and field ranges only. Limits on meaning, such as a sensible temperature or a
// non-empty message list, are not applied here, and max_tokens and max_completion_tokens are kept
// side by side without choosing between them.
ChatCompletionRequest ChatCompletionRequest::fromJson(const Json& json) {
    requireObject(json);
    ChatCompletionRequest request;
    request.model = optional<std::string>(json, "model");
    request.messages = requiredRecords<ChatMessage>(json, "messages");
    request.temperature = optional<float>(json, "temperature");
    request.top_p = optional<float>(json, "top_p");
    request.max_tokens = optional<std::int64_t>(json, "max_tokens");
    request.max_completion_tokens = optional<std::int64_t>(json, "max_completion_tokens");
    // The field is unsigned, so a negative seed is out of range and fails the decode.
    request.seed = optional<std::uint64_t>(json, "seed");
    // Read as raw JSON first because two shapes are allowed. A null counts as absent at this
    // point, so it never reaches StopValue::fromJson, which would reject it.
    if (auto stop = optional<Json>(json, "stop")) request.stop = StopValue::fromJson(*stop, "stop");
    request.stream = optional<bool>(json, "stream");
    request.user = optional<std::string>(json, "user");
    return request;
}

Json ChatCompletionChoice::toJson() const {
    return Json{{"index", index}, {"message", message.toJson()}, {"finish_reason", finish_reason}};
}

ChatCompletionChoice ChatCompletionChoice::fromJson(const Json& json) {
    requireObject(json);
    return {required<std::int64_t>(json, "index"), requiredRecord<ChatMessage>(json, "message"),
            required<std::string>(json, "finish_reason")};
}

Json ChatCompletionUsage::toJson() const {
    return Json{
        {"prompt_tokens", prompt_tokens}, {"completion_tokens", completion_tokens}, {"total_tokens", total_tokens}};
}

// All three counts are taken as sent; the total is not compared with the sum of the other two.
ChatCompletionUsage ChatCompletionUsage::fromJson(const Json& json) {
    requireObject(json);
    return {required<std::int64_t>(json, "prompt_tokens"), required<std::int64_t>(json, "completion_tokens"),
            required<std::int64_t>(json, "total_tokens")};
}

Json ChatCompletionResponse::toJson() const {
    return Json{{"id", id},
                {"object", object},
                {"created", created},
                {"model", model},
                {"choices", arrayOf(choices)},
                {"usage", usage.toJson()}};
}

ChatCompletionResponse ChatCompletionResponse::fromJson(const Json& json) {
    requireObject(json);
    // Positional like the other records: id, object and model are all strings, so a changed field
    // order would not be caught by the compiler.
    return {required<std::string>(json, "id"),
            required<std::string>(json, "object"),
            required<std::int64_t>(json, "created"),
            required<std::string>(json, "model"),
            requiredRecords<ChatCompletionChoice>(json, "choices"),
            requiredRecord<ChatCompletionUsage>(json, "usage")};
}

Json ChatCompletionDelta::toJson() const {
    // An explicit object makes a delta with neither role nor content encode as {}, which the chunk
    // choice's decoder accepts as its required delta.
    Json json = Json::object();
    setOptional(json, "role", role);
    setOptional(json, "content", content);
    return json;
}

ChatCompletionDelta ChatCompletionDelta::fromJson(const Json& json) {
    requireObject(json);
    return {optional<std::string>(json, "role"), optional<std::string>(json, "content")};
}

// A middle chunk with content "Hi" becomes {"index":0,"delta":{"content":"Hi"}}, with no
// finish_reason key.
Json ChatCompletionChunkChoice::toJson() const {
    Json json = Json{{"index", index}, {"delta", delta.toJson()}};
    setOptional(json, "finish_reason", finish_reason);
    return json;
}

ChatCompletionChunkChoice ChatCompletionChunkChoice::fromJson(const Json& json) {
    requireObject(json);
    // The delta itself must be present even when it is empty; only its members and finish_reason
    // may be missing.
    return {required<std::int64_t>(json, "index"), requiredRecord<ChatCompletionDelta>(json, "delta"),
            optional<std::string>(json, "finish_reason")};
}

Json ChatCompletionChunk::toJson() const {
    return Json{{"id", id}, {"object", object}, {"created", created}, {"model", model}, {"choices", arrayOf(choices)}};
}

ChatCompletionChunk ChatCompletionChunk::fromJson(const Json& json) {
    requireObject(json);
    return {required<std::string>(json, "id"), required<std::string>(json, "object"),
            required<std::int64_t>(json, "created"), required<std::string>(json, "model"),
            requiredRecords<ChatCompletionChunkChoice>(json, "choices")};
}

}  // namespace brevon::gateway
