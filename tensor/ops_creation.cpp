// Array creation: constants, ranges and triangular masks.

#include <cmath>
#include <cstring>

#include "tensor/internal/elementwise.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// A contiguous array of `shape` filled with the single element of value (cast to dtype).
Array filled(const Shape& shape, const Array& value, Dtype dtype) {
    // A value with more than one element repeats by broadcasting, so shape {3} fills both rows of
    // {2, 3}. The astype call then writes the repeated view out into an array of its own, even
    // when the dtype already matches.
    if (value.size() != 1) {
        return astype(broadcastTo(value, shape), dtype);
    }
    Array out = makeArray(shape, dtype);
    const size_t n = out.size();
    if (n == 0) {
        return out;
    }
    // The cast runs once, on the single element; the loops below only repeat its stored bytes.
    Array v = astype(value, dtype);
    const size_t item = itemSize(dtype);
    char* dst = outData<char>(out);
    const char* src = inData<char>(v);
    bool allZero = true;
    // Zero is tested on bytes, not by value: -0.0 has its sign bit set, fails the test and keeps
    // its sign through the typed loop.
    for (size_t i = 0; i < item; ++i) allZero = allZero && src[i] == 0;
    if (allZero) {
        std::memset(dst, 0, n * item);
        return out;
    }
    // T is used purely as storage here: the element is loaded and stored without arithmetic.
    dispatchDtype(dtype, [&]<class T>() {
        T x;
        std::memcpy(&x, src, sizeof(T));
        T* p = reinterpret_cast<T*>(dst);
        for (size_t i = 0; i < n; ++i) p[i] = x;
    });
    return out;
}

Dtype scalarDtype(const Array& value) {
    // A weak host scalar gives the default dtype of its kind.
    return value.dtype();
}

}  // namespace

Array zeros(const Shape& shape, Dtype dtype, StreamOrDevice) {
    Array out = makeArray(shape, dtype);
    std::memset(outData<char>(out), 0, out.nbytes());
    return out;
}

Array ones(const Shape& shape, Dtype dtype, StreamOrDevice) { return filled(shape, Array(1), dtype); }

Array full(const Shape& shape, const Array& value, Dtype dtype, StreamOrDevice) {
    checkValid(value, "full");
    // Under a tape, written from recorded ops so that a gradient reaches the value.
    if (recording()) return contiguous(broadcastTo(astype(value, dtype), shape));
    return filled(shape, value, dtype);
}

Array full(const Shape& shape, const Array& value, StreamOrDevice) {
    checkValid(value, "full");
    if (recording()) return full(shape, value, scalarDtype(value));
    return filled(shape, value, scalarDtype(value));
}

Array zerosLike(const Array& a, StreamOrDevice) { return zeros(a.shape(), a.dtype()); }
Array onesLike(const Array& a, StreamOrDevice) { return ones(a.shape(), a.dtype()); }

Array arange(double start, double stop, double step, Dtype dtype, StreamOrDevice) {
    if (step == 0 || !std::isfinite(start) || !std::isfinite(stop) || !std::isfinite(step)) {
        fail("arange: start, stop and step must be finite and step non-zero");
    }
    // Rounding up keeps a partial last step and leaves stop out: 0 to 1 by 0.3 gives ceil(3.33) =
    // 4 elements, 0, 0.3, 0.6 and 0.9.
    double count = std::ceil((stop - start) / step);
    // The check comes before the cast to int32_t, which is undefined for a double out of range. It
    // also catches a stop - start that overflowed to infinity.
    if (count > 2147483647.0) {
        fail("arange: too many elements");
    }
    // A step pointing away from stop makes count zero or negative, which yields an empty array,
    // not an error.
    const int32_t n = count > 0 ? static_cast<int32_t>(count) : 0;
    Array out = makeArray({n}, dtype);
    dispatchDtype(dtype, [&]<class T>() {
        T* p = outData<T>(out);
        // Multiplying by the index avoids the rounding error that repeated addition of step would
        // build up.
        for (int32_t i = 0; i < n; ++i) p[i] = convertValue<T>(start + step * i);
    });
    return out;
}

Array arange(int start, int stop, int step, Dtype dtype, StreamOrDevice) {
    if (step == 0) {
        fail("arange: step must be non-zero");
    }
    // Widening first keeps the difference of two distant ints from overflowing.
    const int64_t span = static_cast<int64_t>(stop) - start;
    // Integer division rounded up, for either sign of step: 0 to 10 by 3 gives (10 + 3 - 1) / 3 =
    // 4, and 5 to 0 by -2 gives (-5 - 2 + 1) / -2 = 3.
    int64_t n = (span + step + (step > 0 ? -1 : 1)) / step;
    if (n < 0) n = 0;
    Array out = makeArray({static_cast<int32_t>(n)}, dtype);
    dispatchDtype(dtype, [&]<class T>() {
        T* p = outData<T>(out);
        for (int64_t i = 0; i < n; ++i) p[i] = convertValue<T>(static_cast<int64_t>(start) + step * i);
    });
    return out;
}

Array arange(int stop, Dtype dtype, StreamOrDevice s) { return arange(0, stop, 1, dtype, s); }

Array linspace(double start, double stop, int num, Dtype dtype, StreamOrDevice) {
    if (num < 0) {
        fail("linspace: num must not be negative");
    }
    Array out = makeArray({num}, dtype);
    // With a single point the step is 0, which avoids dividing by zero and yields just start.
    const double step = num > 1 ? (stop - start) / (num - 1) : 0.0;
    dispatchDtype(dtype, [&]<class T>() {
        T* p = outData<T>(out);
        // The last point is stop itself, since start + step * i may miss it by a rounding error.
        for (int i = 0; i < num; ++i) p[i] = convertValue<T>(i == num - 1 && num > 1 ? stop : start + step * i);
    });
    return out;
}

Array tri(int n, int m, int k, Dtype dtype, StreamOrDevice) {
    Array out = makeArray({n, m}, dtype);
    dispatchDtype(dtype, [&]<class T>() {
        T* p = outData<T>(out);
        // Row i holds ones up to column i + k, so k = 0 includes the diagonal and k = -1 stops
        // just below it. The index is widened so that large matrices do not overflow int.
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < m; ++j) p[int64_t{i} * m + j] = convertValue<T>(j <= i + k ? 1 : 0);
    });
    return out;
}

Array eye(int n, Dtype dtype, StreamOrDevice) {
    Array out = zeros({n, n}, dtype);
    dispatchDtype(dtype, [&]<class T>() {
        T* p = outData<T>(out);
        for (int i = 0; i < n; ++i) p[int64_t{i} * n + i] = convertValue<T>(1);
    });
    return out;
}

Array tril(const Array& a, int k, StreamOrDevice) {
    checkValid(a, "tril");
    if (a.ndim() < 2) fail("tril: needs at least two dimensions, got " + shapeToString(a.shape()));
    // The mask covers only the last two dimensions; where broadcasts it over leading batch
    // dimensions. The zero has a's dtype, so promotion leaves the result dtype alone.
    Array mask = tri(a.shape(-2), a.shape(-1), k, Dtype::bool_);
    return where(mask, a, zeros({}, a.dtype()));
}

Array triu(const Array& a, int k, StreamOrDevice) {
    checkValid(a, "triu");
    if (a.ndim() < 2) fail("triu: needs at least two dimensions, got " + shapeToString(a.shape()));
    // The mask marks what to clear, hence k - 1 and the swapped arguments below: for k = 0 it
    // covers j <= i - 1, the part strictly under the diagonal.
    Array mask = tri(a.shape(-2), a.shape(-1), k - 1, Dtype::bool_);
    return where(mask, zeros({}, a.dtype()), a);
}

}  // namespace tensor
