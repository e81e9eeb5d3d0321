#pragma once

// JSONValue: one JSON value with a distinct case per kind (an integer and a floating-point number never
// compare equal), the typed form of tool-call arguments.
//
// Untyped values, the other side of its conversions, are `Json` values (support/json): the same
// values fill tool schemas, message maps and the arguments that the tool-call parsers produce. Objects keep
// their members in insertion order on both sides, so values reach chat templates and JSON output in the
// order they were written; equality and hashing ignore that order.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "support/json/json.h"

namespace brevon::tools {

using Json = brevon::json::Json;

class JSONValue;
using JSONArray = std::vector<JSONValue>;

// String-keyed members with unique keys, in insertion order.
class JSONObject {
public:
    using Entry = std::pair<std::string, JSONValue>;
    using const_iterator = std::vector<Entry>::const_iterator;

    JSONObject() = default;
    // A repeated key replaces the earlier value in place.
    JSONObject(std::initializer_list<Entry> entries);

    std::size_t size() const;
    bool empty() const;
    const_iterator begin() const;
    const_iterator end() const;

    // The value under `key`, or nullptr.
    const JSONValue* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // Replaces the value under `key` in place, or appends the member.
    void set(std::string key, JSONValue value);

private:
    std::vector<Entry> entries_;
};

class JSONValue {
public:
    // The cases in declaration order; the trailing underscores avoid the C++ keywords.
    enum class Kind { bool_, int_, double_, string, array, object, null };
    using Storage = std::variant<bool, std::int64_t, double, std::string, JSONArray, JSONObject, std::nullptr_t>;

    JSONValue() : storage_(nullptr) {}
    JSONValue(std::nullptr_t) : storage_(nullptr) {}
    JSONValue(bool value) : storage_(value) {}
    // Integers that fit a signed 64-bit integer; a 64-bit unsigned value must be converted by the caller.
    template <std::integral T>
    requires(!std::same_as<T, bool> && (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t))) JSONValue(T value)
        : storage_(static_cast<std::int64_t>(value)) {}
    template <std::floating_point T>
    JSONValue(T value) : storage_(static_cast<double>(value)) {}
    JSONValue(const char* value) : storage_(std::string(value)) {}
    JSONValue(std::string_view value) : storage_(std::string(value)) {}
    JSONValue(std::string value) : storage_(std::move(value)) {}
    JSONValue(JSONArray value) : storage_(std::move(value)) {}
    JSONValue(JSONObject value) : storage_(std::move(value)) {}

    Kind kind() const { return static_cast<Kind>(storage_.index()); }
    const Storage& storage() const { return storage_; }
    // The payload when the value holds a T (bool, std::int64_t, double, std::string, JSONArray, JSONObject).
    template <class T>
    const T* as() const {
        return std::get_if<T>(&storage_);
    }

    // From an untyped value: null, boolean, integer, floating-point number, string, array and object map to
    // their cases; anything else (an unsigned integer beyond the signed range, binary data) becomes a string
    // holding its description. Never fails.
    static JSONValue from(const Json& value);
    // The untyped value: each case as the matching Json kind, nested values converted in order.
    Json anyValue() const;

    // JSON reading: a number that fits a signed 64-bit integer reads as `int_`, any other number as `double_`.
    // A value of no JSON kind (binary data) fails with json::DecodeError "Cannot decode JSON value".
    static JSONValue fromJson(const Json& json);
    // JSON writing; a non-finite number fails with json::EncodeError.
    Json toJson() const;

    // The JSON-schema map of this value taken as an example (array items from the first element only, objects
    // without "required").
    Json asSchema() const;

    // Same case and equal payloads; doubles compare as IEEE numbers; object member order does not count.
    friend bool operator==(const JSONValue& a, const JSONValue& b);
    // Consistent with ==: 0.0 and -0.0 hash alike, object member order does not count.
    std::size_t hashValue() const;

private:
    Storage storage_;
};

// Defined once JSONValue is complete: the vector's members need the complete entry type.
inline std::size_t JSONObject::size() const { return entries_.size(); }
inline bool JSONObject::empty() const { return entries_.empty(); }
inline JSONObject::const_iterator JSONObject::begin() const { return entries_.begin(); }
inline JSONObject::const_iterator JSONObject::end() const { return entries_.end(); }

bool operator==(const JSONObject& a, const JSONObject& b);

// Compact JSON text (a non-finite number prints as nan or inf); for logs and test messages.
std::ostream& operator<<(std::ostream& out, const JSONValue& value);

void to_json(Json& json, const JSONValue& value);
void from_json(const Json& json, JSONValue& value);

namespace internal {

// The hasher of the tool-call values: a state fed with words and finalised into one word. Copies are
// independent, which the order-free hashing of maps relies on.
class Hasher {
public:
    void feed(std::uint64_t word);
    void feed(std::string_view text);
    std::uint64_t finalize() const;

private:
    std::uint64_t state_ = 0x243F6A8885A308D3ull;
};

void hashInto(Hasher& hasher, const JSONValue& value);
// Feeds one combined word for the map: the exclusive-or of each entry's finalised copy of the hasher.
void hashInto(Hasher& hasher, const JSONObject& object);

}  // namespace internal

}  // namespace brevon::tools

template <>
struct std::hash<brevon::tools::JSONValue> {
    std::size_t operator()(const brevon::tools::JSONValue& value) const noexcept { return value.hashValue(); }
};
