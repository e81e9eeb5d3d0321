#pragma once

// Helpers shared by the wire-format decoders: nested records and arrays of records, with the path of the
// failing member in the error ("messages[2]: key 'content': missing").

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/json.h"

namespace brevon::gateway::internal {

// Runs decode(value); a DecodeError it throws gets `path` in front of its text.
template <class Decode>
auto decodeAt(const json::Json& value, const std::string& path, Decode&& decode) {
    try {
        return decode(value);
    } catch (const json::DecodeError& error) {
        throw json::DecodeError(path + ": " + error.what());
    }
}

// The required member `key` decoded with T::fromJson.
template <class T>
T requiredRecord(const json::Json& object, std::string_view key) {
    json::Json value = json::required<json::Json>(object, key);
    return decodeAt(value, std::string(key), [](const json::Json& v) { return T::fromJson(v); });
}

template <class T>
std::optional<T> optionalRecord(const json::Json& object, std::string_view key) {
    std::optional<json::Json> value = json::optional<json::Json>(object, key);
    if (!value) return std::nullopt;
    return decodeAt(*value, std::string(key), [](const json::Json& v) { return T::fromJson(v); });
}

// The required array member `key`, each element decoded with T::fromJson (a null element fails).
template <class T>
std::vector<T> requiredRecords(const json::Json& object, std::string_view key) {
    json::Json array = json::required<json::Json>(object, key);
    if (!array.is_array()) {
        throw json::DecodeError("key '" + std::string(key) + "': expected an array, found " +
                                json::describeType(array));
    }
    std::vector<T> result;
    result.reserve(array.size());
    for (std::size_t index = 0; index < array.size(); ++index) {
        const std::string path = std::string(key) + "[" + std::to_string(index) + "]";
        result.push_back(decodeAt(array[index], path, [](const json::Json& v) { return T::fromJson(v); }));
    }
    return result;
}

// A record must be a JSON object.
inline void requireObject(const json::Json& value) {
    if (!value.is_object()) throw json::DecodeError("expected an object, found " + json::describeType(value));
}

template <class T>
json::Json arrayOf(const std::vector<T>& records) {
    json::Json array = json::Json::array();
    for (const auto& record : records) array.push_back(record.toJson());
    return array;
}

}  // namespace brevon::gateway::internal
