#include "tests/testing/bundle_fixture.h"

#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tensor/random.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/test_support.h"

namespace brevon::testing {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

std::string safetensorsBytes(const fs::path& scratch, const tensor::io::ArrayMap& arrays) {
    tensor::io::saveSafetensors(scratch.string(), arrays);
    auto bytes = readTextFile(scratch);
    fs::remove(scratch);
    return bytes;
}

// Writes a safetensors file at `path`, or its sealed bytes at `path` + ".enc".
void writeArrays(const fs::path& path, const tensor::io::ArrayMap& arrays, bool encrypt) {
    fs::create_directories(path.parent_path());
    if (!encrypt) {
        tensor::io::saveSafetensors(path.string(), arrays);
        return;
    }
    const auto plain = safetensorsBytes(path.parent_path() / ("plain-" + path.filename().string()), arrays);
    writeTextFile(path.string() + ".enc", sealAsset(plain, testAssetKey()));
}

}  // namespace

TinyQwen3Options TinyBundleOptions::servedTinyQwen3() {
    TinyQwen3Options model;
    model.hiddenLayers = 18;
    model.vocabularySize = 151936;
    model.tieWordEmbeddings = true;
    model.weights = FixtureWeights::affine4;
    return model;
}

std::string TinyBundleOptions::defaultSystemPrompt() {
    // U+2592 is the placeholder token's text; at the start of a line four of them stay four tokens.
    return "You are a careful assistant.\n\u2592\u2592\u2592\u2592 Answer briefly. \U0001F469\u200D\U0001F52C";
}

TinyBundle writeTinyBundle(const fs::path& directory, const TinyBundleOptions& o) {
    TinyBundle bundle{directory, directory / "ModelResources"};
    fs::create_directories(directory);
    writeTinyQwen3(bundle.modelDir, o.model);
    tensor::random::State state(o.seed);
    const int hidden = o.model.hiddenSize;

    if (o.manifestVersion) {
        writeTextFile(directory / "MANIFEST.json", R"({"pipelineVersion": )" + std::to_string(*o.manifestVersion) +
                                                       R"(, "components": ["adapter", "steering"]})");
    }

    if (o.withAdapter) {
        const auto adapters = directory / "Adapters";
        writeTextFile(adapters / "adapter_config.json",
                      R"({"num_layers": )" + std::to_string(o.adapterLayers) +
                          R"(, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 2.0,)"
                          R"( "keys": ["self_attn.q_proj", "self_attn.v_proj"]}})");
        tensor::io::ArrayMap arrays;
        const int first = o.model.hiddenLayers - o.adapterLayers;
        for (int layer = first; layer < o.model.hiddenLayers; ++layer) {
            const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
            const int qOut = o.model.attentionHeads * o.model.headDim;
            const int vOut = o.model.kvHeads * o.model.headDim;
            arrays[p + "q_proj.lora_a"] = tensor::random::uniform(-0.2, 0.2, {hidden, 4}, tensor::float32, &state);
            arrays[p + "q_proj.lora_b"] = tensor::random::uniform(-0.2, 0.2, {4, qOut}, tensor::float32, &state);
            arrays[p + "v_proj.lora_a"] = tensor::random::uniform(-0.2, 0.2, {hidden, 4}, tensor::float32, &state);
            arrays[p + "v_proj.lora_b"] = tensor::random::uniform(-0.2, 0.2, {4, vOut}, tensor::float32, &state);
        }
        writeArrays(adapters / "adapters.safetensors", arrays, o.encryptAdapter);
    }

    if (o.withSoftPrompt) {
        tensor::io::ArrayMap arrays{
            {"soft_prompt", tensor::random::normal({o.softPromptRows, hidden}, tensor::float32, 0.0, 1.0, &state)}};
        writeArrays(directory / "SoftPromptResources" / "wellbeing_softprompt.safetensors", arrays,
                    o.encryptSoftPrompt);
    }

    for (const auto& feature : o.steeringFeatures) {
        tensor::io::ArrayMap arrays{
            {"steering_vector", tensor::random::normal({hidden}, tensor::float32, 0.0, 1.0, &state)},
            {"caa_norm", Array(std::vector<float>{o.caaNorm}, {1})}};
        writeArrays(directory / "SteeringResources" / (feature + "_vector_layer17.safetensors"), arrays, false);
    }

    if (o.systemPrompt) {
        const auto prompts = directory / "PromptResources";
        writeTextFile(prompts / "system-prompt.txt", *o.systemPrompt);
        if (o.encryptSystemPrompt) {
            writeTextFile(prompts / "system-prompt.txt.enc", sealAsset(*o.systemPrompt, testAssetKey()));
        }
    }
    return bundle;
}

}  // namespace brevon::testing
