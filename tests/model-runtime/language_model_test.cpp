/*
 * Tests what a language model inherits when it overrides little: cache creation, the stateful
 * forward, the last-position forward and weight sanitizing. A model that echoes its token ids as
 * logits makes each result traceable to the position it came from. A second model has no forward
 * call and shows how that ends. The last test covers slicing of token text together with its mask.
 */
#include "model-runtime/language_model.h"

#include <gtest/gtest.h>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"

namespace brevon::runtime {
namespace {

// A model whose forward call returns logits [B, L, 3] holding the token ids.
class EchoModel : public LanguageModel, public KVCacheDimensionProvider {
public:
    explicit EchoModel(std::vector<int> heads) : heads_(std::move(heads)) {}
    // The number of entries decides how many caches the default newCache builds, one per layer;
    // the tests here do not look at the head counts themselves.
    std::vector<int> kvHeads() const override { return heads_; }
    PrepareResult prepare(const LMInput& input, const KVCacheList&, std::optional<int>) override {
        return PrepareResult::tokens(input.text);
    }
    Array operator()(const Array& inputs, const KVCacheList& cache) override {
        // Recorded so that a test can tell whether the cache list reached this call through the
        // default forward.
        lastCacheSize = cache.size();
        // [B, L] becomes [B, L, 1] and is then repeated three times, so the logits at batch b and
        // position l are all equal to that token id. Inputs need two dimensions.
        return tensor::broadcastTo(tensor::expandDims(inputs.astype(tensor::float32), -1),
                                   {inputs.shape(0), inputs.shape(1), 3});
    }
    using LanguageModel::sanitize;
    // The using-declaration above keeps the inherited overloads visible; this override alone would
    // hide them by name.
    WeightMap sanitize(WeightMap weights) const override {
        weights.erase("drop");
        return weights;
    }
    size_t lastCacheSize = 0;

private:
    std::vector<int> heads_;
};

// Leaves the call operator as inherited, so that calling it runs the base class default.
class NoForwardModel : public LanguageModel {
public:
    PrepareResult prepare(const LMInput& input, const KVCacheList&, std::optional<int>) override {
        return PrepareResult::tokens(input.text);
    }
};

TEST(LanguageModel, DefaultNewCache) {
    EchoModel model({8, 8, 2});
    struct Row {
        const char* name;
        std::optional<GenerateParameters> parameters;
        bool rotating;
    };
    GenerateParameters bounded;
    bounded.maxKVSize = 2048;
    const Row rows[] = {
        {"no parameters", std::nullopt, false},
        {"no maximum size", GenerateParameters{}, false},
        {"maximum size", bounded, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        KVCacheList caches = model.newCache(row.parameters);
        ASSERT_EQ(caches.size(), 3u);
        for (const auto& c : caches) {
            EXPECT_EQ(c->offset(), 0);
            // The dynamic casts check the concrete cache type: a maximum size selects rotating
            // caches that keep the first 4 positions, and its absence selects simple ones.
            if (row.rotating) {
                auto r = std::dynamic_pointer_cast<RotatingKVCache>(c);
                ASSERT_TRUE(r);
                EXPECT_EQ(r->maxSize(), 2048);
                EXPECT_EQ(r->keep(), 4);
                EXPECT_EQ(r->step(), 256);
            } else {
                auto s = std::dynamic_pointer_cast<KVCacheSimple>(c);
                ASSERT_TRUE(s);
                EXPECT_EQ(s->step(), 256);
            }
        }
    }
    // Compares pointers, not contents. Two layers sharing one cache would append their keys and
    // values to the same history.
    KVCacheList twice = model.newCache(std::nullopt);
    EXPECT_NE(twice[0], twice[1]);
    EXPECT_TRUE(EchoModel({}).newCache(std::nullopt).empty());
}

TEST(LanguageModel, MakePromptCacheFollowsNewCache) {
    EchoModel model({4, 4});
    // The optional is spelled with its type because both an optional size and optional parameters
    // are accepted, and a bare std::nullopt would not say which overload is meant.
    EXPECT_TRUE(std::dynamic_pointer_cast<KVCacheSimple>(makePromptCache(model, std::optional<int>())[0]));
    KVCacheList bounded = makePromptCache(model, std::optional<int>(512));
    ASSERT_EQ(bounded.size(), 2u);
    EXPECT_EQ(bounded[1]->maxSize(), 512);
    GenerateParameters parameters;
    parameters.maxKVSize = 64;
    EXPECT_EQ(makePromptCache(model, std::optional<GenerateParameters>(parameters))[0]->maxSize(), 64);
    EXPECT_FALSE(makePromptCache(model, std::optional<GenerateParameters>())[0]->maxSize());
}

TEST(LanguageModel, DefaultForwardWithStateIgnoresMaskAndState) {
    EchoModel model({1});
    // The mask and the state are given so that the test shows they change nothing: the logits are
    // still the ids 5 and 6, and no state comes back.
    LMInput::Text text(Array({5, 6}, {1, 2}, tensor::int32), Array({1, 0}, {1, 2}, tensor::int32));
    LMOutput::State state{tensor::ones({1})};
    LMOutput out = model.forward(text, model.newCache(std::nullopt), state);
    EXPECT_FALSE(out.state);
    EXPECT_EQ(out.logits.shape(), (tensor::Shape{1, 2, 3}));
    EXPECT_EQ(tensor::index(out.logits, {0, tensor::Slice{}, 0}).toVector<float>(), (std::vector<float>{5, 6}));
    EXPECT_EQ(model.lastCacheSize, 1u);
}

TEST(LanguageModel, DefaultForwardLastKeepsTheLastPositionOfForward) {
    EchoModel model({1});
    // Two rows of three tokens, 5 6 7 and 8 9 10. The last position of each row gives 7 and 10,
    // and the position axis stays with length 1.
    LMOutput out = model.forwardLast(LMInput::Text(Array({5, 6, 7, 8, 9, 10}, {2, 3}, tensor::int32)),
                                     model.newCache(std::nullopt), std::nullopt);
    EXPECT_EQ(out.logits.shape(), (tensor::Shape{2, 1, 3}));
    EXPECT_EQ(tensor::index(out.logits, {tensor::Slice{}, 0, 0}).toVector<float>(), (std::vector<float>{7, 10}));
}

TEST(LanguageModel, SanitizeWithMetadataUsesTheOverride) {
    EchoModel model({1});
    WeightMap weights{{"keep", tensor::ones({1})}, {"drop", tensor::ones({1})}};
    // Calling through the base class takes its overload with metadata, which must end up in the
    // virtual override that removes "drop".
    const LanguageModel& base = model;
    WeightMap out = base.sanitize(weights, MetadataMap{{"format", "mlx"}});
    EXPECT_EQ(out.size(), 1u);
    EXPECT_TRUE(out.count("keep"));
}

TEST(LanguageModelDeathTest, MissingForwardStopsWithTheTypeName) {
    NoForwardModel model;
    // The call runs in a child process, since it ends the process. The text is matched against
    // what the child writes to stderr.
    EXPECT_DEATH(model(Array({1}, {1, 1}, tensor::int32), {}), "NoForwardModel");
}

TEST(LMInputText, SlicingForms) {
    LMInput input(Array({1, 2, 3, 4}, {4}, tensor::int32), Array({1, 1, 0, 0}, {4}, tensor::int32));
    // The slice end is exclusive, so 1 to 3 takes positions 1 and 2. The same indexing is applied
    // to tokens and mask, which keeps them aligned.
    LMInput::Text both = input.text.slice({tensor::newAxis, tensor::Slice{1, 3}});
    EXPECT_EQ(both.tokens.shape(), (tensor::Shape{1, 2}));
    EXPECT_EQ(both.tokens.toVector<int>(), (std::vector<int>{2, 3}));
    ASSERT_TRUE(both.mask);
    EXPECT_EQ(both.mask->toVector<int>(), (std::vector<int>{1, 0}));

    // This form slices the tokens and passes the mask on whole, so their shapes differ afterwards:
    // [1, 2] against [4].
    LMInput::Text tokensOnly = input.text.sliceText({tensor::newAxis, tensor::Slice{1, 3}});
    EXPECT_EQ(tokensOnly.tokens.shape(), (tensor::Shape{1, 2}));
    EXPECT_EQ(tokensOnly.mask->shape(), (tensor::Shape{4}));
    EXPECT_FALSE(input.image);
    EXPECT_EQ(THW(2, 3, 4).product(), 24);
}

}  // namespace
}  // namespace brevon::runtime
