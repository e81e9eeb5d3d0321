/*
 * Pins the arithmetic of the wired memory policies with plain numbers: a policy turns a baseline
 * and the active sizes into a limit, and answers whether a newcomer still fits. Further tests
 * cover the identity strings that put policies into one group, the synthetic prompt, and the
 * measurement that feeds such a prompt to a small test model. The policy tests share the device
 * report, which is global state, so it must be set before a policy without a cap is asked and
 * cleared afterwards.
 */
#include "model-runtime/memory/wired_policies.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "model-runtime/generation/message_generator.h"
#include "tensor/memory.h"
#include "tensor/ops.h"
#include "tests/model-runtime/generation/library_tokenizer.h"
#include "tests/model-runtime/generation/test_model.h"

namespace brevon::memory {
namespace {

TEST(WiredPolicies, LimitsAndAdmission) {
    // A reported size of 0 means no working set bound. Without this line the uncapped sum row,
    // which admits 1 << 30 bytes, would depend on the machine running the test.
    tensor::setDeviceReportForTesting([] { return tensor::DeviceReport{"cpu", 0}; });
    struct Row {
        std::string name;
        PolicyPointer policy;
        Bytes baseline;
        std::vector<Bytes> sizes;
        Bytes limit;
        Bytes newcomer;
        bool admitted;
    };
    // The capped sum rows sit on the boundary: 100 + 300 leaves 600 of 1000, so 600 is admitted
    // and 601 refused. With a baseline of 900 the sum is 1200, the limit is cut to 1000, and even
    // a newcomer of 0 is refused. In the budget rows the base of -5 counts as 0, so 10 + 40 just
    // meets the cap of 50.
    const std::vector<Row> rows = {
        {"keyed sum", std::make_shared<WiredKeyedSumPolicy>("A"), 100, {10, 20}, 130, 1 << 30, true},
        {"keyed max", std::make_shared<WiredKeyedMaxPolicy>("A"), 100, {10, 20}, 120, 1 << 30, true},
        {"max below the baseline", std::make_shared<WiredMaxPolicy>(), 100, {10, 20}, 100, 5, true},
        {"max above the baseline", std::make_shared<WiredMaxPolicy>(), 100, {500}, 500, 5, true},
        {"sum with cap, exactly full", std::make_shared<WiredSumPolicy>(1000), 100, {300}, 400, 600, true},
        {"sum with cap, one over", std::make_shared<WiredSumPolicy>(1000), 100, {300}, 400, 601, false},
        {"sum with cap, negative newcomer", std::make_shared<WiredSumPolicy>(1000), 100, {900}, 1000, -50, true},
        {"sum limited by its cap", std::make_shared<WiredSumPolicy>(1000), 900, {300}, 1000, 0, false},
        {"sum without cap or working set", std::make_shared<WiredSumPolicy>(), 100, {300}, 400, 1 << 30, true},
        {"negative cap bounds at zero", std::make_shared<WiredSumPolicy>(-5), 0, {}, 0, 1, false},
        {"budget", std::make_shared<WiredBudgetPolicy>(-5, 50, "B"), 10, {}, 10, 40, true},
        {"budget, one over", std::make_shared<WiredBudgetPolicy>(-5, 50, "B"), 10, {}, 10, 41, false},
        {"fixed, negative kept", std::make_shared<WiredFixedPolicy>(-7), 100, {1}, -7, 1 << 30, true},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.policy->limit(row.baseline, row.sizes), row.limit) << row.name;
        EXPECT_EQ(row.policy->canAdmit(row.baseline, row.sizes, row.newcomer), row.admitted) << row.name;
    }
    // With no cap of its own, the sum policy falls back to the reported 1000 bytes: 900 + 300 is
    // cut to 1000, and 900 + 101 is one too many.
    tensor::setDeviceReportForTesting([] { return tensor::DeviceReport{"gpu", 1000}; });
    WiredSumPolicy bounded;
    EXPECT_EQ(bounded.limit(900, {300}), 1000);
    EXPECT_FALSE(bounded.canAdmit(900, {}, 101));
    // Drops the override so that later tests do not see a 1000 byte device. Only EXPECT checks
    // come before it, so a failed check does not skip this line.
    tensor::setDeviceReportForTesting(nullptr);
}

TEST(WiredPolicies, IdentitiesDecideTheGroups) {
    EXPECT_EQ(WiredSumPolicy().identity(), WiredSumPolicy().identity());
    EXPECT_NE(WiredSumPolicy(5).identity(), WiredSumPolicy().identity());
    EXPECT_NE(WiredKeyedSumPolicy("A").identity(), WiredKeyedSumPolicy("B").identity());
    // Base and cap differ here, yet the identities match: the key alone separates budget policies.
    EXPECT_EQ(WiredBudgetPolicy(1, 2, "X").identity(), WiredBudgetPolicy(3, std::nullopt, "X").identity());
    EXPECT_EQ(WiredBudgetPolicy(-5, 2, "X").baseBytes(), 0);
    // A negative part counts as zero instead of lowering the total: 100 + 0 + 20.
    EXPECT_EQ((WiredMemoryMeasurement{100, -5, 20, 0, 0, 0}).totalBytes(), 120);
}

// Encodes a text as one token per character of "abc", nothing for anything else.
class LetterTokenizer : public generation::Tokenizer {
public:
    using Tokenizer::encode;
    explicit LetterTokenizer(std::optional<std::string> eos) : eos_(std::move(eos)) {}
    std::vector<generation::TokenId> encode(std::string_view text, bool) const override {
        std::vector<generation::TokenId> ids;
        for (char c : text) {
            // Ids run from 1 to 3 and never reach 0, which keeps the fallback id 0 distinguishable
            // from encoded text.
            if (c >= 'a' && c <= 'c') ids.push_back(c - 'a' + 1);
        }
        return ids;
    }
    std::string decode(std::span<const generation::TokenId>, bool) const override { return {}; }
    std::optional<generation::TokenId> convertTokenToId(std::string_view token) const override {
        return token == "</s>" ? std::optional<generation::TokenId>(99) : std::nullopt;
    }
    std::optional<std::string> convertIdToToken(generation::TokenId) const override { return std::nullopt; }
    std::optional<std::string> bosToken() const override { return std::nullopt; }
    std::optional<std::string> eosToken() const override { return eos_; }
    std::optional<std::string> unknownToken() const override { return std::nullopt; }
    std::vector<generation::TokenId> applyChatTemplate(const std::vector<generation::Json>&,
                                                       const std::optional<std::vector<generation::Json>>&,
                                                       const std::optional<generation::Json>&) const override {
        return {};
    }

private:
    std::optional<std::string> eos_;
};

TEST(WiredMemoryUtils, SyntheticPromptRepeatsTheSeed) {
    LetterTokenizer tokenizer("</s>");
    using V = std::vector<generation::TokenId>;
    // The seed's tokens are cycled and cut at the requested count, even in the middle of a repeat.
    EXPECT_EQ(WiredMemoryUtils::syntheticPrompt(tokenizer, 5, "abc"), (V{1, 2, 3, 1, 2}));
    EXPECT_EQ(WiredMemoryUtils::syntheticPrompt(tokenizer, 10, "abc"), (V{1, 2, 3, 1, 2, 3, 1, 2, 3, 1}));
    // A seed that encodes to nothing is replaced by the end token's id, 99, and by 0 when the
    // tokenizer has no end token. Without a fallback there would be nothing to repeat.
    EXPECT_EQ(WiredMemoryUtils::syntheticPrompt(tokenizer, 3, "xyz"), (V{99, 99, 99}));
    EXPECT_EQ(WiredMemoryUtils::syntheticPrompt(LetterTokenizer(std::nullopt), 2, "x"), (V{0, 0}));
    EXPECT_TRUE(WiredMemoryUtils::syntheticPrompt(tokenizer, 0, "abc").empty());
}

TEST(WiredMemoryUtils, MeasuresTheCachesOfAPrefill) {
    auto model = std::make_shared<generation::testing::TestModel>(64, generation::testing::TestModel::chain({}, 1));
    generation::ChatModelParts context{model, nullptr, std::make_shared<LetterTokenizer>("</s>"), {}};
    runtime::GenerateParameters parameters;
    // Smaller than the prompt of 20 tokens, so one step cannot cover the prefill.
    parameters.prefillStepSize = 8;
    auto measured = WiredMemoryUtils::tune(context, 20, parameters, "abc", true);
    EXPECT_EQ(measured.tokenCount, 20);
    EXPECT_EQ(measured.prefillStepSize, 8);
    EXPECT_EQ(measured.weightBytes, 0);
    // Two layers of float32 keys and values, [1, 1, 20, 64] each.
    EXPECT_EQ(measured.kvBytes, 2 * 2 * 20 * 64 * 4);
    EXPECT_GE(measured.peakActiveBytes, measured.kvBytes);
    EXPECT_EQ(measured.totalBytes(), measured.weightBytes + measured.kvBytes + measured.workspaceBytes);

    // Without a reset, an earlier larger allocation shows in the peak.
    {
        // 1 << 22 floats of 4 bytes take 1 << 24 bytes. The array is gone before the next
        // measurement starts, so only a peak that was not reset can still show it.
        auto big = tensor::zeros({1 << 22}, tensor::float32);
        tensor::eval(big);
    }
    auto again = WiredMemoryUtils::tune(context, 20, parameters, "abc", false);
    EXPECT_GE(again.peakActiveBytes, Bytes{1 << 24});
}

}  // namespace
}  // namespace brevon::memory
