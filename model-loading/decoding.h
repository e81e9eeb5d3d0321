#pragma once

// Keyed decoding of the JSON files of a model directory (config.json, generation_config.json,
// adapter_config.json) into records.
//
// A Decoder is a JSON value together with its coding path, the keys from the document root down to it.
// Failures throw DecodingError, whose kind and path make the summary the loading errors show ("Missing
// field 'rope_scaling.factor'"). Keys a record does not ask for are ignored; null counts as absent for the
// optional reads; integers must fit the target type (an integral float such as 8.0 reads as 8), a boolean is
// never a number and a number never a boolean.
//
// A record type T becomes decodable by giving it `static T decode(const Decoder&)`.

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "support/error.h"
#include "support/json/json.h"

namespace brevon::loading {

using Json = json::Json;
using CodingPath = std::vector<std::string>;

// "rope_scaling.factor"; array positions appear as their decimal index.
std::string pathText(const CodingPath& path);

class DecodingError : public Error {
public:
    enum class Kind {
        typeMismatch,   // a value of the wrong type
        valueNotFound,  // a required value is null
        keyNotFound,    // a required key is missing (missingKey names it; codingPath is its object's path)
        dataCorrupted,  // not JSON, or a value the record refuses
    };

    DecodingError(Kind kind, CodingPath codingPath, std::string description, std::string missingKey = {});

    Kind kind() const { return kind_; }
    const CodingPath& codingPath() const { return codingPath_; }
    const std::string& description() const { return description_; }
    const std::string& missingKey() const { return missingKey_; }

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string description_;
    std::string missingKey_;
};

// The one-line summary of a decoding failure: "Type mismatch at 'a.b'", "Missing value at 'a'",
// "Missing field 'a.b'", "Invalid JSON" (corrupt data at the root) or "Invalid data at 'a'".
std::string decodingSummary(const DecodingError& error);

// Parses a configuration file's bytes as JSON or JSON5. Text that is neither throws DecodingError
// (dataCorrupted, empty path); `what` names the file in the description.
Json parseConfigurationJSON(std::string_view bytes, std::string_view what);

class Decoder;

template <class T, class Enable = void>
struct Decode {
    static T decode(const Decoder& decoder) { return T::decode(decoder); }
};

class Decoder {
public:
    explicit Decoder(const Json& value, CodingPath path = {}) : value_(&value), path_(std::move(path)) {}

    const Json& json() const { return *value_; }
    const CodingPath& codingPath() const { return path_; }
    bool isNull() const { return value_->is_null(); }

    // This value as T.
    template <class T>
    T decode() const {
        return Decode<T>::decode(*this);
    }

    // ---- Keyed reads; the value must be an object (typeMismatch otherwise). ----

    // Whether the key is present (null included).
    bool contains(std::string_view key) const;
    // Present and not null.
    bool hasValue(std::string_view key) const;
    // The object's keys, in document order.
    std::vector<std::string> keys() const;
    // The member as a decoder; keyNotFound when absent.
    Decoder member(std::string_view key) const;

    // Required member: keyNotFound when absent, valueNotFound when null.
    template <class T>
    T decode(std::string_view key) const {
        Decoder m = member(key);
        if (m.isNull()) m.valueNotFound("a value");
        return m.template decode<T>();
    }
    // Optional member: absent or null give nothing.
    template <class T>
    std::optional<T> decodeIfPresent(std::string_view key) const {
        if (!hasValue(key)) return std::nullopt;
        return member(key).template decode<T>();
    }
    // Optional member with a default.
    template <class T>
    T decode(std::string_view key, T fallback) const {
        auto value = decodeIfPresent<T>(key);
        return value ? std::move(*value) : std::move(fallback);
    }

    // ---- Failures at this value. ----
    [[noreturn]] void typeMismatch(std::string_view expected) const;
    [[noreturn]] void valueNotFound(std::string_view expected) const;
    [[noreturn]] void dataCorrupted(std::string_view description) const;

    // The decoder of array element i (no bounds check beyond the JSON's own).
    Decoder element(std::size_t index) const;

private:
    const Json* value_;
    CodingPath path_;
};

// ---- Built-in decodable types. ----

template <>
struct Decode<Json> {
    static Json decode(const Decoder& d) { return d.json(); }
};

template <>
struct Decode<bool> {
    static bool decode(const Decoder& d);
};

template <>
struct Decode<std::string> {
    static std::string decode(const Decoder& d);
};

template <>
struct Decode<double> {
    static double decode(const Decoder& d);
};

template <>
struct Decode<float> {
    static float decode(const Decoder& d);
};

namespace detail {
// The value as a 64-bit integer when it is an integer (or an integral float) in [min, max].
std::int64_t decodeInteger(const Decoder& d, std::int64_t min, std::int64_t max);
}  // namespace detail

template <class T>
struct Decode<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static T decode(const Decoder& d) {
        static_assert(sizeof(T) <= sizeof(std::int64_t));
        constexpr auto max = std::is_unsigned_v<T> && sizeof(T) == 8
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : static_cast<std::int64_t>(std::numeric_limits<T>::max());
        return static_cast<T>(detail::decodeInteger(d, static_cast<std::int64_t>(std::numeric_limits<T>::min()), max));
    }
};

template <class T>
struct Decode<std::vector<T>> {
    static std::vector<T> decode(const Decoder& d) {
        if (!d.json().is_array()) d.typeMismatch("an array");
        std::vector<T> result;
        result.reserve(d.json().size());
        for (std::size_t i = 0; i < d.json().size(); ++i) {
            Decoder element = d.element(i);
            if (element.isNull()) element.valueNotFound("a value");
            result.push_back(element.decode<T>());
        }
        return result;
    }
};

template <class T>
struct Decode<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Decoder& d) {
        if (!d.json().is_object()) d.typeMismatch("an object");
        std::map<std::string, T> result;
        for (const auto& key : d.keys()) result.emplace(key, d.member(key).template decode<T>());
        return result;
    }
};

template <class T>
struct Decode<std::optional<T>> {
    static std::optional<T> decode(const Decoder& d) {
        if (d.isNull()) return std::nullopt;
        return d.decode<T>();
    }
};

// Decodes a whole document.
template <class T>
T decodeDocument(const Json& document) {
    return Decoder(document).decode<T>();
}

}  // namespace brevon::loading
