#include "tensor/shared_image.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/error.h"
#include "tensor/internal/array_impl.h"
#include "tensor/ops.h"

namespace tensor {
namespace {

// [B, H, S, D] with distinct values, in the given dtype.
Array counting(const Shape& shape, Dtype dtype) {
    size_t n = 1;
    for (int d : shape) n *= static_cast<size_t>(d);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 251) + 1.0f;
    return Array(v, shape).astype(dtype);
}

std::vector<float> values(const Array& a) { return a.astype(float32).contiguous().toVector<float>(); }

// The source at the start of axis 2, zeros after it.
Array extended(const Array& source, int extent) {
    Shape room = source.shape();
    room[2] = extent - source.shape(2);
    return concatenate({source, zeros(room, source.dtype())}, 2);
}

const void* buffer(const Array& a) { return a.impl()->storage->data(); }

TEST(SharedImage, InstancesReadTheSourcesAndWritePrivately) {
    struct Case {
        const char* name;
        Shape shape;
        Dtype dtype;
        int extent;  // of axis 2
    };
    const Case cases[] = {
        // Blocks of 256 positions × 128 features are whole pages: the room is anonymous memory.
        {"page-sized blocks, float32", {1, 3, 37, 128}, float32, 256},
        {"page-sized blocks, bfloat16", {1, 2, 300, 128}, bfloat16, 512},
        // Blocks that are not whole pages keep the room in the image.
        {"odd blocks", {2, 3, 5, 7}, float32, 9},
        {"no room", {1, 2, 4, 8}, bfloat16, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Array keys = counting(c.shape, c.dtype);
        const Array vals = counting(c.shape, c.dtype) * 2;
        const SharedImage image({{keys, 2, c.extent}, {vals, 2, c.extent}});
        std::vector<Array> first = image.instantiate();
        std::vector<Array> second = image.instantiate();
        ASSERT_EQ(first.size(), 2u);
        Shape want = c.shape;
        want[2] = c.extent;
        EXPECT_EQ(first[0].shape(), want);
        EXPECT_EQ(first[1].dtype(), c.dtype);
        EXPECT_EQ(values(first[0]), values(extended(keys, c.extent)));
        EXPECT_EQ(values(first[1]), values(extended(vals, c.extent)));

        // An update of one instance is made in place (it owns its buffer) and reaches no other instance.
        const void* before = buffer(first[0]);
        Shape start(4, 0), stop = want;
        start[2] = c.extent - 1;
        Shape patch = want;
        patch[2] = 1;
        first[0] = sliceUpdate(std::move(first[0]), full(patch, 7.0f, c.dtype), start, stop);
        start[2] = 0;
        stop[2] = 1;
        first[0] = sliceUpdate(std::move(first[0]), full(patch, 9.0f, c.dtype), start, stop);
        EXPECT_EQ(buffer(first[0]), before);
        EXPECT_EQ(values(second[0]), values(extended(keys, c.extent)));
        EXPECT_EQ(values(image.instantiate()[0]), values(extended(keys, c.extent)));
        const Array changed = slice(first[0], start, stop);
        for (float f : values(changed)) EXPECT_EQ(f, 9.0f);
    }
}

TEST(SharedImage, AnEntryThatDoesNotFitIsRefused) {
    const Array a = counting({1, 2, 4, 8}, float32);
    EXPECT_THROW(SharedImage({{a, 2, 3}}), brevon::Error);
    EXPECT_THROW(SharedImage({{a, 4, 8}}), brevon::Error);
    EXPECT_THROW(SharedImage({{Array(), 0, 1}}), brevon::Error);
    EXPECT_TRUE(SharedImage({}).instantiate().empty());
}

}  // namespace
}  // namespace tensor
