/*
 * Converts tool calls between nlohmann JSON and the typed ToolCall, and builds the error for a
 * call aimed at another tool. Reading goes from the outside in: ToolCall::fromJson passes its
 * "function" member to Function::fromJson, and both fetch members through requiredMember, so a
 * missing or mistyped member ends in DecodeError. Writing nests the same way, and the free to_json
 * and from_json functions let the library's own conversions reach these methods.
 */
#include "model-runtime/tools/tool_call.h"

#include <ostream>

namespace brevon::tools {

namespace {

// The result refers into `object`, which must outlive it.
const Json& requiredMember(const Json& object, const char* key, Json::value_t type, const char* expected) {
    const auto it = object.find(key);
    if (it == object.end()) throw brevon::json::DecodeError(std::string("key '") + key + "': missing");
    if (it->type() != type) throw brevon::json::DecodeError(std::string("key '") + key + "': expected " + expected);
    return *it;
}

}  // namespace

// The base is initialised before the fields, so the message is built from both names before they
// are moved away.
ToolError::ToolError(std::string toolName, std::string functionName)
    : Error(ErrorKind::invalidInput, "Tool name mismatch: expected '" + toolName + "' but got '" + functionName + "'"),
      toolName_(std::move(toolName)),
      functionName_(std::move(functionName)) {}

ToolError ToolError::nameMismatch(std::string toolName, std::string functionName) {
    return ToolError(std::move(toolName), std::move(functionName));
}

ToolCall::Function::Function(std::string name, const Json& arguments) : name(std::move(name)) {
    if (arguments.is_null()) return;
    if (!arguments.is_object()) {
        throw brevon::json::DecodeError("tool-call arguments: expected an object, got " +
                                        brevon::json::describeType(arguments));
    }
    for (auto it = arguments.begin(); it != arguments.end(); ++it) {
        this->arguments.set(it.key(), JSONValue::from(it.value()));
    }
}

ToolCall::Function ToolCall::Function::fromJson(const Json& json) {
    // Without this test, find() on a non-object would just give end() and the error would wrongly
    // blame a missing key.
    if (!json.is_object()) throw brevon::json::DecodeError("tool-call function: expected an object");
    const Json& name = requiredMember(json, "name", Json::value_t::string, "a string");
    const Json& arguments = requiredMember(json, "arguments", Json::value_t::object, "an object");
    JSONValue decoded = JSONValue::fromJson(arguments);
    // The dereference relies on requiredMember having already rejected anything but an object.
    return Function(name.get<std::string>(), std::move(*std::get_if<JSONObject>(&decoded.storage())));
}

Json ToolCall::Function::toJson() const {
    Json members = Json::object();
    for (const auto& [key, value] : arguments) members[key] = value.toJson();
    return {{"name", name}, {"arguments", std::move(members)}};
}

std::size_t ToolCall::Function::hashValue() const {
    internal::Hasher hasher;
    hasher.feed(std::string_view(name));
    internal::hashInto(hasher, arguments);
    return static_cast<std::size_t>(hasher.finalize());
}

ToolCall ToolCall::fromJson(const Json& json) {
    if (!json.is_object()) throw brevon::json::DecodeError("tool call: expected an object");
    return ToolCall(Function::fromJson(requiredMember(json, "function", Json::value_t::object, "an object")));
}

// Both brace pairs matter: a single pair would build the two-element array ["function", {...}]
// instead of an object.
Json ToolCall::toJson() const { return {{"function", function.toJson()}}; }

std::ostream& operator<<(std::ostream& out, const ToolCall& call) {
    return out << call.function.name << JSONValue(call.function.arguments);
}

void to_json(Json& json, const ToolCall::Function& function) { json = function.toJson(); }
// Decoding finishes before the assignment, so a failure leaves the target as it was.
void from_json(const Json& json, ToolCall::Function& function) { function = ToolCall::Function::fromJson(json); }
void to_json(Json& json, const ToolCall& call) { json = call.toJson(); }
void from_json(const Json& json, ToolCall& call) { call = ToolCall::fromJson(json); }

}  // namespace brevon::tools
