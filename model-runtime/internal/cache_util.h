#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tensor/array.h"

namespace brevon::runtime::internal {

// An integer written as plain decimal text: an optional "+" or "-" and one or more digits, within the
// signed 64-bit range. Anything else (blanks, empty text, overflow) gives nothing.
std::optional<int64_t> parseDecimal(std::string_view text);

// Positions [start, stop) of axis 2 (the sequence axis of [B, H, S, D] arrays): a view.
tensor::Array sliceSequence(const tensor::Array& a, int64_t start, int64_t stop);

// Writes `update` into positions [start, start + update's axis-2 length) of a along axis 2, in place when a
// is uniquely owned.
tensor::Array writeSequence(tensor::Array a, const tensor::Array& update, int64_t start);

}  // namespace brevon::runtime::internal
