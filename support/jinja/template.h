#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

#include "support/error.h"

// A template engine for the subset of Jinja that chat templates use: if/elif/else, for (loop.*, else,
// filters, tuple unpacking, break/continue), set (also block set and namespace attributes), macro and call,
// expressions with slicing, tests, filters and string/dict/list methods, whitespace control.
namespace brevon::jinja {

// A template that does not parse or fails while rendering; the message names the line.
class TemplateError : public Error {
public:
    TemplateError(const std::string& message, int line)
        : Error(ErrorKind::invalidInput, line > 0 ? message + " (line " + std::to_string(line) + ")" : message),
          line_(line) {}
    int line() const { return line_; }

private:
    int line_;
};

struct Options {
    bool trimBlocks = true;    // drop the first newline after a block tag
    bool lstripBlocks = true;  // drop spaces and tabs before a block tag at the start of a line
    // Loop iterations plus macro and caller calls that one rendering may take before it fails. Real chat
    // templates take a few per message and tool; the bound stops a template that would run for hours.
    std::int64_t maxSteps = 1'000'000;
};

struct Program;

// A parsed template. Thread safety: immutable after construction; render may run on several threads.
class Template {
public:
    // Parses `source`; throws TemplateError for syntax the engine does not support.
    explicit Template(std::string_view source, Options options = {});
    ~Template();
    Template(const Template&) = delete;
    Template& operator=(const Template&) = delete;

    // Renders with the members of `context` (an object) as variables. The globals range, namespace, dict,
    // raise_exception and strftime_now are always there. Throws TemplateError; raise_exception's message
    // is the error's message. A rendering past the step bound, or whose output or any text it builds
    // passes 32 MiB, fails too.
    std::string render(const nlohmann::ordered_json& context) const;

private:
    std::unique_ptr<Program> program_;
    std::int64_t maxSteps_;
};

}  // namespace brevon::jinja
