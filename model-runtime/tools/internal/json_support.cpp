/*
 * Adapts the JSON library to the tool-call code: unreadable text becomes nullopt, while a number
 * JSON cannot express is reported by an exception.
 */
#include "model-runtime/tools/internal/json_support.h"

#include <cmath>

namespace brevon::tools::internal {

void requireFinite(const Json& value) {
    switch (value.type()) {
        case Json::value_t::object:
        case Json::value_t::array:
            // Iterating an object visits its member values, so numbers at any depth are checked.
            for (const auto& member : value) requireFinite(member);
            break;
        case Json::value_t::number_float:
            if (!std::isfinite(value.get<double>())) {
                throw json::EncodeError("cannot write the non-finite number " + value.dump() + " as JSON");
            }
            break;
        default:
            break;
    }
}

std::optional<Json> readJson(std::string_view text) {
    try {
        return json::parse(text, "tool-call text");
    } catch (const json::DecodeError&) {
        // Only decoding errors become nullopt; other exceptions reach the caller.
        return std::nullopt;
    }
}

std::string writeCompact(const Json& value) { return json::writeCompact(value); }

}  // namespace brevon::tools::internal
