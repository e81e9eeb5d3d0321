/*
 * Covers how steering features map to file names, where the files for a layer are looked up and
 * which tensors they must hold. Lookup tests use empty files, since only names and places count
 * there. Loading tests write small safetensors files into temporary folders, through the library's
 * writer or by hand, and read them back with SteeringLoader. They compare values, shapes and
 * thresholds on success, and error kinds and messages on failure.
 */
#include "BrevonComposition/steering.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tensor/io/safetensors.h"
#include "tests/testing/test_support.h"

namespace brevon::composition {
namespace {

namespace fs = std::filesystem;
using tensor::Array;
using testing::TempDir;

// Makes the parent folders first, which does nothing when they exist, so a test can name a path in
// a folder it has not created.
void save(const fs::path& path, const tensor::io::ArrayMap& arrays) {
    fs::create_directories(path.parent_path());
    tensor::io::saveSafetensors(path.string(), arrays);
}

// A safetensors file by hand, for what the writer refuses: a zero-element "caa_norm" beside a vector.
void saveWithEmptyNorm(const fs::path& path, const std::string& normName) {
    // Data offsets count from the end of the header. The vector takes bytes 0 to 4, one float,
    // while the norm begins and ends at 4 and so has no data at all.
    const std::string header = R"({"steering_vector":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},")" + normName +
                               R"(":{"dtype":"F32","shape":[0],"data_offsets":[4,4]}})";
    std::string file(8, '\0');
    // The file opens with the header length as a 64-bit little-endian number. Byte i takes the
    // eight bits from 8 * i upwards, so a length of 300 would be stored as 44, 1 and six zeros.
    for (int i = 0; i < 8; ++i) file[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
    file += header;
    const float one = 1.0f;
    file.append(reinterpret_cast<const char*>(&one), sizeof one);
    testing::writeTextFile(path, file);
}

// Turns the expected throw into a value to compare. Other exception types pass through to the
// test, and a load that succeeds ends in a logic_error, so neither can be mistaken for an error
// kind.
SteeringLoaderError::Kind loadVectorErrorKind(const fs::path& path, std::string* description = nullptr) {
    try {
        SteeringLoader::loadVector(path);
    } catch (const SteeringLoaderError& error) {
        if (description != nullptr) *description = error.what();
        return error.kind();
    }
    throw std::logic_error("loadVector did not fail with SteeringLoaderError");
}

TEST(SteeringFeature, CasesRawValuesAndFileNames) {
    const auto& all = SteeringFeature::allCases();
    // An assertion rather than an expectation, because the lines below index three elements.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], SteeringFeature::revolutionary);
    EXPECT_EQ(all[1], SteeringFeature::persona);
    EXPECT_EQ(all[2], SteeringFeature::identity);
    for (const SteeringFeature feature : all) {
        EXPECT_EQ(SteeringFeature::fromRawValue(feature.rawValue()), feature) << feature.rawValue();
    }
    // Matching is exact: other capitals, a trailing blank, empty text and a file name stem are all
    // refused.
    for (const char* text : {"Persona", "PERSONA", "Revolutionary", "identity ", "", "persona_vector"}) {
        EXPECT_FALSE(SteeringFeature::fromRawValue(text)) << text;
    }
    EXPECT_EQ(SteeringFeature(SteeringFeature::persona).filename(17), "persona_vector_layer17");
    EXPECT_EQ(SteeringFeature(SteeringFeature::revolutionary).filename(3), "revolutionary_vector_layer3");
}

TEST(SteeringLoader, FindsFilesInBundleThenUnderSteeringResources) {
    TempDir bundle;
    // Searches the disk anew on each call, so the same lookup can be repeated as files are added.
    const auto findPersona = [&] {
        return SteeringLoader::findVectorFile(bundle.path(), SteeringFeature::persona, 17);
    };
    EXPECT_FALSE(findPersona());
    // Two near misses, one with the wrong feature and one with the wrong layer. Both parts of the
    // name have to match.
    testing::writeTextFile(bundle / "identity_vector_layer17.safetensors", "");
    testing::writeTextFile(bundle / "persona_vector_layer16.safetensors", "");
    EXPECT_FALSE(findPersona());

    fs::create_directories(bundle / "SteeringResources");
    testing::writeTextFile(bundle / "SteeringResources" / "persona_vector_layer17.safetensors", "");
    EXPECT_EQ(findPersona(), bundle / "SteeringResources" / "persona_vector_layer17.safetensors");
    // With a copy in both places, the one directly in the bundle wins.
    testing::writeTextFile(bundle / "persona_vector_layer17.safetensors", "");
    EXPECT_EQ(findPersona(), bundle / "persona_vector_layer17.safetensors");

    // The persona files for layer 17 exist by now, but they must not answer a search for the
    // condition file.
    EXPECT_FALSE(SteeringLoader::findConditionFile(bundle.path(), 17));
    testing::writeTextFile(bundle / "SteeringResources" / "condition_vector_layer17.safetensors", "");
    EXPECT_EQ(SteeringLoader::findConditionFile(bundle.path(), 17),
              bundle / "SteeringResources" / "condition_vector_layer17.safetensors");
}

TEST(SteeringLoader, LoadVectorReadsVectorAndFirstNorm) {
    const Array vector({0.5f, -1.0f, 2.0f, 4.0f}, {1, 4});
    // The norms differ in type and shape, and the larger ones carry a second value, 9 or 8, that
    // must be ignored. The first values, such as 1.25 and 0.75, are exact in the 16-bit formats
    // too, so they can be compared without a tolerance.
    const struct {
        const char* name;
        Array norm;
        float expected;
    } cases[] = {
        {"one float32", Array({3.5f}, {1}), 3.5f},
        {"bfloat16 pair", Array({1.25f, 9.0f}, {2}, tensor::Dtype::bfloat16), 1.25f},
        {"float16 column", Array({0.75f, 8.0f}, {2, 1}, tensor::Dtype::float16), 0.75f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        save(dir / "v.safetensors", {{"steering_vector", vector}, {"caa_norm", c.norm}});
        const SteeringVector loaded = SteeringLoader::loadVector(dir / "v.safetensors");
        EXPECT_EQ(loaded.caaNorm, c.expected);
        // The stored shape {1, 4} has to survive loading; a vector flattened to {4} would fail
        // here.
        EXPECT_EQ(loaded.vector.shape(), vector.shape());
        EXPECT_EQ(loaded.vector.dtype(), tensor::Dtype::float32);
        EXPECT_EQ(loaded.vector.toVector<float>(), vector.toVector<float>());
    }
}

TEST(SteeringLoader, LoadVectorRefusesFilesWithoutBothTensors) {
    TempDir dir;
    const Array one({1.0f}, {1});
    save(dir / "no_norm.safetensors", {{"steering_vector", one}});
    save(dir / "no_vector.safetensors", {{"caa_norm", one}});
    saveWithEmptyNorm(dir / "empty_norm.safetensors", "caa_norm");
    // A norm tensor without elements counts as a missing key, since there is no first value to
    // read from it.
    for (const char* name : {"no_norm.safetensors", "no_vector.safetensors", "empty_norm.safetensors"}) {
        SCOPED_TRACE(name);
        std::string description;
        EXPECT_EQ(loadVectorErrorKind(dir / name, &description), SteeringLoaderError::Kind::keysMissing);
        EXPECT_EQ(description,
                  "Steering safetensors at " + (dir / name).string() + " is missing 'steering_vector' or 'caa_norm'");
    }
    // An absent file fails in the safetensors reader and keeps that error type, so callers have to
    // expect two kinds of exception from loadVector.
    EXPECT_THROW(SteeringLoader::loadVector(dir / "absent.safetensors"), tensor::io::SafetensorsError);
}

TEST(SteeringLoader, LoadConditionDefaultsThresholdAndNeedsVector) {
    TempDir dir;
    const Array vector({1.0f, 2.0f}, {2});
    save(dir / "default.safetensors", {{"condition_vector", vector}});
    // The stored threshold has two elements, and the first one, 0.25, is what loading must return.
    save(dir / "stored.safetensors",
         {{"condition_vector", vector}, {"condition_threshold", Array({0.25f, 7.0f}, {2})}});
    save(dir / "none.safetensors", {{"condition_threshold", Array({0.25f}, {1})}});

    const auto byDefault = SteeringLoader::loadCondition(dir / "default.safetensors");
    // These are the bits of 0.1f, the threshold used when the file stores none. Comparing bits
    // rules out a value that is merely close.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(byDefault.threshold), 0x3DCCCCCDu);
    EXPECT_EQ(byDefault.vector.toVector<float>(), vector.toVector<float>());
    EXPECT_EQ(SteeringLoader::loadCondition(dir / "stored.safetensors").threshold, 0.25f);
    // Only the threshold has a default. Without the vector there is nothing to steer by, so the
    // load must fail.
    try {
        SteeringLoader::loadCondition(dir / "none.safetensors");
        ADD_FAILURE() << "loaded without condition_vector";
    } catch (const SteeringLoaderError& error) {
        EXPECT_EQ(error.kind(), SteeringLoaderError::Kind::keysMissing);
    }
}

TEST(SteeringLoaderError, FileNotFoundDescription) {
    const auto error = SteeringLoaderError::fileNotFound("persona_vector_layer17");
    EXPECT_EQ(error.kind(), SteeringLoaderError::Kind::fileNotFound);
    EXPECT_STREQ(error.what(), "Steering vector file not found: persona_vector_layer17");
}

}  // namespace
}  // namespace brevon::composition
