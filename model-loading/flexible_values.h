#pragma once

// Configuration values that model files spell in more than one JSON shape.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "model-loading/decoding.h"

namespace brevon::loading {

// One integer or a list of them ("eos_token_id": 2 or [1, 2]).
struct IntOrIntArray {
    std::vector<std::int64_t> values;

    IntOrIntArray() = default;
    IntOrIntArray(std::vector<std::int64_t> values) : values(std::move(values)) {}
    IntOrIntArray(std::int64_t value) : values{value} {}

    // A list of integers, else one integer; otherwise typeMismatch "Expected Int or [Int]".
    static IntOrIntArray decode(const Decoder& decoder);
    // A one-element list is written as the single integer.
    Json toJson() const;

    bool operator==(const IntOrIntArray&) const = default;
};

// A free-form configuration value ("rope_scaling" entries): text, integer, float, lists of those, or bool.
class StringOrNumber {
public:
    enum class Case { string, int_, float_, ints, floats, bool_ };
    using Value = std::variant<std::string, std::int64_t, float, std::vector<std::int64_t>, std::vector<float>, bool>;

    static StringOrNumber string(std::string v) { return StringOrNumber(Value(std::in_place_index<0>, std::move(v))); }
    static StringOrNumber int_(std::int64_t v) { return StringOrNumber(Value(std::in_place_index<1>, v)); }
    static StringOrNumber float_(float v) { return StringOrNumber(Value(std::in_place_index<2>, v)); }
    static StringOrNumber ints(std::vector<std::int64_t> v) {
        return StringOrNumber(Value(std::in_place_index<3>, std::move(v)));
    }
    static StringOrNumber floats(std::vector<float> v) {
        return StringOrNumber(Value(std::in_place_index<4>, std::move(v)));
    }
    static StringOrNumber bool_(bool v) { return StringOrNumber(Value(std::in_place_index<5>, v)); }

    Case kind() const { return static_cast<Case>(value_.index()); }
    const Value& value() const { return value_; }

    std::optional<std::int64_t> asInt() const;
    std::optional<std::vector<std::int64_t>> asInts() const;
    std::optional<float> asFloat() const;
    std::optional<std::vector<float>> asFloats() const;
    // The text of a string value.
    std::optional<std::string> asString() const;

    // Tries integer, float, list of integers, list of floats, boolean, string, in that order.
    static StringOrNumber decode(const Decoder& decoder);
    Json toJson() const;

    // Same case and equal payload (a NaN equals nothing).
    bool operator==(const StringOrNumber& other) const { return value_ == other.value_; }

private:
    explicit StringOrNumber(Value value) : value_(std::move(value)) {}
    Value value_;
};

}  // namespace brevon::loading
