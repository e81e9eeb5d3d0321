#pragma once

// Steering features, their vector files in a bundle, and loading the vectors and their norms.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "tensor/array.h"

namespace brevon::composition {

class SteeringFeature {
public:
    enum Value : std::uint8_t { revolutionary, persona, identity };

    constexpr SteeringFeature(Value value) : value_(value) {}
    constexpr operator Value() const { return value_; }

    // "revolutionary", "persona", "identity".
    std::string_view rawValue() const;
    // Exact match of a raw value, letter case included.
    static std::optional<SteeringFeature> fromRawValue(std::string_view text);
    // revolutionary, persona, identity.
    static const std::vector<SteeringFeature>& allCases();

    // The vector file's name without extension: "persona_vector_layer17".
    std::string filename(int layer) const;

private:
    Value value_;
};

struct SteeringVector {
    tensor::Array vector;
    float caaNorm;
};

struct ConditionVector {
    tensor::Array vector;
    float threshold;
};

class SteeringLoaderError : public Error {
public:
    enum class Kind { keysMissing, fileNotFound };

    // "Steering safetensors at <path> is missing 'steering_vector' or 'caa_norm'"
    static SteeringLoaderError keysMissing(const std::filesystem::path& location);
    // "Steering vector file not found: <what>"
    static SteeringLoaderError fileNotFound(const std::string& what);

    Kind kind() const { return kind_; }

private:
    SteeringLoaderError(Kind kind, const std::string& description)
        : Error(kind == Kind::fileNotFound ? ErrorKind::notFound : ErrorKind::corruptData, description), kind_(kind) {}

    Kind kind_;
};

namespace SteeringLoader {

// "<feature>_vector_layer<layer>.safetensors" in the bundle directory, else under "SteeringResources/".
std::optional<std::filesystem::path> findVectorFile(const std::filesystem::path& bundlePath, SteeringFeature feature,
                                                    int layer);
// "steering_vector" unchanged and element 0 of "caa_norm" as a float. Throws SteeringLoaderError::keysMissing
// (a tensor absent, an empty "caa_norm") or the safetensors loader's error.
SteeringVector loadVector(const std::filesystem::path& location);

// "condition_vector_layer<layer>.safetensors", searched the same way.
std::optional<std::filesystem::path> findConditionFile(const std::filesystem::path& bundlePath, int layer);
// "condition_vector" unchanged and element 0 of the optional "condition_threshold" (else 0.1). Throws
// SteeringLoaderError::keysMissing or the safetensors loader's error.
ConditionVector loadCondition(const std::filesystem::path& location);

}  // namespace SteeringLoader

}  // namespace brevon::composition
