/*
 * Checks that time points turn into ISO 8601 text in UTC and back. A helper builds instants from a
 * calendar date and a time of day; the tables compare fixed pairs in both directions and list text
 * that the parser has to refuse. The last test starts from the current clock and closes the loop
 * between writer and parser.
 */
#include "support/time/time.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;

system_clock::time_point at(year_month_day date, milliseconds sinceMidnight) {
    return system_clock::time_point(sys_days(date)) + sinceMidnight;
}

TEST(TimeFormatTest, WritesUtcWithAndWithoutMilliseconds) {
    struct Case {
        system_clock::time_point time;
        const char* withFraction;
        const char* whole;
    };
    // Digits past the written precision are cut, not rounded, so 999 extra microseconds don't
    // carry into March. One millisecond before the epoch goes down to 23:59:59 of the day before,
    // not up to zero.
    const Case cases[] = {
        {at(2026y / March / 1, 9h + 30min + 5s + 120ms), "2026-03-01T09:30:05.120Z", "2026-03-01T09:30:05Z"},
        {at(1970y / January / 1, 0ms), "1970-01-01T00:00:00.000Z", "1970-01-01T00:00:00Z"},
        {at(2024y / February / 29, 23h + 59min + 59s + 999ms) + microseconds(999), "2024-02-29T23:59:59.999Z",
         "2024-02-29T23:59:59Z"},
        {system_clock::time_point(-1ms), "1969-12-31T23:59:59.999Z", "1969-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(brevon::timefmt::iso8601WithFractionalSeconds(c.time), c.withFraction);
        EXPECT_EQ(brevon::timefmt::iso8601(c.time), c.whole);
    }
}

TEST(TimeParseTest, ReadsBothFormsAndOffsets) {
    const auto base = at(2026y / March / 1, 9h + 30min + 5s);
    struct Case {
        const char* text;
        system_clock::time_point expected;
    };
    // The offset is subtracted to get UTC: 11:30:05 at +02:00 is 09:30:05, and 04:00:05 at -05:30
    // is the same instant. A fraction is read by place value, so .1 is 100 ms.
    const Case cases[] = {
        {"2026-03-01T09:30:05.120Z", base + 120ms}, {"2026-03-01T09:30:05Z", base},
        {"2026-03-01T09:30:05.1Z", base + 100ms},   {"2026-03-01T09:30:05.123456789Z", base + nanoseconds(123456789)},
        {"2026-03-01T11:30:05+02:00", base},        {"2026-03-01T09:30:05.5+00:00", base + 500ms},
        {"2026-03-01T04:00:05-05:30", base},
    };
    for (const auto& c : cases) {
        const auto parsed = brevon::timefmt::parseISO8601(c.text);
        // Stops here on failure, since the next line dereferences the result.
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(*parsed, c.expected) << c.text;
    }
}

TEST(TimeParseTest, RefusesMalformedText) {
    // 2026 isn't a leap year, so its February has no day 29. A fraction needs one to nine digits,
    // an offset needs its colon, and nothing may follow the zone.
    const char* bad[] = {
        "",
        "2026-03-01",
        "2026-03-01T09:30:05",
        "2026-03-01 09:30:05Z",
        "2026-03-01T09:30:05z",
        "2026-02-29T00:00:00Z",
        "2026-13-01T00:00:00Z",
        "2026-03-01T24:00:00Z",
        "2026-03-01T09:60:00Z",
        "2026-03-01T09:30:60Z",
        "2026-03-01T09:30:05.Z",
        "2026-03-01T09:30:05.1234567890Z",
        "2026-03-01T09:30:05Zjunk",
        "2026-03-01T09:30:05+0200",
        "2026-3-01T09:30:05Z",
        "+2026-03-01T09:30:05Z",
    };
    for (const char* text : bad) {
        EXPECT_FALSE(brevon::timefmt::parseISO8601(text)) << text;
    }
}

TEST(TimeParseTest, FormattedTextRoundTrips) {
    const auto now = system_clock::now();
    const auto withFraction = brevon::timefmt::parseISO8601(brevon::timefmt::iso8601WithFractionalSeconds(now));
    ASSERT_TRUE(withFraction);
    // The text holds milliseconds, so the clock value is cut to the same step before comparing.
    EXPECT_EQ(*withFraction, floor<milliseconds>(now));
    const auto whole = brevon::timefmt::parseISO8601(brevon::timefmt::iso8601(now));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, floor<seconds>(now));

    const std::string text = brevon::timefmt::nowISO8601WithFractionalSeconds();
    ASSERT_TRUE(brevon::timefmt::parseISO8601(text)) << text;
    EXPECT_EQ(brevon::timefmt::iso8601WithFractionalSeconds(*brevon::timefmt::parseISO8601(text)), text);
}

}  // namespace
