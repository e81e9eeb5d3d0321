/*
 * Builds the engine's runtime values from JSON or C++ data, then judges, compares and prints them.
 * Arrays, objects and functions sit behind shared pointers, so identity can be told apart from
 * equal content. Printing has two separate paths: display text in Python style, where nested
 * strings are quoted, and JSON text with optional indentation; both write floats through the same
 * formatter. Conversion, comparison and printing recurse into containers and end because values
 * hold no cycles, a rule kept by checking with holds before a container takes in a value.
 */
#include "support/jinja/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace brevon::jinja {

// Scans in insertion order, so cost grows with the number of entries. The result points into
// items: an append through set may move the entries and leave it dangling.
const Value* Object::find(std::string_view key) const {
    for (const auto& [k, v] : items) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Overwriting keeps the key's original position, and a new key goes last. This keeps keys unique,
// which find and valuesEqual depend on.
void Object::set(std::string key, Value value) {
    for (auto& [k, v] : items) {
        if (k == key) {
            v = std::move(value);
            return;
        }
    }
    items.emplace_back(std::move(key), std::move(value));
}

// A positional argument at the index wins over a named one. A null result means neither was given,
// which differs from an argument whose value is none.
const Value* Arguments::get(std::size_t index, std::string_view name) const {
    if (index < positional.size()) return &positional[index];
    for (const auto& [k, v] : named) {
        if (k == name) return &v;
    }
    return nullptr;
}

Value Value::none() {
    Value v;
    v.kind = Kind::none;
    return v;
}

Value Value::of(bool b) {
    Value v;
    v.kind = Kind::boolean;
    v.boolean = b;
    return v;
}

Value Value::of(std::int64_t i) {
    Value v;
    v.kind = Kind::integer;
    v.integer = i;
    return v;
}

Value Value::of(double d) {
    Value v;
    v.kind = Kind::floating;
    v.floating = d;
    return v;
}

Value Value::of(std::string s) {
    Value v;
    v.kind = Kind::string;
    v.string = std::move(s);
    return v;
}

// Moves the elements into a new shared array; its address is the identity that holds and the
// sameas test compare.
Value Value::of(Array a) {
    Value v;
    v.kind = Kind::array;
    v.array = std::make_shared<Array>(std::move(a));
    return v;
}

// Takes over the given pointer without copying, so a caller that keeps its own copy still shares
// the object. It must not be null, since truthy and the printers dereference it unchecked.
Value Value::of(std::shared_ptr<Object> o) {
    Value v;
    v.kind = Kind::object;
    v.object = std::move(o);
    return v;
}

Value Value::of(Function f) {
    Value v;
    v.kind = Kind::function;
    v.function = std::make_shared<const Function>(std::move(f));
    return v;
}

// Converts depth first, keeping the order of object members.
Value Value::fromJson(const nlohmann::ordered_json& json) {
    switch (json.type()) {
        case nlohmann::ordered_json::value_t::null:
            return none();
        case nlohmann::ordered_json::value_t::boolean:
            return of(json.get<bool>());
        case nlohmann::ordered_json::value_t::number_integer:
            return of(json.get<std::int64_t>());
        case nlohmann::ordered_json::value_t::number_unsigned: {
            auto u = json.get<std::uint64_t>();
            // Integers here are signed 64-bit, so larger unsigned numbers become floats and may
            // lose digits: 9223372036854775808 prints as 9.223372036854776e+18 instead of wrapping
            // to a negative number.
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                return of(static_cast<double>(u));
            }
            return of(static_cast<std::int64_t>(u));
        }
        case nlohmann::ordered_json::value_t::number_float:
            return of(json.get<double>());
        case nlohmann::ordered_json::value_t::string:
            return of(json.get<std::string>());
        case nlohmann::ordered_json::value_t::array: {
            Array a;
            a.reserve(json.size());
            for (const auto& e : json) a.push_back(fromJson(e));
            return of(std::move(a));
        }
        case nlohmann::ordered_json::value_t::object: {
            auto o = std::make_shared<Object>();
            o->items.reserve(json.size());
            // Appends directly instead of calling set: keys of a parsed object are already unique,
            // and set would scan all earlier entries for each one.
            for (const auto& [k, e] : json.items()) o->items.emplace_back(k, fromJson(e));
            return of(std::move(o));
        }
        // Binary and discarded JSON values have no counterpart and become a default Value.
        default:
            return Value();
    }
}

// Follows Python's rules: zero, empty text and empty containers are false, so the string "0" and a
// list holding one none are true.
bool Value::truthy() const {
    switch (kind) {
        case Kind::undefined:
        case Kind::none:
            return false;
        case Kind::boolean:
            return boolean;
        case Kind::integer:
            return integer != 0;
        case Kind::floating:
            // NaN differs from 0 and so counts as true; negative zero counts as false.
            return floating != 0;
        case Kind::string:
            return !string.empty();
        case Kind::array:
            return !array->empty();
        case Kind::object:
            return !object->items.empty();
        case Kind::function:
            return true;
    }
    return false;
}

// Kinds that are not numeric give 0, so a caller has to check the kind first to tell them from a
// real zero. Integers beyond 2^53 may be rounded.
double Value::asDouble() const {
    switch (kind) {
        case Kind::boolean:
            return boolean ? 1 : 0;
        case Kind::integer:
            return static_cast<double>(integer);
        case Kind::floating:
            return floating;
        default:
            return 0;
    }
}

nlohmann::ordered_json Value::toJson() const {
    switch (kind) {
        case Kind::boolean:
            return boolean;
        case Kind::integer:
            return integer;
        case Kind::floating:
            return floating;
        case Kind::string:
            return string;
        case Kind::array: {
            auto out = nlohmann::ordered_json::array();
            for (const auto& e : *array) out.push_back(e.toJson());
            return out;
        }
        case Kind::object: {
            auto out = nlohmann::ordered_json::object();
            for (const auto& [k, v] : object->items) out[k] = v.toJson();
            return out;
        }
        // Undefined, none and functions all become null, so a round trip through fromJson turns
        // them into none.
        default:
            return nullptr;
    }
}

// Prints the fewest digits that read back as the same double, laid out as Python does, with ".0"
// on whole numbers so that they still look like floats.
std::string formatDouble(double d) {
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    char buffer[64];
    // Without a precision, to_chars gives the shortest exact round trip. The longest such text has
    // about 24 characters, so the buffer suffices and the error code needs no check.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
    std::string sci(buffer, result.ptr);
    // sci is [-]D[.DDD]e[+-]XX: split into digits and exponent, then print as a shortest repr does.
    bool negative = sci[0] == '-';
    if (negative) sci.erase(0, 1);
    auto e = sci.find('e');
    std::string mantissa = sci.substr(0, e);
    // The text after 'e' carries a sign and at least two digits, which stoi accepts: "+03" gives 3
    // and "-05" gives -5.
    int exponent = std::stoi(sci.substr(e + 1));
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') digits.push_back(c);
    }
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    std::string out = negative ? "-" : "";
    // Plain notation covers exponents -4 to 15: 0.0001 stays as it is, while 0.00001 becomes 1e-05
    // and 10000000000000000.0 becomes 1e+16.
    if (exponent >= -4 && exponent < 16) {
        if (exponent < 0) {
            // For 0.05 the digits are "5" and the exponent is -2, so one zero goes between the
            // point and the digits.
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
            // For 1500 the digits are "15" and the exponent is 3: four places are needed, so two
            // zeros are added, giving 1500.0.
            out += digits + std::string(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0') + ".0";
        } else {
            // For 12.5 the digits are "125" and the exponent is 1, so the point goes after the
            // second digit.
            out += digits.substr(0, static_cast<std::size_t>(exponent) + 1) + "." +
                   digits.substr(static_cast<std::size_t>(exponent) + 1);
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp[16];
    // The sign is written separately and the magnitude padded to two digits, giving e-05 or e+16;
    // three-digit exponents print in full.
    std::snprintf(exp, sizeof exp, "e%c%02d", exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    return out + exp;
}

namespace {

void appendJsonString(std::string& out, const std::string& s) {
    out.push_back('"');
    // Reading bytes as unsigned matters: as negative chars, the bytes of UTF-8 sequences would
    // pass the test for control characters below. They are copied through unchanged instead.
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

// A negative indent writes everything on one line with ", " between elements. Zero or more puts
// each element on its own line, indented by indent times its depth; zero therefore gives line
// breaks without spaces.
void appendJson(std::string& out, const Value& v, int indent, int depth) {
    auto newline = [&](int level) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    switch (v.kind) {
        case Value::Kind::undefined:
        case Value::Kind::none:
        case Value::Kind::function:
            out += "null";
            return;
        case Value::Kind::boolean:
            out += v.boolean ? "true" : "false";
            return;
        case Value::Kind::integer:
            out += std::to_string(v.integer);
            return;
        case Value::Kind::floating:
            // NaN and the infinities get the names Python's json module uses, though strict JSON
            // has no form for them. They differ from the lower-case names formatDouble gives for
            // display.
            if (std::isnan(v.floating)) {
                out += "NaN";
            } else if (std::isinf(v.floating)) {
                out += v.floating > 0 ? "Infinity" : "-Infinity";
            } else {
                out += formatDouble(v.floating);
            }
            return;
        case Value::Kind::string:
            appendJsonString(out, v.string);
            return;
        case Value::Kind::array: {
            // Returning early keeps an empty list as "[]" even with indentation, where the code
            // below would put a line break between the brackets.
            if (v.array->empty()) {
                out += "[]";
                return;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : *v.array) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                appendJson(out, e, indent, depth + 1);
            }
            // The closing bracket goes back to the container's own depth, one level less than its
            // elements.
            if (indent >= 0) newline(depth);
            out.push_back(']');
            return;
        }
        case Value::Kind::object: {
            if (v.object->items.empty()) {
                out += "{}";
                return;
            }
            out.push_back('{');
            bool first = true;
            for (const auto& [k, e] : v.object->items) {
                if (!first) out += indent >= 0 ? "," : ", ";
                first = false;
                if (indent >= 0) newline(depth + 1);
                appendJsonString(out, k);
                out += ": ";
                appendJson(out, e, indent, depth + 1);
            }
            if (indent >= 0) newline(depth);
            out.push_back('}');
            return;
        }
    }
}

// So it's becomes "it's", while text with both kinds of quote stays in single quotes with the
// inner single ones escaped. Besides the three escapes below, control characters are copied as
// they are.
std::string quote(const std::string& s) {
    // Single quotes unless the text holds one and no double quote.
    char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
    std::string out(1, q);
    for (char c : s) {
        if (c == q || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out.push_back(c);
        }
    }
    out.push_back(q);
    return out;
}

}  // namespace

// Differs from toDisplayString for strings alone. The two call each other, so a top-level a prints
// bare while a list holding it prints ['a'].
std::string toReprString(const Value& v) {
    if (v.kind == Value::Kind::string) return quote(v.string);
    return toDisplayString(v);
}

std::string toDisplayString(const Value& v) {
    switch (v.kind) {
        case Value::Kind::undefined:
            // A missing variable thus prints as nothing, whereas none prints as a word.
            return "";
        case Value::Kind::none:
            return "None";
        case Value::Kind::boolean:
            return v.boolean ? "True" : "False";
        case Value::Kind::integer:
            return std::to_string(v.integer);
        case Value::Kind::floating:
            return formatDouble(v.floating);
        case Value::Kind::string:
            return v.string;
        case Value::Kind::array: {
            std::string out = "[";
            for (std::size_t i = 0; i < v.array->size(); ++i) {
                if (i) out += ", ";
                out += toReprString((*v.array)[i]);
            }
            return out + "]";
        }
        case Value::Kind::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, e] : v.object->items) {
                if (!first) out += ", ";
                first = false;
                out += quote(k) + ": " + toReprString(e);
            }
            return out + "}";
        }
        case Value::Kind::function:
            return "<function>";
    }
    return "";
}

std::string toJsonText(const Value& value, int indent) {
    std::string out;
    appendJson(out, value, indent, 0);
    return out;
}

// Numbers and booleans compare by value across kinds, so true equals 1 and 1 equals 1.0; other
// kinds must match first, so "1" differs from 1 and undefined from none.
bool valuesEqual(const Value& a, const Value& b) {
    auto numeric = [](const Value& v) {
        return v.kind == Value::Kind::integer || v.kind == Value::Kind::floating || v.kind == Value::Kind::boolean;
    };
    if (numeric(a) && numeric(b)) {
        // Doubles are used just when one side is a float. Two integers are compared as integers
        // below, because 2^53 and 2^53 + 1 would round to the same double.
        if (a.kind == Value::Kind::floating || b.kind == Value::Kind::floating) return a.asDouble() == b.asDouble();
        auto ai = a.kind == Value::Kind::boolean ? static_cast<std::int64_t>(a.boolean) : a.integer;
        auto bi = b.kind == Value::Kind::boolean ? static_cast<std::int64_t>(b.boolean) : b.integer;
        return ai == bi;
    }
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Value::Kind::undefined:
        case Value::Kind::none:
            return true;
        case Value::Kind::string:
            return a.string == b.string;
        case Value::Kind::array: {
            if (a.array->size() != b.array->size()) return false;
            for (std::size_t i = 0; i < a.array->size(); ++i) {
                if (!valuesEqual((*a.array)[i], (*b.array)[i])) return false;
            }
            return true;
        }
        case Value::Kind::object: {
            // Equal sizes plus every key of one found in the other proves equal key sets, as keys
            // are unique. Order does not matter: {a: 1, b: 2} equals {b: 2, a: 1}.
            if (a.object->items.size() != b.object->items.size()) return false;
            for (const auto& [k, v] : a.object->items) {
                const Value* other = b.object->find(k);
                if (!other || !valuesEqual(v, *other)) return false;
            }
            return true;
        }
        case Value::Kind::function:
            // Functions are equal just when they share the same stored Function.
            return a.function == b.function;
        default:
            return false;
    }
}

// Tells whether the container is the value itself or nested anywhere inside it, by address rather
// than by equality. Call it before storing the value in the container: for a list about to be
// appended to itself, the first step already answers true.
bool holds(const Value& value, const Value& container) {
    const void* target = container.isArray()    ? static_cast<const void*>(container.array.get())
                         : container.isObject() ? static_cast<const void*>(container.object.get())
                                                : nullptr;
    // Other kinds hold no elements, so storing into them cannot close a cycle.
    if (!target) return false;
    // Values hold no cycles (this check keeps it so), so the walk ends.
    std::vector<const Value*> pending{&value};
    // An explicit stack keeps deep nesting off the call stack. It holds pointers into the live
    // containers, so nothing may change them during the walk. A container reachable by two paths
    // is visited twice.
    while (!pending.empty()) {
        const Value* v = pending.back();
        pending.pop_back();
        if (v->isArray()) {
            if (v->array.get() == target) return true;
            for (const auto& e : *v->array) pending.push_back(&e);
        } else if (v->isObject()) {
            if (v->object.get() == target) return true;
            for (const auto& [k, e] : v->object->items) pending.push_back(&e);
        }
    }
    return false;
}

// Uses template vocabulary where it differs from the enumerators: an array is called "list" and an
// object "mapping". The literals have static lifetime, so callers may keep the pointer.
const char* kindName(Value::Kind kind) {
    switch (kind) {
        case Value::Kind::undefined:
            return "undefined";
        case Value::Kind::none:
            return "none";
        case Value::Kind::boolean:
            return "boolean";
        case Value::Kind::integer:
            return "integer";
        case Value::Kind::floating:
            return "float";
        case Value::Kind::string:
            return "string";
        case Value::Kind::array:
            return "list";
        case Value::Kind::object:
            return "mapping";
        case Value::Kind::function:
            return "function";
    }
    return "value";
}

}  // namespace brevon::jinja
