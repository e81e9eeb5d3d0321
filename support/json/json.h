#pragma once

// JSON values, strict decoding and the project's writers.
//
// Decoding: `required` and `optional` read one member of an object and fail with a DecodeError that names the
// key. null counts as absent, a wrong type fails, integers must fit the target type, and a bool is never a
// number. Writers: optional members are left out rather than written as null (see setOptional), floats print
// in their shortest round-trip form, and a non-finite number cannot be written (EncodeError).

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.h"

namespace brevon::json {

// Objects keep their members in insertion order.
using Json = nlohmann::ordered_json;

class DecodeError : public Error {
public:
    explicit DecodeError(const std::string& message) : Error(ErrorKind::invalidInput, message) {}
};

class EncodeError : public Error {
public:
    explicit EncodeError(const std::string& message) : Error(ErrorKind::internal, message) {}
};

// Parses a whole JSON text. Failures throw DecodeError naming `what` (a file path, "request body").
// Nesting deeper than kMaxDepth is refused.
inline constexpr int kMaxDepth = 512;
Json parse(std::string_view text, std::string_view what);

// The type name used in messages: "a string", "an array", ...
std::string describeType(const Json& value);

namespace detail {

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

[[noreturn]] void throwExpected(std::string_view key, std::string_view expected);
[[noreturn]] void throwOutOfRange(std::string_view key, const Json& value, const std::string& range);

// Converts `value` (not null) to T, throwing DecodeError naming `key` on a mismatch.
template <class T>
T convert(const Json& value, std::string_view key) {
    if constexpr (std::is_same_v<T, Json>) {
        return value;
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string()) throwExpected(key, "a string");
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean()) throwExpected(key, "a boolean");
        return value.get<bool>();
    } else if constexpr (std::is_integral_v<T>) {
        const auto outOfRange = [&] {
            throwOutOfRange(
                key, value,
                std::to_string(std::numeric_limits<T>::min()) + " to " + std::to_string(std::numeric_limits<T>::max()));
        };
        if (value.is_number_unsigned()) {
            const auto v = value.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) outOfRange();
            return static_cast<T>(v);
        }
        if (value.is_number_integer()) {
            const auto v = value.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) outOfRange();
            } else {
                if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
                    v > static_cast<std::int64_t>(std::numeric_limits<T>::max())) {
                    outOfRange();
                }
            }
            return static_cast<T>(v);
        }
        if (value.is_number_float()) {
            // A float with an integral value (5.0, 1e3) reads as that integer when it fits.
            const double v = value.get<double>();
            if (!std::isfinite(v) || std::trunc(v) != v) throwExpected(key, "an integer");
            const auto wide = static_cast<long double>(v);
            if (wide < static_cast<long double>(std::numeric_limits<T>::min()) ||
                wide > static_cast<long double>(std::numeric_limits<T>::max())) {
                outOfRange();
            }
            return static_cast<T>(v);
        }
        throwExpected(key, "an integer");
    } else if constexpr (std::is_floating_point_v<T>) {
        if (!value.is_number()) throwExpected(key, "a number");
        const double v = value.get<double>();
        if constexpr (std::is_same_v<T, float>) {
            if (v > std::numeric_limits<float>::max() || v < -std::numeric_limits<float>::max()) {
                throwOutOfRange(key, value, "the range of a 32-bit float");
            }
        }
        return static_cast<T>(v);
    } else if constexpr (IsVector<T>::value) {
        if (!value.is_array()) throwExpected(key, "an array");
        T result;
        result.reserve(value.size());
        std::size_t index = 0;
        for (const auto& element : value) {
            const std::string elementKey = std::string(key) + "[" + std::to_string(index++) + "]";
            if (element.is_null()) throwExpected(elementKey, "a value");
            result.push_back(convert<typename T::value_type>(element, elementKey));
        }
        return result;
    } else {
        static_assert(!sizeof(T), "unsupported type for JSON decoding");
    }
}

const Json* member(const Json& object, std::string_view key);

}  // namespace detail

// The member `key` of `object` as T. Fails when `object` is not an object, when the member is absent or null,
// or when it does not convert. T: std::string, bool, an integer type, float, double, Json, std::vector of those.
template <class T>
T required(const Json& object, std::string_view key) {
    const Json* value = detail::member(object, key);
    if (value == nullptr || value->is_null()) {
        throw DecodeError("key '" + std::string(key) + "': missing");
    }
    return detail::convert<T>(*value, key);
}

// Like `required`, but an absent or null member gives std::nullopt.
template <class T>
std::optional<T> optional(const Json& object, std::string_view key) {
    const Json* value = detail::member(object, key);
    if (value == nullptr || value->is_null()) return std::nullopt;
    return detail::convert<T>(*value, key);
}

// Sets `key` when `value` holds one; otherwise leaves the member out (never writes null).
template <class T>
void setOptional(Json& object, std::string_view key, const std::optional<T>& value) {
    if (value) object[std::string(key)] = *value;
}

// A float stored so that it prints in its shortest float form: 0.7f prints as 0.7, not 0.699999988079071.
Json jsonFloat(float value);

// Pretty-printed with 2-space indentation, keys sorted (byte order) at every level, "/" unescaped, no final
// line feed. For files people read and for the state file.
std::string writePretty(const Json& value);

// Compact, members in their stored order. For bodies, streamed chunks and JSON lines.
std::string writeCompact(const Json& value);

// Compact with keys sorted at every level: one canonical text per value.
std::string writeCompactSorted(const Json& value);

// Compact with every "/" written as "\/".
std::string writeCompactEscapingSlashes(const Json& value);

// The JSON writer of the command-line tools' results: pretty-printed, keys sorted, slashes unescaped.
class JSONEncoder {
public:
    std::string encode(const Json& value) const;
};

JSONEncoder makeJSONEncoder();

}  // namespace brevon::json
