#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// A calendar date and time of day with microsecond precision, either a UTC
// instant or a local wall-clock time. The value is kept as microseconds since
// 1970-01-01T00:00 of its own frame, so a local value keeps its wall-clock
// fields exactly and needs the local time zone only to become an instant.
class DateTime final {
public:
    DateTime() = default;

    static DateTime utcFromMicros(std::int64_t micros) { return DateTime(micros, true); }
    static DateTime localFromMicros(std::int64_t wallMicros) { return DateTime(wallMicros, false); }
    static DateTime fromFields(int year, int month, int day, int hour, int minute, int second, int micro, bool utc);

    // The ISO 8601 shapes the request texts use: yyyy-MM-dd, optionally "T" or a blank and
    // HH:mm, optionally :ss and a fraction, optionally "Z" or +HH:mm / +HHmm. With a zone the
    // result is the UTC instant; without one it is local time. Out-of-calendar fields fail.
    static std::optional<DateTime> parse(std::string_view text);

    // The current moment from the system clock (see Clock for injected time).
    static DateTime nowUtc();
    static DateTime nowLocal();

    bool isUtc() const { return m_utc; }
    // Microseconds since the epoch of the value's own frame (wall clock for local values).
    std::int64_t frameMicros() const { return m_micros; }
    // Microseconds since the Unix epoch of the instant; local values go through the local zone.
    std::int64_t epochMicros() const;

    DateTime toUtc() const;
    DateTime toLocal() const;

    int year() const;
    int month() const;
    int day() const;
    int hour() const;
    int minute() const;
    int second() const;
    int microsecond() const;

    // Midnight of this value's own calendar date, as local time.
    DateTime localMidnightOfDate() const;

    // yyyy-MM-ddTHH:mm:ss.fff, three more digits when the microseconds are not zero,
    // and "Z" for a UTC value.
    std::string toIsoString() const;

    // Compares instants.
    bool operator<(const DateTime& other) const { return epochMicros() < other.epochMicros(); }
    bool operator>(const DateTime& other) const { return other < *this; }
    bool operator<=(const DateTime& other) const { return !(other < *this); }
    bool operator>=(const DateTime& other) const { return !(*this < other); }
    // Same frame and same fields.
    bool operator==(const DateTime& other) const = default;

private:
    DateTime(std::int64_t micros, bool utc) : m_micros(micros), m_utc(utc) {}

    std::int64_t m_micros = 0;
    bool m_utc = true;
};

// Offset of the local time zone from UTC, in seconds, at the given local wall-clock time.
int localUtcOffsetSeconds(const DateTime& localValue);

// A date-time text with its zone offset: a text already ending in "Z" or an offset is
// returned unchanged, and so is one that does not parse; otherwise the local offset of
// that moment is appended as +HH:mm or -HH:mm.
std::string formatDateTimeWithOffset(std::string_view text);

// Source of "now". Value code takes one so that tests can fix the moment.
class Clock {
public:
    virtual ~Clock() = default;
    virtual DateTime nowUtc() const = 0;
    DateTime nowLocal() const { return nowUtc().toLocal(); }

    // The process-wide system clock.
    static const Clock& system();
};

// A clock that stands still until moved; for tests and simulations.
class FixedClock final : public Clock {
public:
    explicit FixedClock(DateTime now) : m_now(now.toUtc()) {}
    DateTime nowUtc() const override { return m_now; }
    void set(DateTime now) { m_now = now.toUtc(); }

private:
    DateTime m_now;
};

} // namespace orvane
