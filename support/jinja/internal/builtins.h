#pragma once

#include <string>

#include "support/jinja/value.h"

// The named builtins of the template language, each a table of name -> function in a file of its own:
// filters (filters.cpp), tests (tests.cpp) and the methods of strings, maps and lists (methods.cpp).
namespace brevon::jinja::internal {

// `value|name(args)`; throws TemplateError for an unknown filter or bad arguments.
Value applyFilter(const std::string& name, const Value& value, const Arguments& args, int line);
// `value is name(args)`; throws TemplateError for an unknown test.
bool runTest(const std::string& name, const Value& value, const Arguments& args, int line);
// `value.name` as a function bound to the value; undefined when the value's kind has no such method.
Value method(const Value& object, const std::string& name);

}  // namespace brevon::jinja::internal
