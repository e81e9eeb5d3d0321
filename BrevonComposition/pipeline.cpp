/*
 * Reads and checks the bundle manifest, converts it to and from JSON, and builds the errors that
 * describe a failure. load finds the file and hands its parsed content to BundleManifest::decode,
 * reporting read, parse and field failures as one error kind that carries the path. Reading and
 * version checking are separate steps, so a caller that depends on a supported version has to pass
 * the loaded manifest to validate itself.
 */
#include "BrevonComposition/pipeline.h"

#include <exception>
#include <system_error>
#include <utility>

#include "support/files/files.h"

namespace brevon::composition {

namespace fs = std::filesystem;

// Takes the version this program is built for, so the result passes validate as long as
// pipelineVersion lies inside supportedPipelineVersions, as 5 does in 5...5.
BundleManifest BundleManifest::defaultManifest() {
    return BundleManifest{BrevonPipeline::pipelineVersion, {"adapter", "steering"}};
}

BundleManifest BundleManifest::decode(const json::Json& json) {
    BundleManifest manifest;
    manifest.pipelineVersion = json::required<int>(json, "pipelineVersion");
    manifest.components = json::required<std::vector<std::string>>(json, "components");
    return manifest;
}

json::Json BundleManifest::toJson() const {
    json::Json json = json::Json::object();
    json["pipelineVersion"] = pipelineVersion;
    json["components"] = components;
    return json;
}

BundleManifestError::BundleManifestError(Kind kind, const std::string& description, fs::path location, int found,
                                         BrevonPipeline::ClosedRange supported)
    : Error(kind == Kind::fileMissing ? ErrorKind::notFound : ErrorKind::corruptData, description),
      kind_(kind),
      location_(std::move(location)),
      found_(found),
      supported_(supported) {}

BundleManifestError BundleManifestError::fileMissing(const fs::path& location) {
    return {Kind::fileMissing, "MANIFEST.json not found at " + location.string(), location, 0, {0, 0}};
}

BundleManifestError BundleManifestError::decodeFailed(const fs::path& location, const std::string& underlying) {
    return {Kind::decodeFailed,
            "Failed to decode MANIFEST.json at " + location.string() + ": " + underlying,
            location,
            0,
            {0, 0}};
}

BundleManifestError BundleManifestError::unsupportedVersion(int found, BrevonPipeline::ClosedRange supported) {
    return {Kind::unsupportedVersion,
            "Bundle pipelineVersion " + std::to_string(found) + " outside supported range " +
                std::to_string(supported.lowerBound) + "..." + std::to_string(supported.upperBound) +
                ". Upgrade brevon-server to match the Mac app.",
            {},
            found,
            supported};
}

namespace BundleManifestLoader {

BundleManifest load(const fs::path& bundlePath) {
    const fs::path candidates[] = {bundlePath / "MANIFEST.json", bundlePath / "Resources" / "MANIFEST.json"};
    // Starting from the top-level path means that when neither file exists, the error names that
    // path and not the one under Resources.
    fs::path location = candidates[0];
    for (const auto& candidate : candidates) {
        if (files::entryExists(candidate)) {
            location = candidate;
            break;
        }
    }
    if (!files::entryExists(location)) throw BundleManifestError::fileMissing(location);
    try {
        // Reading happens inside the try as well, so a file that exists but cannot be read is
        // reported as decodeFailed, not as fileMissing.
        return BundleManifest::decode(json::parse(files::readFile(location), "content"));
    } catch (const BundleManifestError&) {
        throw;
    } catch (const std::exception& error) {
        throw BundleManifestError::decodeFailed(location, error.what());
    }
}

BundleManifest loadOrDefault(const fs::path& bundlePath) noexcept {
    try {
        return load(bundlePath);
    } catch (...) {
        // The cause is dropped here; a caller that must tell a missing manifest from a malformed
        // one needs load instead.
        return BundleManifest::defaultManifest();
    }
}

void validate(const BundleManifest& manifest) {
    // Both ends are inclusive: with the range 5...5, versions 4 and 6 are both refused.
    if (!BrevonPipeline::supportedPipelineVersions.contains(manifest.pipelineVersion)) {
        throw BundleManifestError::unsupportedVersion(manifest.pipelineVersion,
                                                      BrevonPipeline::supportedPipelineVersions);
    }
}

}  // namespace BundleManifestLoader

}  // namespace brevon::composition
