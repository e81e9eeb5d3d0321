// The fixture writer the architecture tests share: stored dtypes, quantized entries with per-layer
// overrides, and raw entries of any safetensors dtype.

#include "tests/testing/model_fixture.h"

#include <gtest/gtest.h>

#include "tensor/io/safetensors.h"
#include "tests/testing/test_support.h"

namespace brevon::testing {
namespace {

TEST(ModelFixture, StoresFloatQuantizedAndRawEntries) {
    ModelFixture f;
    f.config = {{"model_type", "llama"}};
    f.weights.linear("a", 4, 64, true).linear("b", 4, 64).norm("n", 64);
    // Raw entries: bytes as given under the named dtype.
    f.weights.raw("raw.u8", "U8", {3}, std::string("\x01\x02\x03", 3))
        .raw("raw.bool", "BOOL", {2}, std::string("\x01\x00", 2))
        .raw("raw.i64", "I64", {1}, std::string("\x07\0\0\0\0\0\0\0", 8))
        .raw("raw.f64", "F64", {1}, std::string("\0\0\0\0\0\0\xf0\x3f", 8))
        .raw("raw.f8", "F8_E4M3", {1}, std::string("\x38", 1));
    f.storage = FixtureStorage::affine4;
    f.quantizationOverrides["b"] = false;

    TempDir dir;
    writeModelFixture(dir.path(), f);
    const auto config = json::Json::parse(readTextFile(dir / "config.json"));
    EXPECT_EQ(config["quantization"], json::Json({{"group_size", 32}, {"bits", 4}, {"b", false}}));
    const auto arrays = tensor::io::loadSafetensors((dir / "model.safetensors").string()).arrays;
    EXPECT_EQ(arrays.at("a.weight").dtype(), tensor::uint32);
    EXPECT_TRUE(arrays.contains("a.scales") && arrays.contains("a.biases") && arrays.contains("a.bias"));
    EXPECT_EQ(arrays.at("b.weight").dtype(), tensor::float32);
    EXPECT_FALSE(arrays.contains("b.scales"));
    EXPECT_EQ(arrays.at("n.weight").dtype(), tensor::float32);
    EXPECT_EQ(arrays.at("raw.u8").toVector<int>(), std::vector<int>({1, 2, 3}));
    EXPECT_EQ(arrays.at("raw.bool").dtype(), tensor::bool_);
    EXPECT_EQ(arrays.at("raw.i64").item<int64_t>(), 7);
    EXPECT_EQ(arrays.at("raw.f64").item<double>(), 1.0);
    EXPECT_EQ(arrays.at("raw.f8").astype(tensor::float32).item<float>(), 1.0f);  // 0x38 is 1.0 in E4M3

    // The same seed and list give the same values; the bfloat16 storage rounds them.
    EXPECT_EQ(fixtureWeights(f).at("a.weight").toVector<float>(), fixtureWeights(f).at("a.weight").toVector<float>());
    f.storage = FixtureStorage::bfloat16;
    TempDir half;
    writeModelFixture(half.path(), f);
    EXPECT_EQ(tensor::io::loadSafetensors((half / "model.safetensors").string()).arrays.at("a.weight").dtype(),
              tensor::bfloat16);
}

}  // namespace
}  // namespace brevon::testing
