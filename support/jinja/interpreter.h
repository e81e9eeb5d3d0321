#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/jinja/value.h"

namespace brevon::jinja {

struct Program;

// Variables of one rendering: a stack of frames. A for loop pushes a frame (assignments inside stay in
// the loop); a macro call pushes an isolated frame that sees only itself and the template's top level.
class Context {
public:
    Context(const Value& globals, std::int64_t maxSteps);

    Value lookup(const std::string& name) const;
    void assign(const std::string& name, Value value);
    void push(bool isolated);
    void pop();
    void enterCall(int line);
    void leaveCall();
    // Counts one loop iteration or call; throws TemplateError once a rendering has taken too many.
    void step(int line);

private:
    struct Frame {
        std::unordered_map<std::string, Value> vars;
        bool isolated = false;
    };
    std::vector<std::shared_ptr<Frame>> frames_;
    int depth_ = 0;
    std::int64_t steps_ = 0;
    std::int64_t maxSteps_;

    void installGlobals();
};

void renderProgram(const Program& program, Context& context, std::string& out);

}  // namespace brevon::jinja
