/*
 * Exercises the cache that stores keys and values as packed integers with scales and biases per
 * group. The tests follow its life: allocation in steps, growth, restoring from state and meta
 * state, and conversion from and to KVCacheSimple, with dequantized results compared within a
 * tolerance. Restoring has an order, arrays first and meta state second, because the offset is
 * checked against the stored positions. The last part covers maybeQuantizeKVCache, which replaces
 * entries of a list in place once the first entry has passed a given offset.
 */
#include "model-runtime/cache/quantized_kv_cache.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/chunked_kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::maxAbsDiff;
using testing::randomNormal;

TEST(QuantizedKVCache, FirstUpdateAllocatesOneStep) {
    QuantizedKVCache cache(64, 4);
    auto [k, v] = cache.updateQuantized(randomNormal({1, 2, 1, 128}, 1), randomNormal({1, 2, 1, 128}, 2));
    // One position already reserves a full step of 256. At 4 bits, 128 numbers take 512 bits, or
    // 16 words of 32 bits, and groups of 64 give 2 scales and 2 biases per row.
    EXPECT_EQ(cache.keys()->packed.shape(), (tensor::Shape{1, 2, 256, 16}));
    EXPECT_EQ(cache.keys()->scales.shape(), (tensor::Shape{1, 2, 256, 2}));
    EXPECT_EQ(cache.keys()->biases->shape(), (tensor::Shape{1, 2, 256, 2}));
    // The returned arrays are cut to the positions in use, so callers never see the unused rest of
    // the step.
    EXPECT_EQ(k.packed.shape(2), 1);
    EXPECT_EQ(k.scales.shape(2), 1);
    EXPECT_EQ(v.biases->shape(2), 1);
    EXPECT_EQ(cache.offset(), 1);
    // Packed data, scales and biases, once for keys and once for values.
    EXPECT_EQ(cache.state().size(), 6u);
}

TEST(QuantizedKVCache, GrowsLikeTheSimpleCacheAndKeepsValues) {
    const Array keys = randomNormal({1, 2, 300, 64}, 3);
    const Array values = randomNormal({1, 2, 300, 64}, 4);
    QuantizedKVCache cache(64, 8);
    cache.updateQuantized(tensor::slice(keys, {0, 0, 0, 0}, {1, 2, 100, 64}),
                          tensor::slice(values, {0, 0, 0, 0}, {1, 2, 100, 64}));
    auto [k, v] = cache.updateQuantized(tensor::slice(keys, {0, 0, 100, 0}, {1, 2, 300, 64}),
                                        tensor::slice(values, {0, 0, 100, 0}, {1, 2, 300, 64}));
    // The first update reserves 256 positions and uses 100. The next 200 do not fit, so the
    // storage is cut to the 100 used and extended by another step: 100 + 256 = 356.
    EXPECT_EQ(cache.keys()->packed.shape(2), 356);
    EXPECT_EQ(cache.offset(), 300);
    EXPECT_LT(maxAbsDiff(internal::dequantize(k, 64, 8, QuantizationMode::affine), keys), 0.05f);
    EXPECT_LT(maxAbsDiff(internal::dequantize(v, 64, 8, QuantizationMode::affine), values), 0.05f);
}

TEST(QuantizedKVCache, StateMetaStateCopyAndRoundTrips) {
    const Array keys = randomNormal({1, 2, 5, 64}, 5);
    KVCacheSimple simple;
    simple.update(keys, keys);
    auto q = simple.toQuantized(64, 8);
    EXPECT_EQ(q->offset(), 5);
    // The order is step, offset, group size, bits.
    EXPECT_EQ(q->metaState(), (std::vector<std::string>{"256", "5", "64", "8"}));

    QuantizedKVCache restored(64, 8);
    // The arrays must be set first: the offset 5 is accepted only if that many positions are
    // stored.
    restored.setState(q->state());
    restored.setMetaState(q->metaState());
    EXPECT_EQ(restored.offset(), 5);
    auto [rk, rv] = *restored.getQuantizedState();
    auto [qk, qv] = *q->getQuantizedState();
    EXPECT_EQ(maxAbsDiff(rk.packed, qk.packed), 0.0f);
    EXPECT_EQ(maxAbsDiff(rv.scales, qv.scales), 0.0f);

    auto back = q->toUnquantized();
    EXPECT_EQ(back->offset(), 5);
    EXPECT_LT(maxAbsDiff(back->state()[0], keys), 0.05f);
    auto again = back->toQuantized(64, 8);
    EXPECT_EQ(again->offset(), 5);
    EXPECT_LT(maxAbsDiff(again->toUnquantized()->state()[1], keys), 0.05f);

    // After the trim the next write goes to position 3, which the original had already filled. If
    // the copy shared that storage, its keys would change there.
    auto copy = std::dynamic_pointer_cast<QuantizedKVCache>(q->copy());
    q->trim(2);
    q->updateQuantized(randomNormal({1, 2, 1, 64}, 6), randomNormal({1, 2, 1, 64}, 7));
    EXPECT_EQ(copy->offset(), 5);
    EXPECT_LT(maxAbsDiff(copy->toUnquantized()->state()[0], keys), 0.05f);

    QuantizedKVCache meta(64, 8);
    // An offset that is not a number raises no error and leaves the offset at 0. The bits also
    // stay at the constructor's 8, although the meta state says 4.
    meta.setMetaState({"256", "abc", "64", "4"});
    EXPECT_EQ(meta.offset(), 0);
    EXPECT_EQ(meta.groupSize(), 64);
    EXPECT_EQ(meta.bits(), 8);
}

TEST(QuantizedKVCache, RefusalsLeaveCacheUnchanged) {
    QuantizedKVCache cache(64, 8);
    cache.updateQuantized(randomNormal({1, 1, 3, 64}, 1), randomNormal({1, 1, 3, 64}, 2));
    // Kept to show afterwards that neither refused call replaced the arrays or moved the offset.
    const auto before = cache.state();
    try {
        cache.setState({before[0], before[1], before[2]});
        FAIL();
    } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message, "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)");
    }
    try {
        cache.setMetaState({"256", "3"});
        FAIL();
    } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message, "QuantizedKVCache metaState must have exactly 4 values");
    }
    EXPECT_EQ(cache.offset(), 3);
    EXPECT_EQ(cache.state().size(), 6u);
    EXPECT_EQ(maxAbsDiff(cache.state()[0], before[0]), 0.0f);
}

TEST(QuantizedKVCache, RestoredOffsetMustFitTheStoredPositions) {
    KVCacheSimple simple;
    simple.update(randomNormal({1, 2, 4, 64}, 3), randomNormal({1, 2, 4, 64}, 4));
    const auto saved = simple.toQuantized(64, 8)->state();
    struct Row {
        const char* offset;
        bool accepted;
    };
    // Four positions are stored, so 4 is the largest offset that fits and 5 the first that does
    // not. A smaller one such as 2 is valid, and the next write then continues from there.
    const Row rows[] = {{"1000", false}, {"5", false}, {"-1", false}, {"4", true}, {"2", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.offset);
        QuantizedKVCache cache(64, 8);
        cache.setState(saved);
        if (!row.accepted) {
            try {
                cache.setMetaState({"256", row.offset, "64", "8"});
                // ADD_FAILURE records the error and lets the remaining rows run, where FAIL would
                // leave the test.
                ADD_FAILURE() << "accepted";
            } catch (const KVCacheError& e) {
                EXPECT_EQ(e.message, std::string("QuantizedKVCache offset ") + row.offset +
                                         " does not fit the 4 stored positions");
            }
            // Setting the arrays does not move the offset, so after the refusal it is still 0.
            EXPECT_EQ(cache.offset(), 0);
            continue;
        }
        cache.setMetaState({"256", row.offset, "64", "8"});
        const int64_t offset = cache.offset();
        auto [k, v] = cache.updateQuantized(randomNormal({1, 2, 1, 64}, 5), randomNormal({1, 2, 1, 64}, 6));
        EXPECT_EQ(cache.offset(), offset + 1);
        // With offset 2 the new position is written third and the result has length 3, even though
        // four positions were stored.
        EXPECT_EQ(k.packed.shape(2), offset + 1);
    }
    // Without stored arrays only offset 0 fits; arrays without a sequence axis are refused.
    QuantizedKVCache empty(64, 8);
    EXPECT_THROW(empty.setMetaState({"256", "3", "64", "8"}), KVCacheError);
    // Four arrays are an allowed count, keys and values without biases, so it is the single
    // dimension that causes this refusal.
    EXPECT_THROW(empty.setState({tensor::zeros({4}), tensor::zeros({4}), tensor::zeros({4}), tensor::zeros({4})}),
                 KVCacheError);
    EXPECT_TRUE(empty.state().empty());
}

TEST(QuantizedKVCacheDeathTest, UpdateStops) {
    QuantizedKVCache cache(64, 8);
    // The statement runs in a child process, and the text is matched as a regular expression
    // against its error output.
    EXPECT_DEATH(cache.update(randomNormal({1, 1, 1, 64}, 1), randomNormal({1, 1, 1, 64}, 1)),
                 "`update` was called on `QuantizedKVCache`. Use `updateQuantized` instead.");
}

// Builds n simple caches that have each read offset positions. With offset 0 they stay empty and
// hold no arrays.
KVCacheList simpleList(int n, int offset) {
    KVCacheList list;
    for (int i = 0; i < n; ++i) {
        auto c = std::make_shared<KVCacheSimple>();
        if (offset > 0) c->update(randomNormal({1, 1, offset, 64}, i), randomNormal({1, 1, offset, 64}, i + 7));
        list.push_back(c);
    }
    return list;
}

bool isQuantized(const std::shared_ptr<KVCache>& c) {
    return std::dynamic_pointer_cast<QuantizedKVCache>(c) != nullptr;
}

TEST(MaybeQuantizeKVCache, ConvertsSimpleEntriesOnceAfterTheStart) {
    KVCacheList list = simpleList(2, 100);
    // Without a bit width nothing is converted, however far the caches have read.
    maybeQuantizeKVCache(list, std::nullopt, 64, 0);
    EXPECT_FALSE(isQuantized(list[0]));
    // The start must be exceeded: offset 100 with start 100 converts nothing, while 101 below
    // does.
    maybeQuantizeKVCache(list, 8, 64, 100);
    EXPECT_FALSE(isQuantized(list[0]));

    KVCacheList longer = simpleList(2, 101);
    longer.push_back(std::make_shared<RotatingKVCache>(16, 4, 256));
    longer.push_back(std::make_shared<ChunkedKVCache>());
    maybeQuantizeKVCache(longer, 8, 64, 100);
    EXPECT_TRUE(isQuantized(longer[0]));
    EXPECT_TRUE(isQuantized(longer[1]));
    EXPECT_EQ(longer[0]->offset(), 101);
    // Rotating entries are passed over, which matters because their toQuantized ends the process.
    // The chunked entry after it is converted although it is empty, since only the first entry's
    // offset is tested.
    EXPECT_FALSE(isQuantized(longer[2]));
    EXPECT_TRUE(isQuantized(longer[3]));
    // The second call asks for 4 bits, but an entry that is already quantized stays the same
    // object and is not quantized again.
    const auto first = longer[0];
    maybeQuantizeKVCache(longer, 4, 64, 0);
    EXPECT_EQ(longer[0], first);

    KVCacheList empty;
    maybeQuantizeKVCache(empty, 8, 64, 0);
    EXPECT_TRUE(empty.empty());

    // Only the first entry's offset counts.
    KVCacheList mixed = simpleList(1, 200);
    mixed.insert(mixed.begin(), std::make_shared<MambaCache>());
    maybeQuantizeKVCache(mixed, 8, 64, 0);
    EXPECT_FALSE(isQuantized(mixed[1]));

    KVCacheList rotatingFirst = simpleList(1, 10);
    // A rotating cache in front still supplies the offset: its 10 positions exceed 0, so the
    // simple entry behind it is converted while it stays as it is.
    auto rotating = std::make_shared<RotatingKVCache>(64, 4, 256);
    rotating->update(randomNormal({1, 1, 10, 64}, 1), randomNormal({1, 1, 10, 64}, 2));
    rotatingFirst.insert(rotatingFirst.begin(), rotating);
    maybeQuantizeKVCache(rotatingFirst, 8, 64, 0);
    EXPECT_FALSE(isQuantized(rotatingFirst[0]));
    EXPECT_TRUE(isQuantized(rotatingFirst[1]));
}

}  // namespace
}  // namespace brevon::runtime
