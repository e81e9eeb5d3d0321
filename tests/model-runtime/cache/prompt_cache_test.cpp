/*
 * Saves lists of caches to safetensors files in a temporary directory, loads them back, and
 * compares the arrays, meta state and offsets of both sides. Equal state alone is not enough:
 * several tests go on updating the loaded caches, because a wrong write index or shared storage
 * shows only on the next write. Other tests write files by hand through the tensor layer to pin
 * down how names and metadata keys are grouped, and which error message each malformed layout
 * gives. The rest covers building and trimming whole lists, and snapshots, whose restores must
 * behave like separate fresh loads of the same file.
 */
#include "model-runtime/cache/prompt_cache.h"

#include <gtest/gtest.h>

#include <typeinfo>

#include "model-runtime/cache/arrays_cache.h"
#include "model-runtime/cache/cache_list.h"
#include "model-runtime/cache/chunked_kv_cache.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "support/error.h"
#include "tensor/io/safetensors.h"
#include "tests/model-runtime/cache/cache_test_util.h"
#include "tests/testing/test_support.h"

namespace brevon::runtime {
namespace {

using testing::maxAbsDiff;
using testing::positions;
using testing::randomNormal;
using testing::tokenOrder;

// Compares two caches through the interface that saving relies on. The size check is an ASSERT
// because the loop indexes both vectors, but it returns only from this helper, so the calling test
// carries on after a mismatch.
void expectSameStates(const KVCache& a, const KVCache& b) {
    const auto sa = a.state();
    const auto sb = b.state();
    ASSERT_EQ(sa.size(), sb.size());
    for (size_t i = 0; i < sa.size(); ++i) {
        EXPECT_EQ(sa[i].shape(), sb[i].shape());
        EXPECT_EQ(sa[i].dtype(), sb[i].dtype());
        // The dtypes were compared on the line above, so the cast to float32 only gives integer
        // arrays, such as packed quantized words, a type in which they can be subtracted.
        EXPECT_EQ(maxAbsDiff(sa[i].astype(tensor::float32), sb[i].astype(tensor::float32)), 0.0f);
    }
    EXPECT_EQ(a.metaState(), b.metaState());
    EXPECT_EQ(a.offset(), b.offset());
}

TEST(PromptCache, RoundTripOfEveryCacheClass) {
    brevon::testing::TempDir dir;
    auto simple = std::make_shared<KVCacheSimple>();
    simple->update(positions(5), positions(5));

    auto chunked = std::make_shared<ChunkedKVCache>(256);
    chunked->update(positions(300), positions(300));

    // With maxSize 8 and keep 2, the ten single writes wrap the ring: positions 8 and 9 replace 2
    // and 3, which leaves 0 1 8 9 4 5 6 7 and the write index at 4.
    auto rotating = std::make_shared<RotatingKVCache>(8, 2, 4);
    for (int i = 0; i < 10; ++i) rotating->update(positions(1, i), positions(1, i));

    auto quantized8 = std::make_shared<QuantizedKVCache>(64, 8);
    quantized8->updateQuantized(randomNormal({1, 2, 3, 64}, 1), randomNormal({1, 2, 3, 64}, 2));
    // The group size and bits differ from those of the 8-bit cache, so the loader has to take them
    // from each layer's own meta state and cannot use one setting for both.
    auto quantized4 = std::make_shared<QuantizedKVCache>(32, 4);
    const Array q4Keys = randomNormal({1, 2, 3, 64}, 3);
    quantized4->updateQuantized(q4Keys, q4Keys);

    auto mamba = std::make_shared<MambaCache>();
    mamba->set(0, positions(1, 1));
    mamba->set(1, positions(1, 2));
    auto arrays = std::make_shared<ArraysCache>(3);
    // Only the middle of three slots is filled. The empty slots are not stored, so this array
    // comes back in slot 0 of a cache with one slot.
    arrays->set(1, positions(2, 7));

    const KVCacheList list{simple, chunked, rotating, quantized8, quantized4, mamba, arrays};
    // The key "a.b" contains the separator used in the file's flattened keys, so it checks that a
    // dotted user key is joined together again on load.
    const PromptCacheMetadata metadata{{"model", "qwen3"}, {"a.b", "dotted"}};
    savePromptCache(dir / "cache.safetensors", list, metadata);
    auto [loaded, loadedMetadata] = loadPromptCache(dir / "cache.safetensors");
    EXPECT_EQ(loadedMetadata, metadata);
    ASSERT_EQ(loaded.size(), list.size());

    auto lSimple = std::dynamic_pointer_cast<KVCacheSimple>(loaded[0]);
    auto lChunked = std::dynamic_pointer_cast<ChunkedKVCache>(loaded[1]);
    auto lRotating = std::dynamic_pointer_cast<RotatingKVCache>(loaded[2]);
    auto lQ8 = std::dynamic_pointer_cast<QuantizedKVCache>(loaded[3]);
    auto lQ4 = std::dynamic_pointer_cast<QuantizedKVCache>(loaded[4]);
    auto lMamba = std::dynamic_pointer_cast<MambaCache>(loaded[5]);
    auto lArrays = std::dynamic_pointer_cast<ArraysCache>(loaded[6]);
    ASSERT_TRUE(lSimple && lChunked && lRotating && lQ8 && lQ4 && lMamba && lArrays);
    // The cast to KVCacheSimple would also succeed for a subclass, so the more specific type is
    // ruled out separately.
    EXPECT_FALSE(std::dynamic_pointer_cast<ChunkedKVCache>(loaded[0]));
    // Index 6, the ArraysCache, is left out because its slot layout changes on loading. Its own
    // checks follow below.
    for (size_t i : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(i);
        expectSameStates(*list[i], *loaded[i]);
    }
    EXPECT_EQ(lChunked->chunkSize(), 256);
    EXPECT_EQ(lRotating->keep(), 2);
    // The index starts again at keep, 2, when the ring wraps, and the two writes of 8 and 9 move
    // it to 4.
    EXPECT_EQ(lRotating->idx(), 4);
    EXPECT_EQ(lQ4->bits(), 4);
    EXPECT_EQ(lQ4->groupSize(), 32);
    ASSERT_EQ(lArrays->slotCount(), 1u);
    EXPECT_EQ(tokenOrder(*(*lArrays)[0]), (std::vector<int>{7, 8}));

    // Loaded caches continue as if they had just read the prompt (and never write into the file).
    auto [k, v] = lSimple->update(positions(1, 5), positions(1, 5));
    EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    auto [rk, rv] = lRotating->update(positions(1, 10), positions(1, 10));
    // Position 10 lands at the restored index 4 and replaces position 4. A loader that lost the
    // index would put it in another slot.
    EXPECT_EQ(tokenOrder(rk), (std::vector<int>{0, 1, 8, 9, 10, 5, 6, 7}));
    auto [qk, qv] = lQ4->updateQuantized(q4Keys, q4Keys);
    EXPECT_EQ(lQ4->offset(), 6);
    // Four bits leave a coarse grid, so the bound is much wider than the 0.05 that suits 8 bits.
    // Axis 2 is the sequence axis, where the second update must follow the first.
    EXPECT_LT(maxAbsDiff(lQ4->toUnquantized()->state()[0], tensor::concatenate({q4Keys, q4Keys}, 2)), 0.5f);
    auto [ck, cv] = lChunked->update(positions(1, 300), positions(1, 300));
    EXPECT_EQ(tokenOrder(ck).back(), 300);

    // A second load shares nothing with the first.
    auto [again, ignored] = loadPromptCache(dir / "cache.safetensors");
    // The first load has grown to 6 positions by now and has 10 in slot 4 of its ring. The second
    // load must still show 5 positions and the old value 4 in that slot.
    EXPECT_EQ(again[0]->offset(), 5);
    EXPECT_EQ(tokenOrder(again[2]->state()[0]), (std::vector<int>{0, 1, 8, 9, 4, 5, 6, 7}));
}

TEST(PromptCache, EmptyListAndCacheListEntries) {
    brevon::testing::TempDir dir;
    // A list without layers still carries its user metadata, so the file must load even though it
    // holds no cache arrays.
    savePromptCache(dir / "empty.safetensors", {}, {{"k", "v"}});
    auto [empty, metadata] = loadPromptCache(dir / "empty.safetensors");
    EXPECT_TRUE(empty.empty());
    EXPECT_EQ(metadata, (PromptCacheMetadata{{"k", "v"}}));

    auto simple = std::make_shared<KVCacheSimple>();
    simple->update(positions(2), positions(2));
    auto member = std::make_shared<MambaCache>();
    member->set(0, positions(1));
    member->set(1, positions(1));
    savePromptCache(dir / "list.safetensors", {std::make_shared<CacheList>(member, simple)}, {});
    ::testing::internal::CaptureStdout();
    // Stdout is captured around this call alone, so the comparison below also proves that loading
    // prints nothing but the one warning.
    auto [loaded, ignored] = loadPromptCache(dir / "list.safetensors");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Warning: CacheList loading may not preserve sub-cache structure correctly\n");
    ASSERT_EQ(loaded.size(), 1u);
    auto list = std::dynamic_pointer_cast<CacheList>(loaded[0]);
    ASSERT_TRUE(list);
    // The sub-caches are not rebuilt: the entry keeps its type and its place in the outer list but
    // comes back without members.
    EXPECT_EQ(list->size(), 0u);
}

// An array name is read as layer, then position, and further segments are ignored, so "0.2.x"
// counts as position 2 of layer 0. Names with a missing, negative or non-numeric segment are
// dropped. If one of them were kept, the simple cache would not get exactly two arrays and the
// load would throw.
TEST(PromptCache, NamesAndKeysAreRegroupedByTheirSegments) {
    brevon::testing::TempDir dir;
    const auto path = dir / "crafted.safetensors";
    tensor::io::saveSafetensors(path.string(),
                                {{"0.0", positions(2, 0)},
                                 {"0.2.x", positions(2, 10)},  // position 2; 1 is missing and closes up
                                 {"x.1", positions(1)},
                                 {"0", positions(1)},
                                 {"0.y", positions(1)},
                                 {"-1.0", positions(1)}},
                                {{"0.0.0", ""},
                                 {"2.0", "KVCacheSimple"},
                                 {"1.a.b", "inner"},
                                 {"1.c..d", "doubled"},
                                 {"1..e.", "edges"},
                                 {"1.", "empty"},
                                 {"1...", "dots"},
                                 {"9.0", "ignored namespace"},
                                 {"0.1", "too short"}});
    auto [loaded, metadata] = loadPromptCache(path);
    ASSERT_EQ(loaded.size(), 1u);
    auto simple = std::dynamic_pointer_cast<KVCacheSimple>(loaded[0]);
    ASSERT_TRUE(simple);
    // The array named with position 2 has become the second entry, the values, because positions
    // only give the order.
    EXPECT_EQ(tokenOrder(simple->state()[1]), (std::vector<int>{10, 11}));
    // Empty segments vanish before the rest is joined with dots: "1.c..d" gives "c.d" and "1..e."
    // gives "e". Keys with nothing left, such as "1." and "1...", produce no entry at all.
    EXPECT_EQ(metadata, (PromptCacheMetadata{{"a.b", "inner"}, {"c.d", "doubled"}, {"e", "edges"}}));
}

TEST(PromptCache, MalformedFilesAreRefused) {
    // One hand-written file and the start of the message that loading it must give.
    struct Row {
        const char* name;
        tensor::io::ArrayMap arrays;
        tensor::io::Metadata metadata;
        std::string message;
    };
    const Array a = positions(2);
    // In these maps an array is named "layer.position". Metadata keys begin with a namespace:
    // "0.layer.index" holds one meta state value and "2.layer" the class tag. For example, "0.0.3"
    // is the fourth meta state value of layer 0. Apart from the fault named in its title, a row is
    // kept well formed, so that the expected check is the one that fires.
    const Row rows[] = {
        {"more class tags than array layers",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", ""}, {"0.1.0", ""}, {"2.0", "KVCache"}, {"2.1", "KVCache"}},
         "Mismatch in cache counts"},
        {"rotating meta state too short",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "4"}, {"0.0.3", "2"}, {"2.0", "RotatingKVCache"}},
         "Invalid RotatingKVCache metaState - expected 5 values"},
        {"rotating maxSize None",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "0"},
          {"0.0.1", "None"},
          {"0.0.2", "4"},
          {"0.0.3", "2"},
          {"0.0.4", "2"},
          {"2.0", "RotatingKVCache"}},
         "RotatingKVCache with maxSize=None is not supported. This cache was created with invalid parameters."},
        {"rotating maxSize not a number",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "0"}, {"0.0.1", "abc"}, {"0.0.2", "4"}, {"0.0.3", "2"}, {"0.0.4", "2"}, {"2.0", "RotatingKVCache"}},
         "Failed to parse RotatingKVCache maxSize from: abc"},
        {"rotating with three arrays",
         {{"0.0", a}, {"0.1", a}, {"0.2", a}},
         {{"0.0.0", "0"}, {"0.0.1", "8"}, {"0.0.2", "4"}, {"0.0.3", "2"}, {"0.0.4", "2"}, {"2.0", "RotatingKVCache"}},
         "RotatingKVCache state must have exactly 2 arrays"},
        {"unknown class", {{"0.0", a}}, {{"0.0.0", ""}, {"2.0", "Foo"}}, "Unknown cache class: Foo"},
        {"missing class tag of a middle layer",
         {{"0.0", a}, {"0.1", a}, {"1.0", a}, {"1.1", a}, {"2.0", a}, {"2.1", a}},
         {{"0.0.0", ""}, {"0.1.0", ""}, {"0.2.0", ""}, {"2.0", "KVCache"}, {"2.2", "KVCache"}},
         "Unknown cache class: "},
        {"simple cache with one array",
         {{"0.0", a}},
         {{"0.0.0", ""}, {"2.0", "KVCache"}},
         "KVCacheSimple state must have exactly 2 arrays (keys, values)"},
        {"simple cache with a meta state",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "x"}, {"2.0", "KVCache"}},
         "This cache has no meta_state but a meta_state was set."},
        {"quantized cache with five arrays",
         {{"0.0", a}, {"0.1", a}, {"0.2", a}, {"0.3", a}, {"0.4", a}},
         {{"0.0.0", "256"}, {"0.0.1", "2"}, {"0.0.2", "64"}, {"0.0.3", "8"}, {"2.0", "QuantizedKVCache"}},
         "QuantizedKVCache state must have exactly 6 or 4 arrays (3/2 for keys, 3/2 for values)"},
        {"chunked meta state of three",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "None"}, {"0.0.1", "0"}, {"0.0.2", "0"}, {"2.0", "ChunkedKVCache"}},
         "ChunkedKVCache metaState must have exactly 2 values"},
        {"chunked start position past the stored positions",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "None"}, {"0.0.1", "5"}, {"2.0", "ChunkedKVCache"}},
         "ChunkedKVCache start position 5 does not fit the offset 2"},
        {"chunked start position negative",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.0", "64"}, {"0.0.1", "-1"}, {"2.0", "ChunkedKVCache"}},
         "ChunkedKVCache start position -1 does not fit the offset 2"},
        {"meta-state position without bound",
         {{"0.0", a}, {"0.1", a}},
         {{"0.0.4000000000", ""}, {"2.0", "KVCache"}},
         "Invalid meta-state key '0.0.4000000000'"},
    };
    brevon::testing::TempDir dir;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same file name is used for each row, so every save replaces the file of the row
        // before.
        const auto path = dir / "bad.safetensors";
        tensor::io::saveSafetensors(path.string(), row.arrays, row.metadata);
        try {
            loadPromptCache(path);
            FAIL() << "loaded";
        } catch (const KVCacheError& e) {
            // Only the beginning is compared, which lets a message continue with details. If the
            // actual message is shorter than expected, substr returns all of it and the comparison
            // fails.
            EXPECT_EQ(e.message.substr(0, row.message.size()), row.message);
        }
    }

    // A list whose last cache is empty saves, but its array layers stop one short of its class tags.
    auto filled = std::make_shared<KVCacheSimple>();
    filled->update(positions(1), positions(1));
    savePromptCache(dir / "short.safetensors", {filled, std::make_shared<KVCacheSimple>()}, {});
    // The inner handler checks the text and then rethrows, because EXPECT_THROW has to see the
    // exception leave the statement.
    EXPECT_THROW(
        {
            try {
                loadPromptCache(dir / "short.safetensors");
            } catch (const KVCacheError& e) {
                EXPECT_EQ(e.message, "Mismatch in cache counts");
                throw;
            }
        },
        KVCacheError);

    // Problems with the path itself come from the tensor layer under its own error type, so
    // callers that handle only KVCacheError will not catch them.
    EXPECT_THROW(loadPromptCache(dir / "missing.safetensors"), tensor::io::SafetensorsError);
    EXPECT_THROW(savePromptCache(dir / "cache.bin", {filled}, {}), tensor::io::SafetensorsError);
}

TEST(PromptCache, MakeAndTrim) {
    EXPECT_TRUE(makePromptCacheWithLayerCount(0, std::nullopt).empty());
    // Giving a maximum size selects rotating caches, which this factory builds with keep 4.
    // Without one the layers are caches that grow, as used further down.
    KVCacheList rotating = makePromptCacheWithLayerCount(2, 128);
    ASSERT_EQ(rotating.size(), 2u);
    EXPECT_EQ(rotating[1]->maxSize(), 128);
    EXPECT_EQ(std::dynamic_pointer_cast<RotatingKVCache>(rotating[0])->keep(), 4);
    EXPECT_THROW(makePromptCacheWithLayerCount(-1, std::nullopt), brevon::Error);

    KVCacheList simple = makePromptCacheWithLayerCount(2, std::nullopt);
    for (auto& c : simple) c->update(positions(5), positions(5));
    EXPECT_TRUE(canTrimPromptCache(simple));
    EXPECT_EQ(trimPromptCache(simple, 3), 3);
    // Each layer loses the 3 positions, so 5 becomes 2 in the last layer too. The returned count
    // is per layer and not a sum.
    EXPECT_EQ(simple[1]->offset(), 2);

    // One cache that cannot be trimmed blocks the whole list. The simple layers must stay at 2,
    // since trimming only some of them would leave the layers at different positions.
    simple.push_back(std::make_shared<MambaCache>());
    EXPECT_FALSE(canTrimPromptCache(simple));
    EXPECT_EQ(trimPromptCache(simple, 1), 0);
    EXPECT_EQ(simple[0]->offset(), 2);
    // An empty list counts as trimmable, yet trimming it reports 0 removed.
    EXPECT_TRUE(canTrimPromptCache({}));
    EXPECT_EQ(trimPromptCache({}, 1), 0);
}

// Subtracting a negative count would raise the offset, here from 5 to 8, and expose positions that
// were never written. A negative count must therefore act as zero, both through the list function
// and on each cache.
TEST(PromptCache, NegativeTrimRemovesNothing) {
    auto quantized = std::make_shared<QuantizedKVCache>(64, 8);
    quantized->updateQuantized(randomNormal({1, 1, 5, 64}, 1), randomNormal({1, 1, 5, 64}, 2));
    KVCacheList list{std::make_shared<KVCacheSimple>(), std::make_shared<ChunkedKVCache>(),
                     std::make_shared<RotatingKVCache>(8, 0), quantized};
    // The loop stops before the quantized cache, which is already filled above and ends the
    // process if plain update is called on it.
    for (size_t i = 0; i < 3; ++i) list[i]->update(positions(5), positions(5));
    EXPECT_EQ(trimPromptCache(list, -3), 0);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(list[i]->trim(-3), 0);
        EXPECT_EQ(list[i]->offset(), 5);
    }
    // The next position still lands right after the fifth.
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        auto [k, v] = list[i]->update(positions(1, 5), positions(1, 5));
        EXPECT_EQ(tokenOrder(k), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    }
}

// Restores of a snapshot behave as fresh loads of the file: the same states, the same results of the
// same updates (within the room, beyond it, after a trim), and nothing one restore writes reaches another.
TEST(PromptCache, SnapshotRestoresEqualFreshLoads) {
    brevon::testing::TempDir dir;
    struct Case {
        const char* name;
        KVCacheList list;
    };
    // Builds a filled cache with arrays of shape {1, H, S, D}. The values use seed + 1, so callers
    // keep their seeds two apart to avoid equal arrays.
    auto simple = [](int S, int H, int D, uint32_t seed) {
        auto c = std::make_shared<KVCacheSimple>();
        c->update(randomNormal({1, H, S, D}, seed), randomNormal({1, H, S, D}, seed + 1));
        return c;
    };
    auto chunked = std::make_shared<ChunkedKVCache>(256);
    chunked->update(positions(3), positions(3));
    const Case cases[] = {
        {"simple caches", {simple(37, 2, 128, 1), simple(37, 2, 128, 3)}},
        {"odd head size", {simple(5, 3, 7, 5)}},
        {"with a chunked cache (read from the file)", {simple(4, 1, 8, 7), chunked}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "snapshot.safetensors";
        savePromptCache(path, c.list, {});
        const PromptCacheSnapshot snapshot(path, /*room=*/16);
        // Three lists with separate roles: restored is written to, other stays untouched until the
        // end, and loaded is the reference that receives the same writes as restored.
        KVCacheList restored = snapshot.restore();
        KVCacheList other = snapshot.restore();
        KVCacheList loaded = loadPromptCache(path).first;
        ASSERT_EQ(restored.size(), loaded.size());
        for (size_t i = 0; i < loaded.size(); ++i) {
            SCOPED_TRACE(i);
            // typeid compares the exact dynamic type, so a subclass in place of its base would be
            // noticed.
            EXPECT_EQ(typeid(*restored[i]), typeid(*loaded[i]));
            expectSameStates(*restored[i], *loaded[i]);
        }
        // 300 positions run past the room; a trim then rewrites positions already written.
        for (size_t i = 0; i < loaded.size(); ++i) {
            SCOPED_TRACE(i);
            // The arrays fed below take their shape from the stored keys, so a cache without
            // arrays has nothing to feed it with.
            if (loaded[i]->state().empty()) continue;
            const auto shape = loaded[i]->state()[0].shape();
            // Lengths 1 and 2 use 3 of the 16 spare positions, and 300 then forces the restored
            // cache to grow. The values are k * 2, so keys and values that were swapped would
            // differ.
            for (const int length : {1, 2, 300}) {
                const Array k = randomNormal({1, shape[1], length, shape[3]}, 11 + length);
                auto [rk, rv] = restored[i]->update(k, k * 2);
                auto [lk, lv] = loaded[i]->update(k, k * 2);
                EXPECT_EQ(maxAbsDiff(rk, lk), 0.0f);
                EXPECT_EQ(maxAbsDiff(rv, lv), 0.0f);
            }
            if (!restored[i]->isTrimmable()) continue;
            // In the first case 37 + 303 positions become 50 after the trim, and the next 3
            // overwrite positions 50 to 52 of the existing storage.
            EXPECT_EQ(restored[i]->trim(290), loaded[i]->trim(290));
            const Array k = randomNormal({1, shape[1], 3, shape[3]}, 99);
            auto [rk, rv] = restored[i]->update(k, k);
            auto [lk, lv] = loaded[i]->update(k, k);
            EXPECT_EQ(maxAbsDiff(rk, lk), 0.0f);
            expectSameStates(*restored[i], *loaded[i]);
        }
        // By now restored has been written to and trimmed. A fresh load shows what the file holds,
        // and both the untouched restore and a new one must still equal it.
        KVCacheList fresh = loadPromptCache(path).first;
        for (size_t i = 0; i < fresh.size(); ++i) {
            SCOPED_TRACE(i);
            expectSameStates(*other[i], *fresh[i]);
            // The list returned by restore lives until the end of this full expression, so the
            // reference to its element stays valid during the call.
            expectSameStates(*snapshot.restore()[i], *fresh[i]);
        }
    }
}

}  // namespace
}  // namespace brevon::runtime
