#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "support/json/json.h"

namespace brevon::json {

// Failure to read a JSON5 document; the message names the document, the line and the column.
class Json5Error : public DecodeError {
public:
    Json5Error(const std::string& message, std::size_t line, std::size_t column)
        : DecodeError(message), line_(line), column_(column) {}
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }

private:
    std::size_t line_;
    std::size_t column_;
};

// Reads a JSON5 document (a superset of JSON: comments, trailing commas, unquoted keys, single-quoted
// strings, hex numbers, leading/trailing decimal points, explicit '+', Infinity and NaN). Plain JSON gives
// exactly the value the strict parser gives: non-negative integers are unsigned, negative ones signed,
// everything else a double. Duplicate keys keep their first position and their last value. `what` names
// the document in error messages.
Json parseJSON5(std::string_view text, std::string_view what);

}  // namespace brevon::json
