/*
 * Checks the grouped expert router, the expert block built on it and the DeepSeek-V3 model against
 * results worked out separately in plain C++ or by hand. The same options go to routeGrouped and
 * to the reference expectedToken, and both results become per-token maps from expert to weight, so
 * the order of the chosen experts plays no part. The block test takes the router's choice as given
 * and rebuilds only the weighted sum. The model tests vary one small JSON configuration and cover
 * decoding, sanitizing, loading, cached runs and the refusal of a quantized cache.
 */
#include "architectures/deepseek_v3.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "architectures/dense_decoder.h"
#include "model-loading/decoding.h"
#include "model-runtime/cache/kv_cache.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/rope.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/architectures/consistency.h"
#include "tests/architectures/grouped_moe_fixtures.h"

namespace brevon::architectures {
namespace {

using tensor::Array;
using Table = std::vector<std::vector<float>>;
using Choice = std::vector<std::map<int, float>>;  // per token: chosen expert → weight

// Two tokens over `experts` experts; each token's logits are a permutation of distinct values, so no two
// scores, corrected scores or group scores tie.
Table crafted(int experts) {
    Table t(2, std::vector<float>(static_cast<size_t>(experts)));
    for (int token = 0; token < 2; ++token) {
        for (int e = 0; e < experts; ++e) {
            // 7 shares no factor with 8 or 16, the sizes in use, so e * 7 passes through every
            // rank once and the token term only shifts it. With 16 experts, token 0 gets ranks 0,
            // 7, 14, 5, … and logits between -2.96 and 2.59. A size divisible by 7 would repeat
            // ranks and bring ties back.
            const int rank = (e * 7 + token * 3) % experts;
            t[static_cast<size_t>(token)][static_cast<size_t>(e)] = (static_cast<float>(rank) - experts / 2.0f) * 0.37f;
        }
    }
    return t;
}

// Rows are joined in row-major order and the width is read from the first row, so the table needs
// at least one row and all rows must be equally long.
Array toArray(const Table& t) {
    std::vector<float> flat;
    for (const auto& row : t) flat.insert(flat.end(), row.begin(), row.end());
    return Array(flat, {static_cast<int>(t.size()), static_cast<int>(t[0].size())}, tensor::float32);
}

// All axes before the last are flattened, so entry i belongs to token i / k: with k = 2, entries 2
// and 3 go to token 1. An expert listed twice for a token would collapse into one map entry and
// then fail the size check in expectChoice.
Choice chosen(const Routing& r) {
    const int k = r.indices.shape(-1);
    const auto indices = r.indices.astype(tensor::int32).toVector<int32_t>();
    const auto weights = r.weights.astype(tensor::float32).toVector<float>();
    Choice out(indices.size() / static_cast<size_t>(k));
    for (size_t i = 0; i < indices.size(); ++i) out[i / static_cast<size_t>(k)][indices[i]] = weights[i];
    return out;
}

// The router's steps on one token, by full sorts instead of partitions.
std::map<int, float> expectedToken(const std::vector<float>& logits, const std::vector<float>& bias,
                                   const GroupedRouterOptions& o) {
    const int experts = static_cast<int>(logits.size());
    std::vector<float> scores(logits.size());
    if (o.score == RouterScore::sigmoid) {
        for (size_t e = 0; e < logits.size(); ++e) scores[e] = 1.0f / (1.0f + std::exp(-logits[e]));
    } else {
        float total = 0;
        // No maximum is subtracted before exp, which holds for the crafted logits because they
        // stay within ±3; large logits would overflow here.
        for (float l : logits) total += std::exp(l);
        for (size_t e = 0; e < logits.size(); ++e) scores[e] = std::exp(logits[e]) / total;
    }
    std::vector<float> masked(logits.size());
    // The bias enters only the masked copy. The plain scores are kept beside it because some
    // options take the final weight from them, using the bias for the choice alone.
    for (size_t e = 0; e < logits.size(); ++e) masked[e] = scores[e] + bias[e];
    if (o.groupAlways || o.groups > 1) {
        const int width = experts / o.groups;
        std::vector<std::pair<float, int>> groupScores;
        for (int g = 0; g < o.groups; ++g) {
            // A group's score is the sum of its two best corrected scores, so each group needs at
            // least two experts; with one, members[1] would read past the end. Sorting through
            // reverse iterators puts the largest first.
            std::vector<float> members(masked.begin() + g * width, masked.begin() + (g + 1) * width);
            std::sort(members.rbegin(), members.rend());
            groupScores.push_back({members[0] + members[1], g});
        }
        // Ascending order puts the weakest groups in front, so the loop below drops the first
        // groups - keptGroups of them: with 8 groups keeping 7, just entry 0. With keptGroups
        // equal to groups it does not run.
        std::sort(groupScores.begin(), groupScores.end());
        for (int d = 0; d < o.groups - o.keptGroups; ++d) {
            const int g = groupScores[static_cast<size_t>(d)].second;
            // Dropped experts are set to 0, not to minus infinity, so they remain in the running.
            // They lose against positive corrected scores but win against negative ones, which the
            // rows with a negative bias rely on.
            std::fill(masked.begin() + g * width, masked.begin() + (g + 1) * width, 0.0f);
        }
    }
    std::vector<int> order(logits.size());
    std::iota(order.begin(), order.end(), 0);
    // The only ties are between dropped experts at 0, and std::sort leaves their order open. The
    // result is still definite as long as the first topK entries contain all of those zeros or
    // none.
    std::sort(order.begin(), order.end(),
              [&](int a, int b) { return masked[static_cast<size_t>(a)] > masked[static_cast<size_t>(b)]; });
    std::map<int, float> out;
    float total = 0;
    for (int i = 0; i < o.topK; ++i) {
        const int e = order[static_cast<size_t>(i)];
        out[e] = o.weights == RouterWeights::maskedCorrected ? masked[static_cast<size_t>(e)]
                                                             : scores[static_cast<size_t>(e)];
        total += out[e];
    }
    // A lone weight divided by itself would become 1 and lose its score, so topK = 1 skips
    // renormalization. Scaling then depends on alwaysScale: a score of 0.7 with a scaling of 2.5
    // ends as 1.75 with it and stays 0.7 without. For a larger topK, the renormalized weights add
    // up to routedScaling, apart from the epsilon.
    const bool renormalized = o.renormalize && o.topK > 1;
    for (auto& [e, w] : out) {
        if (renormalized) w /= total + o.renormalizeEpsilon;
        if (renormalized || o.alwaysScale) w *= o.routedScaling;
    }
    return out;
}

// Equal sizes together with the presence of every expected expert prove that both sets match, so
// no check in the other direction is needed. A failed ASSERT leaves only this function; the
// calling test carries on.
void expectChoice(const Choice& got, const Choice& expected, const std::string& row) {
    ASSERT_EQ(got.size(), expected.size()) << row;
    for (size_t t = 0; t < got.size(); ++t) {
        ASSERT_EQ(got[t].size(), expected[t].size()) << row << ", token " << t;
        for (const auto& [e, w] : expected[t]) {
            ASSERT_TRUE(got[t].contains(e)) << row << ", token " << t << ": expert " << e << " not chosen";
            EXPECT_NEAR(got[t].at(e), w, 1e-5f) << row << ", token " << t << ", expert " << e;
        }
    }
}

struct Row {
    std::string name;
    GroupedRouterOptions options;
    float bias = 0.0f;       // added to every expert's correction bias
    int boostedExpert = -1;  // this expert's bias is raised by 5
    // Checked beside the reference: the weight sum of every token, and whether any chosen expert lies in a
    // dropped group (weight 0.0 under the masked weights).
    std::optional<float> weightSum;
    std::optional<int> expertsFromDroppedGroups;
};

// An empty optional stands for a key that is absent from the configuration, which is a different
// case from 0 or 1: the family's options function then decides what applies.
GroupedRouterSettings settings(int experts, std::optional<int> k, std::optional<int> groups, std::optional<int> kept,
                               bool norm, float scaling, std::optional<std::string_view> score = std::nullopt) {
    return {experts, k, groups, kept, norm, scaling, score};
}

// An empty weightSum or fromDropped turns off the matching extra check for the row; the comparison
// with the reference runs regardless. A boostedExpert of -1 means that no single bias is raised.
Row make(std::string name, GroupedRouterOptions options, float bias, int boostedExpert, std::optional<float> weightSum,
         std::optional<int> fromDropped) {
    return {std::move(name), options, bias, boostedExpert, weightSum, fromDropped};
}

// When adding a row, pick k so that it does not cut through the dropped experts tied at 0, since
// router and reference may then choose different ones. Each grouped row here takes either all of
// those zeros or none.
std::vector<Row> rows() {
    std::vector<Row> r;
    // DeepSeek-V3.
    r.push_back(make("deepseek_v3 no groups, k 8, norm", deepseekV3RouterOptions(settings(16, 8, {}, {}, true, 2.5f)),
                     0.1f, -1, 2.5f, {}));
    // Four kept groups of two hold exactly the eight experts that k asks for. With no bias their
    // sigmoid scores are above 0, so no dropped expert gets in and the expected count is 0.
    r.push_back(make("deepseek_v3 G 8 keeps 4, k 8", deepseekV3RouterOptions(settings(16, 8, 8, 4, false, 2.5f)), 0.0f,
                     -1, {}, 0));
    r.push_back(make("deepseek_v3 G 8 keeps 7, k 16: the dropped group's two experts weigh 0",
                     deepseekV3RouterOptions(settings(16, 16, 8, 7, false, 2.5f)), 0.0f, -1, {}, 2));
    r.push_back(
        make("deepseek_v3 k absent", deepseekV3RouterOptions(settings(16, {}, {}, {}, true, 2.5f)), 0.3f, -1, {}, {}));
    r.push_back(make("deepseek_v3 k 1, norm: unscaled", deepseekV3RouterOptions(settings(16, 1, {}, {}, true, 2.5f)),
                     0.0f, -1, {}, {}));
    r.push_back(
        make("deepseek_v3 norm false", deepseekV3RouterOptions(settings(16, 4, 4, 2, false, 2.5f)), 0.0f, 3, {}, {}));
    r.push_back(make("deepseek_v3 topk_group = n_group: nothing masked",
                     deepseekV3RouterOptions(settings(16, 4, 4, 4, true, 1.5f)), 0.0f, -1, 1.5f, 0));
    // A sigmoid lies between 0 and 1, so a bias of -2 puts the corrected scores between -2 and -1.
    // The four dropped groups of two supply eight zeros, which beat them and fill k = 8, giving a
    // weight sum of 0.
    r.push_back(make("deepseek_v3 negative bias: dropped groups' experts chosen at 0.0",
                     deepseekV3RouterOptions(settings(16, 8, 8, 4, false, 1.0f)), -2.0f, -1, 0.0f, 8));
    // GLM-4-MoE-Lite and GLM-4-MoE.
    r.push_back(make("glm4_moe_lite k 1, norm: scaled", glm4MoELiteRouterOptions(settings(16, 1, 1, 1, true, 2.5f)),
                     0.0f, -1, {}, {}));
    r.push_back(
        make("glm4_moe k 1, norm: scaled", glm4MoERouterOptions(settings(16, 1, 4, 2, true, 2.5f)), 0.0f, -1, {}, {}));
    // Softmax scores are below 1, so the extra 5 on expert 5 forces it into the choice, while its
    // weight must still be the plain softmax value.
    r.push_back(make("glm4_moe softmax, bias for the choice only",
                     glm4MoERouterOptions(settings(16, 3, 4, 2, false, 1.0f, "softmax")), 0.0f, 5, {}, {}));
    r.push_back(make("glm4_moe sigmoid, k 4, norm: sums to the scaling",
                     glm4MoERouterOptions(settings(16, 4, 8, 4, true, 2.5f)), 0.2f, -1, 2.5f, {}));
    // Bailing-MoE.
    r.push_back(make("bailing_moe k 1, norm: scaled", bailingMoERouterOptions(settings(16, 1, 4, 2, true, 2.5f)), 0.0f,
                     -1, {}, {}));
    // Both chosen experts come from the one dropped group and weigh 0, so the total is 0 too.
    // Without the epsilon this would be 0 / 0 and give NaN; with it the weight is 0 / 1e-20 * 2.5
    // = 0.
    r.push_back(make("bailing_moe weights summing to 0 divide by 1e-20",
                     bailingMoERouterOptions(settings(16, 2, 8, 7, true, 2.5f)), -2.0f, -1, 0.0f, 2));
    // AfMoE.
    r.push_back(make("afmoe route_norm, k 8: sums to route_scale",
                     afmoeRouterOptions(settings(16, 8, 4, 2, true, 2.5f)), 0.1f, -1, 2.5f, {}));
    r.push_back(make("afmoe softmax, no norm, k 1 still scaled",
                     afmoeRouterOptions(settings(16, 1, 1, 1, false, 2.5f, "softmax_plus")), 0.0f, 2, {}, {}));
    // MiMo-V2-Flash.
    r.push_back(make("mimo_v2_flash topk_group = n_group - 1, k 6: one group masked",
                     mimoV2FlashRouterOptions(settings(8, 6, 4, 3, true, 1.5f)), 0.0f, -1, 1.5f, 0));
    // One group of two is dropped, and its two zeros beat the six negative corrected scores, so
    // they fill k = 2 exactly.
    r.push_back(make("mimo_v2_flash negative bias: a masked group's experts win",
                     mimoV2FlashRouterOptions(settings(8, 2, 4, 3, false, 1.0f)), -2.0f, -1, {}, 2));
    return r;
}

// The experts of the groups the reference drops for one token.
std::set<int> droppedExperts(const std::vector<float>& logits, const std::vector<float>& bias,
                             const GroupedRouterOptions& o) {
    // With topK covering all experts, masked weights and neither renormalizing nor scaling, the
    // reference returns its corrected scores after the group step. A second run that keeps every
    // group returns them untouched, and the experts whose values differ are the dropped ones.
    GroupedRouterOptions all = o;
    all.topK = static_cast<int>(logits.size());
    all.weights = RouterWeights::maskedCorrected;
    all.renormalize = false;
    all.alwaysScale = false;
    GroupedRouterOptions none = all;
    none.keptGroups = none.groups;
    const auto masked = expectedToken(logits, bias, all);
    const auto plain = expectedToken(logits, bias, none);
    std::set<int> out;
    for (const auto& [e, w] : masked) {
        // Exact comparison works because both runs do the same arithmetic, so kept experts agree
        // to the last bit. A dropped expert whose corrected score was already exactly 0 would be
        // missed; the count check in the calling test would show that.
        if (w != plain.at(e)) out.insert(e);
    }
    return out;
}

TEST(GroupedRouter, VariationTableAgainstTheStepsOnCraftedScores) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const GroupedRouterOptions& o = row.options;
        const Table logits = crafted(o.experts);
        std::vector<float> bias(static_cast<size_t>(o.experts), row.bias);
        // Scores differ by less than 1, so a lead of 5 carries the expert's group through the
        // group step and the expert itself into any choice, for both tokens.
        if (row.boostedExpert >= 0) bias[static_cast<size_t>(row.boostedExpert)] += 5.0f;
        const Choice got = chosen(routeGrouped(toArray(logits), Array(bias, {o.experts}, tensor::float32), o));
        Choice expected;
        for (const auto& token : logits) expected.push_back(expectedToken(token, bias, o));
        expectChoice(got, expected, row.name);
        for (size_t t = 0; t < got.size(); ++t) {
            if (row.boostedExpert >= 0) {
                EXPECT_TRUE(got[t].contains(row.boostedExpert)) << "token " << t;
            }
            if (row.weightSum) {
                float total = 0;
                for (const auto& [e, w] : got[t]) {
                    EXPECT_TRUE(std::isfinite(w)) << "token " << t;
                    total += w;
                }
                EXPECT_NEAR(total, *row.weightSum, 1e-5f) << "token " << t;
            }
            if (row.expertsFromDroppedGroups) {
                const auto dropped = droppedExperts(logits[t], bias, o);
                // Checks the reference before relying on it: 16 experts in 8 groups keeping 7 must
                // give 1 * 2 = 2 dropped experts.
                EXPECT_EQ(static_cast<int>(dropped.size()), (o.groups - o.keptGroups) * (o.experts / o.groups))
                    << "token " << t;
                int fromDropped = 0;
                for (const auto& [e, w] : got[t]) {
                    if (!dropped.contains(e)) continue;
                    ++fromDropped;
                    if (o.weights == RouterWeights::maskedCorrected) {
                        // An exact 0 is expected, since dividing or scaling a zero weight leaves
                        // it at zero.
                        EXPECT_EQ(w, 0.0f) << "expert " << e;
                    }
                }
                EXPECT_EQ(fromDropped, *row.expertsFromDroppedGroups) << "token " << t;
            }
        }
    }
}

TEST(GroupedRouter, HandComputedWeightsOfTheSingleExpertCases) {
    // One token; expert 2 has the largest sigmoid + bias. Weights: DeepSeek-V3 its corrected score
    // unscaled; GLM-4-MoE its plain sigmoid times the scaling.
    const std::vector<float> logits = {0.1f, -0.4f, 1.2f, 0.3f};
    const std::vector<float> bias = {0.0f, 0.5f, 0.25f, -0.1f};
    const Array l(logits, {1, 4}, tensor::float32);
    const Array b(bias, {4}, tensor::float32);
    // The sigmoid of 1.2 is about 0.7685, or 1.0185 with the bias; expert 1 comes second with
    // 0.4013 + 0.5 = 0.9013. With a scaling of 3 the expected weights are therefore 1.0185 for
    // both DeepSeek-V3 cases, 2.3056 for GLM-4-MoE and 3.0556 for Bailing-MoE.
    const float s2 = 1.0f / (1.0f + std::exp(-1.2f));
    expectChoice(chosen(routeGrouped(l, b, deepseekV3RouterOptions(settings(4, {}, {}, {}, true, 3.0f)))),
                 {{{2, s2 + 0.25f}}}, "deepseek_v3 k absent");
    expectChoice(chosen(routeGrouped(l, b, deepseekV3RouterOptions(settings(4, 1, {}, {}, true, 3.0f)))),
                 {{{2, s2 + 0.25f}}}, "deepseek_v3 k 1");
    expectChoice(chosen(routeGrouped(l, b, glm4MoERouterOptions(settings(4, 1, {}, {}, true, 3.0f)))),
                 {{{2, s2 * 3.0f}}}, "glm4_moe k 1");
    expectChoice(chosen(routeGrouped(l, b, bailingMoERouterOptions(settings(4, 1, {}, {}, true, 3.0f)))),
                 {{{2, (s2 + 0.25f) * 3.0f}}}, "bailing_moe k 1");
}

TEST(GroupedRouter, ElementTypesOfLogitsAndWeights) {
    // The three type checks share these bfloat16 logits and a float32 bias, so a difference in the
    // weights' type can come only from the options.
    const Array logits = toArray(crafted(8)).astype(tensor::bfloat16);
    const Array bias = tensor::zeros({8}, tensor::float32);
    // Bailing casts its weights back to the logits' type; the routers on float32 logits keep float32.
    EXPECT_EQ(routeGrouped(logits, bias, bailingMoERouterOptions(settings(8, 2, 4, 2, true, 1.0f))).weights.dtype(),
              tensor::bfloat16);
    EXPECT_EQ(routeGrouped(logits, bias, glm4MoERouterOptions(settings(8, 2, 4, 2, true, 1.0f))).weights.dtype(),
              tensor::float32);
    EXPECT_EQ(routeGrouped(logits, bias, mimoV2FlashRouterOptions(settings(8, 2, 4, 2, true, 1.0f))).weights.dtype(),
              tensor::float32);
    // Leading axes beyond [B, L] are accepted.
    const Routing r = routeGrouped(tensor::reshape(toArray(crafted(8)), {1, 2, 8}), bias,
                                   deepseekV3RouterOptions(settings(8, 2, 4, 2, true, 1.0f)));
    EXPECT_EQ(r.indices.shape(), (tensor::Shape{1, 2, 2}));
}

TEST(GroupedRouter, ExpertBlockPointsOfEachFamilyMember) {
    const auto s = settings(8, 2, 4, 2, true, 1.0f);
    // The outer values tell the two activations apart. SiLU leaves 250 practically unchanged, so
    // the clipped form must stop at 100 while the plain one returns 250. At -300 SiLU is
    // practically 0, so the lower bound does not show.
    const Array z(std::vector<float>{-300.0f, -1.0f, 0.5f, 250.0f}, {4}, tensor::float32);
    const auto clipped = groupedExpertActivation(z, deepseekV3RouterOptions(s).activation).toVector<float>();
    const auto plain = groupedExpertActivation(z, glm4MoERouterOptions(s).activation).toVector<float>();
    EXPECT_NEAR(clipped[0], 0.0f, 1e-6f);
    EXPECT_EQ(clipped[3], 100.0f);
    EXPECT_EQ(plain[3], 250.0f);
    // SiLU is x times sigmoid(x), so at -1 it gives -1 / (1 + e), about -0.2689.
    EXPECT_NEAR(plain[1], -1.0f / (1.0f + std::exp(1.0f)), 1e-6f);

    // Expert outputs in bfloat16 are mixed with float32 weights, so the type of the result shows
    // whether a family keeps the wider type or returns to that of the expert outputs.
    const Array y = tensor::ones({2, 2, 4}, tensor::bfloat16);
    const Array w = tensor::ones({2, 2}, tensor::float32);
    EXPECT_EQ(mixGroupedExperts(y, w, deepseekV3RouterOptions(s)).dtype(), tensor::float32);
    for (const auto& o :
         {glm4MoELiteRouterOptions(s), glm4MoERouterOptions(s), afmoeRouterOptions(s), mimoV2FlashRouterOptions(s)}) {
        EXPECT_EQ(mixGroupedExperts(y, w, o).dtype(), tensor::bfloat16);
    }

    // Shared experts: DeepSeek-V3 and MiMo-V2-Flash whenever the count is given (0 included), the others
    // only from 1 on; an absent count never builds them.
    for (const auto& o : {deepseekV3RouterOptions(s), mimoV2FlashRouterOptions(s)}) {
        EXPECT_TRUE(hasSharedExperts(0, o));
        EXPECT_FALSE(hasSharedExperts(std::nullopt, o));
    }
    for (const auto& o :
         {glm4MoELiteRouterOptions(s), glm4MoERouterOptions(s), bailingMoERouterOptions(s), afmoeRouterOptions(s)}) {
        EXPECT_FALSE(hasSharedExperts(0, o));
        EXPECT_TRUE(hasSharedExperts(2, o));
        EXPECT_FALSE(hasSharedExperts(std::nullopt, o));
    }
}

TEST(GroupedRouter, LimitsAreRefusedNamingTheKey) {
    // The limits are checked on options built from the settings, while the JSON only supplies the
    // decoder. The two are not linked, so a change to one has to be repeated in the other.
    struct Case {
        std::string json;
        GroupedRouterSettings settings;
        std::string key;  // empty: accepted
    };
    // All cases have 8 experts. Zero groups, 3 groups that do not divide 8, 5 kept groups out of 4
    // and 9 chosen experts out of 8 are refused. So are 8 groups, which leave one expert each
    // where the group score needs two.
    const std::vector<Case> cases = {
        {R"({"n_group": 0})", settings(8, 2, 0, 1, true, 1.0f), "n_group"},
        {R"({"n_group": 3})", settings(8, 2, 3, 1, true, 1.0f), "n_group"},
        {R"({"topk_group": 5})", settings(8, 2, 4, 5, true, 1.0f), "topk_group"},
        {R"({"num_experts_per_tok": 9})", settings(8, 9, 4, 2, true, 1.0f), "num_experts_per_tok"},
        {R"({"n_group": 8})", settings(8, 2, 8, 4, true, 1.0f), "n_group"},
        {R"({"n_group": 4, "topk_group": 4})", settings(8, 2, 4, 4, true, 1.0f), ""},
        {R"({})", settings(8, {}, {}, {}, true, 1.0f), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        const loading::Json json = loading::parseConfigurationJSON(c.json, "config.json");
        const loading::Decoder decoder(json);
        const GroupedRouterOptions o = deepseekV3RouterOptions(c.settings);
        if (c.key.empty()) {
            EXPECT_NO_THROW(requireGroupedRouterLimits(decoder, o));
            continue;
        }
        try {
            requireGroupedRouterLimits(decoder, o);
            ADD_FAILURE() << "accepted";
        } catch (const loading::DecodingError& e) {
            EXPECT_EQ(e.kind(), loading::DecodingError::Kind::dataCorrupted);
            EXPECT_NE(e.description().find(c.key), std::string::npos) << e.description();
            ASSERT_FALSE(e.codingPath().empty());
            // The path has to end in the offending key, not merely mention it in the text, so that
            // a caller can locate the value in the configuration.
            EXPECT_EQ(e.codingPath().back(), c.key);
        }
    }
    // A G = 1 router that skips grouping accepts a single expert; DeepSeek-V3's always-run grouping does not.
    const loading::Json json = loading::parseConfigurationJSON("{}", "config.json");
    EXPECT_NO_THROW(
        requireGroupedRouterLimits(loading::Decoder(json), glm4MoERouterOptions(settings(1, 1, {}, {}, true, 1.0f))));
    EXPECT_THROW(
        requireGroupedRouterLimits(loading::Decoder(json), deepseekV3RouterOptions(settings(1, 1, {}, {}, true, 1.0f))),
        loading::DecodingError);
}

TEST(GroupedMoE, CheckpointKeysAndTheWeightedSumOfTheChosenExperts) {
    const int h = 8, f = 6, experts = 8;
    tensor::random::State seed(7);
    // The block receives this same object, so calling it directly below gives exactly the shared
    // part of the block's output, whatever weights it was created with. Its hidden width of 2 * f
    // corresponds to two shared experts of width f.
    auto shared = std::make_shared<GatedMLP>(h, 2 * f);
    for (const bool clipped : {true, false}) {
        SCOPED_TRACE(clipped ? "deepseek_v3" : "glm4_moe");
        const auto s = settings(experts, 2, 4, 2, true, 1.5f);
        const GroupedRouterOptions o = clipped ? deepseekV3RouterOptions(s) : glm4MoERouterOptions(s);
        GroupedMoE block(h, f, o, shared);
        const auto keys = block.flattened();
        for (const char* key :
             {"gate.weight", "gate.e_score_correction_bias", "switch_mlp.gate_proj.weight", "switch_mlp.up_proj.weight",
              "switch_mlp.down_proj.weight", "shared_experts.gate_proj.weight"}) {
            EXPECT_TRUE(keys.contains(key)) << key;
        }
        EXPECT_EQ(keys.at("gate.weight").shape(), (tensor::Shape{experts, h}));
        // Large expert weights drive the gate products far past the clipping bounds.
        block.gate->weight = tensor::random::normal({experts, h}, tensor::float32, 0.0, 1.0, &seed);
        block.switchMLP->gateProj->weight = tensor::random::normal({experts, f, h}, tensor::float32, 0.0, 30.0, &seed);
        block.switchMLP->upProj->weight = tensor::random::normal({experts, f, h}, tensor::float32, 0.0, 1.0, &seed);
        block.switchMLP->downProj->weight = tensor::random::normal({experts, h, f}, tensor::float32, 0.0, 1.0, &seed);
        const Array x = tensor::random::normal({1, 3, h}, tensor::float32, 0.0, 1.0, &seed);

        // The routing is taken from the block's own gate, so a wrong choice would not show here;
        // the GroupedRouter tests cover that. This part checks what is done with the chosen
        // experts.
        const Routing r = (*block.gate)(x);
        const auto indices = r.indices.astype(tensor::int32).toVector<int32_t>();
        const auto weights = r.weights.toVector<float>();
        Array expected = (*shared)(x);
        std::vector<Array> rows;
        for (int t = 0; t < 3; ++t) {
            const Array token = tensor::slice(x, {0, t, 0}, {1, t + 1, h});
            Array sum = tensor::zeros({1, 1, h}, tensor::float32);
            for (int j = 0; j < 2; ++j) {
                const int e = indices[static_cast<size_t>(t * 2 + j)];
                // The stacked weights have the shape [experts, out, in]. This cuts out the matrix
                // of expert e, and the callers transpose it because the token is a row vector
                // multiplied from the left.
                auto matrix = [&](const Array& w, int rowsOut, int cols) {
                    return tensor::reshape(tensor::slice(w, {e, 0, 0}, {e + 1, rowsOut, cols}), {rowsOut, cols});
                };
                const Array g =
                    tensor::matmul(token, tensor::transpose(matrix(block.switchMLP->gateProj->weight, f, h)));
                const Array u = tensor::matmul(token, tensor::transpose(matrix(block.switchMLP->upProj->weight, f, h)));
                Array a = tensor::silu(g);
                // Clipping applies to the activated gate, before it is multiplied by the up
                // projection. Clipping the product instead would give a different result.
                if (clipped) a = tensor::clip(a, Array(-100.0f), Array(100.0f));
                const Array out =
                    tensor::matmul(a * u, tensor::transpose(matrix(block.switchMLP->downProj->weight, h, f)));
                // Routing results are flat with k = 2, so slot j of token t sits at t * 2 + j:
                // token 1 uses entries 2 and 3.
                sum = sum + out * Array(weights[static_cast<size_t>(t * 2 + j)]);
            }
            rows.push_back(sum);
        }
        // Joining the three [1, 1, h] sums along axis 1 restores the [1, 3, h] shape of the input.
        // The shared experts' output is added once per token, without a router weight.
        expected = expected + tensor::concatenate(rows, 1);
        const Array got = block(x);
        const auto a = got.toVector<float>();
        const auto b = expected.toVector<float>();
        ASSERT_EQ(a.size(), b.size());
        // The tolerance grows with the value, because gate weights with a deviation of 30 make
        // large outputs, for which a fixed bound of 1e-3 would be too tight in float32.
        for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], 1e-3f * (1.0f + std::abs(b[i]))) << i;
    }
    // Without shared experts the block has no such keys.
    GroupedMoE plain(h, f, deepseekV3RouterOptions(settings(experts, 2, 4, 2, true, 1.0f)));
    for (const auto& [key, value] : plain.flattened()) EXPECT_EQ(key.find("shared_experts"), std::string::npos) << key;
}

// ---- DeepSeek-V3 ----

using testing::Json;

// Later shape checks follow from these numbers. Each of the 4 heads has 48 + 16 = 64 key
// dimensions and 32 value dimensions, layer 0 is dense while layers 1 and 2 have experts, and the
// 8 experts form 4 groups of 2.
Json deepseekV3Config() {
    return Json{{"vocab_size", 128},
                {"hidden_size", 64},
                {"intermediate_size", 96},
                {"moe_intermediate_size", 32},
                {"num_hidden_layers", 3},
                {"num_attention_heads", 4},
                {"num_key_value_heads", 4},
                {"n_shared_experts", 1},
                {"n_routed_experts", 8},
                {"routed_scaling_factor", 2.5},
                {"kv_lora_rank", 32},
                {"q_lora_rank", 64},
                {"qk_rope_head_dim", 16},
                {"v_head_dim", 32},
                {"qk_nope_head_dim", 48},
                {"norm_topk_prob", true},
                {"n_group", 4},
                {"topk_group", 2},
                {"num_experts_per_tok", 2},
                {"moe_layer_freq", 1},
                {"first_k_dense_replace", 1},
                {"max_position_embeddings", 4096},
                {"rms_norm_eps", 1e-6},
                {"rope_theta", 10000.0},
                {"attention_bias", false}};
}

DeepseekV3Configuration decodeV3(const Json& j) { return loading::decodeDocument<DeepseekV3Configuration>(j); }

testing::LatentSizes v3Sizes(const DeepseekV3Configuration& c) {
    return {.hidden = c.hiddenSize,
            .heads = c.attentionHeads,
            .qRank = c.qLoraRank,
            .kvRank = c.kvLoraRank,
            .rope = c.qkRopeHeadDim,
            .nope = c.qkNopeHeadDim,
            .value = c.vHeadDim,
            .bias = c.attentionBias};
}

// With stacked set, the fixture holds each expert weight already joined into one switch_mlp array;
// otherwise the experts are separate and must be stacked while loading.
testing::ModelFixture v3Fixture(const Json& j, bool stacked = false) {
    const auto c = decodeV3(j);
    return testing::latentMoEFixture(j, c, v3Sizes(c), stacked);
}

// Token ids must stay below the vocabulary size of 128; the second prompt uses the highest one,
// 127. Both have seven tokens.
const std::vector<int32_t> kPrompt = {5, 9, 100, 3, 42, 7, 64};
const std::vector<int32_t> kOther = {1, 2, 3, 4, 5, 6, 127};

TEST(DeepseekV3Configuration, KeysLayerRuleAndRefusals) {
    for (const char* key : {"vocab_size", "q_lora_rank", "kv_lora_rank", "moe_layer_freq", "first_k_dense_replace",
                            "attention_bias", "routed_scaling_factor", "rope_theta"}) {
        Json j = deepseekV3Config();
        j.erase(key);
        EXPECT_TRUE(testing::failsWithMissingKey<DeepseekV3Configuration>(j, key)) << key;
    }
    // A null rank is tested apart from a missing one, since a decoder can treat the two
    // differently; both must fail here.
    Json nullRank = deepseekV3Config();
    nullRank["q_lora_rank"] = nullptr;
    EXPECT_TRUE(testing::decodingFailure<DeepseekV3Configuration>(nullRank));
    Json minimal = deepseekV3Config();
    for (const char* key : {"n_shared_experts", "n_group", "topk_group", "num_experts_per_tok"}) minimal.erase(key);
    const auto c = decodeV3(minimal);
    EXPECT_FALSE(c.nSharedExperts || c.nGroup || c.topkGroup || c.numExpertsPerTok || c.ropeScaling);
    const auto full = decodeV3(deepseekV3Config());
    EXPECT_EQ(decodeV3(full.toJson()).toJson(), full.toJson());
    // The base document has 25 keys and no rope_scaling, so a written entry for an absent option,
    // or a lost key, would change this count. It has to follow any key added to deepseekV3Config.
    EXPECT_EQ(full.toJson().size(), 25u);

    struct Rule {
        Json changes;
        int layers;
        std::vector<int> moe;
    };
    const std::vector<Rule> rules = {
        {{{"first_k_dense_replace", 3}, {"moe_layer_freq", 1}}, 61, {}},  // 3 … 60
        {{{"first_k_dense_replace", 1}, {"moe_layer_freq", 2}}, 8, {2, 4, 6}},
        {{{"first_k_dense_replace", 0}, {"n_routed_experts", nullptr}}, 4, {}},
    };
    for (const Rule& r : rules) {
        Json j = deepseekV3Config();
        j["num_hidden_layers"] = r.layers;
        for (const auto& [key, value] : r.changes.items()) {
            // A null in the table means that the key is removed, not set to null, so this rule
            // tests a configuration without any n_routed_experts.
            if (value.is_null()) {
                j.erase(key);
            } else {
                j[key] = value;
            }
        }
        const auto rc = decodeV3(j);
        std::vector<int> moe;
        for (int i = 0; i < r.layers; ++i) {
            if (rc.isMoELayer(i)) moe.push_back(i);
        }
        std::vector<int> expected = r.moe;
        if (r.layers == 61) {
            for (int i = 3; i < 61; ++i) expected.push_back(i);
        }
        EXPECT_EQ(moe, expected) << j.dump();
    }

    // Each entry changes one key of the valid base configuration, so the refusal can be put down
    // to that key. With 8 experts in 4 groups, 3 does not divide 8, 5 exceeds the groups and 9
    // exceeds the experts; 15 is odd, while rotary embedding works on pairs of dimensions.
    const std::vector<std::pair<std::string, Json>> refused = {
        {"moe_layer_freq", 0},    {"n_group", 3},      {"topk_group", 5}, {"num_experts_per_tok", 9},
        {"qk_rope_head_dim", 15}, {"kv_lora_rank", 0}, {"n_group", 0},
    };
    for (const auto& [key, value] : refused) {
        Json j = deepseekV3Config();
        j[key] = value;
        auto failure = testing::decodingFailure<DeepseekV3Configuration>(j);
        ASSERT_TRUE(failure) << key << " " << value.dump();
        EXPECT_NE(std::string(failure->what()).find(key), std::string::npos) << failure->what();
    }
    // Without experts the router values play no part.
    Json dense = deepseekV3Config();
    // The two values set next are refused in the list above, so accepting them here shows that the
    // checks depend on the presence of experts.
    dense.erase("n_routed_experts");
    dense["n_group"] = 3;
    dense["moe_layer_freq"] = 0;
    EXPECT_FALSE(testing::decodingFailure<DeepseekV3Configuration>(dense));
}

TEST(DeepseekV3Model, AttentionScaleIsCorrectedOnlyForANumericMscaleWithAFactorAboveOne) {
    const float plain = 1.0f / std::sqrt(192.0f);
    // The corrected value is the plain scale times the square of YaRN's magnitude factor: 0.1 * ln
    // 40 + 1 = 1.36889, squared 1.87385, times 0.0721688 gives 0.1352338. A missing or zero
    // mscale_all_dim, a string or a factor of 1 leaves the plain scale, and the type key is not
    // needed for the correction.
    const std::vector<std::pair<Json, float>> cases = {
        {nullptr, plain},
        {Json::object(), plain},
        {{{"type", "yarn"}, {"factor", 40}}, plain},
        {{{"type", "yarn"}, {"factor", 40}, {"mscale_all_dim", 0}}, plain},
        {{{"type", "yarn"}, {"factor", 40}, {"mscale_all_dim", "1"}}, plain},
        {{{"type", "yarn"}, {"factor", 1}, {"mscale_all_dim", 1}}, plain},
        {{{"type", "yarn"}, {"factor", 40}, {"mscale_all_dim", 1}}, 0.1352338f},
        {{{"factor", 40}, {"mscale_all_dim", 1.0}}, 0.1352338f},
    };
    for (const auto& [scaling, scale] : cases) {
        std::optional<RopeScalingMap> map;
        if (!scaling.is_null()) map = loading::decodeDocument<RopeScalingMap>(scaling);
        EXPECT_NEAR(latentAttentionScale(192, map), scale, 1e-6f) << scaling.dump();
    }
    // The layer takes it, with a traditional rotary layer of the rope width.
    Json j = deepseekV3Config();
    j["rope_scaling"] = {{"type", "yarn"}, {"factor", 40}, {"mscale_all_dim", 1}};
    DeepseekV3Model model(decodeV3(j));
    const auto& layer = static_cast<const LatentDecoderLayer&>(*model.model()->layers[0]);
    // The width of 64 is the whole query and key size of a head, 48 + 16, while the rotary layer
    // checked below covers only the 16 rope dimensions.
    EXPECT_NEAR(layer.attention->shape.scale, latentAttentionScale(64, decodeV3(j).ropeScaling), 1e-7f);
    auto rope = std::dynamic_pointer_cast<runtime::YarnRoPE>(layer.attention->rope);
    ASSERT_TRUE(rope);
    EXPECT_TRUE(rope->traditional);
    EXPECT_EQ(rope->dimensions, 16);
}

TEST(DeepseekV3Model, SanitizeDequantizesStacksAndDropsTheExtraLayer) {
    Json j = deepseekV3Config();
    // With 62 layers, index 61 is within the configured range, and its keys are still expected to
    // go, together with the key of layer 610, which starts with the same text. Layer 60 must stay.
    j["num_hidden_layers"] = 62;
    j["n_routed_experts"] = 4;
    // Four experts in the base configuration's four groups would leave one per group, which the
    // decoder refuses, so the group count is lowered to 2.
    j["n_group"] = 2;
    DeepseekV3Model model(decodeV3(j));
    runtime::WeightMap w;
    w.emplace("model.layers.61.mlp.gate.weight", tensor::zeros({2}));
    w.emplace("model.layers.610.x", tensor::zeros({2}));
    w.emplace("model.layers.60.x", tensor::zeros({2}));
    w.emplace("model.layers.0.self_attn.rotary_emb.inv_freq", tensor::zeros({2}));
    // 300 × 200 in a 3 × 2 grid of 128-blocks.
    w.emplace("model.layers.0.self_attn.o_proj.weight", tensor::ones({300, 200}));
    w.emplace("model.layers.0.self_attn.o_proj.weight_scale_inv",
              Array(std::vector<float>{1, 2, 3, 4, 5, 6}, {3, 2}, tensor::float32));
    // A scale without its weight must not produce a weight entry, which the check for lost.weight
    // below confirms.
    w.emplace("model.layers.0.self_attn.lost.weight_scale_inv", tensor::ones({1, 1}));
    // Every expert's arrays are filled with its own number, so the stacked result shows whether
    // the experts kept their order: index 3 must hold 3.
    for (int e = 0; e < 4; ++e) {
        const std::string stem = "model.layers.5.mlp.experts." + std::to_string(e) + ".up_proj.";
        w.emplace(stem + "weight", tensor::full({3, 2}, static_cast<float>(e)));
        w.emplace(stem + "scales", tensor::full({3, 1}, static_cast<float>(e)));
        w.emplace(stem + "biases", tensor::full({3, 1}, static_cast<float>(e)));
    }
    const auto out = model.sanitize(std::move(w));
    for (const char* gone :
         {"model.layers.61.mlp.gate.weight", "model.layers.610.x", "model.layers.0.self_attn.rotary_emb.inv_freq",
          "model.layers.0.self_attn.o_proj.weight_scale_inv", "model.layers.0.self_attn.lost.weight",
          "model.layers.5.mlp.experts.0.up_proj.weight"}) {
        EXPECT_FALSE(out.contains(gone)) << gone;
    }
    EXPECT_TRUE(out.contains("model.layers.60.x"));
    const Array o = out.at("model.layers.0.self_attn.o_proj.weight");
    ASSERT_EQ(o.shape(), (tensor::Shape{300, 200}));
    const auto v = o.toVector<float>();
    EXPECT_EQ(v[0], 1.0f);                // block (0, 0)
    // Row 127 and column 128 fall on either side of a block border: 127 / 128 = 0 and 128 / 128 =
    // 1, so the second scale applies. For the last element, 299 / 128 = 2 and 199 / 128 = 1 select
    // scale number 2 * 2 + 1 counted from 0, which is 6.
    EXPECT_EQ(v[127 * 200 + 128], 2.0f);  // block (0, 1)
    EXPECT_EQ(v[299 * 200 + 199], 6.0f);  // the last, partial block (2, 1)
    EXPECT_EQ(v[256 * 200 + 127], 5.0f);  // block (2, 0)
    for (const char* suffix : {"weight", "scales", "biases"}) {
        const Array stacked = out.at(std::string("model.layers.5.mlp.switch_mlp.up_proj.") + suffix);
        EXPECT_EQ(stacked.shape(0), 4);
        EXPECT_EQ(tensor::slice(stacked, {3, 0, 0}, {4, 1, 1}).item<float>(), 3.0f) << suffix;
    }
}

TEST(DeepseekV3Model, LoadsRawAndStackedCheckpointsAndStaysConsistent) {
    Json j = deepseekV3Config();
    j["rope_scaling"] = {{"type", "yarn"},
                         {"factor", 4.0},
                         {"original_max_position_embeddings", 1024},
                         {"mscale", 1.0},
                         {"mscale_all_dim", 1.0}};
    auto model = testing::fixtureModel<DeepseekV3Configuration, DeepseekV3Model>(v3Fixture(j));
    const auto params = model->flattened();
    EXPECT_TRUE(params.contains("model.layers.0.mlp.gate_proj.weight"));
    // The stacked gate weights are 8 experts by an expert width of 32 by a hidden size of 64. The
    // single shared expert has the same width of 32.
    EXPECT_EQ(params.at("model.layers.1.mlp.switch_mlp.gate_proj.weight").shape(), (tensor::Shape{8, 32, 64}));
    EXPECT_EQ(params.at("model.layers.1.mlp.shared_experts.up_proj.weight").shape(), (tensor::Shape{32, 64}));
    // The latent vector of 32 is expanded for all 4 heads to the 48 key dimensions without
    // rotation plus 32 value dimensions, hence 4 * 80.
    EXPECT_EQ(params.at("model.layers.2.self_attn.kv_b_proj.weight").shape(), (tensor::Shape{4 * 80, 32}));
    // The quantized part of the consistency checks is turned off because this model refuses such a
    // cache, as the last test shows.
    testing::expectConsistent(*model, kPrompt, kOther, {.quantizedCache = false});

    auto stacked = testing::fixtureModel<DeepseekV3Configuration, DeepseekV3Model>(v3Fixture(j, true));
    EXPECT_TRUE(stacked->flattened().contains("model.layers.2.mlp.switch_mlp.up_proj.weight"));

    // One more token grows every cache by one position of n full heads (keys p + r, values v wide).
    runtime::KVCacheList cache = model->newCache(std::nullopt);
    (*model)(testing::tokenRow(kPrompt), cache);
    (*model)(testing::tokenRow({11}), cache);
    ASSERT_EQ(cache.size(), 3u);
    for (const auto& c : cache) {
        // Seven prompt tokens plus one make eight positions, in the caches of the dense and the
        // expert layers alike.
        EXPECT_EQ(c->offset(), 8);
        const auto state = c->state();
        EXPECT_EQ(state[0].shape(), (tensor::Shape{1, 4, 8, 64}));
        EXPECT_EQ(state[1].shape(), (tensor::Shape{1, 4, 8, 32}));
    }
}

TEST(DeepseekV3Model, FourBitWeightsAndEightBitFloatBlocks) {
    Json j = deepseekV3Config();
    // Two layers are enough to keep one of each kind: layer 0 is dense and layer 1 has experts.
    j["num_hidden_layers"] = 2;
    testing::expectFourBitCloseToFloat<DeepseekV3Configuration, DeepseekV3Model>(v3Fixture(j),
                                                                                 {.quantizedCache = false});

    // An 8-bit float o_proj (0x38 = 1.0, 0x40 = 2.0) with its block scale loads as weight × scale.
    auto f = v3Fixture(j);
    const std::string key = "model.layers.1.self_attn.o_proj.weight";
    // The fixture already holds a weight under this key, so it is removed first; otherwise the
    // file would contain the key twice.
    std::erase_if(f.weights.entries, [&](const auto& e) { return e.key == key; });
    // The weight has 64 rows for the hidden size and 4 * 32 = 128 columns for the values of all
    // heads, at one byte per element. Only the second element differs, so a swapped or shifted
    // layout would show.
    std::string bytes(64 * 128, '\x38');
    bytes[1] = '\x40';
    f.weights.raw(key, "F8_E4M3", {64, 128}, bytes);
    const float half = 0.5f;
    std::string scale(sizeof(float), '\0');
    std::memcpy(scale.data(), &half, sizeof(float));
    // A 64 × 128 weight fits into a single 128-block, so one scale is enough. The elements 1.0 and
    // 2.0 then load as 0.5 and 1.0.
    f.weights.raw("model.layers.1.self_attn.o_proj.weight_scale_inv", "F32", {1, 1}, scale);
    auto model = testing::fixtureModel<DeepseekV3Configuration, DeepseekV3Model>(f);
    const auto w = model->flattened().at(key).astype(tensor::float32).toVector<float>();
    EXPECT_EQ(w[0], 0.5f);
    EXPECT_EQ(w[1], 1.0f);
    EXPECT_FALSE(model->flattened().contains("model.layers.1.self_attn.o_proj.weight_scale_inv"));
}

TEST(DeepseekV3Model, QuantizedCacheIsRefusedAndTheModelGoesOn) {
    Json j = deepseekV3Config();
    j["num_hidden_layers"] = 2;
    auto model = testing::fixtureModel<DeepseekV3Configuration, DeepseekV3Model>(v3Fixture(j));
    runtime::KVCacheList cache = model->newCache(std::nullopt);
    (*model)(testing::tokenRow({1, 2, 3}), cache);
    // The cache is filled with three tokens first, so that there are stored keys and values to
    // convert when quantization is asked for.
    runtime::maybeQuantizeKVCache(cache, 8, 32, 0);
    try {
        (*model)(testing::tokenRow({4}), cache);
        ADD_FAILURE() << "ran on a quantized cache";
    } catch (const Error& e) {
        EXPECT_EQ(e.errorKind(), ErrorKind::invalidInput);
        // The whole message is compared, so rewording it in the model means changing this line as
        // well.
        EXPECT_EQ(std::string(e.what()), "deepseek_v3 does not support a quantized key/value cache");
    }
    // This call passes an empty cache list and so does not depend on the quantized one. It shows
    // that the refusal leaves the model usable: one row, two tokens and a score for each of the
    // 128 vocabulary entries.
    EXPECT_EQ((*model)(testing::tokenRow({4, 5}), {}).shape(), (tensor::Shape{1, 2, 128}));
}

}  // namespace
}  // namespace brevon::architectures
