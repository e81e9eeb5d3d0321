#pragma once

// Helpers for decoding nested records with error messages that say where the fault is. A record type T
// offers `static T fromJson(const Json&)`.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/json.h"

namespace brevon::json {

// Fails with DecodeError unless `value` is an object; `what` names the record ("APIKeyRecord").
void requireObject(const Json& value, std::string_view what);

// Runs `decode` and prefixes any DecodeError with the location, so a fault deep in a body reads
// "in 'apiKeys[2]': key 'salt': missing".
template <class Decode>
auto within(std::string_view location, Decode&& decode) -> decltype(decode()) {
    try {
        return std::forward<Decode>(decode)();
    } catch (const DecodeError& error) {
        throw DecodeError("in '" + std::string(location) + "': " + error.what());
    }
}

// The required member `key` decoded as the record T (T::fromJson).
template <class T>
T requiredRecord(const Json& object, std::string_view key) {
    const Json value = required<Json>(object, key);
    return within(key, [&] { return T::fromJson(value); });
}

// The optional member `key` decoded as the record T; missing or null give std::nullopt.
template <class T>
std::optional<T> optionalRecord(const Json& object, std::string_view key) {
    const std::optional<Json> value = optional<Json>(object, key);
    if (!value) return std::nullopt;
    return within(key, [&] { return T::fromJson(*value); });
}

// The elements of an array of records T; `key` names the array in messages. One failing element fails all.
template <class T>
std::vector<T> recordArray(const Json& value, std::string_view key) {
    if (!value.is_array()) {
        throw DecodeError("key '" + std::string(key) + "': expected an array, found " + describeType(value));
    }
    std::vector<T> result;
    result.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const std::string location = std::string(key) + "[" + std::to_string(i) + "]";
        result.push_back(within(location, [&] { return T::fromJson(value[i]); }));
    }
    return result;
}

// The required member `key`, an array of records T.
template <class T>
std::vector<T> requiredRecordArray(const Json& object, std::string_view key) {
    return recordArray<T>(required<Json>(object, key), key);
}

}  // namespace brevon::json
