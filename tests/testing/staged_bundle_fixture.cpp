/*
 * Builds an app-like directory tree holding a fake model bundle, and predicts the file list a
 * staged copy of it should have. The writer turns one options value into paths and hands each file
 * to a helper that deletes before it writes, then returns the paths callers need later. The
 * prediction touches no disk, so a test passes the same options to both functions and compares the
 * prediction with what was staged.
 */
#include "tests/testing/staged_bundle_fixture.h"

#include <algorithm>

#include "tests/testing/test_support.h"

namespace brevon::testing {

namespace fs = std::filesystem;

namespace {

// A new file each time, as an app update installs one: a staged hard link keeps the old content.
void put(const fs::path& path, const std::string& text) {
    std::error_code ignored;
    fs::remove(path, ignored);
    writeTextFile(path, text);
}

}  // namespace

// The version goes into the XML unescaped, so it must not contain characters such as < or &.
std::string StagedBundleOptions::infoPlistWithVersion(const std::string& version) {
    return R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.brevonai.vantrel</string>
	<key>CFBundleShortVersionString</key>
	<string>)" +
           version +
           R"(</string>
</dict>
</plist>
)";
}

StagedBundle writeStagedBundle(const fs::path& appPath, const StagedBundleOptions& o) {
    StagedBundle bundle;
    bundle.appPath = appPath;
    bundle.bundlePath = appPath / "Contents" / "Resources";
    const fs::path& b = bundle.bundlePath;
    fs::create_directories(b);
    // Without subdirectories every call yields the bundle directory itself, so the file names must
    // stay distinct across the groups.
    const auto in = [&](const char* subdirectory) { return o.resourceSubdirectories ? b / subdirectory : b; };

    const fs::path model = in("ModelResources");
    bundle.weightsPath = model / "model.safetensors";
    put(bundle.weightsPath, o.weights);
    put(model / "config.json", R"({"model_type": "qwen3"})");
    put(model / "tokenizer.json", "{}");
    put(model / "tokenizer_config.json", "{}");
    put(model / "generation_config.json", R"({"eos_token_id": 2})");

    // The adapter's place does not depend on resourceSubdirectories: the default "Adapters" gives
    // Contents/Resources/Adapters/adapters.safetensors in either layout.
    const fs::path adapters = o.adapterDirectory.empty() ? b : b / o.adapterDirectory;
    bundle.adapterPath = adapters / "adapters.safetensors";
    put(bundle.adapterPath, o.adapter);
    put(adapters / "adapter_config.json", R"({"rank": 8})");

    put(in("SteeringResources") / "revolutionary_vector_layer17.safetensors", "steering");
    put(in("PromptResources") / "system-prompt.txt", "You are helpful.");
    put(in("SoftPromptResources") / "wellbeing_softprompt.safetensors", "soft prompt");

    // Both possible manifest places are cleared first, so a second call that moves or drops the
    // manifest leaves no old one to be found.
    std::error_code ignored;
    fs::remove(b / "MANIFEST.json", ignored);
    fs::remove(b / "Resources" / "MANIFEST.json", ignored);
    if (o.manifestVersion) {
        put(o.manifestUnderResources ? b / "Resources" / "MANIFEST.json" : b / "MANIFEST.json",
            R"({"pipelineVersion": )" + std::to_string(*o.manifestVersion) +
                R"(, "components": ["adapter", "steering"]})");
    }
    // Matters when infoPlist is absent: a plist from an earlier call would otherwise remain.
    fs::remove(appPath / "Contents" / "Info.plist", ignored);
    if (o.infoPlist) put(appPath / "Contents" / "Info.plist", *o.infoPlist);
    return bundle;
}

// Staging has one target layout, so of all the options just manifestVersion affects the result;
// the adapter is listed under ModelResources/Adapters wherever the bundle keeps it.
std::vector<std::string> expectedStagedFiles(const StagedBundleOptions& o) {
    std::vector<std::string> files = {"ModelResources/model.safetensors",
                                      "ModelResources/config.json",
                                      "ModelResources/tokenizer.json",
                                      "ModelResources/tokenizer_config.json",
                                      "ModelResources/generation_config.json",
                                      "ModelResources/Adapters/adapters.safetensors",
                                      "ModelResources/Adapters/adapter_config.json",
                                      "SteeringResources/revolutionary_vector_layer17.safetensors",
                                      "PromptResources/system-prompt.txt",
                                      "SoftPromptResources/wellbeing_softprompt.safetensors"};
    if (o.manifestVersion) files.push_back("MANIFEST.json");
    // Byte order puts "MANIFEST.json" ahead of "ModelResources/...", as 'A' sorts before 'o',
    // though it was appended last.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace brevon::testing
