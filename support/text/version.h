#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Ordering of dotted version texts ("1.10" after "1.9"), shared by the updater and bundle discovery.
namespace brevon::text {

// The numbers of a version text: the parts between "." that are whole 64-bit decimal numbers (an optional
// leading sign); empty parts and anything else ("0b1", "dev") are dropped.
std::vector<std::int64_t> versionNumbers(std::string_view version);

// -1, 0 or 1 comparing the numbers position by position, a missing position counting as 0: 1.10 > 1.9,
// 2.0 == 2, 2.0b1 == 2, 1.0.0-dev == 1.0.
int compareVersions(std::string_view first, std::string_view second);

}  // namespace brevon::text
