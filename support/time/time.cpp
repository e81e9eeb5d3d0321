/*
 * Formats time points as UTC text and reads such text back. Formatting floors the time to
 * milliseconds and splits it into a date and a time of day. Parsing walks one offset, `at`,
 * through the text: digits and expect each check a piece and advance it, so their calls must
 * follow the order of the format. The date and clock ranges are checked once the whole text has
 * been read, and the zone offset is then taken off to reach UTC.
 */
#include "support/time/time.h"

#include <cstdio>

namespace brevon::timefmt {

namespace {

using namespace std::chrono;

std::string format(system_clock::time_point time, bool withMilliseconds) {
    // floor, unlike a cast that truncates towards zero, keeps times before 1970 right: half a
    // second before the epoch is 23:59:59.500 on 1969-12-31, not a negative clock time.
    const auto milliseconds = floor<std::chrono::milliseconds>(time);
    const auto days = floor<std::chrono::days>(milliseconds);
    const year_month_day date(days);
    const hh_mm_ss clock(milliseconds - days);
    char buffer[40];
    const int year = static_cast<int>(date.year());
    if (withMilliseconds) {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", year,
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    } else {
        std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", year,
                      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                      static_cast<int>(clock.seconds().count()));
    }
    return buffer;
}

// Reads exactly `count` digits at `position`, advancing it.
std::optional<int> digits(std::string_view text, std::size_t& position, int count) {
    // Testing the length up front lets the loop index freely. A non-digit leaves `position` partly
    // advanced, so callers give up on nullopt.
    if (position + static_cast<std::size_t>(count) > text.size()) return std::nullopt;
    int value = 0;
    for (int i = 0; i < count; ++i) {
        const char c = text[position++];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A mismatch leaves `position` alone, which lets the zone step try 'Z' and then look for a sign at
// the same place.
bool expect(std::string_view text, std::size_t& position, char c) {
    if (position >= text.size() || text[position] != c) return false;
    ++position;
    return true;
}

}  // namespace

std::string iso8601WithFractionalSeconds(system_clock::time_point time) { return format(time, true); }

std::string iso8601(system_clock::time_point time) { return format(time, false); }

std::string nowISO8601WithFractionalSeconds() { return iso8601WithFractionalSeconds(system_clock::now()); }

std::optional<system_clock::time_point> parseISO8601(std::string_view text) {
    std::size_t at = 0;
    const auto year = digits(text, at, 4);
    if (!year || !expect(text, at, '-')) return std::nullopt;
    const auto month = digits(text, at, 2);
    if (!month || !expect(text, at, '-')) return std::nullopt;
    const auto day = digits(text, at, 2);
    if (!day || !expect(text, at, 'T')) return std::nullopt;
    const auto hour = digits(text, at, 2);
    if (!hour || !expect(text, at, ':')) return std::nullopt;
    const auto minute = digits(text, at, 2);
    if (!minute || !expect(text, at, ':')) return std::nullopt;
    const auto second = digits(text, at, 2);
    if (!second) return std::nullopt;

    nanoseconds fraction{0};
    if (at < text.size() && text[at] == '.') {
        ++at;
        std::int64_t value = 0;
        int count = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            // A tenth digit would be finer than a nanosecond, so it is refused rather than
            // rounded.
            if (count == 9) return std::nullopt;
            value = value * 10 + (text[at++] - '0');
            ++count;
        }
        if (count == 0) return std::nullopt;
        // Scales to nanoseconds: ".12" gives value 12 and count 2, and seven steps make it
        // 120000000.
        for (int i = count; i < 9; ++i) value *= 10;
        fraction = nanoseconds(value);
    }

    minutes offset{0};
    if (expect(text, at, 'Z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool negative = text[at++] == '-';
        const auto offsetHours = digits(text, at, 2);
        if (!offsetHours || !expect(text, at, ':')) return std::nullopt;
        const auto offsetMinutes = digits(text, at, 2);
        if (!offsetMinutes || *offsetHours > 23 || *offsetMinutes > 59) return std::nullopt;
        offset = hours(*offsetHours) + minutes(*offsetMinutes);
        if (negative) offset = -offset;
    } else {
        return std::nullopt;
    }
    if (at != text.size()) return std::nullopt;

    const year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                              std::chrono::day(static_cast<unsigned>(*day))};
    // ok() refuses days such as 2026-02-30; a leap second written as 60 is refused as well.
    if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
    const auto local = sys_days(date) + hours(*hour) + minutes(*minute) + seconds(*second);
    // A "+" zone is ahead of UTC, so its offset is subtracted: 09:30 at +02:00 becomes 07:30Z.
    return time_point_cast<system_clock::duration>(local - offset + fraction);
}

}  // namespace brevon::timefmt
