#pragma once

// Array operations. Every op is eager (its result exists when it returns), never changes its inputs, and
// takes a trailing StreamOrDevice that is ignored. Axes may be negative. Binary ops broadcast like NumPy
// and promote dtypes with promoteTypes(); host scalars (implicitly converted to weak 0-d arrays) take the
// dtype of the array operand, so `bf16 * 0.5` stays bfloat16 and `int32 * 0.5` gives float32.
// Half-precision inputs are computed in float32 and rounded once to the result dtype.

#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tensor/array.h"

namespace tensor {

// ---- Creation ----------------------------------------------------------------------------------------

Array zeros(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
Array ones(const Shape& shape, Dtype dtype = float32, StreamOrDevice s = {});
Array full(const Shape& shape, const Array& value, Dtype dtype, StreamOrDevice s = {});
Array full(const Shape& shape, const Array& value,
           StreamOrDevice s = {});  // dtype of value (float32 for a float scalar)
Array zerosLike(const Array& a, StreamOrDevice s = {});
Array onesLike(const Array& a, StreamOrDevice s = {});
// start, start + step, ... below stop (above it for a negative step).
Array arange(int start, int stop, int step = 1, Dtype dtype = int32, StreamOrDevice s = {});
Array arange(int stop, Dtype dtype = int32, StreamOrDevice s = {});
Array arange(double start, double stop, double step, Dtype dtype = float32, StreamOrDevice s = {});
Array linspace(double start, double stop, int num, Dtype dtype = float32, StreamOrDevice s = {});
Array eye(int n, Dtype dtype = float32, StreamOrDevice s = {});
// Ones on and below the k-th diagonal of an [n, m] matrix.
Array tri(int n, int m, int k = 0, Dtype dtype = float32, StreamOrDevice s = {});
Array tril(const Array& a, int k = 0, StreamOrDevice s = {});  // zeros above the k-th diagonal of the last two axes
Array triu(const Array& a, int k = 0, StreamOrDevice s = {});
// A new handle on the same values (the buffer is shared; writes through any op copy first).
Array copy(const Array& a, StreamOrDevice s = {});
Array astype(const Array& a, Dtype dtype, StreamOrDevice s = {});
Array contiguous(const Array& a, StreamOrDevice s = {});  // row-major copy unless already row-major
// Identity for inference; marks where gradients stop once differentiation exists.
Array stopGradient(const Array& a, StreamOrDevice s = {});

// ---- Element-wise: binary ------------------------------------------------------------------------------

Array add(const Array& a, const Array& b, StreamOrDevice s = {});
Array subtract(const Array& a, const Array& b, StreamOrDevice s = {});
Array multiply(const Array& a, const Array& b, StreamOrDevice s = {});
Array divide(const Array& a, const Array& b, StreamOrDevice s = {});  // integers divide in float32
Array floorDivide(const Array& a, const Array& b, StreamOrDevice s = {});
Array remainder(const Array& a, const Array& b, StreamOrDevice s = {});  // sign of b, like Python's %
Array power(const Array& a, const Array& b, StreamOrDevice s = {});
Array maximum(const Array& a, const Array& b, StreamOrDevice s = {});  // NaN propagates
Array minimum(const Array& a, const Array& b, StreamOrDevice s = {});
Array logaddexp(const Array& a, const Array& b, StreamOrDevice s = {});  // log(exp(a) + exp(b)), stable
Array arctan2(const Array& a, const Array& b, StreamOrDevice s = {});
Array equal(const Array& a, const Array& b, StreamOrDevice s = {});
Array notEqual(const Array& a, const Array& b, StreamOrDevice s = {});
Array less(const Array& a, const Array& b, StreamOrDevice s = {});
Array lessEqual(const Array& a, const Array& b, StreamOrDevice s = {});
Array greater(const Array& a, const Array& b, StreamOrDevice s = {});
Array greaterEqual(const Array& a, const Array& b, StreamOrDevice s = {});
Array logicalAnd(const Array& a, const Array& b, StreamOrDevice s = {});
Array logicalOr(const Array& a, const Array& b, StreamOrDevice s = {});
Array bitwiseAnd(const Array& a, const Array& b, StreamOrDevice s = {});  // integer and bool dtypes
Array bitwiseOr(const Array& a, const Array& b, StreamOrDevice s = {});
Array bitwiseXor(const Array& a, const Array& b, StreamOrDevice s = {});
Array leftShift(const Array& a, const Array& b, StreamOrDevice s = {});
Array rightShift(const Array& a, const Array& b, StreamOrDevice s = {});
// cond ? x : y, all three broadcast; the result dtype promotes x and y.
Array where(const Array& cond, const Array& x, const Array& y, StreamOrDevice s = {});
// Bounds are optional (one-sided clip); each promotes like a binary op.
Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi, StreamOrDevice s = {});

// ---- Element-wise: unary (integer inputs of the float functions give float32) ---------------------------

Array negative(const Array& a, StreamOrDevice s = {});
Array abs(const Array& a, StreamOrDevice s = {});
Array sign(const Array& a, StreamOrDevice s = {});
Array square(const Array& a, StreamOrDevice s = {});
Array sqrt(const Array& a, StreamOrDevice s = {});
Array rsqrt(const Array& a, StreamOrDevice s = {});
Array reciprocal(const Array& a, StreamOrDevice s = {});
Array exp(const Array& a, StreamOrDevice s = {});
Array expm1(const Array& a, StreamOrDevice s = {});
Array log(const Array& a, StreamOrDevice s = {});
Array log1p(const Array& a, StreamOrDevice s = {});
Array log2(const Array& a, StreamOrDevice s = {});
Array log10(const Array& a, StreamOrDevice s = {});
Array sin(const Array& a, StreamOrDevice s = {});
Array cos(const Array& a, StreamOrDevice s = {});
Array tan(const Array& a, StreamOrDevice s = {});
Array tanh(const Array& a, StreamOrDevice s = {});
Array sigmoid(const Array& a, StreamOrDevice s = {});
Array erf(const Array& a, StreamOrDevice s = {});
Array erfinv(const Array& a, StreamOrDevice s = {});
Array floor(const Array& a, StreamOrDevice s = {});
Array ceil(const Array& a, StreamOrDevice s = {});
Array round(const Array& a, StreamOrDevice s = {});  // halves to even
Array logicalNot(const Array& a, StreamOrDevice s = {});
Array bitwiseInvert(const Array& a, StreamOrDevice s = {});
Array isnan(const Array& a, StreamOrDevice s = {});
Array isinf(const Array& a, StreamOrDevice s = {});
Array isfinite(const Array& a, StreamOrDevice s = {});

// Inverse error function of a host value (|x| < 1).
double erfinv(double x);

// ---- Activations ------------------------------------------------------------------------------------------

Array silu(const Array& a, StreamOrDevice s = {});        // x * sigmoid(x)
Array gelu(const Array& a, StreamOrDevice s = {});        // x * (1 + erf(x / sqrt(2))) / 2
Array geluApprox(const Array& a, StreamOrDevice s = {});  // 0.5x(1 + tanh(sqrt(2/pi)(x + 0.044715x^3)))
Array relu(const Array& a, StreamOrDevice s = {});
Array relu2(const Array& a, StreamOrDevice s = {});     // relu(x)^2
Array softplus(const Array& a, StreamOrDevice s = {});  // log(1 + exp(x)), stable

// ---- Operators ---------------------------------------------------------------------------------------------

Array operator+(const Array& a, const Array& b);
Array operator-(const Array& a, const Array& b);
Array operator*(const Array& a, const Array& b);
Array operator/(const Array& a, const Array& b);
Array operator-(const Array& a);
Array operator<(const Array& a, const Array& b);
Array operator<=(const Array& a, const Array& b);
Array operator>(const Array& a, const Array& b);
Array operator>=(const Array& a, const Array& b);
Array operator==(const Array& a, const Array& b);
Array operator!=(const Array& a, const Array& b);
Array operator&&(const Array& a, const Array& b);
Array operator||(const Array& a, const Array& b);
Array operator!(const Array& a);

// ---- Reductions ---------------------------------------------------------------------------------------------
// Without axes they reduce over every axis. Half-precision inputs accumulate in float32 and round once.
// sum/prod keep integer dtypes (bool sums to int32); mean/var/std/logsumexp of integers give float32.

Array sum(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array sum(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array sum(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array mean(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array mean(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array mean(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array prod(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array prod(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array prod(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array max(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array max(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array max(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array min(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array min(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array min(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array all(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array all(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array any(const Array& a, bool keepdims = false, StreamOrDevice s = {});
Array any(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
// Population variance (ddof = 0) and its square root.
Array var(const Array& a, const Axes& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
Array stdDev(const Array& a, const Axes& axes, bool keepdims = false, int ddof = 0, StreamOrDevice s = {});
Array logsumexp(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array logsumexp(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
// Index of the first maximum / minimum along the axis, as uint32.
Array argmax(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array argmax(const Array& a, bool keepdims = false, StreamOrDevice s = {});  // over the flattened array
Array argmin(const Array& a, int axis, bool keepdims = false, StreamOrDevice s = {});
Array argmin(const Array& a, bool keepdims = false, StreamOrDevice s = {});
// Inclusive scan by default; reverse scans from the end; exclusive shifts by one (first element 0).
Array cumsum(const Array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
Array cumprod(const Array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
Array cummax(const Array& a, int axis, bool reverse = false, bool inclusive = true, StreamOrDevice s = {});
// Accumulates in float32 whatever `precise` says (the flag is kept for callers); entries of -inf get 0;
// a row of only -inf gives zeros.
Array softmax(const Array& a, const Axes& axes, bool precise = false, StreamOrDevice s = {});
Array softmax(const Array& a, int axis = -1, bool precise = false, StreamOrDevice s = {});

namespace linalg {
// The 2-norm (square root of the sum of squares) over the axes, accumulated in float32 for halves.
Array norm(const Array& a, const Axes& axes, bool keepdims = false, StreamOrDevice s = {});
Array norm(const Array& a, bool keepdims = false, StreamOrDevice s = {});
}  // namespace linalg

// ---- Shape ---------------------------------------------------------------------------------------------------
// Views where the layout allows (reshape of contiguous data, transpose, broadcast, squeeze, expandDims).

Array reshape(const Array& a, Shape shape, StreamOrDevice s = {});  // one -1 is inferred
Array flatten(const Array& a, int startAxis = 0, int endAxis = -1, StreamOrDevice s = {});
Array unflatten(const Array& a, int axis, const Shape& shape, StreamOrDevice s = {});
Array squeeze(const Array& a, StreamOrDevice s = {});  // every size-1 axis
Array squeeze(const Array& a, int axis, StreamOrDevice s = {});
Array squeeze(const Array& a, const Axes& axes, StreamOrDevice s = {});
Array expandDims(const Array& a, int axis, StreamOrDevice s = {});
Array expandDims(const Array& a, const Axes& axes, StreamOrDevice s = {});  // axes of the result
Array transpose(const Array& a, StreamOrDevice s = {});                     // reverses the axes
Array transpose(const Array& a, const Axes& axes, StreamOrDevice s = {});
Array swapaxes(const Array& a, int axis1, int axis2, StreamOrDevice s = {});
Array moveaxis(const Array& a, int source, int destination, StreamOrDevice s = {});
Shape broadcastShapes(const Shape& a, const Shape& b);
Array broadcastTo(const Array& a, const Shape& shape, StreamOrDevice s = {});
std::vector<Array> broadcastArrays(const std::vector<Array>& arrays, StreamOrDevice s = {});
// Dtypes promote; zero-extent parts are allowed.
Array concatenate(const std::vector<Array>& arrays, int axis = 0, StreamOrDevice s = {});
Array stack(const std::vector<Array>& arrays, int axis = 0, StreamOrDevice s = {});
// Equal parts (the axis must divide), or pieces split before each of the given offsets.
std::vector<Array> split(const Array& a, int parts, int axis = 0, StreamOrDevice s = {});
std::vector<Array> split(const Array& a, const Shape& indices, int axis = 0, StreamOrDevice s = {});
// Each element repeated in place: [a, b] -> [a, a, b, b].
Array repeat(const Array& a, int repeats, int axis, StreamOrDevice s = {});
Array repeat(const Array& a, int repeats, StreamOrDevice s = {});  // over the flattened array
Array tile(const Array& a, const Shape& reps, StreamOrDevice s = {});
// (before, after) widths per axis, from the first; missing axes get (0, 0).
Array pad(const Array& a, const std::vector<std::pair<int, int>>& widths, const Array& value = Array(0),
          StreamOrDevice s = {});
Array pad(const Array& a, const Axes& axes, const Shape& low, const Shape& high, const Array& value = Array(0),
          StreamOrDevice s = {});
// Circular shift: a positive shift moves elements to higher indices.
Array roll(const Array& a, int shift, int axis, StreamOrDevice s = {});
Array roll(const Array& a, int shift, StreamOrDevice s = {});  // over the flattened array

// ---- Slicing and indexing -------------------------------------------------------------------------------------

// NumPy-style bounds per axis: negatives count from the end, out-of-range bounds clamp, a negative stride
// walks backwards. start/stop must cover every axis; strides default to 1. The result is a view.
Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides = {}, StreamOrDevice s = {});

// Writes `update` (broadcast to the slice) into the slice of src and returns the result. Given an rvalue
// whose buffer nothing else references (no other handle, no view), it writes in place; otherwise it
// copies first, so other holders never see the change. Callers that own the array should pass it with
// std::move: `keys = sliceUpdate(std::move(keys), k, start, stop);`.
Array sliceUpdate(const Array& src, const Array& update, const Shape& start, const Shape& stop,
                  const Shape& strides = {}, StreamOrDevice s = {});
Array sliceUpdate(Array&& src, const Array& update, const Shape& start, const Shape& stop, const Shape& strides = {},
                  StreamOrDevice s = {});

// NumPy-like index components for index().
struct Slice {
    std::optional<int> start;
    std::optional<int> stop;
    int step = 1;
};
struct NewAxis {};
struct Ellipsis {};
inline constexpr NewAxis newAxis{};
inline constexpr Ellipsis ellipsis{};
using Index = std::variant<int, Slice, NewAxis, Ellipsis>;
// a[i, j:k, None, ...]: an integer drops its axis; missing trailing axes are taken whole. A view.
Array index(const Array& a, const std::vector<Index>& indices, StreamOrDevice s = {});

// Gathers along an axis. Indices of any integer dtype; negative indices count from the end; out-of-range
// indices throw. take(a, i, axis) drops the axis; take(a, idx, axis) replaces it by idx's shape.
Array take(const Array& a, int index, int axis, StreamOrDevice s = {});
Array take(const Array& a, const Array& indices, int axis, StreamOrDevice s = {});
Array take(const Array& a, const Array& indices, StreamOrDevice s = {});  // from the flattened array
// indices has a's rank; they broadcast against a on the other axes.
Array takeAlongAxis(const Array& a, const Array& indices, int axis, StreamOrDevice s = {});
// Writes values (broadcast to the indices' shape, cast to a's dtype) at the positions takeAlongAxis
// would read. Empty indices leave a unchanged.
Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis, StreamOrDevice s = {});
// 1-D indices along one axis: result[..., idx[j], ...] = updates[..., j, ...] (scatter) or
// += updates[..., j, ...] accumulating duplicates (scatterAdd). updates broadcast to a's shape with the
// axis replaced by the number of indices; the result keeps a's dtype.
Array scatter(const Array& a, const Array& indices, const Array& updates, int axis, StreamOrDevice s = {});
Array scatterAdd(const Array& a, const Array& indices, const Array& updates, int axis, StreamOrDevice s = {});

// ---- Sorting and selection ------------------------------------------------------------------------------------
// Index results are uint32. NaN sorts last.

Array sort(const Array& a, int axis = -1, StreamOrDevice s = {});
Array argsort(const Array& a, int axis = -1, StreamOrDevice s = {});  // stable, ascending
// Element kth (negative counts from the end) lands in sorted position; smaller ones before it, larger
// after, in unspecified order.
Array partition(const Array& a, int kth, int axis = -1, StreamOrDevice s = {});
Array argpartition(const Array& a, int kth, int axis = -1, StreamOrDevice s = {});
// The k largest values along the axis, ascending.
Array topk(const Array& a, int k, int axis = -1, StreamOrDevice s = {});

// ---- Linear algebra --------------------------------------------------------------------------------------------

// a [..., M, K] @ b [..., K, N] with broadcast batch axes; 1-D operands are promoted like NumPy. Float32
// uses BLAS; half types accumulate in float32 and round once; integer and float64 products are refused.
Array matmul(const Array& a, const Array& b, StreamOrDevice s = {});
// beta * c + alpha * (a @ b), c broadcast to the product.
Array addmm(const Array& c, const Array& a, const Array& b, float alpha = 1.0f, float beta = 1.0f,
            StreamOrDevice s = {});
// out[i] = a[lhs[i]] @ b[rhs[i]]: a [..., M, K], b [..., K, N]; the index arrays (any integer dtype) index
// the flattened batch axes of a and b, and the output batch shape is the broadcast of the index shapes.
// An absent index array means the operand's own batch positions. sortedIndices is only a speed hint.
Array gatherMM(const Array& a, const Array& b, const std::optional<Array>& lhsIndices,
               const std::optional<Array>& rhsIndices, bool sortedIndices = false, StreamOrDevice s = {});

}  // namespace tensor
