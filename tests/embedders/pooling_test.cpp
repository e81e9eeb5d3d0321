/*
 * Checks how per-token hidden states are reduced to one vector per input, and how the strategy is
 * picked from a pooling config. Most cases use one tiny input of three tokens whose results can be
 * worked out by hand, varying the mask and strategy. The later tests cover the optional steps
 * after pooling, namely layer norm, shortening and L2 normalising, whose order affects the result,
 * and the inputs that are refused.
 */
#include "embedders/pooling.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

#include "embedders/embedding_model.h"
#include "model-loading/decoding.h"
#include "support/error.h"
#include "tensor/ops.h"

namespace brevon::embedders {
namespace {

using Strategy = Pooling::Strategy;
using tensor::Array;

PoolingConfiguration decodePooling(const std::string& text) {
    return loading::decodeDocument<PoolingConfiguration>(loading::parseConfigurationJSON(text, "pooling"));
}

// One input of three tokens with two features: [1, 2], [3, -4], [5, -6].
EmbeddingModelOutput threeTokens() { return {Array(std::vector<float>{1, 2, 3, -4, 5, -6}, {1, 3, 2}), std::nullopt}; }

// Flattens to a plain float vector, losing the shape, so tests that care about the shape compare
// it separately.
std::vector<float> values(const Array& a) { return a.astype(tensor::float32).toVector<float>(); }

// When several flags are true, the first in the order cls, mean, max, last token wins, as the
// pairs below show. A null flag counts as not set, and with no flag set the strategy falls back to
// `first`. Comments and trailing commas in the file are accepted.
TEST(PoolingConfiguration, StrategyFollowsTheFlagsInOrder) {
    const struct {
        const char* file;
        Strategy strategy;
    } cases[] = {
        {R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": true, "pooling_mode_mean_tokens": true})",
         Strategy::cls},
        {R"({"word_embedding_dimension": 8, "pooling_mode_mean_tokens": true, "pooling_mode_max_tokens": true})",
         Strategy::mean},
        {R"({"word_embedding_dimension": 8, "pooling_mode_max_tokens": true, "pooling_mode_lasttoken": true})",
         Strategy::max},
        {R"({"word_embedding_dimension": 8, "pooling_mode_lasttoken": true})", Strategy::last},
        {R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": false, "pooling_mode_mean_tokens": null})",
         Strategy::first},
        {R"({"word_embedding_dimension": 8, /* JSON5 */ "pooling_mode_mean_tokens": true,})", Strategy::mean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Pooling pooling(decodePooling(c.file));
        EXPECT_EQ(pooling.strategy(), c.strategy);
        EXPECT_EQ(pooling.dimension(), std::optional<int>(8));
    }
    // The dimension is the one required key, and a flag must be a real boolean, so 1 is refused.
    EXPECT_THROW(decodePooling(R"({"pooling_mode_cls_token": true})"), loading::DecodingError);
    EXPECT_THROW(decodePooling(R"({"word_embedding_dimension": 8, "pooling_mode_cls_token": 1})"),
                 loading::DecodingError);
    // All five members are written back even though the input named only the dimension.
    const auto json = decodePooling(R"({"word_embedding_dimension": 4})").toJson();
    EXPECT_EQ(json.size(), 5u);
}

// With mask 1 1 0 the mean divides by the two real tokens: (1 + 3) / 2 = 2 and (2 − 4) / 2 = −1.
// Without a mask it divides by three, giving 3 and −8/3. An all-zero row has no last token, and
// `last` then yields token 0.
TEST(Pooling, Strategies) {
    const Array mask110(std::vector<float>{1, 1, 0}, {1, 3});
    const struct {
        const char* name;
        Strategy strategy;
        std::optional<Array> mask;
        std::vector<float> expected;
    } cases[] = {
        {"mean over the real tokens", Strategy::mean, mask110, {2, -1}},
        {"mean without a mask", Strategy::mean, std::nullopt, {3, -8.0f / 3}},
        {"first", Strategy::first, mask110, {1, 2}},
        {"last real token", Strategy::last, mask110, {3, -4}},
        {"last without a mask", Strategy::last, std::nullopt, {5, -6}},
        {"last of an empty row", Strategy::last, Array(std::vector<int32_t>{0, 0, 0}, {1, 3}), {1, 2}},
        {"max over the real tokens", Strategy::max, mask110, {3, 2}},
        {"max with padding as zero", Strategy::max, Array(std::vector<float>{0, 1, 1}, {1, 3}), {5, 0}},
        {"max without a mask", Strategy::max, std::nullopt, {5, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Array out = Pooling(c.strategy)(threeTokens(), c.mask);
        EXPECT_EQ(out.shape(), (tensor::Shape{1, 2}));
        const auto got = values(out);
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-6);
    }

    // Index 2 of five tokens with 1 1 1 0 0.
    const Array five(std::vector<float>{0, 1, 2, 3, 4}, {1, 5, 1});
    EXPECT_EQ(values(Pooling(Strategy::last)({five, std::nullopt}, Array(std::vector<float>{1, 1, 1, 0, 0}, {1, 5}))),
              std::vector<float>{2});

    // An all-zero mask row divides zero by zero.
    const Array empty = Pooling(Strategy::mean)(threeTokens(), Array(std::vector<float>{0, 0, 0}, {1, 3}));
    for (float v : values(empty)) EXPECT_FALSE(std::isfinite(v));
}

// `cls` and `none` both return the pooled output when there is one; `first` ignores it and reads
// token 0. Without a pooled output, `cls` falls back to token 0, while `none` hands back the
// hidden states with their token axis intact.
TEST(Pooling, ClsPrefersThePooledOutputAndNonePassesThrough) {
    EmbeddingModelOutput output = threeTokens();
    output.pooledOutput = Array(std::vector<float>{0.5f, -0.5f}, {1, 2});
    EXPECT_EQ(values(Pooling(Strategy::cls)(output)), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(values(Pooling(Strategy::first)(output)), (std::vector<float>{1, 2}));
    EXPECT_EQ(values(Pooling(Strategy::cls)(threeTokens())), (std::vector<float>{1, 2}));
    EXPECT_EQ(values(Pooling(Strategy::none)(output)), (std::vector<float>{0.5f, -0.5f}));
    EXPECT_EQ(Pooling(Strategy::none)(threeTokens()).shape(), (tensor::Shape{1, 3, 2}));
    // Pooled output alone serves cls and none.
    const EmbeddingModelOutput pooledOnly{std::nullopt, output.pooledOutput};
    EXPECT_EQ(values(Pooling(Strategy::cls)(pooledOnly)), (std::vector<float>{0.5f, -0.5f}));
}

TEST(Pooling, LayerNormThenShortenThenNormalize) {
    std::vector<float> features(384);
    // The small slope keeps the repeating −3 to 3 pattern from being identical in every period.
    for (size_t i = 0; i < features.size(); ++i) features[i] = static_cast<float>(i % 7) - 3.0f + 0.01f * i;
    const EmbeddingModelOutput output{Array(features, {1, 1, 384}), std::nullopt};
    const Array shortened = Pooling(Strategy::first, 256)(output, std::nullopt, true);
    ASSERT_EQ(shortened.shape(), (tensor::Shape{1, 256}));
    // The unit length pins the order of steps: normalising all 384 features and then cutting to
    // 256 would leave a length below 1.
    double norm = 0;
    for (float v : values(shortened)) norm += v * v;
    EXPECT_NEAR(std::sqrt(norm), 1.0, 1e-5);
    // Shortening comes before normalising: the kept features are the leading ones, rescaled.
    EXPECT_NEAR(values(shortened)[5] / values(shortened)[1], features[5] / features[1], 1e-4);

    // A zero vector must stay zero when normalised, instead of turning into 0 / 0.
    const EmbeddingModelOutput zeros{tensor::zeros({1, 2, 4}), std::nullopt};
    EXPECT_EQ(values(Pooling(Strategy::first)(zeros, std::nullopt, true)), std::vector<float>(4, 0.0f));
    // Layer norm subtracts the mean, so equal features become 0. Their variance is 0 too, and the
    // result must still be finite.
    const EmbeddingModelOutput constant{tensor::full({1, 1, 4}, Array(2.5f)), std::nullopt};
    for (float v : values(Pooling(Strategy::first)(constant, std::nullopt, false, true))) EXPECT_NEAR(v, 0.0f, 1e-6);
}

// The poolers are built in the table, outside the `try`, so even the negative dimension is refused
// when the pooler is called and not when it is constructed. Only a fragment of each message is
// compared, which leaves the rest of the wording free to change.
TEST(Pooling, RefusesWhatItCannotCompute) {
    const EmbeddingModelOutput nothing{};
    const EmbeddingModelOutput flat{Array(std::vector<float>{1, 2}, {2}), std::nullopt};
    const struct {
        const char* name;
        Pooling pooling;
        EmbeddingModelOutput output;
        const char* mentions;
    } cases[] = {
        {"mean without hidden states", Pooling(Strategy::mean), nothing, "'mean'"},
        {"first without hidden states", Pooling(Strategy::first), nothing, "'first'"},
        {"none without anything", Pooling(Strategy::none), nothing, "'none'"},
        {"one-axis hidden states", Pooling(Strategy::first), flat, "two axes"},
        {"negative dimension", Pooling(Strategy::first, -1), threeTokens(), "-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.pooling(c.output);
            ADD_FAILURE() << "pooled";
        } catch (const brevon::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

// The row [3, 4] has length 5 and becomes [0.6, 0.8]. The zero row is divided by the floor of 1e-6
// and stays zero.
TEST(L2Normalized, FloorsTheNorm) {
    const Array rows(std::vector<float>{3, 4, 0, 0}, {2, 2});
    EXPECT_EQ(values(l2Normalized(rows, -1, 1e-6f)), (std::vector<float>{0.6f, 0.8f, 0, 0}));
}

}  // namespace
}  // namespace brevon::embedders
