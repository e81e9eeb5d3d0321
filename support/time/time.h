#pragma once

// ISO-8601 timestamps in UTC.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brevon::timefmt {

// "2026-03-01T09:30:05.120Z": UTC with three fraction digits (truncated to the millisecond).
std::string iso8601WithFractionalSeconds(std::chrono::system_clock::time_point time);

// "2026-03-01T09:30:05Z": UTC, whole seconds.
std::string iso8601(std::chrono::system_clock::time_point time);

std::string nowISO8601WithFractionalSeconds();

// Reads "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or an offset "+HH:MM" /
// "-HH:MM". Anything else, or an impossible date or time, gives std::nullopt.
std::optional<std::chrono::system_clock::time_point> parseISO8601(std::string_view text);

}  // namespace brevon::timefmt
