/*
 * Maps steering features to file names, finds those files in a bundle and reads tensors from them.
 * A lookup builds the base name from the feature and layer, then probes two directories; loading
 * is a separate step that takes the path found, or any other path. Loading checks that the
 * required tensors are present, but not their shapes. A failed lookup returns nothing, while a
 * file lacking required content throws.
 */
#include "BrevonComposition/steering.h"

#include <array>
#include <bit>

#include "BrevonComposition/pipeline.h"
#include "support/files/files.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"

namespace brevon::composition {

namespace fs = std::filesystem;

namespace {

// Indexed by the enum's numeric value, so the order must match the declaration: persona is 1 and
// selects "persona". A new feature needs an entry here, in the enum and in allCases().
constexpr std::array<std::string_view, 3> kRawValues{"revolutionary", "persona", "identity"};

constexpr std::string_view kConditionVectorKey = "condition_vector";
constexpr std::string_view kConditionThresholdKey = "condition_threshold";
// 0.1 as a 32-bit float.
constexpr float kDefaultConditionThreshold = std::bit_cast<float>(0x3DCCCCCDu);

// The bundle's top directory wins when both places hold the file.
std::optional<fs::path> findFile(const fs::path& bundlePath, const std::string& baseName) {
    const std::string name = baseName + ".safetensors";
    for (const fs::path& candidate : {bundlePath / name, bundlePath / "SteeringResources" / name}) {
        if (files::entryExists(candidate)) return candidate;
    }
    return std::nullopt;
}

// The pointer refers into the map, so the map must outlive it; both loaders keep theirs in a local
// until the tensor has been copied into the result.
const tensor::Array* lookup(const tensor::io::ArrayMap& arrays, std::string_view key) {
    const auto found = arrays.find(std::string(key));
    return found == arrays.end() ? nullptr : &found->second;
}

// The first element of a scalar tensor (its first element in row-major order), as a float; nothing when it
// has no elements.
std::optional<float> firstElement(const tensor::Array& array) {
    // Taking index 0 needs at least one element, so an empty tensor is turned away first.
    if (array.size() == 0) return std::nullopt;
    // Flattening first lets one index serve any shape: a [2, 3] tensor becomes 6 elements, and
    // element 0 is the former [0, 0].
    return tensor::take(tensor::flatten(array), 0, 0).item<float>();
}

}  // namespace

// at() throws std::out_of_range for a value cast from outside the enumerators, such as 3. The view
// points at a string literal, so it stays valid for the whole run.
std::string_view SteeringFeature::rawValue() const { return kRawValues.at(value_); }

// Searches only allCases(), so a feature left out of that list could not be parsed back from its
// text.
std::optional<SteeringFeature> SteeringFeature::fromRawValue(std::string_view text) {
    for (const SteeringFeature feature : allCases()) {
        if (feature.rawValue() == text) return feature;
    }
    return std::nullopt;
}

const std::vector<SteeringFeature>& SteeringFeature::allCases() {
    static const std::vector<SteeringFeature> cases{revolutionary, persona, identity};
    return cases;
}

std::string SteeringFeature::filename(int layer) const {
    return std::string(rawValue()) + "_vector_layer" + std::to_string(layer);
}

SteeringLoaderError SteeringLoaderError::keysMissing(const fs::path& location) {
    return {Kind::keysMissing, "Steering safetensors at " + location.string() + " is missing '" +
                                   std::string(BrevonPipeline::steeringVectorKey) + "' or '" +
                                   std::string(BrevonPipeline::steeringNormKey) + "'"};
}

SteeringLoaderError SteeringLoaderError::fileNotFound(const std::string& what) {
    return {Kind::fileNotFound, "Steering vector file not found: " + what};
}

namespace SteeringLoader {

std::optional<fs::path> findVectorFile(const fs::path& bundlePath, SteeringFeature feature, int layer) {
    return findFile(bundlePath, feature.filename(layer));
}

SteeringVector loadVector(const fs::path& location) {
    const auto arrays = tensor::io::loadSafetensors(location.string()).arrays;
    const tensor::Array* vector = lookup(arrays, BrevonPipeline::steeringVectorKey);
    const tensor::Array* norm = lookup(arrays, BrevonPipeline::steeringNormKey);
    if (vector == nullptr || norm == nullptr) throw SteeringLoaderError::keysMissing(location);
    // An empty norm tensor carries no norm: the file lacks what it must hold.
    const auto caaNorm = firstElement(*norm);
    if (!caaNorm) throw SteeringLoaderError::keysMissing(location);
    return SteeringVector{*vector, *caaNorm};
}

// For layer 17 this tries "condition_vector_layer17.safetensors" in the bundle directory, then in
// "SteeringResources". The name holds no feature, so one file serves the layer whatever the
// feature.
std::optional<fs::path> findConditionFile(const fs::path& bundlePath, int layer) {
    return findFile(bundlePath, "condition_vector_layer" + std::to_string(layer));
}

ConditionVector loadCondition(const fs::path& location) {
    const auto arrays = tensor::io::loadSafetensors(location.string()).arrays;
    const tensor::Array* vector = lookup(arrays, kConditionVectorKey);
    if (vector == nullptr) throw SteeringLoaderError::keysMissing(location);
    float threshold = kDefaultConditionThreshold;
    // Absent and empty differ: without the tensor the default stands, but a threshold tensor with
    // no elements is rejected rather than replaced by the default.
    if (const tensor::Array* stored = lookup(arrays, kConditionThresholdKey)) {
        const auto first = firstElement(*stored);
        if (!first) throw SteeringLoaderError::keysMissing(location);
        threshold = *first;
    }
    return ConditionVector{*vector, threshold};
}

}  // namespace SteeringLoader

}  // namespace brevon::composition
