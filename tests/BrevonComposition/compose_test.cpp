/*
 * Composes tiny model-and-asset bundles end to end and checks which stages took effect, what the
 * resulting model computes and how failures are reported. A test writes a bundle to disk, adjusts
 * the request from requestFor, and passes it to composeNow, which blocks until the composition is
 * ready or throws. modelOf or qwen3Of then takes the model out of the container so that logits,
 * greedy tokens or installed vectors can be compared with a reference run. The Compose fixture
 * points TMPDIR at a directory of its own before any composition runs, which lets tests look for
 * leftovers there. Prompt-cache tests compose first, because the composed model itself produces
 * the cache file that a second composition finds.
 */
#include "BrevonComposition/compose.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

#include "BrevonComposition/pipeline.h"
#include "architectures/llm_model.h"
#include "architectures/llm_type_registry.h"
#include "architectures/qwen3.h"
#include "model-loading/lora/lora_layers.h"
#include "model-loading/model_container.h"
#include "model-runtime/cache/kv_cache_simple.h"
#include "model-runtime/cache/prompt_cache.h"
#include "model-runtime/generation/token_iterator.h"
#include "model-runtime/generation/user_input.h"
#include "support/crypto/crypto.h"
#include "support/json/json.h"
#include "tensor/eval.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/bundle_fixture.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using architectures::Qwen3Model;
using brevon::testing::entriesWithPrefix;
using brevon::testing::ScopedEnvironmentVariable;
using brevon::testing::TempDir;
using brevon::testing::TinyBundle;
using brevon::testing::TinyBundleOptions;
using generation::TokenId;
using json::Json;
using loading::ModelContext;
using tensor::Array;

// Asks for each stage from the bundle itself, so a test states only what it changes. Parts that
// the bundle lacks, such as the prebuilt prompt caches, are still requested and simply come out as
// not loaded.
CompositionRequest requestFor(const TinyBundle& bundle) {
    return CompositionRequest{
        .modelDir = bundle.modelDir,
        .bundlePath = bundle.bundlePath,
        .modelHubID = std::string(BrevonPipeline::modelHubID),
        .cacheLimit = 64 << 20,
        .systemPrompt = SystemPromptSource::bundled(),
        .adapter = AdapterSource::bundled(),
        .softPrompt = SoftPromptSource::bundled(),
        .steering = SteeringRequest(SteeringFeature::revolutionary, 0.5f, SteeringRequest::Mode::additive, {}),
        .systemPromptCache = SystemPromptCacheSource::bundled(),
        .ragSystemPromptCache = SystemPromptCacheSource::bundled(),
    };
}

// Takes the request by value, so a caller can keep its own copy and change it for the next
// composition. An exception thrown while composing surfaces here, which the tests for failures
// rely on.
Composition composeNow(CompositionRequest request) { return async::syncWait(compose(std::move(request))); }

// The lambda runs inside the container with its context and hands out the shared pointer, so the
// model stays alive even if the composition was a temporary. It is the container's own model and
// not a copy: a later change made through the composition shows in it.
std::shared_ptr<runtime::LanguageModel> modelOf(const Composition& composition) {
    auto take = [](ModelContext context) { return context.model; };
    return async::syncWait(composition.container->perform(std::move(take)));
}

// Gives null when the composed model is of another class, so tests assert on the pointer before
// using it or expect the null itself.
std::shared_ptr<Qwen3Model> qwen3Of(const Composition& composition) {
    return std::dynamic_pointer_cast<Qwen3Model>(modelOf(composition));
}

// The forward pass takes a leading batch dimension: three ids become an array of shape [1, 3]. Ids
// are narrowed to 32 bits first to match the array's element type.
Array batch(const std::vector<TokenId>& ids) {
    std::vector<int32_t> narrow(ids.begin(), ids.end());
    return Array(narrow, {1, static_cast<int>(narrow.size())}, tensor::int32);
}

// Logits of the last position of a fresh forward pass.
std::vector<float> lastLogits(runtime::LanguageModel& model, const std::vector<TokenId>& ids) {
    // The empty cache list makes the pass start from nothing, so the result depends on the ids and
    // the model's current state alone. The ids must not be empty, or the last position would be
    // -1.
    Array logits = model(batch(ids), {});
    const int last = logits.shape(1) - 1;
    // Keeps one row of the [batch, positions, vocabulary] output. With 5 ids, last is 4 and the
    // slice runs from {0, 4, 0} to {1, 5, vocabulary}. The conversion to float32 makes the values
    // readable as float whatever type the model computes in.
    return tensor::slice(logits, {0, last, 0}, {1, last + 1, logits.shape(2)})
        .astype(tensor::float32)
        .toVector<float>();
}

// Forward passes split their work over the thread pool by its current size, so repeated runs agree only to
// float rounding.
float maxDifference(const std::vector<float>& a, const std::vector<float>& b) {
    // Infinity makes a length mismatch fail the closeness checks and keeps the loop from reading
    // past the shorter vector.
    if (a.size() != b.size()) return INFINITY;
    float worst = 0;
    for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return worst;
}
// Upper bound for runs that should agree. Runs that should differ must do so by more than 0.1, a
// hundred times as much, so rounding cannot be taken for an effect.
constexpr float kRounding = 1e-3f;

// Generates up to count tokens after the prompt. With a cache, the prompt must hold only the
// tokens that follow what the cache already covers; without one, it must be the whole prompt. The
// list is passed by value but its layers are shared pointers, so generation advances the caller's
// layers too.
std::vector<TokenId> greedy(const std::shared_ptr<runtime::LanguageModel>& model, const std::vector<TokenId>& prompt,
                            std::optional<runtime::KVCacheList> cache, int count = 8) {
    runtime::GenerateParameters parameters;
    // Temperature 0 picks the likeliest token at each step, so two runs can be compared token by
    // token with no random seed involved.
    parameters.temperature = 0;
    parameters.maxTokens = count;
    std::vector<int32_t> narrow(prompt.begin(), prompt.end());
    // Unlike batch(), the iterator is given a flat array of shape [n], without the batch
    // dimension.
    generation::TokenIterator iterator(Array(narrow, {static_cast<int>(narrow.size())}, tensor::int32), model,
                                       std::move(cache), parameters);
    std::vector<TokenId> tokens;
    while (auto token = iterator.next()) tokens.push_back(*token);
    return tokens;
}

// The system message has to come first: promptsOf renders element 0 alone as the system turn.
std::vector<Json> chat(const std::string& system, const std::string& user) {
    return {Json{{"role", "system"}, {"content", system}}, Json{{"role", "user"}, {"content", user}}};
}

// Applying an adapter puts a LoRA layer in place of the plain projection, so the dynamic type of
// one attention projection tells whether the layer was adapted. The index is not range-checked, so
// the layer must exist in the model.
bool isAdapterLayer(const Qwen3Model& model, int layer) {
    auto projection = model.model()->layers[static_cast<size_t>(layer)]->attention->wq;
    return dynamic_cast<loading::LoRALayer*>(projection.get()) != nullptr;
}

// Every test gets a temporary directory of its own, so leftovers of decryption and staging can be listed.
class Compose : public ::testing::Test {
protected:
    // Declaration order matters: the variable below is initialised from this directory's path, and
    // as members are destroyed in reverse, the directory outlives the variable that points to it.
    TempDir temporary;
    ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path().string()};
    // Holds the bundles and files that the tests write themselves, under paths of their own.
    TempDir work;
};

// Changes one part of a fully enabled request per case, then checks that the reported stages agree
// with what is really installed in the model, so a stage cannot merely be reported as applied.
TEST_F(Compose, EveryStageOnAndEachStageOff) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    const auto prompt = TinyBundleOptions::defaultSystemPrompt();
    struct Case {
        const char* name;
        std::function<void(CompositionRequest&)> change;
        ActiveStages expected;
    };
    // The baseline that the other expectations are edited from. Mode and alpha repeat what
    // requestFor asks for. The cache flag is false although the request asks for the bundled
    // cache, because the tiny bundle is written without one.
    const ActiveStages all{.adapterApplied = true,
                           .softPromptApplied = true,
                           .steeringApplied = true,
                           .steeringMode = "additive",
                           .steeringAlpha = 0.5f,
                           .systemPromptApplied = true,
                           .systemPromptChars = 51,  // the emoji with its joiner is one character
                           .systemPromptCacheLoaded = false};
    // Works on a copy, so an edit for one case does not reach the next. The baseline is captured
    // by reference and must outlive the calls, which it does within this test.
    auto with = [&all](std::function<void(ActiveStages&)> edit) {
        auto stages = all;
        edit(stages);
        return stages;
    };
    const Case cases[] = {
        {"every stage", [](CompositionRequest&) {}, all},
        {"adapter disabled", [](CompositionRequest& r) { r.adapter = AdapterSource::disabled(); },
         with([](ActiveStages& s) { s.adapterApplied = false; })},
        {"adapter from a directory",
         [&bundle](CompositionRequest& r) { r.adapter = AdapterSource::directory(bundle.bundlePath / "Adapters"); },
         all},
        {"soft prompt disabled", [](CompositionRequest& r) { r.softPrompt = SoftPromptSource::disabled(); },
         with([](ActiveStages& s) { s.softPromptApplied = false; })},
        {"steering alpha 0", [](CompositionRequest& r) { r.steering = SteeringRequest::disabled(); },
         with([](ActiveStages& s) {
             // A disabled stage reports no mode and no alpha at all, not an alpha of 0, so three
             // fields differ from the baseline.
             s.steeringApplied = false;
             s.steeringMode.reset();
             s.steeringAlpha.reset();
         })},
        {"system prompt disabled", [](CompositionRequest& r) { r.systemPrompt = SystemPromptSource::disabled(); },
         with([](ActiveStages& s) {
             // A disabled prompt has no character count, whereas the explicit empty prompt in the
             // next case counts as applied with 0 characters. The two must stay distinguishable.
             s.systemPromptApplied = false;
             s.systemPromptChars.reset();
         })},
        {"explicit empty system prompt",
         [](CompositionRequest& r) { r.systemPrompt = SystemPromptSource::explicit_(""); },
         with([](ActiveStages& s) { s.systemPromptChars = 0; })},
    };
    for (const auto& c : cases) {
        // Built anew in each round so that the changes of earlier cases do not pile up.
        auto request = requestFor(bundle);
        c.change(request);
        const auto composition = composeNow(request);
        EXPECT_EQ(composition.stages, c.expected) << c.name;
        // The adapter here is stored unencrypted, so nothing has to be decrypted into a temporary
        // directory, not even when it is given as a directory.
        EXPECT_FALSE(composition.adapterTempDir) << c.name;

        const auto model = qwen3Of(composition);
        ASSERT_TRUE(model) << c.name;
        // Layers are numbered 0 to 17. Layer 17 is the last one the adapter covers, and layer 13
        // just below is the first one outside the range 14 to 17, so the pair checks both sides of
        // that limit.
        EXPECT_EQ(isAdapterLayer(*model, 17), c.expected.adapterApplied) << c.name;
        EXPECT_FALSE(isAdapterLayer(*model, 13)) << c.name;  // only the last four layers carry the adapter
        EXPECT_EQ(model->model()->softPrompt().has_value(), c.expected.softPromptApplied) << c.name;
        // The soft prompt is kept in two places: installed in the model, and in this holder, from
        // which setSoftPromptActive can put it back later. Both must agree after composing.
        EXPECT_EQ(composition.softPromptCache->value().has_value(), c.expected.softPromptApplied) << c.name;
        EXPECT_EQ(model->model()->steeringVectors().count(17), c.expected.steeringApplied ? 1u : 0u) << c.name;
        EXPECT_EQ(composition.systemPrompt.has_value(), c.expected.systemPromptApplied) << c.name;
        // A count of 51 picks out the cases that use the bundle's own prompt. The disabled and the
        // empty case have other counts and are left out of the text comparison.
        if (c.expected.systemPromptChars == 51) {
            EXPECT_EQ(composition.systemPrompt, prompt) << c.name;
        }
    }
}

// Starts from a model with adapter, soft prompt and steering all off, then turns on one at a time.
// A stage that was installed but had no effect on the forward pass would fail here.
TEST_F(Compose, EveryStageChangesWhatTheModelComputes) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    auto plainRequest = requestFor(bundle);
    plainRequest.adapter = AdapterSource::disabled();
    plainRequest.softPrompt = SoftPromptSource::disabled();
    plainRequest.steering = SteeringRequest::disabled();
    const auto plain = composeNow(plainRequest);
    // The same ids go to each model, so a difference in the logits comes from the model and not
    // from the text. The system prompt has to stay on, as it carries the placeholders that the
    // soft prompt acts on.
    const auto ids = plain.tokenizer->applyChatTemplate(chat(*plain.systemPrompt, "Hello"));
    const auto base = lastLogits(*modelOf(plain), ids);

    // The steering case calls requestFor with an empty bundle because only the steering field is
    // taken from the result; the empty paths are thrown away.
    for (const auto& change : std::vector<std::function<void(CompositionRequest&)>>{
             [](CompositionRequest& r) { r.adapter = AdapterSource::bundled(); },
             [](CompositionRequest& r) { r.softPrompt = SoftPromptSource::bundled(); },
             [](CompositionRequest& r) { r.steering = requestFor({}).steering; }}) {
        auto request = plainRequest;
        change(request);
        EXPECT_GT(maxDifference(lastLogits(*modelOf(composeNow(request)), ids), base), 0.1f);
    }
}

// Follows the requested alpha to the strength installed in the model. In additive mode it is
// multiplied by the norm stored with the vector: the expected values 0.5 to 4 and -1 to -8 imply a
// stored norm of 8, and the sign is kept. Rotation uses a fixed angle scale in place of the norm.
TEST_F(Compose, SteeringStrengthIsAlphaTimesTheAngleScaleOrTheStoredNorm) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    // Read straight from the bundle as the reference for the installed vector.
    const auto vector = SteeringLoader::loadVector(
        *SteeringLoader::findVectorFile(bundle.bundlePath, SteeringFeature::revolutionary, 17));
    struct Case {
        SteeringRequest::Mode mode;
        float alpha;
        float effective;
        architectures::SteeringMode installed;
    };
    // The rotation strength is written as a bit pattern so that no decimal rounding enters the
    // expectation.
    const Case cases[] = {
        {SteeringRequest::Mode::rotation, 1.0f, std::bit_cast<float>(0x3EA0D97Bu),
         architectures::SteeringMode::rotation},
        {SteeringRequest::Mode::additive, 0.5f, 4.0f, architectures::SteeringMode::additive},
        {SteeringRequest::Mode::additive, -1.0f, -8.0f, architectures::SteeringMode::additive},
    };
    for (const auto& c : cases) {
        auto request = requestFor(bundle);
        request.steering = SteeringRequest(SteeringFeature::revolutionary, c.alpha, c.mode, std::nullopt);
        const auto composition = composeNow(request);
        const auto steering = qwen3Of(composition)->model()->steeringVectors();
        // Steering must be installed on one layer only, and the lookup below throws if that layer
        // is not 17.
        ASSERT_EQ(steering.size(), 1u);
        const auto& entry = steering.at(17);
        // Compares bits and not values, so even a difference in the last place, such as from
        // multiplying in another order or precision, is caught.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(entry.effectiveAlpha), std::bit_cast<std::uint32_t>(c.effective))
            << c.mode.rawValue() << " " << c.alpha;
        EXPECT_EQ(entry.mode, c.installed);
        // These requests set no condition, so the entry must hold no condition vector and a
        // threshold of 0.
        EXPECT_FALSE(entry.conditionVector);
        EXPECT_EQ(entry.conditionThreshold, 0.0f);
        // The vector is installed as it was stored. The strength is kept beside it in
        // effectiveAlpha and is not multiplied into the values.
        EXPECT_EQ(entry.vector.toVector<float>(), vector.vector.toVector<float>());
        // The stages report the alpha that was asked for, not the effective one: for the last case
        // -1, while the model holds -8.
        EXPECT_EQ(composition.stages.steeringAlpha, c.alpha);
        EXPECT_EQ(composition.stages.steeringMode, std::string(c.mode.rawValue()));
    }

    // A vector file of the caller's replaces the bundle's.
    const auto own = work / "own.safetensors";
    // Both the constant 0.25 and the norm 2 differ from the bundle's, so the checks below can tell
    // which file was used.
    tensor::io::saveSafetensors(
        own.string(), {{"steering_vector", tensor::full({64}, 0.25f)}, {"caa_norm", tensor::full({1}, 2.0f)}});
    auto request = requestFor(bundle);
    request.steering.overrideFile = own;
    const auto entry = qwen3Of(composeNow(request))->model()->steeringVectors().at(17);
    // The request's alpha of 0.5 times the file's norm of 2 gives 1. With the bundle's norm of 8
    // it would have been 4.
    EXPECT_EQ(entry.effectiveAlpha, 1.0f);
    EXPECT_EQ(entry.vector.toVector<float>(), std::vector<float>(64, 0.25f));
}

TEST_F(Compose, EncryptedBundleComposesLikeThePlainOneAndLeavesNothingDecrypted) {
    // Comes first because the key is needed twice: when the fixture encrypts the bundle and again
    // when composing decrypts it.
    brevon::testing::ScopedTestAssetKey key;
    TinyBundleOptions encryptedOptions;
    encryptedOptions.encryptAdapter = true;
    encryptedOptions.encryptSoftPrompt = true;
    const auto plainBundle = brevon::testing::writeTinyBundle(work / "plain");
    const auto encryptedBundle = brevon::testing::writeTinyBundle(work / "encrypted", encryptedOptions);
    // Makes sure that the bundle holds no plain adapter weights, so a successful composition must
    // have gone through decryption.
    ASSERT_FALSE(fs::exists(encryptedBundle.bundlePath / "Adapters" / "adapters.safetensors"));

    const auto plain = composeNow(requestFor(plainBundle));
    const auto encrypted = composeNow(requestFor(encryptedBundle));
    EXPECT_EQ(encrypted.stages, plain.stages);
    // The path is still recorded after composing, but the directory itself is already gone by
    // then. The checks below cover both, and the search by prefix also finds directories whose
    // path was not recorded.
    ASSERT_TRUE(encrypted.adapterTempDir);
    EXPECT_TRUE(encrypted.adapterTempDir->filename().string().starts_with("brevon-adapter-"));
    EXPECT_FALSE(fs::exists(*encrypted.adapterTempDir));
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-adapter-").empty());
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-sp-").empty());
    EXPECT_EQ(entriesWithPrefix(temporary.path(), "brevon-staging-").size(), 4u);  // two per composition

    const auto ids = plain.tokenizer->applyChatTemplate(chat(*plain.systemPrompt, "What is a protest?"));
    // Equal stages alone would not show that the weights were decrypted correctly, so the two
    // models must also compute the same logits up to rounding.
    EXPECT_LT(maxDifference(lastLogits(*modelOf(encrypted), ids), lastLogits(*modelOf(plain), ids)), kRounding);
    // The directory no longer exists, so both calls have nothing to remove. Neither may throw.
    encrypted.cleanup();
    encrypted.cleanup();
}

TEST_F(Compose, WrongKeyFailsWithTheAuthenticationErrorAndLeavesNoDirectory) {
    TinyBundleOptions options;
    options.encryptAdapter = true;
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle", options);
    // Set only after the bundle has been written, so composing sees key values other than those
    // the adapter was encrypted under.
    ScopedEnvironmentVariable a{"BREVON_ASSET_KEY_A", std::string(64, '1')};
    ScopedEnvironmentVariable b{"BREVON_ASSET_KEY_B", std::string(64, '2')};
    // The error type of the crypto layer must come through unchanged and not be wrapped in a
    // composition error. The check after it covers clean-up on the failing path.
    EXPECT_THROW(composeNow(requestFor(bundle)), crypto::AuthenticationError);
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-adapter-").empty());
}

// Pins down the order of the early checks and the exact text of their messages.
TEST_F(Compose, BundleAndModelChecksComeFirst) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    brevon::testing::writeTextFile(work / "v4" / "MANIFEST.json", R"({"pipelineVersion": 4, "components": []})");
    // This directory has a config, an index and a shard, but no file named model.safetensors. It
    // shows that composing wants that single file and does not fall back to shards.
    fs::create_directories(work / "sharded");
    fs::copy_file(bundle.modelDir / "config.json", work / "sharded" / "config.json");
    brevon::testing::writeTextFile(work / "sharded" / "model.safetensors.index.json", R"({"weight_map": {}})");
    fs::copy_file(bundle.modelDir / "model.safetensors", work / "sharded" / "model-00001-of-00001.safetensors");

    {
        // The version is refused before any model file is looked at.
        auto request = requestFor(bundle);
        // Two things are wrong at once, the manifest version and the model directory. Which error
        // arrives shows which check ran first.
        request.bundlePath = work / "v4";
        request.modelDir = work / "absent";
        try {
            composeNow(request);
            // FAIL returns from the test at once. The loop below uses ADD_FAILURE, which records
            // the failure and lets the remaining cases run.
            FAIL() << "no error";
        } catch (const BundleManifestError& error) {
            EXPECT_EQ(error.kind(), BundleManifestError::Kind::unsupportedVersion);
            EXPECT_EQ(error.found(), 4);
        }
    }
    struct Case {
        const char* name;
        fs::path modelDir;
        CompositionError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"no model directory", work / "absent", CompositionError::Kind::modelDirMissing,
         "Model directory not found: " + (work / "absent").string()},
        {"sharded weights only", work / "sharded", CompositionError::Kind::modelFileMissing,
         "model.safetensors missing at " + (work / "sharded" / "model.safetensors").string()},
    };
    for (const auto& c : cases) {
        auto request = requestFor(bundle);
        request.modelDir = c.modelDir;
        try {
            composeNow(request);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const CompositionError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.name;
            EXPECT_EQ(error.what(), c.message) << c.name;
        }
    }
}

// A bundled part that is absent counts as switched off, while steering with a nonzero alpha is an
// explicit wish and fails if its vector file is absent.
TEST_F(Compose, ABundleWithoutManifestAdapterOrSteeringFilesComposes) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    fs::create_directories(work / "empty");
    auto request = requestFor(bundle);
    request.bundlePath = work / "empty";
    // Alpha 0 means no steering even though a feature and a mode are named, so no vector file is
    // looked for and both are reported as unset.
    request.steering = SteeringRequest(SteeringFeature::identity, 0.0f, SteeringRequest::Mode::rotation, std::nullopt);
    const auto composition = composeNow(request);
    EXPECT_EQ(composition.stages, (ActiveStages{.adapterApplied = false,
                                                .softPromptApplied = false,
                                                .steeringApplied = false,
                                                .steeringMode = std::nullopt,
                                                .steeringAlpha = std::nullopt,
                                                .systemPromptApplied = false,
                                                .systemPromptChars = std::nullopt,
                                                .systemPromptCacheLoaded = false}));
    EXPECT_FALSE(composition.adapterTempDir);

    // Steering asked for with no vector file in the bundle.
    request.steering.alpha = 1.0f;
    try {
        composeNow(request);
        FAIL() << "no error";
    } catch (const CompositionError& error) {
        EXPECT_EQ(error.kind(), CompositionError::Kind::steeringKeysMissing);
    }
}

// The system turn as the chat template renders it, and the whole prompt of a first question.
struct Prompts {
    std::vector<TokenId> systemTurn;
    std::vector<TokenId> whole;
};

// Needs a composition with a system prompt, since the optional is dereferenced unchecked.
Prompts promptsOf(const Composition& composition, const std::string& question) {
    const auto messages = chat(*composition.systemPrompt, question);
    Prompts prompts;
    // Uses the upstream tokenizer because the bridge ends its prompts with the empty reasoning
    // block. With that block appended, the system turn would no longer be a prefix of the whole
    // prompt, and a cache built from it could not be continued.
    prompts.systemTurn = composition.tokenizer->upstream()->applyChatTemplate(Json::array({messages[0]}), std::nullopt,
                                                                              std::nullopt, false);
    prompts.whole = composition.tokenizer->applyChatTemplate(messages);
    return prompts;
}

// Runs the tokens through the model once and saves the key/value state this leaves behind. The
// model must be the composed one, since adapter, soft prompt and steering all influence that
// state.
void writePromptCache(const std::shared_ptr<runtime::LanguageModel>& model, const std::vector<TokenId>& tokens,
                      const fs::path& path) {
    auto cache = model->newCache(std::nullopt);
    // The logits themselves are not used; the pass is made for its effect on the cache.
    Array logits = (*model)(batch(tokens), cache);
    std::vector<Array> state;
    for (const auto& layer : cache) {
        for (const auto& array : layer->state()) state.push_back(array);
    }
    // The arrays of all layers are evaluated together here, before the file is written.
    tensor::eval(state);
    runtime::savePromptCache(path, cache, {});
}

TEST_F(Compose, GenerationFromThePromptCacheMatchesPrefillingTheSystemPrompt) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    const auto first = composeNow(requestFor(bundle));
    EXPECT_FALSE(first.stages.systemPromptCacheLoaded);
    const auto prompts = promptsOf(first, "Why do protests fail?");
    ASSERT_LT(prompts.systemTurn.size(), prompts.whole.size());
    // Without this prefix property, cutting the system turn off the whole prompt further down
    // would leave the wrong tokens, and the comparison would mean nothing.
    ASSERT_TRUE(std::equal(prompts.systemTurn.begin(), prompts.systemTurn.end(), prompts.whole.begin()));
    // The soft prompt acts on this prompt: its text holds a run of four placeholders.
    const auto placeholders =
        std::count(prompts.systemTurn.begin(), prompts.systemTurn.end(), architectures::kSoftPromptPlaceholderTokenId);
    ASSERT_EQ(placeholders, 4);

    // The bundle's prebuilt cache is made by the composed model, as the bundle builder does.
    const auto cacheFile = bundle.bundlePath / "PromptResources" / "system-prompt-cache.safetensors";
    // Written after the first composition, which therefore had no cache. The second one below is
    // the first that can find the file.
    writePromptCache(modelOf(first), prompts.systemTurn, cacheFile);

    const auto composition = composeNow(requestFor(bundle));
    EXPECT_TRUE(composition.stages.systemPromptCacheLoaded);
    EXPECT_EQ(composition.systemPromptCachePath, cacheFile);
    EXPECT_FALSE(composition.ragSystemPromptCachePath);
    EXPECT_FALSE(composition.loadRagSystemPromptCacheCopy());

    const auto model = modelOf(composition);
    // What the cache does not cover. If the system turn had 60 tokens and the whole prompt 75, the
    // last 15 would be fed after the cache.
    const std::vector<TokenId> rest(prompts.whole.begin() + static_cast<long>(prompts.systemTurn.size()),
                                    prompts.whole.end());
    auto copy = composition.loadSystemPromptCacheCopy();
    auto other = composition.loadSystemPromptCacheCopy();
    ASSERT_TRUE(copy && other);
    // Passes the list by value, yet its layers are shared with copy, which is why copy's offset
    // has moved when it is checked below.
    const auto fromCache = greedy(model, rest, *copy);
    const auto fromPrompt = greedy(model, prompts.whole, std::nullopt);
    EXPECT_EQ(fromCache, fromPrompt);
    // Eight is the default count of greedy(). Two runs that both stopped early could be equal
    // without showing much.
    EXPECT_EQ(fromCache.size(), 8u);

    // Each copy is the request's own: extending one leaves the other at the end of the system turn.
    EXPECT_GT(copy->front()->offset(), static_cast<int64_t>(prompts.whole.size()));
    // The second copy was loaded before generation began and still ends at the system turn, so the
    // two loads share no layers.
    EXPECT_EQ(other->front()->offset(), static_cast<int64_t>(prompts.systemTurn.size()));

    // Only the retrieval cache: it is found, but does not count as the system-prompt cache.
    fs::rename(cacheFile, bundle.bundlePath / "system-prompt-rag-cache.safetensors");
    const auto rag = composeNow(requestFor(bundle));
    EXPECT_FALSE(rag.stages.systemPromptCacheLoaded);
    EXPECT_FALSE(rag.systemPromptCachePath);
    EXPECT_EQ(rag.ragSystemPromptCachePath, bundle.bundlePath / "system-prompt-rag-cache.safetensors");
    ASSERT_TRUE(rag.loadRagSystemPromptCacheCopy());

    // A cache file removed after composition gives no copy; the stages keep what composition saw.
    fs::remove(bundle.bundlePath / "system-prompt-rag-cache.safetensors");
    // Loading opens the file at the time of the call. A missing file therefore gives an empty
    // result and not an error, even though it was there when composing.
    EXPECT_FALSE(rag.loadRagSystemPromptCacheCopy());
    EXPECT_FALSE(composition.loadSystemPromptCacheCopy());
    EXPECT_TRUE(composition.stages.systemPromptCacheLoaded);

    // A damaged cache file is the reader's failure.
    brevon::testing::writeTextFile(cacheFile, "damaged");
    // The file is back at the remembered path, now unreadable. Unlike a missing file, this must
    // throw and not pass for an absent cache.
    EXPECT_THROW(composition.loadSystemPromptCacheCopy(), std::exception);
}

// The shape is checked when a cache is loaded and not while composing, and the error names the
// file and the first thing that does not fit.
TEST_F(Compose, APromptCacheOfAnotherModelsShapeIsRefusedWithTheFileName) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    const auto cacheFile = bundle.bundlePath / "PromptResources" / "system-prompt-cache.safetensors";
    const auto ragFile = bundle.bundlePath / "system-prompt-rag-cache.safetensors";
    // The served tiny model: 18 layers, 2 key/value heads of size 32.
    struct Case {
        const char* name;
        int layers;
        tensor::Shape keys;
        std::string detail;  // empty: accepted
    };
    // Shapes read [batch, heads, positions, head size]. The rejected cases each depart from the
    // model in one respect: layer count, heads at index 1, head size at index 3, or the number of
    // dimensions. The 5 positions are free, as they only say how many tokens the cache covers.
    const Case cases[] = {
        {"one layer", 1, {1, 2, 5, 32}, "it holds 1 layers, the model has 18"},
        {"more layers", 19, {1, 2, 5, 32}, "it holds 19 layers, the model has 18"},
        {"other head count", 18, {1, 4, 5, 32}, "layer 0 has 4 key/value heads, the model has 2"},
        {"other head size", 18, {1, 2, 5, 16}, "layer 0 has head size 16, the model has 32"},
        {"flat arrays",
         18,
         {2, 5, 32},
         "layer 0 holds an array of shape [2, 5, 32], expected [batch, heads, positions, "
         "head size]"},
        {"this model's shape", 18, {1, 2, 5, 32}, ""},
    };
    // Builds a cache with the given number of equal layers, using one shape for keys and values,
    // and puts the same bytes at both paths so that both loaders meet the same case.
    auto write = [&](int layers, const tensor::Shape& keys) {
        runtime::KVCacheList caches;
        for (int i = 0; i < layers; ++i) {
            auto cache = std::make_shared<runtime::KVCacheSimple>();
            cache->setState({tensor::ones(keys), tensor::ones(keys)});
            caches.push_back(cache);
        }
        runtime::savePromptCache(cacheFile, caches, {});
        // Overwriting has to be allowed because this runs once per case; by default copy_file
        // fails when the target exists.
        fs::copy_file(cacheFile, ragFile, fs::copy_options::overwrite_existing);
    };
    // Both files exist at composition; each request reads them afresh.
    write(1, {1, 2, 5, 32});
    // Succeeds although the files on disk hold just one layer at this point, which shows that a
    // misfit does not stop the composition.
    const auto composition = composeNow(requestFor(bundle));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.layers, c.keys);
        // Pairs each file with the member function that reads it. Both functions have the same
        // signature, which the braced list needs to deduce a single pair type.
        for (const auto& [path, load] : {std::pair{cacheFile, &Composition::loadSystemPromptCacheCopy},
                                         std::pair{ragFile, &Composition::loadRagSystemPromptCacheCopy}}) {
            if (c.detail.empty()) {
                const auto loaded = (composition.*load)();
                ASSERT_TRUE(loaded);
                EXPECT_EQ(loaded->size(), 18u);
                continue;
            }
            try {
                (composition.*load)();
                ADD_FAILURE() << "accepted " << path;
            } catch (const CompositionError& error) {
                EXPECT_EQ(error.kind(), CompositionError::Kind::promptCacheMismatch);
                // The error must carry the path of the file actually read. As both files have the
                // same content, only this and the message tell the two loaders apart.
                EXPECT_EQ(error.url(), path);
                EXPECT_EQ(std::string(error.what()),
                          "The prompt cache '" + path.string() + "' does not fit the model: " + c.detail);
            }
        }
    }
}

// Switches the soft prompt in the model that is already loaded. The pointer taken before the
// switch sees the change, so no new model is put in its place.
TEST_F(Compose, SoftPromptSwitchTurnsTheSpliceOffAndOnWithoutReloading) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    const auto composition = composeNow(requestFor(bundle));
    const auto model = qwen3Of(composition);
    const auto ids = promptsOf(composition, "Hello").whole;
    const auto on = lastLogits(*model, ids);

    async::syncWait(composition.setSoftPromptActive(false));
    EXPECT_FALSE(model->model()->softPrompt());
    const auto off = lastLogits(*model, ids);
    EXPECT_GT(maxDifference(off, on), 0.1f);

    async::syncWait(composition.setSoftPromptActive(true));
    // The second call finds the soft prompt already active and must leave things as they are.
    async::syncWait(composition.setSoftPromptActive(true));
    EXPECT_LT(maxDifference(lastLogits(*model, ids), on), kRounding);
    // What is installed again must equal the composition's kept copy, value for value.
    EXPECT_EQ(model->model()->softPrompt()->toVector<float>(), composition.softPromptCache->value()->toVector<float>());

    // Without a loaded soft prompt, switching on fails and changes nothing; switching off is fine.
    auto request = requestFor(bundle);
    request.softPrompt = SoftPromptSource::disabled();
    const auto without = composeNow(request);
    try {
        async::syncWait(without.setSoftPromptActive(true));
        FAIL() << "no error";
    } catch (const CompositionError& error) {
        EXPECT_EQ(error.kind(), CompositionError::Kind::softPromptKeyMissing);
    }
    // Having nothing to switch off is not an error, in contrast to switching on.
    async::syncWait(without.setSoftPromptActive(false));
    EXPECT_FALSE(qwen3Of(without)->model()->softPrompt());
}

TEST_F(Compose, BothTokenizersEndEveryChatPromptWithTheEmptyReasoningBlock) {
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    const auto composition = composeNow(requestFor(bundle));
    // The ids expected at the end of a prompt: an opening tag, a newline, a closing tag and a
    // newline, with no reasoning in between.
    const std::vector<TokenId> emptyBlock{TokenizerBridge::thinkOpenId, TokenizerBridge::newlineId,
                                          TokenizerBridge::thinkCloseId, TokenizerBridge::newlineId};

    // The model container's tokenizer is a bridge of its own, so the model's input processor shapes prompts too.
    auto containerTokenizer = async::syncWait(composition.container->tokenizer());
    EXPECT_TRUE(std::dynamic_pointer_cast<const TokenizerBridge>(containerTokenizer));
    // Two separate bridge objects, so each has to be checked. The prompt below goes through the
    // container's, and the last comparison uses the composition's.
    EXPECT_NE(containerTokenizer.get(), composition.tokenizer.get());
    generation::UserInput input(std::vector<generation::Chat::Message>{
        generation::Chat::Message::system(*composition.systemPrompt), generation::Chat::Message::user("Hi")});
    const auto prepared = async::syncWait(composition.container->prepare(std::move(input)));
    const auto tokens = prepared.text.tokens.toVector<int32_t>();
    const std::vector<TokenId> ids(tokens.begin(), tokens.end());
    // Guards the step back of 4 from the end in the next check, which would be invalid on a
    // shorter prompt.
    ASSERT_GE(ids.size(), 4u);
    EXPECT_TRUE(std::equal(emptyBlock.begin(), emptyBlock.end(), ids.end() - 4));
    EXPECT_EQ(ids, composition.tokenizer->applyChatTemplate(chat(*composition.systemPrompt, "Hi")));
}

// Another architecture: the Qwen3 layers under a model class of its own, so it loads the same files but
// has no composition hooks.
class StandInModel : public architectures::LLMModel, public runtime::KVCacheDimensionProvider {
public:
    // Registering the inner layers under "model" gives the parameters that prefix, so the weight
    // names in the tiny model's file match this class as well.
    explicit StandInModel(const architectures::Qwen3Configuration& configuration)
        : configuration_(configuration), inner_(std::make_shared<architectures::Qwen3ModelInner>(configuration)) {
        registerModule("model", inner_);
    }
    // One entry per layer: 18 layers with 2 key/value heads give a list of 18 twos.
    std::vector<int> kvHeads() const override {
        return std::vector<int>(static_cast<size_t>(configuration_.hiddenLayers), configuration_.kvHeads);
    }
    // Uses the token embedding as the output projection, so this class has no output weights of
    // its own to load.
    Array operator()(const Array& inputs, const runtime::KVCacheList& cache) override {
        return inner_->embedTokens->asLinear((*inner_)(inputs, cache));
    }
    // Offers the layers as plain modules, which is enough for an adapter to be applied without
    // knowing the model class.
    std::vector<std::shared_ptr<tensor::nn::Module>> loraLayers() const override {
        return {inner_->layers.begin(), inner_->layers.end()};
    }

private:
    architectures::Qwen3Configuration configuration_;
    std::shared_ptr<architectures::Qwen3ModelInner> inner_;
};

TEST_F(Compose, AnotherArchitectureComposesUntilAHookIsNeeded) {
    auto creator = architectures::makeModelCreator<architectures::Qwen3Configuration, StandInModel>();
    // The registry is shared by the whole process, so the entry stays after this test. The name is
    // one that the other tests here do not use.
    async::syncWait(architectures::LLMTypeRegistry::shared().registerModelType("stand_in", std::move(creator)));
    const auto bundle = brevon::testing::writeTinyBundle(work / "bundle");
    auto config = brevon::testing::readTextFile(bundle.modelDir / "config.json");
    // The search includes the quotes, so the match is 7 characters long: five letters and two
    // quotes. Only the first occurrence is replaced, and the assertion stops the test if the
    // fixture's config no longer contains it.
    const auto at = config.find(R"("qwen3")");
    ASSERT_NE(at, std::string::npos);
    config.replace(at, 7, R"("stand_in")");
    brevon::testing::writeTextFile(bundle.modelDir / "config.json", config);

    auto request = requestFor(bundle);
    request.softPrompt = SoftPromptSource::disabled();
    request.steering = SteeringRequest::disabled();
    const auto composition = composeNow(request);
    // The adapter goes in through the general LoRA interface, so it works for this class too,
    // while the cast to Qwen3Model gives null.
    EXPECT_TRUE(composition.stages.adapterApplied);
    EXPECT_FALSE(qwen3Of(composition));
    try {
        // Even switching off is refused here, although it is harmless on a Qwen3 model without a
        // soft prompt: the model class is looked at first.
        async::syncWait(composition.setSoftPromptActive(false));
        FAIL() << "no error";
    } catch (const CompositionError& error) {
        EXPECT_EQ(error.kind(), CompositionError::Kind::modelNotQwen3);
    }

    // Each change needs one hook that this model lacks. For steering it is enough to raise alpha
    // from the disabled request, since a nonzero alpha is what turns steering on.
    for (const auto& change : std::vector<std::function<void(CompositionRequest&)>>{
             [](CompositionRequest& r) { r.softPrompt = SoftPromptSource::bundled(); },
             [](CompositionRequest& r) { r.steering.alpha = 1.0f; }}) {
        auto failing = request;
        change(failing);
        try {
            composeNow(failing);
            ADD_FAILURE() << "no error";
        } catch (const CompositionError& error) {
            EXPECT_EQ(error.kind(), CompositionError::Kind::modelNotQwen3);
        }
    }
}

// Fills in only the field that cleanup() works with. The null container and tokenizer mean that
// nothing else may be called on the result.
Composition withAdapterTempDir(std::optional<fs::path> directory) {
    return Composition{.container = nullptr,
                       .tokenizer = nullptr,
                       .systemPrompt = std::nullopt,
                       .stages = {},
                       .systemPromptCachePath = std::nullopt,
                       .ragSystemPromptCachePath = std::nullopt,
                       .softPromptCache = nullptr,
                       .adapterTempDir = std::move(directory),
                       .promptCacheShape = std::nullopt};
}

TEST(CompositionCleanup, RemovesOnlyTheDecryptedAdapterDirectory) {
    TempDir dir;
    brevon::testing::writeTextFile(dir / "brevon-adapter-X" / "adapters.safetensors", "x");
    auto composition = withAdapterTempDir(dir / "brevon-adapter-X");
    // The directory is removed together with the file in it.
    composition.cleanup();
    EXPECT_FALSE(fs::exists(dir / "brevon-adapter-X"));
    // A repeated call on the directory that is now gone must not throw, and the recorded path
    // stays set, so callers cannot take it as a sign that the directory exists.
    composition.cleanup();
    EXPECT_EQ(composition.adapterTempDir, dir / "brevon-adapter-X");

    const auto without = withAdapterTempDir(std::nullopt);
    // With no recorded directory there is nothing to remove, and the surrounding directory must be
    // left alone.
    without.cleanup();
    EXPECT_TRUE(fs::exists(dir.path()));
}

}  // namespace
}  // namespace brevon::composition
