/*
 * Checks draws mostly by comparison: two states built from the same seed must give the same
 * values, whether the global generator was used in between or another function did the picking.
 * Where there is nothing to compare with, samples are held to their range and to tolerances a few
 * standard errors wide. The seeds are fixed, so the results repeat from run to run.
 */
#include "tensor/random.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "tensor/ops.h"

namespace tensor::random {
namespace {

TEST(RandomTest, SeedingTheGlobalGeneratorNeverChangesAnOwnedState) {
    State a(42), b(42);
    Array first = uniform(0, 1, {8}, float32, &a);
    seed(7);
    (void)uniform(0, 1, {100});
    Array second = uniform(0, 1, {8}, float32, &b);
    EXPECT_EQ(first.toVector<float>(), second.toVector<float>());
    // Reseeding the global generator repeats its sequence.
    seed(3);
    auto x = uniform(-1, 1, {5}).toVector<float>();
    seed(3);
    EXPECT_EQ(uniform(-1, 1, {5}).toVector<float>(), x);
    // Successive draws from one state differ; a bound state serves draws without an explicit one.
    State c(1);
    auto d1 = uniform(0, 1, {4}, float32, &c).toVector<float>();
    // c has already served d1, so the bound draw continues its sequence instead of repeating it.
    // The binding ends with withState, which leaves currentState() null.
    auto d2 = withState(c, [] { return uniform(0, 1, {4}).toVector<float>(); });
    EXPECT_NE(d1, d2);
    EXPECT_EQ(currentState(), nullptr);
}

TEST(RandomTest, DistributionsHaveTheirRangeAndMoments) {
    State s(9);
    auto u = uniform(-0.5, 0.25, {20000}, float32, &s).toVector<float>();
    double mean = 0;
    for (float v : u) {
        ASSERT_GE(v, -0.5f);
        ASSERT_LT(v, 0.25f);
        mean += v;
    }
    // The midpoint of [-0.5, 0.25) is -0.125; with 20000 samples the standard error is about
    // 0.0015, so 0.01 leaves ample room.
    EXPECT_NEAR(mean / u.size(), -0.125, 0.01);
    auto n = normal({20000}, float32, 1.0, 2.0, &s).toVector<float>();
    double m = 0, m2 = 0;
    for (float v : n) {
        m += v;
        m2 += v * v;
    }
    m /= n.size();
    EXPECT_NEAR(m, 1.0, 0.05);
    // The deviation comes from the mean square minus m * m, so m must already be the mean here and
    // no longer the sum.
    EXPECT_NEAR(std::sqrt(m2 / n.size() - m * m), 2.0, 0.05);
    EXPECT_EQ(uniform(0, 1, {3}, bfloat16, &s).dtype(), bfloat16);
    auto r = randint(3, 6, {1000}, int32, &s).toVector<int>();
    for (int v : r) {
        ASSERT_GE(v, 3);
        ASSERT_LT(v, 6);
    }
}

TEST(RandomTest, CategoricalNeverDrawsMaskedEntriesAndFollowsTheWeights) {
    State s(5);
    const float ninf = -std::numeric_limits<float>::infinity();
    // The weights 0.25 and 0.75 sum to 1, so their logarithms give those probabilities directly,
    // and -inf gives weight zero.
    Array logits({ninf, std::log(0.25f), ninf, std::log(0.75f), ninf}, {1, 5});
    Array many = broadcastTo(logits, {4000, 5});
    Array draws = categorical(many, -1, &s);
    EXPECT_EQ(draws.dtype(), uint32);
    EXPECT_EQ(draws.shape(), (Shape{4000}));
    int count3 = 0;
    for (uint32_t v : draws.toVector<uint32_t>()) {
        ASSERT_TRUE(v == 1 || v == 3) << v;
        count3 += v == 3;
    }
    EXPECT_NEAR(count3 / 4000.0, 0.75, 0.03);
    EXPECT_EQ(categorical(Array({ninf, ninf, 0.0f}, {3}), -1, &s).item<int>(), 2);
}

// The one-row draw that passes over entries without their noise picks what categorical() picks from the same
// state, with all entries, with a subset (the others -inf), and for rows with NaNs, infinities and ties.
TEST(RandomTest, GumbelArgmaxOfOneRowIsTheCategoricalDraw) {
    const float ninf = -std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const int64_t n = 40000;
    struct Row {
        const char* name;
        float spread;  // of the normal scores
        std::vector<std::pair<int64_t, float>> set;
    };
    // Near 1e8 neighbouring floats lie 8 apart, so 1e8f - 8.0f is the next value below 1e8f and
    // noise of a few units is largely lost in rounding.
    const Row rows[] = {
        {"flat", 1.0f, {}},
        {"peaked", 6.0f, {{123, 40.0f}, {30000, 39.0f}}},
        {"ties at the top", 1.0f, {{5, 30.0f}, {35000, 30.0f}}},
        {"a NaN", 3.0f, {{20000, nan}, {30000, nan}}},
        {"-inf entries", 3.0f, {{0, ninf}, {39999, ninf}}},
        {"large logits (a tiny temperature)", 3e7f, {{7, 1e8f}, {8, 1e8f - 8.0f}}},
    };
    for (const Row& row : rows) {
        State noise(11);
        std::vector<float> x = normal({static_cast<int32_t>(n)}, float32, 0.0, row.spread, &noise).toVector<float>();
        for (auto [at, v] : row.set) x[static_cast<size_t>(at)] = v;
        for (uint64_t seed = 0; seed < 20; ++seed) {
            State a(seed), b(seed);
            const int64_t want = categorical(Array(x, {1, static_cast<int32_t>(n)}), -1, &a).item<int64_t>();
            EXPECT_EQ(gumbelArgmax(x, {}, n, &b), want) << row.name << " seed " << seed;
            // The counters go on alike.
            EXPECT_EQ(uniform(0, 1, {1}, float32, &a).item<float>(), uniform(0, 1, {1}, float32, &b).item<float>());
        }
        // A subset: every third entry, the others counted as -inf.
        std::vector<int64_t> at;
        std::vector<float> sub, masked(x.size(), ninf);
        // at and sub grow in step, so sub[k] is the score of entry at[k]. The subset has 13334
        // entries, from 0 to 39999; it keeps the NaN at 30000 but not the one at 20000, and
        // neither of the tied tops at 5 and 35000.
        for (int64_t i = 0; i < n; i += 3) at.push_back(i), sub.push_back(x[static_cast<size_t>(i)]);
        for (int64_t i : at) masked[static_cast<size_t>(i)] = x[static_cast<size_t>(i)];
        for (uint64_t seed = 0; seed < 20; ++seed) {
            State a(seed), b(seed);
            const int64_t want = categorical(Array(masked, {1, static_cast<int32_t>(n)}), -1, &a).item<int64_t>();
            // The result is an index into the full row, not a position in sub: picking sub[1] must
            // yield 3.
            EXPECT_EQ(gumbelArgmax(sub, at, n, &b), want) << row.name << " subset, seed " << seed;
        }
    }
    State a(3), b(3);
    // With no entry above -inf, both functions must still settle on the same index.
    const std::vector<float> none(8, ninf);
    EXPECT_EQ(gumbelArgmax(none, {}, 8, &b), categorical(Array(none, {1, 8}), -1, &a).item<int64_t>());
}

}  // namespace
}  // namespace tensor::random
