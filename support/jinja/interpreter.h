#pragma once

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
    explicit Context(const Value& globals);

    Value lookup(const std::string& name) const;
    void assign(const std::string& name, Value value);
    void push(bool isolated);
    void pop();
    void enterCall(int line);
    void leaveCall();

private:
    struct Frame {
        std::unordered_map<std::string, Value> vars;
        bool isolated = false;
    };
    std::vector<std::shared_ptr<Frame>> frames_;
    int depth_ = 0;

    void installGlobals();
};

void renderProgram(const Program& program, Context& context, std::string& out);

}  // namespace brevon::jinja
