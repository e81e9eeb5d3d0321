// Evaluation of the syntax tree: scopes, expressions and statements. The filters, tests and methods are
// tables of their own (filters.cpp, tests.cpp, methods.cpp).
#include "support/jinja/interpreter.h"

#include <algorithm>
#include <ctime>
#include <unordered_map>

#include "support/jinja/ast.h"
#include "support/jinja/internal/builtins.h"
#include "support/jinja/internal/operations.h"
#include "support/jinja/template.h"

namespace brevon::jinja {

using internal::applyFilter;
using internal::arithmetic;
using internal::checkTextSize;
using internal::codePoints;
using internal::compareValues;
using internal::contains;
using internal::fail;
using internal::fromCodePoints;
using internal::getAttribute;
using internal::getItem;
using internal::iterate;
using internal::runTest;
using internal::toInt;

namespace {

// Runs a parsed template by walking its tree: renderProgram renders the statements in turn, these
// evaluate expressions to Values and append text to `out`. All nodes share one Context, which
// holds the stack of variable frames, the call depth and the step count. Every push needs its pop,
// and lookup depends on which frame is on top. A break or continue travels upwards as the returned
// Flow until a for loop takes it, while errors travel as TemplateError. Macro calls may nest up to
// the depth given here.
constexpr int kMaxCallDepth = 200;

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Scopes

Context::Context(const Value& globals, std::int64_t maxSteps) : maxSteps_(maxSteps) {
    // The bottom frame is the template's top level. It must exist before anything else, since
    // installGlobals writes to it and lookup falls back to it.
    frames_.push_back(std::make_shared<Frame>());
    if (globals.isObject()) {
        for (const auto& [k, v] : globals.object->items) frames_.back()->vars[k] = v;
    }
    // Runs after the caller's globals are copied, so a built-in function replaces a global of the
    // same name, such as "range".
    installGlobals();
}

// Searches from the innermost frame outwards, so inner names hide outer ones, and gives undefined
// when nothing matches. At an isolated frame the search jumps to the bottom one: a macro called
// inside a loop does not see the loop's variables, but a loop inside the macro sees the macro's
// parameters.
Value Context::lookup(const std::string& name) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
        auto found = (*it)->vars.find(name);
        if (found != (*it)->vars.end()) return found->second;
        if ((*it)->isolated) {
            // A macro body sees its own frame and the template's top level.
            auto top = frames_.front()->vars.find(name);
            return top == frames_.front()->vars.end() ? Value() : top->second;
        }
    }
    return Value();
}

// Writes to the top frame only, even if an outer frame has the name. A plain set inside a for loop
// is therefore gone after the loop; a namespace attribute is the way to carry a value out.
void Context::assign(const std::string& name, Value value) { frames_.back()->vars[name] = std::move(value); }

void Context::push(bool isolated) {
    frames_.push_back(std::make_shared<Frame>());
    frames_.back()->isolated = isolated;
}

void Context::pop() { frames_.pop_back(); }

// Macros recurse on the native stack, so the depth is bounded: 200 nested calls pass and the next
// one fails. A call that got in must be matched by leaveCall, also when its body throws.
void Context::enterCall(int line) {
    if (++depth_ > kMaxCallDepth) fail("too many nested macro calls", line);
}

void Context::leaveCall() { --depth_; }

// One count serves the whole context and is not reset per loop, so nested loops add up: 100 passes
// around 100 passes take 100 + 10000 = 10100 steps. Loop filters, macros and caller bodies count
// too.
void Context::step(int line) {
    if (++steps_ > maxSteps_) {
        fail("template rendering takes more than " + std::to_string(maxSteps_) + " loop iterations and calls", line);
    }
}

void Context::installGlobals() {
    auto& vars = frames_.front()->vars;
    vars["range"] = Value::of(Function([](const Arguments& a) {
        std::int64_t start = 0, stop = 0, step = 1;
        if (a.positional.size() == 1) {
            stop = toInt(a.positional[0], 0, "range argument");
        } else if (a.positional.size() >= 2) {
            start = toInt(a.positional[0], 0, "range argument");
            stop = toInt(a.positional[1], 0, "range argument");
            if (a.positional.size() >= 3) step = toInt(a.positional[2], 0, "range argument");
        }
        if (step == 0) throw TemplateError("range step must not be zero", 0);
        Array out;
        // The next value past the largest or smallest integer ends the range, as it lies past `stop`.
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop;) {
            out.push_back(Value::of(i));
            if (out.size() > 1'000'000) throw TemplateError("range too large", 0);
            if (__builtin_add_overflow(i, step, &i)) break;
        }
        return Value::of(std::move(out));
    }));
    // Builds both `namespace` and `dict`; the flag is what later lets SetStmt assign attributes.
    // Positional maps are copied in first, then the named arguments, and positional values of
    // other kinds are ignored.
    auto makeMap = [](bool isNamespace) {
        return [isNamespace](const Arguments& a) {
            auto o = std::make_shared<Object>();
            o->isNamespace = isNamespace;
            for (const auto& p : a.positional) {
                if (p.isObject()) {
                    for (const auto& [k, v] : p.object->items) o->set(k, v);
                }
            }
            for (const auto& [k, v] : a.named) o->set(k, v);
            return Value::of(std::move(o));
        };
    };
    vars["namespace"] = Value::of(Function(makeMap(true)));
    vars["dict"] = Value::of(Function(makeMap(false)));
    // The return type is spelled out because the body only throws, and would otherwise be deduced
    // as void, which does not fit a function giving a Value.
    vars["raise_exception"] = Value::of(Function([](const Arguments& a) -> Value {
        std::string message = a.positional.empty() ? "template raised an exception" : toDisplayString(a.positional[0]);
        throw TemplateError(message, 0);
    }));
    vars["strftime_now"] = Value::of(Function([](const Arguments& a) {
        std::string format = a.positional.empty() ? "%Y-%m-%d" : toDisplayString(a.positional[0]);
        std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char buffer[256];
        // strftime returns 0 when the text does not fit, and the buffer's content is then
        // unspecified. Building the string from n gives an empty text in that case.
        std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
        return Value::of(std::string(buffer, n));
    }));
}

// ---------------------------------------------------------------------------------------------------------
// Expressions

Value Name::eval(Context& context) const { return context.lookup(name); }

Value ListExpr::eval(Context& context) const {
    Array out;
    out.reserve(items.size());
    for (const auto& e : items) out.push_back(e->eval(context));
    return Value::of(std::move(out));
}

Value DictExpr::eval(Context& context) const {
    auto o = std::make_shared<Object>();
    for (const auto& [k, v] : items) {
        Value key = k->eval(context);
        // A key that is not a string is stored under its display text, so {1: 'a'} and {'1': 'a'}
        // have the same key. getItem converts the same way.
        o->set(key.isString() ? key.string : toDisplayString(key), v->eval(context));
    }
    return Value::of(std::move(o));
}

Value Attribute::eval(Context& context) const { return getAttribute(object->eval(context), name); }

Value Subscript::eval(Context& context) const {
    Value o = object->eval(context);
    Value k = key->eval(context);
    // On anything but a map a string key is treated as an attribute, so x['name'] reaches the
    // methods that x.name does; getItem alone would give undefined. On a map only real keys are
    // found.
    if (k.isString() && !o.isObject()) return getAttribute(o, k.string);
    return getItem(o, k, line);
}

Value Slice::eval(Context& context) const {
    Value o = object->eval(context);
    auto bound = [&](const ExprPtr& e, std::optional<std::int64_t>& out) {
        if (!e) return;
        Value v = e->eval(context);
        // A bound of none counts as left out, so the default for the step's direction applies.
        if (!v.isNone()) out = toInt(v, line, "slice index");
    };
    std::optional<std::int64_t> b, e, s;
    bound(start, b);
    bound(stop, e);
    bound(step, s);
    std::int64_t st = s.value_or(1);
    if (st == 0) fail("slice step cannot be zero", line);
    std::vector<std::size_t> indices;
    // Turns the bounds into positions for a length of n. Negative bounds get n added and are then
    // clamped, so out-of-range slices shrink instead of failing. With n = 3, [-2:] runs from 1 to
    // 3 and picks 1 and 2; [::-1] runs from 2 down to -1 and picks 2, 1 and 0.
    auto pick = [&](std::int64_t n) {
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt, bool isStart) {
            if (!v) return dflt;
            std::int64_t x = *v;
            if (x < 0) x += n;
            if (st > 0) return std::clamp<std::int64_t>(x, 0, n);
            (void)isStart;
            // Walking backwards, -1 means the place before the first element, which a stop needs
            // for index 0 to be included.
            return std::clamp<std::int64_t>(x, -1, n - 1);
        };
        std::int64_t from = clamp(b, st > 0 ? 0 : n - 1, true);
        std::int64_t to = clamp(e, st > 0 ? n : -1, false);
        for (std::int64_t i = from; st > 0 ? i < to : i > to; i += st) indices.push_back(static_cast<std::size_t>(i));
    };
    if (o.isArray()) {
        pick(static_cast<std::int64_t>(o.array->size()));
        Array out;
        for (auto i : indices) out.push_back((*o.array)[i]);
        return Value::of(std::move(out));
    }
    if (o.isString()) {
        auto cps = codePoints(o.string);
        pick(static_cast<std::int64_t>(cps.size()));
        std::vector<char32_t> out;
        for (auto i : indices) out.push_back(cps[i]);
        return Value::of(fromCodePoints(out, 0, out.size()));
    }
    if (o.isUndefined()) return Value();
    fail(std::string("cannot slice ") + kindName(o.kind), line);
}

Arguments evalArgs(const CallArgs& args, Context& context) {
    Arguments out;
    for (const auto& e : args.positional) out.positional.push_back(e->eval(context));
    for (const auto& [k, e] : args.named) out.named.emplace_back(k, e->eval(context));
    return out;
}

Value callFunction(const Value& callee, const Arguments& args, int line) {
    if (!callee.isFunction()) {
        fail(callee.isUndefined() ? "call of an undefined function or method"
                                  : std::string("cannot call ") + kindName(callee.kind),
             line);
    }
    try {
        return (*callee.function)(args);
    } catch (const TemplateError& e) {
        // An error with a line, for example from inside a macro body, keeps that more exact line.
        // Errors from built-in functions carry 0 and get the line of the call.
        if (e.line() > 0) throw;
        throw TemplateError(e.what(), line);
    }
}

Value Call::eval(Context& context) const {
    Value fn = callee->eval(context);
    return callFunction(fn, evalArgs(args, context), line);
}

Value Unary::eval(Context& context) const {
    Value v = value->eval(context);
    if (op == "not") return Value::of(!v.truthy());
    // Negation is done as 0 - v so that the smallest 64-bit integer, whose negative does not fit,
    // fails instead of overflowing.
    if (v.kind == Value::Kind::integer)
        return Value::of(op == "-" ? internal::integerOp('-', 0, v.integer, "-", line) : v.integer);
    if (v.kind == Value::Kind::floating) return Value::of(op == "-" ? -v.floating : v.floating);
    if (v.kind == Value::Kind::boolean) return Value::of(static_cast<std::int64_t>(op == "-" ? -v.boolean : v.boolean));
    fail("bad operand for unary " + op + ": " + kindName(v.kind), line);
}

Value Binary::eval(Context& context) const {
    // `and` and `or` give back one of the operands, not a boolean, and skip the right side when
    // the left decides: '' or 'x' is 'x', and a call on the right may never run.
    if (op == "and") {
        Value l = left->eval(context);
        return l.truthy() ? right->eval(context) : l;
    }
    if (op == "or") {
        Value l = left->eval(context);
        return l.truthy() ? l : right->eval(context);
    }
    Value a = left->eval(context);
    Value b = right->eval(context);
    if (op == "==") return Value::of(valuesEqual(a, b));
    if (op == "!=") return Value::of(!valuesEqual(a, b));
    if (op == "<") return Value::of(compareValues(a, b, line) < 0);
    if (op == "<=") return Value::of(compareValues(a, b, line) <= 0);
    if (op == ">") return Value::of(compareValues(a, b, line) > 0);
    if (op == ">=") return Value::of(compareValues(a, b, line) >= 0);
    if (op == "in") return Value::of(contains(b, a, line));
    if (op == "notin") return Value::of(!contains(b, a, line));
    if (op == "~") {
        std::string text = toDisplayString(a);
        const std::string right = toDisplayString(b);
        checkTextSize(text.size() + right.size(), line);
        return Value::of(text += right);
    }
    return arithmetic(op, a, b, line);
}

Value Conditional::eval(Context& context) const {
    if (condition->eval(context).truthy()) return then->eval(context);
    return otherwise ? otherwise->eval(context) : Value();
}

Value TestExpr::eval(Context& context) const {
    Value v = value->eval(context);
    bool result = runTest(name, v, evalArgs(args, context), line);
    return Value::of(negated ? !result : result);
}

Value FilterExpr::eval(Context& context) const {
    Value v = value->eval(context);
    return applyFilter(name, v, evalArgs(args, context), line);
}

// ---------------------------------------------------------------------------------------------------------
// Statements

Flow OutputStmt::render(Context& context, std::string& out) const {
    out += toDisplayString(expr->eval(context));
    return Flow::next;
}

namespace {

// Renders the statements until one of them breaks or continues a loop, and gives that on.
Flow renderBody(const Body& body, Context& context, std::string& out) {
    for (const auto& stmt : body) {
        const Flow flow = stmt->render(context, out);
        // Checked after each statement, so the text can pass the limit by one statement's output
        // before it fails. Blocks that capture their text start from an empty string and are
        // measured by themselves.
        checkTextSize(out.size(), stmt->line);
        if (flow != Flow::next) return flow;
    }
    return Flow::next;
}

// A body that is not a loop's own (a macro, a caller, the template): a loop control cannot leave it.
void renderClosedBody(const Body& body, Context& context, std::string& out, int line) {
    if (renderBody(body, context, out) != Flow::next) fail("'break' or 'continue' outside a loop", line);
}

}  // namespace

Flow IfStmt::render(Context& context, std::string& out) const {
    for (const auto& [condition, body] : branches) {
        if (!condition || condition->eval(context).truthy()) return renderBody(body, context, out);
    }
    return Flow::next;
}

namespace {

// A single name takes the value whole, even a list. Several names unpack whatever iterate gives,
// including map keys or the characters of a string, and the count must match exactly; it is
// checked before any name is assigned.
void bindTarget(Context& context, const Target& target, const Value& value, int line) {
    if (target.names.size() == 1) {
        context.assign(target.names[0], value);
        return;
    }
    Array items = iterate(value, line);
    if (items.size() != target.names.size()) {
        fail("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(target.names.size()) +
                 " names",
             line);
    }
    for (std::size_t i = 0; i < items.size(); ++i) context.assign(target.names[i], items[i]);
}

}  // namespace

Flow ForStmt::render(Context& context, std::string& out) const {
    Value source = iterable->eval(context);
    if (source.isNone()) fail("cannot iterate over none", line);
    Array all = iterate(source, line);
    Array items;
    // Filtering is finished before the first pass, so that `length`, `last` and `nextitem`
    // describe the kept items: [1, 2, 3, 4] filtered to even numbers has a length of 2. The frame
    // keeps the trial bindings out of the surrounding scope.
    if (filter) {
        context.push(false);
        for (const auto& item : all) {
            context.step(line);
            bindTarget(context, target, item, line);
            if (filter->eval(context).truthy()) items.push_back(item);
        }
        context.pop();
    } else {
        items = std::move(all);
    }
    // The else body runs without a frame of its own, and its break or continue is handed to the
    // loop around this one.
    if (items.empty()) return renderBody(elseBody, context, out);
    // One frame serves all passes: names set in one pass are still there in the next and vanish
    // when the loop ends.
    context.push(false);
    auto loop = std::make_shared<Object>();
    const auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
        context.step(line);
        loop->items.clear();
        loop->set("index0", Value::of(i));
        loop->set("index", Value::of(i + 1));
        loop->set("revindex", Value::of(n - i));
        loop->set("revindex0", Value::of(n - i - 1));
        loop->set("first", Value::of(i == 0));
        loop->set("last", Value::of(i == n - 1));
        loop->set("length", Value::of(n));
        loop->set("previtem", i > 0 ? items[static_cast<std::size_t>(i - 1)] : Value());
        loop->set("nextitem", i + 1 < n ? items[static_cast<std::size_t>(i + 1)] : Value());
        loop->set("depth", Value::of(std::int64_t{1}));
        loop->set("depth0", Value::of(std::int64_t{0}));
        // Captures `i` by value, so a kept function goes on answering for its own pass. With i = 4
        // and three arguments it picks index 4 % 3 = 1.
        loop->set("cycle", Value::of(Function([i](const Arguments& a) {
                      if (a.positional.empty()) return Value();
                      return a.positional[static_cast<std::size_t>(i) % a.positional.size()];
                  })));
        context.assign("loop", Value::of(loop));
        bindTarget(context, target, items[static_cast<std::size_t>(i)], line);
        // Only a break needs action. On a continue, renderBody has already skipped the rest of the
        // body, and the loop goes on. Neither leaves this statement, which returns `next`.
        if (renderBody(body, context, out) == Flow::breakLoop) break;
        loop = std::make_shared<Object>();  // a kept reference to loop keeps its own state
    }
    context.pop();
    return Flow::next;
}

Flow LoopControlStmt::render(Context&, std::string&) const { return isBreak ? Flow::breakLoop : Flow::continueLoop; }

Flow SetStmt::render(Context& context, std::string&) const {
    Value v;
    if (value) {
        v = value->eval(context);
    } else {
        std::string captured;
        // A loop control inside the block leaves it (and the loop around it) before anything is assigned.
        if (const Flow flow = renderBody(body, context, captured); flow != Flow::next) return flow;
        v = Value::of(std::move(captured));
    }
    if (!target.attribute.empty()) {
        // The lookup may find the namespace in any visible frame. The Value is a copy but shares
        // its Object, so setting an attribute inside a loop is seen outside it.
        Value ns = context.lookup(target.names[0]);
        if (!ns.isObject() || !ns.object->isNamespace) {
            fail("cannot assign attribute '" + target.attribute + "' of '" + target.names[0] + "': not a namespace",
                 line);
        }
        // A namespace that held itself would form a cycle of shared pointers, which is never
        // released.
        if (holds(v, ns))
            fail("cannot assign '" + target.names[0] + "' to its own attribute '" + target.attribute + "'", line);
        ns.object->set(target.attribute, std::move(v));
        return Flow::next;
    }
    bindTarget(context, target, v, line);
    return Flow::next;
}

namespace {

// The function keeps plain pointers to the statement and the context, so both must outlive it. Its
// body runs in an isolated frame and gives its text back as a string instead of writing to the
// output at once.
Value makeMacro(const MacroStmt* macro, Context& context) {
    Context* ctx = &context;
    return Value::of(Function([macro, ctx](const Arguments& args) {
        // Must be read before the isolated frame is pushed, which would hide the call block's
        // frame from lookup.
        Value caller = ctx->lookup("caller");  // set by an enclosing call block
        ctx->step(macro->line);
        ctx->enterCall(macro->line);
        ctx->push(true);
        std::string out;
        try {
            for (std::size_t i = 0; i < macro->params.size(); ++i) {
                const auto& p = macro->params[i];
                const Value* given = args.get(i, p.name);
                // Parameters are bound in order inside the new frame, so a default may use an
                // earlier parameter, as in m(a, b=a). Defaults are evaluated anew on each call;
                // without one the parameter is undefined.
                ctx->assign(p.name, given ? *given : p.defaultValue ? p.defaultValue->eval(*ctx) : Value());
            }
            if (!caller.isUndefined()) ctx->assign("caller", caller);
            renderClosedBody(macro->body, *ctx, out, macro->line);
        } catch (...) {
            // Frame and depth are put back before the error goes on, in the same way as on the
            // normal path.
            ctx->pop();
            ctx->leaveCall();
            throw;
        }
        ctx->pop();
        ctx->leaveCall();
        return Value::of(std::move(out));
    }));
}

}  // namespace

// Defining a macro writes nothing and only binds its name, so calls must come after it has run.
// Names are looked up at call time, which lets a top-level macro call itself and others defined
// later.
Flow MacroStmt::render(Context& context, std::string&) const {
    context.assign(name, makeMacro(this, context));
    return Flow::next;
}

// Wraps the block's body as a function named `caller`, binds it in a temporary frame and evaluates
// the call there. The macro picks it up from that frame, and each use of caller() renders the body
// again. Afterwards the frame goes, so `caller` does not leak into the following statements.
Flow CallBlockStmt::render(Context& context, std::string& out) const {
    Context* ctx = &context;
    const CallBlockStmt* self = this;
    Value caller = Value::of(Function([ctx, self](const Arguments& args) {
        ctx->step(self->line);
        ctx->push(false);
        std::string captured;
        try {
            for (std::size_t i = 0; i < self->callerParams.size(); ++i) {
                const auto& p = self->callerParams[i];
                const Value* given = args.get(i, p.name);
                ctx->assign(p.name, given ? *given : p.defaultValue ? p.defaultValue->eval(*ctx) : Value());
            }
            renderClosedBody(self->body, *ctx, captured, self->line);
        } catch (...) {
            ctx->pop();
            throw;
        }
        ctx->pop();
        return Value::of(std::move(captured));
    }));
    context.push(false);
    context.assign("caller", caller);
    Value result;
    try {
        result = call->eval(context);
    } catch (...) {
        context.pop();
        throw;
    }
    context.pop();
    out += toDisplayString(result);
    return Flow::next;
}

// The body is rendered to a separate string because the filter needs the whole text; the filter's
// arguments are evaluated after it and see names the body has set.
Flow FilterBlockStmt::render(Context& context, std::string& out) const {
    std::string captured;
    if (const Flow flow = renderBody(body, context, captured); flow != Flow::next) return flow;
    out += toDisplayString(
        applyFilter(filter->name, Value::of(std::move(captured)), evalArgs(filter->args, context), line));
    return Flow::next;
}

Flow BlockStmt::render(Context& context, std::string& out) const { return renderBody(body, context, out); }

// The result is dropped; the statement exists for its effects, such as a call of raise_exception.
Flow ExprStmt::render(Context& context, std::string&) const {
    expr->eval(context);
    return Flow::next;
}

void renderProgram(const Program& program, Context& context, std::string& out) {
    renderClosedBody(program.body, context, out, 0);
}

}  // namespace brevon::jinja
