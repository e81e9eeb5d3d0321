/*
 * Converts between untyped Json trees and typed values, and compares, prints and hashes the typed
 * ones. There are two recursive readers: decode, behind fromJson, throws on a kind it cannot
 * represent and names the place, while from turns such a value into text. anyValue leads back to
 * Json; toJson and the printing of simple values build on it. Equality and hashing are separate
 * walks that have to agree, so a change in what counts as equal needs a matching change in
 * hashInto.
 */
#include "model-runtime/tools/json_value.h"

#include <bit>
#include <cmath>
#include <limits>
#include <ostream>

#include "model-runtime/tools/internal/json_support.h"

namespace brevon::tools {

namespace {

// Unsigned, so that comparing it with a std::uint64_t involves no sign conversion.
constexpr auto kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// The description of a value of no JSONValue kind.
std::string describeOther(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Depth-first, with `path` as one shared buffer: each level appends its step, recurses, then cuts
// back to its own length. In {"a":[{"b":x}]} it grows from a to a[0] to a[0].b, which is the place
// the error names if x cannot be decoded. At the root it is empty and the message leaves it out.
JSONValue decode(const Json& json, std::string& path) {
    switch (json.type()) {
        case Json::value_t::null:
            return nullptr;
        case Json::value_t::boolean:
            return json.get<bool>();
        case Json::value_t::number_integer:
            return json.get<std::int64_t>();
        // Small non-negative integers can be stored as unsigned too, so the range decides: 5 and
        // 9223372036854775807 become `int_`, 9223372036854775808 becomes `double_`. Beyond the
        // signed range the double may be a rounded value.
        case Json::value_t::number_unsigned: {
            const auto value = json.get<std::uint64_t>();
            if (value <= kInt64Max) return static_cast<std::int64_t>(value);
            return static_cast<double>(value);
        }
        case Json::value_t::number_float:
            return json.get<double>();
        case Json::value_t::string:
            return json.get<std::string>();
        case Json::value_t::array: {
            JSONArray elements;
            elements.reserve(json.size());
            const auto length = path.size();
            for (std::size_t i = 0; i < json.size(); ++i) {
                path += "[" + std::to_string(i) + "]";
                elements.push_back(decode(json[i], path));
                path.resize(length);
            }
            return elements;
        }
        case Json::value_t::object: {
            JSONObject members;
            const auto length = path.size();
            for (auto it = json.begin(); it != json.end(); ++it) {
                path += (path.empty() ? "" : ".") + it.key();
                members.set(it.key(), decode(it.value(), path));
                path.resize(length);
            }
            return members;
        }
        default:
            throw brevon::json::DecodeError(path.empty() ? "Cannot decode JSON value"
                                                         : "Cannot decode JSON value (at '" + path + "')");
    }
}

// Containers are walked here instead of being converted whole, so a non-finite number nested at
// any depth still reaches the `double_` case and prints as a word.
void printTo(std::ostream& out, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::double_: {
            const double number = *value.as<double>();
            if (std::isfinite(number)) {
                out << Json(number).dump();
            } else {
                out << (std::isnan(number) ? "nan" : number > 0 ? "inf" : "-inf");
            }
            return;
        }
        case JSONValue::Kind::array: {
            out << '[';
            bool first = true;
            for (const auto& element : *value.as<JSONArray>()) {
                if (!first) out << ',';
                first = false;
                printTo(out, element);
            }
            out << ']';
            return;
        }
        case JSONValue::Kind::object: {
            out << '{';
            bool first = true;
            for (const auto& [key, member] : *value.as<JSONObject>()) {
                if (!first) out << ',';
                first = false;
                // Dumping the key as a Json string adds quotes and escapes; invalid UTF-8 in it is
                // replaced instead of throwing.
                out << Json(key).dump(-1, ' ', false, Json::error_handler_t::replace) << ':';
                printTo(out, member);
            }
            out << '}';
            return;
        }
        default:
            out << internal::writeCompact(value.anyValue());
            return;
    }
}

// NaNs keep their own bits, which does not break agreement with ==, because a NaN is equal to
// nothing, itself included.
std::uint64_t doubleBits(double value) {
    if (value == 0.0) value = 0.0;  // -0.0 hashes as 0.0
    return std::bit_cast<std::uint64_t>(value);
}

}  // namespace

// Going through set keeps the keys unique: a=1, b=2, a=3 ends as a=3, b=2, with a still first.
JSONObject::JSONObject(std::initializer_list<Entry> entries) {
    for (const auto& [key, value] : entries) set(key, value);
}

// A linear scan. The pointer refers into the entry vector, so a later set that appends may
// reallocate and leave it dangling.
const JSONValue* JSONObject::find(std::string_view key) const {
    for (const auto& entry : entries_) {
        if (entry.first == key) return &entry.second;
    }
    return nullptr;
}

void JSONObject::set(std::string key, JSONValue value) {
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second = std::move(value);
            return;
        }
    }
    entries_.emplace_back(std::move(key), std::move(value));
}

// One direction is enough: keys are unique and the sizes match, so once each key of `a` is found
// in `b`, `b` has no room for an extra one.
bool operator==(const JSONObject& a, const JSONObject& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a) {
        const JSONValue* other = b.find(key);
        if (other == nullptr || !(*other == value)) return false;
    }
    return true;
}

JSONValue JSONValue::from(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return nullptr;
        case Json::value_t::boolean:
            return value.get<bool>();
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        case Json::value_t::number_unsigned:
            // Untyped integers are signed 64-bit; a wider unsigned number is a value of another kind.
            if (value.get<std::uint64_t>() <= kInt64Max) return value.get<std::int64_t>();
            // Differs from decode, which rounds to a double: here 9223372036854775808 becomes the
            // string of its digits, so no precision is lost.
            return describeOther(value);
        case Json::value_t::number_float:
            return value.get<double>();
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::array: {
            JSONArray elements;
            elements.reserve(value.size());
            for (const auto& element : value) elements.push_back(from(element));
            return elements;
        }
        case Json::value_t::object: {
            JSONObject members;
            for (auto it = value.begin(); it != value.end(); ++it) members.set(it.key(), from(it.value()));
            return members;
        }
        default:
            return describeOther(value);
    }
}

// The results of as are dereferenced unchecked because kind() has just selected the case. That
// holds only while Kind lists its cases in the order of the Storage alternatives, since kind() is
// a cast of the variant index.
Json JSONValue::anyValue() const {
    switch (kind()) {
        case Kind::bool_:
            return *as<bool>();
        case Kind::int_:
            return *as<std::int64_t>();
        case Kind::double_:
            return *as<double>();
        case Kind::string:
            return *as<std::string>();
        case Kind::array: {
            Json elements = Json::array();
            for (const auto& element : *as<JSONArray>()) elements.push_back(element.anyValue());
            return elements;
        }
        case Kind::object: {
            Json members = Json::object();
            for (const auto& [key, member] : *as<JSONObject>()) members[key] = member.anyValue();
            return members;
        }
        case Kind::null:
            break;
    }
    return nullptr;
}

JSONValue JSONValue::fromJson(const Json& json) {
    std::string path;
    return decode(json, path);
}

Json JSONValue::toJson() const {
    Json json = anyValue();
    // Checked on the finished tree, so the one call covers nested numbers as well.
    internal::requireFinite(json);
    return json;
}

// Recurses by example: {"n":[1,"x"]} gives an object whose property n is an array with integer
// items; "x" is not looked at.
Json JSONValue::asSchema() const {
    switch (kind()) {
        case Kind::bool_:
            return {{"type", "boolean"}};
        case Kind::int_:
            return {{"type", "integer"}};
        case Kind::double_:
            return {{"type", "number"}};
        case Kind::string:
            return {{"type", "string"}};
        case Kind::null:
            return {{"type", "null"}};
        case Kind::array: {
            Json schema = {{"type", "array"}};
            const auto& elements = *as<JSONArray>();
            // An empty array offers no example, so "items" is left out and the schema accepts any
            // element.
            if (!elements.empty()) schema["items"] = elements.front().asSchema();
            return schema;
        }
        case Kind::object: {
            Json properties = Json::object();
            for (const auto& [key, member] : *as<JSONObject>()) properties[key] = member.asSchema();
            return {{"type", "object"}, {"properties", std::move(properties)}};
        }
    }
    return Json::object();
}

// The variant compares the held alternative before the payload, so the integer 1 and the double
// 1.0 differ.
bool operator==(const JSONValue& a, const JSONValue& b) { return a.storage_ == b.storage_; }

std::size_t JSONValue::hashValue() const {
    internal::Hasher hasher;
    internal::hashInto(hasher, *this);
    return static_cast<std::size_t>(hasher.finalize());
}

std::ostream& operator<<(std::ostream& out, const JSONValue& value) {
    printTo(out, value);
    return out;
}

// This and from_json are the hooks the JSON library finds by argument-dependent lookup, so their
// names and signatures must stay.
void to_json(Json& json, const JSONValue& value) { json = value.toJson(); }

void from_json(const Json& json, JSONValue& value) { value = JSONValue::fromJson(json); }

namespace internal {

namespace {

// Each step can be undone on 64 bits (a shifted exclusive-or, or a product with an odd constant),
// so two different inputs never give the same output.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace

void Hasher::feed(std::uint64_t word) { state_ = mix(state_ ^ (word + 0x9E3779B97F4A7C15ull)) + 0x632BE59BD9B4E019ull; }

// std::hash promises equal results only within one run of the program, so hashes that include text
// must not be stored or compared between processes.
void Hasher::feed(std::string_view text) {
    feed(static_cast<std::uint64_t>(text.size()));
    feed(static_cast<std::uint64_t>(std::hash<std::string_view>{}(text)));
}

std::uint64_t Hasher::finalize() const { return mix(state_ ^ 0xA0761D6478BD642Full); }

// Each kind starts with its own number, so values with similar payloads, such as false and the
// integer 0, feed different words.
void hashInto(Hasher& hasher, const JSONValue& value) {
    switch (value.kind()) {
        case JSONValue::Kind::null:
            hasher.feed(0);
            return;
        case JSONValue::Kind::bool_:
            hasher.feed(1);
            hasher.feed(*value.as<bool>() ? 1 : 0);
            return;
        case JSONValue::Kind::int_:
            hasher.feed(2);
            hasher.feed(static_cast<std::uint64_t>(*value.as<std::int64_t>()));
            return;
        case JSONValue::Kind::double_:
            hasher.feed(3);
            hasher.feed(doubleBits(*value.as<double>()));
            return;
        case JSONValue::Kind::string:
            hasher.feed(4);
            hasher.feed(std::string_view(*value.as<std::string>()));
            return;
        case JSONValue::Kind::array: {
            const auto& elements = *value.as<JSONArray>();
            hasher.feed(5);
            // The length marks where an array ends. Without it [[1],2] and [[1,2]] would feed the
            // same sequence of words.
            hasher.feed(static_cast<std::uint64_t>(elements.size()));
            for (const auto& element : elements) hashInto(hasher, element);
            return;
        }
        case JSONValue::Kind::object:
            hasher.feed(6);
            hashInto(hasher, *value.as<JSONObject>());
            return;
    }
}

void hashInto(Hasher& hasher, const JSONObject& object) {
    std::uint64_t combined = 0;
    for (const auto& [key, member] : object) {
        // Each entry starts from the same incoming state, so its word does not depend on its
        // position, and exclusive-or ignores order. Key and member go into one copy, which ties
        // them together: swapping the values of two keys changes both words.
        Hasher entry = hasher;
        entry.feed(std::string_view(key));
        hashInto(entry, member);
        combined ^= entry.finalize();
    }
    hasher.feed(combined);
}

}  // namespace internal

}  // namespace brevon::tools
