/*
 * Computes cross-entropy per position as logsumexp of the logits minus the target's logit, then
 * reduces it as asked.
 */
#include "tensor/nn/losses.h"

#include <string>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor::nn::losses {

Array crossEntropy(const Array& logits, const Array& targets, int axis, Reduction reduction) {
    if (logits.ndim() == 0) throw brevon::Error(brevon::ErrorKind::invalidInput, "crossEntropy: logits have no axis");
    // A negative axis counts from the end: -1 on 3-D logits becomes 2.
    const int ax = axis < 0 ? axis + logits.ndim() : axis;
    if (ax < 0 || ax >= logits.ndim()) {
        throw brevon::Error(brevon::ErrorKind::invalidInput, "crossEntropy: axis " + std::to_string(axis) +
                                                                 " is out of range for logits of shape " +
                                                                 shapeToString(logits.shape()));
    }
    // Logits of [2, 7, 10] with axis 1 require targets of [2, 10].
    Shape expected = logits.shape();
    expected.erase(expected.begin() + ax);
    if (targets.shape() != expected || isFloating(targets.dtype()) || targets.dtype() == Dtype::bool_) {
        throw brevon::Error(brevon::ErrorKind::invalidInput,
                            "crossEntropy: targets must be integer class indices of shape " + shapeToString(expected) +
                                ", got " + std::string(dtypeName(targets.dtype())) + " " +
                                shapeToString(targets.shape()));
    }
    // takeAlongAxis needs indices of the same rank as the logits, so the targets gain an axis of
    // length 1, which squeeze removes again.
    Array picked = squeeze(takeAlongAxis(logits, expandDims(targets, ax), ax), ax);
    // For logits [2, 0] and target 0 this is ln(e² + 1) - 2, about 0.127.
    Array loss = subtract(logsumexp(logits, ax), picked);
    switch (reduction) {
        case Reduction::mean:
            return mean(loss);
        case Reduction::sum:
            return sum(loss);
        case Reduction::none:
            break;
    }
    return loss;
}

}  // namespace tensor::nn::losses
