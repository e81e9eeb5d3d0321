#pragma once

// The JSON reading and writing that the tool-call code needs, in one place.

#include <optional>
#include <string>
#include <string_view>

#include "model-runtime/tools/json_value.h"

namespace brevon::tools::internal {

// A whole JSON text of any top-level kind, or nothing when it is not valid JSON or nests too deeply.
std::optional<Json> readJson(std::string_view text);

// Fails with json::EncodeError when `value` holds a non-finite number, which JSON cannot represent.
void requireFinite(const Json& value);

// Compact text, members in stored order; a non-finite number fails with json::EncodeError.
std::string writeCompact(const Json& value);

}  // namespace brevon::tools::internal
