#pragma once

// Tiny random-weight model directories of any architecture: config.json from a JSON object and one
// safetensors file from a list of (checkpoint key, shape, dtype) entries with seeded random values,
// stored as float32, bfloat16 or 4-bit affine-quantized (per-layer overrides in "quantization"), plus raw
// entries written from bytes under any safetensors dtype. Optionally the real Qwen3 tokenizer files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/json/json.h"
#include "tensor/array.h"

namespace brevon::testing {

struct FixtureEntry {
    enum class Init { linear, bias, norm, normBias, embedding, raw };
    std::string key;
    tensor::Shape shape;
    Init init = Init::linear;
    // Stored quantized when the fixture is (a linear layer's or an embedding's "weight").
    bool quantizable = false;
    // Raw entries: the safetensors dtype ("U8", "F8_E4M3", "BOOL", "I64", "F64", ...) and the bytes.
    std::string rawDtype;
    std::string rawBytes;
};

// The checkpoint entries of a model, written from the architecture's list of weight names.
class WeightList {
public:
    // "<stem>.weight" [out, in] (and "<stem>.bias" [out]).
    WeightList& linear(const std::string& stem, int out, int in, bool bias = false);
    // "<stem>.weight" [dims] near 1 (and "<stem>.bias" [dims] near 0).
    WeightList& norm(const std::string& stem, int dims, bool bias = false);
    WeightList& embedding(const std::string& stem, int rows, int dims);
    // A float entry of any shape (values near 0).
    WeightList& tensor(const std::string& key, tensor::Shape shape);
    WeightList& raw(const std::string& key, const std::string& dtype, tensor::Shape shape, std::string bytes);

    std::vector<FixtureEntry> entries;
};

enum class FixtureStorage { float32, bfloat16, affine4 };

struct ModelFixture {
    json::Json config = json::Json::object();
    WeightList weights;
    FixtureStorage storage = FixtureStorage::float32;
    int groupSize = 32;
    // Per-layer "quantization" members (module path → false, or {"group_size", "bits"}).
    std::map<std::string, json::Json> quantizationOverrides;
    uint64_t seed = 1;
    // Copies tokenizer.json and tokenizer_config.json of the Qwen3 tokenizer fixture.
    bool withTokenizer = false;
};

// The float32 values of the non-raw entries; the same seed and entry list give the same values.
std::unordered_map<std::string, tensor::Array> fixtureWeights(const ModelFixture& fixture);
// The values a model loaded from the fixture holds: quantized entries quantized and dequantized.
std::unordered_map<std::string, tensor::Array> dequantizedFixtureWeights(const ModelFixture& fixture);

// Writes config.json (with "quantization" for the quantized storage), model.safetensors and, when asked,
// the tokenizer files into `directory` (created if needed).
void writeModelFixture(const std::filesystem::path& directory, const ModelFixture& fixture);

}  // namespace brevon::testing
