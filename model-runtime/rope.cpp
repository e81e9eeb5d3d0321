/*
 * Builds rotary layers whose scaling lives in a table of periods, one per feature pair, and picks
 * the layer that a model's settings ask for. The three constructors here start from basePowers(),
 * reshape the periods by their own rule and store them in _freqs. Their call operators meet in
 * ropeWith(), which hands that table to the kernel in place of a base; the YaRN and SuScaled
 * layers first multiply the features by a magnitude factor. initializeRope() gets the variant from
 * ropeVariantName() and fills gaps in the settings with defaults, or throws where a value is
 * required.
 */
#include "model-runtime/rope.h"

#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "tensor/fast.h"
#include "tensor/nn/rope.h"
#include "tensor/ops.h"

namespace brevon::runtime {

namespace {

// 2π in float32 as twice the largest float below π.
const float kTwoPi = std::bit_cast<float>(0x40C90FDAu);

// A missing key and a value without this reading both come back empty, so one value_or at the
// caller covers both cases.
std::optional<float> readFloat(const RopeScalingConfig& c, const std::string& key) {
    auto it = c.find(key);
    return it == c.end() ? std::nullopt : it->second.number;
}
std::optional<int64_t> readInt(const RopeScalingConfig& c, const std::string& key) {
    auto it = c.find(key);
    return it == c.end() ? std::nullopt : it->second.integer;
}
std::optional<std::vector<float>> readFloats(const RopeScalingConfig& c, const std::string& key) {
    auto it = c.find(key);
    return it == c.end() ? std::nullopt : it->second.numbers;
}

// base^(k / dims) for k = 0, 2, 4, ... below dims, in float32.
std::vector<float> basePowers(float base, int dims) {
    std::vector<float> out;
    for (int k = 0; k < dims; k += 2) {
        // For base 10000 and dims 8 the periods are 1, 10, 100 and 1000. The float casts matter: k
        // / dims in integers would be 0 throughout.
        out.push_back(std::pow(base, static_cast<float>(k) / static_cast<float>(dims)));
    }
    return out;
}

// Features are rotated in pairs, so an odd count would leave one without a partner. The layer name
// becomes the start of the message.
void requireEven(int dimensions, const char* layer) {
    if (dimensions <= 0 || dimensions % 2 != 0) {
        throw RopeConfigurationError(std::string(layer) + " needs a positive even number of dimensions, got " +
                                     std::to_string(dimensions));
    }
}

// A copy of x whose first `dims` features of the last axis are multiplied by factor.
Array scaleLeading(const Array& x, int dims, float factor) {
    const int D = x.shape(-1);
    if (dims >= D) {
        return x * Array(factor);
    }
    // For x of shape [2, 5, 8] and dims 6, the slice covers [0:2, 0:5, 0:6]; features 6 and 7 keep
    // their values.
    tensor::Shape start(x.ndim(), 0);
    tensor::Shape stop = x.shape();
    stop.back() = dims;
    Array head = tensor::slice(x, start, stop) * Array(factor);
    return tensor::sliceUpdate(tensor::copy(x), head, start, stop);
}

// When arrayOffset is not null it decides the positions and the integer offset is ignored. The
// base stays empty because freqs takes its place, and the scale stays 1 because any stretching is
// already in the table.
Array ropeWith(const Array& x, int dims, bool traditional, const Array* arrayOffset, int offset, const Array& freqs) {
    if (arrayOffset) {
        return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, *arrayOffset, freqs);
    }
    return tensor::fast::rope(x, dims, traditional, std::nullopt, 1.0f, offset, freqs);
}

}  // namespace

// ---- Llama 3 ----

Llama3RoPE::Llama3RoPE(int dims, int maxPositionEmbeddings, bool traditional, float base,
                       const std::optional<RopeScalingConfig>& scalingConfig)
    : dims(dims), maxPositionEmbeddings(maxPositionEmbeddings), traditional(traditional) {
    // The map is dereferenced right below, so its absence has to be caught first.
    if (!scalingConfig) {
        throw RopeConfigurationError("Llama3RoPE requires scaling_config");
    }
    const float factor = readFloat(*scalingConfig, "factor").value_or(1.0f);
    const float low = readFloat(*scalingConfig, "low_freq_factor").value_or(1.0f);
    const float high = readFloat(*scalingConfig, "high_freq_factor").value_or(4.0f);
    const float old = readFloat(*scalingConfig, "original_max_position_embeddings").value_or(8192.0f);
    std::vector<float> freqs = basePowers(base, dims);
    for (float& f : freqs) {
        // The stored values are periods in radians, so 2π times the period is the number of
        // positions in one full turn.
        const float wavelen = kTwoPi * f;
        // With factor 8, low 1, high 4 and old 8192, the limits are 8192 and 2048. A period of
        // 2000 has wavelength 12566 and becomes 16000; a period of 100 has wavelength 628 and is
        // kept.
        const float f1 = wavelen > old / low ? f * factor : f;
        const bool medium = wavelen > old / high && wavelen < old / low;
        // Smooth runs from 0 at old / low to 1 at old / high, so the blend meets both neighbours
        // without a jump: the divisor is 1 / factor at one end and 1 at the other. With the
        // numbers above, a wavelength of 4096 gives smooth 1/3 and a divisor of 5/12, which
        // stretches the period 2.4 times.
        const float smooth = (old / wavelen - low) / (high - low);
        const float smoothed = f1 / ((1.0f - smooth) / factor + smooth);
        // Smoothed is computed for every period but kept just inside the band. If low equals high
        // the band is empty, and the result of the division by zero is discarded.
        f = medium ? smoothed : f1;
    }
    _freqs = Array(freqs, {static_cast<int32_t>(freqs.size())});
}

Array Llama3RoPE::operator()(const Array& x, int offset) const {
    return ropeWith(x, dims, traditional, nullptr, offset, _freqs);
}
// The 0 merely fills the integer slot, which ropeWith() ignores when it gets an array.
Array Llama3RoPE::operator()(const Array& x, const Array& offset) const {
    return ropeWith(x, dims, traditional, &offset, 0, _freqs);
}

// ---- YaRN ----

YarnRoPE::YarnRoPE(int dimensions, bool traditional, int /*maxPositionEmbeddings*/, float base, float scalingFactor,
                   int originalMaxPositionEmbeddings, float betaFast, float betaSlow, float mscale, float mscaleAllDim)
    : dimensions(dimensions), traditional(traditional) {
    requireEven(dimensions, "YarnRoPE");
    const float tenth = 0.1f;
    // A factor of 4 with mscale 1 and mscaleAllDim 0 gives 0.1 * ln 4 + 1, about 1.139. Equal
    // mscale values cancel to 1, and factors up to 1 skip the logarithm.
    _mscale = scalingFactor <= 1.0f ? 1.0f
                                    : (tenth * mscale * std::log(scalingFactor) + 1.0f) /
                                          (tenth * mscaleAllDim * std::log(scalingFactor) + 1.0f);
    const float dims = static_cast<float>(dimensions);
    // Solves for the pair index whose period makes the given number of turns over the original
    // length. With 64 dimensions, base 10000 and length 4096, 32 turns give about 10.5 and 1 turn
    // about 22.5, so the ramp spans pairs 10 to 23 after rounding outwards.
    auto correction = [&](float rotations) {
        return dims * std::log(static_cast<float>(originalMaxPositionEmbeddings) / (rotations * kTwoPi)) /
               (2.0f * std::log(base));
    };
    const float lowBound = std::floor(correction(betaFast));
    const float highBound = std::ceil(correction(betaSlow));
    // Converting a float that int cannot hold is undefined, so the check precedes the casts. The
    // upper comparison is strict because the largest int rounds up to 2^31 as a float. A base of 1
    // or a beta of 0 leads to a non-finite value and is caught here.
    auto fitsInt = [](float v) {
        return std::isfinite(v) && v > static_cast<float>(std::numeric_limits<int>::min()) &&
               v < static_cast<float>(std::numeric_limits<int>::max());
    };
    if (!fitsInt(lowBound) || !fitsInt(highBound)) {
        throw RopeConfigurationError("YarnRoPE: correction range is not finite (beta_fast " + std::to_string(betaFast) +
                                     ", beta_slow " + std::to_string(betaSlow) + ")");
    }
    const int low = std::max(static_cast<int>(lowBound), 0);
    const int high = std::min(static_cast<int>(highBound), dimensions - 1);
    const float lo = static_cast<float>(low);
    // Equal ends would divide by zero in the ramp; the small gap turns it into a step from 0 to 1
    // just after that pair.
    const float hi = high == low ? static_cast<float>(high) + 0.001f : static_cast<float>(high);

    const std::vector<float> extra = basePowers(base, dimensions);
    std::vector<float> freqs(extra.size());
    for (size_t j = 0; j < extra.size(); ++j) {
        const float ramp = std::clamp((static_cast<float>(j) - lo) / (hi - lo), 0.0f, 1.0f);
        const float mask = 1.0f - ramp;
        const float inter = scalingFactor * extra[j];
        // A mask of 1 yields the original period and a mask of 0 the stretched one. Between them
        // the reciprocals are blended: an original period of 100, factor 4 and mask 0.5 give 40000
        // / 250 = 160, not the mean of 250.
        freqs[j] = (inter * extra[j]) / (inter * mask + extra[j] * (1.0f - mask));
    }
    _freqs = Array(freqs, {static_cast<int32_t>(freqs.size())});
}

Array YarnRoPE::apply(const Array& x, const Array* arrayOffset, int offset) const {
    // Rotation is linear, so scaling the input has the same effect as scaling the rotated
    // features. A factor of exactly 1 skips the slice and copy.
    const Array in = _mscale != 1.0f ? scaleLeading(x, dimensions, _mscale) : x;
    return ropeWith(in, dimensions, traditional, arrayOffset, offset, _freqs);
}
Array YarnRoPE::operator()(const Array& x, int offset) const { return apply(x, nullptr, offset); }
Array YarnRoPE::operator()(const Array& x, const Array& offset) const { return apply(x, &offset, 0); }

// ---- SuScaled ----

SuScaledRoPE::SuScaledRoPE(int dimensions, float base, int maxPositionEmbeddings, int originalMaxPositionEmbeddings,
                           std::vector<float> /*shortFactor*/, std::vector<float> longFactor,
                           std::optional<float> /*shortMScale*/, std::optional<float> longMScale)
    : dimensions(dimensions), originalMaxPositionEmbeddings(originalMaxPositionEmbeddings) {
    requireEven(dimensions, "SuScaledRoPE");
    const std::vector<float> powers = basePowers(base, dimensions);
    // A single factor applies to all pairs; otherwise there must be one per pair, so 8 dimensions
    // accept 1 or 4 entries. The check keeps the indexing below in range.
    if (longFactor.size() != 1 && longFactor.size() != powers.size()) {
        throw RopeConfigurationError("SuScaledRoPE: long_factor has " + std::to_string(longFactor.size()) +
                                     " entries, expected 1 or " + std::to_string(powers.size()));
    }
    std::vector<float> freqs(powers.size());
    for (size_t i = 0; i < powers.size(); ++i) {
        freqs[i] = (longFactor.size() == 1 ? longFactor[0] : longFactor[i]) * powers[i];
    }
    _freqs = Array(freqs, {static_cast<int32_t>(freqs.size())});
    if (longMScale) {
        // An explicit value is used as it stands, without the lower bound of 1 that the derived
        // value has.
        _scale = *longMScale;
    } else {
        const float ratio =
            static_cast<float>(maxPositionEmbeddings) / static_cast<float>(originalMaxPositionEmbeddings);
        // Lengths 131072 and 4096 give a ratio of 32 and sqrt(1 + ln 32 / ln 4096) = sqrt(17/12),
        // about 1.19. A ratio of 1 also yields 1, so the two branches join smoothly.
        _scale = ratio < 1.0f
                     ? 1.0f
                     : std::sqrt(1.0f + std::log(ratio) / std::log(static_cast<float>(originalMaxPositionEmbeddings)));
    }
}

Array SuScaledRoPE::apply(const Array& x, const Array* arrayOffset, int offset) const {
    return ropeWith(scaleLeading(x, dimensions, _scale), dimensions, false, arrayOffset, offset, _freqs);
}
Array SuScaledRoPE::operator()(const Array& x, int offset) const { return apply(x, nullptr, offset); }
Array SuScaledRoPE::operator()(const Array& x, const Array& offset) const { return apply(x, &offset, 0); }

// ---- Selection ----

std::string ropeVariantName(const std::optional<RopeScalingConfig>& scalingConfig) {
    if (!scalingConfig || scalingConfig->empty()) {
        return "default";
    }
    auto it = scalingConfig->find("type");
    if (it == scalingConfig->end()) {
        it = scalingConfig->find("rope_type");
    }
    // A "type" that is present but not a string ends here as "default", even if "rope_type" names
    // a variant.
    if (it == scalingConfig->end() || !it->second.string) {
        return "default";
    }
    return *it->second.string;
}

std::shared_ptr<tensor::nn::OffsetLayer> initializeRope(int dims, float base, bool traditional,
                                                        const std::optional<RopeScalingConfig>& scalingConfig,
                                                        std::optional<int> maxPositionEmbeddings) {
    const std::string name = ropeVariantName(scalingConfig);
    if (name == "default" || name == "linear") {
        float scale = 1.0f;
        if (name == "linear") {
            // The name "linear" can only have come from the map, so the dereference holds. A
            // factor of 4 gives scale 0.25, which makes position 8 rotate like position 2.
            if (auto factor = readFloat(*scalingConfig, "factor")) scale = 1.0f / *factor;
        }
        return std::make_shared<tensor::nn::RoPE>(dims, traditional, base, scale);
    }
    if (name == "llama3") {
        return std::make_shared<Llama3RoPE>(dims, maxPositionEmbeddings.value_or(2048), traditional, base,
                                            scalingConfig);
    }
    static const std::set<std::string> yarnTypes{"yarn", "deepseek_yarn", "telechat3-yarn"};
    if (yarnTypes.count(name)) {
        const RopeScalingConfig& c = *scalingConfig;
        const auto original = readInt(c, "original_max_position_embeddings");
        // These fallbacks apply to absent settings and differ from the constructor's own defaults:
        // the factor is 32 here, not 1. With the other fallbacks that yields a magnitude factor of
        // about 1.35.
        return std::make_shared<YarnRoPE>(
            dims, traditional, maxPositionEmbeddings.value_or(2048), base, readFloat(c, "factor").value_or(32.0f),
            original ? static_cast<int>(*original) : 4096, readFloat(c, "beta_fast").value_or(32.0f),
            readFloat(c, "beta_slow").value_or(1.0f), readFloat(c, "mscale").value_or(1.0f),
            readFloat(c, "mscale_all_dim").value_or(0.0f));
    }
    if (name == "longrope") {
        // The variant name came from the map, so it is present here.
        const RopeScalingConfig& c = *scalingConfig;
        const auto original = readInt(c, "original_max_position_embeddings");
        if (!original) throw RopeConfigurationError("longrope requires original_max_position_embeddings");
        const auto shortFactor = readFloats(c, "short_factor");
        if (!shortFactor) throw RopeConfigurationError("longrope requires short_factor");
        const auto longFactor = readFloats(c, "long_factor");
        if (!longFactor) throw RopeConfigurationError("longrope requires long_factor");
        // The magnitude arguments are left out, so the constructor derives the factor from the two
        // lengths.
        return std::make_shared<SuScaledRoPE>(dims, base, maxPositionEmbeddings.value_or(131072),
                                              static_cast<int>(*original), *shortFactor, *longFactor);
    }
    if (name == "mrope") {
        auto it = scalingConfig->find("mrope_section");
        // Just a section that reads as integers is checked; a missing one passes. The standard
        // layer is not given the section.
        if (it != scalingConfig->end() && it->second.integers && it->second.integers->size() != 3) {
            throw RopeConfigurationError("mrope_section must have exactly 3 entries, got " +
                                         std::to_string(it->second.integers->size()));
        }
        return std::make_shared<tensor::nn::RoPE>(dims, traditional, base, 1.0f);
    }
    throw RopeConfigurationError("Unsupported RoPE type: " + name);
}

}  // namespace brevon::runtime
