#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Runtime values of the template engine: the JSON kinds plus undefined and callables. Lists and maps are
// shared by reference, as in the template language itself (a list's append is seen by every holder).
namespace brevon::jinja {

struct Value;
using Array = std::vector<Value>;

// A map that keeps insertion order (templates print tools and arguments in their given order).
struct Object {
    std::vector<std::pair<std::string, Value>> items;
    bool isNamespace = false;  // created by namespace(): attributes may be assigned

    const Value* find(std::string_view key) const;
    void set(std::string key, Value value);
};

struct Arguments {
    std::vector<Value> positional;
    std::vector<std::pair<std::string, Value>> named;

    // The argument at `index`, or the one named `name`; null when neither is given.
    const Value* get(std::size_t index, std::string_view name) const;
};

using Function = std::function<Value(const Arguments&)>;

struct Value {
    enum class Kind { undefined, none, boolean, integer, floating, string, array, object, function };

    Kind kind = Kind::undefined;
    bool boolean = false;
    std::int64_t integer = 0;
    double floating = 0;
    std::string string;
    std::shared_ptr<Array> array;
    std::shared_ptr<Object> object;
    std::shared_ptr<const Function> function;

    Value() = default;
    static Value none();
    static Value of(bool b);
    static Value of(std::int64_t i);
    static Value of(int i) { return of(static_cast<std::int64_t>(i)); }
    static Value of(double d);
    static Value of(std::string s);
    static Value of(const char* s) { return of(std::string(s)); }
    static Value of(Array a);
    static Value of(std::shared_ptr<Object> o);
    static Value of(Function f);
    static Value fromJson(const nlohmann::ordered_json& json);

    bool isUndefined() const { return kind == Kind::undefined; }
    bool isNone() const { return kind == Kind::none; }
    bool isString() const { return kind == Kind::string; }
    bool isNumber() const { return kind == Kind::integer || kind == Kind::floating; }
    bool isArray() const { return kind == Kind::array; }
    bool isObject() const { return kind == Kind::object; }
    bool isFunction() const { return kind == Kind::function; }

    bool truthy() const;
    double asDouble() const;
    nlohmann::ordered_json toJson() const;
};

// The printed form of a value, as the template language prints it: strings as they are, None, True,
// False, floats in their shortest form with a decimal point, lists and maps in their literal form.
std::string toDisplayString(const Value& value);
// The literal form used inside printed lists and maps ('text' quoted).
std::string toReprString(const Value& value);
// JSON text with ", " and ": " separators (or newlines and `indent` spaces when indent >= 0), non-ASCII
// characters kept, key order kept.
std::string toJsonText(const Value& value, int indent);
// Shortest round-trip form of a double, always with a decimal point or an exponent (1.0, 0.1, 1e-05).
std::string formatDouble(double d);

bool valuesEqual(const Value& a, const Value& b);
// Whether `value` is, or holds at any depth, the list or mapping that `container` refers to: storing it into
// that container would make a value that holds itself, which no printing, serializing or comparing ends.
bool holds(const Value& value, const Value& container);
const char* kindName(Value::Kind kind);

}  // namespace brevon::jinja
