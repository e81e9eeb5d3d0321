/*
 * Checks the arguments of a grouped 1-D convolution, brings both inputs to contiguous float32,
 * lets the kernel fill a fresh buffer, and casts the result to the promoted dtype.
 */
#include "tensor/conv.h"

#include <stdexcept>
#include <string>

#include "support/error.h"
#include "tensor/kernels/kernels.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

Array conv1d(const Array& x, const Array& w, int stride, int padding, int dilation, int groups, StreamOrDevice) {
    if (detail::recording()) {
        // The closure calls conv1d again, so recording() has to be false while it runs; otherwise
        // the call would come straight back here.
        return detail::recordOp(
            "conv1d", {&x, &w}, [&] { return conv1d(x, w, stride, padding, dilation, groups); },
            [&](OpRecord& r) {
                r.ints = {stride, padding, dilation, groups};
            });
    }
    auto fail = [&](const std::string& what) {
        return brevon::Error(brevon::ErrorKind::internal, "conv1d: " + what + " (x " + shapeToString(x.shape()) +
                                                              ", weight " + shapeToString(w.shape()) + ")");
    };
    if (x.ndim() != 3 || w.ndim() != 3) throw fail("expected x [N, L, Cin] and weight [Cout, K, Cin/groups]");
    if (!isFloating(x.dtype()) || !isFloating(w.dtype())) throw fail("expected floating-point arrays");
    if (stride < 1 || dilation < 1 || padding < 0 || groups < 1)
        throw fail("stride and dilation must be positive, padding not negative");
    const int64_t N = x.shape(0), L = x.shape(1), Cin = x.shape(2), Cout = w.shape(0), K = w.shape(1);
    // With Cin = 8, Cout = 4 and groups = 2, the weight's last axis must be 4.
    if (Cin % groups != 0 || Cout % groups != 0 || w.shape(2) * groups != Cin)
        throw fail("channels do not split into " + std::to_string(groups) + " groups");
    const Dtype want = promoteTypes(x.dtype(), w.dtype());
    kernels::Conv1dArgs a;
    a.N = N, a.L = L, a.Cin = Cin, a.Cout = Cout, a.K = K;
    a.stride = stride, a.padding = padding, a.dilation = dilation, a.groups = groups;
    // By the header's formula, L = 1 and K = 3 with stride 1 and no padding gives −1; the clamp
    // makes that an empty axis.
    const int64_t Lout = std::max<int64_t>(0, a.outLength());
    Array out = Array::uninitialized({static_cast<int32_t>(N), static_cast<int32_t>(Lout), static_cast<int32_t>(Cout)},
                                     Dtype::float32);
    if (out.size() > 0) {
        // Both arrays stay named locals because a.x and a.w are bare pointers into them during the
        // kernel call.
        Array xf = x.astype(Dtype::float32).contiguous(), wf = w.astype(Dtype::float32).contiguous();
        a.x = xf.data<float>();
        a.w = wf.data<float>();
        a.out = out.mutableData<float>();
        kernels::conv1d(a);
    }
    return want == Dtype::float32 ? out : out.astype(want);
}

}  // namespace tensor
