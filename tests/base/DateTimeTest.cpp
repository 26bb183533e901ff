/*
 * Pins down how DateTime reads, converts, compares and writes moments, and how a fixed clock
 * reports them. A text with an offset or a Z becomes a UTC value and one without becomes a local
 * value; toUtc and toLocal move between the two through the process's time zone. The expected
 * texts therefore depend on TZ, and the one test that changes it sets it back before it ends.
 */
#include "base/DateTime.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace orvane;

// The test main fixes TZ to Europe/Belgrade: UTC+1 in winter, UTC+2 in summer.

TEST(DateTimeTest, ParsesTheRequestShapes)
{
    struct Case {
        const char* text;
        const char* written; // nullptr: rejected
    };
    // An offset is worked into the UTC time and not kept: 10:20:30-05:30 becomes 15:50:30Z.
    // Fractions are written with three digits, or with six when three would lose something, and a
    // seventh digit is cut, not rounded: .1234567 gives .123456. Hour 24, impossible dates,
    // one-digit months and a bare trailing point are refused.
    const Case cases[] = {
        {"2024-05-01T10:20:30+02:00", "2024-05-01T08:20:30.000Z"},
        {"2024-05-01T10:20:30+0200", "2024-05-01T08:20:30.000Z"},
        {"2024-05-01T10:20:30-05:30", "2024-05-01T15:50:30.000Z"},
        {"2024-05-01 10:20:30", "2024-05-01T10:20:30.000"},
        {"2024-05-01T10:20:30Z", "2024-05-01T10:20:30.000Z"},
        {"2024-05-01T10:20:30.5", "2024-05-01T10:20:30.500"},
        {"2024-05-01T10:20:30.123456", "2024-05-01T10:20:30.123456"},
        {"2024-05-01T10:20:30.1234567", "2024-05-01T10:20:30.123456"},
        {"2024-05-01T10:20:30.000001Z", "2024-05-01T10:20:30.000001Z"},
        {"2024-05-01", "2024-05-01T00:00:00.000"},
        {"2024-05-01T10:20", "2024-05-01T10:20:00.000"},
        {"2024-02-29T00:00:00", "2024-02-29T00:00:00.000"},
        {"2024-05-01T10:20:30 +02:00", nullptr},
        {"01.05.2024", nullptr},
        {"2024-13-01T00:00:00", nullptr},
        {"2023-02-29T00:00:00", nullptr},
        {"2024-05-01T24:00:00", nullptr},
        {"2024-05-01T10:20:30.", nullptr},
        {"2024-5-01", nullptr},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        const auto parsed = DateTime::parse(c.text);
        if (!c.written) {
            EXPECT_FALSE(parsed.has_value()) << c.text;
            continue;
        }
        // Must stop the test here, since the next line dereferences the optional.
        ASSERT_TRUE(parsed.has_value()) << c.text;
        EXPECT_EQ(parsed->toIsoString(), c.written) << c.text;
    }
}

TEST(DateTimeTest, LocalAndUtcConvertThroughTheLocalZone)
{
    const DateTime summerLocal = *DateTime::parse("2024-07-01T12:00:00");
    EXPECT_FALSE(summerLocal.isUtc());
    // Belgrade is two hours ahead in July, so 12:00 becomes 10:00Z; in January it is one hour, so
    // 12:00Z becomes 13:00.
    EXPECT_EQ(summerLocal.toUtc().toIsoString(), "2024-07-01T10:00:00.000Z");
    const DateTime winterUtc = *DateTime::parse("2024-01-01T12:00:00Z");
    EXPECT_EQ(winterUtc.toLocal().toIsoString(), "2024-01-01T13:00:00.000");
    EXPECT_TRUE(*DateTime::parse("2024-07-01T10:00:00Z") == summerLocal.toUtc());
    // Order goes by the instant, not by the clock face: local 12:00 equals 10:00Z and so is not
    // less than it, but it is less than 10:00:01Z.
    EXPECT_FALSE(summerLocal < *DateTime::parse("2024-07-01T10:00:00Z"));
    EXPECT_TRUE(summerLocal < *DateTime::parse("2024-07-01T10:00:01Z"));
}

TEST(DateTimeTest, LocalTimesOfTheEarliestYearsBecomeTheirInstants)
{
    // Year 0 (1 BC, a leap year) has no date in Qt's calendar; its instant must still be
    // the wall-clock time less the zone's offset of then (less than a day), not one near 1970.
    for (const char* text : {"0000-06-15T10:00:00", "0000-02-29T12:00:00", "0000-01-01T00:00:00", "0001-01-01T00:00:00",
                             "1899-12-31T23:59:59"}) {
        SCOPED_TRACE(text);
        const DateTime local = *DateTime::parse(text);
        // The same digits read as UTC, so the difference of the two counts is the zone's offset on
        // that date.
        const DateTime asUtc = *DateTime::parse(std::string(text) + "Z");
        const std::int64_t apart = local.epochMicros() - asUtc.epochMicros();
        // The bound is one day in microseconds.
        EXPECT_LT(std::abs(apart), 86'400'000'000LL);
        EXPECT_EQ(local.toUtc().toLocal(), local);
    }
}

// The offset of a minute is kept for the next asks in it: the minutes around the change to
// summer time (2024-03-31 01:00 UTC), asked twice each, and a change of TZ, seen at once.
TEST(DateTimeTest, LocalTimesAroundTheChangeToSummerTimeAndAfterTzChanges)
{
    // Up to 00:59:59.999 UTC the offset is one hour, and from 01:00 it is two, so local time jumps
    // from 01:59:59.999 to 03:00. The last row goes back to the earlier minute after later ones,
    // which catches an offset kept for the wrong minute.
    const struct {
        const char* utc;
        const char* local;
    } cases[] = {
        {"2024-03-31T00:59:00.000Z", "2024-03-31T01:59:00.000"},
        {"2024-03-31T00:59:59.999Z", "2024-03-31T01:59:59.999"},
        {"2024-03-31T01:00:00.000Z", "2024-03-31T03:00:00.000"},
        {"2024-03-31T01:00:30.000Z", "2024-03-31T03:00:30.000"},
        {"2024-03-31T00:59:30.000Z", "2024-03-31T01:59:30.000"},
    };
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            EXPECT_EQ(DateTime::parse(c.utc)->toLocal().toIsoString(), c.local) << c.utc << " round " << round;

    // Copied into a string because setenv may invalidate the pointer getenv gave. TZ must be set
    // at this point: a string cannot be built from a null pointer.
    const std::string belgrade = std::getenv("TZ");
    ::setenv("TZ", "UTC", 1);
    // The loop above has just asked for this very minute under Belgrade's rules, so an offset kept
    // from there would give 03:00:30.
    EXPECT_EQ(DateTime::parse("2024-03-31T01:00:30.000Z")->toLocal().toIsoString(), "2024-03-31T01:00:30.000");
    ::setenv("TZ", belgrade.c_str(), 1);
    EXPECT_EQ(DateTime::parse("2024-03-31T01:00:30.000Z")->toLocal().toIsoString(), "2024-03-31T03:00:30.000");
}

TEST(DateTimeTest, FieldsAndMidnight)
{
    // Lies before 1970, where a count from the epoch is negative; the fraction .250 must still
    // come out as 250000 microseconds.
    const DateTime v = *DateTime::parse("1899-12-31T23:59:58.250");
    EXPECT_EQ(v.year(), 1899);
    EXPECT_EQ(v.month(), 12);
    EXPECT_EQ(v.day(), 31);
    EXPECT_EQ(v.hour(), 23);
    EXPECT_EQ(v.minute(), 59);
    EXPECT_EQ(v.second(), 58);
    EXPECT_EQ(v.microsecond(), 250000);
    EXPECT_EQ(v.localMidnightOfDate().toIsoString(), "1899-12-31T00:00:00.000");
}

TEST(DateTimeTest, FormatDateTimeWithOffset)
{
    // An offset is added only where the text has none, +02:00 in May and +01:00 in January. Texts
    // that already carry one come back letter for letter, even without the colon, and so does a
    // text that is no date.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-05-01T10:20:30.000", "2024-05-01T10:20:30.000+02:00"},
        {"2024-01-15T10:20:30.000", "2024-01-15T10:20:30.000+01:00"},
        {"2024-05-01T10:20:30.000+01:00", "2024-05-01T10:20:30.000+01:00"},
        {"2024-05-01T10:20:30.000-0530", "2024-05-01T10:20:30.000-0530"},
        {"2024-05-01T10:20:30.000Z", "2024-05-01T10:20:30.000Z"},
        {"not a date", "not a date"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(formatDateTimeWithOffset(in), out) << in;
}

TEST(DateTimeTest, FixedClock)
{
    // Set from a local value; both readings are the same instant, two hours apart on the clock in
    // May.
    FixedClock clock(*DateTime::parse("2024-05-01T10:00:00"));
    EXPECT_EQ(clock.nowUtc().toIsoString(), "2024-05-01T08:00:00.000Z");
    EXPECT_EQ(clock.nowLocal().toIsoString(), "2024-05-01T10:00:00.000");
}
