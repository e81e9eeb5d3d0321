/*
 * Parses once in the constructor; each render then walks that program with a fresh context, in
 * which a JSON value that is not an object counts as having no members.
 */
#include "support/jinja/template.h"

#include "support/jinja/interpreter.h"
#include "support/jinja/parser.h"

namespace brevon::jinja {

Template::Template(std::string_view source, Options options)
    : program_(parseTemplate(source, options.trimBlocks, options.lstripBlocks)), maxSteps_(options.maxSteps) {}

// Defined here because deleting through unique_ptr needs the complete Program type.
Template::~Template() = default;

std::string Template::render(const nlohmann::ordered_json& context) const {
    Context ctx(Value::fromJson(context.is_object() ? context : nlohmann::ordered_json::object()), maxSteps_);
    std::string out;
    renderProgram(*program_, ctx, out);
    return out;
}

}  // namespace brevon::jinja
