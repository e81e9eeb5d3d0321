#pragma once

#include <memory>
#include <string_view>

#include "support/jinja/ast.h"

namespace brevon::jinja {

// Parses template source into a program; throws TemplateError.
std::unique_ptr<Program> parseTemplate(std::string_view source, bool trimBlocks, bool lstripBlocks);

}  // namespace brevon::jinja
