#pragma once

// Builds tiny Qwen3 models for the architecture tests: written as a model directory by the fixture
// generator, then read back the way weight loading does (quantize as config.json says, sanitize, verified
// update).

#include <memory>

#include "architectures/qwen3.h"
#include "model-loading/decoding.h"
#include "support/json/json.h"
#include "tensor/io/safetensors.h"
#include "tensor/nn/quantized.h"
#include "tests/testing/qwen3_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::architectures::testing {

inline std::shared_ptr<Qwen3Model> loadTinyQwen3(const std::filesystem::path& directory,
                                                 const brevon::testing::TinyQwen3Options& options) {
    const auto document =
        loading::parseConfigurationJSON(brevon::testing::readTextFile(directory / "config.json"), "config.json");
    auto model = std::make_shared<Qwen3Model>(loading::decodeDocument<Qwen3Configuration>(document));
    if (options.weights != brevon::testing::FixtureWeights::plain) {
        const int bits = options.weights == brevon::testing::FixtureWeights::affine4 ? 4 : 1;
        tensor::nn::quantize(*model, tensor::nn::QuantizationSettings{options.groupSize, bits});
    }
    auto weights = tensor::io::loadSafetensors((directory / "model.safetensors").string()).arrays;
    model->update(model->sanitize(std::move(weights)), tensor::nn::VerifyUpdate::all);
    return model;
}

inline std::shared_ptr<Qwen3Model> tinyQwen3(const brevon::testing::TinyQwen3Options& options = {}) {
    brevon::testing::TempDir dir;
    auto options2 = options;
    options2.withTokenizer = false;
    brevon::testing::writeTinyQwen3(dir.path(), options2);
    return loadTinyQwen3(dir.path(), options2);
}

inline tensor::Array tokenBatch(const std::vector<int32_t>& ids) {
    return tensor::Array(ids, {1, static_cast<int>(ids.size())}, tensor::int32);
}

// The largest absolute difference of two arrays of the same shape.
inline float maxAbsDifference(const tensor::Array& a, const tensor::Array& b) {
    auto x = a.astype(tensor::float32).toVector<float>();
    auto y = b.astype(tensor::float32).toVector<float>();
    float worst = x.size() == y.size() ? 0.0f : INFINITY;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) worst = std::max(worst, std::abs(x[i] - y[i]));
    return worst;
}

}  // namespace brevon::architectures::testing
