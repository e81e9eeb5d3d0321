// Template filters (`value|name(args)`): one row per name.
#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_map>

#include "support/jinja/internal/builtins.h"
#include "support/jinja/internal/operations.h"
#include "support/text/case.h"

namespace brevon::jinja::internal {

namespace {

// Everything a filter receives. The name is included so that one function can serve several table
// rows, such as first and last. All members but the line are references, so a FilterCall is valid
// only while applyFilter runs and must not be stored.
struct FilterCall {
    const std::string& name;
    const Value& value;
    const Arguments& args;
    int line;

    // Finds an argument by position or by keyword. The callers treat a null result as "not given"
    // and then use their own default.
    const Value* arg(std::size_t index, std::string_view key) const { return args.get(index, key); }
};

using Filter = Value (*)(const FilterCall&);

// selectattr/rejectattr/select/reject share their test invocation.
bool filterTest(const Value& item, const Arguments& args, std::size_t testIndex, int line) {
    // Without a test name the item's own truthiness decides. For `selectattr('x')` testIndex is 1
    // and there is one positional argument, so this branch is taken.
    if (args.positional.size() <= testIndex) return item.truthy();
    const Value& testName = args.positional[testIndex];
    if (!testName.isString()) fail("test name must be a string", line);
    Arguments rest;
    // Only what follows the test name is passed on. With arguments ('n', name, 3) and testIndex 1,
    // copying starts at index 2 and the test receives just 3.
    rest.positional.assign(args.positional.begin() + static_cast<std::ptrdiff_t>(testIndex) + 1, args.positional.end());
    return runTest(testName.string, item, rest, line);
}

// Strings are measured in code points, not bytes, so a two-byte UTF-8 letter counts as one. An
// undefined value has length 0, while none, numbers and booleans raise an error.
Value length(const FilterCall& c) {
    const Value& v = c.value;
    if (v.isString()) return Value::of(static_cast<std::int64_t>(codePoints(v.string).size()));
    if (v.isArray()) return Value::of(static_cast<std::int64_t>(v.array->size()));
    if (v.isObject()) return Value::of(static_cast<std::int64_t>(v.object->items.size()));
    if (v.isUndefined()) return Value::of(std::int64_t{0});
    fail(std::string("object of type ") + kindName(v.kind) + " has no length", c.line);
}

Value toJson(const FilterCall& c) {
    const Value* indent = c.arg(0, "indent");
    // A missing indent and an explicit none both become -1, so 0 remains a width that a template
    // can ask for.
    int n = indent && !indent->isNone() ? static_cast<int>(toInt(*indent, c.line, "indent")) : -1;
    return Value::of(toJsonText(c.value, n));
}

// Works in a single pass, so the ampersands it inserts are not escaped again. The result is an
// ordinary string without a mark, so a second application does escape them: `<` becomes `&lt;` and
// then `&amp;lt;`. Bytes of multi-byte UTF-8 characters never equal these ASCII characters and
// pass through unchanged.
Value escape(const FilterCall& c) {
    std::string out;
    for (char ch : toDisplayString(c.value)) {
        switch (ch) {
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
                out.push_back(ch);
        }
    }
    return Value::of(std::move(out));
}

// All three texts go through toDisplayString, so numbers can be searched in and replaced too.
// Without a count, -1 is passed as the limit.
Value replace(const FilterCall& c) {
    const Value* from = c.arg(0, "old");
    const Value* to = c.arg(1, "new");
    const Value* count = c.arg(2, "count");
    if (!from || !to) fail("replace needs two arguments", c.line);
    return Value::of(replaceString(toDisplayString(c.value), toDisplayString(*from), toDisplayString(*to),
                                   count ? toInt(*count, c.line, "count") : -1, c.line));
}

Value defaultValue(const FilterCall& c) {
    const Value* fallback = c.arg(0, "default_value");
    const Value* boolean = c.arg(1, "boolean");
    // By default only an undefined value is replaced; one that is defined but falsy is kept. A
    // truthy second argument extends the replacement to falsy values.
    bool useFallback = c.value.isUndefined() || (boolean && boolean->truthy() && !c.value.truthy());
    if (useFallback) return fallback ? *fallback : Value::of(std::string());
    return c.value;
}

// An empty input gives a default-constructed Value, not an error. Any name other than "first"
// selects the last element, which matters when adding an alias to the table.
Value firstOrLast(const FilterCall& c) {
    Array items = iterate(c.value, c.line);
    if (items.empty()) return Value();
    return c.name == "first" ? items.front() : items.back();
}

// Strings are reversed by code point, because reversing bytes would tear multi-byte characters
// apart. Anything else iterable becomes a new array, and the input keeps its order.
Value reverse(const FilterCall& c) {
    if (c.value.isString()) {
        auto cps = codePoints(c.value.string);
        std::reverse(cps.begin(), cps.end());
        return Value::of(fromCodePoints(cps, 0, cps.size()));
    }
    Array items = iterate(c.value, c.line);
    std::reverse(items.begin(), items.end());
    return Value::of(std::move(items));
}

Value toInteger(const FilterCall& c) {
    const Value& v = c.value;
    if (v.kind == Value::Kind::integer) return v;
    // The cast drops the fraction toward zero, so 2.7 gives 2 and -2.7 gives -2.
    if (v.kind == Value::Kind::floating) return Value::of(static_cast<std::int64_t>(v.floating));
    if (v.kind == Value::Kind::boolean) return Value::of(static_cast<std::int64_t>(v.boolean));
    if (v.isString()) {
        try {
            std::size_t used = 0;
            auto n = std::stoll(v.string, &used);
            // stoll stops at the first character it cannot use, so `used` shows whether the whole
            // string was an integer. For "3.7" it is 1 of 3 characters, and the stod path then
            // yields 3.
            if (used == v.string.size()) return Value::of(static_cast<std::int64_t>(n));
            return Value::of(static_cast<std::int64_t>(std::stod(v.string)));
        } catch (const std::exception&) {
        }
    }
    // Reached by kinds without a conversion, such as arrays, and by strings whose parse threw,
    // such as "abc" or digits beyond the 64-bit range. The empty catch is what leads here.
    const Value* fallback = c.arg(0, "default");
    return fallback ? *fallback : Value::of(std::int64_t{0});
}

Value toFloat(const FilterCall& c) {
    const Value& v = c.value;
    if (v.isNumber() || v.kind == Value::Kind::boolean) return Value::of(v.asDouble());
    if (v.isString()) {
        try {
            return Value::of(std::stod(v.string));
        } catch (const std::exception&) {
        }
    }
    const Value* fallback = c.arg(0, "default");
    return fallback ? *fallback : Value::of(0.0);
}

Value absolute(const FilterCall& c) {
    const Value& v = c.value;
    // The lowest 64-bit integer has no positive counterpart, so plain negation could overflow. The
    // subtraction 0 - v goes through integerOp instead, which gets the name and line it needs to
    // report an error.
    if (v.kind == Value::Kind::integer)
        return Value::of(v.integer < 0 ? integerOp('-', 0, v.integer, "abs", c.line) : v.integer);
    if (v.kind == Value::Kind::floating) return Value::of(std::fabs(v.floating));
    fail("abs needs a number", c.line);
}

Value roundNumber(const FilterCall& c) {
    const Value* precision = c.arg(0, "precision");
    // Scales, rounds and scales back: 3.14159 with precision 2 becomes 314.159, then 314, then
    // 3.14. A negative precision rounds left of the decimal point. Halves go away from zero, so
    // 2.5 gives 3, and the result is floating even at precision 0.
    double p = std::pow(10.0, precision ? static_cast<double>(toInt(*precision, c.line, "precision")) : 0.0);
    return Value::of(std::round(c.value.asDouble() * p) / p);
}

Value join(const FilterCall& c) {
    const Value* sep = c.arg(0, "d");
    const Value* attribute = c.arg(1, "attribute");
    std::string s = sep ? toDisplayString(*sep) : "";
    std::string out;
    bool first = true;
    for (const auto& e : iterate(c.value, c.line)) {
        if (!first) out += s;
        first = false;
        out += toDisplayString(attribute ? attributePath(e, toDisplayString(*attribute)) : e);
        // Checked after each element, so an oversized result is noticed while it grows and not
        // only once it is complete.
        checkTextSize(out.size(), c.line);
    }
    return Value::of(std::move(out));
}

Value items(const FilterCall& c) {
    // An undefined value acts as an empty mapping, so a loop over its items simply runs zero
    // times.
    if (c.value.isUndefined()) return Value::of(Array{});
    if (!c.value.isObject()) fail("items needs a mapping", c.line);
    Array out;
    for (const auto& [k, e] : c.value.object->items) out.push_back(Value::of(Array{Value::of(k), e}));
    return Value::of(std::move(out));
}

Value map(const FilterCall& c) {
    Array out;
    // The largest size_t lies beyond any positional argument, so `attribute` and `default` are
    // found by keyword only. Position 0 is reserved for the filter name.
    const Value* attribute = c.args.get(static_cast<std::size_t>(-1), "attribute");
    const Value* fallback = c.args.get(static_cast<std::size_t>(-1), "default");
    for (const auto& e : iterate(c.value, c.line)) {
        if (attribute) {
            Value r = attributePath(e, toDisplayString(*attribute));
            // The fallback replaces only attributes that come out undefined; none and other falsy
            // values are kept.
            out.push_back(r.isUndefined() && fallback ? *fallback : r);
        } else {
            // Checked per element, so an empty input returns an empty array without looking at the
            // filter name.
            if (c.args.positional.empty() || !c.args.positional[0].isString())
                fail("map needs a filter name or attribute=", c.line);
            Arguments rest;
            rest.positional.assign(c.args.positional.begin() + 1, c.args.positional.end());
            // Goes back through applyFilter, so any name in the table works here. `map('replace',
            // 'a', 'b')` runs replace on each element with the arguments 'a' and 'b'.
            out.push_back(applyFilter(c.args.positional[0].string, e, rest, c.line));
        }
    }
    return Value::of(std::move(out));
}

Value selectOrRejectAttr(const FilterCall& c) {
    if (c.args.positional.empty()) fail(c.name + " needs an attribute", c.line);
    std::string attribute = toDisplayString(c.args.positional[0]);
    bool keep = c.name == "selectattr";
    Array out;
    for (const auto& e : iterate(c.value, c.line)) {
        // Comparing the outcome with `keep` serves both names: selectattr keeps the passes,
        // rejectattr the failures. The test sees the attribute, but the whole element is stored.
        // Index 1 is the test name, since index 0 holds the attribute.
        if (filterTest(attributePath(e, attribute), c.args, 1, c.line) == keep) out.push_back(e);
    }
    return Value::of(std::move(out));
}

Value selectOrReject(const FilterCall& c) {
    bool keep = c.name == "select";
    Array out;
    for (const auto& e : iterate(c.value, c.line)) {
        // There is no attribute argument here, so the test name sits at index 0. Without one,
        // select keeps truthy elements and reject falsy ones.
        if (filterTest(e, c.args, 0, c.line) == keep) out.push_back(e);
    }
    return Value::of(std::move(out));
}

// Keeps the first of equal elements and the input order. Each element is compared with those
// already kept, which needs no hash or ordering but takes quadratic time when most are distinct.
Value unique(const FilterCall& c) {
    Array out;
    for (const auto& e : iterate(c.value, c.line)) {
        bool seen = false;
        for (const auto& o : out) seen = seen || valuesEqual(o, e);
        if (!seen) out.push_back(e);
    }
    return Value::of(std::move(out));
}

Value sort(const FilterCall& c) {
    Array items = iterate(c.value, c.line);
    const Value* reverse = c.args.get(0, "reverse");
    // `sort(true)` sets reverse; the attribute is taken from position 2 or by keyword.
    const Value* attribute = c.args.get(2, "attribute");
    // The key is worked out anew in each comparison, so the elements themselves are what gets
    // sorted and returned. Without an attribute, the element is its own key.
    auto key = [&](const Value& e) { return attribute ? attributePath(e, toDisplayString(*attribute)) : e; };
    std::stable_sort(items.begin(), items.end(),
                     [&](const Value& a, const Value& b) { return compareValues(key(a), key(b), c.line) < 0; });
    if (reverse && reverse->truthy()) std::reverse(items.begin(), items.end());
    return Value::of(std::move(items));
}

Value sum(const FilterCall& c) {
    // Starting from integer 0 makes an empty input sum to 0. The elements are added with the
    // template's own `+`, so [1, 2, 3] runs through 1 and 3 to 6.
    Value total = Value::of(std::int64_t{0});
    for (const auto& e : iterate(c.value, c.line)) total = arithmetic("+", total, e, c.line);
    return total;
}

Value minOrMax(const FilterCall& c) {
    Array items = iterate(c.value, c.line);
    if (items.empty()) return Value();
    Value best = items[0];
    for (const auto& e : items) {
        int order = compareValues(e, best, c.line);
        // The strict comparison keeps the earliest of equal elements. Every name other than "min"
        // takes the max side.
        if (c.name == "min" ? order < 0 : order > 0) best = e;
    }
    return best;
}

Value indent(const FilterCall& c) {
    const Value* width = c.arg(0, "width");
    const Value* first = c.arg(1, "first");
    const Value* blank = c.arg(2, "blank");
    std::string pad;
    // A string width is used as the padding itself; otherwise the width counts spaces, 4 by
    // default.
    if (width && width->isString()) {
        pad = width->string;
    } else {
        // As in Python, a negative width repeats the space no times.
        const std::int64_t n = std::max<std::int64_t>(width ? toInt(*width, c.line, "width") : 4, 0);
        // The width comes from the template, so it is checked before the padding is allocated.
        checkTextSize(static_cast<std::uint64_t>(n), c.line);
        pad.assign(static_cast<std::size_t>(n), ' ');
    }
    std::string s = toDisplayString(c.value);
    std::string out;
    std::size_t start = 0;
    bool firstLine = true;
    // `<=` lets the empty piece after a final newline be handled too, and an empty string pass
    // through once. With the defaults, "a\nb" yields "a" unpadded, then a newline and "b" after
    // four spaces.
    while (start <= s.size()) {
        std::size_t nl = s.find('\n', start);
        std::string lineText = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        // Two conditions must hold: the first line needs `first`, and an empty line needs `blank`.
        // An empty first line therefore needs both.
        bool indentIt = (!firstLine || (first && first->truthy())) && (!lineText.empty() || (blank && blank->truthy()));
        if (indentIt) out += pad;
        out += lineText;
        checkTextSize(out.size(), c.line);
        if (nl == std::string::npos) break;
        out += "\n";
        start = nl + 1;
        firstLine = false;
    }
    return Value::of(std::move(out));
}

// "%s and %d"|format(a, b): printf-style, as the % operator on strings.
Value format(const FilterCall& c) {
    // A single argument is passed as it is, just as the right side of `%` would be; none or
    // several are wrapped in an array.
    Value values = c.args.positional.size() == 1 ? c.args.positional[0] : Value::of(Array(c.args.positional));
    return arithmetic("%", Value::of(toDisplayString(c.value)), values, c.line);
}

// Splits with no separator and no limit, and counts the pieces.
Value wordCount(const FilterCall& c) {
    return Value::of(
        static_cast<std::int64_t>(splitString(toDisplayString(c.value), nullptr, -1, c.line).array->size()));
}

Value dictSort(const FilterCall& c) {
    if (!c.value.isObject()) fail("dictsort needs a mapping", c.line);
    Array out;
    for (const auto& [k, e] : c.value.object->items) out.push_back(Value::of(Array{Value::of(k), e}));
    // Orders by key alone; the values are never compared. std::string compares by character code,
    // so "B" comes before "a". Each element was built above as a key and value pair, so index 0
    // exists.
    std::stable_sort(out.begin(), out.end(),
                     [&](const Value& a, const Value& b) { return (*a.array)[0].string < (*b.array)[0].string; });
    return Value::of(std::move(out));
}

// The table is built once, on first use, and C++ makes that initialisation thread-safe. Its keys
// are views, so each must refer to text that lives as long as the program, as string literals do.
const std::unordered_map<std::string_view, Filter>& filters() {
    static const std::unordered_map<std::string_view, Filter> table = {
        {"length", length},
        {"count", length},
        {"tojson", toJson},
        {"trim",
         [](const FilterCall& c) { return Value::of(strip(toDisplayString(c.value), c.arg(0, "chars"), true, true)); }},
        {"string", [](const FilterCall& c) { return Value::of(toDisplayString(c.value)); }},
        {"safe", [](const FilterCall& c) { return c.value; }},
        {"e", escape},
        {"escape", escape},
        {"forceescape", escape},
        {"upper", [](const FilterCall& c) { return Value::of(text::toUpper(toDisplayString(c.value))); }},
        {"lower", [](const FilterCall& c) { return Value::of(text::toLower(toDisplayString(c.value))); }},
        {"title", [](const FilterCall& c) { return Value::of(titleCase(toDisplayString(c.value), false)); }},
        {"capitalize", [](const FilterCall& c) { return Value::of(titleCase(toDisplayString(c.value), true)); }},
        {"replace", replace},
        {"default", defaultValue},
        {"d", defaultValue},
        {"first", firstOrLast},
        {"last", firstOrLast},
        {"list", [](const FilterCall& c) { return Value::of(iterate(c.value, c.line)); }},
        {"reverse", reverse},
        {"int", toInteger},
        {"float", toFloat},
        {"abs", absolute},
        {"round", roundNumber},
        {"join", join},
        {"items", items},
        {"map", map},
        {"selectattr", selectOrRejectAttr},
        {"rejectattr", selectOrRejectAttr},
        {"select", selectOrReject},
        {"reject", selectOrReject},
        {"unique", unique},
        {"sort", sort},
        {"sum", sum},
        {"min", minOrMax},
        {"max", minOrMax},
        {"indent", indent},
        {"format", format},
        {"wordcount", wordCount},
        {"dictsort", dictSort},
    };
    return table;
}

}  // namespace

// Entry point for running a filter by name, also used by `map` for its elements. The FilterCall
// only borrows the arguments and lasts until the filter returns, while the result is returned by
// value. For an unknown name, fail must not return, because the next statement dereferences the
// iterator.
Value applyFilter(const std::string& name, const Value& value, const Arguments& args, int line) {
    const auto& table = filters();
    const auto found = table.find(name);
    if (found == table.end()) fail("unknown filter '" + name + "'", line);
    return found->second(FilterCall{name, value, args, line});
}

}  // namespace brevon::jinja::internal
