/*
 * Tests the path from generation parameters to a sampled token: which sampler the parameters
 * select, which tokens its filters let through, and how penalties for recent tokens change the
 * scores beforehand. Random draws are checked either by the set of tokens seen over many draws or
 * by comparing whole sequences from samplers with known seeds. The penalty tests follow the order
 * used in generation: load the prompt, process the scores, then report the sampled token. The ring
 * buffer behind the penalty windows is also tested alone.
 */
#include "model-runtime/generation/sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tensor/ops.h"
#include "tensor/random.h"

namespace brevon::generation {
namespace {

// [1, V] log-probabilities of the given probabilities.
Array logProbs(const std::vector<float>& probabilities, tensor::Dtype dtype = tensor::float32) {
    std::vector<float> logs;
    for (float p : probabilities) logs.push_back(std::log(p));
    return Array(logs, {1, static_cast<int>(logs.size())}).astype(dtype);
}

// Draws from one sampler in turn, so its random state advances between calls and a sequence
// depends on the seed and on how many draws came before. The shape check holds the samplers to one
// token per row of scores.
std::vector<int> draw(LogitSampler& sampler, const Array& logits, int count) {
    std::vector<int> tokens;
    for (int i = 0; i < count; ++i) {
        Array token = sampler.sample(logits);
        EXPECT_EQ(token.shape(), (tensor::Shape{1}));
        tokens.push_back(token.item<int>());
    }
    return tokens;
}

std::set<int> distinct(const std::vector<int>& tokens) { return {tokens.begin(), tokens.end()}; }

TEST(SamplerSelection, TemperatureAndFiltersChooseTheSampler) {
    struct Row {
        std::string name;
        float temperature, topP;
        int topK;
        float minP;
        std::string expected;
    };
    // Temperature 0 wins over any filter. Otherwise a filter acts when top-p lies strictly between
    // 0 and 1, or when top-k or min-p is above 0, and one acting filter is enough to select the
    // filtering sampler.
    const std::vector<Row> rows = {
        {"greedy whatever the filters", 0.0f, 0.9f, 40, 0.1f, "argmax"},
        {"no filter acts", 0.7f, 1.0f, 0, 0.0f, "categorical"},
        {"top-p zero does not act", 0.7f, 0.0f, 0, 0.0f, "categorical"},
        {"top-k only", 0.7f, 1.0f, 5, 0.0f, "top-p"},
        {"top-p only", 0.7f, 0.9f, 0, 0.0f, "top-p"},
        {"min-p only", 0.7f, 1.0f, 0, 0.05f, "top-p"},
    };
    for (const auto& row : rows) {
        GenerateParameters parameters;
        parameters.temperature = row.temperature;
        parameters.topP = row.topP;
        parameters.topK = row.topK;
        parameters.minP = row.minP;
        auto sampler = parameters.sampler();
        // The factory returns a base class pointer, so the concrete class is found by casting; "?"
        // makes an unexpected class fail the comparison below.
        std::string kind = dynamic_cast<ArgMaxSampler*>(sampler.get())        ? "argmax"
                           : dynamic_cast<CategoricalSampler*>(sampler.get()) ? "categorical"
                           : dynamic_cast<TopPSampler*>(sampler.get())        ? "top-p"
                                                                              : "?";
        EXPECT_EQ(kind, row.expected) << row.name;
    }
}

// A filter at its neutral value is stored as empty, so sampling can skip it by testing for
// presence. Both 1 and 0 are neutral for top-p.
TEST(SamplerSelection, TopPSamplerStoresOnlyTheFiltersThatAct) {
    TopPSampler topKOnly(0.7f, 1.0f, 5, 0.0f);
    EXPECT_FALSE(topKOnly.topP().has_value());
    EXPECT_EQ(topKOnly.topK(), 5);
    EXPECT_FALSE(topKOnly.minP().has_value());
    TopPSampler topPZero(0.7f, 0.0f, 0, 0.2f);
    EXPECT_FALSE(topPZero.topP().has_value());
    EXPECT_FALSE(topPZero.topK().has_value());
    // Stops the test here if the value is absent, because the next line dereferences the optional.
    ASSERT_TRUE(topPZero.minP().has_value());
    EXPECT_FLOAT_EQ(topPZero.minP()->item<float>(), 0.2f);
}

TEST(Samplers, ArgMaxPicksTheLargestScore) {
    ArgMaxSampler sampler;
    Array logits = Array(std::vector<float>{1.0f, 5.0f, 2.0f, 4.9f}, {1, 4});
    EXPECT_EQ(sampler.sample(logits).item<int>(), 1);
    // Near 4.9, bfloat16 values are 0.03125 apart, so 4.9 rounds to 4.90625 and stays below 5.0;
    // the winner must not change with the type.
    EXPECT_EQ(sampler.sample(logits.astype(tensor::bfloat16)).item<int>(), 1);
}

TEST(Samplers, FiltersKeepExactlyTheExpectedTokens) {
    struct Row {
        std::string name;
        std::vector<float> probabilities;
        float topP;
        int topK;
        float minP;
        std::set<int> kept;
    };
    // The min-p row keeps scores of at least 0.45 * 0.5 = 0.225, so 0.25 stays and 0.2 goes. In
    // the last row top-p leaves t1 and t3, then top-k of 1 leaves t3.
    const std::vector<Row> rows = {
        // Ascending 0.1 (t0), 0.15 (t2), 0.25 (t1): cumulative 0.1, 0.25, 0.5. Counting each token itself,
        // t0 and t2 fall within 1 - 0.7 = 0.3; t1 and t3 survive.
        {"top-p counts from the least likely token including itself",
         {0.1f, 0.25f, 0.15f, 0.5f},
         0.7f,
         0,
         0.0f,
         {1, 3}},
        {"top-p keeps the most likely token alone", {0.05f, 0.05f, 0.9f}, 0.5f, 0, 0.0f, {2}},
        {"top-k keeps the k most likely", {0.1f, 0.4f, 0.2f, 0.3f}, 1.0f, 2, 0.0f, {1, 3}},
        {"top-k at the vocabulary size changes nothing", {0.25f, 0.25f, 0.25f, 0.25f}, 1.0f, 4, 0.0f, {0, 1, 2, 3}},
        {"top-k above the vocabulary size changes nothing", {0.25f, 0.25f, 0.25f, 0.25f}, 1.0f, 9, 0.0f, {0, 1, 2, 3}},
        {"min-p drops tokens below the fraction of the best", {0.5f, 0.25f, 0.2f, 0.05f}, 1.0f, 0, 0.45f, {0, 1}},
        {"top-p then top-k", {0.1f, 0.25f, 0.15f, 0.5f}, 0.7f, 1, 0.0f, {3}},
    };
    for (const auto& row : rows) {
        // Temperature 1 leaves the probabilities as given. The rarest token expected in any row
        // has a chance of about 1/4 per draw once the others are removed, so 400 draws show it for
        // practical purposes with certainty, and the fixed seed makes the result repeatable.
        TopPSampler sampler(1.0f, row.topP, row.topK, row.minP, 1234);
        auto tokens = distinct(draw(sampler, logProbs(row.probabilities), 400));
        EXPECT_EQ(tokens, row.kept) << row.name;
    }
}

TEST(Samplers, Bfloat16ScoresAreFilteredAsFloat32) {
    // Values exactly representable in bfloat16: the same seed draws the same tokens from both types.
    Array scores = Array(std::vector<float>{-1.0f, -2.0f, -0.5f, -4.0f, -3.0f}, {1, 5});
    TopPSampler fromFloat(0.8f, 0.95f, 3, 0.0f, 99);
    TopPSampler fromBfloat(0.8f, 0.95f, 3, 0.0f, 99);
    auto a = draw(fromFloat, scores, 50);
    auto b = draw(fromBfloat, scores.astype(tensor::bfloat16), 50);
    EXPECT_EQ(a, b);
    // Guards against a trivial pass: two samplers stuck on one token would also agree.
    EXPECT_TRUE(distinct(a).size() > 1);
    EXPECT_FALSE(distinct(a).count(3));  // outside the top 3
}

TEST(Samplers, TemperatureSharpensTheDraw) {
    Array logits = logProbs({0.3f, 0.7f});
    // Dividing by 0.01 stretches the log-probability gap ln(0.7 / 0.3) = 0.85 to about 85, which
    // makes token 0 about e^85 times less likely than token 1.
    CategoricalSampler cold(0.01f, 5);
    EXPECT_EQ(distinct(draw(cold, logits, 100)), (std::set<int>{1}));
    CategoricalSampler warm(1.0f, 5);
    EXPECT_EQ(distinct(draw(warm, logits, 200)), (std::set<int>{0, 1}));
}

TEST(Samplers, RandomStateIsTheSamplersOwn) {
    // Sixteen equally likely tokens make a chance match very unlikely: two independent sequences
    // of 32 draws agree with probability 16^-32.
    Array logits = logProbs(std::vector<float>(16, 1.0f / 16));
    // The same seed gives the same sequence, whatever the global generator does in between.
    CategoricalSampler first(1.0f, 42);
    tensor::random::seed(1);
    auto a = draw(first, logits, 32);
    CategoricalSampler second(1.0f, 42);
    tensor::random::seed(1);
    (void)tensor::random::uniform(0, 1, {8});
    auto b = draw(second, logits, 32);
    EXPECT_EQ(a, b);

    // Seeding the global generator does not make clock-seeded samplers repeat each other.
    tensor::random::seed(7);
    // No seed is passed here. Top-p of 0.99 selects nothing out: the first token counted already
    // has 1/16 = 0.0625, above 1 - 0.99 = 0.01, so the draw stays uniform over 16 tokens.
    TopPSampler one(1.0f, 0.99f, 0, 0.0f);
    tensor::random::seed(7);
    TopPSampler two(1.0f, 0.99f, 0, 0.0f);
    EXPECT_NE(draw(one, logits, 32), draw(two, logits, 32));
    CategoricalSampler three(1.0f);
    CategoricalSampler four(1.0f);
    EXPECT_NE(draw(three, logits, 32), draw(four, logits, 32));
}

TEST(Samplers, ParametersWithASeedBuildSamplersThatRepeatEachOther) {
    Array logits = logProbs(std::vector<float>(16, 1.0f / 16));
    // With 0.9 one token is cut: the cumulative sums start 0.0625, 0.125, and the first is within
    // 0.1, leaving 15 tokens.
    for (float topP : {1.0f, 0.9f}) {  // categorical, then filtered
        GenerateParameters parameters;
        parameters.temperature = 0.7f;
        parameters.topP = topP;
        parameters.seed = 42;
        // A new sampler is built for each draw call, so its random state starts from the seed
        // again; reusing one sampler would continue its sequence instead.
        auto a = draw(*parameters.sampler(), logits, 32);
        EXPECT_EQ(draw(*parameters.sampler(), logits, 32), a) << topP;
        parameters.seed = 43;
        EXPECT_NE(draw(*parameters.sampler(), logits, 32), a) << topP;
    }
}

// One row is filtered and drawn without the array ops; from a fresh sampler, the array ops draw the first of two
// equal rows with the same counters, so the two forms must agree token for token. The bounds sit in clear gaps between
// tokens (the array ops count top-p in float32 over the sorted row, a thousandth or so off at the bulk): a
// row with forty likely tokens above a bulk, and a flat row for the filters that need no counting.
TEST(Samplers, OneRowDrawsWhatTheArrayOpsDraw) {
    const int V = 20000;
    tensor::random::State noise(3);
    const std::vector<float> flat = tensor::random::normal({V}, tensor::float32, 0.0, 2.0, &noise).toVector<float>();
    std::vector<float> peaked = flat;
    // The forty scores run from 30 down to 10.5 at indices 0, 487, ... 18993, spread across the
    // row so that index order alone cannot find them. Multiples of 0.5 in this range are exact in
    // bfloat16, so the gaps survive the conversion.
    for (int i = 0; i < 40; ++i) peaked[static_cast<size_t>(i * 487)] = 30.0f - 0.5f * static_cast<float>(i);
    // Probability of the forty from the first: each 0.5 below the one before, the bulk about e^-28 each.
    std::vector<double> before{0.0};  // probability of the likely tokens ahead of each
    double z = 0.0;
    for (int i = 0; i < 40; ++i) z += std::exp(-0.5 * i);
    for (int i = 0; i < 40; ++i) before.push_back(before.back() + std::exp(-0.5 * i) / z);
    // A top-p value halfway between the probability ahead of likely token k and that ahead of
    // token k + 1. For k = 5 these are 0.918 and 0.950, giving 0.934, so tokens 0 to 5 are kept
    // when counting on these scores.
    const auto between = [&](int k) {
        return static_cast<float>((before[static_cast<size_t>(k)] + before[static_cast<size_t>(k + 1)]) / 2);
    };
    struct Filters {
        const char* name;
        float topP;
        int topK;
        float minP;
        bool flatToo;
    };
    // The min-p bounds also fall between steps: e^-4.25 lies between token 8 at e^-4 and token 9
    // at e^-4.5 of the best. In the combined rows the filters allow different numbers of tokens,
    // so the strictest one decides.
    const Filters filters[] = {
        {"top-p", between(5), 0, 0.0f, false},
        {"top-p of most", between(20), 0, 0.0f, false},
        {"top-k", 1.0f, 7, 0.0f, true},
        {"min-p", 1.0f, 0, std::exp(-4.25f), false},
        {"top-p and top-k", between(9), 4, 0.0f, false},
        {"all three", between(12), 10, std::exp(-3.75f), false},
        {"top-k of the bulk", 1.0f, 300, 0.0f, true},
    };
    for (const auto& [rowName, values] : {std::pair{"peaked", peaked}, std::pair{"flat", flat}})
        for (tensor::Dtype dtype : {tensor::float32, tensor::bfloat16}) {
            const Array one = Array(values, {1, V}).astype(dtype);
            // Two equal rows make the sampler take its batched path; a single row would take the
            // fast one.
            const Array two = tensor::concatenate({one, one}, 0);
            for (const Filters& f : filters) {
                // Only the float32 flat row: rounded to bfloat16, its bulk holds ties at the k-th place, which
                // either may keep.
                if (std::string(rowName) == "flat" && (!f.flatToo || dtype != tensor::float32)) continue;
                for (uint64_t seed = 0; seed < 30; ++seed) {
                    // Both samplers are built anew for each seed, so every comparison is of a
                    // first draw and one mismatch cannot shift those after it.
                    TopPSampler fast(0.8f, f.topP, f.topK, f.minP, seed), ops(0.8f, f.topP, f.topK, f.minP, seed);
                    ASSERT_EQ(fast.sample(one).item<int>(), ops.sample(two).toVector<uint32_t>()[0])
                        << rowName << " " << f.name << " seed " << seed;
                }
            }
            // Without filters nothing is cut at a k-th place, so ties do no harm and the flat row
            // runs in both types here.
            for (uint64_t seed = 0; seed < 30; ++seed) {
                CategoricalSampler fast(0.8f, seed), ops(0.8f, seed);
                ASSERT_EQ(fast.sample(one).item<int>(), ops.sample(two).toVector<uint32_t>()[0])
                    << rowName << " categorical, seed " << seed;
            }
        }
}

// Top-p over a row too flat for its first few hundred tokens to reach p: 2,000 likely tokens (69% of the
// probability) above 18,000 less likely ones. Below 69% only likely tokens are drawn, and among them those
// ahead in the order (equal ones by index); above it, some of the others too.
TEST(Samplers, TopPOfAFlatRowKeepsTheMostLikelyUpToP) {
    std::vector<float> scores(20000, -3.0f);
    for (size_t i = 0; i < scores.size(); i += 10) scores[i] = 0.0f;  // every tenth token, 2,000 in all
    const Array row = Array(scores, {1, 20000});
    // One likely token has probability 1 / (2000 + 18000 * e^-3) = 1 / 2896, so half the
    // probability takes about 1,448 of them; the bound of 1,460 below leaves a little room for
    // rounding.
    TopPSampler half(1.0f, 0.5f, 0, 0.0f, 5);
    std::set<int> seen = distinct(draw(half, row, 300));
    for (int t : seen) EXPECT_TRUE(t % 10 == 0 && t < 10 * 1460) << t;  // 0.5 / 0.69 of the 2,000 come first
    EXPECT_GT(seen.size(), 100u);
    // The likely tokens hold 0.69 of the probability, so reaching 0.9 takes another 0.21 from the
    // rest. That is about 23% of the draws, and 300 draws will show some.
    TopPSampler most(1.0f, 0.9f, 0, 0.0f, 5);
    seen = distinct(draw(most, row, 300));
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](int t) { return t % 10 != 0; }));
}

TEST(TokenRing, PromptLoadingKeepsTheMostRecentTokens) {
    struct Row {
        std::string name;
        int promptLength, capacity;
        int count, writeIndex;
    };
    // The write index wraps to 0 when the prompt fills the ring, so the next token replaces the
    // oldest one, at slot 0.
    const std::vector<Row> rows = {
        {"longer than the window", 30, 20, 20, 0},
        {"shorter than the window", 5, 20, 5, 5},
        {"exactly the window", 20, 20, 20, 0},
        {"empty", 0, 20, 0, 0},
    };
    for (const auto& row : rows) {
        TokenRing ring(row.capacity);
        ring.loadPrompt(tensor::arange(100, 100 + row.promptLength, 1, tensor::int32));
        EXPECT_EQ(ring.count(), row.count) << row.name;
        EXPECT_EQ(ring.writeIndex(), row.writeIndex) << row.name;
        auto buffer = ring.buffer().toVector<int>();
        ASSERT_EQ(buffer.size(), static_cast<size_t>(row.capacity)) << row.name;
        for (int i = 0; i < row.capacity; ++i) {
            // A prompt of 30 in a ring of 20 leaves 110 to 129 in order; a prompt of 5 leaves 100
            // to 104, then zeros in the unused slots.
            int expected = i < row.count ? 100 + row.promptLength - row.count + i : 0;
            EXPECT_EQ(buffer[i], expected) << row.name << " slot " << i;
        }
        // An empty ring reports no window at all, so that the zeros in unused slots are not taken
        // for token 0.
        EXPECT_EQ(ring.activeWindow().has_value(), row.count > 0) << row.name;
    }
}

TEST(TokenRing, AppendOverwritesTheOldestSlot) {
    TokenRing ring(3);
    ring.loadPrompt(Array(std::vector<int>{1, 2}, {2}));
    ring.append(Array(std::vector<int>{3}, {1}));
    EXPECT_EQ(ring.activeWindow()->toVector<int>(), (std::vector<int>{1, 2, 3}));
    // The ring is full with its write index back at 0, so 4 replaces 1. The buffer is then no
    // longer in order of age, which the penalties do not depend on. Sampled tokens may arrive as
    // uint32 while the ring reads back as int.
    ring.append(Array(std::vector<uint32_t>{4}, {1}));
    EXPECT_EQ(ring.buffer().toVector<int>(), (std::vector<int>{4, 2, 3}));
    EXPECT_EQ(ring.count(), 3);
    EXPECT_EQ(ring.writeIndex(), 1);
}

// Scores over 10 tokens: 2.0 at token 7, -2.0 at token 9, 1.0 elsewhere.
Array penaltyScores() {
    std::vector<float> values(10, 1.0f);
    values[7] = 2.0f;
    values[9] = -2.0f;
    return Array(values, {1, 10});
}

TEST(Penalties, WindowOfRepeatedTokens) {
    const Array window = Array(std::vector<int>{7, 7, 9}, {3});
    struct Row {
        std::string name;
        std::unique_ptr<LogitProcessor> processor;
        float at7, at9;
    };
    // Filled by push_back because an initializer list would copy its rows, and unique_ptr cannot
    // be copied.
    std::vector<Row> rows;
    rows.push_back({"repetition divides positive, multiplies negative, once",
                    std::make_unique<RepetitionContext>(1.25f, 20), 1.6f, -2.5f});
    rows.push_back({"repetition of 1 changes nothing", std::make_unique<RepetitionContext>(1.0f, 20), 2.0f, -2.0f});
    rows.push_back({"presence subtracts once per distinct token", std::make_unique<PresencePenaltyContext>(1.0f, 20),
                    1.0f, -3.0f});
    rows.push_back(
        {"frequency subtracts once per occurrence", std::make_unique<FrequencyPenaltyContext>(0.5f, 20), 1.0f, -2.5f});
    // Token 7 goes 2.0 / 1.25 = 1.6, minus 1 for presence, minus 2 * 0.5 for its two occurrences,
    // giving -0.4. Token 9 goes -2.0 * 1.25 = -2.5, minus 1, minus 0.5, giving -4.0. Repetition
    // comes first because it scales the raw score; subtracting first would change the result.
    rows.push_back({"all three in order",
                    std::make_unique<PenaltyProcessor>(RepetitionContext(1.25f, 20), PresencePenaltyContext(1.0f, 20),
                                                       FrequencyPenaltyContext(0.5f, 20)),
                    1.6f - 1.0f - 1.0f, -2.5f - 1.0f - 0.5f});
    for (auto& row : rows) {
        row.processor->prompt(window);
        auto out = row.processor->process(penaltyScores()).toVector<float>();
        EXPECT_NEAR(out[7], row.at7, 1e-5) << row.name;
        EXPECT_NEAR(out[9], row.at9, 1e-5) << row.name;
        // Tokens outside the window must keep their score of 1.0.
        for (int i : {0, 3, 8}) EXPECT_FLOAT_EQ(out[i], 1.0f) << row.name << " token " << i;
    }
}

TEST(Penalties, EmptyWindowChangesNothingUntilATokenIsSampled) {
    PenaltyProcessor processor(std::nullopt, PresencePenaltyContext(0.5f, 4), std::nullopt);
    processor.prompt(Array(std::vector<int>{}, {0}));
    EXPECT_EQ(processor.process(penaltyScores()).toVector<float>(), penaltyScores().toVector<float>());
    // The sampled token enters the window after the scores were processed, so its penalty first
    // shows in the next call: 1.0 - 0.5 = 0.5.
    processor.didSample(Array(std::vector<uint32_t>{3}, {1}));
    auto out = processor.process(penaltyScores()).toVector<float>();
    EXPECT_FLOAT_EQ(out[3], 0.5f);
    EXPECT_FLOAT_EQ(out[4], 1.0f);
}

TEST(Penalties, WindowSlidesPastOldTokens) {
    // The window holds 2 tokens, so the first 5 of the prompt is dropped and 5 is counted once,
    // not twice.
    FrequencyPenaltyContext context(1.0f, 2);
    context.prompt(Array(std::vector<int>{5, 5, 6}, {3}));  // window [5, 6]
    auto out = context.process(penaltyScores()).toVector<float>();
    EXPECT_FLOAT_EQ(out[5], 0.0f);
    EXPECT_FLOAT_EQ(out[6], 0.0f);
    context.didSample(Array(std::vector<int>{6}, {1}));  // window [6, 6]
    out = context.process(penaltyScores()).toVector<float>();
    // Token 5 has left the window and returns to its full score, while 6 now counts twice: 1.0 - 2
    // * 1.0 = -1.0. Penalties are worked out from the current window and do not build up over
    // calls.
    EXPECT_FLOAT_EQ(out[5], 1.0f);
    EXPECT_FLOAT_EQ(out[6], -1.0f);
}

TEST(Penalties, ProcessorBuildsAContextPerActivePenalty) {
    struct Row {
        std::string name;
        std::optional<float> repetition, presence, frequency;
        int repetitionSize, presenceSize, frequencySize;
        bool expectProcessor, hasRepetition, hasPresence, hasFrequency;
    };
    // A penalty needs a non-zero value and a window above 0; the fifth row sets a frequency
    // penalty but gives it a window of -1, so it is left out. With no active penalty the result is
    // null rather than a processor that does nothing.
    const std::vector<Row> rows = {
        {"none set", {}, {}, {}, 20, 20, 20, false, false, false, false},
        {"zero penalties build nothing", 0.0f, 0.0f, 0.0f, 20, 20, 20, false, false, false, false},
        {"window 0 omits a penalty", 1.1f, {}, {}, 0, 20, 20, false, false, false, false},
        {"repetition of exactly 1 still builds", 1.0f, {}, {}, 20, 20, 20, true, true, false, false},
        {"presence and frequency", {}, 0.5f, 0.2f, 20, 20, -1, true, false, true, false},
        {"all three", 1.2f, 0.5f, 0.2f, 64, 20, 20, true, true, true, true},
    };
    for (const auto& row : rows) {
        GenerateParameters parameters;
        parameters.repetitionPenalty = row.repetition;
        parameters.presencePenalty = row.presence;
        parameters.frequencyPenalty = row.frequency;
        parameters.repetitionContextSize = row.repetitionSize;
        parameters.presenceContextSize = row.presenceSize;
        parameters.frequencyContextSize = row.frequencySize;
        auto processor = parameters.processor();
        ASSERT_EQ(processor != nullptr, row.expectProcessor) << row.name;
        if (!processor) continue;
        auto* penalties = dynamic_cast<PenaltyProcessor*>(processor.get());
        ASSERT_NE(penalties, nullptr) << row.name;
        EXPECT_EQ(penalties->repetitionContext().has_value(), row.hasRepetition) << row.name;
        EXPECT_EQ(penalties->presenceContext().has_value(), row.hasPresence) << row.name;
        EXPECT_EQ(penalties->frequencyContext().has_value(), row.hasFrequency) << row.name;
        if (row.hasRepetition) {
            // The window size of 64 in the last row differs from the other two sizes, so a mix-up
            // between the context size settings would show here.
            EXPECT_EQ(penalties->repetitionContext()->ring().capacity(), row.repetitionSize);
        }
    }
}

}  // namespace
}  // namespace brevon::generation
