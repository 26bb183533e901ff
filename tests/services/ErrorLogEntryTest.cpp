/*
 * Pins down how one error log entry is represented: its JSON form and the way back, its one-line
 * text, its export block and its partial copy. Two builders supply the data, one with only the
 * basic fields set and one with the optional fields filled as well, and the tests change single
 * fields of these and compare whole strings or objects. Expected times are written for a process
 * running in Europe/Belgrade, so the same entry gives other texts in another zone.
 */
#include "services/errors/ErrorLogEntry.h"

#include "base/Errors.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

// The parse result is dereferenced unchecked, so only texts known to parse may be passed. A text
// without zone is taken as local time; one with Z or an offset names a fixed moment.
DateTime at(const char* text)
{
    return *DateTime::parse(text);
}

// Level and occurrences are left at their defaults, which the JSON test below sees as "error" and
// 1. The optional fields stay absent.
ErrorLogEntry minimalEntry()
{
    ErrorLogEntry entry;
    entry.timestamp = at("2026-03-05T09:07:02.120");
    entry.category = "INTERNAL_ERROR";
    entry.message = "[Initializer.initCard] card gone";
    return entry;
}

// Builds on the minimal entry, so a difference between the two outputs comes from the fields set
// here.
ErrorLogEntry fullEntry()
{
    ErrorLogEntry entry = minimalEntry();
    entry.errorCode = "1300";
    // The empty line and the line of blanks are there on purpose: the export block must print only
    // the two frames.
    entry.stackTrace = "#0 first\n\n   \n#1 second";
    entry.platform = "linux";
    entry.osVersion = "Linux 6.1.0";
    entry.appVersion = "3.0.0+42 (20261029.06)";
    entry.seUid = "AB12CD34";
    entry.isOnline = false;
    entry.requestPayload = "{\"a\":1}";
    entry.responsePayload = "refused";
    // Mixes text, integer, boolean, fraction and a nested object, so the export block has to
    // format each kind and also recurse.
    entry.metadata = Json{{"reader", "ACS"}, {"attempt", 2}, {"detail", {{"ok", true}, {"ratio", 0.5}}}};
    entry.occurrences = 4;
    return entry;
}

TEST(ErrorLogEntryTest, JsonFormWritesEveryKeyInOrderWithNullForAbsentValues)
{
    const Json json = minimalEntry().toJson();
    std::vector<std::string> keys;
    // Items come in stored order, and the list is compared as a vector, so a moved key fails the
    // test just as a missing one does.
    for (const auto& [key, value] : json.items())
        keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"timestamp", "category", "level", "errorCode", "message", "stackTrace",
                                        "platform", "osVersion", "appVersion", "seUid", "isOnline", "requestPayload",
                                        "responsePayload", "metadata", "occurrences"}));
    // The exact text also fixes that absent values are written as null instead of being left out,
    // and that 5 March carries the winter offset +01:00.
    EXPECT_EQ(json::write(json),
              R"({"timestamp":"2026-03-05T09:07:02.120+01:00","category":"INTERNAL_ERROR","level":"error",)"
              R"("errorCode":null,"message":"[Initializer.initCard] card gone","stackTrace":null,"platform":null,)"
              R"("osVersion":null,"appVersion":null,"seUid":null,"isOnline":null,"requestPayload":null,)"
              R"("responsePayload":null,"metadata":null,"occurrences":1})");

    // With values present, the JSON types must survive: a boolean, an object and an integer, not
    // their texts.
    const Json full = fullEntry().toJson();
    EXPECT_TRUE(full["isOnline"].is_boolean());
    EXPECT_TRUE(full["metadata"].is_object());
    EXPECT_TRUE(full["occurrences"].is_number_integer());
}

// The moment is converted to local time before it is written. For example 08:00 at -05:00 is 13:00
// UTC, which is 14:00+01:00 in January. A whole second still gets three digits, .000, while
// microseconds keep all six. In the repeated hour 00:30Z and 01:30Z both read 02:30, and only the
// offset tells them apart.
TEST(ErrorLogEntryTest, TimestampIsLocalTimeWithItsOffset)
{
    // The test program runs in Europe/Belgrade.
    const struct {
        const char* moment;
        const char* expected;
    } cases[] = {
        {"2026-03-05T09:07:02.120", "2026-03-05T09:07:02.120+01:00"},
        {"2026-07-01T23:59:59.000123", "2026-07-01T23:59:59.000123+02:00"},
        {"2026-07-01T21:59:59Z", "2026-07-01T23:59:59.000+02:00"},
        {"2026-01-10T08:00:00-05:00", "2026-01-10T14:00:00.000+01:00"},
        // Both passes of the repeated hour at the end of summer time.
        {"2024-10-27T00:30:00Z", "2024-10-27T02:30:00.000+02:00"},
        {"2024-10-27T01:30:00Z", "2024-10-27T02:30:00.000+01:00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moment);
        ErrorLogEntry entry = minimalEntry();
        entry.timestamp = at(c.moment);
        EXPECT_EQ(entry.toJson()["timestamp"], c.expected);
        // The free function must give the same text as the JSON key, as both stand for one format.
        EXPECT_EQ(localTimestampWithOffset(at(c.moment)), c.expected);
    }
}

TEST(ErrorLogEntryTest, ReadsBackWhatItWrites)
{
    // Local time, UTC with microseconds, and both passes of the repeated hour, where a form
    // without offset would lose the moment.
    const char* moments[] = {"2026-03-05T09:07:02.120", "2026-07-01T21:59:59.000123Z", "2024-10-27T00:30:00Z",
                             "2024-10-27T01:30:00Z"};
    for (const char* moment : moments) {
        SCOPED_TRACE(moment);
        for (const ErrorLogEntry& written : {minimalEntry(), fullEntry()}) {
            // The elements of the braced list are const, so a copy is needed before the timestamp
            // can be changed.
            ErrorLogEntry original = written;
            original.timestamp = at(moment);
            const auto line = json::write(original.toJson());
            const ErrorLogEntry read = ErrorLogEntry::fromJson(*json::tryParse(line));
            EXPECT_EQ(read, original);
            // The instant and the wall clock are checked apart: two instants an hour apart can
            // share the local time 02:30, so a matching clock alone would not prove the moment was
            // kept.
            EXPECT_EQ(read.timestamp.epochMicros(), original.timestamp.epochMicros());
            EXPECT_EQ(read.localTimestamp(), original.timestamp.toLocal());
            // Writing the entry again must give the same line byte for byte, so reading and
            // rewriting a log does not alter it.
            EXPECT_EQ(json::write(read.toJson()), line);
        }
    }
}

// Each case spoils exactly one key of an otherwise valid object, so a refusal can only come from
// that key. The throwing reader and the optional one must agree on it.
TEST(ErrorLogEntryTest, ObjectsThatCannotBeReadAreRefused)
{
    const Json valid = minimalEntry().toJson();
    const struct {
        const char* what;
        const char* key;
        Json value;
        // Tells a missing key from one that is present with null; the value is ignored when this
        // is true.
        bool remove;
    } cases[] = {
        {"unknown level", "level", "fatal", false},
        {"level in capitals", "level", "ERROR", false},
        {"no level", "level", nullptr, true},
        {"no message", "message", nullptr, true},
        {"null message", "message", nullptr, false},
        {"no category", "category", nullptr, true},
        {"no timestamp", "timestamp", nullptr, true},
        {"timestamp not a date", "timestamp", "yesterday", false},
        {"message a number", "message", 5, false},
        {"error code a number", "errorCode", 1300, false},
        {"online a text", "isOnline", "yes", false},
        {"metadata a list", "metadata", Json::array({1}), false},
        {"occurrences a text", "occurrences", "3", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, otherwise the damage of earlier cases would add up and hide
        // a key that is wrongly accepted.
        Json json = valid;
        if (c.remove)
            json.erase(c.key);
        else
            json[c.key] = c.value;
        EXPECT_THROW(ErrorLogEntry::fromJson(json), FormatError);
        EXPECT_FALSE(ErrorLogEntry::tryFromJson(json).has_value());
    }
    // The root itself may have the wrong type: a list gives an empty result, not an exception.
    EXPECT_FALSE(ErrorLogEntry::tryFromJson(Json::array()).has_value());
}

// Occurrences are read leniently: 3.9 becomes 3, and null or a missing key becomes 1. A text such
// as "3" is still refused, as the test above shows.
TEST(ErrorLogEntryTest, ReadsOtherLevelsOptionalKeysAndOccurrences)
{
    const struct {
        const char* what;
        Json occurrences;
        bool remove;
        std::int64_t expected;
    } cases[] = {
        {"fraction cut off", 3.9, false, 3},
        {"integer", 7, false, 7},
        {"null", nullptr, false, 1},
        {"missing", nullptr, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Json json = minimalEntry().toJson();
        if (c.remove)
            json.erase("occurrences");
        else
            json["occurrences"] = c.occurrences;
        EXPECT_EQ(ErrorLogEntry::fromJson(json).occurrences, c.expected);
    }

    // Each level must be readable from the name that is written for it.
    for (const auto level : {ErrorLogLevel::warning, ErrorLogLevel::error, ErrorLogLevel::critical}) {
        Json json = minimalEntry().toJson();
        json["level"] = errorLogLevelName(level);
        EXPECT_EQ(ErrorLogEntry::fromJson(json).level, level);
    }
    EXPECT_EQ(errorLogLevelText(ErrorLogLevel::warning), "ErrorLogLevel.warning");
    EXPECT_EQ(errorLogLevelText(ErrorLogLevel::critical), "ErrorLogLevel.critical");

    // Optional keys may be missing altogether; a text without zone is local time.
    const Json sparse = {
        {"timestamp", "2026-03-05T09:07:02.120"}, {"category", "APDU_ERROR"}, {"level", "error"}, {"message", "m"}};
    const ErrorLogEntry read = ErrorLogEntry::fromJson(sparse);
    EXPECT_EQ(read.timestamp, at("2026-03-05T09:07:02.120"));
    // These test presence, not value: an online state of false would count as present and fail
    // here.
    EXPECT_FALSE(read.errorCode || read.isOnline || read.metadata || read.seUid);
}

// Copies the full entry, so a field dropped by the copy has a value to lose.
TEST(ErrorLogEntryTest, CopyWithReplacesOnlyMessageOccurrencesAndTimestamp)
{
    const ErrorLogEntry original = fullEntry();
    const ErrorLogEntry copy = original.copyWith("other", 9, at("2026-03-05T10:00:00"));
    EXPECT_EQ(copy.message, "other");
    EXPECT_EQ(copy.occurrences, 9);
    EXPECT_EQ(copy.timestamp, at("2026-03-05T10:00:00"));
    // Putting the three old values back must restore equality, which shows that the copy left the
    // compared remaining fields alone.
    ErrorLogEntry back = copy.copyWith(original.message, original.occurrences, original.timestamp);
    EXPECT_EQ(back, original);
}

// Unlike the JSON form, this text has a blank instead of T and no offset, but it keeps the
// fraction: 21:59:59.000123Z in July reads 23:59:59.000123.
TEST(ErrorLogEntryTest, TextFormShowsLocalTimeWithFraction)
{
    const struct {
        const char* moment;
        const char* expected;
    } cases[] = {
        {"2026-03-05T09:07:02.120",
         "ErrorLogEntry(timestamp: 2026-03-05 09:07:02.120, category: INTERNAL_ERROR, level: ErrorLogLevel.error, "
         "message: [Initializer.initCard] card gone)"},
        {"2026-07-01T21:59:59.000123Z",
         "ErrorLogEntry(timestamp: 2026-07-01 23:59:59.000123, category: INTERNAL_ERROR, level: ErrorLogLevel.error, "
         "message: [Initializer.initCard] card gone)"},
    };
    for (const auto& c : cases) {
        ErrorLogEntry entry = minimalEntry();
        entry.timestamp = at(c.moment);
        EXPECT_EQ(entry.toString(), c.expected);
    }
}

TEST(ErrorLogEntryTest, ExportBlockHasOnlyTheLinesOfPresentValues)
{
    // The header cuts the fraction, so 09:07:02.120 shows as 09:07:02, and a single occurrence
    // gets no line.
    EXPECT_EQ(minimalEntry().formatForExport(),
              "[2026-03-05 09:07:02] [ERROR] [INTERNAL_ERROR]\n"
              "  Message: [Initializer.initCard] card gone\n"
              "---\n");

    // Fixes the order of the optional lines. Metadata is printed without quotes, and blank stack
    // trace lines are dropped while the others are indented.
    EXPECT_EQ(fullEntry().formatForExport(),
              "[2026-03-05 09:07:02] [ERROR] [INTERNAL_ERROR]\n"
              "  Code: 1300\n"
              "  Message: [Initializer.initCard] card gone\n"
              "  Occurrences: 4\n"
              "  Device: Platform: linux, OS: Linux 6.1.0, App: 3.0.0+42 (20261029.06)\n"
              "  SE UID: AB12CD34\n"
              "  Network: Offline\n"
              "  Request: {\"a\":1}\n"
              "  Response: refused\n"
              "  Metadata: {reader: ACS, attempt: 2, detail: {ok: true, ratio: 0.5}}\n"
              "  Stack Trace:\n"
              "    #0 first\n"
              "    #1 second\n"
              "---\n");

    // The Device line joins whichever of the three values are known, and disappears when none is.
    // An unknown online state likewise gives no Network line, which differs from being offline.
    const struct {
        const char* what;
        std::optional<std::string> platform;
        std::optional<std::string> os;
        std::optional<std::string> app;
        std::optional<bool> online;
        const char* expectedLines;
    } cases[] = {
        {"app version only", std::nullopt, std::nullopt, "3.0", std::nullopt, "  Device: App: 3.0\n"},
        {"platform and app", "linux", std::nullopt, "3.0", true,
         "  Device: Platform: linux, App: 3.0\n  Network: Online\n"},
        {"nothing known", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ErrorLogEntry entry = minimalEntry();
        entry.platform = c.platform;
        entry.osVersion = c.os;
        entry.appVersion = c.app;
        entry.isOnline = c.online;
        entry.metadata = Json::object(); // empty metadata shows no line
        entry.occurrences = 1;
        EXPECT_EQ(entry.formatForExport(),
                  std::string("[2026-03-05 09:07:02] [ERROR] [INTERNAL_ERROR]\n"
                              "  Message: [Initializer.initCard] card gone\n")
                      + c.expectedLines + "---\n");
    }
}

} // namespace
} // namespace orvane
