// Element-wise ops: conversion, binary arithmetic and comparisons with broadcasting, unary math,
// selection and activations.

#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>

#include "support/error.h"
#include "tensor/internal/elementwise.h"
#include "tensor/kernels/array_bridge.h"
#include "tensor/kernels/kernels.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {
namespace detail {

// Picks the dtype two operands are computed in. When exactly one is weak, its kind counts but its
// width does not, so a host scalar does not widen an array: a weak float with a float16 array
// stays float16.
Dtype promoteOperands(const Array& a, const Array& b) {
    const bool wa = a.isWeak(), wb = b.isWeak();
    if (wa == wb) {
        return promoteTypes(a.dtype(), b.dtype());
    }
    const Dtype strong = wa ? b.dtype() : a.dtype();
    const Dtype weak = wa ? a.dtype() : b.dtype();
    // A weak float turns an integer or bool array into float32, since the array's own dtype could
    // not hold fractions.
    if (isFloating(weak)) {
        return isFloating(strong) ? strong : Dtype::float32;
    }
    // A weak integer adopts the array's dtype, except that bool gives way to int32.
    if (isInteger(weak)) {
        return strong == Dtype::bool_ ? Dtype::int32 : strong;
    }
    return strong;
}

// Gives a's strides as seen through the larger shape out, aligned at the last dimension. A
// contiguous {3, 1} array with strides {1, 1}, viewed as {2, 3, 4}, gets {0, 1, 0}: stride 0 reads
// the same element again along a repeated dimension.
Strides broadcastStrides(const Array& a, const Shape& out) {
    const Shape& shape = a.shape();
    const Strides& st = a.strides();
    Strides r(out.size(), 0);
    // The subtraction is unsigned, so out must have at least as many dimensions as a; pass a shape
    // that a already broadcasts to.
    const size_t lead = out.size() - shape.size();
    for (size_t i = 0; i < shape.size(); ++i) {
        r[lead + i] = (shape[i] == 1 && out[lead + i] != 1) ? 0 : st[i];
    }
    return r;
}

}  // namespace detail

using namespace detail;

namespace {

// Folds the operand shapes into one, starting from the empty shape, which broadcasts with
// anything. Each operand is checked for validity before its shape is read.
Shape broadcastAll(std::initializer_list<const Array*> arrays, const char* op) {
    Shape out;
    for (const Array* a : arrays) {
        checkValid(*a, op);
        try {
            out = broadcastShapes(out, a->shape());
        } catch (const brevon::Error&) {
            // The error is rebuilt here because broadcastShapes sees just two shapes at a time;
            // this message names the op and lists the shapes of all its operands.
            std::string msg = std::string(op) + ": shapes";
            for (const Array* b : arrays) msg += " " + shapeToString(b->shape());
            fail(msg + " do not broadcast");
        }
    }
    return out;
}

// Applies op(x, y) with inputs cast to `compute`; the result has dtype `compute`, or bool for predicates.
template <class Op>
Array binaryCompute(const Array& a, const Array& b, Dtype compute, Dtype result, const char* name, Op op);
template <class Op>
Array unaryCompute(const Array& a, Dtype compute, Dtype result, const char* name, Op op);

// Hands recordOp the operands as the caller passed them, with the numeric work in a lambda.
// Casting and broadcasting happen inside that lambda, as part of the one named op.
template <class Op>
Array binaryOp(const Array& a, const Array& b, Dtype compute, Dtype result, const char* name, Op op) {
    return recordOp(name, {&a, &b}, [&] { return binaryCompute(a, b, compute, result, name, op); });
}

// Runs op over the broadcast shape in three stages: cast both inputs to compute, allocate the
// output, then dispatch on compute to a typed loop. The result dtype must be compute itself or
// bool; other pairs fail.
template <class Op>
Array binaryCompute(const Array& a, const Array& b, Dtype compute, Dtype result, const char* name, Op op) {
    Shape shape = broadcastAll({&a, &b}, name);
    // astype allocates a new array even for an equal dtype, so it is skipped when there is nothing
    // to convert.
    Array ac = a.dtype() == compute ? a : astype(a, compute);
    Array bc = b.dtype() == compute ? b : astype(b, compute);
    Array out = makeArray(shape, result);
    // Set only when values of another type produce a bool. With bool inputs and a bool result, as
    // in logicalAnd, input and output types agree and the plain path serves.
    const bool toBool = result == Dtype::bool_ && compute != Dtype::bool_;
    if (!toBool && result != compute) fail(std::string(name) + ": internal dtype mismatch");
    dispatchDtype(compute, [&]<class T>() {
        // This asks whether op accepts the type by its signature. An error inside a generic
        // lambda's body would stop the build, not select the else branch, so an op that does not
        // suit some dtype must constrain its template or branch with if constexpr.
        if constexpr (std::is_invocable_v<Op, ComputeType<T>, ComputeType<T>>) {
            if (toBool) {
                mapInto<T, bool, 2>({&ac, &bc}, out, op);
            } else {
                mapInto<T, T, 2>({&ac, &bc}, out, op);
            }
        } else {
            fail(std::string(name) + ": unsupported dtype " + std::string(dtypeName(compute)));
        }
    });
    return out;
}

// The one-operand counterpart of binaryOp. It validates the array itself, because unaryCompute,
// unlike broadcastAll, makes no such check.
template <class Op>
Array unaryOp(const Array& a, Dtype compute, Dtype result, const char* name, Op op) {
    checkValid(a, name);
    return recordOp(name, {&a}, [&] { return unaryCompute(a, compute, result, name, op); });
}

// Follows the same cast, allocate and dispatch steps as binaryCompute, but without broadcasting:
// the output takes a's shape.
template <class Op>
Array unaryCompute(const Array& a, Dtype compute, Dtype result, const char* name, Op op) {
    Array ac = a.dtype() == compute ? a : astype(a, compute);
    Array out = makeArray(a.shape(), result);
    const bool toBool = result == Dtype::bool_ && compute != Dtype::bool_;
    if (!toBool && result != compute) fail(std::string(name) + ": internal dtype mismatch");
    dispatchDtype(compute, [&]<class T>() {
        if constexpr (std::is_invocable_v<Op, ComputeType<T>>) {
            if (toBool) {
                mapInto<T, bool, 1>({&ac}, out, op);
            } else {
                mapInto<T, T, 1>({&ac}, out, op);
            }
        } else {
            fail(std::string(name) + ": unsupported dtype " + std::string(dtypeName(compute)));
        }
    });
    return out;
}

// Keeps a floating dtype as it is, so halves stay halves, and sends integers and bools to float32.
Dtype floatOf(Dtype d) { return isFloating(d) ? d : Dtype::float32; }

// Float-valued unary math: integers and bools compute in float32.
template <class Op>
Array floatUnary(const Array& a, const char* name, Op op) {
    checkValid(a, name);
    const Dtype d = floatOf(a.dtype());
    // Only floating-point instantiations exist, so integer bodies never compile.
    auto floatOnly = [op]<class T>(T x) -> T requires std::is_floating_point_v<T> { return op(x); };
    return unaryOp(a, d, d, name, floatOnly);
}

// Operands of one float type and one shape, both contiguous (the residual adds of a forward pass): one
// vectorised pass of the kernel, with the element-wise path's rounding.
bool arithmeticKernelApplies(const Array& a, const Array& b, Dtype d) {
    // The kernel gets bare pointers and one element count, so it knows nothing of strides, casts
    // or broadcasting. Equal shapes, equal dtypes and contiguous storage make position i of both
    // buffers the same element.
    return kernels::hasKernelElem(d) && a.dtype() == d && b.dtype() == d && a.shape() == b.shape() && a.size() > 0 &&
           a.isContiguous() && b.isContiguous();
}

// Shared path for ops whose result has the promoted dtype of the operands. With a kernel given, op
// remains the fallback, so both must compute the same function.
template <class Op>
Array arithmetic(const Array& a, const Array& b, const char* name, Op op,
                 std::optional<kernels::Arith> kernel = std::nullopt) {
    checkValid(a, name);
    checkValid(b, name);
    const Dtype d = promoteOperands(a, b);
    if (!kernel) return binaryOp(a, b, d, d, name, op);
    // The choice between kernel and loop is made inside the recorded lambda, so the op is recorded
    // with the same name and inputs whichever one runs.
    return recordOp(name, {&a, &b}, [&] {
        if (!arithmeticKernelApplies(a, b, d)) return binaryCompute(a, b, d, d, name, op);
        // Storage can start uninitialised because the kernel is given the full element count to
        // write.
        Array out = Array::uninitialized(a.shape(), d);
        kernels::arithmetic(*kernel, a.rawData(), b.rawData(), kernels::elemOf(d, name), out.mutableRawData(),
                            static_cast<int64_t>(a.size()));
        return out;
    });
}

// Compares in the promoted dtype and stores bool: an int32 array against a weak 1.5 is compared in
// float32, so 1 < 1.5 holds instead of the scalar being cut to 1.
template <class Op>
Array comparison(const Array& a, const Array& b, const char* name, Op op) {
    checkValid(a, name);
    checkValid(b, name);
    return binaryOp(a, b, promoteOperands(a, b), Dtype::bool_, name, op);
}

// Also true for bool, which is why the shift ops exclude bool separately.
template <class T>
constexpr bool isIntLike = std::is_integral_v<T>;

template <class Op>
Array integerOnly(const Array& a, const Array& b, const char* name, Op op) {
    checkValid(a, name);
    checkValid(b, name);
    const Dtype d = promoteOperands(a, b);
    // The test is on the promoted dtype, so one floating operand is enough to reject the pair,
    // even if the other is an integer.
    if (isFloating(d)) {
        fail(std::string(name) + ": needs integer or bool operands, got " + std::string(dtypeName(d)));
    }
    return binaryOp(a, b, d, d, name, op);
}

// Inverse error function in double precision, for one value. The ends of the domain map to
// infinities and anything beyond them to NaN. A NaN input fails both range tests and passes
// through the arithmetic as NaN.
double erfinvScalar(double x) {
    if (x <= -1.0)
        return x == -1.0 ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    if (x >= 1.0) return x == 1.0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
    // Initial guess (Giles' single-precision approximation), then Newton steps on erf(y) - x.
    double w = -std::log((1.0 - x) * (1.0 + x));
    double p;
    // w grows as x nears either end. Below 5, which means |x| up to about 0.9966, one polynomial
    // in w is enough; closer to the ends a second one in sqrt(w) takes over. Both are evaluated by
    // nested multiplication, highest coefficient first, so the order of the lines matters.
    if (w < 5.0) {
        w -= 2.5;
        p = 2.81022636e-08;
        p = 3.43273939e-07 + p * w;
        p = -3.5233877e-06 + p * w;
        p = -4.39150654e-06 + p * w;
        p = 0.00021858087 + p * w;
        p = -0.00125372503 + p * w;
        p = -0.00417768164 + p * w;
        p = 0.246640727 + p * w;
        p = 1.50140941 + p * w;
    } else {
        w = std::sqrt(w) - 3.0;
        p = -0.000200214257;
        p = 0.000100950558 + p * w;
        p = 0.00134934322 + p * w;
        p = -0.00367342844 + p * w;
        p = 0.00573950773 + p * w;
        p = -0.0076224613 + p * w;
        p = 0.00943887047 + p * w;
        p = 1.00167406 + p * w;
        p = 2.83297682 + p * w;
    }
    // p depends on x only through (1 - x)(1 + x), which is the same for x and -x. Multiplying by x
    // therefore gives the guess the right sign, and exactly 0 at x = 0.
    double y = p * x;
    const double twoOverSqrtPi = 1.1283791670955126;
    for (int i = 0; i < 3; ++i) {
        double err = std::erf(y) - x;
        // The divisor is the derivative of erf at y, 2/sqrt(pi) * exp(-y * y). Each Newton step
        // roughly doubles the number of correct digits, so a few steps lift the single-precision
        // guess towards double precision.
        y -= err / (twoOverSqrtPi * std::exp(-y * y));
    }
    return y;
}

// Division rounded towards minus infinity, not towards zero as C++ integer division does.
// remainderValue follows the same convention, so for integers with a non-zero divisor, quotient *
// y + remainder gives x back.
template <class T>
T floorDivideValue(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::floor(x / y);
    } else if constexpr (std::is_same_v<T, bool>) {
        // For bool, dividing by true returns x and dividing by false gives false, in line with the
        // integer rule for zero.
        return y ? x : false;
    } else {
        if (y == 0) return 0;  // integer division by zero gives 0 rather than trapping
        if constexpr (std::is_signed_v<T>) {
            // The lowest value divided by -1 does not fit in the type and can trap, so x is
            // returned, which is what wrapping would give.
            if (x == std::numeric_limits<T>::lowest() && y == -1) return x;
            T q = x / y;
            // Truncation is one too high when the division is inexact and the signs differ: -7 / 2
            // truncates to -3 with remainder -1, and the step down gives -4.
            if ((x % y != 0) && ((x < 0) != (y < 0))) --q;
            return q;
        } else {
            return x / y;
        }
    }
}

// The remainder takes the sign of the divisor, where fmod and % take that of the dividend.
template <class T>
T remainderValue(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        T r = std::fmod(x, y);
        // Adding y moves a remainder of the wrong sign into range: for -7 and 2, fmod gives -1 and
        // the result is 1. A zero divisor makes fmod return NaN, which stays NaN.
        if (r != 0 && ((r < 0) != (y < 0))) r += y;
        return r;
    } else if constexpr (std::is_same_v<T, bool>) {
        return false;
    } else {
        if (y == 0) return 0;
        if constexpr (std::is_signed_v<T>) {
            // Anything divided by -1 leaves 0. Answering early also avoids lowest % -1, which is
            // undefined just like the matching division.
            if (y == -1) return 0;
            T r = x % y;
            // The same correction as for floats: 7 and -2 leave 1, which becomes -1.
            if (r != 0 && ((r < 0) != (y < 0))) r += y;
            return r;
        } else {
            return x % y;
        }
    }
}

// Powers in the operands' own type: std::pow for floats, repeated squaring for integers.
template <class T>
T powerValue(T x, T y) {
    if constexpr (std::is_floating_point_v<T>) {
        return std::pow(x, y);
    } else if constexpr (std::is_same_v<T, bool>) {
        // The truth table of x to the power y on 0 and 1: only 0 to the power 1 is 0, and 0 to the
        // power 0 counts as 1.
        return x || !y;
    } else {
        if constexpr (std::is_signed_v<T>) {
            // A negative exponent gives a fraction, cut to 0, unless the base is 1 or -1. For -1
            // the parity of y picks the sign. Handling this first also matters for the loop below,
            // where shifting a negative e right would not reach 0.
            if (y < 0) return x == 1 ? 1 : (x == -1 ? ((y & 1) ? -1 : 1) : 0);
        }
        T result = 1;
        T base = x;
        auto e = y;
        // Each bit of the exponent decides whether the current square joins the product. For 3 to
        // the power 5, binary 101, result becomes 3, skips 9, then takes 81 to reach 243.
        while (e) {
            if (e & 1) result = static_cast<T>(result * base);
            base = static_cast<T>(base * base);
            e >>= 1;
        }
        return result;
    }
}

}  // namespace

namespace {
// Declared ahead because the public wrappers call these from their recorded lambdas before the
// bodies appear.
Array whereCompute(const Array& cond, const Array& x, const Array& y);
Array astypeCompute(const Array& a, Dtype dtype);
}  // namespace

// ---- Conversion -------------------------------------------------------------------------------------------

Array astype(const Array& a, Dtype dtype, StreamOrDevice) {
    checkValid(a, "astype");
    // The target dtype cannot be read from the input, so the second lambda stores it in the record
    // as an integer.
    return recordOp(
        "astype", {&a}, [&] { return astypeCompute(a, dtype); },
        [&](OpRecord& r) { r.ints = {static_cast<int64_t>(dtype)}; });
}

namespace {
// Maps the float dtypes known to the converter to its own element type; an empty result sends
// astypeCompute to the generic loop.
std::optional<kernels::Elem> kernelElem(Dtype d) {
    switch (d) {
        case Dtype::float32:
            return kernels::Elem::f32;
        case Dtype::float16:
            return kernels::Elem::f16;
        case Dtype::bfloat16:
            return kernels::Elem::bf16;
        default:
            return std::nullopt;
    }
}

// Builds a new array in every case, even when the dtype does not change. contiguous and the weak
// branch of copy depend on that.
Array astypeCompute(const Array& a, Dtype dtype) {
    Array out = makeArray(a.shape(), dtype);
    if (a.size() == 0) {
        return out;
    }
    // Contiguous float conversions use the vectorised converter.
    const auto from = kernelElem(a.dtype()), to = kernelElem(dtype);
    // The converter reads one flat buffer, so strided views go to the generic loop, as do copies
    // within one dtype and pairs involving integers or bool.
    if (from && to && a.dtype() != dtype && a.isContiguous()) {
        kernels::convert(a.rawData(), *from, outData<char>(out), *to, static_cast<int64_t>(a.size()));
        return out;
    }
    // The nested dispatch instantiates the loop for each pair of source and target type. With
    // equal types it is a plain copy that gathers a strided view into order.
    dispatchDtype(a.dtype(), [&]<class From>() {
        dispatchDtype(dtype, [&]<class To>() {
            // Copy raw values; ComputeType<From> would round halves through float first, which is exact.
            mapInto<From, To, 1>({&a}, out, [](auto v) { return v; });
        });
    });
    return out;
}
}  // namespace

// Returns the same array when its elements already lie in order, so the result may share storage
// with a. Otherwise it casts to the dtype a already has; a shortcut in astype for equal dtypes
// would break this.
Array contiguous(const Array& a, StreamOrDevice s) {
    checkValid(a, "contiguous");
    if (a.isContiguous()) {
        return a;
    }
    return astype(a, a.dtype(), s);
}

// For an ordinary array this makes a new handle on the same impl and copies no elements. A weak
// one goes through astype and gets an array of its own.
Array copy(const Array& a, StreamOrDevice) {
    checkValid(a, "copy");
    if (a.isWeak()) {
        return astype(a, a.dtype());
    }
    return Array(a.impl());
}

Array stopGradient(const Array& a, StreamOrDevice) {
    checkValid(a, "stopGradient");
    // A distinct handle (a view of the same buffer), so a tape can tell the constant from its source.
    return recordOp("stopGradient", {&a}, [&] { return makeView(a, a.shape(), a.strides(), a.offset()); });
}

// ---- Binary -------------------------------------------------------------------------------------------------

Array add(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(
        a, b, "add", [](auto x, auto y) { return x + y; }, kernels::Arith::add);
}
Array subtract(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(
        a, b, "subtract", [](auto x, auto y) { return x - y; }, kernels::Arith::subtract);
}
Array multiply(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(
        a, b, "multiply", [](auto x, auto y) { return x * y; }, kernels::Arith::multiply);
}
Array divide(const Array& a, const Array& b, StreamOrDevice) {
    checkValid(a, "divide");
    checkValid(b, "divide");
    // Division happens in a float type even for two integer arrays, so 7 / 2 gives 3.5;
    // floorDivide is the op that stays in integers. Division by zero follows floating-point rules
    // and gives an infinity or NaN.
    const Dtype d = floatOf(promoteOperands(a, b));
    return binaryOp(a, b, d, d, "divide", [](auto x, auto y) { return x / y; });
}
Array floorDivide(const Array& a, const Array& b, StreamOrDevice) {
    // No kernel is named, so this op, like remainder and power below, goes through the generic
    // loop with its scalar helper.
    return arithmetic(a, b, "floorDivide", []<class T>(T x, T y) { return floorDivideValue<T>(x, y); });
}
Array remainder(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(a, b, "remainder", []<class T>(T x, T y) { return remainderValue<T>(x, y); });
}
Array power(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(a, b, "power", []<class T>(T x, T y) { return powerValue<T>(x, y); });
}
Array maximum(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(a, b, "maximum", []<class T>(T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
            // Comparisons with NaN are false, so without this test maximum(NaN, 1) would return 1
            // while maximum(1, NaN) returned NaN. With it, a NaN on either side gives NaN.
            if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<T>::quiet_NaN();
        }
        return x > y ? x : y;
    });
}
Array minimum(const Array& a, const Array& b, StreamOrDevice) {
    return arithmetic(a, b, "minimum", []<class T>(T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
            // As in maximum, NaN is handled first so that the result does not depend on operand
            // order.
            if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<T>::quiet_NaN();
        }
        return x < y ? x : y;
    });
}
Array logaddexp(const Array& a, const Array& b, StreamOrDevice) {
    checkValid(a, "logaddexp");
    checkValid(b, "logaddexp");
    const Dtype d = floatOf(promoteOperands(a, b));
    // Computes log(exp(x) + exp(y)) without forming either exponential: the larger operand is
    // taken out, leaving a term between 0 and log 2. For x = y = 1000 the result is 1000 + log 2,
    // about 1000.693, where exp(1000) would overflow.
    return binaryOp(a, b, d, d, "logaddexp", []<class T>(T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<T>::quiet_NaN();
            const T m = x > y ? x : y;
            if (std::isinf(m) && m < 0) return m;  // both -inf
            // An infinite maximum is returned directly, since for two equal infinities x - y below
            // would be NaN.
            if (std::isinf(m)) return m;
            return m + std::log1p(std::exp(-std::abs(x - y)));
        } else {
            // Needed only for compilation, as the dispatch instantiates integer types too; d is
            // floating, so it does not run.
            return x;
        }
    });
}
Array arctan2(const Array& a, const Array& b, StreamOrDevice) {
    checkValid(a, "arctan2");
    checkValid(b, "arctan2");
    const Dtype d = floatOf(promoteOperands(a, b));
    return binaryOp(a, b, d, d, "arctan2", []<class T>(T x, T y) -> T {
        if constexpr (std::is_floating_point_v<T>) {
            // The first operand is the ordinate and the second the abscissa. Both signs choose the
            // quadrant: (1, -1) gives 3/4 pi, where atan of the quotient would give -1/4 pi.
            return std::atan2(x, y);
        } else {
            return x;
        }
    });
}

Array equal(const Array& a, const Array& b, StreamOrDevice) {
    return comparison(a, b, "equal", [](auto x, auto y) { return x == y; });
}
Array notEqual(const Array& a, const Array& b, StreamOrDevice) {
    // NaN differs from everything including itself, so this yields true where equal yields false.
    return comparison(a, b, "notEqual", [](auto x, auto y) { return x != y; });
}
Array less(const Array& a, const Array& b, StreamOrDevice) {
    return comparison(a, b, "less", [](auto x, auto y) { return x < y; });
}
Array lessEqual(const Array& a, const Array& b, StreamOrDevice) {
    return comparison(a, b, "lessEqual", [](auto x, auto y) { return x <= y; });
}
Array greater(const Array& a, const Array& b, StreamOrDevice) {
    return comparison(a, b, "greater", [](auto x, auto y) { return x > y; });
}
Array greaterEqual(const Array& a, const Array& b, StreamOrDevice) {
    return comparison(a, b, "greaterEqual", [](auto x, auto y) { return x >= y; });
}
Array logicalAnd(const Array& a, const Array& b, StreamOrDevice) {
    checkValid(a, "logicalAnd");
    checkValid(b, "logicalAnd");
    // Both operands are cast to bool before the lambda sees them, so the test is on truth values,
    // not on bits as in bitwiseAnd.
    return binaryOp(a, b, Dtype::bool_, Dtype::bool_, "logicalAnd", [](bool x, bool y) { return x && y; });
}
Array logicalOr(const Array& a, const Array& b, StreamOrDevice) {
    checkValid(a, "logicalOr");
    checkValid(b, "logicalOr");
    return binaryOp(a, b, Dtype::bool_, Dtype::bool_, "logicalOr", [](bool x, bool y) { return x || y; });
}
Array bitwiseAnd(const Array& a, const Array& b, StreamOrDevice) {
    // The branch returning x lets the float instantiations compile; integerOnly rejects floating
    // operands before the loop is reached. The same holds for the other bitwise ops and the
    // shifts.
    return integerOnly(a, b, "bitwiseAnd", []<class T>(T x, T y) -> T {
        if constexpr (isIntLike<T>)
            return static_cast<T>(x & y);
        else
            return x;
    });
}
Array bitwiseOr(const Array& a, const Array& b, StreamOrDevice) {
    return integerOnly(a, b, "bitwiseOr", []<class T>(T x, T y) -> T {
        if constexpr (isIntLike<T>)
            return static_cast<T>(x | y);
        else
            return x;
    });
}
Array bitwiseXor(const Array& a, const Array& b, StreamOrDevice) {
    return integerOnly(a, b, "bitwiseXor", []<class T>(T x, T y) -> T {
        if constexpr (isIntLike<T>)
            return static_cast<T>(x ^ y);
        else
            return x;
    });
}
Array leftShift(const Array& a, const Array& b, StreamOrDevice) {
    // Bool operands are accepted, but the first one comes back unchanged.
    return integerOnly(a, b, "leftShift", []<class T>(T x, T y) -> T {
        if constexpr (isIntLike<T> && !std::is_same_v<T, bool>) {
            using U = std::make_unsigned_t<T>;
            // C++ leaves a shift by a negative count, or by the type's width or more, undefined.
            // Here such counts give 0, so an int32 1 shifted by 32 is 0.
            if (y < 0 || static_cast<uint64_t>(y) >= sizeof(T) * 8) return 0;
            // Shifting the unsigned form lets bits move into and past the sign bit without signed
            // overflow.
            return static_cast<T>(static_cast<U>(x) << y);
        } else {
            return x;
        }
    });
}
Array rightShift(const Array& a, const Array& b, StreamOrDevice) {
    return integerOnly(a, b, "rightShift", []<class T>(T x, T y) -> T {
        if constexpr (isIntLike<T> && !std::is_same_v<T, bool>) {
            // Out-of-range counts give what shifting out every bit would leave, with the sign
            // filling in: -8 becomes -1 and 8 becomes 0. Negative counts are treated the same way.
            if (y < 0 || static_cast<uint64_t>(y) >= sizeof(T) * 8) return x < 0 ? T(-1) : T(0);
            return static_cast<T>(x >> y);
        } else {
            return x;
        }
    });
}

Array where(const Array& cond, const Array& x, const Array& y, StreamOrDevice) {
    return recordOp("where", {&cond, &x, &y}, [&] { return whereCompute(cond, x, y); });
}

namespace {
// Chooses between x and y element by element over the broadcast shape of all three. Only x and y
// decide the result dtype; cond is merely read as bool.
Array whereCompute(const Array& cond, const Array& x, const Array& y) {
    Shape shape = broadcastAll({&cond, &x, &y}, "where");
    const Dtype d = promoteOperands(x, y);
    Array c = cond.dtype() == Dtype::bool_ ? cond : astype(cond, Dtype::bool_);
    Array xc = x.dtype() == d ? x : astype(x, d);
    Array yc = y.dtype() == d ? y : astype(y, d);
    Array out = makeArray(shape, d);
    dispatchDtype(d, [&]<class T>() {
        // Select raw storage values: no arithmetic, so halves need no float round trip.
        const Strides so = out.implRef().strides;
        // Each input gets strides spanning the full result shape, so a scalar such as the zero in
        // tril is re-read with stride 0 and needs no expanded copy.
        const Strides sc = broadcastStrides(c, shape), sx = broadcastStrides(xc, shape),
                      sy = broadcastStrides(yc, shape);
        const bool* pc = inData<bool>(c);
        const T* px = inData<T>(xc);
        const T* py = inData<T>(yc);
        T* po = outData<T>(out);
        // The strides are listed as output, cond, x, y, and off and st inside the lambda use that
        // same order; changing one without the other would mix up the operands. Each call handles
        // one run of n elements at fixed strides.
        parallelRuns<4>(shape, {&so, &sc, &sx, &sy}, static_cast<int64_t>(out.size()),
                        [&](const std::array<int64_t, 4>& off, int64_t n, const std::array<int64_t, 4>& st) {
                            for (int64_t i = 0; i < n; ++i) {
                                po[off[0] + i * st[0]] =
                                    pc[off[1] + i * st[1]] ? px[off[2] + i * st[2]] : py[off[3] + i * st[3]];
                            }
                        });
    });
    return out;
}
}  // namespace

Array clip(const Array& a, const std::optional<Array>& lo, const std::optional<Array>& hi, StreamOrDevice) {
    checkValid(a, "clip");
    Array r = a;
    // Built from maximum and minimum, so NaN elements stay NaN and a bound can promote the dtype.
    // The lower bound goes first, which lets the upper one win if they cross: 5 with bounds 10 and
    // 3 becomes 10, then 3.
    if (lo) r = maximum(r, *lo);
    if (hi) r = minimum(r, *hi);
    if (!lo && !hi) r = copy(a);
    return r;
}

// ---- Unary --------------------------------------------------------------------------------------------------

Array negative(const Array& a, StreamOrDevice) {
    checkValid(a, "negative");
    if (a.dtype() == Dtype::bool_) fail("negative: not defined for bool arrays");
    // The cast is needed because negating a type narrower than int yields int. For an unsigned
    // type the result wraps, so 1 becomes the largest value.
    return unaryOp(a, a.dtype(), a.dtype(), "negative", []<class T>(T x) -> T { return static_cast<T>(-x); });
}
Array abs(const Array& a, StreamOrDevice) {
    checkValid(a, "abs");
    // fabs also clears the sign of -0.0, which the comparison used for signed integers would leave
    // in place.
    return unaryOp(a, a.dtype(), a.dtype(), "abs", []<class T>(T x) -> T {
        if constexpr (std::is_unsigned_v<T> || std::is_same_v<T, bool>)
            return x;
        else if constexpr (std::is_floating_point_v<T>)
            return std::fabs(x);
        else
            return static_cast<T>(x < 0 ? -x : x);
    });
}
Array sign(const Array& a, StreamOrDevice) {
    checkValid(a, "sign");
    // Subtracting the two comparisons gives 1, 0 or -1. NaN would come out as 0 that way, so it is
    // returned as it is.
    return unaryOp(a, a.dtype(), a.dtype(), "sign", []<class T>(T x) -> T {
        if constexpr (std::is_same_v<T, bool>)
            return x;
        else if constexpr (std::is_floating_point_v<T>)
            return std::isnan(x) ? x : T((x > 0) - (x < 0));
        else
            return static_cast<T>((x > 0) - (x < T(0)));
    });
}
Array square(const Array& a, StreamOrDevice) {
    checkValid(a, "square");
    // The input dtype is kept, so narrow integers are cut back to their own width after the
    // multiplication.
    return unaryOp(a, a.dtype(), a.dtype(), "square", []<class T>(T x) -> T {
        if constexpr (std::is_same_v<T, bool>)
            return x;
        else
            return static_cast<T>(x * x);
    });
}
Array sqrt(const Array& a, StreamOrDevice) {
    return floatUnary(a, "sqrt", []<class T>(T x) -> T { return std::sqrt(x); });
}
Array rsqrt(const Array& a, StreamOrDevice) {
    // Zero gives infinity and a negative input gives NaN, both without an error.
    return floatUnary(a, "rsqrt", []<class T>(T x) -> T { return T(1) / std::sqrt(x); });
}
Array reciprocal(const Array& a, StreamOrDevice) {
    // Integers are converted to float32 first, so 4 gives 0.25 and not 0.
    return floatUnary(a, "reciprocal", []<class T>(T x) -> T { return T(1) / x; });
}
Array exp(const Array& a, StreamOrDevice) {
    return floatUnary(a, "exp", []<class T>(T x) -> T { return std::exp(x); });
}
Array expm1(const Array& a, StreamOrDevice) {
    // Near zero exp(x) - 1 loses its digits: for 1e-10 in float32 it would be exactly 0, while
    // expm1 returns about 1e-10. log1p below does the same for arguments close to 1.
    return floatUnary(a, "expm1", []<class T>(T x) -> T { return std::expm1(x); });
}
Array log(const Array& a, StreamOrDevice) {
    return floatUnary(a, "log", []<class T>(T x) -> T { return std::log(x); });
}
Array log1p(const Array& a, StreamOrDevice) {
    return floatUnary(a, "log1p", []<class T>(T x) -> T { return std::log1p(x); });
}
Array log2(const Array& a, StreamOrDevice) {
    return floatUnary(a, "log2", []<class T>(T x) -> T { return std::log2(x); });
}
Array log10(const Array& a, StreamOrDevice) {
    return floatUnary(a, "log10", []<class T>(T x) -> T { return std::log10(x); });
}
Array sin(const Array& a, StreamOrDevice) {
    return floatUnary(a, "sin", []<class T>(T x) -> T { return std::sin(x); });
}
Array cos(const Array& a, StreamOrDevice) {
    return floatUnary(a, "cos", []<class T>(T x) -> T { return std::cos(x); });
}
Array tan(const Array& a, StreamOrDevice) {
    return floatUnary(a, "tan", []<class T>(T x) -> T { return std::tan(x); });
}
Array tanh(const Array& a, StreamOrDevice) {
    return floatUnary(a, "tanh", []<class T>(T x) -> T { return std::tanh(x); });
}
Array sigmoid(const Array& a, StreamOrDevice) {
    return floatUnary(a, "sigmoid", []<class T>(T x) -> T {
        // Split by sign so that exp never overflows.
        if (x >= 0) return T(1) / (T(1) + std::exp(-x));
        // Negative x uses the same fraction multiplied through by exp(x). At -1000, e is 0 and the
        // result is 0 / 1, with no overflow on the way.
        const T e = std::exp(x);
        return e / (T(1) + e);
    });
}
Array erf(const Array& a, StreamOrDevice) {
    return floatUnary(a, "erf", []<class T>(T x) -> T { return std::erf(x); });
}
Array erfinv(const Array& a, StreamOrDevice) {
    // Values are widened to double for the Newton steps and narrowed once at the end. Inputs
    // outside -1 to 1 give NaN.
    return floatUnary(a, "erfinv", []<class T>(T x) -> T { return static_cast<T>(erfinvScalar(x)); });
}
double erfinv(double x) { return erfinvScalar(x); }

Array floor(const Array& a, StreamOrDevice) {
    checkValid(a, "floor");
    // Integers and bools are already whole, so they keep their dtype instead of moving to float32;
    // ceil and round do the same.
    if (!isFloating(a.dtype())) return copy(a);
    return unaryOp(a, a.dtype(), a.dtype(), "floor", []<class T>(T x) -> T { return static_cast<T>(std::floor(x)); });
}
Array ceil(const Array& a, StreamOrDevice) {
    checkValid(a, "ceil");
    if (!isFloating(a.dtype())) return copy(a);
    return unaryOp(a, a.dtype(), a.dtype(), "ceil", []<class T>(T x) -> T { return static_cast<T>(std::ceil(x)); });
}
Array round(const Array& a, StreamOrDevice) {
    checkValid(a, "round");
    if (!isFloating(a.dtype())) return copy(a);
    // nearbyint follows the current rounding mode. In the default mode ties go to the even
    // neighbour, so 2.5 gives 2 and 3.5 gives 4.
    return unaryOp(a, a.dtype(), a.dtype(), "round",
                   []<class T>(T x) -> T { return static_cast<T>(std::nearbyint(x)); });
}
Array logicalNot(const Array& a, StreamOrDevice) {
    checkValid(a, "logicalNot");
    return unaryOp(a, Dtype::bool_, Dtype::bool_, "logicalNot", [](bool x) { return !x; });
}
Array bitwiseInvert(const Array& a, StreamOrDevice) {
    checkValid(a, "bitwiseInvert");
    if (isFloating(a.dtype())) fail("bitwiseInvert: needs an integer or bool array");
    return unaryOp(a, a.dtype(), a.dtype(), "bitwiseInvert", []<class T>(T x) -> T {
        // Bool needs logical negation: ~true is -2 as an int, which would convert back to true.
        if constexpr (std::is_same_v<T, bool>)
            return !x;
        else if constexpr (std::is_integral_v<T>)
            return static_cast<T>(~x);
        else
            return x;
    });
}
Array isnan(const Array& a, StreamOrDevice) {
    checkValid(a, "isnan");
    // Integer and bool arrays cannot hold NaN or infinity, so the answer is constant and no
    // element is read. isfinite returns all true for the same reason.
    if (!isFloating(a.dtype())) return zeros(a.shape(), Dtype::bool_);
    return unaryOp(a, a.dtype(), Dtype::bool_, "isnan", []<class T>(T x) -> bool { return std::isnan(x); });
}
Array isinf(const Array& a, StreamOrDevice) {
    checkValid(a, "isinf");
    if (!isFloating(a.dtype())) return zeros(a.shape(), Dtype::bool_);
    return unaryOp(a, a.dtype(), Dtype::bool_, "isinf", []<class T>(T x) -> bool { return std::isinf(x); });
}
Array isfinite(const Array& a, StreamOrDevice) {
    checkValid(a, "isfinite");
    if (!isFloating(a.dtype())) return ones(a.shape(), Dtype::bool_);
    return unaryOp(a, a.dtype(), Dtype::bool_, "isfinite", []<class T>(T x) -> bool { return std::isfinite(x); });
}

// ---- Activations ------------------------------------------------------------------------------------------

Array silu(const Array& a, StreamOrDevice) {
    checkValid(a, "silu");
    // The activation of every gated MLP: float32 and half arrays take the vectorised kernel.
    if (kernels::hasKernelElem(a.dtype()))
        return recordOp("silu", {&a}, [&] {
            // The kernel walks a flat buffer, so a strided input is gathered into order first.
            const Array ac = a.contiguous();
            Array out = Array::uninitialized(a.shape(), a.dtype());
            const kernels::Elem e = kernels::elemOf(a.dtype(), "silu");
            // An empty input skips the kernel and returns the empty output.
            if (a.size() > 0) kernels::silu(ac.rawData(), e, out.mutableRawData(), e, static_cast<int64_t>(a.size()));
            return out;
        });
    // Dtypes without a kernel arrive here, and integers and bools then compute in float32. As in
    // sigmoid, the split by sign keeps the argument of exp at or below zero, so it cannot
    // overflow.
    return floatUnary(a, "silu", []<class T>(T x) -> T {
        if (x >= 0) return x / (T(1) + std::exp(-x));
        const T e = std::exp(x);
        return x * e / (T(1) + e);
    });
}
Array gelu(const Array& a, StreamOrDevice) {
    // The factor beside x runs smoothly from 0 to 1: far below zero erf is -1 and the result fades
    // to 0, far above it erf is 1 and x passes through unchanged.
    return floatUnary(a, "gelu",
                      []<class T>(T x) -> T { return x * (T(1) + std::erf(x * T(0.70710678118654752440))) * T(0.5); });
}
Array geluApprox(const Array& a, StreamOrDevice) {
    // Replaces erf by tanh of a cubic in x, with the same limits on both sides, so values differ
    // slightly from gelu in between.
    return floatUnary(a, "geluApprox", []<class T>(T x) -> T {
        return T(0.5) * x * (T(1) + std::tanh(T(0.79788456080286535588) * (x + T(0.044715) * x * x * x)));
    });
}
Array relu(const Array& a, StreamOrDevice) {
    checkValid(a, "relu");
    // Runs in the input dtype, so integers stay integers. NaN fails the comparison and becomes 0.
    return unaryOp(a, a.dtype(), a.dtype(), "relu", []<class T>(T x) -> T {
        if constexpr (std::is_same_v<T, bool>)
            return x;
        else
            return x > T(0) ? x : T(0);
    });
}
Array relu2(const Array& a, StreamOrDevice) {
    checkValid(a, "relu2");
    // The square of relu: 3 gives 9 and -3 gives 0. The product is cast back to the input dtype.
    return unaryOp(a, a.dtype(), a.dtype(), "relu2", []<class T>(T x) -> T {
        if constexpr (std::is_same_v<T, bool>)
            return x;
        else
            return x > T(0) ? static_cast<T>(x * x) : T(0);
    });
}
Array softplus(const Array& a, StreamOrDevice) {
    // Equals log(1 + exp(x)) with the large part taken out: at 100 it is 100 plus a tiny term,
    // where exp(100) would overflow float32. At -2 it is log1p(exp(-2)), about 0.127.
    return floatUnary(a, "softplus",
                      []<class T>(T x) -> T { return (x > T(0) ? x : T(0)) + std::log1p(std::exp(-std::fabs(x))); });
}

// ---- Operators ------------------------------------------------------------------------------------------------

Array operator+(const Array& a, const Array& b) { return add(a, b); }
Array operator-(const Array& a, const Array& b) { return subtract(a, b); }
Array operator*(const Array& a, const Array& b) { return multiply(a, b); }
// Two integer arrays also divide as floats here, unlike / on C++ ints.
Array operator/(const Array& a, const Array& b) { return divide(a, b); }
Array operator-(const Array& a) { return negative(a); }
Array operator<(const Array& a, const Array& b) { return less(a, b); }
Array operator<=(const Array& a, const Array& b) { return lessEqual(a, b); }
Array operator>(const Array& a, const Array& b) { return greater(a, b); }
Array operator>=(const Array& a, const Array& b) { return greaterEqual(a, b); }
// Returns an array of bools, one per element, not a single answer on whether the arrays match.
Array operator==(const Array& a, const Array& b) { return equal(a, b); }
Array operator!=(const Array& a, const Array& b) { return notEqual(a, b); }
// An overloaded && or || does not short-circuit: both operands are evaluated in full before the
// call.
Array operator&&(const Array& a, const Array& b) { return logicalAnd(a, b); }
Array operator||(const Array& a, const Array& b) { return logicalOr(a, b); }
Array operator!(const Array& a) { return logicalNot(a); }

}  // namespace tensor
