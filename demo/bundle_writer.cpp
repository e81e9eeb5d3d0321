/*
 * Writes a small model bundle to disk stage by stage, then can compose that same bundle and save
 * prefilled system-prompt caches into it. The stages in writeTinyBundle draw their weights from
 * one random state, so the order of the stages is part of what a seed produces. Arrays and text go
 * through small helpers that create parent folders and, for encrypted assets, pass the bytes
 * through the caller's seal function. The caches come last because composing reads the files
 * written before.
 */
#include "demo/bundle_writer.h"

#include <stdexcept>

#include "BrevonComposition/compose.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonComposition/retrieval/retrieval_context.h"
#include "model-loading/model_container.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/language_model.h"
#include "support/async/task.h"
#include "support/files/files.h"
#include "support/json/json.h"
#include "tensor/eval.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tensor/random.h"

namespace brevon::demo {

namespace fs = std::filesystem;
using tensor::Array;

namespace {

// Creates the parent folders first, so callers can name a file in a stage folder that does not
// exist yet. The mode is octal: owner read and write, read for the rest.
void writeText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    files::writeFileAtomically(path, text, 0644);
}

// Checks the callback before use, so an encrypt flag without a seal function gives a message
// naming the option and not std::bad_function_call.
std::string sealed(const TinyBundleOptions& options, std::string_view plaintext) {
    if (!options.seal) throw std::invalid_argument("an encrypted bundle asset needs TinyBundleOptions::seal");
    return options.seal(plaintext);
}

// The safetensors writer takes a path, so getting the bytes in memory means a round trip through
// `scratch`, which is removed before returning. `scratch` must not name a file worth keeping, and
// its folder must exist.
std::string safetensorsBytes(const fs::path& scratch, const tensor::io::ArrayMap& arrays) {
    tensor::io::saveSafetensors(scratch.string(), arrays);
    auto bytes = files::readFile(scratch);
    fs::remove(scratch);
    return bytes;
}

// Writes a safetensors file at `path`, or its sealed bytes at `path` + ".enc".
void writeArrays(const fs::path& path, const tensor::io::ArrayMap& arrays, const TinyBundleOptions& options,
                 bool encrypt) {
    fs::create_directories(path.parent_path());
    if (!encrypt) {
        tensor::io::saveSafetensors(path.string(), arrays);
        return;
    }
    // The scratch file sits beside the target under its own name: for "adapters.safetensors" it is
    // "plain-adapters.safetensors", and the result is "adapters.safetensors.enc". It is already
    // removed when sealed() runs, so a missing seal function does not leave it behind.
    const auto plain = safetensorsBytes(path.parent_path() / ("plain-" + path.filename().string()), arrays);
    writeText(path.string() + ".enc", sealed(options, plain));
}

// The key/value caches of `messages` prefilled by the composed model, saved as a prompt-cache file.
void writeCache(const composition::Composition& composed, const json::Json& messages, const fs::path& path) {
    const auto tokens = composed.tokenizer->upstream()->applyChatTemplate(messages, std::nullopt, std::nullopt, false);
    // perform() hands the context to this callback; only the model is passed out, and syncWait
    // blocks until it arrives.
    auto take = [](loading::ModelContext context) { return context.model; };
    auto model = async::syncWait(composed.container->perform(std::move(take)));
    auto cache = model->newCache(std::nullopt);
    // The array is built from int32 values, so the token ids are copied into a vector of that type
    // first. The shape {1, n} is a batch of one sequence.
    std::vector<int32_t> narrow(tokens.begin(), tokens.end());
    // The call is made for its effect on `cache`; the logits are not used afterwards.
    tensor::Array logits = (*model)(tensor::Array(narrow, {1, static_cast<int>(narrow.size())}, tensor::int32), cache);
    std::vector<tensor::Array> state;
    for (const auto& layer : cache) {
        for (const auto& array : layer->state()) state.push_back(array);
    }
    // Evaluates the collected state of the layers in one call before the caches are saved.
    tensor::eval(state);
    fs::create_directories(path.parent_path());
    runtime::savePromptCache(path, cache, {});
}

}  // namespace

// Sets four fields and leaves the rest at the TinyQwen3Options defaults. With 18 layers the
// highest index is 17, the layer named in the steering file names.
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

// One state seeded with o.seed feeds the adapter, then the soft prompt, then the steering vectors.
// Switching off or resizing an earlier stage therefore changes the values of the later ones under
// the same seed.
TinyBundle writeTinyBundle(const fs::path& directory, const TinyBundleOptions& o) {
    TinyBundle bundle{directory, directory / "ModelResources"};
    fs::create_directories(directory);
    writeTinyQwen3(bundle.modelDir, o.model);
    tensor::random::State state(o.seed);
    const int hidden = o.model.hiddenSize;

    // With the default version 5 the text is {"pipelineVersion": 5, "components": ["adapter",
    // "steering"]}.
    if (o.manifestVersion) {
        writeText(directory / "MANIFEST.json", R"({"pipelineVersion": )" + std::to_string(*o.manifestVersion) +
                                                   R"(, "components": ["adapter", "steering"]})");
    }

    if (o.withAdapter) {
        const auto adapters = directory / "Adapters";
        writeText(adapters / "adapter_config.json",
                  R"({"num_layers": )" + std::to_string(o.adapterLayers) +
                      R"(, "fine_tune_type": "lora", "lora_parameters": {"rank": 4, "scale": 2.0,)"
                      R"( "keys": ["self_attn.q_proj", "self_attn.v_proj"]}})");
        tensor::io::ArrayMap arrays;
        // With 18 layers and 4 adapter layers this is 14, so layers 14 to 17 get adapters.
        // adapterLayers must not exceed hiddenLayers, or the names would start at a negative
        // index.
        const int first = o.model.hiddenLayers - o.adapterLayers;
        for (int layer = first; layer < o.model.hiddenLayers; ++layer) {
            const std::string p = "model.layers." + std::to_string(layer) + ".self_attn.";
            // The inner size 4 below must equal the "rank" in the config text above. A {hidden, 4}
            // times {4, qOut} product spans the whole projection, whose output width is heads
            // times head size.
            const int qOut = o.model.attentionHeads * o.model.headDim;
            const int vOut = o.model.kvHeads * o.model.headDim;
            arrays[p + "q_proj.lora_a"] = tensor::random::uniform(-0.2, 0.2, {hidden, 4}, tensor::float32, &state);
            arrays[p + "q_proj.lora_b"] = tensor::random::uniform(-0.2, 0.2, {4, qOut}, tensor::float32, &state);
            arrays[p + "v_proj.lora_a"] = tensor::random::uniform(-0.2, 0.2, {hidden, 4}, tensor::float32, &state);
            arrays[p + "v_proj.lora_b"] = tensor::random::uniform(-0.2, 0.2, {4, vOut}, tensor::float32, &state);
        }
        writeArrays(adapters / "adapters.safetensors", arrays, o, o.encryptAdapter);
    }

    // One row per soft-prompt position, each as wide as the model's hidden size. The default of 4
    // rows matches the four placeholder characters in the default system prompt.
    if (o.withSoftPrompt) {
        tensor::io::ArrayMap arrays{
            {"soft_prompt", tensor::random::normal({o.softPromptRows, hidden}, tensor::float32, 0.0, 1.0, &state)}};
        writeArrays(directory / "SoftPromptResources" / "wellbeing_softprompt.safetensors", arrays, o,
                    o.encryptSoftPrompt);
    }

    // Each feature gets its own vector drawn from the shared state, so the order of the list
    // matters, while caa_norm is the same single value for all. These files are written
    // unencrypted.
    for (const auto& feature : o.steeringFeatures) {
        tensor::io::ArrayMap arrays{
            {"steering_vector", tensor::random::normal({hidden}, tensor::float32, 0.0, 1.0, &state)},
            {"caa_norm", Array(std::vector<float>{o.caaNorm}, {1})}};
        writeArrays(directory / "SteeringResources" / (feature + "_vector_layer17.safetensors"), arrays, o, false);
    }

    if (o.systemPrompt) {
        const auto prompts = directory / "PromptResources";
        writeText(prompts / "system-prompt.txt", *o.systemPrompt);
        // The sealed copy is added beside the plain text, unlike the array assets, where
        // encryption replaces the plain file.
        if (o.encryptSystemPrompt) writeText(prompts / "system-prompt.txt.enc", sealed(o, *o.systemPrompt));
    }
    if (o.withPromptCaches) writePromptCaches(directory);
    return bundle;
}

void writePromptCaches(const fs::path& bundlePath) {
    using namespace composition;
    // Both cache sources are disabled because their files are what this function produces. The
    // adapter, soft prompt and steering are switched on so that the saved key/value state comes
    // from the fully composed model.
    CompositionRequest request{
        .modelDir = bundlePath / "ModelResources",
        .bundlePath = bundlePath,
        .modelHubID = std::string(BrevonPipeline::modelHubID),
        .cacheLimit = 256ll << 20,
        .systemPrompt = SystemPromptSource::bundled(),
        .adapter = AdapterSource::bundled(),
        .softPrompt = SoftPromptSource::bundled(),
        .steering = SteeringRequest(SteeringFeature::revolutionary, 0.5f, SteeringRequest::Mode::additive, {}),
        .systemPromptCache = SystemPromptCacheSource::disabled(),
        .ragSystemPromptCache = SystemPromptCacheSource::disabled(),
    };
    const Composition composed = async::syncWait(compose(std::move(request)));
    // Checked before the optional is dereferenced below.
    if (!composed.systemPrompt) {
        throw std::invalid_argument("the bundle at " + bundlePath.string() + " has no system prompt to cache");
    }
    const auto system = [](const std::string& content) {
        return json::Json::array({json::Json{{"role", "system"}, {"content", content}}});
    };
    const fs::path prompts = bundlePath / "PromptResources";
    writeCache(composed, system(*composed.systemPrompt), prompts / "system-prompt-cache.safetensors");
    // The addendum is joined on directly, with no separator added here.
    writeCache(composed,
               system(*composed.systemPrompt + std::string(retrieval::RetrievalContext::ragSystemPromptAddendum)),
               prompts / "system-prompt-rag-cache.safetensors");
    // Runs after both files are written, since writeCache still uses the composed model and
    // tokenizer.
    composed.cleanup();
}

TinyBundle writeDemoBundle(const fs::path& directory, const fs::path& tokenizerDirectory) {
    TinyBundleOptions options;
    options.model.tokenizerDirectory = tokenizerDirectory;
    options.withPromptCaches = true;
    return writeTinyBundle(directory, options);
}

}  // namespace brevon::demo
