#pragma once

// Checks that configuration decoders run on values that model construction relies on; a failure is a
// loading::DecodingError at the key, so a bad config.json is reported as a decoding error naming it.

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "model-loading/decoding.h"

namespace brevon::embedders::detail {

[[noreturn]] inline void refuse(const loading::Decoder& d, std::string_view key, const std::string& why) {
    // An absent key (whose default does not fit the other values) is reported at its would-be path.
    static const loading::Json kAbsent;
    loading::CodingPath path = d.codingPath();
    path.emplace_back(key);
    loading::Decoder(kAbsent, std::move(path)).dataCorrupted(std::string(key) + " " + why);
}

inline void requireAtLeast(const loading::Decoder& d, std::string_view key, int64_t value, int64_t minimum) {
    if (value < minimum) {
        refuse(d, key, "must be at least " + std::to_string(minimum) + ", got " + std::to_string(value));
    }
}

// a · b must fit an int.
inline void requireProductFits(const loading::Decoder& d, std::string_view key, int64_t a, int64_t b) {
    const int64_t limit = std::numeric_limits<int>::max();
    if (a != 0 && b > limit / a) {
        refuse(d, key, "gives a size beyond the integer range (" + std::to_string(a) + " x " + std::to_string(b) + ")");
    }
}

}  // namespace brevon::embedders::detail
