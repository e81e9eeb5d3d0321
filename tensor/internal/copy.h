#pragma once

#include "tensor/array.h"

namespace tensor::detail {

// Writes src (broadcast to dst's shape, cast to dst's dtype) into the elements dst addresses. dst is a
// view into a buffer the caller owns exclusively.
void assignInto(Array& dst, const Array& src);

// A fresh row-major copy that owns its buffer.
Array freshCopy(const Array& a);

}  // namespace tensor::detail
