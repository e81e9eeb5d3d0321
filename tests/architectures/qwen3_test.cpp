/*
 * Exercises the Qwen3 configuration decoder and the model built from it, using a tiny fixture
 * instead of a real checkpoint. Configuration tests go from JSON text to a typed value, and to a
 * DecodingError for input that cannot be built. Model tests run token batches shaped {1, length}
 * and compare the logits, by largest absolute difference, with a second route to the same answer:
 * a recomputed head, a cached run, or a dequantized copy. Calls advance the caches they are given,
 * so each compared run needs its own list, fed in prompt order.
 */
#include "architectures/qwen3.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/quantized_kv_cache.h"
#include "model-runtime/cache/rotating_kv_cache.h"
#include "support/json/json.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"
#include "tests/architectures/tiny_qwen3.h"

namespace brevon::architectures {
namespace {

using brevon::testing::FixtureWeights;
using brevon::testing::TinyQwen3Options;
using runtime::KVCacheList;
using tensor::Array;
using testing::maxAbsDifference;
using testing::tinyQwen3;
using testing::tokenBatch;

// Takes raw text so that cases can state mistyped or missing members exactly as a configuration
// file would hold them.
Qwen3Configuration decodeConfig(const std::string& text) {
    return loading::decodeDocument<Qwen3Configuration>(loading::parseConfigurationJSON(text, "config.json"));
}

// Holds members only, without braces, so that tests can append more before closing the object.
// Four heads of head_dim 32 make 128, not the hidden size of 64, so a decoder that derived the
// head width by division would get 16 and be wrong here.
const char* kRequired = R"("hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128,
    "num_attention_heads": 4, "num_key_value_heads": 2, "head_dim": 32, "vocab_size": 512, "rms_norm_eps": 1e-6)";

// The extra text is a member list without a leading comma; the separator is added only when there
// is something to separate. Cases that change a required value write out the whole object instead,
// since appending would repeat the key.
std::string config(const std::string& extra = "") {
    return std::string("{") + kRequired + (extra.empty() ? "" : ", " + extra) + "}";
}

TEST(Qwen3Configuration, AbsentOptionalKeysTakeTheirDefaults) {
    const auto c = decodeConfig(config());
    EXPECT_EQ(c.ropeTheta, 1000000.0f);
    EXPECT_FALSE(c.tieWordEmbeddings);
    EXPECT_EQ(c.maxPositionEmbeddings, 32768);
    EXPECT_FALSE(c.ropeScaling.has_value());
    // Written back under the same keys, without "rope_scaling".
    const auto again = loading::decodeDocument<Qwen3Configuration>(c.toJson());
    EXPECT_EQ(again.hiddenSize, 64);
    // A null member would still count as contained, so this demands that the key be left out
    // altogether.
    EXPECT_FALSE(c.toJson().contains("rope_scaling"));
}

// The scale is 1 / factor, but only when the "type" key says linear and a factor is present:
// factor 4.0 gives 0.25. Another type, the "rope_type" spelling or a missing factor leaves it at
// 1.
TEST(Qwen3Configuration, RotaryScaleComesOnlyFromLinearType) {
    struct Case {
        const char* scaling;
        float scale;
    };
    const Case cases[] = {
        {R"({"type": "linear", "factor": 2})", 0.5f},
        {R"({"type": "linear", "factor": 4.0})", 0.25f},
        {R"({"type": "dynamic", "factor": 2})", 1.0f},
        {R"({"rope_type": "linear", "factor": 2})", 1.0f},
        {R"({"type": "linear"})", 1.0f},
    };
    for (const auto& c : cases) {
        const auto decoded = decodeConfig(config(std::string("\"rope_scaling\": ") + c.scaling));
        // Exact comparison works because 0.5, 0.25 and 1 have exact float representations.
        EXPECT_EQ(decoded.ropeScale(), c.scale) << c.scaling;
        // A null rope turns the left side into 0, which no case expects, so this checks that
        // attention built from each configuration has its rotary module.
        EXPECT_EQ(Qwen3Attention(decoded).rope ? c.scale : 0, c.scale);
    }
}

TEST(Qwen3Configuration, RefusesWhatConstructionCannotTake) {
    struct Case {
        std::string text;
        std::string expected;  // part of the failure's description or missing key
    };
    // In order: a nested value of the wrong type, a zero count, a negative count, a missing key, a
    // number written as a string, and 3 key-value heads, which do not divide 4 attention heads.
    const Case cases[] = {
        {config(R"("rope_scaling": {"type": "linear", "factor": "two"})"), "ropeScaling.factor must be a float"},
        {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
            "num_key_value_heads": 2, "head_dim": 32, "vocab_size": 0, "rms_norm_eps": 1e-6})",
         "vocab_size"},
        {R"({"hidden_size": 64, "num_hidden_layers": -1, "intermediate_size": 128, "num_attention_heads": 4,
            "num_key_value_heads": 2, "head_dim": 32, "vocab_size": 8, "rms_norm_eps": 1e-6})",
         "num_hidden_layers"},
        {R"({"num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
            "num_key_value_heads": 2, "head_dim": 32, "vocab_size": 8, "rms_norm_eps": 1e-6})",
         "hidden_size"},
        {R"({"hidden_size": "64", "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
            "num_key_value_heads": 2, "head_dim": 32, "vocab_size": 8, "rms_norm_eps": 1e-6})",
         "hidden_size"},
        {R"({"hidden_size": 64, "num_hidden_layers": 2, "intermediate_size": 128, "num_attention_heads": 4,
            "num_key_value_heads": 3, "head_dim": 32, "vocab_size": 8, "rms_norm_eps": 1e-6})",
         "num_key_value_heads"},
    };
    for (const auto& c : cases) {
        // Only DecodingError is caught; an exception of another type leaves the test body and is
        // reported by GoogleTest as a failure.
        try {
            decodeConfig(c.text);
            ADD_FAILURE() << "decoded: " << c.expected;
        } catch (const loading::DecodingError& e) {
            // The offending name may appear in the description, as the missing key or in the
            // coding path, depending on the kind of failure, so all three are searched as one
            // string.
            const std::string seen = e.description() + " " + e.missingKey() + " " + loading::pathText(e.codingPath());
            EXPECT_NE(seen.find(c.expected), std::string::npos) << seen;
        }
    }
}

TEST(Qwen3Model, CheckpointKeysAndTiedHead) {
    for (bool tied : {false, true}) {
        // The local variable hides the config() helper, even within its own initializer, so the
        // object is assembled by hand here.
        auto config = decodeConfig(std::string("{") + kRequired +
                                   ", \"tie_word_embeddings\": " + (tied ? "true" : "false") + "}");
        Qwen3Model model(config);
        const auto params = model.flattened();
        EXPECT_EQ(params.count("lm_head.weight"), tied ? 0u : 1u);
        for (const char* key :
             {"model.embed_tokens.weight", "model.norm.weight", "model.layers.1.self_attn.q_proj.weight",
              "model.layers.1.self_attn.k_norm.weight", "model.layers.0.mlp.down_proj.weight",
              "model.layers.0.post_attention_layernorm.weight"}) {
            EXPECT_EQ(params.count(key), 1u) << key;
        }
        // 2 layers × 11 + embedding + norm (+ head).
        EXPECT_EQ(params.size(), tied ? 24u : 25u);
        // One entry per layer: the parentheses make a vector of two elements, each 2, matching
        // num_key_value_heads.
        EXPECT_EQ(model.kvHeads(), std::vector<int>(2, 2));
        EXPECT_EQ(model.newCache(std::nullopt).size(), 2u);
        EXPECT_EQ(model.loraLayers().size(), 2u);
        const auto keys = model.loraDefaultKeys();
        // Compared as sets, so the order in which the model lists its keys does not matter.
        EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
                  (std::set<std::string>{"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.o_proj",
                                         "mlp.gate_proj", "mlp.up_proj", "mlp.down_proj"}));

        // Tying removes exactly "lm_head.weight"; the scales entry stays in both cases, so the
        // filter matches the full key and not the "lm_head." prefix. Scalars are enough because
        // only the keys are examined.
        runtime::WeightMap weights{{"lm_head.weight", Array(1.0f)}, {"lm_head.scales", Array(1.0f)}};
        auto sanitized = model.sanitize(weights);
        EXPECT_EQ(sanitized.count("lm_head.weight"), tied ? 0u : 1u);
        EXPECT_EQ(sanitized.count("lm_head.scales"), 1u);
    }
}

TEST(Qwen3Model, HeadIsLmHeadOrTheEmbeddingTable) {
    const auto tokens = tokenBatch({3, 17, 200, 5});
    for (bool tied : {false, true}) {
        TinyQwen3Options options;
        options.tieWordEmbeddings = tied;
        auto model = tinyQwen3(options);
        const Array logits = (*model)(tokens, {});
        ASSERT_EQ(logits.shape(), (tensor::Shape{1, 4, 512}));
        // The inner model stops at the hidden states, before the head is applied, so the head can
        // be recomputed separately.
        const Array hidden = (*model->model())(tokens, {});
        // A tied head multiplies by the transposed embedding table: {1, 4, hidden} times {hidden,
        // 512} gives the {1, 4, 512} asserted above.
        const Array expected = tied ? tensor::matmul(hidden, tensor::transpose(model->model()->embedTokens->weight))
                                    : (*model->lmHead)(hidden);
        EXPECT_LT(maxAbsDifference(logits, expected), 1e-4f) << "tied " << tied;
    }
}

// The last-position forward call gives the full call's last logits and fills the caches alike, tied
// and quantized heads included.
TEST(Qwen3Model, ForwardLastMatchesTheLastPositionOfTheFullCall) {
    const auto tokens = tokenBatch({3, 17, 200, 5, 9});
    for (auto weights : {FixtureWeights::plain, FixtureWeights::affine4}) {
        for (bool tied : {false, true}) {
            TinyQwen3Options options;
            options.tieWordEmbeddings = tied;
            options.weights = weights;
            auto model = tinyQwen3(options);
            // Each route needs its own caches. With a shared list the second call would start at
            // offset 5 and see the prompt twice.
            KVCacheList full = model->newCache(std::nullopt), last = model->newCache(std::nullopt);
            const Array all = (*model)(tokens, full);
            const Array one = model->forwardLast(runtime::LMInput::Text(tokens), last, std::nullopt).logits;
            ASSERT_EQ(one.shape(), (tensor::Shape{1, 1, 512}));
            // The slice from -1 to the end keeps the position axis, taking {1, 5, 512} to {1, 1,
            // 512} so that the shapes agree.
            EXPECT_LT(maxAbsDifference(one, tensor::index(all, {tensor::Slice{}, tensor::Slice{-1, std::nullopt}})),
                      1e-4f)
                << "tied " << tied;
            // Returning one position must not shorten what is cached: all five tokens have to be
            // recorded.
            EXPECT_EQ(last[0]->offset(), 5);
            // Equal offsets do not prove equal contents. One more token on both lists attends to
            // the stored keys and values, so a difference between them would show in the logits.
            const Array next = tokenBatch({42});
            EXPECT_LT(maxAbsDifference(model->forwardLast(runtime::LMInput::Text(next), last, std::nullopt).logits,
                                       (*model)(next, full)),
                      1e-4f);
        }
    }
}

// Adapter layers fit the projection slots, quantized ones included, and start as the identity change.
TEST(Qwen3Model, ProjectionsTakeAdapterLayers) {
    for (auto weights : {FixtureWeights::plain, FixtureWeights::affine4}) {
        TinyQwen3Options options;
        options.weights = weights;
        auto model = tinyQwen3(options);
        const auto tokens = tokenBatch({2, 4, 6});
        const Array before = (*model)(tokens, {});
        // A reference into the live model, so wq shows the replacement after updateModules.
        auto& attention = *model->model()->layers[1]->attention;
        // The reference cast throws std::bad_cast unless the slot holds a Linear, so the quantized
        // projection must derive from it too. The result is used only before the slot is replaced.
        const auto& linear = dynamic_cast<const tensor::nn::Linear&>(*attention.wq);
        model->updateModules({{"model.layers.1.self_attn.q_proj", loading::LoRALinear::from(linear, 4, 2.0f)}});
        // Without this check, an update that changed nothing would also pass the comparison below.
        EXPECT_TRUE(dynamic_cast<const loading::LoRALayer*>(attention.wq.get()));
        EXPECT_LT(maxAbsDifference((*model)(tokens, {}), before), 1e-5f);
    }
}

// The same prompt fed at once, in chunks and token by token through a cache gives the same logits.
TEST(Qwen3Model, ChunkedAndStepwiseFeedingMatchesOneCall) {
    auto model = tinyQwen3();
    // A seeded state makes the random prompt the same on every run.
    tensor::random::State state(7);
    const int length = 23;
    const Array prompt = tensor::random::randint(0, 512, {1, length}, tensor::int32, &state);
    const Array reference = (*model)(prompt, {});

    struct CacheKind {
        const char* name;
        std::function<std::shared_ptr<runtime::KVCache>()> make;
        float tolerance;
    };
    // Matching an uncached run requires a cache to keep every fed position, so a kind that
    // discards old entries must have room for all 23 tokens.
    const CacheKind kinds[] = {
        {"simple", [] { return std::make_shared<runtime::KVCacheSimple>(); }, 1e-4f},
        {"rotating", [] { return std::make_shared<runtime::RotatingKVCache>(64, 4, 16); }, 1e-4f},
    };
    for (const auto& kind : kinds) {
        // The 23 tokens go in as one call, as 5, 5, 5, 5 and 3, or one at a time.
        for (int chunk : {length, 5, 1}) {
            KVCacheList cache;
            // One cache per layer, and the default tiny model has two; a list of another length is
            // refused.
            for (int i = 0; i < 2; ++i) cache.push_back(kind.make());
            std::vector<Array> pieces;
            for (int start = 0; start < length; start += chunk) {
                // Clamps the final chunk: with chunks of 5, the one starting at 20 stops at 23
                // instead of 25.
                const int stop = std::min(length, start + chunk);
                pieces.push_back((*model)(tensor::slice(prompt, {0, start}, {1, stop}), cache));
            }
            EXPECT_EQ(cache[0]->offset(), length);
            // Joining along the position axis restores the shape of the single call, so every
            // position is compared and not just the last.
            EXPECT_LT(maxAbsDifference(tensor::concatenate(pieces, 1), reference), kind.tolerance)
                << kind.name << " chunk " << chunk;
        }
    }
}

TEST(Qwen3Model, ACacheListOfAnotherLengthIsRefusedNamingBothCounts) {
    TinyQwen3Options options;
    options.hiddenLayers = 4;
    auto model = tinyQwen3(options);
    const Array prompt = tokenBatch({1, 2, 3});
    // Covers lists that are too short and too long, including one off on either side of the 4
    // layers.
    for (size_t count : {size_t{1}, size_t{3}, size_t{5}}) {
        SCOPED_TRACE(count);
        KVCacheList cache;
        for (size_t i = 0; i < count; ++i) cache.push_back(std::make_shared<runtime::KVCacheSimple>());
        try {
            (*model)(prompt, cache);
            ADD_FAILURE() << "accepted";
        } catch (const runtime::KVCacheError& e) {
            EXPECT_EQ(e.message,
                      "the cache list holds " + std::to_string(count) + " caches but the model has 4 layers");
        }
        // The count must be checked before any layer runs; otherwise a refused call would leave
        // the caller's caches partly advanced.
        for (const auto& c : cache) EXPECT_EQ(c->offset(), 0);
    }
    KVCacheList exact;
    for (int i = 0; i < 4; ++i) exact.push_back(std::make_shared<runtime::KVCacheSimple>());
    EXPECT_EQ((*model)(prompt, exact).shape(), (tensor::Shape{1, 3, 512}));
    // An empty list is not a mismatch: it means running without caches.
    EXPECT_EQ((*model)(prompt, {}).shape(), (tensor::Shape{1, 3, 512}));
}

TEST(Qwen3Model, QuantizedCacheMatchesItselfAcrossChunkingAndStaysCloseToFloat) {
    auto model = tinyQwen3();
    tensor::random::State state(8);
    const int length = 19;
    const Array prompt = tensor::random::randint(0, 512, {1, length}, tensor::int32, &state);
    const Array floatLogits = (*model)(prompt, {});

    // Feeds the prompt through fresh quantized caches in pieces of the given size; 19 tokens in
    // fours give four full pieces and one of 3.
    auto run = [&](int chunk) {
        KVCacheList cache;
        for (int i = 0; i < 2; ++i) cache.push_back(std::make_shared<runtime::QuantizedKVCache>(32, 8));
        std::vector<Array> pieces;
        for (int start = 0; start < length; start += chunk) {
            pieces.push_back((*model)(tensor::slice(prompt, {0, start}, {1, std::min(length, start + chunk)}), cache));
        }
        return tensor::concatenate(pieces, 1);
    };
    // Even the single call goes through the quantized cache, so it is the reference for chunking.
    // The float logits get a looser bound because quantizing keys and values loses precision.
    const Array once = run(length);
    EXPECT_LT(maxAbsDifference(run(4), once), 1e-3f);
    EXPECT_LT(maxAbsDifference(run(1), once), 1e-3f);
    EXPECT_LT(maxAbsDifference(once, floatLogits), 0.1f);
}

// A quantized checkpoint computes the function of its dequantized weights, and stays near the float
// model it was made from.
TEST(Qwen3Model, QuantizedWeightsMatchTheirDequantizedFloatModel) {
    const auto prompt = tokenBatch({1, 45, 300, 12, 99, 7});
    TinyQwen3Options plain;
    const Array floatLogits = (*tinyQwen3(plain))(prompt, {});

    // The bit count must agree with the fixture's weights, as it is passed to dequantize below. A
    // negative closeToFloat turns off the comparison with the float model, which is done for 1
    // bit.
    for (auto [weights, bits, closeToFloat] :
         {std::tuple{FixtureWeights::affine4, 4, 0.25f}, std::tuple{FixtureWeights::affine1, 1, -1.0f}}) {
        TinyQwen3Options options;
        options.weights = weights;
        auto quantized = tinyQwen3(options);
        const Array logits = (*quantized)(prompt, {});
        ASSERT_EQ(logits.shape(), floatLogits.shape());

        // Dequantize every stored weight back into a float model of the same configuration.
        auto dequantized = std::make_shared<Qwen3Model>(quantized->configuration());
        const auto params = quantized->flattened();
        tensor::nn::ArrayMap floats;
        for (const auto& [key, value] : params) {
            // Scales and biases are folded into their weight, and the float model has no entries
            // for them.
            if (key.ends_with(".scales") || key.ends_with(".biases")) continue;
            // Cuts off "weight" but keeps the dot, so "model.norm.weight" becomes "model.norm."
            // and a sibling's name can be appended directly.
            const std::string stem = key.substr(0, key.size() - std::string("weight").size());
            auto scales = params.find(stem + "scales");
            // Entries without scales, such as norms, are copied unchanged. For the rest, at()
            // throws if the biases that affine mode needs are absent.
            floats[key] = scales == params.end()
                              ? value
                              : tensor::dequantize(value, scales->second, params.at(stem + "biases"), 64, bits,
                                                   tensor::QuantMode::affine, tensor::float32);
        }
        dequantized->update(floats, tensor::nn::VerifyUpdate::all);
        // 1-bit products round the activations to 511 levels per group of 64, 4-bit ones on AVX2 to 127 (the
        // others to 32767).
        const bool coarse =
            bits == 1 || tensor::kernels::internal::lowBitByteActivations(tensor::kernels::activeIsa(), bits);
        EXPECT_LT(maxAbsDifference(logits, (*dequantized)(prompt, {})), coarse ? 2e-2f : 2e-3f) << bits << " bits";

        // The spread is the largest logit magnitude, so a bound of 0.25 allows an error of up to a
        // quarter of the peak.
        if (closeToFloat > 0) {
            // Relative to the spread of the float logits.
            const float spread = tensor::max(tensor::abs(floatLogits)).item<float>();
            EXPECT_LT(maxAbsDifference(logits, floatLogits) / spread, closeToFloat) << bits << " bits";
        }
    }
}

}  // namespace
}  // namespace brevon::architectures
