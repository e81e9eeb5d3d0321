#pragma once

// Loss functions.

#include "tensor/array.h"

namespace tensor::nn::losses {

enum class Reduction { none, mean, sum };

// Cross-entropy of logits against integer class indices along `axis`: logsumexp(logits) minus the
// target's logit (stable for large logits). targets have the logits' shape without `axis`. Throws
// brevon::Error for targets of another shape or a non-integer dtype.
Array crossEntropy(const Array& logits, const Array& targets, int axis = -1, Reduction reduction = Reduction::none);

}  // namespace tensor::nn::losses
