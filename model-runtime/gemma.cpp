/*
 * Normalises by root mean square and adds residuals without float16 overflow.
 */
#include "model-runtime/gemma.h"

#include "tensor/fast.h"
#include "tensor/ops.h"

namespace brevon::runtime::Gemma {

RMSNorm::RMSNorm(int dimensions, float eps) : weight(tensor::ones({dimensions})), eps(eps) {
    registerParameter("weight", weight);
}

Array RMSNorm::operator()(const Array& x) const { return tensor::fast::rmsNorm(x, weight + Array(1.0f), eps); }

Array clipResidual(const Array& x, const Array& y) {
    if (x.dtype() != tensor::float16) {
        return x + y;
    }
    // 65504 is the largest finite float16: 60000 + 10000 gives 70000 in float32 and is clipped,
    // where float16 would reach infinity.
    Array sum = x.astype(tensor::float32) + y.astype(tensor::float32);
    return tensor::clip(sum, Array(-65504.0f), Array(65504.0f)).astype(tensor::float16);
}

}  // namespace brevon::runtime::Gemma
