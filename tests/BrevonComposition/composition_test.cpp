/*
 * Checks how the stage inputs of a composed model are described, reported and loaded. The first
 * tests cover plain values: the JSON form of the active stages, steering modes and error texts.
 * The rest use a fixture with a bundle folder and a private TMPDIR, write small files into the
 * bundle, then pass a source (bundled, file, explicit or disabled) and the bundle path to a loader
 * or resolver. Within one test the files pile up, so later checks depend on what earlier steps
 * wrote, and lookup order is shown by adding the preferred file second.
 */
#include "BrevonComposition/composition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "BrevonComposition/stage_sources.h"
#include "support/files/files.h"
#include "tensor/io/safetensors.h"
#include "tensor/ops.h"
#include "tests/testing/asset_encryption.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using brevon::testing::entriesWithPrefix;
using brevon::testing::ScopedEnvironmentVariable;
using brevon::testing::TempDir;
using brevon::testing::writeTextFile;
using tensor::Array;

// Baseline with every optional filled in; tests change a copy of it. The alpha 0.5 has an exact
// binary form, so it prints as 0.5 in the JSON text and survives the round trip unchanged.
ActiveStages allStages() {
    return ActiveStages{.adapterApplied = true,
                        .softPromptApplied = true,
                        .steeringApplied = true,
                        .steeringMode = "rotation",
                        .steeringAlpha = 0.5f,
                        .systemPromptApplied = true,
                        .systemPromptChars = 12,
                        .systemPromptCacheLoaded = true};
}

// Turning a stage off here means clearing its flag and resetting its optionals by hand, since the
// encoder is expected to drop a key only for an empty optional. The boolean flags are written even
// when false.
TEST(ActiveStages, EncodesAbsentOptionalsByLeavingTheKeyOut) {
    auto off = allStages();
    off.steeringApplied = false;
    off.steeringMode.reset();
    off.steeringAlpha.reset();
    off.systemPromptApplied = false;
    off.systemPromptChars.reset();
    const auto json = off.toJson();
    EXPECT_FALSE(json.contains("steeringMode"));
    EXPECT_FALSE(json.contains("steeringAlpha"));
    EXPECT_FALSE(json.contains("systemPromptChars"));
    // Eight keys in the full form, less the three empty optionals, leave the five booleans.
    EXPECT_EQ(json.size(), 5u);
    EXPECT_EQ(ActiveStages::fromJson(json), off);

    // Comparing the dumped text, not the parsed value, also fixes the key order: steeringMode and
    // steeringAlpha come right after steeringApplied, and the order is not alphabetical.
    const auto full = allStages().toJson();
    EXPECT_EQ(
        full.dump(),
        R"({"adapterApplied":true,"softPromptApplied":true,"steeringApplied":true,"steeringMode":"rotation",)"
        R"("steeringAlpha":0.5,"systemPromptApplied":true,"systemPromptChars":12,"systemPromptCacheLoaded":true})");
    EXPECT_EQ(ActiveStages::fromJson(full), allStages());
}

// Absence is legal for the optionals but not for the flags, so a missing flag must raise an error
// and not be read as false.
TEST(ActiveStages, DecodingNeedsTheFiveBooleansAndIgnoresOtherKeys) {
    for (const char* key :
         {"adapterApplied", "softPromptApplied", "steeringApplied", "systemPromptApplied", "systemPromptCacheLoaded"}) {
        auto json = allStages().toJson();
        json.erase(key);
        EXPECT_THROW(ActiveStages::fromJson(json), json::DecodeError) << key;
        // The key was erased above, so this puts it back with the wrong type. The string "true"
        // must be refused, not converted to a boolean.
        json[key] = "true";
        EXPECT_THROW(ActiveStages::fromJson(json), json::DecodeError) << key << " as a string";
    }
    auto json = allStages().toJson();
    // An extra key changes nothing in the decoded value, which leaves room for documents with more
    // fields.
    json["somethingElse"] = 3;
    EXPECT_EQ(ActiveStages::fromJson(json), allStages());
}

TEST(SteeringRequest, ModesAndActivity) {
    EXPECT_EQ(SteeringRequest::Mode::fromRawValue("rotation"), SteeringRequest::Mode::rotation);
    EXPECT_EQ(SteeringRequest::Mode::fromRawValue("additive"), SteeringRequest::Mode::additive);
    // Matching is exact: a capital letter, an empty text or one trailing blank gives no mode, and
    // there is no fallback to a default one.
    for (const char* text : {"Rotation", "ADDITIVE", "", "rotation "}) {
        EXPECT_FALSE(SteeringRequest::Mode::fromRawValue(text).has_value()) << text;
    }
    const auto& all = SteeringRequest::Mode::allCases();
    ASSERT_EQ(all.size(), 2u);
    // The order of the list is part of the check: additive comes before rotation.
    EXPECT_EQ(all[0].rawValue(), "additive");
    EXPECT_EQ(all[1].rawValue(), "rotation");

    // The disabled request still carries a feature and a mode, so callers have to ask isActive()
    // and not infer activity from those fields.
    const auto& disabled = SteeringRequest::disabled();
    EXPECT_FALSE(disabled.isActive());
    EXPECT_EQ(disabled.feature, SteeringFeature::revolutionary);
    EXPECT_EQ(disabled.mode, SteeringRequest::Mode::additive);
    EXPECT_FALSE(disabled.overrideFile);
    EXPECT_FALSE(SteeringRequest(SteeringFeature::persona, -0.0f, SteeringRequest::Mode::rotation, {}).isActive());
    EXPECT_TRUE(SteeringRequest(SteeringFeature::persona, 1e-30f, SteeringRequest::Mode::rotation, {}).isActive());
}

// The messages are compared in full, so any change of wording, quoting or path formatting shows up
// here.
TEST(CompositionError, Descriptions) {
    const fs::path path = "/b/ModelResources";
    const std::pair<CompositionError, std::string> cases[] = {
        {CompositionError::modelDirMissing(path), "Model directory not found: /b/ModelResources"},
        {CompositionError::modelFileMissing(path / "model.safetensors"),
         "model.safetensors missing at /b/ModelResources/model.safetensors"},
        {CompositionError::unknownSteeringMode("Rotation"),
         "Unknown steering mode 'Rotation' (expected 'additive' or 'rotation')"},
        {CompositionError::systemPromptMissing("/b/system-prompt.txt"),
         "system-prompt.txt not found at /b/system-prompt.txt"},
        {CompositionError::softPromptKeyMissing(), "Soft prompt safetensors missing 'soft_prompt' key"},
        {CompositionError::steeringKeysMissing(), "Steering safetensors missing 'steering_vector' or 'caa_norm'"},
        {CompositionError::modelNotQwen3(),
         "Loaded model is not Qwen3 \xE2\x80\x94 soft prompt and steering hooks are Qwen3-specific"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
    // The size counts bytes, not characters: 76 ASCII characters plus three bytes for the UTF-8
    // dash make 79.
    EXPECT_EQ(std::string(CompositionError::modelNotQwen3().what()).size(), 79u);
    EXPECT_EQ(CompositionError::modelDirMissing(path).url(), path);
}

// ---- Stage sources ----

// Runs the test with its own temporary directory, so that leftovers can be listed.
class StageSources : public ::testing::Test {
protected:
    // Stands in for the application bundle and starts empty, so a test controls exactly which
    // resources can be found.
    TempDir bundle;
    TempDir temporary;
    // Must stay below `temporary`, because members are built in declaration order and this
    // initialiser reads its path. On teardown the order is reversed, so the variable's guard goes
    // before the folder it names.
    ScopedEnvironmentVariable tmpdir{"TMPDIR", temporary.path().string()};
    // Held for the whole test, since files are sealed with testAssetKey() and opened again by the
    // loader in the test body.
    brevon::testing::ScopedTestAssetKey key;

    // Saves a 2 x 4 tensor filled with one value. The tensor name is a parameter so that a test
    // can store it under a wrong key, and the parent folder is created first so that nested paths
    // work in an empty bundle.
    void writeSoftPrompt(const fs::path& path, const char* name, float value) {
        fs::create_directories(path.parent_path());
        tensor::io::saveSafetensors(path.string(), {{name, tensor::full({2, 4}, value)}});
    }
    // The soft prompt written as a plain file, sealed under the test key at `encrypted`.
    void writeEncryptedSoftPrompt(const fs::path& encrypted, const char* name, float value) {
        // The safetensors writer produces a file, so the bytes to seal have to go through the
        // disk. The scratch copy is deleted at the end, which leaves only the sealed file in the
        // bundle.
        const auto scratch = bundle / "scratch.safetensors";
        writeSoftPrompt(scratch, name, value);
        writeTextFile(encrypted, brevon::testing::sealAsset(files::readFile(scratch), brevon::testing::testAssetKey()));
        fs::remove(scratch);
    }
};

// Both forms lie side by side in SoftPromptResources; the plain one is broken on purpose, so a
// success proves that the sealed one was used.
TEST_F(StageSources, SoftPromptPrefersTheEncryptedFileAndLeavesNoTemporaryFile) {
    writeEncryptedSoftPrompt(bundle / "SoftPromptResources" / "wellbeing_softprompt.safetensors.enc", "soft_prompt",
                             3.0f);
    // Unreadable as safetensors: reading it would fail the call.
    writeTextFile(bundle / "SoftPromptResources" / "wellbeing_softprompt.safetensors", "not a safetensors file");
    auto rows = loadSoftPrompt(SoftPromptSource::bundled(), bundle.path());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->shape(), (tensor::Shape{2, 4}));
    // Two rows of four columns give eight values, each the 3.0 that was sealed.
    EXPECT_EQ(rows->toVector<float>(), std::vector<float>(8, 3.0f));
    // TMPDIR points at this folder, so a leftover with that prefix would be listed here once the
    // call has returned.
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-sp-").empty());
}

TEST_F(StageSources, SoftPromptWithoutItsKeyFailsWhereverItComesFrom) {
    // The tensor is named without the underscore, so the file opens but the expected key is
    // absent. It lies at the top of the bundle, so the error also proves that this place is
    // searched: an unfound bundled prompt gives an empty result, not an error.
    writeEncryptedSoftPrompt(bundle / "wellbeing_softprompt.safetensors.enc", "softprompt", 1.0f);
    try {
        loadSoftPrompt(SoftPromptSource::bundled(), bundle.path());
        FAIL() << "no error";
    } catch (const CompositionError& error) {
        EXPECT_EQ(error.kind(), CompositionError::Kind::softPromptKeyMissing);
    }
    // The call left by an exception, so removal of the temporary file has to work on that path as
    // well.
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-sp-").empty());

    writeSoftPrompt(bundle / "plain.safetensors", "softprompt", 1.0f);
    EXPECT_THROW(loadSoftPrompt(SoftPromptSource::file(bundle / "plain.safetensors"), bundle.path()), CompositionError);
}

// Separates the outcomes that must not be confused: no prompt at all, a loaded prompt, and an
// error that has to reach the caller.
TEST_F(StageSources, SoftPromptSourcesThatGiveNothingOrTheLoadersError) {
    // With an empty bundle the bundled source yields nothing and does not throw.
    EXPECT_FALSE(loadSoftPrompt(SoftPromptSource::bundled(), bundle.path()));
    writeSoftPrompt(bundle / "SoftPromptResources" / "wellbeing_softprompt.safetensors", "soft_prompt", 2.0f);
    // The bundle now holds a usable file, yet the disabled source must not pick it up.
    EXPECT_FALSE(loadSoftPrompt(SoftPromptSource::disabled(), bundle.path()));
    auto plain = loadSoftPrompt(SoftPromptSource::bundled(), bundle.path());
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->toVector<float>(), std::vector<float>(8, 2.0f));

    // A missing file fails with the loader's error, not as a missing key.
    EXPECT_THROW(
        {
            try {
                // The inner handler stops only a CompositionError. Another exception passes
                // through it to the outer check, which demands a std::exception; a call that
                // returns normally fails there too.
                loadSoftPrompt(SoftPromptSource::file(bundle / "missing.safetensors"), bundle.path());
            } catch (const CompositionError&) {
                FAIL() << "reported as a missing key";
            }
        },
        std::exception);

    // A damaged encrypted soft prompt fails the call and leaves no temporary file.
    writeTextFile(bundle / "wellbeing_softprompt.safetensors.enc", std::string(64, 'x'));
    // The valid plain file written earlier is still in SoftPromptResources. The call has to throw
    // all the same, so a damaged sealed file at the top level is not replaced by that plain copy.
    EXPECT_THROW(loadSoftPrompt(SoftPromptSource::bundled(), bundle.path()), std::exception);
    EXPECT_TRUE(entriesWithPrefix(temporary.path(), "brevon-sp-").empty());
}

// Each row names the files to create, the source to resolve and the result.
TEST_F(StageSources, SystemPromptSources) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> files;
        SystemPromptSource source;
        // nullopt means that there is no system prompt, while an empty string is a prompt that
        // happens to be empty; the table keeps the two apart.
        std::optional<std::string> expected;
    };
    // Only a placeholder for the table, which is built before the folder of each case exists; the
    // loop below replaces it.
    const fs::path own = bundle / "own.txt";
    const Case cases[] = {
        {"both bundle files: PromptResources wins",
         {{"PromptResources/system-prompt.txt", "first"}, {"system-prompt.txt", "second"}},
         SystemPromptSource::bundled(),
         "first"},
        {"only the top-level file", {{"system-prompt.txt", "second"}}, SystemPromptSource::bundled(), "second"},
        {"an empty file is an empty prompt",
         {{"PromptResources/system-prompt.txt", ""}},
         SystemPromptSource::bundled(),
         ""},
        {"no file in the bundle", {}, SystemPromptSource::bundled(), std::nullopt},
        {"explicit empty text", {{"system-prompt.txt", "ignored"}}, SystemPromptSource::explicit_(""), ""},
        {"explicit text", {}, SystemPromptSource::explicit_("Be kind."), "Be kind."},
        {"disabled", {{"system-prompt.txt", "ignored"}}, SystemPromptSource::disabled(), std::nullopt},
        {"own file", {{"own.txt", "mine \xC3\xA9"}}, SystemPromptSource::file(own), "mine \xC3\xA9"},
    };
    for (const auto& c : cases) {
        // A new folder for each row, so files of one case cannot satisfy the lookup of the next.
        TempDir dir;
        for (const auto& [name, text] : c.files) {
            writeTextFile(dir / name, text);
        }
        // The table is const, so the path is changed in a copy. Only the File alternative of the
        // variant has a path to redirect; get_if returns null for the others and they stay as they
        // are.
        auto source = c.source;
        if (auto* file = std::get_if<SystemPromptSource::File>(&source.value)) file->url = dir / "own.txt";
        EXPECT_EQ(resolveSystemPromptSource(source, dir.path()), c.expected) << c.name;
    }

    // Byte C3 opens a two-byte UTF-8 sequence, but a blank follows where a continuation byte is
    // needed. The text is invalid and must raise an error, whereas the C3 A9 of the "own file" row
    // is accepted.
    writeTextFile(bundle / "system-prompt.txt", "bad \xC3 byte");
    EXPECT_THROW(resolveSystemPromptSource(SystemPromptSource::bundled(), bundle.path()), std::runtime_error);
    // A file named by the caller must exist. This differs from the bundled source, where absence
    // simply means no prompt.
    EXPECT_THROW(resolveSystemPromptSource(SystemPromptSource::file(bundle / "absent.txt"), bundle.path()),
                 files::FileError);
}

// The resolvers return a path or nothing. The files contain just "x", so a found path says that
// the file exists, not that its content is a usable cache.
TEST_F(StageSources, PromptCachePathsExistOrAreAbsent) {
    EXPECT_FALSE(resolveSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()));
    // A named cache file that does not exist gives nothing, in contrast to a named system prompt
    // file, which throws.
    EXPECT_FALSE(resolveSystemPromptCache(SystemPromptCacheSource::file(bundle / "nope.safetensors"), bundle.path()));

    fs::create_directories(bundle / "PromptResources");
    writeTextFile(bundle / "system-prompt-cache.safetensors", "x");
    EXPECT_EQ(resolveSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()),
              bundle / "system-prompt-cache.safetensors");
    // Added while the top-level file is still there, so the changed answer shows that
    // PromptResources is preferred.
    writeTextFile(bundle / "PromptResources" / "system-prompt-cache.safetensors", "x");
    EXPECT_EQ(resolveSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()),
              bundle / "PromptResources" / "system-prompt-cache.safetensors");
    // Both files exist at this point, so nothing but the disabled source explains the empty
    // result.
    EXPECT_FALSE(resolveSystemPromptCache(SystemPromptCacheSource::disabled(), bundle.path()));
    EXPECT_EQ(resolveSystemPromptCache(SystemPromptCacheSource::file(bundle / "system-prompt-cache.safetensors"),
                                       bundle.path()),
              bundle / "system-prompt-cache.safetensors");

    // The retrieval cache has names of its own.
    EXPECT_FALSE(resolveRAGSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()));
    // Both ordinary prompt caches were present during the check above and did not count. The same
    // two steps follow for this name: top level first, then the preferred folder.
    writeTextFile(bundle / "system-prompt-rag-cache.safetensors", "x");
    EXPECT_EQ(resolveRAGSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()),
              bundle / "system-prompt-rag-cache.safetensors");
    writeTextFile(bundle / "PromptResources" / "system-prompt-rag-cache.safetensors", "x");
    EXPECT_EQ(resolveRAGSystemPromptCache(SystemPromptCacheSource::bundled(), bundle.path()),
              bundle / "PromptResources" / "system-prompt-rag-cache.safetensors");
}

TEST_F(StageSources, SteeringVectorFromOverrideOrBundle) {
    // No override file, so the vector has to come from the bundle.
    SteeringRequest request(SteeringFeature::persona, 1.0f, SteeringRequest::Mode::additive, std::nullopt);
    try {
        // The bundle is still empty. For steering, a missing bundle file is reported with the same
        // kind as missing keys, unlike the soft prompt, where it gives an empty result.
        loadSteeringVector(request, bundle.path());
        FAIL() << "no error";
    } catch (const CompositionError& error) {
        EXPECT_EQ(error.kind(), CompositionError::Kind::steeringKeysMissing);
    }

    fs::create_directories(bundle / "SteeringResources");
    // The feature persona leads to this file name. The norm is stored as a one-element tensor and
    // comes back as a plain number.
    tensor::io::saveSafetensors((bundle / "SteeringResources" / "persona_vector_layer17.safetensors").string(),
                                {{"steering_vector", tensor::full({4}, 1.5f)}, {"caa_norm", tensor::full({1}, 6.0f)}});
    auto vector = loadSteeringVector(request, bundle.path());
    EXPECT_EQ(vector.caaNorm, 6.0f);
    // The vector is returned as stored: 1.5 in each place, not divided by the norm of 6.
    EXPECT_EQ(vector.vector.toVector<float>(), std::vector<float>(4, 1.5f));

    // An override that does not exist fails with the loader's error, not as missing keys.
    request.overrideFile = bundle / "missing.safetensors";
    try {
        loadSteeringVector(request, bundle.path());
        FAIL() << "no error";
    } catch (const CompositionError&) {
        FAIL() << "reported as missing keys";
    } catch (const std::exception&) {
    }
}

}  // namespace
}  // namespace brevon::composition
