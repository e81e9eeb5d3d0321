// Shape ops: reshapes, transposes and broadcasts as views; concatenation, tiling, padding and rolling.

#include <algorithm>
#include <cstring>
#include <numeric>

#include "tensor/internal/copy.h"
#include "tensor/internal/elementwise.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace detail {

// Writes src over all of dst, converting the dtype first and stretching src to dst's shape through
// its strides, so src must broadcast to dst. dst may be a view into a larger array;
// concatenateCompute and padCompute fill one region of their output that way.
void assignInto(Array& dst, const Array& src) {
    Array s = src.dtype() == dst.dtype() ? src : astype(src, dst.dtype());
    if (dst.size() == 0) {
        return;
    }
    // Copy raw element bits: no conversion is needed once the dtypes match.
    auto copyAs = [&]<class U>() {
        const Shape& shape = dst.shape();
        // dst keeps its own strides while src gets strides worked out for dst's shape, so a single
        // walk over shape gives matching element offsets in both buffers.
        const Strides sd = dst.implRef().strides;
        const Strides ss = broadcastStrides(s, shape);
        U* pd = outData<U>(dst);
        const U* ps = inData<U>(s);
        parallelRuns<2>(shape, {&sd, &ss}, static_cast<int64_t>(dst.size()),
                        [&](const std::array<int64_t, 2>& off, int64_t n, const std::array<int64_t, 2>& st) {
                            // Only a run with step 1 on both sides can be one memcpy. If src has
                            // step 4, the loop reads ps[off[1]], ps[off[1] + 4], ps[off[1] + 8]
                            // and so on instead.
                            if (st[0] == 1 && st[1] == 1) {
                                std::memcpy(pd + off[0], ps + off[1], n * sizeof(U));
                            } else {
                                for (int64_t i = 0; i < n; ++i) pd[off[0] + i * st[0]] = ps[off[1] + i * st[1]];
                            }
                        });
    };
    // The unsigned type is chosen by item width alone, so float32 and int32 share the uint32_t
    // instantiation. The default branch moves eight bytes per element and so fits only eight-byte
    // dtypes.
    switch (itemSize(dst.dtype())) {
        case 1:
            copyAs.template operator()<uint8_t>();
            break;
        case 2:
            copyAs.template operator()<uint16_t>();
            break;
        case 4:
            copyAs.template operator()<uint32_t>();
            break;
        default:
            copyAs.template operator()<uint64_t>();
            break;
    }
}

// Returns a's values in new storage, whatever strides a has. reshapeCompute relies on the result
// being row-major from offset 0.
Array freshCopy(const Array& a) {
    Array out = makeArray(a.shape(), a.dtype());
    assignInto(out, a);
    return out;
}

}  // namespace detail

namespace {

// Resolves a single -1 to the missing size and checks that the shape holds exactly as many
// elements as a. For 12 elements, {3, -1} gives known = 3 and becomes {3, 4}, while {5, -1} fails
// because 12 % 5 is 2. An empty shape keeps known at 1, so it matches a one-element array.
Shape inferShape(const Array& a, Shape shape) {
    int infer = -1;
    size_t known = 1;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == -1) {
            if (infer >= 0) fail("reshape: more than one -1 in " + shapeToString(shape));
            infer = static_cast<int>(i);
        } else if (shape[i] < 0) {
            fail("reshape: negative dimension in " + shapeToString(shape));
        } else {
            known *= static_cast<size_t>(shape[i]);
        }
    }
    if (infer >= 0) {
        // A known product of 0 would divide by zero below and would leave the -1 undetermined, so
        // {0, -1} fails even when a is empty.
        if (known == 0 || a.size() % known != 0) {
            fail("reshape: cannot reshape " + shapeToString(a.shape()) + " into " + shapeToString(shape));
        }
        shape[infer] = static_cast<int32_t>(a.size() / known);
        known *= static_cast<size_t>(shape[infer]);
    }
    // For a shape without a -1 this is the only check of the element count.
    if (known != a.size()) {
        fail("reshape: cannot reshape " + shapeToString(a.shape()) + " into " + shapeToString(shape));
    }
    return shape;
}

// Strides for viewing a with a new shape without copying, when its layout allows it.
bool viewStrides(const Array& a, const Shape& shape, Strides& out) {
    // Group old axes (dropping size-1 ones) into runs that are contiguous among themselves, then require
    // every new axis group to fall inside one run.
    std::vector<int64_t> oldShape, oldStrides;
    // An axis of size 1 has index 0 only, so its stride never affects an address. Keeping it would
    // make the contiguity test below fail for no reason.
    for (int i = 0; i < a.ndim(); ++i) {
        if (a.shape()[i] != 1) {
            oldShape.push_back(a.shape()[i]);
            oldStrides.push_back(a.strides()[i]);
        }
    }
    out.assign(shape.size(), 0);
    size_t oi = 0;
    size_t ni = 0;
    while (ni < shape.size()) {
        if (shape[ni] == 1) {
            // Any stride would do for a size-1 axis, since it is only ever multiplied by index 0.
            out[ni] = 1;
            ++ni;
            continue;
        }
        if (oi >= oldShape.size()) return false;
        // Take old axes oi..oj and new axes ni..nj with the same product.
        int64_t po = oldShape[oi], pn = shape[ni];
        size_t oj = oi, nj = ni;
        // Grows whichever side has the smaller product until both agree. Old [4, 3] against new
        // [2, 6] starts at 4 and 2, goes to 4 and 12, then 12 and 12, so both old axes pair with
        // both new ones.
        while (po != pn) {
            if (po < pn) {
                if (++oj >= oldShape.size()) return false;
                po *= oldShape[oj];
            } else {
                if (++nj >= shape.size()) return false;
                pn *= shape[nj];
            }
        }
        // Old axes can merge only if stepping the outer one equals running through the whole inner
        // one. Shape [4, 3] with strides [10, 1] cannot become [12], because 10 differs from 1 *
        // 3.
        for (size_t k = oi; k < oj; ++k) {
            if (oldStrides[k] != oldStrides[k + 1] * oldShape[k + 1]) return false;
        }
        // The innermost old stride seeds the innermost new axis, and each axis further out
        // multiplies by the size inside it. Splitting a 4 with stride 10 into [2, 2] gives strides
        // 10 for the inner axis and 20 for the outer. The loop tests k before decrementing, so the
        // unsigned index is safe when ni is 0.
        int64_t stride = oldStrides[oj];
        for (size_t k = nj + 1; k-- > ni;) {
            out[k] = stride;
            stride *= shape[k];
        }
        oi = oj + 1;
        ni = nj + 1;
    }
    // The view is valid only if the new shape has used up every old axis of size above 1.
    return oi == oldShape.size();
}

}  // namespace

Array reshapeCompute(const Array& a, Shape shape);

// Records the shape of the output rather than the requested one, so a -1 is already resolved in
// the record.
Array reshape(const Array& a, Shape shape, StreamOrDevice) {
    return recordOp(
        "reshape", {&a}, [&] { return reshapeCompute(a, shape); },
        [&](OpRecord& r) { r.ints.assign(r.output.shape().begin(), r.output.shape().end()); });
}

// Picks the cheapest of three results for a non-empty array: a view with row-major strides, a view
// with strides from viewStrides, or a view of a fresh copy. Callers therefore can't assume that
// the result shares storage with a, nor that it doesn't.
Array reshapeCompute(const Array& a, Shape shape) {
    checkValid(a, "reshape");
    shape = inferShape(a, std::move(shape));
    Strides strides;
    // An empty array has no elements to share, so a new one serves. It also means that viewStrides
    // sees only positive sizes, which its matching of products is built on.
    if (a.size() == 0) {
        return makeArray(shape, a.dtype());
    }
    // Elements already in row-major order stay so under any shape of equal size. Only the strides
    // change, and a's offset must carry over because a may itself be a view.
    if (a.isContiguous()) {
        Strides rowMajor = rowMajorStrides(shape);
        return makeView(a, std::move(shape), std::move(rowMajor), a.offset());
    }
    if (viewStrides(a, shape, strides)) {
        return makeView(a, std::move(shape), std::move(strides), a.offset());
    }
    // The layout can't express the new shape, so the elements are first laid out in row-major
    // order. The offset is 0 because c has its own storage.
    Array c = freshCopy(a);
    Strides rowMajor = rowMajorStrides(shape);
    return makeView(c, std::move(shape), std::move(rowMajor), 0);
}

// Merges axes startAxis to endAxis, both inclusive, into one. For shape [2, 3, 4] with axes 1 to
// -1, the prefix is [2], n is 3 * 4 = 12 and the result is [2, 12]. A 0-d array becomes shape {1},
// and a start after the end merges nothing and returns a copy.
Array flatten(const Array& a, int startAxis, int endAxis, StreamOrDevice s) {
    checkValid(a, "flatten");
    if (a.ndim() == 0) return reshape(a, {1}, s);
    const int start = normalizeAxis(startAxis, a.ndim(), "flatten");
    const int end = normalizeAxis(endAxis, a.ndim(), "flatten");
    if (start > end) return copy(a);
    Shape shape(a.shape().begin(), a.shape().begin() + start);
    int64_t n = 1;
    for (int i = start; i <= end; ++i) n *= a.shape()[i];
    shape.push_back(static_cast<int32_t>(n));
    shape.insert(shape.end(), a.shape().begin() + end + 1, a.shape().end());
    return reshape(a, shape, s);
}

// Replaces one axis by parts, of which one may be -1. The -1 is resolved against this axis alone:
// 12 with {3, -1} gives {3, 4}.
Array unflatten(const Array& a, int axis, const Shape& parts, StreamOrDevice s) {
    checkValid(a, "unflatten");
    const int ax = normalizeAxis(axis, a.ndim(), "unflatten");
    Shape shape(a.shape().begin(), a.shape().begin() + ax);
    shape.insert(shape.end(), parts.begin(), parts.end());
    shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
    int64_t known = 1;
    int infer = -1;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (parts[i] == -1)
            infer = static_cast<int>(i);
        else
            known *= parts[i];
    }
    // The division may truncate, as 12 / 5 gives 2 for {5, -1}, but reshape then compares the
    // element counts and fails. With known at 0 the -1 stays in place for inferShape to reject.
    if (infer >= 0 && known > 0) shape[ax + infer] = static_cast<int32_t>(a.shape()[ax] / known);
    return reshape(a, shape, s);
}

Array squeezeCompute(const Array& a, const Axes& axes);

Array squeeze(const Array& a, const Axes& axes, StreamOrDevice) {
    return recordOp(
        "squeeze", {&a}, [&] { return squeezeCompute(a, axes); },
        [&](OpRecord& r) { r.ints.assign(axes.begin(), axes.end()); });
}

// Drops the listed axes from shape and strides and keeps the offset, since a size-1 axis
// contributes nothing to an address. Naming an axis twice is harmless because it only sets the
// same flag again.
Array squeezeCompute(const Array& a, const Axes& axes) {
    checkValid(a, "squeeze");
    std::vector<bool> drop(a.ndim(), false);
    for (int ax : axes) {
        int n = normalizeAxis(ax, a.ndim(), "squeeze");
        if (a.shape()[n] != 1) {
            fail("squeeze: axis " + std::to_string(ax) + " of " + shapeToString(a.shape()) + " is not of size 1");
        }
        drop[n] = true;
    }
    Shape shape;
    Strides strides;
    shape.reserve(static_cast<size_t>(a.ndim()));
    strides.reserve(static_cast<size_t>(a.ndim()));
    for (int i = 0; i < a.ndim(); ++i) {
        if (!drop[i]) {
            shape.push_back(a.shape()[i]);
            strides.push_back(a.strides()[i]);
        }
    }
    return makeView(a, std::move(shape), std::move(strides), a.offset());
}

Array squeeze(const Array& a, int axis, StreamOrDevice s) { return squeeze(a, Axes{axis}, s); }

// Collects every size-1 axis and passes the list on. With none, the list is empty and the result
// is a view of unchanged shape.
Array squeeze(const Array& a, StreamOrDevice s) {
    checkValid(a, "squeeze");
    Axes axes;
    for (int i = 0; i < a.ndim(); ++i) {
        if (a.shape()[i] == 1) axes.push_back(i);
    }
    return squeeze(a, axes, s);
}

Array expandDimsCompute(const Array& a, const Axes& axes);

Array expandDims(const Array& a, const Axes& axes, StreamOrDevice) {
    return recordOp(
        "expandDims", {&a}, [&] { return expandDimsCompute(a, axes); },
        [&](OpRecord& r) { r.ints.assign(axes.begin(), axes.end()); });
}

// Axes count positions in the result, not in a, so they are normalized against the larger rank.
// Shape [3, 4] with axes {0, -1} has nd = 4 and becomes [1, 3, 4, 1].
Array expandDimsCompute(const Array& a, const Axes& axes) {
    checkValid(a, "expandDims");
    const int nd = a.ndim() + static_cast<int>(axes.size());
    std::vector<bool> isNew(nd, false);
    for (int ax : axes) {
        int n = normalizeAxis(ax, nd, "expandDims");
        // Repeats must fail here, unlike in squeezeCompute: fewer flags than axes would leave more
        // old slots than a has axes, and src would run past the end of a's shape.
        if (isNew[n]) fail("expandDims: repeated axis " + std::to_string(ax));
        isNew[n] = true;
    }
    Shape shape;
    Strides strides;
    shape.reserve(static_cast<size_t>(nd));
    strides.reserve(static_cast<size_t>(nd));
    int src = 0;
    for (int i = 0; i < nd; ++i) {
        if (isNew[i]) {
            shape.push_back(1);
            strides.push_back(0);
        } else {
            shape.push_back(a.shape()[src]);
            strides.push_back(a.strides()[src]);
            ++src;
        }
    }
    return makeView(a, std::move(shape), std::move(strides), a.offset());
}

Array expandDims(const Array& a, int axis, StreamOrDevice s) { return expandDims(a, Axes{axis}, s); }

Array transposeCompute(const Array& a, const Axes& axes);

Array transpose(const Array& a, const Axes& axes, StreamOrDevice) {
    return recordOp(
        "transpose", {&a}, [&] { return transposeCompute(a, axes); },
        [&](OpRecord& r) { r.ints.assign(axes.begin(), axes.end()); });
}

// Reorders shape and strides without moving data: shape [2, 3] with strides [3, 1] and axes {1, 0}
// becomes [3, 2] with strides [1, 3].
Array transposeCompute(const Array& a, const Axes& axes) {
    checkValid(a, "transpose");
    if (static_cast<int>(axes.size()) != a.ndim()) {
        fail("transpose: " + std::to_string(axes.size()) + " axes for an array of shape " + shapeToString(a.shape()));
    }
    Shape shape;
    Strides strides;
    shape.reserve(axes.size());
    strides.reserve(axes.size());
    for (size_t i = 0; i < axes.size(); ++i) {
        // Axes are compared after normalizing, so -1 and ndim - 1 count as the same one. Together
        // with the length check above, the absence of repeats makes axes a full permutation.
        const int n = normalizeAxis(axes[i], a.ndim(), "transpose");
        for (size_t j = 0; j < i; ++j)
            if (normalizeAxis(axes[j], a.ndim(), "transpose") == n)
                fail("transpose: repeated axis " + std::to_string(axes[i]));
        shape.push_back(a.shape()[n]);
        strides.push_back(a.strides()[n]);
    }
    return makeView(a, std::move(shape), std::move(strides), a.offset());
}

Array transpose(const Array& a, StreamOrDevice s) {
    checkValid(a, "transpose");
    Axes axes(a.ndim());
    // Filling through reverse iterators yields descending axes, {2, 1, 0} for three dimensions.
    std::iota(axes.rbegin(), axes.rend(), 0);
    return transpose(a, axes, s);
}

Array swapaxes(const Array& a, int axis1, int axis2, StreamOrDevice s) {
    checkValid(a, "swapaxes");
    Axes axes(a.ndim());
    std::iota(axes.begin(), axes.end(), 0);
    // Equal axes swap an entry with itself and leave the identity order.
    std::swap(axes[normalizeAxis(axis1, a.ndim(), "swapaxes")], axes[normalizeAxis(axis2, a.ndim(), "swapaxes")]);
    return transpose(a, axes, s);
}

Array moveaxis(const Array& a, int source, int destination, StreamOrDevice s) {
    checkValid(a, "moveaxis");
    const int src = normalizeAxis(source, a.ndim(), "moveaxis");
    const int dst = normalizeAxis(destination, a.ndim(), "moveaxis");
    Axes axes;
    for (int i = 0; i < a.ndim(); ++i) {
        if (i != src) axes.push_back(i);
    }
    // The source axis is already out of the list, so inserting at dst puts it at exactly that
    // final position. With four axes, moving 0 to 2 turns {1, 2, 3} into {1, 2, 0, 3}.
    axes.insert(axes.begin() + dst, src);
    return transpose(a, axes, s);
}

// Aligns both shapes at their last axis and treats missing leading axes as 1. [3, 1] with [4]
// gives [3, 4].
Shape broadcastShapes(const Shape& a, const Shape& b) {
    const size_t n = std::max(a.size(), b.size());
    Shape out(n);
    for (size_t i = 0; i < n; ++i) {
        const int32_t da = i < n - a.size() ? 1 : a[i - (n - a.size())];
        const int32_t db = i < n - b.size() ? 1 : b[i - (n - b.size())];
        if (da != db && da != 1 && db != 1) {
            fail("shapes " + shapeToString(a) + " and " + shapeToString(b) + " do not broadcast");
        }
        // A 1 yields to the other size, even to 0, so 1 against 0 gives 0 and not 1.
        out[i] = da == 1 ? db : da;
    }
    return out;
}

Array broadcastToCompute(const Array& a, const Shape& shape);

Array broadcastTo(const Array& a, const Shape& shape, StreamOrDevice) {
    return recordOp(
        "broadcastTo", {&a}, [&] { return broadcastToCompute(a, shape); },
        [&](OpRecord& r) { r.ints.assign(shape.begin(), shape.end()); });
}

Array broadcastToCompute(const Array& a, const Shape& shape) {
    checkValid(a, "broadcastTo");
    // Comparing the joint shape with the target allows only a to stretch. [3] to [1] broadcasts
    // jointly to [3], which differs from the target and fails.
    if (shape.size() < a.shape().size() || broadcastShapes(a.shape(), shape) != shape) {
        fail("broadcastTo: cannot broadcast " + shapeToString(a.shape()) + " to " + shapeToString(shape));
    }
    // No data is copied: stretched positions refer to the same stored element, so writing through
    // such a view would change several positions at once.
    return makeView(a, shape, broadcastStrides(a, shape), a.offset());
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays, StreamOrDevice s) {
    // The empty shape is the neutral start for broadcastShapes. A second loop is needed because
    // the common shape is known only after all arrays have been seen.
    Shape shape;
    for (const Array& a : arrays) {
        checkValid(a, "broadcastArrays");
        shape = broadcastShapes(shape, a.shape());
    }
    std::vector<Array> out;
    for (const Array& a : arrays) out.push_back(broadcastTo(a, shape, s));
    return out;
}

Array concatenateCompute(const std::vector<Array>& arrays, int axis);

Array concatenate(const std::vector<Array>& arrays, int axis, StreamOrDevice) {
    // Calls the compute directly when tOpRecorder is null or tOpDepth is above zero, so the input
    // list is copied into a record only on the other path.
    if (tOpRecorder == nullptr || tOpDepth > 0) return concatenateCompute(arrays, axis);
    // The inputs are a list: report them all.
    Array out = recordOp(
        "concatenate", {}, [&] { return concatenateCompute(arrays, axis); },
        [&](OpRecord& r) {
            r.inputs = arrays;
            r.ints = {axis};
        });
    return out;
}

// Allocates the joined array once, then writes each input through a view of its region. All inputs
// need the same rank and equal sizes outside ax, and the result dtype is promoted across all of
// them, empty ones included.
Array concatenateCompute(const std::vector<Array>& arrays, int axis) {
    if (arrays.empty()) fail("concatenate: no arrays");
    for (const Array& a : arrays) checkValid(a, "concatenate");
    const int nd = arrays[0].ndim();
    if (nd == 0) fail("concatenate: 0-d arrays cannot be concatenated");
    const int ax = normalizeAxis(axis, nd, "concatenate");
    Shape shape = arrays[0].shape();
    Dtype dtype = arrays[0].dtype();
    int64_t total = 0;
    for (const Array& a : arrays) {
        bool ok = a.ndim() == nd;
        for (int i = 0; ok && i < nd; ++i) ok = i == ax || a.shape()[i] == shape[i];
        if (!ok) {
            std::string msg = "concatenate: shapes";
            for (const Array& b : arrays) msg += " " + shapeToString(b.shape());
            fail(msg + " do not match outside axis " + std::to_string(axis));
        }
        total += a.shape()[ax];
        dtype = promoteTypes(dtype, a.dtype());
    }
    shape[ax] = static_cast<int32_t>(total);
    Array out = makeArray(shape, dtype);
    int64_t pos = 0;
    for (const Array& a : arrays) {
        if (a.size() > 0) {
            // The view has the input's shape but the output's strides, starting pos steps along
            // ax. Joining [2, 3] and [4, 3] on axis 0 gives strides [3, 1], so the second view
            // starts at element 2 * 3 = 6. assignInto converts to the promoted dtype on the way.
            Array view = makeView(out, a.shape(), out.strides(), pos * out.strides()[ax]);
            assignInto(view, a);
        }
        pos += a.shape()[ax];
    }
    return out;
}

Array stack(const std::vector<Array>& arrays, int axis, StreamOrDevice s) {
    if (arrays.empty()) fail("stack: no arrays");
    const int nd = arrays[0].ndim() + 1;
    // The axis is a position in the result, which has one dimension more than the inputs, so -1
    // puts the new axis last.
    const int ax = normalizeAxis(axis, nd, "stack");
    std::vector<Array> expanded;
    for (const Array& a : arrays) {
        checkValid(a, "stack");
        if (a.shape() != arrays[0].shape()) {
            fail("stack: shapes " + shapeToString(arrays[0].shape()) + " and " + shapeToString(a.shape()) + " differ");
        }
        expanded.push_back(expandDims(a, ax));
    }
    return concatenate(expanded, ax, s);
}

// Cuts at the given positions and returns one piece more than there are indices, as slices of a.
// On an axis of size 10, {3, 7} gives [0, 3), [3, 7) and [7, 10).
std::vector<Array> split(const Array& a, const Shape& indices, int axis, StreamOrDevice s) {
    checkValid(a, "split");
    const int ax = normalizeAxis(axis, a.ndim(), "split");
    const int32_t n = a.shape()[ax];
    std::vector<Array> out;
    int32_t prev = 0;
    Shape start(a.ndim(), 0), stop = a.shape();
    for (size_t i = 0; i <= indices.size(); ++i) {
        int32_t at = i < indices.size() ? indices[i] : n;
        if (at < 0) at += n;
        // Negative positions count from the end. Clamping to [prev, n] makes an index that goes
        // backwards or past the end give an empty piece: {7, 3} on size 10 yields [0, 7), [7, 7)
        // and [7, 10).
        at = std::clamp(at, prev, n);
        start[ax] = prev;
        stop[ax] = at;
        out.push_back(slice(a, start, stop, {}, s));
        prev = at;
    }
    return out;
}

std::vector<Array> split(const Array& a, int parts, int axis, StreamOrDevice s) {
    checkValid(a, "split");
    const int ax = normalizeAxis(axis, a.ndim(), "split");
    if (parts <= 0 || a.shape()[ax] % parts != 0) {
        fail("split: axis of size " + std::to_string(a.shape()[ax]) + " cannot be split into " + std::to_string(parts) +
             " equal parts");
    }
    // Only the inner cuts are listed, since the other overload adds the final piece. Size 12 in 3
    // parts gives step 4 and cuts {4, 8}; one part gives no cuts and the whole axis.
    Shape indices;
    const int32_t step = a.shape()[ax] / parts;
    for (int i = 1; i < parts; ++i) indices.push_back(step * i);
    return split(a, indices, ax, s);
}

Array repeat(const Array& a, int repeats, int axis, StreamOrDevice s) {
    checkValid(a, "repeat");
    if (repeats < 0) fail("repeat: negative repeat count");
    const int ax = normalizeAxis(axis, a.ndim(), "repeat");
    // The new axis sits right after ax, so copies of one element end up next to each other. [1, 2]
    // repeated twice goes from shape [2, 1] to [2, 2] and flattens to 1, 1, 2, 2.
    Array e = expandDims(a, ax + 1, s);
    Shape b = e.shape();
    b[ax + 1] = repeats;
    Shape out = a.shape();
    out[ax] *= repeats;
    return reshape(contiguous(broadcastTo(e, b, s)), out, s);
}

Array repeat(const Array& a, int repeats, StreamOrDevice s) { return repeat(flatten(a, 0, -1, s), repeats, 0, s); }

Array tile(const Array& a, const Shape& reps, StreamOrDevice s) {
    checkValid(a, "tile");
    const size_t nd = std::max(reps.size(), a.shape().size());
    // Whichever of shape and reps is shorter gets leading ones, so reps apply to the last axes and
    // may also add new ones in front.
    Shape shape(nd - a.shape().size(), 1);
    shape.insert(shape.end(), a.shape().begin(), a.shape().end());
    Shape r(nd - reps.size(), 1);
    r.insert(r.end(), reps.begin(), reps.end());
    Array x = reshape(a, shape, s);
    // [d0, d1, ...] -> [1, d0, 1, d1, ...] broadcast to [r0, d0, r1, d1, ...].
    Shape inter, target, out;
    // The repeat axis goes before each data axis, the reverse of repeat, so whole blocks recur:
    // [1, 2] with reps {2} becomes [2, 2] and then 1, 2, 1, 2.
    for (size_t i = 0; i < nd; ++i) {
        inter.push_back(1);
        inter.push_back(shape[i]);
        target.push_back(r[i]);
        target.push_back(shape[i]);
        out.push_back(r[i] * shape[i]);
    }
    return reshape(contiguous(broadcastTo(reshape(x, inter, s), target, s)), out, s);
}

Array padCompute(const Array& a, const Axes& axes, const Shape& low, const Shape& high, const Array& value);

Array pad(const Array& a, const Axes& axes, const Shape& low, const Shape& high, const Array& value, StreamOrDevice) {
    return recordOp(
        "pad", {&a, &value}, [&] { return padCompute(a, axes, low, high, value); },
        [&](OpRecord& r) {
            // axes, low and high are stored back to back. padCompute requires equal lengths, so
            // each takes one third of the list.
            r.ints.assign(axes.begin(), axes.end());
            r.ints.insert(r.ints.end(), low.begin(), low.end());
            r.ints.insert(r.ints.end(), high.begin(), high.end());
        });
}

Array padCompute(const Array& a, const Axes& axes, const Shape& low, const Shape& high, const Array& value) {
    checkValid(a, "pad");
    if (axes.size() != low.size() || axes.size() != high.size()) fail("pad: axes, low and high differ in length");
    Shape shape = a.shape();
    std::vector<int> lo(a.ndim(), 0);
    for (size_t i = 0; i < axes.size(); ++i) {
        const int ax = normalizeAxis(axes[i], a.ndim(), "pad");
        if (low[i] < 0 || high[i] < 0) fail("pad: negative width");
        shape[ax] += low[i] + high[i];
        lo[ax] = low[i];
    }
    // The whole output is filled with value in a's dtype first, then a is written over the
    // interior, so the border needs no handling of its own.
    Array out = full(shape, value, a.dtype());
    int64_t offset = 0;
    // Finds where a's first element lands. Padding [2, 3] by one on every side gives [4, 5] with
    // strides [5, 1], so the offset is 5 + 1 = 6.
    for (int i = 0; i < a.ndim(); ++i) offset += lo[i] * out.strides()[i];
    Array view = makeView(out, a.shape(), out.strides(), offset);
    assignInto(view, a);
    return out;
}

// Pair i applies to axis i, and trailing axes without a pair stay unpadded.
Array pad(const Array& a, const std::vector<std::pair<int, int>>& widths, const Array& value, StreamOrDevice s) {
    checkValid(a, "pad");
    if (static_cast<int>(widths.size()) > a.ndim()) fail("pad: more widths than axes");
    Axes axes;
    Shape low, high;
    for (size_t i = 0; i < widths.size(); ++i) {
        axes.push_back(static_cast<int>(i));
        low.push_back(widths[i].first);
        high.push_back(widths[i].second);
    }
    return pad(a, axes, low, high, value, s);
}

Array roll(const Array& a, int shift, int axis, StreamOrDevice s) {
    checkValid(a, "roll");
    const int ax = normalizeAxis(axis, a.ndim(), "roll");
    const int32_t n = a.shape()[ax];
    // An empty axis has nothing to move and would make the modulo below divide by zero.
    if (n == 0) return copy(a);
    // The remainder keeps the sign of shift in C++, so adding n brings it into [0, n). For n = 5
    // and shift = -2, this gives (-2 + 5) % 5 = 3.
    const int32_t k = ((shift % n) + n) % n;
    if (k == 0) return contiguous(a);
    // The last k elements move to the front. Rolling 0, 1, 2, 3, 4 by 1 cuts at 4 and joins [4]
    // with [0, 1, 2, 3].
    auto parts = split(a, Shape{n - k}, ax, s);
    return concatenate({parts[1], parts[0]}, ax, s);
}

// Rolls in row-major order over the flattened array, so elements leaving one row enter the next,
// then restores the shape.
Array roll(const Array& a, int shift, StreamOrDevice s) {
    checkValid(a, "roll");
    return reshape(roll(flatten(a, 0, -1, s), shift, 0, s), a.shape(), s);
}

}  // namespace tensor
