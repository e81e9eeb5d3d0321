/*
 * Checks how a scaling configuration is turned into a rotary position layer, and what that layer
 * then computes. Small helpers build configuration values, initializeRope picks the layer, and a
 * dynamic cast confirms the choice before its periods and scale are compared with formulas written
 * out here. The forward passes are compared with tensor::fast::rope on an input scaled by hand.
 * Periods are the inverse of frequencies throughout, so a larger number means a slower rotation.
 */
#include "model-runtime/rope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "tensor/fast.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"
#include "tests/model-runtime/cache/cache_test_util.h"

namespace brevon::runtime {
namespace {

using testing::maxAbsDiff;
using testing::randomNormal;

RopeScalingValue str(std::string s) { return RopeScalingValue{std::move(s), {}, {}, {}, {}}; }
// Fills the float, the one-element list and, for a whole number, the integer too: num(8) can be
// read as 8.0, 8 or {8.0}, while num(0.5) has no integer.
RopeScalingValue num(float f) {
    return RopeScalingValue{
        std::nullopt,
        f,
        static_cast<int64_t>(f) == f ? std::optional<int64_t>(static_cast<int64_t>(f)) : std::nullopt,
        std::vector<float>{f},
        {}};
}
// The integers are also offered as floats, whereas floats() below leaves the integer list empty.
RopeScalingValue ints(std::vector<int64_t> v) {
    std::vector<float> f(v.begin(), v.end());
    return RopeScalingValue{std::nullopt, {}, {}, f, v};
}
RopeScalingValue floats(std::vector<float> v) { return RopeScalingValue{std::nullopt, {}, {}, v, {}}; }

// One period for each pair of features, base^(k / dims) for even k: base 10000 with 4 dims gives 1
// and 100.
std::vector<float> unscaled(float base, int dims) {
    std::vector<float> out;
    for (int k = 0; k < dims; k += 2) out.push_back(std::pow(base, static_cast<float>(k) / dims));
    return out;
}

// The tolerance is relative above 1 and absolute below it: at 1e-5 a period of 1000 may be off by
// 0.01. The size check must come first, since it returns before the loop could read past the end
// of b.
void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NEAR(a[i], b[i], tol * std::max(1.0f, std::fabs(b[i]))) << i;
}

TEST(InitializeRope, SelectsTheStandardLayerAndItsScale) {
    struct Row {
        const char* name;
        std::optional<RopeScalingConfig> config;
        float scale;
    };
    // Only the linear type turns the factor into a scale, as its inverse: 4 gives 0.25. A factor
    // without a type is ignored. A "type" entry that is present but not a string still hides
    // "rope_type", so that row ends up with the standard layer and not the llama3 one.
    const Row rows[] = {
        {"no map", std::nullopt, 1.0f},
        {"empty map", RopeScalingConfig{}, 1.0f},
        {"factor without a type", RopeScalingConfig{{"factor", num(8)}}, 1.0f},
        {"linear with factor", RopeScalingConfig{{"type", str("linear")}, {"factor", num(4)}}, 0.25f},
        {"linear without factor", RopeScalingConfig{{"type", str("linear")}}, 1.0f},
        {"non-string type does not fall through", RopeScalingConfig{{"type", num(3)}, {"rope_type", str("llama3")}},
         1.0f},
        {"mrope with three sections", RopeScalingConfig{{"type", str("mrope")}, {"mrope_section", ints({16, 24, 24})}},
         1.0f},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The cast yields null when another layer was chosen, hence the ASSERT before the fields
        // are read.
        auto layer = std::dynamic_pointer_cast<tensor::nn::RoPE>(initializeRope(64, 10000.0f, false, row.config, 4096));
        ASSERT_TRUE(layer);
        EXPECT_FLOAT_EQ(layer->scale, row.scale);
        EXPECT_EQ(layer->dims, 64);
    }
}

// A configuration value as the model configuration decodes it.
struct FlexibleValue {
    std::optional<std::string> s;
    std::optional<float> f;
    std::optional<std::string> asString() const { return s; }
    std::optional<float> asFloat() const { return f; }
    // Truncates, unlike num() above, which leaves out the integer for a fractional value.
    std::optional<int64_t> asInt() const { return f ? std::optional<int64_t>(static_cast<int64_t>(*f)) : std::nullopt; }
    std::optional<std::vector<float>> asFloats() const {
        return f ? std::optional<std::vector<float>>(std::vector<float>{*f}) : std::nullopt;
    }
    std::optional<std::vector<int64_t>> asInts() const { return std::nullopt; }
};

TEST(InitializeRope, TakesAMapOfConfigurationValues) {
    // initializeRope also accepts a map whose values are not RopeScalingValue, reading them
    // through the as... accessors. The factor 2 must arrive as the scale 1 / 2.
    std::optional<std::map<std::string, FlexibleValue>> config =
        std::map<std::string, FlexibleValue>{{"type", {"linear", {}}}, {"factor", {{}, 2.0f}}};
    auto layer = std::dynamic_pointer_cast<tensor::nn::RoPE>(initializeRope(32, 10000.0f, true, config, std::nullopt));
    ASSERT_TRUE(layer);
    EXPECT_FLOAT_EQ(layer->scale, 0.5f);
    EXPECT_TRUE(layer->traditional);
}

TEST(InitializeRope, ConfigurationErrors) {
    struct Row {
        RopeScalingConfig config;
        const char* message;
    };
    // The longrope rows leave out one required key at a time, so each message is tied to its own
    // key. A beta_fast of 0 drives the yarn correction range to infinity, which has to be reported
    // and not carried into the periods.
    const Row rows[] = {
        {{{"type", str("su")}}, "Unsupported RoPE type: su"},
        {{{"rope_type", str("longrope")}, {"short_factor", floats({1})}, {"long_factor", floats({1})}},
         "longrope requires original_max_position_embeddings"},
        {{{"type", str("longrope")}, {"original_max_position_embeddings", num(4096)}, {"long_factor", floats({1})}},
         "longrope requires short_factor"},
        {{{"type", str("longrope")}, {"original_max_position_embeddings", num(4096)}, {"short_factor", floats({1})}},
         "longrope requires long_factor"},
        {{{"type", str("mrope")}, {"mrope_section", ints({16, 24})}}, "mrope_section must have exactly 3 entries"},
        {{{"type", str("mrope")}, {"mrope_section", ints({16})}}, "mrope_section must have exactly 3 entries"},
        {{{"type", str("yarn")}, {"beta_fast", num(0)}}, "YarnRoPE: correction range is not finite"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.message);
        try {
            initializeRope(64, 10000.0f, false, row.config, std::nullopt);
            FAIL() << "built";
        } catch (const RopeConfigurationError& e) {
            // Only the beginning is compared, so a message may go on with further detail.
            EXPECT_EQ(std::string(e.what()).substr(0, std::string(row.message).size()), row.message);
        }
    }
    try {
        Llama3RoPE(64, 2048, false, 10000.0f, std::nullopt);
        FAIL();
    } catch (const RopeConfigurationError& e) {
        EXPECT_STREQ(e.what(), "Llama3RoPE requires scaling_config");
    }
    // Features are rotated in pairs, so an odd number of dimensions is refused.
    EXPECT_THROW(YarnRoPE(63), RopeConfigurationError);
    EXPECT_THROW(SuScaledRoPE(63), RopeConfigurationError);
}

TEST(Llama3RoPE, PeriodsAgainstTheFormula) {
    // Defaults (factor 1) leave the unscaled periods.
    auto plain = std::dynamic_pointer_cast<Llama3RoPE>(
        initializeRope(64, 500000.0f, false, RopeScalingConfig{{"rope_type", str("llama3")}}, std::nullopt));
    ASSERT_TRUE(plain);
    // No maximum was passed to initializeRope, so this is the default it fills in.
    EXPECT_EQ(plain->maxPositionEmbeddings, 2048);
    expectNear(plain->freqs().toVector<float>(), unscaled(500000.0f, 64), 1e-5f);

    // factor 8, low 1, high 4, original 8192: long wavelengths × 8, short ones kept, the band smoothed.
    Llama3RoPE rope(64, 131072, false, 500000.0f,
                    RopeScalingConfig{{"factor", num(8)},
                                      {"low_freq_factor", num(1)},
                                      {"high_freq_factor", num(4)},
                                      {"original_max_position_embeddings", num(8192)}});
    const std::vector<float> base = unscaled(500000.0f, 64);
    const std::vector<float> got = rope.freqs().toVector<float>();
    const float twoPi = 6.283185f;
    int shortCount = 0, longCount = 0, bandCount = 0;
    for (size_t i = 0; i < base.size(); ++i) {
        // The number of positions in one full turn. With an original length of 8192 the limits are
        // 8192 / 4 = 2048 and 8192 / 1 = 8192.
        const float wavelen = twoPi * base[i];
        if (wavelen < 8192.0f / 4) {
            EXPECT_NEAR(got[i], base[i], 1e-3f * base[i]);
            ++shortCount;
        } else if (wavelen > 8192.0f) {
            EXPECT_NEAR(got[i], base[i] * 8, 1e-3f * base[i] * 8);
            ++longCount;
        } else {
            // Runs from 1 at wavelength 2048 to 0 at 8192, so the period joins the unscaled and
            // the × 8 range without a jump. At 4096 it is 1/3, the divisor is (2/3) / 8 + 1/3 =
            // 0.4167, and the period grows by 2.4.
            const float smooth = (8192.0f / wavelen - 1) / 3;
            EXPECT_NEAR(got[i], base[i] / ((1 - smooth) / 8 + smooth), 1e-3f * got[i]);
            EXPECT_GT(got[i], base[i]);
            EXPECT_LT(got[i], base[i] * 8);
            ++bandCount;
        }
    }
    // Without these counts a range that no pair falls into would pass unchecked.
    EXPECT_GT(shortCount, 0);
    EXPECT_GT(longCount, 0);
    EXPECT_GT(bandCount, 0);
}

TEST(YarnRoPE, MagnitudeAndRamp) {
    auto yarn = std::dynamic_pointer_cast<YarnRoPE>(
        initializeRope(64, 10000.0f, false, RopeScalingConfig{{"type", str("yarn")}}, std::nullopt));
    ASSERT_TRUE(yarn);
    // The factor defaults to 32, which is where the logarithm's argument comes from.
    EXPECT_NEAR(yarn->mscale(), 0.1f * std::log(32.0f) + 1.0f, 1e-5f);
    EXPECT_NEAR(yarn->mscale(), 1.3466f, 1e-4f);
    auto allDim = std::dynamic_pointer_cast<YarnRoPE>(initializeRope(
        64, 10000.0f, false, RopeScalingConfig{{"type", str("yarn")}, {"mscale_all_dim", num(1)}}, std::nullopt));
    // Setting mscale_all_dim to 1 cancels the default magnitude exactly, and so does a factor of 1
    // in the next check.
    EXPECT_EQ(allDim->mscale(), 1.0f);
    EXPECT_EQ(YarnRoPE(64, false, 2048, 10000.0f, 1.0f).mscale(), 1.0f);

    // Pairs below the ramp keep the original periods, pairs above take the interpolated (× factor) ones.
    const std::vector<float> base = unscaled(10000.0f, 64);
    const std::vector<float> f = yarn->freqs().toVector<float>();
    EXPECT_NEAR(f.front(), base.front(), 1e-5f);
    EXPECT_NEAR(f.back(), base.back() * 32, 1e-3f * base.back() * 32);
    // The stretch of the period may only grow from pair to pair, from 1 up to 32. The small
    // allowance absorbs float rounding.
    for (size_t i = 1; i < f.size(); ++i) EXPECT_GE(f[i] / base[i], f[i - 1] / base[i - 1] - 1e-4f);

    // Coinciding bounds make the ramp a step from 0 to 1.
    YarnRoPE step(64, false, 2048, 10000.0f, 4.0f, 4096, 8.0f, 8.0f);
    const std::vector<float> s = step.freqs().toVector<float>();
    int original = 0, interpolated = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        // The tolerance of 0.1% is far smaller than the gap between × 1 and × 4, so no pair is
        // counted twice. The sum reaches the size only if no pair lies in between.
        if (std::fabs(s[i] - base[i]) <= 1e-3f * base[i]) ++original;
        if (std::fabs(s[i] - 4 * base[i]) <= 1e-3f * 4 * base[i]) ++interpolated;
    }
    EXPECT_EQ(original + interpolated, static_cast<int>(s.size()));
}

TEST(YarnRoPE, ScalesOnlyTheRotatedFeaturesOfACopy) {
    const Array x = randomNormal({1, 2, 3, 8}, 5);
    const std::vector<float> before = x.toVector<float>();
    // Rotates 4 of the 8 features. The other 4 must pass through without the magnitude.
    YarnRoPE yarn(4, false, 2048, 10000.0f, 32.0f);
    Array y = yarn(x, 3);
    // The caller may still use its array, so scaling in place would corrupt it.
    EXPECT_EQ(x.toVector<float>(), before);
    Array expectedInput = tensor::concatenate({tensor::slice(x, {0, 0, 0, 0}, {1, 2, 3, 4}) * Array(yarn.mscale()),
                                               tensor::slice(x, {0, 0, 0, 4}, {1, 2, 3, 8})},
                                              -1);
    Array expected = tensor::fast::rope(expectedInput, 4, false, std::nullopt, 1.0f, 3, yarn.freqs());
    EXPECT_LT(maxAbsDiff(y, expected), 1e-6f);
    // An offset given as an array must act like the same offset given as an int.
    EXPECT_LT(maxAbsDiff(yarn(x, Array(3, tensor::int32)), expected), 1e-6f);
}

TEST(SuScaledRoPE, LongFactorsAndScale) {
    RopeScalingConfig config{{"type", str("longrope")},
                             {"original_max_position_embeddings", num(4096)},
                             {"short_factor", floats({1})},
                             {"long_factor", floats({2})}};
    auto rope = std::dynamic_pointer_cast<SuScaledRoPE>(initializeRope(16, 10000.0f, true, config, 131072));
    ASSERT_TRUE(rope);
    // 131072 / 4096 = 32, and ln 32 / ln 4096 = 5 / 12, so the scale is sqrt(1.4167) = 1.1902.
    EXPECT_NEAR(rope->scale(), std::sqrt(1 + std::log(32.0f) / std::log(4096.0f)), 1e-5f);
    EXPECT_NEAR(rope->scale(), 1.1902f, 1e-4f);
    std::vector<float> expected = unscaled(10000.0f, 16);
    // The long factor of 2 applies to all periods. Had the short factor of 1 been used, they would
    // stay unscaled.
    for (float& f : expected) f *= 2;
    expectNear(rope->freqs().toVector<float>(), expected, 1e-5f);
    // A maximum below the original length needs no correction, so the formula is not applied.
    EXPECT_EQ(SuScaledRoPE(16, 10000.0f, 2048, 4096).scale(), 1.0f);
    EXPECT_EQ(SuScaledRoPE(16, 10000.0f, 4096, 4096).scale(), 1.0f);  // at the original length: sqrt(1 + 0)
    EXPECT_GT(SuScaledRoPE(16, 10000.0f, 8192, 4096).scale(), 1.0f);
    // The explicit last argument replaces the computed scale, which would be 1 for these lengths.
    EXPECT_EQ(SuScaledRoPE(16, 10000.0f, 2048, 4096, {1}, {1}, std::nullopt, 0.5f).scale(), 0.5f);

    const Array x = randomNormal({1, 1, 2, 16}, 9);
    const std::vector<float> before = x.toVector<float>();
    Array y = (*rope)(x, 5);
    EXPECT_EQ(x.toVector<float>(), before);
    // All 16 features are rotated here, so the whole input is scaled. The reference is not
    // traditional although the layer was requested with true: this layer's result does not depend
    // on that flag.
    Array ref = tensor::fast::rope(x * Array(rope->scale()), 16, false, std::nullopt, 1.0f, 5, rope->freqs());
    EXPECT_LT(maxAbsDiff(y, ref), 1e-5f);
}

}  // namespace
}  // namespace brevon::runtime
