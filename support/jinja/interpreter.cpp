// Evaluation of the syntax tree: scopes, operators, filters, tests and methods.
#include "support/jinja/interpreter.h"

#include <utf8proc.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "support/jinja/ast.h"
#include "support/jinja/template.h"
#include "support/text/case.h"
#include "support/text/utf8.h"

namespace brevon::jinja {

namespace {

constexpr int kMaxCallDepth = 200;
// The length of the output and of any text built by concatenation, replace, join or indent, so that a
// template cannot grow without end (the step bound is Options::maxSteps). A prompt is limited by the
// model's window long before.
constexpr std::size_t kMaxTextSize = std::size_t{32} << 20;

struct LoopSignal {
    bool isBreak;
};

[[noreturn]] void fail(const std::string& message, int line) { throw TemplateError(message, line); }

void checkTextSize(std::size_t size, int line) {
    if (size > kMaxTextSize) {
        fail("template text longer than " + std::to_string(kMaxTextSize) + " bytes", line);
    }
}

std::vector<char32_t> codePoints(const std::string& s) { return text::decodeLossy(s); }

std::string fromCodePoints(const std::vector<char32_t>& cps, std::size_t b, std::size_t e) {
    return text::encodeUTF8(cps, b, e);
}

bool isPySpace(char32_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000 || (c >= 0x1C && c <= 0x1F);
}

std::string strip(const std::string& s, const Value* chars, bool left, bool right) {
    auto cps = codePoints(s);
    std::vector<char32_t> set;
    bool useSet = chars && chars->isString();
    if (useSet) set = codePoints(chars->string);
    auto drop = [&](char32_t c) { return useSet ? std::find(set.begin(), set.end(), c) != set.end() : isPySpace(c); };
    std::size_t b = 0, e = cps.size();
    if (left)
        while (b < e && drop(cps[b])) ++b;
    if (right)
        while (e > b && drop(cps[e - 1])) --e;
    return fromCodePoints(cps, b, e);
}

std::string mapCase(const std::string& s, int mode) {  // 0 lower, 1 upper
    return mode == 0 ? text::toLower(s) : text::toUpper(s);
}

std::string titleCase(const std::string& s, bool onlyFirst) {
    auto cps = codePoints(s);
    std::string out;
    bool start = true;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i];
        const bool upper = onlyFirst ? i == 0 : start;
        text::appendUTF8(out, upper ? text::uppercase(c) : text::lowercase(c));
        if (!onlyFirst) start = !text::isLetter(c);
    }
    return out;
}

std::string replaceString(const std::string& s, const std::string& from, const std::string& to, std::int64_t count,
                          int line) {
    std::string out;
    if (from.empty()) {
        // Python inserts `to` between characters (and at both ends).
        auto cps = codePoints(s);
        std::int64_t done = 0;
        for (std::size_t i = 0; i <= cps.size(); ++i) {
            if (count < 0 || done < count) {
                out += to;
                ++done;
                checkTextSize(out.size(), line);
            }
            if (i < cps.size()) out += fromCodePoints(cps, i, i + 1);
        }
        return out;
    }
    std::size_t last = 0;
    std::int64_t done = 0;
    for (std::size_t pos = s.find(from); pos != std::string::npos && (count < 0 || done < count);
         pos = s.find(from, pos + from.size())) {
        out.append(s, last, pos - last);
        out += to;
        last = pos + from.size();
        ++done;
        checkTextSize(out.size(), line);
    }
    out.append(s, last);
    return out;
}

Value splitString(const std::string& s, const Value* sep, std::int64_t maxSplit, int line) {
    Array parts;
    if (!sep || sep->isNone()) {
        auto cps = codePoints(s);
        std::size_t i = 0;
        std::int64_t splits = 0;
        while (i < cps.size()) {
            while (i < cps.size() && isPySpace(cps[i])) ++i;
            if (i >= cps.size()) break;
            if (maxSplit >= 0 && splits >= maxSplit) {
                std::size_t e = cps.size();
                while (e > i && isPySpace(cps[e - 1])) --e;
                parts.push_back(Value::of(fromCodePoints(cps, i, e)));
                break;
            }
            std::size_t j = i;
            while (j < cps.size() && !isPySpace(cps[j])) ++j;
            parts.push_back(Value::of(fromCodePoints(cps, i, j)));
            ++splits;
            i = j;
        }
        return Value::of(std::move(parts));
    }
    if (!sep->isString()) fail("split separator must be a string", line);
    if (sep->string.empty()) fail("empty separator", line);
    std::size_t last = 0;
    std::int64_t splits = 0;
    for (std::size_t pos = s.find(sep->string); pos != std::string::npos && (maxSplit < 0 || splits < maxSplit);
         pos = s.find(sep->string, last)) {
        parts.push_back(Value::of(s.substr(last, pos - last)));
        last = pos + sep->string.size();
        ++splits;
    }
    parts.push_back(Value::of(s.substr(last)));
    return Value::of(std::move(parts));
}

std::int64_t toInt(const Value& v, int line, const char* what) {
    if (v.kind == Value::Kind::integer) return v.integer;
    if (v.kind == Value::Kind::boolean) return v.boolean ? 1 : 0;
    if (v.kind == Value::Kind::floating) return static_cast<std::int64_t>(v.floating);
    fail(std::string(what) + " must be an integer, not " + kindName(v.kind), line);
}

// Elements a for loop or a filter iterates: list items, map keys, string characters.
Array iterate(const Value& v, int line) {
    switch (v.kind) {
        case Value::Kind::undefined:
            return {};
        case Value::Kind::array:
            return *v.array;
        case Value::Kind::object: {
            Array keys;
            for (const auto& [k, e] : v.object->items) keys.push_back(Value::of(k));
            return keys;
        }
        case Value::Kind::string: {
            Array chars;
            auto cps = codePoints(v.string);
            for (std::size_t i = 0; i < cps.size(); ++i) chars.push_back(Value::of(fromCodePoints(cps, i, i + 1)));
            return chars;
        }
        default:
            fail(std::string("cannot iterate over ") + kindName(v.kind), line);
    }
}

int compareValues(const Value& a, const Value& b, int line) {
    if ((a.isNumber() || a.kind == Value::Kind::boolean) && (b.isNumber() || b.kind == Value::Kind::boolean)) {
        if (a.kind == Value::Kind::integer && b.kind == Value::Kind::integer) {
            return a.integer < b.integer ? -1 : a.integer > b.integer ? 1 : 0;
        }
        double x = a.asDouble(), y = b.asDouble();
        return x < y ? -1 : x > y ? 1 : 0;
    }
    if (a.isString() && b.isString()) return a.string < b.string ? -1 : a.string > b.string ? 1 : 0;
    if (a.isArray() && b.isArray()) {
        for (std::size_t i = 0; i < a.array->size() && i < b.array->size(); ++i) {
            int c = compareValues((*a.array)[i], (*b.array)[i], line);
            if (c != 0) return c;
        }
        return a.array->size() < b.array->size() ? -1 : a.array->size() > b.array->size() ? 1 : 0;
    }
    fail(std::string("cannot compare ") + kindName(a.kind) + " with " + kindName(b.kind), line);
}

Value getAttribute(const Value& object, const std::string& name);

// Attribute paths like "function.name" for map(attribute=), selectattr and sort.
Value attributePath(const Value& v, const std::string& path) {
    Value current = v;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t dot = path.find('.', start);
        std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        if (current.isArray() && !part.empty() && std::all_of(part.begin(), part.end(), ::isdigit)) {
            std::size_t index = std::stoul(part);
            current = index < current.array->size() ? (*current.array)[index] : Value();
        } else {
            current = getAttribute(current, part);
        }
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return current;
}

Value getItem(const Value& object, const Value& key, int line) {
    if (object.isObject()) {
        if (key.isString()) {
            const Value* v = object.object->find(key.string);
            return v ? *v : Value();
        }
        return Value::of(toDisplayString(key)).isString() && object.object->find(toDisplayString(key))
                   ? *object.object->find(toDisplayString(key))
                   : Value();
    }
    if (object.isArray() || object.isString()) {
        if (key.kind != Value::Kind::integer && key.kind != Value::Kind::boolean) {
            if (key.isString() && object.isArray()) return Value();
            if (key.isString()) return Value();
            fail(std::string("indices must be integers, not ") + kindName(key.kind), line);
        }
        std::int64_t index = toInt(key, line, "index");
        if (object.isArray()) {
            auto n = static_cast<std::int64_t>(object.array->size());
            if (index < 0) index += n;
            if (index < 0 || index >= n) return Value();
            return (*object.array)[static_cast<std::size_t>(index)];
        }
        auto cps = codePoints(object.string);
        auto n = static_cast<std::int64_t>(cps.size());
        if (index < 0) index += n;
        if (index < 0 || index >= n) return Value();
        return Value::of(fromCodePoints(cps, static_cast<std::size_t>(index), static_cast<std::size_t>(index) + 1));
    }
    return Value();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// Scopes

Context::Context(const Value& globals, std::int64_t maxSteps) : maxSteps_(maxSteps) {
    frames_.push_back(std::make_shared<Frame>());
    if (globals.isObject()) {
        for (const auto& [k, v] : globals.object->items) frames_.back()->vars[k] = v;
    }
    installGlobals();
}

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

void Context::assign(const std::string& name, Value value) { frames_.back()->vars[name] = std::move(value); }

void Context::push(bool isolated) {
    frames_.push_back(std::make_shared<Frame>());
    frames_.back()->isolated = isolated;
}

void Context::pop() { frames_.pop_back(); }

void Context::enterCall(int line) {
    if (++depth_ > kMaxCallDepth) fail("too many nested macro calls", line);
}

void Context::leaveCall() { --depth_; }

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
        for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
            out.push_back(Value::of(i));
            if (out.size() > 1'000'000) throw TemplateError("range too large", 0);
        }
        return Value::of(std::move(out));
    }));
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
        std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
        return Value::of(std::string(buffer, n));
    }));
}

// ---------------------------------------------------------------------------------------------------------
// Attributes and methods

namespace {

Value method(const Value& object, const std::string& name);

Value getAttribute(const Value& object, const std::string& name) {
    if (object.isObject()) {
        if (const Value* v = object.object->find(name)) return *v;
    }
    return method(object, name);
}

Value bind(std::function<Value(const Arguments&)> fn) { return Value::of(Function(std::move(fn))); }

Value method(const Value& object, const std::string& name) {
    if (object.isString()) {
        const std::string s = object.string;
        if (name == "startswith" || name == "endswith") {
            bool starts = name == "startswith";
            return bind([s, starts](const Arguments& a) {
                const Value* arg = a.get(0, "prefix");
                if (!arg) throw TemplateError("startswith/endswith needs an argument", 0);
                Array options = arg->isArray() ? *arg->array : Array{*arg};
                for (const auto& o : options) {
                    if (!o.isString()) continue;
                    const std::string& p = o.string;
                    if (p.size() <= s.size() &&
                        (starts ? s.compare(0, p.size(), p) == 0 : s.compare(s.size() - p.size(), p.size(), p) == 0)) {
                        return Value::of(true);
                    }
                }
                return Value::of(false);
            });
        }
        if (name == "strip" || name == "lstrip" || name == "rstrip") {
            bool left = name != "rstrip", right = name != "lstrip";
            return bind(
                [s, left, right](const Arguments& a) { return Value::of(strip(s, a.get(0, "chars"), left, right)); });
        }
        if (name == "split") {
            return bind([s](const Arguments& a) {
                const Value* max = a.get(1, "maxsplit");
                return splitString(s, a.get(0, "sep"), max ? toInt(*max, 0, "maxsplit") : -1, 0);
            });
        }
        if (name == "splitlines") {
            return bind([s](const Arguments&) {
                Array lines;
                std::size_t start = 0;
                for (std::size_t i = 0; i < s.size(); ++i) {
                    if (s[i] == '\n' || s[i] == '\r') {
                        lines.push_back(Value::of(s.substr(start, i - start)));
                        if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
                        start = i + 1;
                    }
                }
                if (start < s.size()) lines.push_back(Value::of(s.substr(start)));
                return Value::of(std::move(lines));
            });
        }
        if (name == "replace") {
            return bind([s](const Arguments& a) {
                const Value* from = a.get(0, "old");
                const Value* to = a.get(1, "new");
                const Value* count = a.get(2, "count");
                if (!from || !to) throw TemplateError("replace needs two arguments", 0);
                return Value::of(replaceString(s, toDisplayString(*from), toDisplayString(*to),
                                               count ? toInt(*count, 0, "count") : -1, 0));
            });
        }
        if (name == "upper") return bind([s](const Arguments&) { return Value::of(mapCase(s, 1)); });
        if (name == "lower") return bind([s](const Arguments&) { return Value::of(mapCase(s, 0)); });
        if (name == "title") return bind([s](const Arguments&) { return Value::of(titleCase(s, false)); });
        if (name == "capitalize") return bind([s](const Arguments&) { return Value::of(titleCase(s, true)); });
        if (name == "find" || name == "count") {
            bool find = name == "find";
            return bind([s, find](const Arguments& a) {
                const Value* sub = a.get(0, "sub");
                if (!sub || !sub->isString()) throw TemplateError("find/count needs a string", 0);
                if (find) {
                    auto pos = s.find(sub->string);
                    if (pos == std::string::npos) return Value::of(std::int64_t{-1});
                    return Value::of(static_cast<std::int64_t>(codePoints(s.substr(0, pos)).size()));
                }
                if (sub->string.empty()) return Value::of(static_cast<std::int64_t>(codePoints(s).size() + 1));
                std::int64_t n = 0;
                for (auto pos = s.find(sub->string); pos != std::string::npos;
                     pos = s.find(sub->string, pos + sub->string.size()))
                    ++n;
                return Value::of(n);
            });
        }
        if (name == "join") {
            return bind([s](const Arguments& a) {
                const Value* items = a.get(0, "iterable");
                std::string out;
                if (items) {
                    bool first = true;
                    for (const auto& e : iterate(*items, 0)) {
                        if (!first) out += s;
                        first = false;
                        out += toDisplayString(e);
                        checkTextSize(out.size(), 0);
                    }
                }
                return Value::of(std::move(out));
            });
        }
        if (name == "format") {
            return bind([s](const Arguments& a) {
                std::string out;
                std::size_t next = 0;
                for (std::size_t i = 0; i < s.size(); ++i) {
                    if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
                        out.push_back('{');
                        ++i;
                    } else if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
                        out.push_back('}');
                        ++i;
                    } else if (s[i] == '{') {
                        auto close = s.find('}', i);
                        if (close == std::string::npos) throw TemplateError("unmatched '{' in format string", 0);
                        std::string field = s.substr(i + 1, close - i - 1);
                        const Value* v = nullptr;
                        if (field.empty()) {
                            v = next < a.positional.size() ? &a.positional[next] : nullptr;
                            ++next;
                        } else if (std::all_of(field.begin(), field.end(), ::isdigit)) {
                            std::size_t index = std::stoul(field);
                            v = index < a.positional.size() ? &a.positional[index] : nullptr;
                        } else {
                            v = a.get(static_cast<std::size_t>(-1), field);
                        }
                        if (!v) throw TemplateError("format field '{" + field + "}' has no argument", 0);
                        out += toDisplayString(*v);
                        i = close;
                    } else {
                        out.push_back(s[i]);
                    }
                }
                return Value::of(std::move(out));
            });
        }
        if (name == "isdigit" || name == "isalpha" || name == "isspace" || name == "isupper" || name == "islower") {
            return bind([s, name](const Arguments&) {
                auto cps = codePoints(s);
                if (cps.empty()) return Value::of(false);
                bool cased = false;
                for (char32_t c : cps) {
                    auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
                    if (name == "isdigit" && cat != UTF8PROC_CATEGORY_ND) return Value::of(false);
                    if (name == "isalpha" && !(cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO))
                        return Value::of(false);
                    if (name == "isspace" && !isPySpace(c)) return Value::of(false);
                    if (name == "isupper" && cat == UTF8PROC_CATEGORY_LL) return Value::of(false);
                    if (name == "islower" && cat == UTF8PROC_CATEGORY_LU) return Value::of(false);
                    cased = cased || cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL;
                }
                if (name == "isupper" || name == "islower") return Value::of(cased);
                return Value::of(true);
            });
        }
        return Value();
    }
    if (object.isObject()) {
        auto o = object.object;
        if (name == "items") {
            return bind([o](const Arguments&) {
                Array out;
                for (const auto& [k, v] : o->items) out.push_back(Value::of(Array{Value::of(k), v}));
                return Value::of(std::move(out));
            });
        }
        if (name == "keys") {
            return bind([o](const Arguments&) {
                Array out;
                for (const auto& [k, v] : o->items) out.push_back(Value::of(k));
                return Value::of(std::move(out));
            });
        }
        if (name == "values") {
            return bind([o](const Arguments&) {
                Array out;
                for (const auto& [k, v] : o->items) out.push_back(v);
                return Value::of(std::move(out));
            });
        }
        if (name == "get") {
            return bind([o](const Arguments& a) {
                const Value* key = a.get(0, "key");
                const Value* fallback = a.get(1, "default");
                if (key && key->isString()) {
                    if (const Value* v = o->find(key->string)) return *v;
                }
                return fallback ? *fallback : Value::none();
            });
        }
        return Value();
    }
    if (object.isArray()) {
        auto arr = object.array;
        if (name == "append") {
            return bind([arr](const Arguments& a) {
                if (!a.positional.empty()) arr->push_back(a.positional[0]);
                return Value::none();
            });
        }
        if (name == "pop") {
            return bind([arr](const Arguments& a) {
                if (arr->empty()) throw TemplateError("pop from empty list", 0);
                std::int64_t index = a.positional.empty() ? -1 : toInt(a.positional[0], 0, "index");
                auto n = static_cast<std::int64_t>(arr->size());
                if (index < 0) index += n;
                if (index < 0 || index >= n) throw TemplateError("pop index out of range", 0);
                Value v = (*arr)[static_cast<std::size_t>(index)];
                arr->erase(arr->begin() + index);
                return v;
            });
        }
        if (name == "index") {
            return bind([arr](const Arguments& a) {
                for (std::size_t i = 0; i < arr->size(); ++i) {
                    if (!a.positional.empty() && valuesEqual((*arr)[i], a.positional[0]))
                        return Value::of(static_cast<std::int64_t>(i));
                }
                throw TemplateError("value is not in list", 0);
            });
        }
    }
    return Value();
}

}  // namespace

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
        o->set(key.isString() ? key.string : toDisplayString(key), v->eval(context));
    }
    return Value::of(std::move(o));
}

Value Attribute::eval(Context& context) const { return getAttribute(object->eval(context), name); }

Value Subscript::eval(Context& context) const {
    Value o = object->eval(context);
    Value k = key->eval(context);
    if (k.isString() && !o.isObject()) return getAttribute(o, k.string);
    return getItem(o, k, line);
}

Value Slice::eval(Context& context) const {
    Value o = object->eval(context);
    auto bound = [&](const ExprPtr& e, std::optional<std::int64_t>& out) {
        if (!e) return;
        Value v = e->eval(context);
        if (!v.isNone()) out = toInt(v, line, "slice index");
    };
    std::optional<std::int64_t> b, e, s;
    bound(start, b);
    bound(stop, e);
    bound(step, s);
    std::int64_t st = s.value_or(1);
    if (st == 0) fail("slice step cannot be zero", line);
    std::vector<std::size_t> indices;
    auto pick = [&](std::int64_t n) {
        auto clamp = [&](std::optional<std::int64_t> v, std::int64_t dflt, bool isStart) {
            if (!v) return dflt;
            std::int64_t x = *v;
            if (x < 0) x += n;
            if (st > 0) return std::clamp<std::int64_t>(x, 0, n);
            (void)isStart;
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
    if (v.kind == Value::Kind::integer) return Value::of(op == "-" ? -v.integer : v.integer);
    if (v.kind == Value::Kind::floating) return Value::of(op == "-" ? -v.floating : v.floating);
    if (v.kind == Value::Kind::boolean) return Value::of(static_cast<std::int64_t>(op == "-" ? -v.boolean : v.boolean));
    fail("bad operand for unary " + op + ": " + kindName(v.kind), line);
}

namespace {

bool contains(const Value& container, const Value& item, int line) {
    if (container.isString()) {
        if (!item.isString()) fail("'in <string>' needs a string on the left", line);
        return container.string.find(item.string) != std::string::npos;
    }
    if (container.isArray()) {
        for (const auto& e : *container.array) {
            if (valuesEqual(e, item)) return true;
        }
        return false;
    }
    if (container.isObject()) return item.isString() && container.object->find(item.string) != nullptr;
    if (container.isUndefined()) return false;
    fail(std::string("argument of type ") + kindName(container.kind) + " is not iterable", line);
}

Value arithmetic(const std::string& op, const Value& a, const Value& b, int line) {
    bool numbers = (a.isNumber() || a.kind == Value::Kind::boolean) && (b.isNumber() || b.kind == Value::Kind::boolean);
    if (op == "+") {
        if (a.isString() && b.isString()) {
            checkTextSize(a.string.size() + b.string.size(), line);
            return Value::of(a.string + b.string);
        }
        if (a.isArray() && b.isArray()) {
            Array out = *a.array;
            out.insert(out.end(), b.array->begin(), b.array->end());
            return Value::of(std::move(out));
        }
    }
    if (op == "*" &&
        ((a.isString() && b.kind == Value::Kind::integer) || (b.isString() && a.kind == Value::Kind::integer))) {
        const std::string& s = a.isString() ? a.string : b.string;
        std::int64_t n = a.isString() ? b.integer : a.integer;
        std::string out;
        for (std::int64_t i = 0; i < n && out.size() < 10'000'000; ++i) out += s;
        return Value::of(std::move(out));
    }
    if (op == "%" && a.isString()) {
        // printf-style formatting with %s, %d and %%.
        Array values = b.isArray() ? *b.array : Array{b};
        std::string out;
        std::size_t next = 0;
        for (std::size_t i = 0; i < a.string.size(); ++i) {
            char c = a.string[i];
            if (c != '%' || i + 1 >= a.string.size()) {
                out.push_back(c);
                continue;
            }
            char f = a.string[++i];
            if (f == '%') {
                out.push_back('%');
                continue;
            }
            if (next >= values.size()) fail("not enough arguments for format string", line);
            const Value& v = values[next++];
            if (f == 'd' || f == 'i') {
                out += std::to_string(toInt(v, line, "%d argument"));
            } else if (f == 'r') {
                out += toReprString(v);
            } else {
                out += toDisplayString(v);
            }
        }
        return Value::of(std::move(out));
    }
    if (!numbers) {
        fail(std::string("unsupported operand types for ") + op + ": " + kindName(a.kind) + " and " + kindName(b.kind),
             line);
    }
    bool integers = a.kind != Value::Kind::floating && b.kind != Value::Kind::floating;
    auto ai = toInt(a, line, "operand");
    auto bi = toInt(b, line, "operand");
    double ad = a.asDouble(), bd = b.asDouble();
    if (op == "+") return integers ? Value::of(ai + bi) : Value::of(ad + bd);
    if (op == "-") return integers ? Value::of(ai - bi) : Value::of(ad - bd);
    if (op == "*") return integers ? Value::of(ai * bi) : Value::of(ad * bd);
    if (op == "/") {
        if (bd == 0) fail("division by zero", line);
        return Value::of(ad / bd);
    }
    if (op == "//") {
        if (bd == 0) fail("division by zero", line);
        if (integers) {
            std::int64_t q = ai / bi;
            if ((ai % bi != 0) && ((ai < 0) != (bi < 0))) --q;
            return Value::of(q);
        }
        return Value::of(std::floor(ad / bd));
    }
    if (op == "%") {
        if (bd == 0) fail("modulo by zero", line);
        if (integers) {
            std::int64_t r = ai % bi;
            if (r != 0 && ((r < 0) != (bi < 0))) r += bi;
            return Value::of(r);
        }
        double r = std::fmod(ad, bd);
        if (r != 0 && ((r < 0) != (bd < 0))) r += bd;
        return Value::of(r);
    }
    if (op == "**") {
        if (integers && bi >= 0) {
            std::int64_t r = 1;
            for (std::int64_t i = 0; i < bi && i < 64; ++i) r *= ai;
            return Value::of(r);
        }
        return Value::of(std::pow(ad, bd));
    }
    fail("unknown operator " + op, line);
}

}  // namespace

Value Binary::eval(Context& context) const {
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

// ---------------------------------------------------------------------------------------------------------
// Tests

namespace {

bool runTest(const std::string& name, const Value& v, const Arguments& args, int line) {
    auto arg = [&](std::size_t i) -> const Value& {
        if (i >= args.positional.size()) fail("test '" + name + "' needs an argument", line);
        return args.positional[i];
    };
    if (name == "defined") return !v.isUndefined();
    if (name == "undefined") return v.isUndefined();
    if (name == "none") return v.isNone();
    if (name == "string") return v.isString();
    if (name == "number") return v.isNumber();
    if (name == "integer") return v.kind == Value::Kind::integer;
    if (name == "float") return v.kind == Value::Kind::floating;
    if (name == "boolean") return v.kind == Value::Kind::boolean;
    if (name == "true") return v.kind == Value::Kind::boolean && v.boolean;
    if (name == "false") return v.kind == Value::Kind::boolean && !v.boolean;
    if (name == "mapping") return v.isObject();
    if (name == "iterable") return v.isArray() || v.isObject() || v.isString();
    if (name == "sequence") return v.isArray() || v.isString() || v.isObject();
    if (name == "callable") return v.isFunction();
    if (name == "odd") return toInt(v, line, "odd test value") % 2 != 0;
    if (name == "even") return toInt(v, line, "even test value") % 2 == 0;
    if (name == "divisibleby") {
        auto d = toInt(arg(0), line, "divisor");
        return d != 0 && toInt(v, line, "value") % d == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==") return valuesEqual(v, arg(0));
    if (name == "ne" || name == "!=") return !valuesEqual(v, arg(0));
    if (name == "lt" || name == "lessthan" || name == "<") return compareValues(v, arg(0), line) < 0;
    if (name == "le" || name == "<=") return compareValues(v, arg(0), line) <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">") return compareValues(v, arg(0), line) > 0;
    if (name == "ge" || name == ">=") return compareValues(v, arg(0), line) >= 0;
    if (name == "in") return contains(arg(0), v, line);
    if (name == "sameas") {
        const Value& o = arg(0);
        if (v.kind != o.kind) return false;
        if (v.isArray()) return v.array == o.array;
        if (v.isObject()) return v.object == o.object;
        return valuesEqual(v, o);
    }
    if (name == "lower") return v.isString() && mapCase(v.string, 0) == v.string;
    if (name == "upper") return v.isString() && mapCase(v.string, 1) == v.string;
    fail("unknown test '" + name + "'", line);
}

}  // namespace

Value TestExpr::eval(Context& context) const {
    Value v = value->eval(context);
    bool result = runTest(name, v, evalArgs(args, context), line);
    return Value::of(negated ? !result : result);
}

// ---------------------------------------------------------------------------------------------------------
// Filters

namespace {

Value applyFilter(const std::string& name, const Value& v, const Arguments& args, int line, Context& context);

// selectattr/rejectattr/select/reject share their test invocation.
bool filterTest(const Value& item, const Arguments& args, std::size_t testIndex, int line) {
    if (args.positional.size() <= testIndex) return item.truthy();
    const Value& testName = args.positional[testIndex];
    if (!testName.isString()) fail("test name must be a string", line);
    Arguments rest;
    rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(testIndex) + 1, args.positional.end());
    return runTest(testName.string, item, rest, line);
}

Value applyFilter(const std::string& name, const Value& v, const Arguments& args, int line, Context& context) {
    auto arg = [&](std::size_t i, std::string_view key) { return args.get(i, key); };
    if (name == "length" || name == "count") {
        if (v.isString()) return Value::of(static_cast<std::int64_t>(codePoints(v.string).size()));
        if (v.isArray()) return Value::of(static_cast<std::int64_t>(v.array->size()));
        if (v.isObject()) return Value::of(static_cast<std::int64_t>(v.object->items.size()));
        if (v.isUndefined()) return Value::of(std::int64_t{0});
        fail(std::string("object of type ") + kindName(v.kind) + " has no length", line);
    }
    if (name == "tojson") {
        const Value* indent = arg(0, "indent");
        int n = indent && !indent->isNone() ? static_cast<int>(toInt(*indent, line, "indent")) : -1;
        return Value::of(toJsonText(v, n));
    }
    if (name == "trim") return Value::of(strip(toDisplayString(v), arg(0, "chars"), true, true));
    if (name == "string") return Value::of(toDisplayString(v));
    if (name == "safe" || name == "e" || name == "escape" || name == "forceescape") {
        if (name == "safe") return v;
        std::string out;
        for (char c : toDisplayString(v)) {
            switch (c) {
                case '&':
                    out += "&amp;";
                    break;
                case '<':
                    out += "&lt;";
                    break;
                case '>':
                    out += "&gt;";
                    break;
                case '"':
                    out += "&#34;";
                    break;
                case '\'':
                    out += "&#39;";
                    break;
                default:
                    out.push_back(c);
            }
        }
        return Value::of(std::move(out));
    }
    if (name == "upper") return Value::of(mapCase(toDisplayString(v), 1));
    if (name == "lower") return Value::of(mapCase(toDisplayString(v), 0));
    if (name == "title") return Value::of(titleCase(toDisplayString(v), false));
    if (name == "capitalize") return Value::of(titleCase(toDisplayString(v), true));
    if (name == "replace") {
        const Value* from = arg(0, "old");
        const Value* to = arg(1, "new");
        const Value* count = arg(2, "count");
        if (!from || !to) fail("replace needs two arguments", line);
        return Value::of(replaceString(toDisplayString(v), toDisplayString(*from), toDisplayString(*to),
                                       count ? toInt(*count, line, "count") : -1, line));
    }
    if (name == "default" || name == "d") {
        const Value* fallback = arg(0, "default_value");
        const Value* boolean = arg(1, "boolean");
        bool useFallback = v.isUndefined() || (boolean && boolean->truthy() && !v.truthy());
        if (useFallback) return fallback ? *fallback : Value::of(std::string());
        return v;
    }
    if (name == "first" || name == "last") {
        Array items = iterate(v, line);
        if (items.empty()) return Value();
        return name == "first" ? items.front() : items.back();
    }
    if (name == "list") return Value::of(iterate(v, line));
    if (name == "reverse") {
        if (v.isString()) {
            auto cps = codePoints(v.string);
            std::reverse(cps.begin(), cps.end());
            return Value::of(fromCodePoints(cps, 0, cps.size()));
        }
        Array items = iterate(v, line);
        std::reverse(items.begin(), items.end());
        return Value::of(std::move(items));
    }
    if (name == "int") {
        if (v.kind == Value::Kind::integer) return v;
        if (v.kind == Value::Kind::floating) return Value::of(static_cast<std::int64_t>(v.floating));
        if (v.kind == Value::Kind::boolean) return Value::of(static_cast<std::int64_t>(v.boolean));
        if (v.isString()) {
            try {
                std::size_t used = 0;
                auto n = std::stoll(v.string, &used);
                if (used == v.string.size()) return Value::of(static_cast<std::int64_t>(n));
                return Value::of(static_cast<std::int64_t>(std::stod(v.string)));
            } catch (const std::exception&) {
            }
        }
        const Value* fallback = arg(0, "default");
        return fallback ? *fallback : Value::of(std::int64_t{0});
    }
    if (name == "float") {
        if (v.isNumber() || v.kind == Value::Kind::boolean) return Value::of(v.asDouble());
        if (v.isString()) {
            try {
                return Value::of(std::stod(v.string));
            } catch (const std::exception&) {
            }
        }
        const Value* fallback = arg(0, "default");
        return fallback ? *fallback : Value::of(0.0);
    }
    if (name == "abs") {
        if (v.kind == Value::Kind::integer) return Value::of(v.integer < 0 ? -v.integer : v.integer);
        if (v.kind == Value::Kind::floating) return Value::of(std::fabs(v.floating));
        fail("abs needs a number", line);
    }
    if (name == "round") {
        const Value* precision = arg(0, "precision");
        double p = std::pow(10.0, precision ? static_cast<double>(toInt(*precision, line, "precision")) : 0.0);
        return Value::of(std::round(v.asDouble() * p) / p);
    }
    if (name == "join") {
        const Value* sep = arg(0, "d");
        const Value* attribute = arg(1, "attribute");
        std::string s = sep ? toDisplayString(*sep) : "";
        std::string out;
        bool first = true;
        for (const auto& e : iterate(v, line)) {
            if (!first) out += s;
            first = false;
            out += toDisplayString(attribute ? attributePath(e, toDisplayString(*attribute)) : e);
            checkTextSize(out.size(), line);
        }
        return Value::of(std::move(out));
    }
    if (name == "items") {
        if (v.isUndefined()) return Value::of(Array{});
        if (!v.isObject()) fail("items needs a mapping", line);
        Array out;
        for (const auto& [k, e] : v.object->items) out.push_back(Value::of(Array{Value::of(k), e}));
        return Value::of(std::move(out));
    }
    if (name == "map") {
        Array out;
        const Value* attribute = args.get(static_cast<std::size_t>(-1), "attribute");
        const Value* fallback = args.get(static_cast<std::size_t>(-1), "default");
        for (const auto& e : iterate(v, line)) {
            if (attribute) {
                Value r = attributePath(e, toDisplayString(*attribute));
                out.push_back(r.isUndefined() && fallback ? *fallback : r);
            } else {
                if (args.positional.empty() || !args.positional[0].isString())
                    fail("map needs a filter name or attribute=", line);
                Arguments rest;
                rest.positional.assign(args.positional.begin() + 1, args.positional.end());
                out.push_back(applyFilter(args.positional[0].string, e, rest, line, context));
            }
        }
        return Value::of(std::move(out));
    }
    if (name == "selectattr" || name == "rejectattr") {
        if (args.positional.empty()) fail(name + " needs an attribute", line);
        std::string attribute = toDisplayString(args.positional[0]);
        bool keep = name == "selectattr";
        Array out;
        for (const auto& e : iterate(v, line)) {
            if (filterTest(attributePath(e, attribute), args, 1, line) == keep) out.push_back(e);
        }
        return Value::of(std::move(out));
    }
    if (name == "select" || name == "reject") {
        bool keep = name == "select";
        Array out;
        for (const auto& e : iterate(v, line)) {
            if (filterTest(e, args, 0, line) == keep) out.push_back(e);
        }
        return Value::of(std::move(out));
    }
    if (name == "unique") {
        Array out;
        for (const auto& e : iterate(v, line)) {
            bool seen = false;
            for (const auto& o : out) seen = seen || valuesEqual(o, e);
            if (!seen) out.push_back(e);
        }
        return Value::of(std::move(out));
    }
    if (name == "sort") {
        Array items = iterate(v, line);
        const Value* reverse = args.get(0, "reverse");
        const Value* attribute = args.get(2, "attribute");
        auto key = [&](const Value& e) { return attribute ? attributePath(e, toDisplayString(*attribute)) : e; };
        std::stable_sort(items.begin(), items.end(),
                         [&](const Value& a, const Value& b) { return compareValues(key(a), key(b), line) < 0; });
        if (reverse && reverse->truthy()) std::reverse(items.begin(), items.end());
        return Value::of(std::move(items));
    }
    if (name == "min" || name == "max" || name == "sum") {
        Array items = iterate(v, line);
        if (name == "sum") {
            Value total = Value::of(std::int64_t{0});
            for (const auto& e : items) total = arithmetic("+", total, e, line);
            return total;
        }
        if (items.empty()) return Value();
        Value best = items[0];
        for (const auto& e : items) {
            int c = compareValues(e, best, line);
            if (name == "min" ? c < 0 : c > 0) best = e;
        }
        return best;
    }
    if (name == "indent") {
        const Value* width = arg(0, "width");
        const Value* first = arg(1, "first");
        const Value* blank = arg(2, "blank");
        std::string pad;
        if (width && width->isString()) {
            pad = width->string;
        } else {
            // As in Python, a negative width repeats the space no times.
            const std::int64_t n = std::max<std::int64_t>(width ? toInt(*width, line, "width") : 4, 0);
            checkTextSize(static_cast<std::uint64_t>(n), line);
            pad.assign(static_cast<std::size_t>(n), ' ');
        }
        std::string s = toDisplayString(v);
        std::string out;
        std::size_t start = 0;
        bool firstLine = true;
        while (start <= s.size()) {
            std::size_t nl = s.find('\n', start);
            std::string lineText = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
            bool indentIt =
                (!firstLine || (first && first->truthy())) && (!lineText.empty() || (blank && blank->truthy()));
            if (indentIt) out += pad;
            out += lineText;
            checkTextSize(out.size(), line);
            if (nl == std::string::npos) break;
            out += "\n";
            start = nl + 1;
            firstLine = false;
        }
        return Value::of(std::move(out));
    }
    if (name == "format") {
        // "%s and %d"|format(a, b): printf-style, as the % operator on strings.
        Value values = args.positional.size() == 1 ? args.positional[0] : Value::of(Array(args.positional));
        return arithmetic("%", Value::of(toDisplayString(v)), values, line);
    }
    if (name == "wordcount") {
        return Value::of(static_cast<std::int64_t>(splitString(toDisplayString(v), nullptr, -1, line).array->size()));
    }
    if (name == "dictsort") {
        if (!v.isObject()) fail("dictsort needs a mapping", line);
        Array out;
        for (const auto& [k, e] : v.object->items) out.push_back(Value::of(Array{Value::of(k), e}));
        std::stable_sort(out.begin(), out.end(),
                         [&](const Value& a, const Value& b) { return (*a.array)[0].string < (*b.array)[0].string; });
        return Value::of(std::move(out));
    }
    fail("unknown filter '" + name + "'", line);
}

}  // namespace

Value FilterExpr::eval(Context& context) const {
    Value v = value->eval(context);
    return applyFilter(name, v, evalArgs(args, context), line, context);
}

// ---------------------------------------------------------------------------------------------------------
// Statements

void OutputStmt::render(Context& context, std::string& out) const { out += toDisplayString(expr->eval(context)); }

void renderBody(const Body& body, Context& context, std::string& out) {
    for (const auto& stmt : body) {
        stmt->render(context, out);
        checkTextSize(out.size(), stmt->line);
    }
}

void IfStmt::render(Context& context, std::string& out) const {
    for (const auto& [condition, body] : branches) {
        if (!condition || condition->eval(context).truthy()) {
            renderBody(body, context, out);
            return;
        }
    }
}

namespace {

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

void ForStmt::render(Context& context, std::string& out) const {
    Value source = iterable->eval(context);
    if (source.isNone()) fail("cannot iterate over none", line);
    Array all = iterate(source, line);
    Array items;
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
    if (items.empty()) {
        renderBody(elseBody, context, out);
        return;
    }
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
        loop->set("cycle", Value::of(Function([i](const Arguments& a) {
                      if (a.positional.empty()) return Value();
                      return a.positional[static_cast<std::size_t>(i) % a.positional.size()];
                  })));
        context.assign("loop", Value::of(loop));
        bindTarget(context, target, items[static_cast<std::size_t>(i)], line);
        try {
            renderBody(body, context, out);
        } catch (const LoopSignal& signal) {
            if (signal.isBreak) break;
        }
        loop = std::make_shared<Object>();  // a kept reference to loop keeps its own state
    }
    context.pop();
}

void LoopControlStmt::render(Context&, std::string&) const { throw LoopSignal{isBreak}; }

void SetStmt::render(Context& context, std::string& out) const {
    (void)out;
    Value v;
    if (value) {
        v = value->eval(context);
    } else {
        std::string captured;
        renderBody(body, context, captured);
        v = Value::of(std::move(captured));
    }
    if (!target.attribute.empty()) {
        Value ns = context.lookup(target.names[0]);
        if (!ns.isObject() || !ns.object->isNamespace) {
            fail("cannot assign attribute '" + target.attribute + "' of '" + target.names[0] + "': not a namespace",
                 line);
        }
        ns.object->set(target.attribute, std::move(v));
        return;
    }
    bindTarget(context, target, v, line);
}

namespace {

Value makeMacro(const MacroStmt* macro, Context& context) {
    Context* ctx = &context;
    return Value::of(Function([macro, ctx](const Arguments& args) {
        Value caller = ctx->lookup("caller");  // set by an enclosing call block
        ctx->step(macro->line);
        ctx->enterCall(macro->line);
        ctx->push(true);
        std::string out;
        try {
            for (std::size_t i = 0; i < macro->params.size(); ++i) {
                const auto& p = macro->params[i];
                const Value* given = args.get(i, p.name);
                ctx->assign(p.name, given ? *given : p.defaultValue ? p.defaultValue->eval(*ctx) : Value());
            }
            if (!caller.isUndefined()) ctx->assign("caller", caller);
            renderBody(macro->body, *ctx, out);
        } catch (...) {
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

void MacroStmt::render(Context& context, std::string&) const { context.assign(name, makeMacro(this, context)); }

void CallBlockStmt::render(Context& context, std::string& out) const {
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
            renderBody(self->body, *ctx, captured);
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
}

void FilterBlockStmt::render(Context& context, std::string& out) const {
    std::string captured;
    renderBody(body, context, captured);
    out += toDisplayString(
        applyFilter(filter->name, Value::of(std::move(captured)), evalArgs(filter->args, context), line, context));
}

void BlockStmt::render(Context& context, std::string& out) const { renderBody(body, context, out); }

void ExprStmt::render(Context& context, std::string&) const { expr->eval(context); }

void renderProgram(const Program& program, Context& context, std::string& out) {
    try {
        renderBody(program.body, context, out);
    } catch (const LoopSignal&) {
        throw TemplateError("'break' or 'continue' outside a loop", 0);
    }
}

}  // namespace brevon::jinja
