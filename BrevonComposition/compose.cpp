#include "BrevonComposition/compose.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <system_error>

#include "BrevonComposition/adapter_crypto.h"
#include "BrevonComposition/pipeline.h"
#include "BrevonComposition/stage_sources.h"
#include "BrevonComposition/staging_downloader.h"
#include "architectures/llm_model_factory.h"
#include "architectures/qwen3.h"
#include "model-loading/lora/lora_container.h"
#include "model-loading/model_configuration.h"
#include "model-loading/model_container.h"
#include "model-runtime/generation/tokenizer.h"
#include "support/files/files.h"
#include "support/logging/log.h"
#include "tensor/memory.h"

namespace brevon::composition {

namespace {

namespace fs = std::filesystem;

std::shared_ptr<spdlog::logger> log() { return logging::logger("com.brevonai.server", "composition"); }

std::shared_ptr<architectures::Qwen3Model> requireQwen3(const loading::ModelContext& context) {
    auto model = std::dynamic_pointer_cast<architectures::Qwen3Model>(context.model);
    if (!model) throw CompositionError::modelNotQwen3();
    return model;
}

// Removes the decrypted adapter directory once the adapter has been read, on success and on failure alike:
// the adapter's arrays are then in memory (mapped files stay readable after their names are gone).
struct DecryptedAdapterGuard {
    std::optional<fs::path> directory;
    ~DecryptedAdapterGuard() {
        if (directory) AdapterCrypto::cleanup(*directory);
    }
};

}  // namespace

async::Task<Composition> compose(CompositionRequest request, CompositionCheckpoint checkpoint) {
    const auto started = std::chrono::steady_clock::now();
    const auto phase = [&checkpoint] {
        if (checkpoint) checkpoint();
    };
    // 1. Manifest: a missing or unreadable one is the default; the version must be supported.
    BundleManifestLoader::validate(BundleManifestLoader::loadOrDefault(request.bundlePath));

    // 2-3. The model directory and its single weights file.
    if (!files::entryExists(request.modelDir)) throw CompositionError::modelDirMissing(request.modelDir);
    const auto weights = request.modelDir / "model.safetensors";
    if (!files::entryExists(weights)) throw CompositionError::modelFileMissing(weights);

    // 4. The buffer cache limit holds from here on, whatever happens next. A negative limit keeps nothing.
    tensor::setCacheLimit(static_cast<std::size_t>(std::max<std::int64_t>(request.cacheLimit, 0)));

    log()->info("composing the model in '{}' with the bundle '{}'", request.modelDir.string(),
                request.bundlePath.string());
    AdapterCrypto::warnIfDefaultKey(request.bundlePath, *log());

    phase();
    // 5-6. Load through a staging directory of links to the model files; nothing is downloaded.
    auto configuration = loading::ModelConfiguration::fromId(request.modelHubID, "main", std::nullopt,
                                                             "Why do protests fail?", {}, std::nullopt);
    StagingDownloader downloader(request.modelDir);
    HFTokenizerLoader tokenizerLoader;
    loading::ProgressHandler ignoreProgress = [](const loading::Progress&) {};
    const auto& factory = architectures::LLMModelFactory::shared();
    auto container = co_await factory->loadContainer(downloader, tokenizerLoader, std::move(configuration), false,
                                                     std::move(ignoreProgress));

    phase();
    // 7. The composition's own tokenizer, from a second staging directory.
    auto tokenizer = HFTokenizerLoader::loadBridge(downloader.stage());

    ActiveStages stages{};

    phase();
    // 8. Adapter.
    std::optional<fs::path> adapterTempDir;
    std::optional<fs::path> adapterDir;
    if (const auto* directory = std::get_if<AdapterSource::Directory>(&request.adapter.value)) {
        adapterDir = directory->url;
    } else if (std::holds_alternative<AdapterSource::Bundled>(request.adapter.value)) {
        if (AdapterCrypto::hasEncryptedAdapter(request.bundlePath)) {
            adapterTempDir = AdapterCrypto::decryptAdapterToTemp(request.bundlePath);
            adapterDir = adapterTempDir;
        } else if (auto config = AdapterCrypto::findAdapterResource(request.bundlePath, "adapter_config.json")) {
            adapterDir = config->parent_path();
        }
    }
    if (adapterDir) {
        std::shared_ptr<loading::LoRAContainer> adapter;
        {
            const DecryptedAdapterGuard decrypted{adapterTempDir};
            adapter = std::make_shared<loading::LoRAContainer>(loading::LoRAContainer::fromDirectory(*adapterDir));
        }
        auto apply = [adapter](loading::ModelContext context) { adapter->load(*context.model); };
        co_await container->perform(std::move(apply));
        stages.adapterApplied = true;
    }

    phase();
    // 9. Soft prompt, installed now; the per-request switch takes it off and on later.
    auto softPrompt = loadSoftPrompt(request.softPrompt, request.bundlePath);
    if (softPrompt) {
        auto install = [rows = *softPrompt](loading::ModelContext context) {
            requireQwen3(context)->model()->setSoftPrompt(rows);
        };
        co_await container->perform(std::move(install));
        stages.softPromptApplied = true;
    }
    auto softPromptCache = std::make_shared<const SoftPromptCache>(softPrompt);

    phase();
    // 10. Steering at the steering layer; alpha 0 looks nothing up.
    if (request.steering.isActive()) {
        auto vector = loadSteeringVector(request.steering, request.bundlePath);
        const bool rotation = request.steering.mode == SteeringRequest::Mode::rotation;
        const float effectiveAlpha =
            request.steering.alpha * (rotation ? BrevonPipeline::steeringAngleScale : vector.caaNorm);
        auto install = [entry = architectures::SteeringEntry(
                            vector.vector, effectiveAlpha,
                            rotation ? architectures::SteeringMode::rotation : architectures::SteeringMode::additive,
                            std::nullopt, 0.0f)](loading::ModelContext context) {
            requireQwen3(context)->model()->modifySteeringVectors(
                [&entry](auto& vectors) { vectors.insert_or_assign(BrevonPipeline::steeringLayer, entry); });
        };
        co_await container->perform(std::move(install));
        stages.steeringApplied = true;
        stages.steeringMode = std::string(request.steering.mode.rawValue());
        stages.steeringAlpha = request.steering.alpha;
    }

    // The shape prompt-cache files must have to be used with this model (known for Qwen3 models; another
    // architecture composes without hooks and without the check).
    std::optional<PromptCacheShape> promptCacheShape;
    auto readShape = [&promptCacheShape](loading::ModelContext context) {
        if (auto qwen3 = std::dynamic_pointer_cast<architectures::Qwen3Model>(context.model)) {
            const auto& configuration = qwen3->configuration();
            promptCacheShape = PromptCacheShape{static_cast<std::size_t>(configuration.hiddenLayers),
                                                configuration.kvHeads, configuration.headDim};
        }
    };
    co_await container->perform(std::move(readShape));

    phase();
    // 11-12. System prompt and the prebuilt cache paths (read per request, not here).
    auto systemPrompt = resolveSystemPromptSource(request.systemPrompt, request.bundlePath);
    auto systemPromptCachePath = resolveSystemPromptCache(request.systemPromptCache, request.bundlePath);
    auto ragSystemPromptCachePath = resolveRAGSystemPromptCache(request.ragSystemPromptCache, request.bundlePath);

    // 13. Stages and result.
    stages.systemPromptApplied = systemPrompt.has_value();
    if (systemPrompt) {
        stages.systemPromptChars = static_cast<std::int64_t>(generation::graphemeBoundaries(*systemPrompt).size()) - 1;
    }
    stages.systemPromptCacheLoaded = systemPromptCachePath.has_value();

    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - started;
    log()->info("model composed in {:.1f} s: {}", elapsed.count(), stages.toJson().dump());

    co_return Composition{
        .container = std::move(container),
        .tokenizer = std::move(tokenizer),
        .systemPrompt = std::move(systemPrompt),
        .stages = std::move(stages),
        .systemPromptCachePath = std::move(systemPromptCachePath),
        .ragSystemPromptCachePath = std::move(ragSystemPromptCachePath),
        .softPromptCache = std::move(softPromptCache),
        .adapterTempDir = std::move(adapterTempDir),
        .promptCacheShape = promptCacheShape,
    };
}

}  // namespace brevon::composition
