#pragma once

// Constants shared across the composition, and the bundle manifest: the pipeline version a bundle was built
// with and the components it carries.

#include <bit>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/json/json.h"

namespace brevon::composition {

namespace BrevonPipeline {

struct ClosedRange {
    int lowerBound;
    int upperBound;
    constexpr bool contains(int v) const { return lowerBound <= v && v <= upperBound; }
};

// The bundle format version this program is built for, and the manifest versions it accepts.
inline constexpr int pipelineVersion = 5;
inline constexpr ClosedRange supportedPipelineVersions{5, 5};
// The decoder layer whose residual stream receives the steering vector; also the layer in steering file names.
inline constexpr int steeringLayer = 17;
// Turns a steering alpha into the rotation of rotation steering; one ulp below the float nearest pi/10.
inline constexpr float steeringAngleScale = std::bit_cast<float>(0x3EA0D97Bu);
// The decoder layers the adapter covers.
inline constexpr ClosedRange loraLayerRange{14, 21};
// Tensor names in the soft-prompt and steering safetensors files.
inline constexpr std::string_view softPromptKey = "soft_prompt", steeringVectorKey = "steering_vector",
                                  steeringNormKey = "caa_norm";
// The default model identifier, in account/name form.
inline constexpr std::string_view modelHubID = "quorvel/brevon-vantrel-8b-1bit";

}  // namespace BrevonPipeline

// JSON form: {"pipelineVersion": integer, "components": [string, ...]}; other keys are ignored on reading.
struct BundleManifest {
    int pipelineVersion = 5;
    std::vector<std::string> components;

    // Version 5 with the components "adapter" and "steering".
    static BundleManifest defaultManifest();
    // Both keys required; throws json::DecodeError naming the key.
    static BundleManifest decode(const json::Json& json);
    json::Json toJson() const;

    bool operator==(const BundleManifest&) const = default;
};

// what() is the description.
class BundleManifestError : public Error {
public:
    enum class Kind { fileMissing, decodeFailed, unsupportedVersion };

    static BundleManifestError fileMissing(const std::filesystem::path& location);
    static BundleManifestError decodeFailed(const std::filesystem::path& location, const std::string& underlying);
    static BundleManifestError unsupportedVersion(int found, BrevonPipeline::ClosedRange supported);

    Kind kind() const { return kind_; }
    // The manifest location (fileMissing, decodeFailed); empty otherwise.
    const std::filesystem::path& location() const { return location_; }
    // The version found and the range accepted (unsupportedVersion); zero otherwise.
    int found() const { return found_; }
    BrevonPipeline::ClosedRange supported() const { return supported_; }

private:
    BundleManifestError(Kind kind, const std::string& description, std::filesystem::path location, int found,
                        BrevonPipeline::ClosedRange supported);

    Kind kind_;
    std::filesystem::path location_;
    int found_;
    BrevonPipeline::ClosedRange supported_;
};

namespace BundleManifestLoader {

// Reads "MANIFEST.json" in the bundle directory, else "Resources/MANIFEST.json"; does not check the version.
// Throws BundleManifestError (fileMissing, decodeFailed).
BundleManifest load(const std::filesystem::path& bundlePath);
// load(), or the default manifest when it fails for any reason.
BundleManifest loadOrDefault(const std::filesystem::path& bundlePath) noexcept;
// Throws BundleManifestError::unsupportedVersion unless the version lies in supportedPipelineVersions.
void validate(const BundleManifest& manifest);

}  // namespace BundleManifestLoader

}  // namespace brevon::composition
