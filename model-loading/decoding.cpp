/*
 * Implements path-carrying reads over a parsed document. member and element step into a value and
 * return a Decoder that points at the child and holds the path extended by one key; the scalar
 * decoders check the JSON type before converting. Failures become DecodingError, whose message is
 * built from that path. A Decoder does not own its value, so the document must outlive it.
 */
#include "model-loading/decoding.h"

#include <cmath>

#include "support/json/json5.h"

namespace brevon::loading {

std::string pathText(const CodingPath& path) {
    std::string text;
    for (const auto& key : path) {
        if (!text.empty()) text += '.';
        // Keys are not escaped: a layer key containing dots reads like several steps.
        text += key;
    }
    return text;
}

namespace {

std::string summaryOf(DecodingError::Kind kind, const CodingPath& path, const std::string& missingKey) {
    switch (kind) {
        case DecodingError::Kind::typeMismatch:
            return "Type mismatch at '" + pathText(path) + "'";
        case DecodingError::Kind::valueNotFound:
            return "Missing value at '" + pathText(path) + "'";
        case DecodingError::Kind::keyNotFound: {
            // For this kind the path stops at the enclosing object, so the absent key is appended
            // to a copy: path "rope_scaling" with key "factor" gives 'rope_scaling.factor'.
            CodingPath full = path;
            full.push_back(missingKey);
            return "Missing field '" + pathText(full) + "'";
        }
        case DecodingError::Kind::dataCorrupted:
            return path.empty() ? "Invalid JSON" : "Invalid data at '" + pathText(path) + "'";
    }
    return {};
}

}  // namespace

// The base class is initialized first, so the message is built while the path, description and key
// are still intact; the moves into the fields come after it.
DecodingError::DecodingError(Kind kind, CodingPath codingPath, std::string description, std::string missingKey)
    : Error(ErrorKind::invalidInput, summaryOf(kind, codingPath, missingKey) + ": " + description),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      description_(std::move(description)),
      missingKey_(std::move(missingKey)) {}

std::string decodingSummary(const DecodingError& error) {
    return summaryOf(error.kind(), error.codingPath(), error.missingKey());
}

Json parseConfigurationJSON(std::string_view bytes, std::string_view what) {
    try {
        return json::parseJSON5(bytes, what);
    } catch (const json::DecodeError& e) {
        // Translating the parser's error lets callers handle syntax and decoding failures as one
        // type.
        throw DecodingError(DecodingError::Kind::dataCorrupted, {},
                            "The given data was not valid JSON: " + std::string(e.what()));
    }
}

bool Decoder::contains(std::string_view key) const {
    if (!value_->is_object()) typeMismatch("an object");
    return value_->find(key) != value_->end();
}

bool Decoder::hasValue(std::string_view key) const {
    // Reports a parent of the wrong type as such, instead of letting it pass for an object without
    // the key.
    if (!value_->is_object()) typeMismatch("an object");
    auto it = value_->find(key);
    return it != value_->end() && !it->is_null();
}

std::vector<std::string> Decoder::keys() const {
    if (!value_->is_object()) typeMismatch("an object");
    std::vector<std::string> result;
    result.reserve(value_->size());
    for (auto it = value_->begin(); it != value_->end(); ++it) result.push_back(it.key());
    return result;
}

Decoder Decoder::member(std::string_view key) const {
    if (!value_->is_object()) typeMismatch("an object");
    auto it = value_->find(key);
    if (it == value_->end()) {
        // The error carries the object's path and the key separately; summaryOf joins them.
        throw DecodingError(DecodingError::Kind::keyNotFound, path_,
                            "No value associated with key '" + std::string(key) + "'", std::string(key));
    }
    // The path is copied, so sibling members extend their parent's path independently.
    CodingPath path = path_;
    path.emplace_back(key);
    return Decoder(*it, std::move(path));
}

Decoder Decoder::element(std::size_t index) const {
    CodingPath path = path_;
    path.push_back(std::to_string(index));
    // Callers keep the index below the array size, as the vector decoder's loop does.
    return Decoder(value_->at(index), std::move(path));
}

void Decoder::typeMismatch(std::string_view expected) const {
    throw DecodingError(DecodingError::Kind::typeMismatch, path_,
                        "Expected " + std::string(expected) + " but found " + json::describeType(*value_));
}

void Decoder::valueNotFound(std::string_view expected) const {
    throw DecodingError(DecodingError::Kind::valueNotFound, path_,
                        "Expected " + std::string(expected) + " but found null");
}

void Decoder::dataCorrupted(std::string_view description) const {
    throw DecodingError(DecodingError::Kind::dataCorrupted, path_, std::string(description));
}

bool Decode<bool>::decode(const Decoder& d) {
    if (!d.json().is_boolean()) d.typeMismatch("a boolean");
    return d.json().get<bool>();
}

std::string Decode<std::string>::decode(const Decoder& d) {
    if (!d.json().is_string()) d.typeMismatch("a string");
    return d.json().get<std::string>();
}

double Decode<double>::decode(const Decoder& d) {
    if (!d.json().is_number()) d.typeMismatch("a number");
    return d.json().get<double>();
}

float Decode<float>::decode(const Decoder& d) {
    if (!d.json().is_number()) d.typeMismatch("a number");
    const double v = d.json().get<double>();
    // Refuses finite values beyond the float range, such as 1e39, instead of converting them.
    // Infinities and NaN pass, since a float can hold them.
    if (std::isfinite(v) && std::fabs(v) > std::numeric_limits<float>::max()) {
        d.dataCorrupted("Number " + d.json().dump() + " does not fit in a 32-bit float");
    }
    return static_cast<float>(v);
}

std::int64_t detail::decodeInteger(const Decoder& d, std::int64_t min, std::int64_t max) {
    const Json& v = d.json();
    // dataCorrupted throws, so the code after each outOfRange() call runs only for values in
    // range.
    const auto outOfRange = [&] { d.dataCorrupted("Number " + v.dump() + " does not fit the integer type"); };
    // Tested before the signed case because unsigned values may also count as integers. Comparing
    // as unsigned keeps 18446744073709551615 from turning into -1. min needs no check, since the
    // integer decoder passes zero or a negative number.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(max)) outOfRange();
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i < min || i > max) outOfRange();
        return i;
    }
    if (v.is_number_float()) {
        const double f = v.get<double>();
        // 8.5 is a type mismatch, not a range error. Infinity equals its own truncation, so it
        // needs the separate isfinite test.
        if (!std::isfinite(f) || std::trunc(f) != f) d.typeMismatch("an integer");
        // The largest int64 rounds up to 9223372036854775808.0 as a double, so the comparison with
        // max alone would admit that value and the cast would overflow. For a 32-bit target the
        // last test decides: 2147483648.0 exceeds 2147483647 and is refused.
        if (f < static_cast<double>(min) || f >= 9223372036854775808.0 || f > static_cast<double>(max)) outOfRange();
        return static_cast<std::int64_t>(f);
    }
    d.typeMismatch("an integer");
}

}  // namespace brevon::loading
