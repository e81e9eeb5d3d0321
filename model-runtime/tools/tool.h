#pragma once

// Tools: functions the model may ask to have called, declared by their parameters. A tool's schema is a
// function-calling map of untyped values, the same kind of map as each entry of the tool lists handed to
// chat templates, so it can go into such a list unchanged.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model-runtime/tools/json_value.h"

namespace brevon::tools {

struct ToolParameter;

// The type of one tool parameter. Array and object types share their (immutable) payload between copies.
class ToolParameterType {
public:
    // The cases in declaration order; the trailing underscores avoid the C++ keywords.
    enum class Kind { array, object, string, bool_, int_, double_, data };

    static ToolParameterType array(ToolParameterType elementType);
    static ToolParameterType object(std::vector<ToolParameter> properties);
    static ToolParameterType string() { return ToolParameterType(Kind::string); }
    static ToolParameterType bool_() { return ToolParameterType(Kind::bool_); }
    static ToolParameterType int_() { return ToolParameterType(Kind::int_); }
    static ToolParameterType double_() { return ToolParameterType(Kind::double_); }
    // Binary data, written in JSON as base64 text.
    static ToolParameterType data() { return ToolParameterType(Kind::data); }

    Kind kind() const { return kind_; }
    // The element type of an array type.
    const ToolParameterType& elementType() const;
    // The properties of an object type.
    const std::vector<ToolParameter>& properties() const;

    // The JSON-schema map of the type ("type", plus "items", "properties"/"required" or "contentEncoding").
    Json schema() const;

private:
    explicit ToolParameterType(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::shared_ptr<const ToolParameterType> elementType_;
    std::shared_ptr<const std::vector<ToolParameter>> properties_;
};

struct ToolParameter {
    std::string name;
    ToolParameterType type;
    std::string description;
    bool isRequired = false;
    // Further schema members (an object), set last over the type's own members and the description.
    Json extraProperties = Json::object();

    static ToolParameter required(std::string name, ToolParameterType type, std::string description,
                                  Json extraProperties = Json::object());
    static ToolParameter optional(std::string name, ToolParameterType type, std::string description,
                                  Json extraProperties = Json::object());

    Json schema() const;
};

// The function-calling schema of a tool: "type": "function" and a "function" map with "name",
// "description" and "parameters" (an object schema whose "required" list is always present).
Json makeToolSchema(std::string_view name, std::string_view description, const std::vector<ToolParameter>& parameters);

// The string "function"."name" of a schema; the empty string when the schema has none.
std::string toolName(const Json& schema);

// Tools of different input and output types, held together for their schemas.
class ToolProtocol {
public:
    virtual ~ToolProtocol() = default;
    virtual const Json& schema() const = 0;
};

// A schema and the handler that does the work. Input is read from the call's arguments with nlohmann's
// from_json; the handler may throw, and may be called from any thread and by several callers at once.
template <class Input, class Output>
class Tool : public ToolProtocol {
public:
    using Handler = std::function<Output(Input)>;

    Tool(std::string_view name, std::string_view description, const std::vector<ToolParameter>& parameters,
         Handler handler)
        : schema_(makeToolSchema(name, description, parameters)), handler_(std::move(handler)) {}
    // Keeps a schema given whole, unchanged.
    Tool(Json schema, Handler handler) : schema_(std::move(schema)), handler_(std::move(handler)) {}

    std::string name() const { return toolName(schema_); }
    const Json& schema() const override { return schema_; }
    const Handler& handler() const { return handler_; }

private:
    Json schema_;
    Handler handler_;
};

}  // namespace brevon::tools
