/*
 * Checks how arrays are built from host values, converted between dtypes and read back. The tests
 * are independent and go through the public constructors, astype, item and toVector, so stored
 * values are judged by what a reader gets back. Rounding cases compare exactly, as half-precision
 * results have a single right answer. The last test follows a deferred array from its declaration
 * to its first read.
 */
#include "tensor/array.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/error.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

TEST(ArrayTest, HostVectorsRoundTripWithShapeAndDtype) {
    Array a({1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, {2, 3});
    EXPECT_EQ(a.shape(), (Shape{2, 3}));
    EXPECT_EQ(a.dtype(), float32);
    EXPECT_EQ(a.ndim(), 2);
    EXPECT_EQ(a.size(), 6u);
    EXPECT_EQ(a.nbytes(), 24u);
    // Strides count elements, not bytes: one row on is 3 floats.
    EXPECT_EQ(a.strides(), (Strides{3, 1}));
    EXPECT_EQ(a.toVector<int>(), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    Array b(std::vector<int64_t>{7, -8}, {2}, int32);
    EXPECT_EQ(b.dtype(), int32);
    EXPECT_EQ(b.toVector<int64_t>(), (std::vector<int64_t>{7, -8}));
    // Three values cannot fill the four elements of a 2x2 shape.
    EXPECT_THROW(Array(std::vector<float>{1, 2, 3}, {2, 2}), brevon::Error);
}

TEST(ArrayTest, ItemConvertsFromEveryDtype) {
    for (Dtype d :
         {bool_, uint8, uint16, uint32, uint64, int8, int16, int32, int64, float16, bfloat16, float32, float64}) {
        Array a(1, d);
        SCOPED_TRACE(std::string(dtypeName(d)));
        EXPECT_EQ(a.dtype(), d);
        EXPECT_EQ(a.ndim(), 0);
        EXPECT_EQ(a.item<float>(), 1.0f);
        EXPECT_EQ(a.item<int64_t>(), 1);
        EXPECT_TRUE(a.item<bool>());
    }
    // item() needs a single element, so two must throw rather than yield the first.
    EXPECT_THROW(Array({1, 2}, {2}).item<int>(), brevon::Error);
}

struct RoundCase {
    const char* name;
    float input;
    Dtype dtype;
    float expected;
};

TEST(ArrayTest, HalfConversionsRoundToNearestEvenAndOverflowToInfinity) {
    const float inf = std::numeric_limits<float>::infinity();
    // Near 34, bfloat16 values lie 0.25 apart, so sqrt(1152), about 33.94, becomes 34. The largest
    // float16 is 65504 and the next step would be 65536; their midpoint 65520 already goes to
    // infinity.
    const RoundCase cases[] = {
        {"bf16 sqrt(1152)", std::sqrt(1152.0f), bfloat16, 34.0f},
        {"bf16 sqrt(2560)", std::sqrt(2560.0f), bfloat16, 50.5f},
        {"bf16 tie to even down", 1.0f + 1.0f / 256.0f, bfloat16, 1.0f},
        {"bf16 tie to even up", 1.0f + 3.0f / 256.0f, bfloat16, 1.0f + 4.0f / 256.0f},
        {"bf16 overflow", 3.4e38f, bfloat16, inf},
        {"f16 max", 65504.0f, float16, 65504.0f},
        {"f16 rounds down below the halfway point", 65519.0f, float16, 65504.0f},
        {"f16 halfway overflows", 65520.0f, float16, inf},
        {"f16 overflow negative", -70000.0f, float16, -inf},
        {"f16 tie to even", 1.0f + 1.0f / 2048.0f, float16, 1.0f},
        {"f16 subnormal", 1e-7f, float16, 1.1920929e-07f},
        {"f16 smallest subnormal halfway rounds to even zero", 2.9802322e-08f, float16, 0.0f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Array a = Array(c.input, float32).astype(c.dtype);
        EXPECT_EQ(a.dtype(), c.dtype);
        EXPECT_EQ(a.item<float>(), c.expected);
    }
    // NaN compares unequal to itself, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(Array(std::nanf(""), float32).astype(float16).item<float>()));
    EXPECT_TRUE(std::isnan(Array(std::nanf(""), float32).astype(bfloat16).item<float>()));
}

TEST(ArrayTest, DeferredArraysRunTheirProducerOnceOnFirstRead) {
    int calls = 0;
    Array d = Array::deferred({2, 2}, float32, [&] {
        ++calls;
        return Array({1, 2, 3, 4}, {2, 2}, int32);  // converted to the declared dtype
    });
    EXPECT_FALSE(d.isMaterialized());
    EXPECT_EQ(d.shape(), (Shape{2, 2}));
    EXPECT_EQ(calls, 0);
    Array e = d + 1.0f;
    // Building the sum has already run the producer, before e is read.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(e.toVector<float>(), (std::vector<float>{2, 3, 4, 5}));
    EXPECT_EQ(d.dtype(), float32);
    (void)d.toVector<float>();
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tensor
