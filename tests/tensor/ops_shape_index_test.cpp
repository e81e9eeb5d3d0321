/*
 * Pins the results of shape, indexing, reduction, sorting and gathered-product operations to
 * values worked out by hand or by a plain reference loop. Many inputs come from iota, where each
 * element equals its flat index, so an expected list shows which source position landed where.
 * Results are read back through vec, which yields logical order even for transposed views.
 * Table-driven tests name the current case with SCOPED_TRACE, and refused arguments are expected
 * to throw brevon::Error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// The element count is the product of the dimensions, so iota({2, 3}) is [[0, 1, 2], [3, 4, 5]]
// and a zero dimension gives an empty array.
Array iota(const Shape& shape, Dtype d = float32) {
    int32_t n = 1;
    for (int32_t x : shape) n *= x;
    return reshape(arange(0, n, 1, d), shape);
}

std::vector<float> vec(const Array& a) { return a.toVector<float>(); }

// The operation is kept as a callable so that it runs inside the loop, once SCOPED_TRACE has named
// the case.
struct ShapeCase {
    const char* name;
    std::function<Array()> run;
    Shape shape;
    std::vector<float> values;
};

TEST(ShapeOpsTest, ViewsAndCopiesGiveNumPyResults) {
    const ShapeCase cases[] = {
        {"reshape infers -1",
         [] {
             // The -1 is worked out from the element count: 6 / 3 = 2.
             return reshape(iota({2, 3}), {3, -1});
         },
         {3, 2},
         {0, 1, 2, 3, 4, 5}},
        {"reshape of a transpose copies in logical order",
         [] {
             // The transposed rows are [0, 3], [1, 4], [2, 5]. Flattening must follow them;
             // reading the underlying storage straight through would give 0 to 5 instead.
             return reshape(transpose(iota({2, 3})), {6});
         },
         {6},
         {0, 3, 1, 4, 2, 5}},
        {"transpose perm",
         [] {
             // Output axis i comes from input axis perm[i], so the sizes {1, 2, 3} become {3, 1,
             // 2}.
             return transpose(iota({1, 2, 3}), {2, 0, 1});
         },
         {3, 1, 2},
         {0, 3, 1, 4, 2, 5}},
        {"swapaxes",
         [] {
             return swapaxes(iota({2, 3}), 0, -1);
         },
         {3, 2},
         {0, 3, 1, 4, 2, 5}},
        {"moveaxis",
         [] {
             return moveaxis(iota({2, 1, 3}), -1, 0);
         },
         {3, 2, 1},
         {0, 3, 1, 4, 2, 5}},
        {"expandDims negative axes",
         [] {
             // Negative axes count in the rank of the result, here 4: -2 is axis 2 and -3 is axis
             // 1.
             return expandDims(iota({2, 3}), {-2, -3});
         },
         {2, 1, 1, 3},
         {0, 1, 2, 3, 4, 5}},
        {"squeeze one axis",
         [] {
             return squeeze(iota({2, 1, 3}), 1);
         },
         {2, 3},
         {0, 1, 2, 3, 4, 5}},
        {"flatten middle",
         [] {
             return flatten(iota({2, 3, 2}), 1, 2);
         },
         {2, 6},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"unflatten",
         [] {
             return unflatten(iota({6}), 0, {2, 3});
         },
         {2, 3},
         {0, 1, 2, 3, 4, 5}},
        {"broadcastTo",
         [] {
             return broadcastTo(iota({3}), {2, 3});
         },
         {2, 3},
         {0, 1, 2, 0, 1, 2}},
        {"concatenate with an empty part",
         [] {
             // The part with zero rows adds nothing, so the result has 1 + 0 + 2 = 3 rows.
             return concatenate({iota({1, 2}), zeros({0, 2}), iota({2, 2}) + 10.0f}, 0);
         },
         {3, 2},
         {0, 1, 10, 11, 12, 13}},
        {"concatenate last axis promotes",
         [] {
             return concatenate({iota({2, 1}, int32), iota({2, 2}, bfloat16)}, -1);
         },
         {2, 3},
         {0, 0, 1, 1, 2, 3}},
        {"stack new last axis",
         [] {
             // The -1 counts in the result's rank, so [0, 1] and [5, 6] are paired element by
             // element into [0, 5] and [1, 6].
             return stack({iota({2}), iota({2}) + 5.0f}, -1);
         },
         {2, 2},
         {0, 5, 1, 6}},
        {"repeat in place",
         [] {
             // Each element is doubled next to itself, whereas tile below repeats the whole run.
             return repeat(iota({2, 2}), 2, 1);
         },
         {2, 4},
         {0, 0, 1, 1, 2, 2, 3, 3}},
        {"repeat heads axis 1",
         [] {
             return repeat(iota({1, 1, 2}), 3, 1);
         },
         {1, 3, 2},
         {0, 1, 0, 1, 0, 1}},
        {"tile",
         [] {
             // There are more repeat counts than axes, so {2} is treated as {1, 2} and grows to
             // {2, 4}.
             return tile(iota({2}), {2, 2});
         },
         {2, 4},
         {0, 1, 0, 1, 0, 1, 0, 1}},
        {"pad last axis with a value",
         [] {
             // Each axis has a {before, after} pair: the rows get no padding and the last axis
             // gets one element after each row.
             return pad(iota({2, 2}), {{0, 0}, {0, 1}}, Array(255));
         },
         {2, 3},
         {0, 1, 255, 2, 3, 255}},
        {"pad both sides",
         [] {
             // Without a value the padding is zero, and the length becomes 1 + 2 + 2 = 5.
             return pad(iota({2}), {{1, 2}});
         },
         {5},
         {0, 0, 1, 0, 0}},
        {"roll positive", [] { return roll(iota({5}), 2, 0); }, {5}, {3, 4, 0, 1, 2}},
        {"roll negative", [] { return roll(iota({5}), -1, 0); }, {5}, {1, 2, 3, 4, 0}},
        {"roll by more than the size",
         [] {
             // Shifts wrap around: 7 modulo 3 is 1, so the row [0, 1, 2] becomes [2, 0, 1].
             return roll(iota({2, 3}), 7, 1);
         },
         {2, 3},
         {2, 0, 1, 5, 3, 4}},
        {"tril strictly below",
         [] {
             // Offset -1 clears the main diagonal as well, leaving three ones.
             return tril(ones({3, 3}), -1);
         },
         {3, 3},
         {0, 0, 0, 1, 0, 0, 1, 1, 0}},
        {"triu",
         [] {
             // Offset 1 starts one column right of the diagonal, so row 0 keeps two ones and row 1
             // keeps one.
             return triu(ones({2, 3}), 1);
         },
         {2, 3},
         {0, 1, 1, 0, 0, 1}},
        {"arange float step", [] { return arange(0, 8, 2, float32); }, {4}, {0, 2, 4, 6}},
        {"arange negative step", [] { return arange(5.0, 0.0, -2.0); }, {3}, {5, 3, 1}},
        {"linspace", [] { return linspace(0, 1, 5); }, {5}, {0, 0.25f, 0.5f, 0.75f, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Array out = c.run();
        EXPECT_EQ(out.shape(), c.shape);
        EXPECT_EQ(vec(out), c.values);
    }
    // Two separate allocations must report no sharing, which gives the positive checks below their
    // meaning.
    EXPECT_TRUE(reshape(iota({2, 3}), {6}).sharesStorageWith(iota({1})) == false);
    Array base = iota({4, 6});
    EXPECT_TRUE(transpose(base).sharesStorageWith(base));
    // Rows 1 and 2 taken whole are one contiguous run, elements 6 to 17, so this reshape can stay
    // a view where the transposed one above needs a copy.
    EXPECT_TRUE(reshape(slice(base, {1, 0}, {3, 6}), {12}).sharesStorageWith(base));
    // 24 elements do not divide by 5, so no size can be inferred.
    EXPECT_THROW(reshape(base, {5, -1}), brevon::Error);
    // Axes other than the joined one must match, and here they are 2 and 3.
    EXPECT_THROW(concatenate({iota({2, 2}), iota({3, 3})}, 0), brevon::Error);
    // A transpose names every axis once: a repeat, also through a negative alias, or a missing axis is refused.
    for (const Axes& axes : {Axes{0, 0}, Axes{1, -1}, Axes{0}, Axes{0, 2}})
        EXPECT_THROW(transpose(base, axes), brevon::Error);
}

TEST(ShapeOpsTest, SplitsAtOffsetsAndInEqualParts) {
    // A Shape argument lists cut offsets, not sizes: 2 and 5 cut seven columns into [0, 2), [2, 5)
    // and [5, 7), which are 2, 3 and 2 wide.
    auto parts = split(iota({2, 7}), Shape{2, 5}, 1);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].shape(), (Shape{2, 2}));
    EXPECT_EQ(parts[1].shape(), (Shape{2, 3}));
    EXPECT_EQ(vec(parts[2]), (std::vector<float>{5, 6, 12, 13}));
    // An integer argument is a number of equal parts. Five elements cannot be split in two that
    // way, so the last check expects a throw.
    auto halves = split(iota({4, 2}), 2, 0);
    EXPECT_EQ(vec(halves[1]), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_THROW(split(iota({5}), 2, 0), brevon::Error);
}

TEST(IndexingTest, SlicesFollowPythonBounds) {
    Array x = iota({2, 5});
    struct Case {
        const char* name;
        Array out;
        std::vector<float> values;
    };
    // The rows of x are 0 to 4 and 5 to 9. Bounds -3 and -1 resolve to columns 2 and 4 with the
    // stop excluded, and a stop of 100 is clamped to 5. With stride -2 the range from column 4
    // down to, but not including, 0 visits columns 4 and 2 of row 1, giving 9 and 7.
    const Case cases[] = {
        {"negative bounds", slice(x, {0, -3}, {2, -1}), {2, 3, 7, 8}},
        {"clamped stop", slice(x, {1, 3}, {5, 100}), {8, 9}},
        {"stride 2", slice(x, {0, 0}, {2, 5}, {1, 2}), {0, 2, 4, 5, 7, 9}},
        {"stride 2 odd start", slice(x, {0, 1}, {2, 5}, {1, 2}), {1, 3, 6, 8}},
        {"negative stride", slice(x, {1, 4}, {2, 0}, {1, -2}), {9, 7}},
        {"empty", slice(x, {0, 3}, {2, 2}), {}},
        {"index int drops axis", index(x, {-1}), {5, 6, 7, 8, 9}},
        {"index ellipsis and slice", index(x, {ellipsis, Slice{std::nullopt, 2}}), {0, 1, 5, 6}},
        {"index new axis", index(x, {newAxis, 0, Slice{3, std::nullopt}}), {3, 4}},
        {"index reverse", index(x, {0, Slice{std::nullopt, std::nullopt, -1}}), {4, 3, 2, 1, 0}},
        {"take int", take(x, 2, 1), {2, 7}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vec(c.out), c.values);
    }
    // newAxis adds an axis of size 1, the integer 0 drops the row axis, and the slice from 3
    // leaves two columns.
    EXPECT_EQ(index(x, {newAxis, 0, Slice{3, std::nullopt}}).shape(), (Shape{1, 2}));
    // An integer index must lie inside its axis; unlike a slice bound it is not clamped.
    EXPECT_THROW(index(x, {2}), brevon::Error);
}

TEST(IndexingTest, SliceUpdateRefusesARangeOutsideTheArray) {
    struct Case {
        const char* name;
        Shape start, stop, strides;
        std::vector<float> values;  // empty: refused
    };
    // Reads clamp their bounds, but a write outside the array is refused. Bounds -2 to -1 in row 1
    // resolve to column 3, flat index 8. An empty range at the very end is accepted and writes
    // nothing. In a backward range over five columns a stop of -6 means one before the front, so
    // columns 2, 1 and 0 are written.
    const Case cases[] = {
        {"start past the end", {0, 6}, {1, 7}, {}, {}},
        {"stop past the end", {0, 3}, {1, 6}, {}, {}},
        {"negative start before the array", {0, -6}, {1, -5}, {}, {}},
        {"last position", {0, 4}, {1, 5}, {}, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0}},
        {"negative bounds inside", {1, -2}, {2, -1}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 1, 0}},
        {"empty range at the end", {0, 5}, {1, 5}, {}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"backward to the front", {0, 2}, {1, -6}, {1, -1}, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since the refused branch moves x into the call.
        Array x = zeros({2, 5});
        if (!c.values.empty()) {
            // The scalar update is broadcast over the whole range.
            EXPECT_EQ(vec(sliceUpdate(x, Array(1.0f), c.start, c.stop, c.strides)), c.values);
            continue;
        }
        // A plain try block is used because the kind and the exact text of the error are checked
        // too. The [1, 1] in the message is the shape of the update passed here.
        try {
            sliceUpdate(std::move(x), ones({1, 1}), c.start, c.stop, c.strides);
            // Reached when the call returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const brevon::Error& e) {
            EXPECT_EQ(e.errorKind(), brevon::ErrorKind::internal);  // a caller's fault, never a client's: 500
            EXPECT_EQ(std::string(e.what()), "sliceUpdate: the range start " + shapeToString(c.start) + ", stop " +
                                                 shapeToString(c.stop) +
                                                 " lies outside the array of shape [2, 5] (update of shape [1, 1])");
        }
    }
}

TEST(IndexingTest, GathersAcceptAnyIntegerIndexDtype) {
    Array w = iota({4, 3});
    for (Dtype d : {uint8, int32, uint32, int64}) {
        SCOPED_TRACE(std::string(dtypeName(d)));
        Array ids = Array({3, 0, 3, 1}, {2, 2}, d);
        // The index shape {2, 2} replaces axis 0, giving {2, 2, 3}, and the repeated 3 copies row
        // [9, 10, 11] twice.
        Array rows = take(w, ids, 0);
        EXPECT_EQ(rows.shape(), (Shape{2, 2, 3}));
        EXPECT_EQ(vec(rows), (std::vector<float>{9, 10, 11, 0, 1, 2, 9, 10, 11, 3, 4, 5}));
        // Along axis 1 each row yields its column 2 and then its column 0.
        EXPECT_EQ(vec(take(w, Array({2, 0}, {2}, d), 1)), (std::vector<float>{2, 0, 5, 3, 8, 6, 11, 9}));
    }
    // A negative index counts from the end, so -1 is row 3.
    EXPECT_EQ(vec(take(w, Array({-1}, {1}), 0)), (std::vector<float>{9, 10, 11}));
    // Without an axis the array is indexed as if flat, so index 5 finds the value 5.
    EXPECT_EQ(vec(take(w, Array({5}, {1}))), (std::vector<float>{5}));
    // Index 4 is one past the last row, and the next line shows that a float index is refused as
    // well.
    EXPECT_THROW(take(w, Array({4}, {1}), 0), brevon::Error);
    EXPECT_THROW(take(w, Array({1.0f}, {1}), 0), brevon::Error);

    Array scores = Array({0.1f, 0.7f, 0.2f, 0.5f, 0.3f, 0.9f}, {2, 3});
    Array idx = Array({1, 2, 0, 2}, {2, 2}, uint32);
    // Each row has its own indices: row 0 takes columns 1 and 2, row 1 takes columns 0 and 2.
    EXPECT_EQ(vec(takeAlongAxis(scores, idx, -1)), (std::vector<float>{0.7f, 0.2f, 0.5f, 0.9f}));
    // Along axis 0 there is one row index per column: 0.5 from row 1, 0.7 from row 0 and 0.9 from
    // row 1.
    EXPECT_EQ(vec(takeAlongAxis(scores, Array({1, 0, 1}, {1, 3}), 0)), (std::vector<float>{0.5f, 0.7f, 0.9f}));
    Array put = putAlongAxis(scores, idx, Array(0.0f), -1);
    // Positions not named by idx survive: 0.1 in row 0 and 0.3 in row 1.
    EXPECT_EQ(vec(put), (std::vector<float>{0.1f, 0, 0, 0, 0.3f, 0}));
    EXPECT_EQ(vec(scores)[1], 0.7f);  // input untouched
    Array bf = scores.astype(bfloat16);
    // The array's dtype wins over that of the values, so a float32 value does not promote the
    // result.
    EXPECT_EQ(putAlongAxis(bf, idx, Array(1.0f, float32), -1).dtype(), bfloat16);
    // An index of width zero writes nothing.
    EXPECT_EQ(vec(putAlongAxis(scores, zeros({2, 0}, int32), Array(5.0f), -1)), vec(scores));
}

TEST(IndexingTest, ScatterSetsAndScatterAddAccumulatesDuplicates) {
    // counts[T] += 1 over the window [7, 7, 9].
    Array counts = scatterAdd(zeros({10}), Array({7, 7, 9}, {3}), ones({3}), 0);
    // The duplicate 7 must count twice; a plain indexed assignment would leave 1 there.
    EXPECT_EQ(vec(counts), (std::vector<float>{0, 0, 0, 0, 0, 0, 0, 2, 0, 1}));
    Array logits = Array({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
    Array set = scatter(logits, Array({2, 0}, {2}, uint32), Array({-1.0f, -2.0f, -3.0f, -4.0f}, {2, 2}), -1);
    // Update column 0 goes to column 2 and update column 1 to column 0, so row 0 becomes [-2, 2,
    // -1] and row 1 becomes [-4, 5, -3].
    EXPECT_EQ(vec(set), (std::vector<float>{-2, 2, -1, -4, 5, -3}));
    Array addRows = scatterAdd(zeros({3, 2}, int32), Array({1, 1}, {2}), Array(3), 0);
    EXPECT_EQ(addRows.dtype(), int32);
    // Row 1 is named twice and the scalar 3 is broadcast, so both of its columns reach 3 + 3 = 6.
    EXPECT_EQ(addRows.toVector<int>(), (std::vector<int>{0, 0, 6, 6, 0, 0}));
}

TEST(ReductionTest, ReductionsMatchReferenceValues) {
    Array x = Array({1.0f, -2.0f, 3.0f, 4.0f, 0.5f, -6.0f}, {2, 3});
    struct Case {
        const char* name;
        Array out;
        Shape shape;
        std::vector<float> values;
    };
    // The variance divides by the count, not the count less one: row 0 has squares summing to 14
    // and a sum of 2, giving (14 - 4 / 3) / 3. An exclusive cumsum leaves out the element itself,
    // so row 0 gives 0, 1, -1, and a reverse one adds from the right. Without an axis argmin
    // returns a flat index, here 5 for the value -6.
    const Case cases[] = {
        {"sum all", sum(x), {}, {0.5f}},
        {"sum axis 0", sum(x, 0), {3}, {5, -1.5f, -3}},
        {"sum keepdims last", sum(x, -1, true), {2, 1}, {2, -1.5f}},
        {"mean", mean(x, {0, 1}), {}, {0.5f / 6}},
        {"max", max(x, 1), {2}, {3, 4}},
        {"min keepdims", min(x, 0, true), {1, 3}, {1, -2, -6}},
        {"prod", prod(x, 1), {2}, {-6, -12}},
        {"var population", var(x, {1}), {2}, {(1 + 4 + 9 - 4.0f / 3) / 3, 51.5f / 3}},
        {"argmax", argmax(x, 1).astype(float32), {2}, {2, 0}},
        {"argmin all", argmin(x).astype(float32), {}, {5}},
        {"cumsum inclusive", cumsum(x, 1), {2, 3}, {1, -1, 2, 4, 4.5f, -1.5f}},
        {"cumsum reverse", cumsum(x, 1, true), {2, 3}, {2, 1, 3, -1.5f, -5.5f, -6}},
        {"cumsum exclusive", cumsum(x, 1, false, false), {2, 3}, {0, 1, -1, 0, 4, 4.5f}},
        {"cumsum axis 0", cumsum(x, 0), {2, 3}, {1, -2, 3, 5, -1.5f, -3}},
        {"sum of bool", sum(Array({true, true, false}, {3})).astype(float32), {}, {2}},
        {"sum of empty", sum(zeros({0, 3}), 0), {3}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.out.shape(), c.shape);
        auto got = vec(c.out);
        ASSERT_EQ(got.size(), c.values.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.values[i], 1e-5);
    }
    EXPECT_EQ(argmax(x, 1).dtype(), uint32);
    EXPECT_EQ(sum(Array({1, 2}, {2}, int32)).dtype(), int32);
    // Summing bool counts the true values in int32 instead of staying bool.
    EXPECT_EQ(sum(Array({true}, {1})).dtype(), int32);
    EXPECT_EQ(mean(Array({1, 2}, {2}, int32)).dtype(), float32);
    // An empty maximum has no value to return, while the empty sum above is 0.
    EXPECT_THROW(max(zeros({0})), brevon::Error);
}

// The first index of the extreme of each row, the first NaN winning: the scan's definition.
std::vector<float> firstExtreme(const std::vector<float>& v, int64_t rows, bool isMax) {
    // v holds the rows back to back, so element k of row r sits at r * len + k.
    const int64_t len = static_cast<int64_t>(v.size()) / rows;
    std::vector<float> out;
    for (int64_t r = 0; r < rows; ++r) {
        int64_t best = 0;
        for (int64_t k = 0; k < len; ++k) {
            const float x = v[static_cast<size_t>(r * len + k)], b = v[static_cast<size_t>(r * len + best)];
            // Covers a row whose element 0 is NaN, since best starts there; a NaN found later ends
            // the scan through the last check in the loop.
            if (std::isnan(b)) break;
            // The strict comparisons let the earliest of equal values keep its place.
            if (std::isnan(x) || (isMax ? x > b : x < b)) best = k;
            if (std::isnan(x)) break;
        }
        out.push_back(static_cast<float>(best));
    }
    return out;
}

// Long rows are split into spans (in parallel when one row is long): ties, NaNs and infinities across spans
// must give what one scan gives.
TEST(ReductionTest, ArgExtremesOfLongRowsMatchOneScan) {
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        int64_t rows, len;
        std::vector<std::pair<int64_t, float>> set;  // (index, value) over a ramp of small values
    };
    // Indices in set are flat over the rows: 1500 in the 3 by 1000 case is row 1, position 500,
    // and 70000 in the last case is the first element of row 1.
    const Case cases[] = {
        {"extreme in a late span", 1, 151936, {{140001, 50}, {7, -50}}},
        {"tie across spans: the first", 1, 200000, {{20000, 50}, {180000, 50}, {3, -50}, {190000, -50}}},
        {"NaN in a late span beats the extreme", 1, 200000, {{5, 50}, {6, -50}, {170000, nan}, {180000, nan}}},
        {"NaN first", 1, 70000, {{0, nan}, {1, 50}}},
        {"last element", 1, 70001, {{70000, 50}, {69999, -50}}},
        {"infinities", 1, 100000, {{99000, inf}, {40000, -inf}}},
        {"short rows", 3, 1000, {{10, 50}, {1500, nan}, {2999, -50}, {2998, 50}}},
        {"several long rows", 2, 70000, {{69999, 50}, {100000, -50}, {70000, 50}}},
    };
    for (const auto& c : cases)
        for (Dtype dtype : {float32, bfloat16, float16, float64}) {
            SCOPED_TRACE(std::string(c.name) + " " + std::string(dtypeName(dtype)));
            std::vector<float> v(static_cast<size_t>(c.rows * c.len));
            // The background values stay between -5 and 5 and repeat every 1001 elements, so the
            // planted 50 and -50 stand out while rows without them contain many ties.
            for (size_t i = 0; i < v.size(); ++i)
                v[i] = static_cast<float>(static_cast<int64_t>(i * 37 % 1001) - 500) / 100;
            for (const auto& [at, value] : c.set) v[static_cast<size_t>(at)] = value;
            const Array x = Array(v, {static_cast<int32_t>(c.rows), static_cast<int32_t>(c.len)}).astype(dtype);
            // The reference scans the values after conversion, because rounding can create new
            // ties: 4.99 and 5.00 both become 5 in bfloat16.
            const std::vector<float> rounded = vec(x.astype(float32));
            EXPECT_EQ(vec(argmax(x, 1).astype(float32)), firstExtreme(rounded, c.rows, true));
            EXPECT_EQ(vec(argmin(x, 1).astype(float32)), firstExtreme(rounded, c.rows, false));
        }
}

TEST(ReductionTest, HalfInputsAccumulateInFloat32AndRoundOnce) {
    // 4096 ones plus small values: a bf16 running sum would stall at 256.
    Array x = ones({4096}, bfloat16);
    EXPECT_EQ(sum(x).dtype(), bfloat16);
    // bfloat16 has 8 significant bits, so from 256 upward the spacing is 2 and 256 + 1 rounds back
    // to 256. Reaching 4096 needs a wider running sum.
    EXPECT_EQ(sum(x).item<float>(), 4096.0f);
    EXPECT_EQ(mean(x).item<float>(), 1.0f);
    Array h = full({2000}, Array(0.1f), float16);
    // 0.0999755859375 is 0.1 rounded to float16. The tolerance leaves room for rounding the total,
    // where neighbouring float16 values are 0.125 apart.
    EXPECT_NEAR(sum(h).item<float>(), 2000 * 0.0999755859375f, 0.5f);
    EXPECT_NEAR(linalg::norm(Array({3.0f, 4.0f}, {2}, bfloat16)).item<float>(), 5.0f, 0);
}

TEST(ReductionTest, SoftmaxAndLogsumexpHandleMaskedEntries) {
    const float ninf = -std::numeric_limits<float>::infinity();
    // Row 0 has weights 1, 3 and 0, hence probabilities 0.25 and 0.75 and a logsumexp of log 4.
    // Row 1 is entirely masked.
    Array x = Array({0.0f, std::log(3.0f), ninf, ninf, ninf, ninf}, {2, 3});
    for (Dtype d : {float32, bfloat16, float16}) {
        SCOPED_TRACE(std::string(dtypeName(d)));
        Array s = softmax(x.astype(d), -1);
        EXPECT_EQ(s.dtype(), d);
        auto v = vec(s);
        EXPECT_NEAR(v[0], 0.25f, 2e-3);
        EXPECT_NEAR(v[1], 0.75f, 2e-3);
        EXPECT_EQ(v[2], 0.0f);
        for (int i = 3; i < 6; ++i) EXPECT_EQ(v[i], 0.0f);  // a fully masked row gives zeros, not NaN
        auto l = vec(logsumexp(x.astype(d), -1, true));
        EXPECT_NEAR(l[0], std::log(4.0f), 1e-2);
        // The log of an empty sum of weights is minus infinity, and must not turn into NaN.
        EXPECT_EQ(l[1], ninf);
    }
    // Softmax over axis 0 restores the layout.
    Array y = Array({1.0f, 2.0f, 1.0f, 2.0f}, {2, 2});
    // Each column holds two equal values, so both shares are 0.5; normalising along the rows by
    // mistake would give about 0.27 and 0.73.
    auto s0 = vec(softmax(y, 0));
    EXPECT_NEAR(s0[0], 0.5f, 1e-6);
    EXPECT_NEAR(s0[1], 0.5f, 1e-6);
}

TEST(SortTest, SortsArgsortsPartitionsAndTopK) {
    Array x = Array({3.0f, 1.0f, 2.0f, 1.0f, 5.0f, 0.0f}, {2, 3});
    EXPECT_EQ(vec(sort(x, -1)), (std::vector<float>{1, 2, 3, 0, 1, 5}));
    EXPECT_EQ(argsort(x, -1).toVector<int>(), (std::vector<int>{1, 2, 0, 2, 0, 1}));
    // Each column is ranked on its own: [3, 1] gives 1, 0 and [1, 5] gives 0, 1, and the results
    // are laid out by row.
    EXPECT_EQ(argsort(x, 0).toVector<int>(), (std::vector<int>{1, 0, 1, 0, 1, 0}));
    EXPECT_EQ(argsort(x).dtype(), uint32);
    // Stable: equal keys keep their order.
    EXPECT_EQ(argsort(Array({2, 1, 2, 1, 2}, {5})).toVector<int>(), (std::vector<int>{1, 3, 0, 2, 4}));
    // inverse = argsort(order)
    Array order = argsort(Array({5, 3, 9, 1}, {4}));
    // The order is [3, 1, 0, 2]. Sorting it again gives the rank of each original element: 5 is at
    // rank 2 and 9 at rank 3.
    EXPECT_EQ(argsort(order).toVector<int>(), (std::vector<int>{2, 1, 3, 0}));
    Array v = Array({0.4f, 0.1f, 0.9f, 0.3f, 0.7f}, {5});
    for (int kth : {0, 2, 4, -1, -2}) {
        SCOPED_TRACE(kth);
        auto p = argpartition(v, kth).toVector<int>();
        auto vals = vec(v);
        // A negative kth counts from the end, so -2 becomes position 3.
        const int k = kth < 0 ? kth + 5 : kth;
        auto sorted = vals;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(vals[p[k]], sorted[k]);
        // A partition fixes the value at position k and which side the others fall on. The order
        // within each side is open, so the checks use bounds instead of an exact list.
        for (int i = 0; i < k; ++i) EXPECT_LE(vals[p[i]], sorted[k]);
        for (int i = k + 1; i < 5; ++i) EXPECT_GE(vals[p[i]], sorted[k]);
    }
    // The two largest values come back in ascending order.
    EXPECT_EQ(vec(topk(v, 2)), (std::vector<float>{0.7f, 0.9f}));
    EXPECT_EQ(topk(v, 0).shape(), (Shape{0}));
    // NaN sorts last, which puts 1 in the middle. The NaN itself cannot be checked by equality.
    EXPECT_EQ(vec(sort(Array({NAN, 1.0f, -1.0f}, {3})))[1], 1.0f);
}

TEST(SortTest, LongRowsSortStablyWithNaNLastInEveryFloatDtype) {
    const int n = 5000;
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 97) - 48.0f;  // many ties
    v[10] = NAN;
    // Negative zero compares equal to positive zero, so it must keep its place by index among the
    // other zeros.
    v[20] = -0.0f;
    v[30] = -INFINITY;
    v[40] = INFINITY;
    for (Dtype d : {float32, bfloat16, float16}) {
        SCOPED_TRACE(std::string(dtypeName(d)));
        Array a = Array(v, {1, n}).astype(d);
        auto got = argsort(a, -1).toVector<uint32_t>();
        auto vals = a.toVector<float>();
        std::vector<uint32_t> ref(n);
        std::iota(ref.begin(), ref.end(), 0u);
        std::stable_sort(ref.begin(), ref.end(), [&](uint32_t i, uint32_t j) {
            // Testing i first makes NaN less than nothing, itself included, which keeps the
            // ordering valid for stable_sort and puts NaN at the end.
            if (std::isnan(vals[i])) return false;
            if (std::isnan(vals[j])) return true;
            return vals[i] < vals[j];
        });
        EXPECT_EQ(got, ref);
        // Index 10 holds the single NaN and index 30 the negative infinity, so they mark the two
        // ends.
        EXPECT_EQ(got.back(), 10u);
        EXPECT_EQ(got.front(), 30u);
    }
}

TEST(LinalgTest, GatherMMSortedAndUnsortedPathsAgree) {
    const int E = 4, K = 16, N = 8;
    Array w = reshape(arange(0, E * K * N, 1, float32) * 0.01f, {E, K, N});
    for (int pairs : {63, 64}) {
        SCOPED_TRACE(pairs);
        std::vector<int> experts(pairs);
        // The sequence runs 3, 2, 1, 0 and repeats, so each expert is used and the indices are not
        // in sorted order.
        for (int i = 0; i < pairs; ++i) experts[i] = (i * 7 + 3) % E;
        Array idx = Array(experts, {pairs});
        Array x = reshape(sin(arange(0, pairs * K, 1, float32)), {pairs, 1, K});
        Array unsorted = gatherMM(x, w, std::nullopt, idx, false);
        Array order = argsort(idx);
        // The inputs and their expert indices must be reordered by the same permutation, or a row
        // would meet the wrong matrix. The final flag says the indices are sorted.
        Array sortedOut = gatherMM(take(x, order, 0), w, std::nullopt, take(idx, order, 0), true);
        // The argsort of a permutation is its inverse, so this returns the results to the original
        // pair order.
        Array back = take(sortedOut, argsort(order), 0);
        EXPECT_EQ(unsorted.shape(), (Shape{pairs, 1, N}));
        // Both paths must agree exactly, with no tolerance.
        EXPECT_EQ(vec(unsorted), vec(back));
        // Each pair equals its own product.
        Array ref = matmul(take(x, 5, 0), take(w, experts[5], 0));
        EXPECT_EQ(vec(take(unsorted, 5, 0)), vec(ref));
    }
    // Decode shape: x [T, 1, 1, D] with indices [T, k] gives [T, k, 1, N].
    Array x = ones({3, 1, 1, K});
    Array idx = Array({0, 1, 2, 3, 0, 1}, {3, 2}, uint32);
    // The batch shape [3, 1] of x broadcasts against the index shape [3, 2], so each input meets
    // two experts.
    EXPECT_EQ(gatherMM(x, w, std::nullopt, idx).shape(), (Shape{3, 2, 1, N}));
    // The product of ones is 3 in each column, so the result is 2 * 3 + 0.5 * 1 = 6.5.
    EXPECT_EQ(vec(addmm(ones({2}), ones({1, 3}), ones({3, 2}), 2.0f, 0.5f)), (std::vector<float>{6.5f, 6.5f}));
}

}  // namespace
}  // namespace tensor
