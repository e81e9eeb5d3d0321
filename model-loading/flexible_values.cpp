/*
 * Reads configuration values whose JSON shape varies by attempting one typed decode after another
 * and keeping the first that succeeds. StringOrNumber stores its result in a variant whose
 * alternatives stand in the same order as its Case enum, so kind() picks the switch branch and the
 * number in std::get must be that case's position. The conversion methods accept a related shape
 * where one fits and give nullopt otherwise, while toJson writes the held value back out.
 */
#include "model-loading/flexible_values.h"

namespace brevon::loading {

// A DecodingError from an attempt only means that this shape does not fit, so it is swallowed and
// the next shape is tried; other exception types pass through. The final error takes the place of
// both narrower ones.
IntOrIntArray IntOrIntArray::decode(const Decoder& decoder) {
    try {
        return IntOrIntArray(decoder.decode<std::vector<std::int64_t>>());
    } catch (const DecodingError&) {
    }
    try {
        return IntOrIntArray(decoder.decode<std::int64_t>());
    } catch (const DecodingError&) {
    }
    throw DecodingError(DecodingError::Kind::typeMismatch, decoder.codingPath(), "Expected Int or [Int]");
}

Json IntOrIntArray::toJson() const {
    // Only a count of exactly one collapses: {2} is written as 2, {1, 2} as [1, 2] and an empty
    // value as [].
    if (values.size() == 1) return values.front();
    Json list = Json::array();
    for (auto v : values) list.push_back(v);
    return list;
}

// Floats are not rounded to integers here; they give nullopt. A list counts only with exactly one
// element: [7] gives 7, while [7, 8] and [] give nullopt.
std::optional<std::int64_t> StringOrNumber::asInt() const {
    switch (kind()) {
        case Case::int_:
            return std::get<1>(value_);
        case Case::ints: {
            const auto& list = std::get<3>(value_);
            if (list.size() == 1) return list.front();
            return std::nullopt;
        }
        case Case::bool_:
            return std::get<5>(value_) ? 1 : 0;
        default:
            return std::nullopt;
    }
}

// Unlike asInt, this gives nullopt for a bool. An empty integer list comes back as an empty
// vector, which callers must tell apart from nullopt.
std::optional<std::vector<std::int64_t>> StringOrNumber::asInts() const {
    switch (kind()) {
        case Case::int_:
            return std::vector<std::int64_t>{std::get<1>(value_)};
        case Case::ints:
            return std::get<3>(value_);
        default:
            return std::nullopt;
    }
}

std::optional<float> StringOrNumber::asFloat() const {
    switch (kind()) {
        case Case::int_:
            // A float holds 24 significant bits, so a large integer may be rounded: 16777217
            // becomes 16777216.
            return static_cast<float>(std::get<1>(value_));
        case Case::float_:
            return std::get<2>(value_);
        case Case::ints: {
            const auto& list = std::get<3>(value_);
            if (list.size() == 1) return static_cast<float>(list.front());
            return std::nullopt;
        }
        case Case::floats: {
            const auto& list = std::get<4>(value_);
            if (list.size() == 1) return list.front();
            return std::nullopt;
        }
        case Case::bool_:
            return std::get<5>(value_) ? 1.0f : 0.0f;
        default:
            return std::nullopt;
    }
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
    switch (kind()) {
        case Case::int_:
            return std::vector<float>{static_cast<float>(std::get<1>(value_))};
        case Case::float_:
            return std::vector<float>{std::get<2>(value_)};
        case Case::ints: {
            std::vector<float> out;
            for (auto v : std::get<3>(value_)) out.push_back(static_cast<float>(v));
            return out;
        }
        case Case::floats:
            return std::get<4>(value_);
        case Case::bool_:
            return std::vector<float>{std::get<5>(value_) ? 1.0f : 0.0f};
        default:
            return std::nullopt;
    }
}

std::optional<std::string> StringOrNumber::asString() const {
    if (kind() == Case::string) return std::get<0>(value_);
    return std::nullopt;
}

// The first success fixes the case, so floats is reached only after the integer list has failed.
// The string attempt stands outside any try block: when nothing fits, its error is the one the
// caller sees.
StringOrNumber StringOrNumber::decode(const Decoder& decoder) {
    try {
        return int_(decoder.decode<std::int64_t>());
    } catch (const DecodingError&) {
    }
    try {
        return float_(decoder.decode<float>());
    } catch (const DecodingError&) {
    }
    try {
        return ints(decoder.decode<std::vector<std::int64_t>>());
    } catch (const DecodingError&) {
    }
    try {
        return floats(decoder.decode<std::vector<float>>());
    } catch (const DecodingError&) {
    }
    try {
        return bool_(decoder.decode<bool>());
    } catch (const DecodingError&) {
    }
    return string(decoder.decode<std::string>());
}

Json StringOrNumber::toJson() const {
    switch (kind()) {
        case Case::string:
            return std::get<0>(value_);
        case Case::int_:
            return std::get<1>(value_);
        case Case::float_:
            return json::jsonFloat(std::get<2>(value_));
        case Case::ints:
            return Json(std::get<3>(value_));
        case Case::floats: {
            Json list = Json::array();
            for (auto v : std::get<4>(value_)) list.push_back(json::jsonFloat(v));
            return list;
        }
        case Case::bool_:
            return std::get<5>(value_);
    }
    return nullptr;
}

}  // namespace brevon::loading
