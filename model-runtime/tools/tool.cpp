/*
 * Builds the JSON schemas that describe tools and their parameters, and reads a tool's name back
 * from such a schema. A parameter's schema starts from that of its type, which recurses through
 * array elements and object properties. propertiesAndRequired serves both nested objects and the
 * top-level parameter list, so the two levels keep the same shape.
 */
#include "model-runtime/tools/tool.h"

#include "support/check.h"

namespace brevon::tools {

namespace {

// The properties map and the required list of a parameter list; a repeated name keeps the later schema.
std::pair<Json, Json> propertiesAndRequired(const std::vector<ToolParameter>& parameters) {
    Json properties = Json::object();
    Json required = Json::array();
    for (const auto& parameter : parameters) {
        properties[parameter.name] = parameter.schema();
        if (parameter.isRequired) required.push_back(parameter.name);
    }
    return {std::move(properties), std::move(required)};
}

}  // namespace

// The element type sits behind a shared pointer, since a type cannot contain itself by value.
// Copies of the array type share it, and const keeps one copy from changing it for the others.
ToolParameterType ToolParameterType::array(ToolParameterType elementType) {
    ToolParameterType type(Kind::array);
    type.elementType_ = std::make_shared<const ToolParameterType>(std::move(elementType));
    return type;
}

ToolParameterType ToolParameterType::object(std::vector<ToolParameter> properties) {
    ToolParameterType type(Kind::object);
    type.properties_ = std::make_shared<const std::vector<ToolParameter>>(std::move(properties));
    return type;
}

const ToolParameterType& ToolParameterType::elementType() const {
    // The kind is checked before the dereference because array() is what fills this pointer. The
    // returned reference lives as long as some copy of this type does.
    BREVON_CHECK(kind_ == Kind::array, "elementType of a parameter type that is not an array");
    return *elementType_;
}

const std::vector<ToolParameter>& ToolParameterType::properties() const {
    BREVON_CHECK(kind_ == Kind::object, "properties of a parameter type that is not an object");
    return *properties_;
}

// An array of integers becomes {"type":"array","items":{"type":"integer"}}. Binary data has no
// JSON type of its own, so it is described as a base64 string.
Json ToolParameterType::schema() const {
    switch (kind_) {
        case Kind::string:
            return {{"type", "string"}};
        case Kind::bool_:
            return {{"type", "boolean"}};
        case Kind::int_:
            return {{"type", "integer"}};
        case Kind::double_:
            return {{"type", "number"}};
        case Kind::data:
            return {{"type", "string"}, {"contentEncoding", "base64"}};
        case Kind::array:
            return {{"type", "array"}, {"items", elementType_->schema()}};
        case Kind::object: {
            auto [properties, required] = propertiesAndRequired(*properties_);
            // "required" is written even when no property is required, as an empty list.
            return {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
        }
    }
    return Json::object();
}

ToolParameter ToolParameter::required(std::string name, ToolParameterType type, std::string description,
                                      Json extraProperties) {
    return ToolParameter{std::move(name), std::move(type), std::move(description), true, std::move(extraProperties)};
}

ToolParameter ToolParameter::optional(std::string name, ToolParameterType type, std::string description,
                                      Json extraProperties) {
    return ToolParameter{std::move(name), std::move(type), std::move(description), false, std::move(extraProperties)};
}

// Extra properties are applied last, so they can add keys such as "enum" and also replace the type
// or description set before them. Extras that are not an object, null for instance, are ignored.
Json ToolParameter::schema() const {
    Json result = type.schema();
    result["description"] = description;
    if (extraProperties.is_object()) {
        for (auto it = extraProperties.begin(); it != extraProperties.end(); ++it) result[it.key()] = it.value();
    }
    return result;
}

// The parameter list is written as an object schema, nested under "function" beside the name and
// description; toolName follows the same path to the name.
Json makeToolSchema(std::string_view name, std::string_view description, const std::vector<ToolParameter>& parameters) {
    auto [properties, required] = propertiesAndRequired(parameters);
    return {{"type", "function"},
            {"function",
             {{"name", name},
              {"description", description},
              {"parameters",
               {{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}}}}}};
}

// Each level is tested before it is entered, so a schema of another shape gives an empty name
// instead of an exception. find is used because operator[] on a const Json requires the key to
// exist.
std::string toolName(const Json& schema) {
    if (!schema.is_object()) return {};
    const auto function = schema.find("function");
    if (function == schema.end() || !function->is_object()) return {};
    const auto name = function->find("name");
    if (name == function->end() || !name->is_string()) return {};
    return name->get<std::string>();
}

}  // namespace brevon::tools
