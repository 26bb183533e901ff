/*
 * Converts an error log entry between its in-memory form, its JSON object and two readable texts.
 * Reading goes through small typed helpers that treat a null value like a missing key and throw
 * FormatError on a wrong type, so fromJson() returns a complete entry or none at all. Writing JSON
 * keeps each key, while the export text leaves out the parts that have no value. Timestamps are
 * held as instants and turned into local time only when they are written or shown.
 */
#include "services/errors/ErrorLogEntry.h"

#include "base/Errors.h"
#include "base/NumberText.h"
#include "base/Text.h"

#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

namespace orvane {
namespace {

constexpr const char* kLevelPrefix = "ErrorLogLevel.";
constexpr const char* kToStringStart = "ErrorLogEntry(timestamp: ";
constexpr const char* kToStringCategory = ", category: ";
constexpr const char* kToStringLevel = ", level: ";
constexpr const char* kToStringMessage = ", message: ";

// Labels that start a line of the export carry its two-space indent; the platform, OS and app
// labels have none because deviceLine() joins them into one line.
constexpr const char* kExportCode = "  Code: ";
constexpr const char* kExportMessage = "  Message: ";
constexpr const char* kExportOccurrences = "  Occurrences: ";
constexpr const char* kExportDevice = "  Device: ";
constexpr const char* kExportPlatform = "Platform: ";
constexpr const char* kExportOs = "OS: ";
constexpr const char* kExportApp = "App: ";
constexpr const char* kExportSeUid = "  SE UID: ";
constexpr const char* kExportNetwork = "  Network: ";
constexpr const char* kExportOnline = "Online";
constexpr const char* kExportOffline = "Offline";
constexpr const char* kExportRequest = "  Request: ";
constexpr const char* kExportResponse = "  Response: ";
constexpr const char* kExportMetadata = "  Metadata: ";
constexpr const char* kExportStackTrace = "  Stack Trace:";
constexpr const char* kExportStackIndent = "    ";
constexpr const char* kExportEnd = "---";

// The keys of the JSON form, in their order.
constexpr const char* kTimestamp = "timestamp";
constexpr const char* kCategory = "category";
constexpr const char* kLevel = "level";
constexpr const char* kErrorCode = "errorCode";
constexpr const char* kMessage = "message";
constexpr const char* kStackTrace = "stackTrace";
constexpr const char* kPlatform = "platform";
constexpr const char* kOsVersion = "osVersion";
constexpr const char* kAppVersion = "appVersion";
constexpr const char* kSeUid = "seUid";
constexpr const char* kIsOnline = "isOnline";
constexpr const char* kRequestPayload = "requestPayload";
constexpr const char* kResponsePayload = "responsePayload";
constexpr const char* kMetadata = "metadata";
constexpr const char* kOccurrences = "occurrences";

// An absent value becomes an explicit null, so the key still appears in the written object.
Json optionalJson(const std::optional<std::string>& value)
{
    return value ? Json(*value) : Json(nullptr);
}

// The value under the key; null when the key is missing or holds null.
const Json* present(const Json& object, const char* key)
{
    const auto it = object.find(key);
    return it == object.end() || it->is_null() ? nullptr : &*it;
}

// A null pointer stands for a missing key. As present() also returns one for a JSON null, a
// required key that holds null is reported as missing.
[[noreturn]] void wrongType(const char* key, const Json* value)
{
    throw FormatError(std::string("Error log entry key \"") + key + "\" "
                      + (value ? "has the type " + json::kindName(*value) : std::string("is missing")));
}

std::string requiredText(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value || !value->is_string())
        wrongType(key, value);
    return value->get<std::string>();
}

std::optional<std::string> optionalText(const Json& object, const char* key)
{
    const Json* value = present(object, key);
    if (!value)
        return std::nullopt;
    if (!value->is_string())
        wrongType(key, value);
    return value->get<std::string>();
}

// An entry without the count stands for a single occurrence. Any numeric form is accepted and
// brought into the signed 64-bit range; a text such as "3" is refused.
std::int64_t readOccurrences(const Json& object)
{
    const Json* value = present(object, kOccurrences);
    if (!value)
        return 1;
    // Unsigned values are tested first because is_number_integer() is true for them too, and
    // reading one above the signed maximum as a signed number would not keep its value.
    if (value->is_number_unsigned()) {
        const auto u = value->get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
            ? std::numeric_limits<std::int64_t>::max()
            : static_cast<std::int64_t>(u);
    }
    if (value->is_number_integer())
        return value->get<std::int64_t>();
    if (!value->is_number_float())
        wrongType(kOccurrences, value);
    // The fraction is cut off; out-of-range values are held at the range's ends.
    const double d = std::trunc(value->get<double>());
    // Casting a double beyond the signed 64-bit range is undefined. The bounds lie slightly inside
    // it (2^63 is about 9.223e18), so 9.21e18 already gives the maximum, while 2.9 becomes 2.
    if (d >= 9.2e18)
        return std::numeric_limits<std::int64_t>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(d);
}

// "yyyy-MM-dd HH:mm:ss" with the fraction, or without it.
std::string localText(const DateTime& moment, bool withFraction)
{
    // Index 10 is the "T" after the ten characters of the date. "2026-03-05T09:07:02.120" becomes
    // "2026-03-05 09:07:02.120", and its first 19 characters end with the seconds. This relies on
    // a four-digit year.
    std::string text = moment.toLocal().toIsoString();
    text[10] = ' ';
    return withFraction ? text : text.substr(0, 19);
}

// A metadata value as the export shows it: texts unquoted, maps and lists spelled out.
std::string valueText(const Json& value)
{
    // Nested values are handled by recursion: {"a": [1, "x"]} comes out as {a: [1, x]}. As texts
    // lose their quotes, the result is for reading and cannot be parsed back.
    switch (value.type()) {
    case Json::value_t::string:
        return value.get<std::string>();
    case Json::value_t::number_float:
        return numberText(value.get<double>());
    case Json::value_t::object: {
        std::string out = "{";
        bool first = true;
        for (const auto& [key, item] : value.items()) {
            out += (first ? "" : ", ") + key + ": " + valueText(item);
            first = false;
        }
        return out + "}";
    }
    case Json::value_t::array: {
        std::string out = "[";
        bool first = true;
        for (const auto& item : value) {
            out += (first ? "" : ", ") + valueText(item);
            first = false;
        }
        return out + "]";
    }
    // Integers, booleans and null look the same in JSON as in the export, so their JSON text is
    // used.
    default:
        return value.dump();
    }
}

std::string deviceLine(const ErrorLogEntry& entry)
{
    std::string parts;
    // The separator is added only after an earlier part, so a platform "linux" and an app version
    // "1.2" without an OS give "Platform: linux, App: 1.2". With no values at all the result is
    // empty.
    auto add = [&parts](const char* label, const std::optional<std::string>& value) {
        if (!value)
            return;
        parts += (parts.empty() ? "" : ", ") + std::string(label) + *value;
    };
    add(kExportPlatform, entry.platform);
    add(kExportOs, entry.osVersion);
    add(kExportApp, entry.appVersion);
    return parts;
}

void appendStackTrace(std::string& out, const std::string& stackTrace)
{
    out += std::string(kExportStackTrace) + "\n";
    std::size_t start = 0;
    while (start <= stackTrace.size()) {
        // find() gives npos on the last line, and the minimum turns that into the end of the text.
        // For "a\n\nb" (size 4) the lines start at 0, 2 and 3; then start becomes 5 and the loop
        // ends.
        const std::size_t end = std::min(stackTrace.find('\n', start), stackTrace.size());
        const std::string line = stackTrace.substr(start, end - start);
        // Trimming only decides whether a line is blank and dropped; a kept line retains its own
        // indentation behind the added one.
        if (!trimmed(line).empty())
            out += kExportStackIndent + line + "\n";
        start = end + 1;
    }
}

} // namespace

std::string errorLogLevelName(ErrorLogLevel level)
{
    switch (level) {
    case ErrorLogLevel::warning:
        return "warning";
    case ErrorLogLevel::error:
        return "error";
    case ErrorLogLevel::critical:
        return "critical";
    }
    // Reached only by a value outside the enumeration, for instance one cast from an integer.
    return "error";
}

std::optional<ErrorLogLevel> errorLogLevelFromName(std::string_view name)
{
    // Comparing with the written names keeps both directions in step. The match is exact, so
    // "Error" finds no level. A new level must be added to this list as well, or its entries could
    // be written but not read.
    for (ErrorLogLevel level : {ErrorLogLevel::warning, ErrorLogLevel::error, ErrorLogLevel::critical})
        if (name == errorLogLevelName(level))
            return level;
    return std::nullopt;
}

std::string errorLogLevelText(ErrorLogLevel level)
{
    return kLevelPrefix + errorLogLevelName(level);
}

std::string localTimestampWithOffset(const DateTime& moment)
{
    const DateTime utc = moment.toUtc();
    const DateTime local = utc.toLocal();
    // Both values name the same instant, so the difference of their frame readings is the zone
    // offset: one hour is 3,600,000,000 microseconds, divided by 60,000,000 gives 60 minutes,
    // written "+01:00".
    const std::int64_t offsetMinutes = (local.frameMicros() - utc.frameMicros()) / 60'000'000;
    // The sign is taken off before the split into hours and minutes, as both parts of a negative
    // number would carry it. An offset of -210 minutes has the magnitude 210 and gives "-03:30".
    const std::int64_t magnitude = offsetMinutes < 0 ? -offsetMinutes : offsetMinutes;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%02d:%02d", offsetMinutes < 0 ? '-' : '+', static_cast<int>(magnitude / 60),
                  static_cast<int>(magnitude % 60));
    return local.toIsoString() + zone;
}

Json ErrorLogEntry::toJson() const
{
    // A key added here needs its counterpart in fromJson(), or its value is lost when the entry is
    // read back.
    Json out = Json::object();
    out[kTimestamp] = localTimestampWithOffset(timestamp);
    out[kCategory] = category;
    out[kLevel] = errorLogLevelName(level);
    out[kErrorCode] = optionalJson(errorCode);
    out[kMessage] = message;
    out[kStackTrace] = optionalJson(stackTrace);
    out[kPlatform] = optionalJson(platform);
    out[kOsVersion] = optionalJson(osVersion);
    out[kAppVersion] = optionalJson(appVersion);
    out[kSeUid] = optionalJson(seUid);
    out[kIsOnline] = isOnline ? Json(*isOnline) : Json(nullptr);
    out[kRequestPayload] = optionalJson(requestPayload);
    out[kResponsePayload] = optionalJson(responsePayload);
    out[kMetadata] = metadata ? *metadata : Json(nullptr);
    out[kOccurrences] = occurrences;
    return out;
}

// Stops at the first key that cannot be read. Keys it does not know are ignored.
ErrorLogEntry ErrorLogEntry::fromJson(const Json& json)
{
    if (!json.is_object())
        throw FormatError("An error log entry is not a JSON object");
    ErrorLogEntry entry;
    const std::string stamp = requiredText(json, kTimestamp);
    const auto moment = DateTime::parse(stamp);
    if (!moment)
        throw FormatError("Error log entry timestamp does not parse: " + stamp);
    entry.timestamp = *moment;
    entry.category = requiredText(json, kCategory);
    const auto level = errorLogLevelFromName(requiredText(json, kLevel));
    if (!level)
        throw FormatError("Error log entry level is unknown");
    entry.level = *level;
    entry.errorCode = optionalText(json, kErrorCode);
    entry.message = requiredText(json, kMessage);
    entry.stackTrace = optionalText(json, kStackTrace);
    entry.platform = optionalText(json, kPlatform);
    entry.osVersion = optionalText(json, kOsVersion);
    entry.appVersion = optionalText(json, kAppVersion);
    entry.seUid = optionalText(json, kSeUid);
    // A missing or null key leaves the field empty, which differs from false: the export then
    // shows no network line instead of "Offline".
    if (const Json* online = present(json, kIsOnline)) {
        if (!online->is_boolean())
            wrongType(kIsOnline, online);
        entry.isOnline = online->get<bool>();
    }
    entry.requestPayload = optionalText(json, kRequestPayload);
    entry.responsePayload = optionalText(json, kResponsePayload);
    if (const Json* metadata = present(json, kMetadata)) {
        if (!metadata->is_object())
            wrongType(kMetadata, metadata);
        entry.metadata = *metadata;
    }
    entry.occurrences = readOccurrences(json);
    return entry;
}

std::optional<ErrorLogEntry> ErrorLogEntry::tryFromJson(const Json& json)
{
    // Turns any standard exception into an empty result, so the reason for the refusal is lost;
    // call fromJson() where it matters.
    try {
        return fromJson(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

ErrorLogEntry ErrorLogEntry::copyWith(std::string newMessage, std::int64_t newOccurrences, DateTime newTimestamp) const
{
    ErrorLogEntry copy = *this;
    copy.message = std::move(newMessage);
    copy.occurrences = newOccurrences;
    copy.timestamp = newTimestamp;
    return copy;
}

std::string ErrorLogEntry::toString() const
{
    return kToStringStart + localText(timestamp, true) + kToStringCategory + category + kToStringLevel
        + errorLogLevelText(level) + kToStringMessage + message + ")";
}

// Builds a header such as "[2026-03-05 09:07:02] [ERROR] [APDU_ERROR]", then the indented detail
// lines. The fraction of the second is left out here, unlike in toString().
std::string ErrorLogEntry::formatForExport() const
{
    std::string out = "[" + localText(timestamp, false) + "] [" + toUpperAscii(errorLogLevelName(level)) + "] ["
        + category + "]\n";
    if (errorCode)
        out += kExportCode + *errorCode + "\n";
    out += kExportMessage + message + "\n";
    if (occurrences > 1)
        out += kExportOccurrences + std::to_string(occurrences) + "\n";
    if (const std::string device = deviceLine(*this); !device.empty())
        out += kExportDevice + device + "\n";
    if (seUid)
        out += kExportSeUid + *seUid + "\n";
    if (isOnline)
        out += std::string(kExportNetwork) + (*isOnline ? kExportOnline : kExportOffline) + "\n";
    if (requestPayload)
        out += kExportRequest + *requestPayload + "\n";
    if (responsePayload)
        out += kExportResponse + *responsePayload + "\n";
    // An empty object gets no line here, although toJson() still writes it as an object and not as
    // null.
    if (metadata && !metadata->empty())
        out += kExportMetadata + valueText(*metadata) + "\n";
    // The stack trace comes last because it can span many lines; the end mark then closes the
    // block.
    if (stackTrace)
        appendStackTrace(out, *stackTrace);
    return out + kExportEnd + "\n";
}

bool ErrorLogEntry::operator==(const ErrorLogEntry& other) const
{
    auto fields = [](const ErrorLogEntry& e) {
        // The tuple holds references, so nothing is copied. A new field must be added here too, or
        // entries that differ only in it compare equal.
        return std::tie(e.category, e.level, e.errorCode, e.message, e.stackTrace, e.platform, e.osVersion,
                        e.appVersion, e.seUid, e.isOnline, e.requestPayload, e.responsePayload, e.metadata,
                        e.occurrences);
    };
    // The timestamp stays out of the tuple so that instants are compared: 09:00 at +01:00 equals
    // 08:00 UTC.
    return timestamp.epochMicros() == other.timestamp.epochMicros() && fields(*this) == fields(other);
}

} // namespace orvane
