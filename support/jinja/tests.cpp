// Template tests (`value is name(args)`): one row per name.
#include <string_view>
#include <unordered_map>

#include "support/jinja/internal/builtins.h"
#include "support/jinja/internal/operations.h"
#include "support/text/case.h"

namespace brevon::jinja::internal {

namespace {

// Bundles references to runTest's parameters, so it is valid just for the duration of that one
// call and must not be stored by a test.
struct TestCall {
    const std::string& name;
    const Value& value;
    const Arguments& args;
    int line;

    // Looks at positional arguments alone: a test called with its argument given by name still
    // ends in this failure.
    const Value& arg(std::size_t i) const {
        if (i >= args.positional.size()) fail("test '" + name + "' needs an argument", line);
        return args.positional[i];
    }
};

using Test = bool (*)(const TestCall&);

// The remainder takes the sign of the value, so -3 % 2 is -1; comparing with 0 rather than 1 makes
// negative odd numbers count as odd.
bool isOdd(const TestCall& c) { return toInt(c.value, c.line, "odd test value") % 2 != 0; }
bool isEven(const TestCall& c) { return toInt(c.value, c.line, "even test value") % 2 == 0; }

bool isDivisibleBy(const TestCall& c) {
    auto d = toInt(c.arg(0), c.line, "divisor");
    // A zero divisor answers false before the remainder is taken, and then the tested value is not
    // converted either.
    return d != 0 && toInt(c.value, c.line, "value") % d == 0;
}

bool isEqual(const TestCall& c) { return valuesEqual(c.value, c.arg(0)); }
bool isNotEqual(const TestCall& c) { return !valuesEqual(c.value, c.arg(0)); }
// The four ordering tests read just the sign of compareValues, whose call also gets the line.
bool isLess(const TestCall& c) { return compareValues(c.value, c.arg(0), c.line) < 0; }
bool isLessOrEqual(const TestCall& c) { return compareValues(c.value, c.arg(0), c.line) <= 0; }
bool isGreater(const TestCall& c) { return compareValues(c.value, c.arg(0), c.line) > 0; }
bool isGreaterOrEqual(const TestCall& c) { return compareValues(c.value, c.arg(0), c.line) >= 0; }

// Identity for containers, equality for the rest. Two lists built separately with equal elements
// are not the same, since their pointers differ. The kind check comes first because valuesEqual
// treats 1, 1.0 and true as equal, while here they must differ.
bool isSameAs(const TestCall& c) {
    const Value& v = c.value;
    const Value& o = c.arg(0);
    if (v.kind != o.kind) return false;
    if (v.isArray()) return v.array == o.array;
    if (v.isObject()) return v.object == o.object;
    return valuesEqual(v, o);
}

// Built on the first call and shared afterwards. The keys are views of string literals, so they
// outlive the table. Several spellings map to one function, and "in" swaps the roles: the tested
// value is the element and the argument is the container.
const std::unordered_map<std::string_view, Test>& tests() {
    static const std::unordered_map<std::string_view, Test> table = {
        {"defined", [](const TestCall& c) { return !c.value.isUndefined(); }},
        {"undefined", [](const TestCall& c) { return c.value.isUndefined(); }},
        {"none", [](const TestCall& c) { return c.value.isNone(); }},
        {"string", [](const TestCall& c) { return c.value.isString(); }},
        {"number", [](const TestCall& c) { return c.value.isNumber(); }},
        {"integer", [](const TestCall& c) { return c.value.kind == Value::Kind::integer; }},
        {"float", [](const TestCall& c) { return c.value.kind == Value::Kind::floating; }},
        {"boolean", [](const TestCall& c) { return c.value.kind == Value::Kind::boolean; }},
        {"true", [](const TestCall& c) { return c.value.kind == Value::Kind::boolean && c.value.boolean; }},
        {"false", [](const TestCall& c) { return c.value.kind == Value::Kind::boolean && !c.value.boolean; }},
        {"mapping", [](const TestCall& c) { return c.value.isObject(); }},
        {"iterable", [](const TestCall& c) { return c.value.isArray() || c.value.isObject() || c.value.isString(); }},
        {"sequence", [](const TestCall& c) { return c.value.isArray() || c.value.isString() || c.value.isObject(); }},
        {"callable", [](const TestCall& c) { return c.value.isFunction(); }},
        {"odd", isOdd},
        {"even", isEven},
        {"divisibleby", isDivisibleBy},
        {"eq", isEqual},
        {"equalto", isEqual},
        {"==", isEqual},
        {"ne", isNotEqual},
        {"!=", isNotEqual},
        {"lt", isLess},
        {"lessthan", isLess},
        {"<", isLess},
        {"le", isLessOrEqual},
        {"<=", isLessOrEqual},
        {"gt", isGreater},
        {"greaterthan", isGreater},
        {">", isGreater},
        {"ge", isGreaterOrEqual},
        {">=", isGreaterOrEqual},
        {"in", [](const TestCall& c) { return contains(c.arg(0), c.value, c.line); }},
        {"sameas", isSameAs},
        {"lower",
         [](const TestCall& c) { return c.value.isString() && text::toLower(c.value.string) == c.value.string; }},
        {"upper",
         [](const TestCall& c) { return c.value.isString() && text::toUpper(c.value.string) == c.value.string; }},
    };
    return table;
}

}  // namespace

// Looks the name up when the test runs, so an unknown one is reported with the line of its use.
// The temporary TestCall lives until the table's function returns, which is as long as its
// references are needed.
bool runTest(const std::string& name, const Value& value, const Arguments& args, int line) {
    const auto& table = tests();
    const auto found = table.find(name);
    if (found == table.end()) fail("unknown test '" + name + "'", line);
    return found->second(TestCall{name, value, args, line});
}

}  // namespace brevon::jinja::internal
