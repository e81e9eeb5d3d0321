/*
 * Writes small model folders with random weights and recomputes the same weights in memory for
 * comparison. A WeightList records what tensors exist; writeModelFixture() turns them into
 * config.json and model.safetensors, with tokenizer files if asked. fixtureWeights() draws the
 * values from the fixture's seed, so repeated calls agree with each other and with the written
 * file. The draws share one random state, so adding or moving an entry changes the values of those
 * after it.
 */
#include "tests/testing/model_fixture.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "tensor/ops.h"
#include "tensor/quantized.h"
#include "tensor/random.h"
#include "tests/testing/test_support.h"

namespace brevon::testing {

using tensor::Array;

WeightList& WeightList::linear(const std::string& stem, int out, int in, bool bias) {
    // The shape is {out, in}, so the last axis, which quantization splits into groups, is the
    // input size. The weight may be quantized; the bias stays plain.
    entries.push_back({stem + ".weight", {out, in}, FixtureEntry::Init::linear, true, {}, {}});
    if (bias) entries.push_back({stem + ".bias", {out}, FixtureEntry::Init::bias, false, {}, {}});
    return *this;
}

WeightList& WeightList::norm(const std::string& stem, int dims, bool bias) {
    entries.push_back({stem + ".weight", {dims}, FixtureEntry::Init::norm, false, {}, {}});
    if (bias) entries.push_back({stem + ".bias", {dims}, FixtureEntry::Init::normBias, false, {}, {}});
    return *this;
}

WeightList& WeightList::embedding(const std::string& stem, int rows, int dims) {
    entries.push_back({stem + ".weight", {rows, dims}, FixtureEntry::Init::embedding, true, {}, {}});
    return *this;
}

WeightList& WeightList::tensor(const std::string& key, tensor::Shape shape) {
    // Takes the bias range of -0.1 to 0.1 and is not quantized.
    entries.push_back({key, std::move(shape), FixtureEntry::Init::bias, false, {}, {}});
    return *this;
}

WeightList& WeightList::raw(const std::string& key, const std::string& dtype, tensor::Shape shape, std::string bytes) {
    // The bytes are written as given, so they must already hold the shape's elements in the layout
    // of that dtype.
    entries.push_back({key, std::move(shape), FixtureEntry::Init::raw, false, dtype, std::move(bytes)});
    return *this;
}

namespace {

Array randomValue(const FixtureEntry& e, tensor::random::State& state) {
    switch (e.init) {
        case FixtureEntry::Init::linear: {
            // The bound shrinks with the input size: 64 inputs give 1 / 8 = 0.125.
            const double bound = 1.0 / std::sqrt(static_cast<double>(e.shape.back()));
            return tensor::random::uniform(-bound, bound, e.shape, tensor::float32, &state);
        }
        case FixtureEntry::Init::bias:
        case FixtureEntry::Init::normBias:
            return tensor::random::uniform(-0.1, 0.1, e.shape, tensor::float32, &state);
        case FixtureEntry::Init::norm:
            return tensor::random::uniform(0.8, 1.2, e.shape, tensor::float32, &state);
        case FixtureEntry::Init::embedding:
            return tensor::random::normal(e.shape, tensor::float32, 0.0, 1.0, &state);
        case FixtureEntry::Init::raw:
            break;
    }
    throw std::logic_error("raw entries have no random value");
}

// The module path of a quantizable "<path>.weight".
std::string modulePath(const std::string& key) { return key.substr(0, key.size() - std::string(".weight").size()); }

// The (group size, bits) an entry is stored with, or none for plain storage.
std::optional<std::pair<int, int>> quantizationOf(const ModelFixture& f, const FixtureEntry& e) {
    // The writer and dequantizedFixtureWeights() both decide through this function, so they agree
    // on which entries are quantized and how.
    if (f.storage != FixtureStorage::affine4 || !e.quantizable) return std::nullopt;
    int group = f.groupSize;
    int bits = 4;
    auto override = f.quantizationOverrides.find(modulePath(e.key));
    if (override != f.quantizationOverrides.end()) {
        // An override of false keeps the module plain. An object replaces just the fields it
        // names: {"bits": 8} keeps the fixture's group size. Any other value leaves the defaults.
        if (override->second.is_boolean() && !override->second.get<bool>()) return std::nullopt;
        if (override->second.is_object()) {
            group = override->second.value("group_size", group);
            bits = override->second.value("bits", bits);
        }
    }
    // Groups must fill the last axis exactly: with a group size of 32, an axis of 64 passes and
    // one of 48 throws.
    if (e.shape.back() % group != 0) {
        throw std::invalid_argument("fixture entry '" + e.key + "' has a last axis of " +
                                    std::to_string(e.shape.back()) + ", not a multiple of the group size " +
                                    std::to_string(group));
    }
    return std::make_pair(group, bits);
}

struct Stored {
    std::string dtype;
    tensor::Shape shape;
    std::string bytes;
};

template <class T>
std::string bytesOf(const Array& a) {
    const auto values = a.toVector<T>();
    std::string out(values.size() * sizeof(T), '\0');
    // Copies the host's byte order, while safetensors data is little-endian, so this relies on a
    // little-endian machine. T must match the array's dtype, which the switch in storedArray()
    // ensures.
    std::memcpy(out.data(), values.data(), out.size());
    return out;
}

Stored storedArray(const Array& a) {
    switch (a.dtype()) {
        case tensor::float32:
            return {"F32", a.shape(), bytesOf<float>(a)};
        case tensor::bfloat16:
            return {"BF16", a.shape(), bytesOf<tensor::bfloat16_t>(a)};
        case tensor::uint32:
            return {"U32", a.shape(), bytesOf<uint32_t>(a)};
        default:
            throw std::invalid_argument("fixture arrays are float32, bfloat16 or uint32");
    }
}

// The file is an 8-byte header length, a JSON header, then the tensor data. Offsets count from the
// start of the data: tensors of 16 and 8 bytes get [0, 16] and [16, 24]. They hold because the
// write loop walks the same sorted map in the same order.
void writeSafetensors(const std::filesystem::path& path, const std::map<std::string, Stored>& tensors) {
    json::Json header = json::Json::object();
    header["__metadata__"] = {{"format", "mlx"}};
    size_t offset = 0;
    for (const auto& [key, t] : tensors) {
        header[key] = {{"dtype", t.dtype},
                       {"shape", std::vector<int64_t>(t.shape.begin(), t.shape.end())},
                       {"data_offsets", {offset, offset + t.bytes.size()}}};
        offset += t.bytes.size();
    }
    // Padding with spaces, which JSON ignores, keeps the data aligned to 8 bytes: a header of 61
    // characters grows to 64 and the data starts at byte 72.
    std::string text = header.dump();
    while (text.size() % 8 != 0) text.push_back(' ');
    std::ofstream out(path, std::ios::binary);
    // Taken after the padding, because the reader finds the data by this length.
    const uint64_t length = text.size();
    out.write(reinterpret_cast<const char*>(&length), sizeof(length));
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    for (const auto& [key, t] : tensors) out.write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::unordered_map<std::string, Array> fixtureWeights(const ModelFixture& f) {
    tensor::random::State state(f.seed);
    std::unordered_map<std::string, Array> out;
    for (const auto& e : f.weights.entries) {
        // Raw entries are left out and draw nothing, so adding one does not change the other
        // values.
        if (e.init != FixtureEntry::Init::raw) out.insert_or_assign(e.key, randomValue(e, state));
    }
    return out;
}

std::unordered_map<std::string, Array> dequantizedFixtureWeights(const ModelFixture& f) {
    auto weights = fixtureWeights(f);
    for (const auto& e : f.weights.entries) {
        auto q = quantizationOf(f, e);
        if (!q) continue;
        // The round trip gives the rounded values that a model reading the quantized file computes
        // with, so results can be compared without the loss of quantization showing up as an
        // error.
        auto [packed, scales, biases] = tensor::quantize(weights.at(e.key), q->first, q->second);
        weights.insert_or_assign(e.key, tensor::dequantize(packed, scales, biases, q->first, q->second));
    }
    return weights;
}

void writeModelFixture(const std::filesystem::path& directory, const ModelFixture& f) {
    std::filesystem::create_directories(directory);
    json::Json config = f.config;
    if (f.storage == FixtureStorage::affine4) {
        json::Json q = {{"group_size", f.groupSize}, {"bits", 4}};
        // Overrides sit beside the defaults, keyed by module path, so config.json describes the
        // same choices that quantizationOf() makes.
        for (const auto& [path, value] : f.quantizationOverrides) q[path] = value;
        config["quantization"] = q;
    }
    writeTextFile(directory / "config.json", config.dump(2));

    const auto weights = fixtureWeights(f);
    std::map<std::string, Stored> stored;
    for (const auto& e : f.weights.entries) {
        // Must come before the lookup below: fixtureWeights() has no raw entries, and at() would
        // throw.
        if (e.init == FixtureEntry::Init::raw) {
            stored[e.key] = {e.rawDtype, e.shape, e.rawBytes};
            continue;
        }
        const Array& value = weights.at(e.key);
        // One quantized weight becomes three tensors under the module path: the packed integers,
        // and the scales and biases needed to turn them back into floats.
        if (auto q = quantizationOf(f, e)) {
            auto [packed, scales, biases] = tensor::quantize(value, q->first, q->second);
            const std::string stem = modulePath(e.key);
            stored[stem + ".weight"] = storedArray(packed);
            stored[stem + ".scales"] = storedArray(scales);
            stored[stem + ".biases"] = storedArray(*biases);
        } else {
            // With bfloat16 storage the file holds rounded values, while fixtureWeights() still
            // returns float32. Plain entries of a quantized fixture stay float32.
            stored[e.key] = storedArray(f.storage == FixtureStorage::bfloat16 ? value.astype(tensor::bfloat16) : value);
        }
    }
    writeSafetensors(directory / "model.safetensors", stored);

    if (f.withTokenizer) {
        const auto source = fixturesDir() / "tokenizer-qwen3";
        for (const char* name : {"tokenizer.json", "tokenizer_config.json"}) {
            // When a tokenizer file is missing, the config and weights have already been written
            // to the directory.
            if (!std::filesystem::exists(source / name)) {
                throw std::runtime_error("tokenizer fixture missing: " + (source / name).string() +
                                         " (run scripts/install-deps)");
            }
            // Overwriting lets a fixture be written again into the same directory.
            std::filesystem::copy_file(source / name, directory / name,
                                       std::filesystem::copy_options::overwrite_existing);
        }
    }
}

}  // namespace brevon::testing
