#include "tensor/nn/quantized.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <thread>

#include "support/error.h"
#include "tensor/fast.h"
#include "tensor/kernels/internal/lowbit.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/tensor/nn/test_models.h"

namespace tensor::nn {
namespace {

using testing::Model;
using testing::Sizes;

Array randomMatrix(int rows, int cols, uint64_t seed) {
    random::seed(seed);
    return random::uniform(-1.0, 1.0, {rows, cols}, Dtype::float32);
}

float maxAbsDiff(const Array& a, const Array& b) {
    return max(abs(astype(a, Dtype::float32) - astype(b, Dtype::float32))).item<float>();
}

// The dequantized table of a quantized linear layer, read through the embedding lookup (a separate path
// from the product).
Array dequantized(const QuantizedLinear& q) {
    QuantizedEmbedding table(q.weight, q.scales, q.biases, q.groupSize(), q.bits(), q.mode());
    return table(arange(q.weight.shape(0), Dtype::int32));
}

TEST(QuantizedLayers, CountAtFullPrecisionSize) {
    Linear linear(64, 8, true);
    EXPECT_EQ(linear.numParameters(), 520);
    auto q = QuantizedLinear::from(linear, 32, 4);
    EXPECT_EQ(q->numParameters(), 512);
    Embedding e(10, 64);
    EXPECT_EQ(QuantizedEmbedding::from(e, 64, 8)->numParameters(), 640);
}

TEST(QuantizedLayers, LinearProductMatchesDequantizedWeight) {
    struct Case {
        int bits, group;
        QuantMode mode;
        Dtype dtype;
    };
    const std::vector<Case> cases = {{1, 64, QuantMode::affine, Dtype::float32},
                                     {4, 32, QuantMode::affine, Dtype::float32},
                                     {8, 128, QuantMode::affine, Dtype::bfloat16},
                                     {4, 32, QuantMode::mxfp4, Dtype::float32}};
    for (const Case& c : cases) {
        SCOPED_TRACE("bits " + std::to_string(c.bits) + " group " + std::to_string(c.group) + " " +
                     kernels::quantModeName(c.mode));
        const Array w = astype(randomMatrix(6, 256, 1), c.dtype);
        const Array b = astype(randomMatrix(1, 6, 2).astype(Dtype::float32), c.dtype);
        QuantizedLinear q(w, reshape(b, {6}), c.group, c.bits, c.mode);
        EXPECT_EQ(q.weight.shape(), (Shape{6, 256 * c.bits / 32}));
        EXPECT_EQ(q.scales.shape(), (Shape{6, 256 / c.group}));
        EXPECT_EQ(q.biases.has_value(), c.mode == QuantMode::affine);
        EXPECT_EQ(q.logicalShape(), (std::pair<int, int>{6, 256}));
        const Array wd = dequantized(q);
        // Within the quantization error of the format.
        const float step = c.bits == 1 ? 2.1f : c.mode == QuantMode::mxfp4 ? 0.5f : 2.0f / ((1 << c.bits) - 1);
        EXPECT_LE(maxAbsDiff(wd, w), step);

        const Array x = astype(random::uniform(-1.0, 1.0, {2, 3, 256}), c.dtype);
        const Array y = q(x);
        EXPECT_EQ(y.shape(), (Shape{2, 3, 6}));
        EXPECT_EQ(y.dtype(), c.dtype);
        const Array expected = matmul(astype(x, Dtype::float32), transpose(astype(wd, Dtype::float32))) +
                               astype(reshape(b, {6}), Dtype::float32);
        // 1-bit products round x to 511 levels per group of 64, against a scale as wide as the group's range:
        // over 256 inputs, outputs move by about 2e-2. 4-bit ones on AVX2 round it to 127 levels a group: by
        // up to about 6e-2 (of outputs near 5).
        const bool coarse = c.bits == 4 && c.mode == QuantMode::affine &&
                            kernels::internal::lowBitByteActivations(kernels::activeIsa(), 4);
        EXPECT_LE(maxAbsDiff(y, expected), c.dtype == Dtype::bfloat16 ? 0.25f
                                           : coarse                   ? 0.15f
                                           : c.bits == 1              ? 5e-2f
                                                                      : 1e-3f);
    }
}

// A quantized linear layer of random rows × cols weights (and a random bias).
std::shared_ptr<QuantizedLinear> quantizedLayer(int rows, int cols, uint64_t seed, int groupSize, int bits,
                                                bool bias = false) {
    std::optional<Array> b;
    if (bias) b = reshape(randomMatrix(1, rows, seed + 1), {rows});
    return QuantizedLinear::from(Linear(randomMatrix(rows, cols, seed), b), groupSize, bits);
}

// Layers that share an input run as one product when they are bias-free quantized linear layers of one
// format; every output equals the layer's own call, and any other mix falls back to the layers' own calls.
TEST(QuantizedLayers, SharedProductsEqualTheLayersOwnCalls) {
    const Array x = random::uniform(-1.0, 1.0, {1, 3, 128});
    const auto q4a = quantizedLayer(40, 128, 4, 64, 4);
    const auto q4b = quantizedLayer(24, 128, 5, 64, 4);
    const auto q1 = quantizedLayer(24, 128, 6, 64, 1);
    const auto withBias = quantizedLayer(8, 128, 7, 64, 4, true);
    const Linear plain(randomMatrix(16, 128, 9), std::nullopt);
    const std::vector<std::vector<const UnaryLayer*>> mixes = {{q4a.get(), q4b.get()},
                                                               {q1.get(), q1.get(), q1.get()},
                                                               {q4a.get(), q1.get()},
                                                               {q4a.get(), withBias.get()},
                                                               {q4b.get(), &plain}};
    for (size_t m = 0; m < mixes.size(); ++m) {
        const auto outs = applyShared(x, mixes[m]);
        ASSERT_EQ(outs.size(), mixes[m].size());
        for (size_t i = 0; i < outs.size(); ++i) {
            const Array own = (*mixes[m][i])(x);
            ASSERT_EQ(outs[i].shape(), own.shape()) << "mix " << m << " layer " << i;
            EXPECT_EQ(maxAbsDiff(outs[i], own), 0.0f) << "mix " << m << " layer " << i;
        }
    }
}

// A gated feed-forward's last projection makes siluMultiply's input as it prepares its product: the same bits
// as the layer applied to siluMultiply's result, in every dtype, for a decode step, a few rows, and the row
// counts that go through row blocks or tiles; formats without the integer kernels, a layer with a bias and
// a plain layer take the two ops.
TEST(QuantizedLayers, GatedProductsEqualTheLayerOnSiluMultiply) {
    const auto q4 = quantizedLayer(40, 384, 11, 64, 4);
    const auto q1 = quantizedLayer(48, 384, 12, 64, 1);
    const auto q6 = quantizedLayer(24, 384, 13, 32, 6);
    const auto withBias = quantizedLayer(8, 384, 14, 64, 4, true);
    const Linear plain(randomMatrix(16, 384, 16), std::nullopt);
    const std::vector<std::pair<const char*, const UnaryLayer*>> layers = {
        {"4 bits", q4.get()}, {"1 bit", q1.get()}, {"6 bits", q6.get()}, {"bias", withBias.get()}, {"plain", &plain}};
    for (Dtype dtype : {Dtype::bfloat16, Dtype::float16, Dtype::float32})
        for (int rows : {1, 3, 80}) {
            const Array gate = astype(randomMatrix(rows, 384, 17) * 4.0f, dtype);
            const Array up = astype(randomMatrix(rows, 384, 18), dtype);
            for (const auto& [what, layer] : layers) {
                const Array want = (*layer)(fast::siluMultiply(gate, up));
                const Array got = applyGated(*layer, gate, up);
                const std::string name =
                    std::string(what) + " " + std::string(dtypeName(dtype)) + " " + std::to_string(rows);
                ASSERT_EQ(got.shape(), want.shape()) << name;
                ASSERT_EQ(got.dtype(), want.dtype()) << name;
                EXPECT_EQ(astype(got, Dtype::float32).toVector<float>(), astype(want, Dtype::float32).toVector<float>())
                    << name;
            }
        }
}

// A layer's products read its weight prepared once: the same bits as the products of its arrays, alone, shared
// and gated, at 1 and 4 bits (the table and integer kernels), for float and half inputs of one and of several
// rows.
TEST(QuantizedLayers, PreparedWeightsGiveTheProductsOfTheArrays) {
    for (int bits : {1, 4}) {
        const auto a = quantizedLayer(64, 256, 21, 64, bits), b = quantizedLayer(32, 256, 22, 64, bits);
        const auto down = quantizedLayer(48, 256, 23, 64, bits);
        for (Dtype dtype : {Dtype::float32, Dtype::bfloat16})
            for (int rows : {1, 5}) {
                SCOPED_TRACE(std::to_string(bits) + " bits, " + std::string(dtypeName(dtype)) + ", " +
                             std::to_string(rows) + " rows");
                const Array x = astype(randomMatrix(rows, 256, 24), dtype);
                const auto values = [](const Array& y) { return astype(y, Dtype::float32).toVector<float>(); };
                EXPECT_EQ(values((*a)(x)), values(quantizedMatmul(x, a->weight, a->scales, a->biases, true, 64, bits)));
                const auto shared = applyShared(x, {a.get(), b.get()});
                EXPECT_EQ(values(shared[0]),
                          values(quantizedMatmul(x, a->weight, a->scales, a->biases, true, 64, bits)));
                EXPECT_EQ(values(shared[1]),
                          values(quantizedMatmul(x, b->weight, b->scales, b->biases, true, 64, bits)));
                const Array up = astype(randomMatrix(rows, 256, 25), dtype);
                EXPECT_EQ(values(applyGated(*down, x, up)),
                          values(quantizedMatmulGated(x, up, {down->weight, down->scales, down->biases}, 64, bits)));
            }
    }
}

// A layer whose arrays are replaced (an update of its parameters) prepares the new ones: its products are those
// of a layer built from them, not of the weight it read before.
TEST(QuantizedLayers, ALayerWhoseArraysAreReplacedReadsTheNewOnes) {
    const auto layer = quantizedLayer(32, 256, 31, 64, 4), other = quantizedLayer(32, 256, 32, 64, 4);
    const Array x = randomMatrix(1, 256, 33);
    const auto before = (*layer)(x).toVector<float>();
    const auto before2 = applyGated(*layer, x, x).toVector<float>();
    layer->weight = other->weight;
    layer->scales = other->scales;
    layer->biases = other->biases;
    EXPECT_EQ((*layer)(x).toVector<float>(), (*other)(x).toVector<float>());
    EXPECT_NE((*layer)(x).toVector<float>(), before);
    EXPECT_EQ(applyShared(x, {layer.get(), layer.get()})[1].toVector<float>(), (*other)(x).toVector<float>());
    EXPECT_EQ(applyGated(*layer, x, x).toVector<float>(), applyGated(*other, x, x).toVector<float>());
    EXPECT_NE(applyGated(*layer, x, x).toVector<float>(), before2);
    // Only the scales replaced: a new view again.
    layer->scales = layer->scales * 2.0f;
    EXPECT_NE((*layer)(x).toVector<float>(), (*other)(x).toVector<float>());
}

TEST(QuantizedLayers, EmbeddingRowsAndOutputProjection) {
    const Array table = randomMatrix(10, 64, 3);
    Embedding plain(table);
    auto q = QuantizedEmbedding::from(plain, 32, 4);
    const Array ids(std::vector<int32_t>{3, 0, 9, 3}, {2, 2});
    const Array rows = (*q)(ids);
    EXPECT_EQ(rows.shape(), (Shape{2, 2, 64}));
    EXPECT_LE(maxAbsDiff(rows, plain(ids)), 2.0f / 15);
    const Array all = (*q)(arange(10, Dtype::int32));
    const Array x = random::uniform(-1.0, 1.0, {1, 2, 64});
    // 4-bit products on AVX2 round x to 127 levels a group.
    EXPECT_LE(maxAbsDiff(q->asLinear(x), matmul(x, transpose(all))),
              kernels::internal::lowBitByteActivations(kernels::activeIsa(), 4) ? 8e-2f : 1e-3f);
    EXPECT_EQ(q->asLinear(x).shape(), (Shape{1, 2, 10}));
}

TEST(QuantizedLayers, BuiltFrozenAndNotRequantized) {
    Linear linear(64, 4, true);
    auto q = QuantizedLinear::from(linear, 64, 4);
    EXPECT_TRUE(q->trainableParameters().empty());
    EXPECT_EQ(q->parameters().size(), 4u);  // weight, bias, scales, biases
    EXPECT_THROW(q->toQuantized(64, 4, QuantMode::affine), std::logic_error);
    EXPECT_THROW(QuantizedLinear::from(*q, 64, 4), std::logic_error);
    // The mx/nv modes have no "biases" parameter at all.
    auto mx = QuantizedLinear::from(linear, 32, 8, QuantMode::mxfp8);
    EXPECT_FALSE(mx->flattened().contains("biases"));
}

TEST(QuantizedLayers, UnsupportedSettingsAreRefused) {
    Linear linear(96, 4, false);
    struct Case {
        int group, bits;
        QuantMode mode;
    };
    for (const Case& c : std::vector<Case>{{64, 4, QuantMode::affine},    // 96 is no multiple of 64
                                           {32, 7, QuantMode::affine},    // no 7-bit format
                                           {48, 4, QuantMode::affine},    // no group of 48
                                           {64, 4, QuantMode::mxfp4}}) {  // mxfp4 groups are 32
        EXPECT_THROW(linear.toQuantized(c.group, c.bits, c.mode), brevon::Error) << c.group << "/" << c.bits;
    }
    // The pass names the layer it could not quantize.
    struct Holder : Module {
        Holder() { registerModule("proj", proj); }
        std::shared_ptr<Linear> proj = std::make_shared<Linear>(96, 4, false);
    };
    Holder holder;
    try {
        quantize(holder, QuantizationSettings{64, 4, QuantMode::affine});
        ADD_FAILURE() << "quantized 96 inputs in groups of 64";
    } catch (const brevon::Error& e) {
        EXPECT_NE(std::string(e.what()).find("'proj'"), std::string::npos) << e.what();
    }
    // Stored arrays that do not fit each other.
    EXPECT_THROW(QuantizedLinear(zeros({4, 12}, Dtype::uint32), std::nullopt, zeros({4, 2}), zeros({4, 2}), 32, 4,
                                 QuantMode::affine),
                 brevon::Error);  // 12 words of 4 bits = 96 inputs = 3 groups
    EXPECT_THROW(QuantizedLinear(zeros({4, 12}, Dtype::uint32), std::nullopt, zeros({4, 3}), std::nullopt, 32, 4,
                                 QuantMode::affine),
                 brevon::Error);  // affine without biases
    EXPECT_THROW(QuantizedLinear(zeros({4, 12}), std::nullopt, zeros({4, 3}), zeros({4, 3}), 32, 4, QuantMode::affine),
                 brevon::Error);  // packed weight must be uint32
}

// Quantizing a fresh model computes nothing: the quantized parameters are placeholders of the packed
// shapes, produced from the source placeholder only if read.
TEST(QuantizedLayers, PlaceholdersStayUnmaterialised) {
    Linear linear(64, 8, false);
    auto q = std::dynamic_pointer_cast<QuantizedLinear>(linear.toQuantized(32, 4, QuantMode::affine));
    ASSERT_TRUE(q);
    EXPECT_FALSE(linear.weight.isMaterialized());
    EXPECT_FALSE(q->weight.isMaterialized());
    EXPECT_FALSE(q->scales.isMaterialized());
    EXPECT_FALSE(q->biases->isMaterialized());
    EXPECT_EQ(q->weight.shape(), (Shape{8, 8}));
    EXPECT_EQ(q->scales.shape(), (Shape{8, 2}));
    // Read: all three come from one quantization of the source's values.
    const Array scales = q->scales.contiguous();
    EXPECT_TRUE(linear.weight.isMaterialized());
    QuantizedLinear direct(linear.weight, std::nullopt, 32, 4);
    EXPECT_EQ(q->weight.toVector<uint32_t>(), direct.weight.toVector<uint32_t>());
    EXPECT_EQ(scales.toVector<float>(), direct.scales.toVector<float>());
    EXPECT_EQ(q->biases->toVector<float>(), direct.biases->toVector<float>());
}

// Several threads reading a quantized placeholder for the first time at once quantize it once and all see
// the same values.
TEST(QuantizedLayers, ConcurrentFirstReadsOfPlaceholders) {
    Linear linear(128, 16, true);
    auto q = QuantizedLinear::from(linear, 64, 4);
    const Array x = random::uniform(-1.0, 1.0, {3, 128});
    std::vector<std::vector<float>> results(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < results.size(); ++t) {
        threads.emplace_back([&, t] { results[t] = (*q)(x).toVector<float>(); });
    }
    for (auto& th : threads) {
        th.join();
    }
    const std::vector<float> expected = QuantizedLinear(linear.weight, linear.bias, 64, 4)(x).toVector<float>();
    for (const auto& r : results) {
        EXPECT_EQ(r, expected);
    }
}

// The quantization pass as the loader uses it: the predicate sees every leaf once and decides by the
// stored keys; a stored quantized layer that the settings leave unquantized makes the verified update fail.
TEST(QuantizationPass, PredicateSeesEveryLeafOnce) {
    Sizes s;
    s.hidden = 64;
    s.headDim = 32;
    s.intermediate = 64;
    s.layers = 2;
    Model stored(s);
    quantize(stored, QuantizationSettings{32, 4, QuantMode::affine});
    const ArrayMap weights = stored.flattened();
    EXPECT_TRUE(weights.contains("model.embed_tokens.scales"));
    EXPECT_TRUE(weights.contains("model.layers.1.mlp.up_proj.biases"));
    EXPECT_FALSE(weights.contains("model.norm.scales"));

    for (const std::string skipped : {"", "model.layers.1.self_attn.v_proj"}) {
        SCOPED_TRACE("skipped '" + skipped + "'");
        Model m(s);
        std::vector<std::string> seen;
        std::vector<std::string> leaves;
        for (const auto& [p, leaf] : m.leafModules()) {
            leaves.push_back(p);
        }
        quantize(m, [&](const std::string& path, Module&) -> std::optional<QuantizationSettings> {
            seen.push_back(path);
            if (!weights.contains(path + ".scales") || path == skipped) {
                return std::nullopt;
            }
            return QuantizationSettings{32, 4, QuantMode::affine};
        });
        EXPECT_EQ(seen, leaves);
        EXPECT_TRUE(dynamic_cast<QuantizedEmbedding*>(m.model->embedTokens.get()));
        EXPECT_FALSE(dynamic_cast<Quantized*>(m.model->norm.get()));
        if (skipped.empty()) {
            m.update(weights, VerifyUpdate::all);
            const Array ids(std::vector<int32_t>{1, 2}, {1, 2});
            const Array h = (*m.model->embedTokens)(ids);
            EXPECT_EQ(h.shape(), (Shape{1, 2, 64}));
            EXPECT_EQ((*m.lmHead)(h).shape(), (Shape{1, 2, 16}));
            // A second pass leaves quantized leaves as they are.
            auto head = m.lmHead;
            quantize(m, QuantizationSettings{64, 8, QuantMode::affine});
            EXPECT_EQ(m.lmHead, head);
        } else {
            try {
                m.update(weights, VerifyUpdate::all);
                ADD_FAILURE() << "update accepted stored scales of an unquantized layer";
            } catch (const ModuleError& e) {
                EXPECT_EQ(e.kind(), ModuleError::Kind::unusedKey);
                EXPECT_EQ(e.key().rfind(skipped + ".", 0), 0u) << e.key();
            }
        }
    }
}

}  // namespace
}  // namespace tensor::nn
