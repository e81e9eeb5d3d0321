/*
 * Pins how configuration JSON turns into typed values, how malformed input is refused and what is
 * written back. Whole documents go through decodeBase, single flexible values through a Decoder.
 * Decodes that must fail run inside decodeFailure, which hands the exception back as a value so
 * that its kind, path and summary can be compared. The larger input sets are tables walked in a
 * loop, with SCOPED_TRACE naming the failing row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>

#include "model-loading/base_configuration.h"
#include "model-loading/decoding.h"
#include "model-loading/flexible_values.h"

namespace brevon::loading {
namespace {

// The file name is only a label handed to the parser; the text comes from the argument and no file
// is read here.
BaseConfiguration decodeBase(const std::string& text) {
    return decodeDocument<BaseConfiguration>(parseConfigurationJSON(text, "config.json"));
}

// Returns the DecodingError thrown by f. If f finishes normally, the test is marked failed and a
// placeholder error is returned so the caller's comparisons can still run. Any other exception
// type passes through.
DecodingError decodeFailure(const std::function<void()>& f) {
    try {
        f();
    } catch (const DecodingError& e) {
        return e;
    }
    ADD_FAILURE() << "no DecodingError";
    return DecodingError(DecodingError::Kind::dataCorrupted, {}, "none");
}

TEST(BaseConfiguration, DecodesQuantizationDefaultsAndPerLayerEntries) {
    auto onlyType = decodeBase(R"({"model_type": "qwen3", "hidden_size": 64})");
    EXPECT_EQ(onlyType.modelType, "qwen3");
    // Absent keys leave the optionals empty instead of filling in defaults.
    EXPECT_FALSE(onlyType.quantizationContainer);
    EXPECT_FALSE(onlyType.eosTokenIds);
    EXPECT_FALSE(onlyType.quantization());
    EXPECT_FALSE(onlyType.perLayerQuantization());

    auto plain = decodeBase(R"({"model_type": "qwen3", "quantization": {"group_size": 64, "bits": 4}})");
    ASSERT_TRUE(plain.quantization());
    // The document names no mode, and the expected value leaves it unset too. The accessor on the
    // next line still reads affine.
    EXPECT_EQ(*plain.quantization(), Quantization(64, 4));
    EXPECT_EQ(plain.quantization()->mode(), QuantMode::affine);
    // A quantization object without layer entries still yields a per-layer value, just with an
    // empty map.
    EXPECT_TRUE(plain.perLayerQuantization()->perLayerQuantization.empty());

    // These keys share the object with layer names, where a string or a number would normally be
    // refused as a layer entry. Equality with the plain container shows that they are skipped and
    // leave no trace.
    auto ignored = decodeBase(
        R"({"model_type": "qwen3", "quantization": {"group_size": 64, "bits": 4, "quant_method": "x",
            "linear_class": 3, "quantization_mode": [1]}})");
    EXPECT_EQ(ignored.quantizationContainer, plain.quantizationContainer);

    // JSON5: comments and trailing commas.
    auto layered = decodeBase(R"({model_type: 'qwen3', // a comment
        quantization: {group_size: 64, bits: 4, mode: "affine",
            "model.layers.0.mlp": true, "lm_head": false,
            "model.embed_tokens": {"group_size": 32, "bits": 8}, },
        eos_token_id: [2], })");
    const auto per = *layered.perLayerQuantization();
    // Three layer keys leave two entries: true adds nothing to the default and is dropped, false
    // is kept as a skip, and an object is kept as that layer's own settings.
    EXPECT_EQ(per.perLayerQuantization.size(), 2u);
    EXPECT_FALSE(per.perLayerQuantization.contains("model.layers.0.mlp"));
    EXPECT_TRUE(per.perLayerQuantization.at("lm_head").isSkip());
    EXPECT_EQ(per.perLayerQuantization.at("model.embed_tokens").settings(), Quantization(32, 8));
    // A one-element list equals the value built from the bare number.
    EXPECT_EQ(layered.eosTokenIds, IntOrIntArray(2));

    // The per-layer lookup: own entry, skip despite a default, default otherwise.
    EXPECT_EQ(per.quantizationFor("model.embed_tokens"), Quantization(32, 8));
    // An empty result means the layer stays unquantized, which is different from having no entry.
    EXPECT_EQ(per.quantizationFor("lm_head"), std::nullopt);
    // The default carries the affine mode this document writes out. The embedding's own entry
    // names no mode and does not inherit it, which is why its expected value above has none.
    EXPECT_EQ(per.quantizationFor("model.layers.3.self_attn.q_proj"), Quantization(64, 4, QuantMode::affine));
    PerLayerQuantization empty(Quantization(64, 4), {});
    EXPECT_EQ(empty.quantizationFor("anything"), Quantization(64, 4));
}

// Equality sees whether a mode was given, while mode() and asTuple() fill in affine. Settings that
// act alike can therefore compare unequal, and a test has to build its expected value with the
// mode written or left out exactly as in the JSON.
TEST(BaseConfiguration, ModeUnsetAndAffineReadTheSameButDiffer) {
    Quantization unset(64, 4);
    Quantization affine(64, 4, QuantMode::affine);
    EXPECT_EQ(unset.mode(), affine.mode());
    EXPECT_EQ(unset.asTuple(), affine.asTuple());
    EXPECT_NE(unset, affine);
    auto mx = decodeBase(R"({"model_type": "m", "quantization": {"group_size": 32, "bits": 4, "mode": "mxfp4"}})");
    EXPECT_EQ(mx.quantization()->mode(), QuantMode::mxfp4);
}

TEST(BaseConfiguration, RefusesMalformedValuesNamingTheKey) {
    struct Case {
        const char* name;
        const char* json;
        DecodingError::Kind kind;
        const char* summary;
    };
    // An absent key, a null and a wrong type give three different kinds for model_type. A value of
    // the right type but outside the known set, such as the mode fp3, counts as corrupted data.
    // Under a layer name, a null is a type mismatch like any other unsuitable value. Summaries
    // join nested keys with dots, so the layer name appears in the path.
    const Case cases[] = {
        {"missing model_type", R"({"quantization": null})", DecodingError::Kind::keyNotFound,
         "Missing field 'model_type'"},
        {"model_type not text", R"({"model_type": 3})", DecodingError::Kind::typeMismatch,
         "Type mismatch at 'model_type'"},
        {"null model_type", R"({"model_type": null})", DecodingError::Kind::valueNotFound,
         "Missing value at 'model_type'"},
        {"quantization not an object", R"({"model_type": "m", "quantization": 4})", DecodingError::Kind::typeMismatch,
         "Type mismatch at 'quantization'"},
        {"no group_size", R"({"model_type": "m", "quantization": {"bits": 4, "lm_head": false}})",
         DecodingError::Kind::keyNotFound, "Missing field 'quantization.group_size'"},
        {"fractional bits", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4.5}})",
         DecodingError::Kind::typeMismatch, "Type mismatch at 'quantization.bits'"},
        {"unknown mode", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "mode": "fp3"}})",
         DecodingError::Kind::dataCorrupted, "Invalid data at 'quantization.mode'"},
        {"per-layer number", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "x": 1}})",
         DecodingError::Kind::typeMismatch, "Type mismatch at 'quantization.x'"},
        {"per-layer string", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "x": "8"}})",
         DecodingError::Kind::typeMismatch, "Type mismatch at 'quantization.x'"},
        {"per-layer null", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4, "x": null}})",
         DecodingError::Kind::typeMismatch, "Type mismatch at 'quantization.x'"},
        {"per-layer without group_size", R"({"model_type": "m", "quantization": {"group_size": 64, "bits": 4,
            "x": {"bits": 8}}})",
         DecodingError::Kind::keyNotFound, "Missing field 'quantization.x.group_size'"},
        {"eos string", R"({"model_type": "m", "eos_token_id": "2"})", DecodingError::Kind::typeMismatch,
         "Type mismatch at 'eos_token_id'"},
        {"not JSON", R"({"model_type": )", DecodingError::Kind::dataCorrupted, "Invalid JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The decoded value is dropped on purpose, as only the error matters here.
        auto error = decodeFailure([&] { decodeBase(c.json); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(decodingSummary(error), c.summary);
    }
}

TEST(BaseConfiguration, EncodesBackWithoutTrueEntriesAndIgnoredKeys) {
    // The input mixes what survives encoding with what doesn't: quant_method and the true entry
    // disappear, the false entry and the object stay, and [2] shrinks to 2.
    auto config = decodeBase(R"({"model_type": "m", "eos_token_id": [2],
        "quantization": {"group_size": 64, "bits": 4, "quant_method": "x", "a": true, "b": false,
                         "c": {"group_size": 32, "bits": 8, "mode": "affine"}}})");
    auto encoded = config.toJson();
    // Writing both sides with sorted keys keeps key order and spacing out of the comparison.
    EXPECT_EQ(json::writeCompactSorted(encoded), json::writeCompactSorted(Json::parse(R"({"model_type": "m",
        "eos_token_id": 2, "quantization": {"group_size": 64, "bits": 4, "b": false,
                         "c": {"group_size": 32, "bits": 8, "mode": "affine"}}})")));
    // The text has changed, yet decoding it again gives an equal configuration, so nothing that
    // was dropped carried meaning.
    EXPECT_EQ(decodeDocument<BaseConfiguration>(encoded), config);
}

TEST(IntOrIntArray, DecodesOneOrManyAndEncodesTheSingleForm) {
    struct Case {
        const char* json;
        std::vector<std::int64_t> values;
        const char* encoded;
    };
    // The array form is not remembered: 7 and [7] both encode as 7. An empty list stays [] and
    // does not become null.
    const Case cases[] = {{"7", {7}, "7"}, {"[7]", {7}, "7"}, {"[]", {}, "[]"}, {"[1, 2]", {1, 2}, "[1,2]"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json j = Json::parse(c.json);
        auto value = Decoder(j).decode<IntOrIntArray>();
        EXPECT_EQ(value.values, c.values);
        EXPECT_EQ(value.toJson().dump(), c.encoded);
    }
    // Booleans and fractions are not taken as integers, and one bad element refuses the whole
    // list.
    for (const char* bad : {R"("7")", "true", "1.5", "{}", "[1, \"a\"]"}) {
        SCOPED_TRACE(bad);
        const Json j = Json::parse(bad);
        // The value is decoded on its own, so the path it would have inside a document is passed
        // in; the error must carry it.
        auto error = decodeFailure([&] { Decoder(j, {"eos_token_id"}).decode<IntOrIntArray>(); });
        EXPECT_EQ(error.kind(), DecodingError::Kind::typeMismatch);
        EXPECT_EQ(error.description(), "Expected Int or [Int]");
        EXPECT_EQ(error.codingPath(), CodingPath{"eos_token_id"});
    }
}

TEST(StringOrNumber, PicksTheFirstShapeThatReadsAndConvertsByTheTable) {
    using C = StringOrNumber::Case;
    // One row per input: the shape it must be read as, then the result of each conversion, where
    // an empty optional means that conversion gives no value.
    struct Case {
        const char* json;
        C kind;
        std::optional<std::int64_t> asInt;
        std::optional<std::vector<std::int64_t>> asInts;
        std::optional<float> asFloat;
        std::optional<std::vector<float>> asFloats;
    };
    // Integers are tried before floats, so 8 is an int, while a single fraction turns the whole
    // list [1.5, 2] into floats. A list converts to one number only if it has one element: [4]
    // gives 4, [1, 2] gives nothing. Fractions are not rounded, so 8.5 has no integer form. A
    // boolean counts as 1 or 0 and as a one-element float list, but not as an integer list.
    const Case cases[] = {
        {"8", C::int_, 8, std::vector<std::int64_t>{8}, 8.0f, std::vector<float>{8.0f}},
        {"8.5", C::float_, std::nullopt, std::nullopt, 8.5f, std::vector<float>{8.5f}},
        {"[1, 2]", C::ints, std::nullopt, std::vector<std::int64_t>{1, 2}, std::nullopt, std::vector<float>{1, 2}},
        {"[1.5, 2]", C::floats, std::nullopt, std::nullopt, std::nullopt, std::vector<float>{1.5f, 2.0f}},
        {"[4]", C::ints, 4, std::vector<std::int64_t>{4}, 4.0f, std::vector<float>{4.0f}},
        {"[0.5]", C::floats, std::nullopt, std::nullopt, 0.5f, std::vector<float>{0.5f}},
        {"true", C::bool_, 1, std::nullopt, 1.0f, std::vector<float>{1.0f}},
        {"false", C::bool_, 0, std::nullopt, 0.0f, std::vector<float>{0.0f}},
        {R"("linear")", C::string, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json j = Json::parse(c.json);
        auto value = Decoder(j).decode<StringOrNumber>();
        EXPECT_EQ(value.kind(), c.kind);
        EXPECT_EQ(value.asInt(), c.asInt);
        EXPECT_EQ(value.asInts(), c.asInts);
        EXPECT_EQ(value.asFloat(), c.asFloat);
        EXPECT_EQ(value.asFloats(), c.asFloats);
        // Unlike IntOrIntArray, the shape is kept: [4] is written back as a list.
        EXPECT_EQ(value.toJson(), j);
    }
    // The kind takes part in equality, so 1, 1.0 and true differ although they convert to the same
    // float.
    EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::float_(1.0f));
    EXPECT_NE(StringOrNumber::int_(1), StringOrNumber::bool_(true));
    EXPECT_NE(StringOrNumber::float_(1.0f), StringOrNumber::bool_(true));
    // NaN keeps its usual floating-point behaviour and is unequal even to itself.
    EXPECT_NE(StringOrNumber::float_(NAN), StringOrNumber::float_(NAN));
    EXPECT_EQ(StringOrNumber::ints({1, 2}), StringOrNumber::ints({1, 2}));

    // A lone string is a valid shape, but strings inside a list are not.
    for (const char* bad : {"{}", R"(["a"])", R"([1, "a"])", "null"}) {
        SCOPED_TRACE(bad);
        const Json j = Json::parse(bad);
        auto error = decodeFailure([&] { Decoder(j, {"rope_scaling", "factor"}).decode<StringOrNumber>(); });
        EXPECT_EQ(decodingSummary(error), "Type mismatch at 'rope_scaling.factor'");
    }
}

}  // namespace
}  // namespace brevon::loading
