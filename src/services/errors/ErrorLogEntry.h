#pragma once

#include "base/DateTime.h"
#include "base/Json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

enum class ErrorLogLevel { warning, error, critical };

// "warning", "error", "critical": the JSON form.
std::string errorLogLevelName(ErrorLogLevel level);
// The level of a JSON level text; none for any other text.
std::optional<ErrorLogLevel> errorLogLevelFromName(std::string_view name);
// "ErrorLogLevel." + the name.
std::string errorLogLevelText(ErrorLogLevel level);

// One reported failure: a line of an error-log file and a block of the error-log export.
// The timestamp is the moment of the report; it may be held in either frame and is always
// written and shown in local time. Keeping the instant (rather than a local wall-clock
// value) keeps entries of the repeated hour at the end of summer time apart.
struct ErrorLogEntry {
    DateTime timestamp;
    std::string category;
    ErrorLogLevel level = ErrorLogLevel::error;
    std::optional<std::string> errorCode;
    std::string message;
    std::optional<std::string> stackTrace;
    std::optional<std::string> platform;
    std::optional<std::string> osVersion;
    std::optional<std::string> appVersion;
    std::optional<std::string> seUid;
    std::optional<bool> isOnline;
    std::optional<std::string> requestPayload;
    std::optional<std::string> responsePayload;
    // A JSON object when present.
    std::optional<Json> metadata;
    std::int64_t occurrences = 1;

    // Every key always written, absent values as null; the timestamp as local ISO 8601
    // with its zone offset (2026-03-05T09:07:02.120+01:00).
    Json toJson() const;
    // Reads one decoded JSON object; throws FormatError when it cannot be read (a missing
    // required key, a key of the wrong type, an unknown level, a timestamp that does not
    // parse). The timestamp keeps the instant the text names; it is shown in local time.
    static ErrorLogEntry fromJson(const Json& json);
    static std::optional<ErrorLogEntry> tryFromJson(const Json& json);

    // A copy with a new message, occurrence count and timestamp; every other field kept.
    ErrorLogEntry copyWith(std::string newMessage, std::int64_t newOccurrences, DateTime newTimestamp) const;

    // "ErrorLogEntry(timestamp: ..., category: ..., level: ErrorLogLevel.error, message: ...)".
    std::string toString() const;
    // The entry's block of the export text, every line ended by a line feed, last line "---".
    std::string formatForExport() const;

    // The timestamp in local time, and the local calendar date (at midnight) it falls on.
    DateTime localTimestamp() const { return timestamp.toLocal(); }
    DateTime localDate() const { return localTimestamp().localMidnightOfDate(); }

    // Field by field, timestamps compared as instants.
    bool operator==(const ErrorLogEntry& other) const;
};

// The local ISO 8601 text with zone offset of a moment, as the entry's JSON form writes it.
std::string localTimestampWithOffset(const DateTime& moment);

} // namespace orvane
