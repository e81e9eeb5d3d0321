/*
 * Turns a value that is not an object into a DecodeError naming the record.
 */
#include "support/json/records.h"

namespace brevon::json {

void requireObject(const Json& value, std::string_view what) {
    if (!value.is_object()) {
        throw DecodeError("expected an object for " + std::string(what) + ", found " + describeType(value));
    }
}

}  // namespace brevon::json
