/*
 * Converts between calendar fields, microsecond counts and ISO text, and between UTC and local
 * time. The calendar arithmetic runs on plain integers, and Qt is asked only about the time zone.
 * From UTC to local, the zone's offset at the instant is added; from local to UTC, the wall-clock
 * fields are handed to Qt, which finds the instant. Both ways use a zone kept per thread, and the
 * first also a kept offset tied to that zone's build count. Counts are split by floor division, so
 * that moments before 1970 get correct fields too.
 */
#include "base/DateTime.h"

#include <QDateTime>
#include <QTimeZone>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvane {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    // Years are counted from March, which puts the leap day at the end of the year; January and
    // February therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, 0 for 1 March and 306 for 1 January. For 1970-01-01, y is 1969,
    // era 4, yoe 369 and doe 135080, and 4 * 146097 + 135080 - 719468 gives day 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    int year;
    int month;
    int day;
};

// The inverse of daysFromCivil, through the same 400-year eras and March-based years. Day 0
// becomes 719468, so era 4 and doe 135080; that gives yoe 369, doy 306 and mp 10, which is 1
// January, and the year moves on from 1969 to 1970.
Civil civilFromDays(std::int64_t z)
{
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<int>(y + (m <= 2)), static_cast<int>(m), static_cast<int>(d)};
}

// Rounds towards minus infinity, where C++ division rounds towards zero. One microsecond before
// the epoch thus falls on day -1, and the rest left after subtracting the whole days is never
// negative.
std::int64_t floorDiv(std::int64_t a, std::int64_t b)
{
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// The month must be 1 to 12, as it indexes the table.
int daysInMonth(int year, int month)
{
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

// Reads exactly n ASCII digits at pos.
bool readDigits(std::string_view s, std::size_t& pos, int n, int& out)
{
    if (pos + static_cast<std::size_t>(n) > s.size())
        return false;
    int v = 0;
    for (int i = 0; i < n; ++i) {
        const char c = s[pos + static_cast<std::size_t>(i)];
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + (c - '0');
    }
    // Position and output change only once all n digits have matched, so a failed read leaves both
    // as they were.
    pos += static_cast<std::size_t>(n);
    out = v;
    return true;
}

// Steps over the character only when it matches, so a caller can ignore the result for an optional
// one.
bool readChar(std::string_view s, std::size_t& pos, char c)
{
    if (pos < s.size() && s[pos] == c) {
        ++pos;
        return true;
    }
    return false;
}

// The system time zone and how often it was built anew on this thread. Building it reads
// the zone files, and "now" is asked for on every status and invoice, so each thread keeps
// it for a few seconds, and at once anew when TZ changes.
struct SystemZone {
    // Refers to the calling thread's kept zone, whose content changes when that thread builds it
    // anew.
    const QTimeZone& zone;
    std::uint64_t builds;
};
SystemZone systemZone()
{
    struct Cached {
        QTimeZone zone;
        std::string tz;
        std::chrono::steady_clock::time_point at;
        std::uint64_t builds = 0;
    };
    thread_local Cached cached;
    const char* tz = std::getenv("TZ");
    const std::string_view tzText = tz ? tz : "";
    const auto now = std::chrono::steady_clock::now();
    // A count of 0 marks a zone not built yet. An unset TZ compares equal to an empty one, and the
    // steady clock keeps the ten seconds independent of changes to the system time.
    if (cached.builds == 0 || tzText != cached.tz || now - cached.at > std::chrono::seconds(10)) {
        cached.zone = QTimeZone::systemTimeZone();
        cached.tz = std::string(tzText);
        cached.at = now;
        ++cached.builds;
    }
    return {cached.zone, cached.builds};
}

// The local zone's offset from UTC at an instant (milliseconds since the epoch). Asking the
// zone costs more than the rest of a status answer, so the offset is kept for the UTC minute
// it was asked in, when that minute holds no change of offset (its first and last
// millisecond have the same one), until the zone is built anew.
int localOffsetSecondsAt(std::int64_t ms)
{
    struct Kept {
        std::uint64_t zoneBuild = 0;
        std::int64_t minute = 0;
        int offset = 0;
    };
    thread_local Kept kept;
    const SystemZone system = systemZone();
    const std::int64_t minute = floorDiv(ms, 60'000);
    // A zone in use has a build count of at least 1, so the initial entry with count 0 never
    // matches, not even for minute 0.
    if (kept.zoneBuild == system.builds && kept.minute == minute)
        return kept.offset;
    const auto offsetAt = [&](std::int64_t at) {
        return QDateTime::fromMSecsSinceEpoch(at, system.zone).offsetFromUtc();
    };
    const int offset = offsetAt(ms);
    if (offsetAt(minute * 60'000) == offset && offsetAt(minute * 60'000 + 59'999) == offset)
        kept = Kept{system.builds, minute, offset};
    return offset;
}

// Local wall-clock micros of a UTC instant, through Qt's view of the local zone.
std::int64_t localWallFromEpoch(std::int64_t epochMicros)
{
    // Floors to the millisecond Qt works in and keeps the remainder within 0 to 999: -1
    // microsecond becomes -1 ms plus 999.
    const std::int64_t ms = floorDiv(epochMicros, 1000);
    const std::int64_t subMs = epochMicros - ms * 1000;
    const std::int64_t offsetMicros = static_cast<std::int64_t>(localOffsetSecondsAt(ms)) * kMicrosPerSecond;
    return ms * 1000 + subMs + offsetMicros;
}

// Microseconds below the millisecond are dropped here, as QTime cannot hold them; epochMicros adds
// them back. Qt decides which instant stands for a wall time that a change of offset skips or
// repeats.
QDateTime qtLocalFromWall(std::int64_t wallMicros)
{
    const std::int64_t days = floorDiv(wallMicros, kMicrosPerDay);
    const std::int64_t rest = wallMicros - days * kMicrosPerDay;
    const Civil c = civilFromDays(days);
    const int msOfDay = static_cast<int>(rest / 1000);
    // The fields count years astronomically (0 is 1 BC); Qt has no year 0 and counts 1 BC
    // as -1, and its date of year 0 is invalid, whose instant would come out near 1970.
    const int qtYear = c.year > 0 ? c.year : c.year - 1;
    return QDateTime(QDate(qtYear, c.month, c.day), QTime::fromMSecsSinceStartOfDay(msOfDay), systemZone().zone);
}

} // namespace

// Does not check the ranges of the fields; they are simply added up, so hour 24 gives midnight of
// the next day. Parse checks them before calling.
DateTime DateTime::fromFields(int year, int month, int day, int hour, int minute, int second, int micro, bool utc)
{
    const std::int64_t days = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
    const std::int64_t micros = days * kMicrosPerDay
        + ((static_cast<std::int64_t>(hour) * 60 + minute) * 60 + second) * kMicrosPerSecond + micro;
    return DateTime(micros, utc);
}

std::optional<DateTime> DateTime::parse(std::string_view s)
{
    std::size_t pos = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, micro = 0;
    if (!readDigits(s, pos, 4, year) || !readChar(s, pos, '-') || !readDigits(s, pos, 2, month)
        || !readChar(s, pos, '-') || !readDigits(s, pos, 2, day))
        return std::nullopt;
    // Without a time part the value stays at midnight, and a zone may still follow the date
    // directly.
    if (pos < s.size() && (s[pos] == 'T' || s[pos] == ' ')) {
        ++pos;
        if (!readDigits(s, pos, 2, hour) || !readChar(s, pos, ':') || !readDigits(s, pos, 2, minute))
            return std::nullopt;
        if (readChar(s, pos, ':')) {
            if (!readDigits(s, pos, 2, second))
                return std::nullopt;
            if (readChar(s, pos, '.')) {
                int digits = 0;
                int scale = 100000;
                while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
                    // Digits after the sixth are consumed but dropped, without rounding: ".5"
                    // gives 500000 and ".1234567" gives 123456.
                    if (digits < 6) {
                        micro += (s[pos] - '0') * scale;
                        scale /= 10;
                    }
                    ++digits;
                    ++pos;
                }
                if (digits == 0)
                    return std::nullopt;
            }
        }
    }
    bool utc = false;
    std::int64_t offsetMinutes = 0;
    if (readChar(s, pos, 'Z')) {
        utc = true;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos] == '-' ? -1 : 1;
        ++pos;
        int oh = 0, om = 0;
        if (!readDigits(s, pos, 2, oh))
            return std::nullopt;
        readChar(s, pos, ':');
        if (!readDigits(s, pos, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        utc = true;
        offsetMinutes = sign * (oh * 60 + om);
    }
    if (pos != s.size())
        return std::nullopt;
    // The month is checked before daysInMonth uses it as an index. Hour 24 and second 60 are
    // refused.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    DateTime value = fromFields(year, month, day, hour, minute, second, micro, utc);
    // The fields were read as if they were UTC, so the offset is taken off: 12:00+02:00 has 120
    // minutes and becomes 10:00 UTC. Without a zone the offset is 0.
    value.m_micros -= offsetMinutes * 60 * kMicrosPerSecond;
    return value;
}

DateTime DateTime::nowUtc()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    return utcFromMicros(std::chrono::duration_cast<std::chrono::microseconds>(now).count());
}

DateTime DateTime::nowLocal()
{
    return nowUtc().toLocal();
}

std::int64_t DateTime::epochMicros() const
{
    if (m_utc)
        return m_micros;
    // The part below a millisecond, which the way through Qt would lose.
    const std::int64_t subMs = m_micros - floorDiv(m_micros, 1000) * 1000;
    return qtLocalFromWall(m_micros).toMSecsSinceEpoch() * 1000 + subMs;
}

DateTime DateTime::toUtc() const
{
    return m_utc ? *this : utcFromMicros(epochMicros());
}

DateTime DateTime::toLocal() const
{
    return m_utc ? localFromMicros(localWallFromEpoch(m_micros)) : *this;
}

int DateTime::year() const
{
    return civilFromDays(floorDiv(m_micros, kMicrosPerDay)).year;
}
int DateTime::month() const
{
    return civilFromDays(floorDiv(m_micros, kMicrosPerDay)).month;
}
int DateTime::day() const
{
    return civilFromDays(floorDiv(m_micros, kMicrosPerDay)).day;
}

int DateTime::hour() const
{
    return static_cast<int>((m_micros - floorDiv(m_micros, kMicrosPerDay) * kMicrosPerDay) / (3600 * kMicrosPerSecond));
}

int DateTime::minute() const
{
    const std::int64_t rest = m_micros - floorDiv(m_micros, kMicrosPerDay) * kMicrosPerDay;
    return static_cast<int>(rest / (60 * kMicrosPerSecond) % 60);
}

int DateTime::second() const
{
    const std::int64_t rest = m_micros - floorDiv(m_micros, kMicrosPerDay) * kMicrosPerDay;
    return static_cast<int>(rest / kMicrosPerSecond % 60);
}

int DateTime::microsecond() const
{
    // Stays within 0 to 999999 before 1970 as well: a count of -1 gives 999999.
    return static_cast<int>(m_micros - floorDiv(m_micros, kMicrosPerSecond) * kMicrosPerSecond);
}

DateTime DateTime::localMidnightOfDate() const
{
    return localFromMicros(floorDiv(m_micros, kMicrosPerDay) * kMicrosPerDay);
}

std::string DateTime::toIsoString() const
{
    char buf[40];
    const int us = microsecond();
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d", year(), month(), day(), hour(),
                          minute(), second(), us / 1000);
    std::string out(buf, static_cast<std::size_t>(n));
    // The last three digits are padded: 123045 microseconds print as ".123045", and 123000 as
    // ".123".
    if (us % 1000 != 0) {
        n = std::snprintf(buf, sizeof buf, "%03d", us % 1000);
        out.append(buf, static_cast<std::size_t>(n));
    }
    if (m_utc)
        out.push_back('Z');
    return out;
}

int localUtcOffsetSeconds(const DateTime& localValue)
{
    // A local value passes through toLocal unchanged; a UTC value is converted first.
    return qtLocalFromWall(localValue.toLocal().frameMicros()).offsetFromUtc();
}

std::string formatDateTimeWithOffset(std::string_view text)
{
    // Ends in "Z", or in a sign, two digits, an optional colon and two digits.
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const std::size_t n = text.size();
    if (n >= 1 && text[n - 1] == 'Z')
        return std::string(text);
    // Tries the form with a colon, then the one without. The date "2024-01-01" ends in "-01-01",
    // which fails for lack of the colon, and its last five characters do not start with a sign.
    for (std::size_t len : {6u, 5u}) {
        if (n < len)
            continue;
        const std::string_view tail = text.substr(n - len);
        const bool colon = len == 6;
        if ((tail[0] == '+' || tail[0] == '-') && isDigit(tail[1]) && isDigit(tail[2]) && (!colon || tail[3] == ':')
            && isDigit(tail[len - 2]) && isDigit(tail[len - 1]))
            return std::string(text);
    }
    const auto parsed = DateTime::parse(text);
    if (!parsed)
        return std::string(text);
    // Text that gets this far has no zone, so its fields are local wall-clock time.
    const int offset = localUtcOffsetSeconds(DateTime::localFromMicros(parsed->frameMicros()));
    // The sign is printed separately, so the division works on the magnitude: -12600 seconds is
    // 210 minutes and gives "-03:30".
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    char buf[16];
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    return std::string(text) + buf;
}

namespace {
class SystemClock final : public Clock {
public:
    DateTime nowUtc() const override { return DateTime::nowUtc(); }
};
} // namespace

const Clock& Clock::system()
{
    static const SystemClock clock;
    return clock;
}

} // namespace orvane
