// Slicing, NumPy-like indexing, functional slice updates with copy-on-write, gathers and scatters.

#include <algorithm>
#include <cstring>
#include <span>

#include "support/error.h"
#include "tensor/internal/copy.h"
#include "tensor/internal/elementwise.h"
#include "tensor/op_record.h"
#include "tensor/ops.h"

namespace tensor {

using namespace detail;

namespace {

// Reads and writes parts of an array, chosen by ranges or by integer index arrays. A range is
// resolved to a shape, strides and an offset: a read returns a view with that geometry, and an
// update writes through such a view into storage it may overwrite. The index-array operations
// allocate a result or start from a copy, and turn indices into element or row offsets. Recorded
// operations pass their computation to recordOp together with the arguments to note, while
// NumPy-like indexing and the single-integer take are built on slice and reshape.
struct SliceGeometry {
    Shape shape;
    Strides strides;
    int64_t offset = 0;
};

// Resolves one range per axis into a's element units without touching the data. Bounds that are
// out of range are clamped, not rejected, so a caller that needs strict bounds must check them
// first, as sliceUpdateInto does. Empty steps mean 1 on every axis.
SliceGeometry sliceGeometry(const Array& a, const Shape& start, const Shape& stop, const Shape& steps, const char* op) {
    const int nd = a.ndim();
    if (static_cast<int>(start.size()) != nd || static_cast<int>(stop.size()) != nd ||
        (!steps.empty() && static_cast<int>(steps.size()) != nd)) {
        fail(std::string(op) + ": start " + shapeToString(start) + ", stop " + shapeToString(stop) +
             " and strides must cover every axis of " + shapeToString(a.shape()));
    }
    SliceGeometry g;
    g.offset = a.offset();
    g.shape.reserve(static_cast<size_t>(nd));
    g.strides.reserve(static_cast<size_t>(nd));
    for (int i = 0; i < nd; ++i) {
        const int64_t n = a.shape()[i];
        const int64_t step = steps.empty() ? 1 : steps[i];
        if (step == 0) fail(std::string(op) + ": zero stride on axis " + std::to_string(i));
        int64_t s = start[i], e = stop[i], len = 0;
        if (step > 0) {
            // A forward walk ends up with both bounds in [0, n]. With n = 5, start -2 becomes 3
            // and stop 9 becomes 5, so step 1 gives two elements.
            s = s < 0 ? std::max<int64_t>(s + n, 0) : std::min<int64_t>(s, n);
            e = e < 0 ? std::max<int64_t>(e + n, 0) : std::min<int64_t>(e, n);
            // The division rounds up so that a partial last step still counts: s = 0, e = 5, step
            // = 2 gives (5 + 1) / 2 = 3, for positions 0, 2 and 4.
            len = e > s ? (e - s + step - 1) / step : 0;
        } else {
            // A backward walk keeps its bounds in [-1, n - 1], where -1 means just before position
            // 0. A stop given as -1 wraps to n - 1, so reaching position 0 takes a stop of -n - 1
            // or lower: with n = 4, start 3, stop -5 and step -1, e is -1 and len is 4.
            s = s < 0 ? std::max<int64_t>(s + n, -1) : std::min<int64_t>(s, n - 1);
            e = e < 0 ? std::max<int64_t>(e + n, -1) : std::min<int64_t>(e, n - 1);
            len = s > e ? (s - e + (-step) - 1) / (-step) : 0;
        }
        g.shape.push_back(static_cast<int32_t>(len));
        g.strides.push_back(a.strides()[i] * step);
        // An empty axis leaves the offset alone, because its clamped start can be n or -1, which
        // is not an element of the axis.
        if (len > 0) g.offset += s * a.strides()[i];
    }
    return g;
}

// Indices as int64 with negatives wrapped, checked against the axis length.
std::vector<int64_t> normalizedIndices(const Array& indices, int64_t n, const char* op) {
    // Bool is refused along with the floating types, since a mask would otherwise be read as
    // positions 0 and 1.
    if (isFloating(indices.dtype()) || indices.dtype() == Dtype::bool_) {
        fail(std::string(op) + ": indices must have an integer dtype, got " + std::string(dtypeName(indices.dtype())));
    }
    std::vector<int64_t> idx = indices.toVector<int64_t>();
    for (int64_t& i : idx) {
        if (i < 0) i += n;
        if (i < 0 || i >= n) {
            // Subtracting n undoes the wrap, so the message shows the index the caller gave: for n
            // = 4, index -6 has become -2 here and is reported as -6.
            fail(std::string(op) + ": index " + std::to_string(i < 0 ? i - n : i) +
                 " is out of range for an axis of size " + std::to_string(n));
        }
    }
    return idx;
}

// A write must name positions that exist: unlike a read, clamping would silently drop part of the update.
// Negative bounds count from the end; a backward walk may stop just before position 0 (-1 after wrapping).
void requireRangeInside(const Array& out, const Array& update, const Shape& start, const Shape& stop,
                        const Shape& strides) {
    for (int i = 0; i < out.ndim() && i < static_cast<int>(start.size()) && i < static_cast<int>(stop.size()); ++i) {
        const int64_t n = out.shape()[i];
        const bool forward = strides.empty() || strides[static_cast<size_t>(i)] > 0;
        // This wraps exactly as sliceGeometry does but leaves out the clamp, so the two must stay
        // in step for the check to describe the range that is written.
        const int64_t s = start[i] < 0 ? start[i] + n : start[i];
        const int64_t e = stop[i] < 0 ? stop[i] + n : stop[i];
        // A forward bound may equal n, which permits an empty range at the end. For n = 4 a
        // forward stop of 4 passes and 5 fails, where slice would quietly use 4.
        const int64_t low = forward ? 0 : -1, high = forward ? n : n - 1;
        if (s < low || s > high || e < low || e > high) {
            fail("sliceUpdate: the range start " + shapeToString(start) + ", stop " + shapeToString(stop) +
                 " lies outside the array of shape " + shapeToString(out.shape()) + " (update of shape " +
                 shapeToString(update.shape()) + ")");
        }
    }
}

// Writes into the storage of out, so callers must hand over an array they may overwrite: a fresh
// copy or a source with no other owner. The range check has to come before sliceGeometry, which
// would clamp a bad bound and hide it.
Array sliceUpdateInto(Array out, const Array& update, const Shape& start, const Shape& stop, const Shape& strides) {
    requireRangeInside(out, update, start, stop, strides);
    SliceGeometry g = sliceGeometry(out, start, stop, strides, "sliceUpdate");
    try {
        // Broadcasting may stretch the update but not the slice: [1, 3] fits a slice of [2, 3],
        // while [4, 3] against a slice of [1, 3] broadcasts to [4, 3] and is refused. The throw is
        // caught just below, so both kinds of mismatch end in the same message.
        if (broadcastShapes(update.shape(), g.shape) != g.shape) throw brevon::Error(brevon::ErrorKind::internal, "");
    } catch (const brevon::Error&) {
        fail("sliceUpdate: update of shape " + shapeToString(update.shape()) + " does not fit the slice " +
             shapeToString(g.shape));
    }
    // The view shares storage with out, which is how the assignment changes the array returned.
    Array view = makeView(out, g.shape, g.strides, g.offset);
    assignInto(view, update);
    return out;
}

}  // namespace

Array sliceCompute(const Array& a, const Shape& start, const Shape& stop, const Shape& strides);

Array slice(const Array& a, const Shape& start, const Shape& stop, const Shape& strides, StreamOrDevice) {
    return recordOp(
        "slice", {&a}, [&] { return sliceCompute(a, start, stop, strides); },
        [&](OpRecord& r) {
            // The three lists are stored end to end as the caller passed them, with negatives not
            // yet wrapped. A 2-D array gives six numbers, or four when strides is empty, so a
            // reader of the record must allow for both lengths.
            r.ints.assign(start.begin(), start.end());
            r.ints.insert(r.ints.end(), stop.begin(), stop.end());
            r.ints.insert(r.ints.end(), strides.begin(), strides.end());
        });
}

Array sliceCompute(const Array& a, const Shape& start, const Shape& stop, const Shape& strides) {
    checkValid(a, "slice");
    SliceGeometry g = sliceGeometry(a, start, stop, strides, "slice");
    // No elements are copied; the result looks into a's storage through the new geometry.
    return makeView(a, std::move(g.shape), std::move(g.strides), g.offset);
}

// Leaves src unchanged: the update goes into a full copy made inside the recorded computation.
Array sliceUpdate(const Array& src, const Array& update, const Shape& start, const Shape& stop, const Shape& strides,
                  StreamOrDevice) {
    checkValid(src, "sliceUpdate");
    checkValid(update, "sliceUpdate");
    return recordOp(
        "sliceUpdate", {&src, &update}, [&] { return sliceUpdateInto(freshCopy(src), update, start, stop, strides); },
        [&](OpRecord& r) {
            r.ints.assign(start.begin(), start.end());
            r.ints.insert(r.ints.end(), stop.begin(), stop.end());
            r.ints.insert(r.ints.end(), strides.begin(), strides.end());
        });
}

// Writes in place when it can, which saves copying a large array for a small update. Recording,
// ownership and overlap are tested in that order, and src is moved from only once the first two
// have allowed it.
Array sliceUpdate(Array&& src, const Array& update, const Shape& start, const Shape& stop, const Shape& strides,
                  StreamOrDevice) {
    checkValid(src, "sliceUpdate");
    checkValid(update, "sliceUpdate");
    // Under a tape the source stays intact: it may be an input the gradient is taken for.
    if (detail::recording()) return sliceUpdate(static_cast<const Array&>(src), update, start, stop, strides);
    // With another holder of the storage, an in-place write would show through that holder's array
    // as well.
    if (!uniquelyOwned(src) || src.isWeak()) {
        return sliceUpdateInto(freshCopy(src), update, start, stop, strides);
    }
    // The update may be a view of src itself: write from a copy then.
    if (update.valid() && update.isMaterialized() && update.sharesStorageWith(src)) {
        // Without the copy, the assignment could read elements it had already overwritten.
        return sliceUpdateInto(std::move(src), freshCopy(update), start, stop, strides);
    }
    return sliceUpdateInto(std::move(src), update, start, stop, strides);
}

Array index(const Array& a, const std::vector<Index>& indices, StreamOrDevice) {
    checkValid(a, "index");
    // Counts the axes used up by integers and slices. An ellipsis and a new axis use none, so the
    // ellipsis stands for ndim - consumed axes, possibly zero.
    int consumed = 0;
    bool sawEllipsis = false;
    for (const Index& ix : indices) {
        if (std::holds_alternative<int>(ix) || std::holds_alternative<Slice>(ix)) ++consumed;
        if (std::holds_alternative<Ellipsis>(ix)) {
            if (sawEllipsis) fail("index: more than one ellipsis");
            sawEllipsis = true;
        }
    }
    if (consumed > a.ndim()) fail("index: too many indices for an array of shape " + shapeToString(a.shape()));
    // A slice of every axis, then a reshape that drops integer-indexed axes and adds new ones.
    Shape start(a.ndim(), 0), stop = a.shape(), steps(a.ndim(), 1);
    std::vector<std::pair<int, bool>> layout;  // (source axis or -1 for a new axis, kept)
    // Advances through a's axes while layout collects the result's axes in order. For shape [4, 5,
    // 6] indexed by 2, an ellipsis and a new axis, the slice has shape [1, 5, 6], and layout drops
    // axis 0 and appends a 1, giving [5, 6, 1].
    int axis = 0;
    auto whole = [&](int count) {
        for (int k = 0; k < count; ++k) layout.push_back({axis++, true});
    };
    for (const Index& ix : indices) {
        if (const int* i = std::get_if<int>(&ix)) {
            const int32_t n = a.shape()[axis];
            const int32_t k = *i < 0 ? *i + n : *i;
            if (k < 0 || k >= n) {
                fail("index: index " + std::to_string(*i) + " is out of range for axis " + std::to_string(axis) +
                     " of size " + std::to_string(n));
            }
            // A range of length one keeps the axis in the slice, so the axis numbers in layout
            // still match it. Using the wrapped k matters: for n = 4, index -1 becomes 3 to 4,
            // whereas -1 to 0 would resolve to an empty range.
            start[axis] = k;
            stop[axis] = k + 1;
            layout.push_back({axis++, false});
        } else if (const Slice* sl = std::get_if<Slice>(&ix)) {
            const int32_t n = a.shape()[axis];
            if (sl->step == 0) fail("index: zero slice step");
            steps[axis] = sl->step;
            if (sl->step > 0) {
                start[axis] = sl->start ? *sl->start : 0;
                stop[axis] = sl->stop ? *sl->stop : n;
            } else {
                start[axis] = sl->start ? *sl->start : n - 1;
                // This wraps to -1, so the walk includes position 0. A default of -1 would wrap to
                // n - 1 and leave nothing to walk from the default start.
                stop[axis] = sl->stop ? *sl->stop : -n - 1;
            }
            layout.push_back({axis++, true});
        } else if (std::holds_alternative<NewAxis>(ix)) {
            layout.push_back({-1, true});
        } else {
            whole(a.ndim() - consumed);
        }
    }
    // Axes left without an index are kept whole. After an ellipsis, axis has already reached ndim
    // and this adds nothing.
    whole(a.ndim() - axis);
    Array sliced = slice(a, start, stop, steps);
    Shape shape;
    for (const auto& [src, kept] : layout) {
        if (kept) shape.push_back(src < 0 ? 1 : sliced.shape()[src]);
    }
    return reshape(sliced, shape);
}

Array take(const Array& a, int index, int axis, StreamOrDevice s) {
    checkValid(a, "take");
    const int ax = normalizeAxis(axis, a.ndim(), "take");
    // Full slices cover the axes before ax, so the integer lands on ax and removes it; index keeps
    // the later axes whole.
    std::vector<Index> ix(ax, Slice{});
    ix.push_back(index);
    return tensor::index(a, ix, s);
}

Array takeCompute(const Array& a, const Array& indices, int axis);

Array take(const Array& a, const Array& indices, int axis, StreamOrDevice) {
    // The axis is recorded as given, so it can be negative.
    return recordOp(
        "take", {&a, &indices}, [&] { return takeCompute(a, indices, axis); }, [&](OpRecord& r) { r.ints = {axis}; });
}

Array takeCompute(const Array& a, const Array& indices, int axis) {
    checkValid(a, "take");
    checkValid(indices, "take");
    const int ax = normalizeAxis(axis, a.ndim(), "take");
    // All indices are checked before anything is allocated, even if the result turns out empty, so
    // the copy loop can use them directly.
    const std::vector<int64_t> idx = normalizedIndices(indices, a.shape()[ax], "take");
    // The whole shape of indices replaces the axis: a of [2, 3, 4] with axis 1 and indices of [5,
    // 6] gives [2, 5, 6, 4]. Indices with no dimensions simply remove the axis.
    Shape shape(a.shape().begin(), a.shape().begin() + ax);
    shape.insert(shape.end(), indices.shape().begin(), indices.shape().end());
    shape.insert(shape.end(), a.shape().begin() + ax + 1, a.shape().end());
    Array out = makeArray(shape, a.dtype());
    // Returning here also guarantees that k is not zero when the loop divides by it.
    if (out.size() == 0) return out;
    // The row arithmetic below assumes dense row-major data, so a strided view has to be packed
    // first.
    Array src = contiguous(a);
    int64_t outer = 1, inner = 1;
    for (int i = 0; i < ax; ++i) outer *= a.shape()[i];
    for (int i = ax + 1; i < a.ndim(); ++i) inner *= a.shape()[i];
    const int64_t n = a.shape()[ax];
    const size_t rowBytes = static_cast<size_t>(inner) * a.itemsize();
    const char* ps = inData<char>(src);
    char* po = outData<char>(out);
    const int64_t k = static_cast<int64_t>(idx.size());
    // Counting rows over outer and k together lets a take on axis 0, where outer is 1, still be
    // divided among workers.
    const int64_t rows = outer * k;
    parallelFor(0, rows, std::max<int64_t>(1, kElementwiseGrain / std::max<int64_t>(inner, 1)),
                [&](int64_t lo, int64_t hi) {
                    for (int64_t r = lo; r < hi; ++r) {
                        const int64_t o = r / k, j = r % k;
                        // For a of [2, 3, 4], axis 1 and indices [2, 0], output row 3 has o = 1
                        // and j = 1, so it copies source row 1 * 3 + 0 = 3, four elements long.
                        std::memcpy(po + r * rowBytes, ps + (o * n + idx[j]) * rowBytes, rowBytes);
                    }
                });
    return out;
}

// Without an axis, indices count through a in flattened order.
Array take(const Array& a, const Array& indices, StreamOrDevice s) { return take(flatten(a, 0, -1, s), indices, 0, s); }

namespace {

// The shape of takeAlongAxis's result and a checked broadcast of the indices to it.
Shape alongAxisShape(const Array& a, const Array& indices, int ax, const char* op) {
    // Axes are paired by position, so ranks must be equal; shorter indices are not padded with
    // leading axes as in ordinary broadcasting.
    if (indices.ndim() != a.ndim()) {
        fail(std::string(op) + ": indices of shape " + shapeToString(indices.shape()) + " must have the rank of " +
             shapeToString(a.shape()));
    }
    Shape shape = indices.shape();
    for (int i = 0; i < a.ndim(); ++i) {
        // The chosen axis keeps the length of indices, whatever a has there: a of [3, 4] and
        // indices of [1, 2] on axis 1 give [3, 2].
        if (i == ax) continue;
        const int32_t da = a.shape()[i], di = indices.shape()[i];
        if (da != di && da != 1 && di != 1) {
            fail(std::string(op) + ": indices of shape " + shapeToString(indices.shape()) +
                 " do not broadcast against " + shapeToString(a.shape()));
        }
        shape[i] = di == 1 ? da : di;
    }
    return shape;
}

}  // namespace

Array takeAlongAxisCompute(const Array& a, const Array& indices, int axis);

Array takeAlongAxis(const Array& a, const Array& indices, int axis, StreamOrDevice) {
    return recordOp(
        "takeAlongAxis", {&a, &indices}, [&] { return takeAlongAxisCompute(a, indices, axis); },
        [&](OpRecord& r) { r.ints = {axis}; });
}

Array takeAlongAxisCompute(const Array& a, const Array& indices, int axis) {
    checkValid(a, "takeAlongAxis");
    checkValid(indices, "takeAlongAxis");
    const int ax = normalizeAxis(axis, a.ndim(), "takeAlongAxis");
    Shape shape = alongAxisShape(a, indices, ax, "takeAlongAxis");
    const int64_t n = a.shape()[ax];
    Array idx = astype(broadcastTo(indices, shape), Dtype::int64);
    for (int64_t& v : std::span<int64_t>(outData<int64_t>(idx), idx.size())) {
        if (v < 0) v += n;
        if (v < 0 || v >= n) fail("takeAlongAxis: index out of range for an axis of size " + std::to_string(n));
    }
    Array out = makeArray(shape, a.dtype());
    if (out.size() == 0) return out;
    // Walk a with stride 0 on the axis and add index * stride.
    Strides sa(a.ndim(), 0);
    // An axis of length 1 that is stretched gets stride 0, so the same elements are read again for
    // each position. Using a's own strides means a view needs no packing.
    for (int i = 0; i < a.ndim(); ++i) sa[i] = (a.shape()[i] == 1 && shape[i] != 1) ? 0 : a.strides()[i];
    // Taken from a because the entry in sa is cleared on the next line.
    const int64_t axisStride = a.strides()[ax];
    sa[ax] = 0;
    const Strides so = out.implRef().strides;
    const Strides si = idx.implRef().strides;
    auto run = [&]<class U>() {
        const U* pa = inData<U>(a);
        const int64_t* pi = inData<int64_t>(idx);
        U* po = outData<U>(out);
        parallelRuns<3>(shape, {&so, &sa, &si}, static_cast<int64_t>(out.size()),
                        [&](const std::array<int64_t, 3>& off, int64_t cnt, const std::array<int64_t, 3>& st) {
                            for (int64_t i = 0; i < cnt; ++i) {
                                // For a dense a of [2, 3] on axis 1, row 1 starts at offset 3, and
                                // an index of 2 with axisStride 1 reads element 5.
                                po[off[0] + i * st[0]] = pa[off[1] + i * st[1] + pi[off[2] + i * st[2]] * axisStride];
                            }
                        });
    };
    // Elements are moved but not computed with, so an unsigned type of equal width carries the
    // bits of any dtype. Sizes other than 1, 2 and 4 bytes are handled as 8.
    switch (a.itemsize()) {
        case 1:
            run.template operator()<uint8_t>();
            break;
        case 2:
            run.template operator()<uint16_t>();
            break;
        case 4:
            run.template operator()<uint32_t>();
            break;
        default:
            run.template operator()<uint64_t>();
            break;
    }
    return out;
}

Array putAlongAxisCompute(const Array& a, const Array& indices, const Array& values, int axis);

Array putAlongAxis(const Array& a, const Array& indices, const Array& values, int axis, StreamOrDevice) {
    return recordOp(
        "putAlongAxis", {&a, &indices, &values}, [&] { return putAlongAxisCompute(a, indices, values, axis); },
        [&](OpRecord& r) { r.ints = {axis}; });
}

Array putAlongAxisCompute(const Array& a, const Array& indices, const Array& values, int axis) {
    checkValid(a, "putAlongAxis");
    checkValid(indices, "putAlongAxis");
    checkValid(values, "putAlongAxis");
    const int ax = normalizeAxis(axis, a.ndim(), "putAlongAxis");
    Array out = freshCopy(a);
    // With no indices the plain copy is returned before the shapes of indices and values are
    // compared with a.
    if (indices.size() == 0) return out;
    Shape shape = alongAxisShape(a, indices, ax, "putAlongAxis");
    // Positions outside a's own extent on a broadcast axis would write nowhere sensible.
    for (int i = 0; i < a.ndim(); ++i) {
        if (i != ax && shape[i] != a.shape()[i]) {
            fail("putAlongAxis: indices of shape " + shapeToString(indices.shape()) + " exceed " +
                 shapeToString(a.shape()));
        }
    }
    const int64_t n = a.shape()[ax];
    Array idx = astype(broadcastTo(indices, shape), Dtype::int64);
    for (int64_t& v : std::span<int64_t>(outData<int64_t>(idx), idx.size())) {
        if (v < 0) v += n;
        if (v < 0 || v >= n) fail("putAlongAxis: index out of range for an axis of size " + std::to_string(n));
    }
    // The kernel copies raw bits at the width of a's elements, so values must have a's dtype
    // before it runs.
    Array vals = astype(broadcastTo(values, shape), a.dtype());
    // The strides come from out, not a, because a copy of a view can be laid out differently from
    // the view.
    Strides so = out.implRef().strides;
    const int64_t axisStride = so[ax];
    so[ax] = 0;
    const Strides si = idx.implRef().strides;
    const Strides sv = vals.implRef().strides;
    auto run = [&]<class U>() {
        U* po = outData<U>(out);
        const int64_t* pi = inData<int64_t>(idx);
        const U* pv = inData<U>(vals);
        StridedPlan<3> p = planStrided<3>(shape, {&so, &si, &sv});
        // The whole range goes through one call instead of parallelRuns: repeated indices can
        // address the same element of out, and splitting the work would let timing decide which
        // value stays.
        forEachRun<3>(p, 0, static_cast<int64_t>(idx.size()),
                      [&](const std::array<int64_t, 3>& off, int64_t cnt, const std::array<int64_t, 3>& st) {
                          for (int64_t i = 0; i < cnt; ++i) {
                              po[off[0] + i * st[0] + pi[off[1] + i * st[1]] * axisStride] = pv[off[2] + i * st[2]];
                          }
                      });
    };
    switch (a.itemsize()) {
        case 1:
            run.template operator()<uint8_t>();
            break;
        case 2:
            run.template operator()<uint16_t>();
            break;
        case 4:
            run.template operator()<uint32_t>();
            break;
        default:
            run.template operator()<uint64_t>();
            break;
    }
    return out;
}

namespace {

// Works on one slab of a per index, replacing it with the matching slab of updates or adding to
// it. The input is left alone because all writes go to a copy.
Array scatterImpl(const Array& a, const Array& indices, const Array& updates, int axis, bool accumulate,
                  const char* op) {
    checkValid(a, op);
    checkValid(indices, op);
    checkValid(updates, op);
    const int ax = normalizeAxis(axis, a.ndim(), op);
    if (indices.ndim() > 1) fail(std::string(op) + ": indices must be 1-D, got " + shapeToString(indices.shape()));
    const std::vector<int64_t> idx = normalizedIndices(indices, a.shape()[ax], op);
    // Updates must broadcast to a's shape with the axis as long as the index list: for a of [5,
    // 3], axis 0 and two indices, that is [2, 3].
    Shape ushape = a.shape();
    ushape[ax] = static_cast<int32_t>(idx.size());
    Array out = freshCopy(a);
    // An empty index list returns the copy before the shape of updates is examined.
    if (idx.empty()) return out;
    Array upd;
    try {
        upd = astype(broadcastTo(updates, ushape), a.dtype());
    } catch (const brevon::Error&) {
        fail(std::string(op) + ": updates of shape " + shapeToString(updates.shape()) + " do not broadcast to " +
             shapeToString(ushape));
    }
    Shape start(a.ndim(), 0), stop = a.shape();
    Shape ustart(a.ndim(), 0), ustop = ushape;
    // The indices are handled strictly in order, which defines the result for duplicates. With
    // indices [1, 1], updates 2 and 3 and an old value of 10, replacing leaves 3 and accumulating
    // leaves 15, so this loop must not be split among threads.
    for (size_t j = 0; j < idx.size(); ++j) {
        start[ax] = static_cast<int32_t>(idx[j]);
        stop[ax] = start[ax] + 1;
        ustart[ax] = static_cast<int32_t>(j);
        ustop[ax] = ustart[ax] + 1;
        // Both slices are views, so writing to dst changes out itself.
        Array dst = slice(out, start, stop);
        Array src = slice(upd, ustart, ustop);
        if (accumulate) {
            dispatchDtype(a.dtype(), [&]<class T>() {
                // dst is both first operand and destination, so a repeated index adds to the sum
                // left by the earlier one.
                mapInto<T, T, 2>({&dst, &src}, dst, [](auto x, auto y) { return x + y; });
            });
        } else {
            assignInto(dst, src);
        }
    }
    return out;
}

}  // namespace

Array scatterCompute(const Array& a, const Array& indices, const Array& updates, int axis);

Array scatter(const Array& a, const Array& indices, const Array& updates, int axis, StreamOrDevice) {
    return recordOp(
        "scatter", {&a, &indices, &updates}, [&] { return scatterCompute(a, indices, updates, axis); },
        [&](OpRecord& r) { r.ints = {axis}; });
}

Array scatterCompute(const Array& a, const Array& indices, const Array& updates, int axis) {
    return scatterImpl(a, indices, updates, axis, false, "scatter");
}

Array scatterAddCompute(const Array& a, const Array& indices, const Array& updates, int axis);

Array scatterAdd(const Array& a, const Array& indices, const Array& updates, int axis, StreamOrDevice) {
    return recordOp(
        "scatterAdd", {&a, &indices, &updates}, [&] { return scatterAddCompute(a, indices, updates, axis); },
        [&](OpRecord& r) { r.ints = {axis}; });
}

Array scatterAddCompute(const Array& a, const Array& indices, const Array& updates, int axis) {
    return scatterImpl(a, indices, updates, axis, true, "scatterAdd");
}

}  // namespace tensor
