/*
 * Exercises the chunked, slot-based and composite caches through update, trim, state, copy and
 * mask calls. Inputs come from positions(), which stores each token's number as its value, and
 * tokenOrder() reads those numbers back, so an expected list shows which token sits where. Refusal
 * tests also check that nothing was stored before the throw. The two death tests cover calls that
 * end the process instead of throwing.
 */
#include <gtest/gtest.h>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/chunked_kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::positions;
using testing::tokenOrder;

TEST(ChunkedKVCache, TrimFrontKeepsTheLastChunk) {
    ChunkedKVCache none;
    // Without a chunk size maybeTrimFront changes nothing: 300 tokens keep their two blocks of
    // 256, and the start stays at 0.
    none.update(positions(300), positions(300));
    none.maybeTrimFront();
    EXPECT_EQ(none.startPosition(), 0);
    EXPECT_EQ(none.keys()->shape(2), 512);

    // Ten tokens do not fill a chunk of 512, so there is nothing to cut.
    ChunkedKVCache large(512);
    large.update(positions(10), positions(10));
    large.maybeTrimFront();
    EXPECT_EQ(large.startPosition(), 0);

    ChunkedKVCache cache(256);
    cache.update(positions(300), positions(300));  // buffers of 512
    // The cut works on the buffer, not on the filled part: 512 slots minus the last 256 moves the
    // start to 256. Only 44 of the kept slots hold tokens (256 to 299). The offset still counts
    // everything ever fed, so it stays 300.
    cache.maybeTrimFront();
    EXPECT_EQ(cache.startPosition(), 256);
    EXPECT_EQ(cache.keys()->shape(2), 256);
    EXPECT_EQ(cache.offset(), 300);
    // Position p now sits at p - 256; the next update continues at 300.
    auto [k, v] = cache.update(positions(2, 300), positions(2, 300));
    // The two new tokens land at 300 - 256 = 44, so the result holds 46 entries, 256 to 301.
    std::vector<int> expected;
    for (int i = 256; i < 302; ++i) expected.push_back(i);
    EXPECT_EQ(tokenOrder(k), expected);
    EXPECT_EQ(tokenOrder(v), expected);
}

TEST(ChunkedKVCache, TrimMetaStateAndCopy) {
    ChunkedKVCache cache;
    EXPECT_EQ(cache.metaState(), (std::vector<std::string>{"None", "0"}));
    cache.update(positions(12), positions(12));
    cache.setMetaState({"None", "5"});
    // Only tokens still in the buffer can be trimmed: offset 12 minus start 5 leaves 7, although
    // 10 were asked for.
    EXPECT_EQ(cache.trim(10), 7);
    EXPECT_EQ(cache.offset(), 5);

    // Text that is not a number is not an error here: it falls back to no chunk size and a start
    // of 0.
    cache.setMetaState({"x", "y"});
    EXPECT_FALSE(cache.chunkSize());
    EXPECT_EQ(cache.startPosition(), 0);
    cache.setMetaState({"64", "+3"});
    EXPECT_EQ(cache.chunkSize(), 64);
    EXPECT_EQ(cache.startPosition(), 3);
    try {
        cache.setMetaState({"1", "2", "3"});
        FAIL();
    } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message, "ChunkedKVCache metaState must have exactly 2 values");
    }
    EXPECT_EQ(cache.chunkSize(), 64);
    // The next write index is offset - start position: a start outside 0 ... offset is refused.
    for (const char* start : {"6", "-1"}) {
        // The offset is 5 at this point. "None" would clear the chunk size, so finding 64
        // afterwards proves that the start is checked before either value is stored.
        SCOPED_TRACE(start);
        EXPECT_THROW(cache.setMetaState({"None", start}), KVCacheError);
        EXPECT_EQ(cache.chunkSize(), 64);
        EXPECT_EQ(cache.startPosition(), 3);
    }
    // A start equal to the offset is the upper limit: the write index is 5 - 5 = 0 and the result
    // holds only the new token.
    cache.setMetaState({"64", "5"});
    auto [fk, fv] = cache.update(positions(1, 5), positions(1, 5));
    EXPECT_EQ(tokenOrder(fk), (std::vector<int>{5}));

    ChunkedKVCache source(256);
    source.update(positions(300), positions(300));
    source.maybeTrimFront();
    auto copy = std::dynamic_pointer_cast<ChunkedKVCache>(source.copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->chunkSize(), 256);
    EXPECT_EQ(copy->startPosition(), 256);
    EXPECT_EQ(copy->offset(), 300);
    // Source and copy both write at index 300 - 256 = 44. If they shared a buffer, 900 could show
    // up in the copy's result; instead it ends in 300 and has 45 entries.
    source.update(positions(1, 900), positions(1, 900));
    auto [k, v] = copy->update(positions(1, 300), positions(1, 300));
    EXPECT_EQ(tokenOrder(k).back(), 300);
    EXPECT_EQ(k.shape(2), 45);
}

TEST(ArraysCache, SlotsStateAndCopy) {
    ArraysCache cache(2);
    cache.set(1, positions(1, 7));
    ASSERT_EQ(cache.state().size(), 1u);
    ArraysCache restored(2);
    // state() leaves out unset slots, so slot numbers are not preserved: the array from slot 1
    // comes back in slot 0, and the restored cache shrinks from two slots to one.
    restored.setState(cache.state());
    ASSERT_EQ(restored.slotCount(), 1u);
    EXPECT_EQ(tokenOrder(*restored[0]), std::vector<int>{7});
    EXPECT_THROW(restored[3], std::out_of_range);
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
    EXPECT_FALSE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(4), 0);

    // An empty cache has no arrays to count, so the copy must carry over the slot count and the
    // offset separately.
    ArraysCache empty(3);
    empty.setOffset(4);
    auto emptyCopy = std::dynamic_pointer_cast<ArraysCache>(empty.copy());
    EXPECT_EQ(emptyCopy->slotCount(), 3u);
    EXPECT_EQ(emptyCopy->offset(), 4);

    ArraysCache full(3);
    for (int i = 0; i < 3; ++i) full.set(i, positions(1, i));
    auto fullCopy = std::dynamic_pointer_cast<ArraysCache>(full.copy());
    full.set(0, positions(1, 99));
    EXPECT_EQ(fullCopy->slotCount(), 3u);
    EXPECT_EQ(tokenOrder(*(*fullCopy)[0]), std::vector<int>{0});

    MambaCache mamba;
    EXPECT_EQ(mamba.slotCount(), 2u);
    // The copy must keep the derived type, or this cast would give null.
    EXPECT_TRUE(std::dynamic_pointer_cast<MambaCache>(mamba.copy()));
}

TEST(ArraysCacheDeathTest, UpdateStops) {
    ArraysCache cache(1);
    EXPECT_DEATH(cache.update(positions(1), positions(1)), "must be implemented by subclass");
}

TEST(ArraysCache, PaddingMask) {
    MambaCache cache(std::vector<int>{1, 0});
    auto mask = cache.makeMask(3);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->shape(), (tensor::Shape{2, 3}));
    // Row 0 has one padded position on the left, so its first entry is false; row 1 has none and
    // is all true.
    EXPECT_EQ(mask->toVector<bool>(), (std::vector<bool>{false, true, true, true, true, true}));
    EXPECT_EQ(createSSMMask(tensor::zeros({2, 3, 4}), std::make_shared<MambaCache>(std::vector<int>{1, 0}))->shape(),
              (tensor::Shape{2, 3}));
    EXPECT_FALSE(createSSMMask(tensor::zeros({2, 3, 4}), nullptr));

    // Filling slot 0 ends the padding mask, even though the padding was given at construction.
    cache.set(0, positions(1));
    EXPECT_FALSE(cache.makeMask(3));
    EXPECT_FALSE(MambaCache().makeMask(3));
    // A cache restored with no arrays has no slots: no padding mask, no crash.
    ArraysCache noSlots(0, std::vector<int>{1});
    EXPECT_TRUE(noSlots.makeMask(2));
}

TEST(ArraysCache, FilterAndExtendBatchRows) {
    ArraysCache cache(2, std::vector<int>{0, 1});
    cache.set(0, tensor::concatenate({positions(1, 10), positions(1, 20)}, 0));  // batch 2
    // The argument lists the batch rows to keep, here only row 1, which holds 20. Filtering also
    // drops the left padding, and the unset slot 1 stays unset.
    cache.filter(Array({1}, {1}, tensor::int32));
    EXPECT_EQ(tokenOrder(*cache[0]), std::vector<int>{20});
    EXPECT_FALSE(cache.leftPadding());
    EXPECT_FALSE(cache[1]);

    ArraysCache other(3, std::vector<int>{0, 0});
    for (int i = 0; i < 3; ++i) other.set(i, tensor::concatenate({positions(1, 30 + i), positions(1, 40 + i)}, 0));
    // Padding is set again so that the last check can show extend clearing it.
    cache.setLeftPadding(Array({0}, {1}, tensor::int32));
    // The receiver's slot count wins, so the third slot of other is ignored. Slot 0 joins 1 + 2
    // rows into 3; slot 1 was unset and simply takes the 2 rows from other.
    cache.extend(other);
    ASSERT_EQ(cache.slotCount(), 2u);
    EXPECT_EQ(cache[0]->shape(0), 3);
    EXPECT_EQ(tensor::index(*cache[0], {tensor::Slice{}, 0, 0, 0}).toVector<float>(), (std::vector<float>{20, 30, 40}));
    EXPECT_EQ(cache[1]->shape(0), 2);
    EXPECT_FALSE(cache.leftPadding());
}

TEST(CacheList, StateTrimAndCopy) {
    auto mamba = std::make_shared<MambaCache>();
    mamba->set(0, positions(1, 1));
    mamba->set(1, positions(1, 2));
    auto simple = std::make_shared<KVCacheSimple>();
    simple->update(positions(3), positions(3));
    CacheList list(mamba, simple);
    // Member states are joined in member order: two arrays from the first, then two from the
    // second. One member that cannot be trimmed makes the whole list untrimmable.
    ASSERT_EQ(list.state().size(), 4u);
    EXPECT_EQ(list.innerState().size(), 4u);
    EXPECT_FALSE(list.isTrimmable());

    auto copy = std::dynamic_pointer_cast<CacheList>(list.copy());
    ASSERT_TRUE(copy);
    // The flat list has to be split again by member. The copy's members already hold two arrays
    // each, which matches the four arrays passed in.
    copy->setState(list.state());
    auto copiedSimple = std::dynamic_pointer_cast<KVCacheSimple>((*copy)[1]);
    EXPECT_EQ(copiedSimple->offset(), 3);
    EXPECT_EQ(tokenOrder(*std::dynamic_pointer_cast<MambaCache>((*copy)[0])->cache()[1]), std::vector<int>{2});

    // A member refusing its share leaves every member unchanged.
    auto rotating = std::make_shared<RotatingKVCache>(8, 0, 4);
    rotating->update(positions(2), positions(2));
    CacheList strict(simple, rotating);
    // Three arrays cannot serve two members that hold two each. The first share would be valid by
    // itself, so finding 0, 1, 2 instead of 50 shows that it was not kept.
    EXPECT_THROW(strict.setState({positions(1, 50), positions(1, 50), positions(1, 60)}), KVCacheError);
    EXPECT_EQ(simple->offset(), 3);
    EXPECT_EQ(tokenOrder(simple->state()[0]), (std::vector<int>{0, 1, 2}));
    CacheList refusing(simple, std::make_shared<KVCacheSimple>());  // an empty member takes no arrays
    EXPECT_THROW(refusing.setState({positions(1, 50), positions(1, 50)}), KVCacheError);
    EXPECT_EQ(tokenOrder(simple->state()[0]), (std::vector<int>{0, 1, 2}));

    CacheList trims(std::make_shared<KVCacheSimple>(), std::make_shared<KVCacheSimple>());
    // Only the first member gets tokens, so the members trim different amounts, 2 and 0.
    std::dynamic_pointer_cast<KVCacheSimple>(trims[0])->update(positions(2), positions(2));
    EXPECT_TRUE(trims.isTrimmable());
    EXPECT_EQ(trims.trim(2), 0);  // the last member's count
    EXPECT_EQ(trims[0]->offset(), 0);
    // A list without members trims nothing, counts as trimmable, and takes a state array without
    // throwing.
    EXPECT_EQ(CacheList().trim(2), 0);
    EXPECT_TRUE(CacheList().isTrimmable());
    CacheList().setState({positions(1)});
}

TEST(CacheListDeathTest, UpdateStops) {
    // Tokens go to the members, reached by index, and not to the list itself.
    CacheList list;
    EXPECT_DEATH(list.update(positions(1), positions(1)), "CacheList should not use update");
}

}  // namespace
}  // namespace brevon::runtime
