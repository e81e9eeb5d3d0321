/*
 * Checks the ring cache slot by slot. Each position is stored as its own number, so tokenOrder
 * shows which positions survive and where they lie. Single writes fill the storage in steps and
 * then wrap behind the kept prefix, while longer chunks are appended whole and may exceed maxSize
 * until a later write cuts them back. Offset counts the positions read and idx marks the next
 * slot, so trimming, masks and restoring all depend on the two agreeing with the stored arrays.
 */
#include "model-runtime/cache/rotating_kv_cache.h"

#include <gtest/gtest.h>

#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::positions;
using testing::tokenOrder;

// Feeds tokens first, first + 1, ... one at a time.
std::pair<Array, Array> feedSingles(RotatingKVCache& cache, int first, int count) {
    // Only the result of the last update is returned, which shows the ring after all count writes.
    std::pair<Array, Array> last;
    for (int i = 0; i < count; ++i) last = cache.update(positions(1, first + i), positions(1, first + i));
    return last;
}

TEST(RotatingKVCache, SingleTokenWritesFillThenWrap) {
    RotatingKVCache cache(8, 2, 4);
    feedSingles(cache, 0, 4);
    // Storage grows by the step of 4 and stops at maxSize 8, so no slot beyond the ring is ever
    // reserved by single writes.
    EXPECT_EQ(cache.keys()->shape(2), 4);
    feedSingles(cache, 4, 4);
    EXPECT_EQ(cache.keys()->shape(2), 8);
    // The index rests at the end, one past the last slot. The wrap happens only when the next
    // position arrives.
    EXPECT_EQ(cache.idx(), 8);

    auto [k, v] = feedSingles(cache, 8, 1);
    // Position 8 goes to slot 2, the first one behind the two kept positions, and evicts position
    // 2.
    EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 8, 3, 4, 5, 6, 7}));
    EXPECT_EQ(tokenOrder(v), (std::vector<int>{0, 1, 8, 3, 4, 5, 6, 7}));
    EXPECT_EQ(cache.offset(), 9);
    EXPECT_EQ(cache.idx(), 3);

    feedSingles(cache, 9, 1);
    // The order is keep, maxSize, step, offset, idx. The offset goes on to 10 although only 8
    // positions are stored.
    EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "8", "4", "10", "4"}));
    EXPECT_EQ(tokenOrder(cache.state()[0]), (std::vector<int>{0, 1, 8, 9, 4, 5, 6, 7}));
    EXPECT_NE(cache.debugDescription().find("offset: 10, maxSize: 8, keep: 2, idx: 4"), std::string::npos);
}

TEST(RotatingKVCache, PrefillStoresWholeThenDecodeCutsBack) {
    RotatingKVCache cache(8, 2, 256);
    auto [k, v] = cache.update(positions(20), positions(20));
    // A prompt longer than the ring is not cut while it is being read, so all 20 positions are
    // returned.
    EXPECT_EQ(k.shape(2), 20);
    EXPECT_EQ(cache.offset(), 20);
    EXPECT_EQ(cache.idx(), 20);

    auto [k2, v2] = feedSingles(cache, 20, 1);
    // keep 2, then the 6 newest (14 ... 19) of which the oldest is overwritten at idx 2.
    EXPECT_EQ(tokenOrder(k2), (std::vector<int>{0, 1, 20, 15, 16, 17, 18, 19}));
    EXPECT_EQ(cache.idx(), 3);
}

TEST(RotatingKVCache, ChunkAfterWrapUnrollsAndKeepsWindow) {
    RotatingKVCache cache(8, 2, 4);
    feedSingles(cache, 0, 10);  // wrapped: [0 1 8 9 4 5 6 7], idx 4
    auto [k, v] = cache.update(positions(5, 10), positions(5, 10));
    // Unrolled to 0 1 4 5 6 7 8 9, then maxSize - 1 earlier positions (keep included) ahead of the chunk.
    EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}));
    EXPECT_EQ(cache.offset(), 15);
    // Seven earlier positions and the five new ones make 12, more than maxSize. The index follows
    // the stored length and not the ring size.
    EXPECT_EQ(cache.idx(), 12);
}

TEST(RotatingKVCache, TrimOnlyBeforeEviction) {
    RotatingKVCache cache(8, 2, 4);
    feedSingles(cache, 0, 5);
    EXPECT_TRUE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(3), 3);
    EXPECT_EQ(cache.offset(), 2);
    // The index moves back together with the offset. If it stayed at 5, position 50 would land
    // behind the three removed ones.
    EXPECT_EQ(cache.idx(), 2);
    auto [k, v] = feedSingles(cache, 50, 1);
    EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 50}));

    // After a wrap the newest positions sit in the middle of the ring: trimming is refused, and the next
    // write lands where it would have without the attempt.
    RotatingKVCache full(8, 2, 4);
    feedSingles(full, 0, 9);
    EXPECT_FALSE(full.isTrimmable());
    EXPECT_EQ(full.trim(3), 0);
    EXPECT_EQ(full.offset(), 9);
    EXPECT_EQ(full.idx(), 3);
    auto [wrappedKeys, wrappedValues] = feedSingles(full, 9, 1);
    EXPECT_EQ(tokenOrder(wrappedKeys), (std::vector<int>{0, 1, 8, 9, 4, 5, 6, 7}));
}

TEST(RotatingKVCache, Masks) {
    RotatingKVCache cache(8, 0, 256);
    // The arrays come before the meta state, whose counters are checked against them. Eight
    // positions with offset 100 and idx 8 describe a ring that has long been full.
    cache.setState({positions(8), positions(8)});
    cache.setMetaState({"0", "8", "256", "100", "8"});
    AttentionMaskMode m = cache.makeMask(4, std::nullopt, false);
    ASSERT_EQ(m.kind, AttentionMaskMode::Kind::array);
    // A chunk of 4 sees at most maxSize - 1 = 7 earlier positions, so the mask has 4 rows and 7 +
    // 4 = 11 columns.
    EXPECT_EQ(m.mask().shape(), (tensor::Shape{4, 11}));

    // A single position without a window may look at everything stored, so it needs no mask.
    EXPECT_EQ(cache.makeMask(1, std::nullopt, false).kind, AttentionMaskMode::Kind::none);

    struct Row {
        const char* name;
        int64_t offset;
        int64_t idx;
        std::vector<bool> expected;  // empty: none
    };
    const bool T = true, F = false;
    // With window 4 the mask allows the last four slots and is then rolled to match the ring. In
    // the second row F F F F T T T T rolled by 3 + 1 becomes T T T T F F F F. In the third, idx 8
    // wraps to 0, so the roll is 1. In the last, 3 earlier positions plus the new one fit the
    // window, and no mask is made.
    const Row rows[] = {
        {"filling: size offset + 1, rolled by idx + 1", 6, 6, {F, F, F, T, T, T, T}},
        {"full ring, rolled by idx + 1", 12, 3, {T, T, T, T, F, F, F, F}},
        {"full ring at the end, rolled by 1", 12, 8, {T, F, F, F, F, T, T, T}},
        {"offset below window", 3, 3, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RotatingKVCache c(8, 0, 256);
        // The ring never holds more than 8 positions here, and counters that do not fit the arrays
        // would be refused.
        const int stored = static_cast<int>(std::min<int64_t>(row.offset, 8));
        c.setState({positions(stored), positions(stored)});
        c.setMetaState({"0", "8", "256", std::to_string(row.offset), std::to_string(row.idx)});
        AttentionMaskMode mm = c.makeMask(1, 4, false);
        if (row.expected.empty()) {
            EXPECT_EQ(mm.kind, AttentionMaskMode::Kind::none);
        } else {
            ASSERT_EQ(mm.kind, AttentionMaskMode::Kind::array);
            EXPECT_EQ(mm.mask().toVector<bool>(), row.expected);
        }
    }
}

TEST(RotatingKVCache, MetaStateRefusalsLeaveCacheUnchanged) {
    struct Row {
        std::vector<std::string> meta;
        const char* message;
    };
    // Numbers must use the whole string: "2x" with a trailing letter and " 4" with a leading space
    // are both refused. A bad maxSize has messages of its own.
    const Row rows[] = {
        {{"4", "None", "256", "0", "0"},
         "RotatingKVCache requires a non-nil maxSize. Cannot load cache with maxSize=None."},
        {{"4", "x", "256", "0", "0"}, "Failed to convert maxCacheSize 'x' to integer"},
        {{"4", "8", "256", "0"}, "RotatingKVCache metaState must have exactly 5 values"},
        {{"4", "8", "2x", "0", "0"}, "Failed to convert metaState values to integers"},
        {{" 4", "8", "256", "0", "0"}, "Failed to convert metaState values to integers"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        RotatingKVCache cache(8, 2, 4);
        feedSingles(cache, 0, 3);
        // Three positions have been read, so a value stored before the refusal would show up in
        // the comparison below.
        const auto before = cache.metaState();
        try {
            cache.setMetaState(row.meta);
            FAIL() << "accepted";
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.message, row.message);
        }
        EXPECT_EQ(cache.metaState(), before);
    }
    // Values the ring arithmetic cannot work with.
    RotatingKVCache cache(8, 2, 4);
    // keep equal to maxSize would leave no slot to overwrite. The next two lines try a step of 0,
    // which could never grow the storage, and a negative offset.
    EXPECT_THROW(cache.setMetaState({"8", "8", "4", "0", "0"}), KVCacheError);
    EXPECT_THROW(cache.setMetaState({"2", "8", "0", "0", "0"}), KVCacheError);
    EXPECT_THROW(cache.setMetaState({"2", "8", "4", "-1", "0"}), KVCacheError);
    EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"2", "8", "4", "0", "0"}));
    EXPECT_THROW(cache.setState({positions(1)}), KVCacheError);
}

TEST(RotatingKVCache, RestoredCountersMustFitTheStoredArrays) {
    // Each row: stored positions, then the meta state written over them.
    struct Row {
        const char* name;
        int stored;
        std::vector<std::string> meta;
        bool accepted;
    };
    // idx may not pass the stored length, and an offset beyond it is possible only once the ring
    // is full. So 10 over 8 stored positions is a valid wrapped ring, but 20 over 4 is not.
    const Row rows[] = {
        {"idx past the stored positions", 8, {"2", "8", "4", "10", "10"}, false},
        {"offset past a ring that is not full", 4, {"2", "8", "4", "20", "4"}, false},
        {"counters without arrays", 0, {"2", "8", "4", "5", "5"}, false},
        {"wrapped ring", 8, {"2", "8", "4", "10", "4"}, true},
        {"filling ring", 5, {"2", "8", "4", "5", "5"}, true},
        {"prefill longer than the ring", 20, {"2", "8", "4", "20", "20"}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        RotatingKVCache cache(8, 2, 4);
        if (row.stored > 0) cache.setState({positions(row.stored), positions(row.stored)});
        // Taken after setState, so a refused row is compared with the counters that the arrays
        // alone produce.
        const auto before = cache.metaState();
        if (row.accepted) {
            cache.setMetaState(row.meta);
            EXPECT_EQ(cache.metaState(), row.meta);
            continue;
        }
        try {
            cache.setMetaState(row.meta);
            ADD_FAILURE() << "accepted";
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.message, "RotatingKVCache metaState does not fit the stored arrays: offset " + row.meta[3] +
                                     ", idx " + row.meta[4] + ", maxSize 8 over " + std::to_string(row.stored) +
                                     " stored positions");
        }
        EXPECT_EQ(cache.metaState(), before);
    }

    // A cache restored from its own state and meta state continues exactly like the original.
    RotatingKVCache original(8, 2, 4);
    feedSingles(original, 0, 10);
    // Built with a different keep and step on purpose: both must be replaced by the meta state, or
    // the next write would land elsewhere.
    RotatingKVCache restored(8, 0, 256);
    restored.setState(original.state());
    restored.setMetaState(original.metaState());
    EXPECT_EQ(tokenOrder(feedSingles(restored, 10, 1).first), tokenOrder(feedSingles(original, 10, 1).first));

    // Arrays without a sequence axis are refused before anything is stored.
    RotatingKVCache flat(8, 2, 4);
    // Two arrays are the right count, so the refusal comes from their having only two dimensions.
    EXPECT_THROW(flat.setState({tensor::zeros({4, 2}), tensor::zeros({4, 2})}), KVCacheError);
    EXPECT_TRUE(flat.state().empty());
}

TEST(RotatingKVCache, CopyOfWrappedCacheIsIndependent) {
    RotatingKVCache cache(8, 2, 4);
    feedSingles(cache, 0, 10);
    auto copy = std::dynamic_pointer_cast<RotatingKVCache>(cache.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->metaState(), cache.metaState());
    // These writes replace slots 4 to 6 of the original, the same slots the copy would change
    // next.
    feedSingles(cache, 10, 3);
    EXPECT_EQ(tokenOrder(copy->state()[0]), (std::vector<int>{0, 1, 8, 9, 4, 5, 6, 7}));
    auto [k, v] = feedSingles(*copy, 100, 1);
    // The copy continues from its own index 4, so 100 replaces position 4 and nothing from the
    // original's later writes appears.
    EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 8, 9, 100, 5, 6, 7}));
}

TEST(RotatingKVCacheDeathTest, ToQuantizedStops) {
    RotatingKVCache cache(8, 2, 4);
    // The call ends the process and throws nothing, so code that converts a list must skip
    // rotating caches beforehand.
    EXPECT_DEATH(cache.toQuantized(64, 4), "RotatingKVCache quantization not yet implemented");
}

}  // namespace
}  // namespace brevon::runtime
