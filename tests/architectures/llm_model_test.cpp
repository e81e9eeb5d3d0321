/*
 * Checks how LLMModel::prepare feeds a long prompt to a model in windows and returns the tokens it
 * did not feed. Two tests drive a stub whose forward logs its input and advances the caches, so
 * chunk starts, shapes and offsets can be compared with expected values. The last test runs a tiny
 * real model and compares logits, which the stub cannot do because its logits are all zero.
 */
#include "architectures/llm_model.h"

#include <gtest/gtest.h>

#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "support/error.h"
#include "tensor/ops.h"
#include "tests/architectures/tiny_qwen3.h"

namespace brevon::architectures {
namespace {

using tensor::Array;

// Records the calls prefill makes and writes each chunk into the caches like a model would.
class RecordingModel : public LLMModel {
public:
    struct Call {
        tensor::Shape tokens;
        std::optional<tensor::Shape> mask;
        int32_t firstToken;
        int64_t offset;  // of the first cache before the call; -1 without caches
    };

    runtime::LMOutput forward(const LMInput::Text& input, const KVCacheList& cache,
                              const std::optional<LMOutput::State>&) override {
        // The offset is read before the update loop below moves it, so it gives the position at
        // which this chunk starts.
        calls.push_back({input.tokens.shape(), input.mask ? std::optional(input.mask->shape()) : std::nullopt,
                         tensor::reshape(input.tokens, {-1}).toVector<int32_t>().front(),
                         cache.empty() ? -1 : cache.front()->offset()});
        const int length = input.tokens.shape(1);
        // Only the length axis matters here: each cache moves on by the chunk's token count, while
        // the head count and width are placeholders.
        for (const auto& c : cache) c->update(tensor::zeros({1, 1, length, 4}), tensor::zeros({1, 1, length, 4}));
        return runtime::LMOutput(tensor::zeros({1, length, 8}));
    }

    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override { return {}; }

    std::vector<Call> calls;
};

// Each token id equals its position, so a chunk's first token shows where it was cut. The arrays
// are 1-D, without a batch axis.
LMInput prompt(int length, bool withMask = false) {
    std::vector<int32_t> ids(static_cast<size_t>(length));
    for (int i = 0; i < length; ++i) ids[i] = i;
    std::optional<Array> mask;
    if (withMask) mask = tensor::ones({length}, tensor::int32);
    return LMInput(Array(ids, {length}, tensor::int32), mask);
}

TEST(ChunkedPrefill, FeedsWholeWindowsAndLeavesTheRest) {
    struct Case {
        const char* name;
        int length;
        std::optional<int> window;
        bool withCache;
        std::vector<int32_t> chunkStarts;
        int remainder;
    };
    // A window is fed only while more than a window of tokens is left. With length 10 and window
    // 3, chunks start at 0, 3 and 6 and one token remains; exactly 512 tokens with the default
    // window cause no call.
    const Case cases[] = {
        {"one window exactly", 512, std::nullopt, true, {}, 512},
        {"one window and a token", 513, std::nullopt, true, {0}, 1},
        {"two windows and five", 2 * 512 + 5, std::nullopt, true, {0, 512}, 5},
        {"small window", 10, 3, true, {0, 3, 6}, 1},
        {"without caches", 10, 4, false, {0, 4}, 2},
        {"empty prompt", 0, 4, true, {}, 0},
    };
    for (const auto& c : cases) {
        RecordingModel model;
        KVCacheList cache;
        if (c.withCache)
            cache = {std::make_shared<runtime::KVCacheSimple>(), std::make_shared<runtime::KVCacheSimple>()};
        const auto result = model.prepare(prompt(c.length), cache, c.window);
        ASSERT_TRUE(result.isTokens()) << c.name;
        EXPECT_EQ(static_cast<int>(result.remainder().tokens.size()), c.remainder) << c.name;
        // The empty prompt has no last token, and back() on an empty vector is undefined.
        if (c.remainder > 0) {
            EXPECT_EQ(result.remainder().tokens.toVector<int32_t>().back(), c.length - 1) << c.name;
        }
        // This must be an ASSERT, because the loop below indexes chunkStarts by the number of
        // calls.
        ASSERT_EQ(model.calls.size(), c.chunkStarts.size()) << c.name;
        const int step = c.window.value_or(512);
        for (size_t i = 0; i < model.calls.size(); ++i) {
            EXPECT_EQ(model.calls[i].tokens, (tensor::Shape{1, step})) << c.name;
            EXPECT_EQ(model.calls[i].firstToken, c.chunkStarts[i]) << c.name;
            EXPECT_EQ(model.calls[i].offset, c.withCache ? c.chunkStarts[i] : -1) << c.name;
        }
        // The second cache is checked too, so advancing only the first would fail.
        if (c.withCache) {
            EXPECT_EQ(cache[1]->offset(), static_cast<int64_t>(c.chunkStarts.size()) * step) << c.name;
        }
    }
}

TEST(ChunkedPrefill, SlicesTheMaskWithTheTokensAndRefusesAnEmptyWindow) {
    RecordingModel model;
    const auto result = model.prepare(prompt(7, true), {}, 3);
    ASSERT_EQ(model.calls.size(), 2u);
    // Seven tokens in windows of 3 leave one. The fed mask has gained a batch axis, while the
    // remainder's mask is still 1-D.
    EXPECT_EQ(model.calls[0].mask, (tensor::Shape{1, 3}));
    ASSERT_TRUE(result.remainder().mask.has_value());
    EXPECT_EQ(result.remainder().mask->shape(), (tensor::Shape{1}));

    EXPECT_THROW(model.prepare(prompt(3), {}, 0), brevon::Error);
}

// Through the real model: the cache after prefill holds the prompt minus its remainder, and the
// remainder's logits equal those of the prompt fed at once.
TEST(ChunkedPrefill, QwenPrefillMatchesOneCall) {
    auto model = testing::tinyQwen3();
    const LMInput input = prompt(37);
    auto cache = model->newCache(std::nullopt);
    const auto result = model->prepare(input, cache, 16);
    // Two windows of 16 are cached and 5 tokens remain. This check has to come before the next
    // call, which advances the same cache.
    EXPECT_EQ(cache[0]->offset(), 32);
    const Array last = (*model)(tensor::expandDims(result.remainder().tokens, 0), cache);
    const Array whole = (*model)(tensor::expandDims(input.text.tokens, 0), {});
    // Positions 32 to 36 of the uncached run line up with the five remainder tokens; the tolerance
    // allows for float rounding between the two paths.
    EXPECT_LT(testing::maxAbsDifference(last, tensor::slice(whole, {0, 32, 0}, {1, 37, 512})), 1e-4f);
}

}  // namespace
}  // namespace brevon::architectures
