#pragma once

// ToolCall: one request by the model to call a named function with arguments.

#include <cstddef>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <utility>

#include "model-runtime/tools/internal/json_support.h"
#include "model-runtime/tools/json_value.h"
#include "model-runtime/tools/tool.h"
#include "support/error.h"

namespace brevon::tools {

// A call whose function name is not the tool's. what(): "Tool name mismatch: expected '<tool>' but got
// '<function>'".
class ToolError : public Error {
public:
    enum class Kind { nameMismatch };

    static ToolError nameMismatch(std::string toolName, std::string functionName);

    Kind kind() const { return Kind::nameMismatch; }
    const std::string& toolName() const { return toolName_; }
    const std::string& functionName() const { return functionName_; }

private:
    ToolError(std::string toolName, std::string functionName);

    std::string toolName_;
    std::string functionName_;
};

struct ToolCall {
    struct Function {
        std::string name;
        JSONObject arguments;

        Function() = default;
        // From untyped arguments: a Json object, each member converted with JSONValue::from (null gives no
        // arguments; any other kind fails with json::DecodeError).
        Function(std::string name, const Json& arguments);
        Function(std::string name, JSONObject arguments) : name(std::move(name)), arguments(std::move(arguments)) {}

        // {"name": ..., "arguments": {...}}; reading needs both (exact names, other members ignored) and
        // fails with json::DecodeError naming the member; "arguments" must be an object.
        static Function fromJson(const Json& json);
        Json toJson() const;

        friend bool operator==(const Function&, const Function&) = default;
        std::size_t hashValue() const;
    };

    Function function;

    ToolCall() = default;
    explicit ToolCall(Function function) : function(std::move(function)) {}

    // {"function": {...}}.
    static ToolCall fromJson(const Json& json);
    Json toJson() const;

    friend bool operator==(const ToolCall&, const ToolCall&) = default;
    std::size_t hashValue() const { return function.hashValue(); }

    // Runs the call against `tool`: the names must match exactly (else ToolError), the arguments are written
    // as compact JSON and read back as the tool's Input, then the handler runs. Errors of the JSON writer
    // (a non-finite number), of reading Input, and of the handler pass through unchanged.
    template <class Input, class Output>
    Output execute(const Tool<Input, Output>& tool) const;
};

std::ostream& operator<<(std::ostream& out, const ToolCall& call);

void to_json(Json& json, const ToolCall::Function& function);
void from_json(const Json& json, ToolCall::Function& function);
void to_json(Json& json, const ToolCall& call);
void from_json(const Json& json, ToolCall& call);

template <class Input, class Output>
Output ToolCall::execute(const Tool<Input, Output>& tool) const {
    const std::string name = tool.name();
    if (name != function.name) throw ToolError::nameMismatch(name, function.name);
    Json arguments = Json::object();
    for (const auto& [key, value] : function.arguments) arguments[key] = value.anyValue();
    const std::string text = internal::writeCompact(arguments);
    Input input = Json::parse(text).template get<Input>();
    return tool.handler()(std::move(input));
}

}  // namespace brevon::tools

template <>
struct std::hash<brevon::tools::ToolCall> {
    std::size_t operator()(const brevon::tools::ToolCall& call) const noexcept { return call.hashValue(); }
};
