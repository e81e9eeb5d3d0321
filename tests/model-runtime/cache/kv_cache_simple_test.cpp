/*
 * Checks the growing key/value cache, the defaults of its base class, and the attention masks
 * built from cache offsets. The cache keeps a buffer that is usually longer than its content, so
 * the tests compare two lengths: axis 2 of keys() for the capacity and offset() for the tokens in
 * use. Token numbers stored as values show whether older entries survive growth, trimming, copying
 * and restoring. The mask tests then set offsets directly, often with no arrays stored, because
 * the mask rules need only the lengths.
 */
#include "model-runtime/cache/kv_cache_simple.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "support/error.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::positions;
using testing::tokenOrder;

// Half-open: range(0, 3) gives 0, 1, 2, and the result is empty when to is not above from.
std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i < to; ++i) v.push_back(i);
    return v;
}

TEST(KVCacheSimple, GrowsInBlocksOfStep) {
    struct Row {
        const char* name;
        std::vector<int> updates;
        // Expected length of the buffer along the sequence axis, unused slots included.
        int capacity;
        int offset;
    };
    // Growth adds whole blocks of 256. After 256 single tokens the first block is exactly full, so
    // one more token gives 512. In the last row, 100 tokens sit in a buffer of 256 and 200 more do
    // not fit: the unused tail is cut to 100 first, then one block is added, giving 356 and not
    // 512.
    const Row rows[] = {
        {"one token", {1}, 256, 1},
        {"prefill of 300", {300}, 512, 300},
        {"256 single tokens then one more", std::vector<int>(257, 1), 512, 257},
        {"prefill then decode within block", {100, 1, 1}, 256, 102},
        {"odd offset grows after cutting", {100, 200}, 356, 300},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KVCacheSimple cache;
        int written = 0;
        std::pair<Array, Array> last;
        for (int S : row.updates) {
            // Numbering continues from the tokens already written, so the final result reads 0 to
            // offset - 1 only if no earlier token was lost while growing.
            last = cache.update(positions(S, written), positions(S, written));
            written += S;
        }
        EXPECT_EQ(cache.keys()->shape(2), row.capacity);
        EXPECT_EQ(cache.offset(), row.offset);
        EXPECT_EQ(tokenOrder(last.first), range(0, row.offset));
        EXPECT_EQ(tokenOrder(last.second), range(0, row.offset));
    }
}

TEST(KVCacheSimple, TrimThenUpdateOverwritesWithoutGrowing) {
    KVCacheSimple cache;
    cache.update(positions(100), positions(100));
    EXPECT_TRUE(cache.isTrimmable());
    // Trimming only moves the offset back to 90 and leaves the buffer at 256 slots, so the next
    // five tokens overwrite slots 90 to 94.
    EXPECT_EQ(cache.trim(10), 10);
    auto [k, v] = cache.update(positions(5, 1000), positions(5, 1000));
    EXPECT_EQ(cache.offset(), 95);
    EXPECT_EQ(cache.keys()->shape(2), 256);
    std::vector<int> expected = range(0, 90);
    for (int i = 0; i < 5; ++i) expected.push_back(1000 + i);
    EXPECT_EQ(tokenOrder(k), expected);

    // A request beyond the content is limited to the 95 tokens present.
    EXPECT_EQ(cache.trim(500), 95);
    EXPECT_EQ(cache.offset(), 0);
}

TEST(KVCacheSimple, StateRoundTripAndRefusals) {
    KVCacheSimple cache;
    EXPECT_TRUE(cache.state().empty());
    // Exactly two arrays are required, so even the empty list that an unfilled cache reports is
    // refused.
    EXPECT_THROW(cache.setState({}), KVCacheError);

    cache.update(positions(3), positions(3));
    try {
        cache.setState({positions(1)});
        FAIL() << "one array was accepted";
    } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message, "KVCacheSimple state must have exactly 2 arrays (keys, values)");
    }
    // Arrays without a sequence axis: refused before anything is assigned.
    for (const auto& [keys, values] :
         {std::pair{tensor::zeros({3, 2}), positions(3)}, std::pair{positions(3), tensor::zeros({3})}}) {
        try {
            cache.setState({keys, values});
            ADD_FAILURE() << "rank-below-3 arrays were accepted";
        } catch (const KVCacheError& e) {
            // The message gives both shapes, whichever of the two arrays is at fault.
            EXPECT_EQ(e.message, "KVCacheSimple state arrays need a sequence axis: keys have shape " +
                                     tensor::shapeToString(keys.shape()) + ", values " +
                                     tensor::shapeToString(values.shape()));
        }
        EXPECT_EQ(cache.keys()->ndim(), 4);
        EXPECT_EQ(cache.values()->ndim(), 4);
    }
    // After all the refused calls the cache must still hold its three original tokens.
    EXPECT_EQ(cache.offset(), 3);
    EXPECT_EQ(tokenOrder(cache.state()[0]), range(0, 3));
    EXPECT_EQ(tokenOrder(cache.state()[1]), range(0, 3));
    EXPECT_EQ(cache.metaState(), std::vector<std::string>{""});
    EXPECT_THROW(cache.setMetaState({"1"}), KVCacheError);

    KVCacheSimple restored;
    restored.setState(cache.state());
    // The restored offset comes from the length of the arrays, so state() has to return just the 3
    // used positions and not the buffer of 256.
    EXPECT_EQ(restored.offset(), 3);
    // Capacity equals the offset after a restore, so the next update grows.
    auto [k, v] = restored.update(positions(1, 3), positions(1, 3));
    // 3 restored positions plus one new block of 256.
    EXPECT_EQ(restored.keys()->shape(2), 259);
    EXPECT_EQ(tokenOrder(k), range(0, 4));
}

TEST(KVCacheSimple, CopyIsIndependentOfLaterUpdatesAndTrims) {
    KVCacheSimple cache;
    for (int i = 0; i < 3; ++i) cache.update(positions(1, i), positions(1, i));
    auto copy = std::dynamic_pointer_cast<KVCacheSimple>(cache.copy());
    ASSERT_TRUE(copy);
    // The trim leaves one token, and 50 to 53 then go into slots 1 to 4. Slots 1 and 2 are where
    // the copy keeps its tokens 1 and 2, so a shared buffer would show 50 and 51 there.
    cache.trim(2);
    cache.update(positions(4, 50), positions(4, 50));
    EXPECT_EQ(copy->offset(), 3);
    EXPECT_EQ(tokenOrder(copy->state()[0]), range(0, 3));
    EXPECT_EQ(tokenOrder(copy->state()[1]), range(0, 3));
    // And the other way round.
    copy->update(positions(1, 9), positions(1, 9));
    // The copy wrote 9 at index 3, where this cache holds 52, so that entry would change if the
    // buffers were shared.
    EXPECT_EQ(tokenOrder(cache.state()[0]), (std::vector<int>{0, 50, 51, 52, 53}));
}

TEST(KVCacheSimple, StepBelowOneIsRefused) {
    KVCacheSimple cache;
    // A step of 0 would make growth blocks with no length.
    EXPECT_THROW(cache.setStep(0), brevon::Error);
    cache.setStep(4);
    cache.update(positions(5), positions(5));
    // Five tokens need two blocks of 4.
    EXPECT_EQ(cache.keys()->shape(2), 8);
}

TEST(KVCacheSimple, DifferentKeyAndValueHeadDimensions) {
    KVCacheSimple cache;
    // Keys have 4 features and values 3, so each buffer must take its last dimension from its own
    // input.
    auto [k, v] = cache.update(positions(2, 0, 1, 2, 4), positions(2, 0, 1, 2, 3));
    EXPECT_EQ(k.shape(), (tensor::Shape{1, 2, 2, 4}));
    EXPECT_EQ(v.shape(), (tensor::Shape{1, 2, 2, 3}));
}

TEST(KVCacheSimple, ToQuantizedOfEmptyCache) {
    KVCacheSimple cache;
    auto q = cache.toQuantized(64, 4);
    // With nothing cached there is nothing to quantize, yet the group size and bit width must
    // still be carried over.
    EXPECT_EQ(q->offset(), 0);
    EXPECT_TRUE(q->state().empty());
    EXPECT_EQ(q->groupSize(), 64);
    EXPECT_EQ(q->bits(), 4);
}

TEST(KVCacheSimple, DebugDescription) {
    KVCacheSimple cache;
    EXPECT_NE(cache.debugDescription().find(", offset: 0, step: 256, keys: -, values: -"), std::string::npos);
    cache.update(positions(1), positions(1));
    // The description prints the shape of the whole buffer, so one token shows as 256.
    EXPECT_NE(cache.debugDescription().find("keys: [1, 1, 256, 2]"), std::string::npos);
}

TEST(BaseKVCache, DefaultsAndRefusals) {
    BaseKVCache cache;
    // The base class holds no arrays, so it accepts an empty list and refuses a list with one
    // array.
    EXPECT_NO_THROW(cache.setState({}));
    EXPECT_NO_THROW(cache.setMetaState({""}));
    try {
        cache.setState({positions(1)});
        FAIL();
    } catch (const KVCacheError& e) {
        EXPECT_EQ(e.message, "This cache has no state but a state was set.");
    }
    for (const std::vector<std::string>& meta : {std::vector<std::string>{}, {"x"}, {"", ""}}) {
        try {
            cache.setMetaState(meta);
            FAIL();
        } catch (const KVCacheError& e) {
            EXPECT_EQ(e.message, "This cache has no meta_state but a meta_state was set.");
        }
    }
    // A subclass that overrides none of these reports that it cannot be trimmed, trims nothing and
    // has no size limit.
    EXPECT_FALSE(cache.isTrimmable());
    EXPECT_EQ(cache.trim(3), 0);
    EXPECT_FALSE(cache.maxSize());
}

TEST(BaseKVCacheDeathTest, UnsupportedOperationsStop) {
    BaseKVCache cache;
    // The expected text is a regular expression, so the parentheses have to be escaped.
    EXPECT_DEATH(cache.update(positions(1), positions(1)), "update\\(keys:values:\\) must be implemented by subclass");
    EXPECT_DEATH(cache.copy(), "copy\\(\\) must be implemented by subclass");
}

// ---- Masks ----

std::vector<std::vector<bool>> rowsOf(const Array& mask) {
    // Cuts the flat values into rows using the last two axes. For a 3 by 5 mask, row 1 takes flat
    // entries 5 to 9. With leading batch axes only the first matrix would be returned.
    std::vector<bool> flat = mask.toVector<bool>();
    const int n = mask.shape(-2), m = mask.shape(-1);
    std::vector<std::vector<bool>> out(n);
    for (int i = 0; i < n; ++i) out[i].assign(flat.begin() + i * m, flat.begin() + (i + 1) * m);
    return out;
}

TEST(AttentionMasks, CausalMaskRows) {
    const bool T = true, F = false;
    // Three new tokens after two cached ones give 3 rows of 5 columns, and row i sees columns 0 to
    // 2 + i.
    EXPECT_EQ(rowsOf(createCausalMask(3, 2)),
              (std::vector<std::vector<bool>>{{T, T, T, F, F}, {T, T, T, T, F}, {T, T, T, T, T}}));
    // The window counts the token itself: with a window of 2, row 0 sees columns 1 and 2, and row
    // 2 sees columns 3 and 4.
    EXPECT_EQ(rowsOf(createCausalMask(3, 2, 2)),
              (std::vector<std::vector<bool>>{{F, T, T, F, F}, {F, F, T, T, F}, {F, F, F, T, T}}));
    // Lengths add a batch axis and hide columns at or past each length. The first sequence has
    // length 3 and keeps the plain causal mask; the second has length 2 and loses column 2 in both
    // rows.
    Array withLengths = createCausalMask(2, 1, std::nullopt, Array({3, 2}, {2}, tensor::int32));
    EXPECT_EQ(withLengths.shape(), (tensor::Shape{2, 1, 2, 3}));
    EXPECT_EQ(withLengths.toVector<bool>(), (std::vector<bool>{T, T, F, T, T, T, T, T, F, T, T, F}));
    // An offset of 2^31 is one more than a 32-bit signed integer can hold, so it must be refused
    // and not wrap around.
    EXPECT_THROW(createCausalMask(2, int64_t{1} << 31), brevon::Error);
}

TEST(AttentionMasks, MakeMaskModes) {
    struct Row {
        const char* name;
        int n;
        int64_t offset;
        std::optional<int> window;
        bool returnArray;
        AttentionMaskMode::Kind kind;
        // Compared only when the expected kind is array.
        tensor::Shape shape;
    };
    using K = AttentionMaskMode::Kind;
    // A single token needs no mask, even when an array is asked for. Otherwise the window is
    // compared with n alone: n = 4 at offset 100 stays causal with a window of 8, while a window
    // of 2 needs a real mask of 4 by 100 + 4.
    const Row rows[] = {
        {"single token with window", 1, 100, 4, true, K::none, {}},
        {"window at least n", 4, 100, 8, false, K::causal, {}},
        {"window shorter than n", 4, 100, 2, false, K::array, {4, 104}},
        {"asked for an array", 3, 0, std::nullopt, true, K::array, {3, 3}},
        {"plain prefill", 5, 7, std::nullopt, false, K::causal, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KVCacheSimple cache;
        cache.setOffset(row.offset);
        AttentionMaskMode m = cache.makeMask(row.n, row.window, row.returnArray);
        EXPECT_EQ(m.kind, row.kind);
        if (row.kind == K::array) {
            EXPECT_EQ(m.mask().shape(), row.shape);
        }
        // The kind does not depend on the offset, so it must match without a cache. The shape
        // would differ, which is why only the kind is compared.
        AttentionMaskMode noCache = makeAttentionMask(row.n, nullptr, row.window, row.returnArray);
        EXPECT_EQ(noCache.kind, row.kind);
    }
}

TEST(AttentionMasks, CacheListForms) {
    Array h2 = tensor::zeros({1, 2, 8});
    Array h1 = tensor::zeros({1, 1, 8});
    auto rotating = std::make_shared<RotatingKVCache>(4, 0, 256);
    rotating->setState({tensor::zeros({1, 1, 4, 2}), tensor::zeros({1, 1, 4, 2})});
    rotating->setMetaState({"0", "4", "256", "10", "4"});
    AttentionMaskMode windowed = createAttentionMask(h2, KVCacheList{rotating}, false);
    ASSERT_EQ(windowed.kind, AttentionMaskMode::Kind::array);
    // Five columns are 3 earlier positions plus the 2 new ones, one fewer earlier position than
    // the 4 stored. Each row then sees exactly four columns: 0 to 3 for the first token, 1 to 4
    // for the second.
    EXPECT_EQ(windowed.mask().shape(), (tensor::Shape{2, 5}));
    EXPECT_EQ(rowsOf(windowed.mask()),
              (std::vector<std::vector<bool>>{{true, true, true, true, false}, {false, true, true, true, true}}));

    EXPECT_EQ(createAttentionMask(h1, KVCacheList{rotating}, true).kind, AttentionMaskMode::Kind::none);
    // An empty cache list counts as offset 0, so an array mask for two tokens is 2 by 2.
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{}, false).kind, AttentionMaskMode::Kind::causal);
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{}, true).mask().shape(), (tensor::Shape{2, 2}));
    auto simple = std::make_shared<KVCacheSimple>();
    // The offset is set without storing arrays; the mask width is 3 + 2 = 5.
    simple->setOffset(3);
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{simple}, false).kind, AttentionMaskMode::Kind::causal);
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{simple}, true).mask().shape(), (tensor::Shape{2, 5}));
    // Two tokens fit well within this cache's limit of 64, so no window has to be spelled out as
    // an array.
    auto big = std::make_shared<RotatingKVCache>(64, 4, 256);
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{big}, false).kind, AttentionMaskMode::Kind::causal);

    // This form has no flag for the array: one token gives no mask, and two tokens give an array
    // even where the form with the flag answered causal.
    EXPECT_FALSE(createAttentionMask(h1, KVCacheList{simple}));
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{simple})->shape(), (tensor::Shape{2, 5}));
    EXPECT_EQ(createAttentionMask(h2, KVCacheList{})->shape(), (tensor::Shape{2, 2}));

    // The per-layer form goes through the cache's own rule.
    EXPECT_EQ(createAttentionMask(h2, simple, 1, false).mask().shape(), (tensor::Shape{2, 5}));
    EXPECT_EQ(createAttentionMask(h2, nullptr).kind, AttentionMaskMode::Kind::causal);
}

}  // namespace
}  // namespace brevon::runtime
