#include "model-runtime/tools/internal/json_support.h"

#include <cmath>

namespace brevon::tools::internal {

namespace {

constexpr int kMaxDepth = 512;

}  // namespace

void requireFinite(const Json& value) {
    switch (value.type()) {
    case Json::value_t::object:
    case Json::value_t::array:
        for (const auto& member : value) requireFinite(member);
        break;
    case Json::value_t::number_float:
        if (!std::isfinite(value.get<double>())) {
            throw EncodeError("cannot write the non-finite number " + value.dump() + " as JSON");
        }
        break;
    default:
        break;
    }
}

std::optional<Json> readJson(std::string_view text) {
    bool tooDeep = false;
    const Json::parser_callback_t limitDepth = [&tooDeep](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxDepth) tooDeep = true;
        return !tooDeep;
    };
    try {
        Json value = Json::parse(text.begin(), text.end(), limitDepth);
        if (tooDeep) return std::nullopt;
        return value;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

std::string writeCompact(const Json& value) {
    requireFinite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace brevon::tools::internal
