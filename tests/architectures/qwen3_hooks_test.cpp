/*
 * Compares the soft-prompt splice and the steering vectors with results worked out independently,
 * first as plain functions on small arrays and then inside a tiny model. Helper arrays with
 * telling values show which positions a splice replaced, steerReference recomputes steering in
 * double precision, and manualLogits runs the forward pass by hand with callbacks where the hooks
 * act. The soft prompt and the steering vectors are settings stored in the model and read by later
 * forward calls, so the tests set them before a call and clear them before the next comparison.
 * The last test changes them from a second thread while forward calls run.
 */
#include "architectures/qwen3_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "architectures/qwen3.h"
#include "model-runtime/cache/attention_mask.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/tiny_qwen3.h"

namespace brevon::architectures {
namespace {

using brevon::testing::TinyQwen3Options;
using runtime::KVCacheList;
using tensor::Array;
using testing::maxAbsDifference;
using testing::tinyQwen3;
using testing::tokenBatch;

constexpr int32_t P = kSoftPromptPlaceholderTokenId;

// ---- Soft-prompt splice ----

// Hidden states whose row t is filled with t, so that the result shows which rows were replaced.
Array positionRows(int length, int hidden, int batch = 1) {
    // The loops fill batch, position and channel in that order, which matches the row-major layout
    // of the shape below.
    std::vector<float> values;
    for (int b = 0; b < batch; ++b)
        for (int t = 0; t < length; ++t)
            for (int d = 0; d < hidden; ++d) values.push_back(static_cast<float>(t));
    return Array(values, {batch, length, hidden});
}

// Soft-prompt rows filled with -1, -2, ...
Array promptRows(int n, int hidden) {
    // Negative values cannot be mistaken for the position numbers of positionRows(), which start
    // at 0.
    std::vector<float> values;
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < hidden; ++d) values.push_back(-1.0f - i);
    return Array(values, {n, hidden});
}

// One value per position is enough, because the helpers give all channels of a row the same
// number. Converting to float32 first also allows half-precision input, and the positions of
// several batch rows follow one another.
std::vector<float> firstColumn(const Array& h) {
    std::vector<float> out;
    const auto all = h.astype(tensor::float32).toVector<float>();
    const int hidden = h.shape(2);
    for (size_t i = 0; i < all.size(); i += hidden) out.push_back(all[i]);
    return out;
}

TEST(SoftPromptSplice, ReplacesTheFirstRowsOfTheLongestEarliestRun) {
    struct Case {
        const char* name;
        std::vector<int32_t> ids;
        int rows;
        std::vector<float> expected;  // first column per position
    };
    // In the third case the runs have lengths 2 and 3. The later one wins, its positions 3 and 4
    // become -1 and -2, and position 5 keeps its 5 because there are only two rows. A run shorter
    // than the rows is left untouched and not filled in part.
    const Case cases[] = {
        {"exact run", {5, P, P, P, 6}, 3, {0, -1, -2, -3, 4}},
        {"two equal runs: the earlier", {P, P, 1, P, P}, 2, {-1, -2, 2, 3, 4}},
        {"longer later run wins", {P, P, 1, P, P, P}, 2, {0, 1, 2, -1, -2, 5}},
        {"run longer than n keeps its tail", {1, P, P, P, P, P, 2}, 2, {0, -1, -2, 3, 4, 5, 6}},
        {"run at the very start and end", {P, P}, 2, {-1, -2}},
        {"run one short", {1, P, P, 2}, 3, {0, 1, 2, 3}},
        {"no placeholder", {1, 2, 3}, 2, {0, 1, 2}},
        {"no rows", {P, P}, 0, {0, 1}},
        {"empty prompt", {}, 1, {}},
    };
    for (const auto& c : cases) {
        const int length = static_cast<int>(c.ids.size());
        const Array h = positionRows(length, 4);
        // The shape is given explicitly so that the empty prompt becomes a valid [1, 0] array.
        const Array ids = Array(c.ids, {1, length}, tensor::int32);
        const Array out = spliceSoftPrompt(h, ids, promptRows(c.rows, 4));
        EXPECT_EQ(out.shape(), h.shape()) << c.name;
        EXPECT_EQ(firstColumn(out), c.expected) << c.name;
    }
}

TEST(SoftPromptSplice, LeavesBatchesAloneAndTakesTheHiddenDtype) {
    // Both batch rows contain a run that two prompt rows would fit, so it is the batch size alone
    // that prevents the splice.
    const std::vector<int32_t> two = {P, P, 1, P, P, 1};
    const Array batch = positionRows(3, 4, 2);
    EXPECT_EQ(firstColumn(spliceSoftPrompt(batch, Array(two, {2, 3}, tensor::int32), promptRows(2, 4))),
              firstColumn(batch));

    // The prompt rows are float32 and the hidden states float16. The result must keep the hidden
    // type, or the following layers would run in a different precision.
    const Array half = positionRows(3, 4).astype(tensor::float16);
    const Array out =
        spliceSoftPrompt(half, Array(std::vector<int32_t>{P, P, 1}, {1, 3}, tensor::int32), promptRows(2, 4));
    EXPECT_EQ(out.dtype(), tensor::float16);
    EXPECT_EQ(firstColumn(out), (std::vector<float>{-1, -2, 2}));
}

// ---- Steering ----

// The steering formulas in double precision, one position at a time.
std::vector<float> steerReference(const std::vector<float>& h, int hidden, const std::vector<float>& v, float alpha,
                                  SteeringMode mode, const std::vector<float>* condition, float threshold) {
    // Starting from a copy leaves positions that are skipped below exactly as they were.
    std::vector<float> out(h);
    for (size_t start = 0; start < h.size(); start += hidden) {
        // The tiny start value keeps the norm above zero, so a position of all zeros does not lead
        // to a division by zero.
        double n2 = 1e-12, dot = 0, cond = 0;
        for (int d = 0; d < hidden; ++d) n2 += double(h[start + d]) * h[start + d];
        const double norm = std::sqrt(n2);
        for (int d = 0; d < hidden; ++d) dot += h[start + d] / norm * v[d];
        if (condition) {
            for (int d = 0; d < hidden; ++d) cond += h[start + d] / norm * (*condition)[d];
            // The comparison is strict: a score equal to the threshold is not steered. Written as
            // a negation, it also skips a score that is NaN.
            if (!(cond > threshold)) continue;
        }
        if (mode == SteeringMode::additive) {
            for (int d = 0; d < hidden; ++d) out[start + d] = float(h[start + d] + double(alpha) * v[d]);
            continue;
        }
        std::vector<double> perp(hidden);
        double p2 = 1e-12;
        for (int d = 0; d < hidden; ++d) {
            // Removes from v its part along the unit hidden vector and keeps the direction at a
            // right angle to it, towards which the rotation turns.
            perp[d] = v[d] - dot * h[start + d] / norm;
            p2 += perp[d] * perp[d];
        }
        const double p = std::sqrt(p2);
        // If v is parallel to the hidden vector, almost nothing remains and there is no direction
        // to turn to, so the position stays.
        if (p < 1e-4) continue;
        for (int d = 0; d < hidden; ++d) {
            // Both directions have length 1 and are orthogonal, so cos² + sin² = 1 keeps the
            // original norm.
            out[start + d] = float(norm * (std::cos(alpha) * h[start + d] / norm + std::sin(alpha) * perp[d] / p));
        }
    }
    return out;
}

TEST(Steering, AdditiveRotationAndConditionFollowTheirFormulas) {
    const int hidden = 8;
    // One seeded state feeds the three draws in turn, so the arrays differ from one another but
    // are the same on each run.
    tensor::random::State state(3);
    const Array h = tensor::random::normal({1, 5, hidden}, tensor::float32, 0, 1, &state);
    const Array v = tensor::random::normal({hidden}, tensor::float32, 0, 1, &state);
    const Array c = tensor::random::normal({hidden}, tensor::float32, 0, 0.5, &state);
    const auto hv = h.toVector<float>();
    const auto vv = v.toVector<float>();
    const auto cv = c.toVector<float>();

    struct Case {
        const char* name;
        SteeringMode mode;
        float alpha;
        bool conditional;
    };
    const Case cases[] = {
        {"additive", SteeringMode::additive, 0.7f, false},
        {"additive negative", SteeringMode::additive, -2.0f, false},
        {"rotation", SteeringMode::rotation, 0.4f, false},
        {"rotation conditional", SteeringMode::rotation, 1.1f, true},
        {"additive conditional", SteeringMode::additive, 3.0f, true},
    };
    for (const auto& k : cases) {
        // The threshold is passed in every case, but it has an effect only together with a
        // condition vector.
        SteeringEntry entry(v, k.alpha, k.mode, k.conditional ? std::optional<Array>(c) : std::nullopt, 0.05f);
        const auto got = applySteeringEntry(h, entry).toVector<float>();
        const auto want = steerReference(hv, hidden, vv, k.alpha, k.mode, k.conditional ? &cv : nullptr, 0.05f);
        ASSERT_EQ(got.size(), want.size());
        // The tolerance allows for float32 rounding against the double-precision reference.
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-5) << k.name << " at " << i;
    }
}

TEST(Steering, EdgeCases) {
    // Alpha 0 returns the very array, even with a condition.
    const Array h = Array({3.0f, 4.0f, 0.0f, 0.0f, 1.0f, 1.0f}, {1, 2, 3});
    // The scores are 3/5 = 0.6 and 0, both above the threshold of -1, so the condition would let
    // both positions through. It is the zero alpha that leaves them unchanged.
    SteeringEntry off(Array({1.0f, 0.0f, 0.0f}, {3}), 0.0f, SteeringMode::rotation, Array({1.0f, 0.0f, 0.0f}, {3}), -1);
    EXPECT_TRUE(applySteeringEntry(h, off).sharesStorageWith(h));

    // Rotation by π/2 towards an orthogonal v gives |x| v / |v|; a position parallel to v stays.
    const Array x = Array({3.0f, 0.0f, 0.0f, 0.0f, 2.0f, 0.0f}, {1, 2, 3});
    // Position 0 is [3, 0, 0] with norm 3. The direction [0, 5, 0] is orthogonal and scales to [0,
    // 1, 0], which gives [0, 3, 0]. Position 1 is parallel to v and keeps [0, 2, 0].
    SteeringEntry quarter(Array({0.0f, 5.0f, 0.0f}, {3}), std::numbers::pi_v<float> / 2, SteeringMode::rotation);
    const auto r = applySteeringEntry(x, quarter).toVector<float>();
    const std::vector<float> expected = {0, 3, 0, 0, 2, 0};
    for (size_t i = 0; i < r.size(); ++i) EXPECT_NEAR(r[i], expected[i], 1e-5) << i;

    // A score exactly at the threshold is not steered; above it is.
    const Array unit = Array({1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f}, {1, 2, 3});
    // The scores are 0.5 and 0.25 against a threshold of 0.25, so only the first position gains
    // the 1 in its last channel. These fractions are exact in binary, which makes a test of
    // equality meaningful.
    SteeringEntry gated(Array({0.0f, 0.0f, 1.0f}, {3}), 1.0f, SteeringMode::additive, Array({0.5f, 0.25f, 0.0f}, {3}),
                        0.25f);
    EXPECT_EQ(applySteeringEntry(unit, gated).toVector<float>(), (std::vector<float>{1, 0, 1, 0, 1, 0}));

    // Half precision in, half precision out.
    const Array big = Array({2048.0f, 0.0f}, {1, 1, 2}).astype(tensor::float16);
    // Neighbouring half-precision values are 2 apart at 2048, so 2048 + 1.5 = 2049.5 rounds to
    // 2050. A result left in float32 would read 2049.5.
    SteeringEntry add(Array({1.0f, 0.0f}, {2}), 1.5f, SteeringMode::additive);
    const Array sum = applySteeringEntry(big, add);
    EXPECT_EQ(sum.dtype(), tensor::float16);
    EXPECT_EQ(sum.astype(tensor::float32).toVector<float>(), (std::vector<float>{2050.0f, 0.0f}));
}

// ---- Hooks inside the model ----

// The forward pass written out by hand, with a hook on the embedded and on each block's hidden state.
Array manualLogits(Qwen3Model& model, const Array& tokens, const std::function<Array(Array)>& onEmbedding,
                   const std::function<Array(int, Array)>& afterBlock) {
    // Calls the blocks directly and not through the model's own forward pass, so settings stored
    // in the model do not act here and the callbacks are the only changes.
    auto& inner = *model.model();
    Array h = onEmbedding((*inner.embedTokens)(tokens));
    // A null cache means that positions start at 0. The mask is built once and shared by all
    // blocks.
    const auto mask = runtime::createAttentionMask(h, std::shared_ptr<runtime::KVCache>());
    for (size_t i = 0; i < inner.layers.size(); ++i) h = afterBlock(int(i), (*inner.layers[i])(h, mask, nullptr));
    return (*model.lmHead)((*inner.norm)(h));
}

TEST(Qwen3Hooks, SteeringChangesExactlyTheChosenLayer) {
    TinyQwen3Options options;
    // With three layers, the steered layer 1 has one before it and one after it, so steering the
    // wrong layer would change the logits differently.
    options.hiddenLayers = 3;
    auto model = tinyQwen3(options);
    const Array tokens = tokenBatch({4, 8, 15, 16, 23, 42});
    // Taken before any vector is set, as the baseline for "no steering".
    const Array plain = (*model)(tokens, {});
    tensor::random::State state(11);
    const Array v = tensor::random::normal({64}, tensor::float32, 0, 1, &state);

    for (auto mode : {SteeringMode::additive, SteeringMode::rotation}) {
        // Alpha 0 is bit-identical to no entry at all.
        model->model()->setSteeringVectors({{1, SteeringEntry(v, 0.0f, mode, v, -5.0f)}});
        EXPECT_EQ((*model)(tokens, {}).toVector<float>(), plain.toVector<float>());

        const float alpha = mode == SteeringMode::additive ? 0.8f : 0.5f;
        // Replaces the entry with alpha 0 set above; emplace() would keep the old entry, and
        // steering would stay off.
        model->model()->modifySteeringVectors(
            [&](auto& map) { map.insert_or_assign(1, SteeringEntry(v, alpha, mode)); });
        // Out-of-range indices are never applied.
        model->model()->modifySteeringVectors([&](auto& map) { map.emplace(7, SteeringEntry(v, 100.0f, mode)); });
        const Array steered = (*model)(tokens, {});

        const auto vv = v.toVector<float>();
        const Array expected = manualLogits(
            *model, tokens, [](Array h) { return h; },
            [&](int i, Array h) {
                // The other layers pass through untouched, which is what confines the expected
                // change to layer 1.
                if (i != 1) return h;
                const auto values = steerReference(h.toVector<float>(), 64, vv, alpha, mode, nullptr, 0);
                return Array(values, h.shape());
            });
        EXPECT_LT(maxAbsDifference(steered, expected), 1e-4f);
        // Closeness to the expected logits is not enough: if steering had hardly any effect, the
        // check above would prove nothing. The result must also differ clearly from the plain one.
        EXPECT_GT(maxAbsDifference(steered, plain), 1e-2f);
        // Cleared so that the second mode does not start with the entries of the first.
        model->model()->setSteeringVectors({});
    }
}

TEST(Qwen3Hooks, SoftPromptSplicesOnlyInTheFirstCallFromAnEmptyCache) {
    TinyQwen3Options options;
    // The placeholder is a token id like the others and needs a row in the embedding table, so the
    // vocabulary has to reach beyond it.
    options.vocabularySize = P + 8;
    options.hiddenSize = 32;
    options.intermediateSize = 64;
    options.headDim = 16;
    options.hiddenLayers = 1;
    auto model = tinyQwen3(options);
    auto& inner = *model->model();
    tensor::random::State state(5);
    const Array rows = tensor::random::normal({3, 32}, tensor::float32, 0, 1, &state);
    // Four placeholders meet three rows, so position 4 is left over and must keep its placeholder
    // embedding.
    const Array tokens = tokenBatch({9, P, P, P, P, 2});
    const Array plain = (*model)(tokens, {});
    inner.setSoftPrompt(rows);

    // Without a cache and with a fresh one the rows replace positions 1 to 3.
    const Array expected = manualLogits(
        *model, tokens,
        [&](Array h) {
            // Position 0, the three rows and positions 4 and 5 add up to the original six. The
            // rows first get a batch axis, because concatenation needs arrays of equal rank.
            return tensor::concatenate({tensor::slice(h, {0, 0, 0}, {1, 1, 32}), tensor::expandDims(rows, 0),
                                        tensor::slice(h, {0, 4, 0}, {1, 6, 32})},
                                       1);
        },
        [](int, Array h) { return h; });
    EXPECT_LT(maxAbsDifference((*model)(tokens, {}), expected), 1e-4f);
    KVCacheList fresh = model->newCache(std::nullopt);
    EXPECT_LT(maxAbsDifference((*model)(tokens, fresh), expected), 1e-4f);

    // A cache that already holds positions (a restored prompt cache, a later chunk) never splices.
    KVCacheList started = model->newCache(std::nullopt);
    (*model)(tokenBatch({1}), started);
    // The one token fed before means that this call does not start at position 0, although its own
    // tokens contain a fitting run.
    const Array afterPrefix = (*model)(tokens, started);
    inner.setSoftPrompt(std::nullopt);
    KVCacheList again = model->newCache(std::nullopt);
    (*model)(tokenBatch({1}), again);
    // The same two calls with the soft prompt off must match exactly, which shows that it had no
    // influence on the started cache.
    EXPECT_EQ(afterPrefix.toVector<float>(), (*model)(tokens, again).toVector<float>());

    // Switched off, the placeholders keep their own embeddings.
    EXPECT_EQ((*model)(tokens, {}).toVector<float>(), plain.toVector<float>());

    // A run past the first prefill window is never seen by the splice.
    std::vector<int32_t> longPrompt(600, 7);
    // This run of 21 placeholders would be long enough for the three rows if the splice looked at
    // the whole prompt.
    for (int i = 550; i <= 570; ++i) longPrompt[i] = P;
    const runtime::LMInput input(Array(longPrompt, {600}, tensor::int32));
    auto spliced = model->newCache(std::nullopt);
    auto unspliced = model->newCache(std::nullopt);
    inner.setSoftPrompt(rows);
    // prepare() runs the leading part of the prompt into the cache and returns what is left. The
    // soft prompt must stay set through this call and the one after it, so that each part had a
    // chance to splice.
    const auto restA = model->prepare(input, spliced, std::nullopt);
    const Array a = (*model)(tensor::expandDims(restA.remainder().tokens, 0), spliced);
    inner.setSoftPrompt(std::nullopt);
    const auto restB = model->prepare(input, unspliced, std::nullopt);
    const Array b = (*model)(tensor::expandDims(restB.remainder().tokens, 0), unspliced);
    EXPECT_EQ(a.toVector<float>(), b.toVector<float>());
}

// Swapping the soft prompt while another thread runs forward calls: every call sees one whole setting.
TEST(Qwen3Hooks, SoftPromptSwapsNeverTearARunningGeneration) {
    TinyQwen3Options options;
    options.vocabularySize = P + 8;
    options.hiddenSize = 32;
    options.intermediateSize = 64;
    options.headDim = 16;
    options.hiddenLayers = 1;
    auto model = tinyQwen3(options);
    auto& inner = *model->model();
    tensor::random::State state(6);
    const Array first = tensor::random::normal({2, 32}, tensor::float32, 0, 1, &state);
    const Array second = tensor::random::normal({2, 32}, tensor::float32, 0, 1, &state);
    const Array tokens = tokenBatch({3, P, P, 4});

    std::vector<std::vector<float>> settings;
    // The three valid outcomes (no prompt, first, second) are computed before the writer thread
    // starts, so nothing disturbs them.
    for (const auto& prompt : {std::optional<Array>(), std::optional<Array>(first), std::optional<Array>(second)}) {
        inner.setSoftPrompt(prompt);
        settings.push_back((*model)(tokens, {}).toVector<float>());
    }

    std::atomic<bool> done = false;
    std::thread writer([&] {
        for (int i = 0; !done; ++i) {
            // Cycles through the settings by remainder: 0 switches the prompt off, 1 sets the
            // first and 2 the second.
            inner.setSoftPrompt(i % 3 == 0 ? std::nullopt : std::optional<Array>(i % 3 == 1 ? first : second));
            // Updates the steering map at the same time. It stays empty, so the logits still
            // depend on the soft prompt alone.
            inner.modifySteeringVectors([](auto& map) { map.clear(); });
        }
    });
    int mismatches = 0;
    for (int call = 0; call < 60; ++call) {
        // A new cache for each call keeps it at position 0, where the splice applies; a reused one
        // would never splice again.
        const auto logits = (*model)(tokens, model->newCache(std::nullopt)).toVector<float>();
        bool matched = false;
        for (const auto& setting : settings) {
            float worst = 0;
            for (size_t i = 0; i < logits.size(); ++i) worst = std::max(worst, std::abs(logits[i] - setting[i]));
            // A call that mixed two settings would be close to none of the three results and count
            // as a mismatch.
            matched = matched || worst < 1e-4f;
        }
        // Mismatches are counted and checked after the join. Leaving the test early with the
        // writer still running would destroy a joinable thread, which ends the program.
        mismatches += matched ? 0 : 1;
    }
    // Must be set before the join, as the writer loops until it sees the flag.
    done = true;
    writer.join();
    EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace brevon::architectures
