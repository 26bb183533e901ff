/*
 * Runs the error log service against a real temporary folder, with virtual time and a scripted
 * network probe, so that timers, retries and midnights pass without waiting. The fixture hands the
 * service its folder, connectivity, scheduler and card UID source; tests send entries through
 * log(), move the clock, and read the JSONL files back from disk or through getEntries(). Whatever
 * a test wants to replace, such as the scheduler, must be in place before start() builds the
 * service. A started service holds timers, so it is disposed before another takes its place and
 * again at tear-down. The last two tests need no service: they check the version texts and the
 * documents folder.
 */
#include "services/errors/ErrorLogService.h"

#include "services/errors/DocumentsPath.h"
#include "services/net/ConnectivityService.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <deque>
#include <unistd.h>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// A day of exactly 24 hours: 24 * 3600 * 1'000'000 microseconds.
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

// Network state as a test sets it; a probe may take virtual time or fail.
class FakeConnectivity final : public ConnectivityService {
public:
    explicit FakeConnectivity(std::shared_ptr<Scheduler> scheduler) : m_scheduler(std::move(scheduler)) {}
    // Takes one scripted delay per call, sleeps it on the virtual clock, then answers. Because the
    // flags are read after the sleep, the answer reflects what the test has set by the time the
    // probe ends, not when it began.
    Task<bool> isOnline() override
    {
        if (!delays.empty()) {
            // Copied and popped before the coroutine suspends: a second probe that starts during
            // this sleep then sees the next delay, or none, instead of the same one.
            const auto delay = delays.front();
            delays.pop_front();
            co_await m_scheduler->sleep(delay);
        }
        if (fail)
            throw std::runtime_error("probe failed");
        co_return online;
    }
    bool online = true;
    bool fail = false;
    // Consumed from the front, one per probe. An empty queue means the probe answers without
    // sleeping.
    std::deque<std::chrono::milliseconds> delays;

private:
    std::shared_ptr<Scheduler> m_scheduler;
};

// The text must parse, since the result is dereferenced unchecked. A text without an offset is
// taken as local time, and the expectations need a zone at +02:00 in May 2024 whose clocks change
// on 2024-03-31 and 2024-10-27.
DateTime at(const char* text)
{
    return *DateTime::parse(text);
}

class ErrorLogServiceTest : public ::testing::Test {
protected:
    // Some tests have already disposed their service when this runs, so dispose() has to accept a
    // second call.
    void TearDown() override
    {
        if (service)
            runTask(service->dispose());
    }

    // Builds a service without initialising it, which is how a test gets entries that wait in the
    // queue. The UID callback reads the fixture's fields when it is called, so a test can change
    // uid or uidFails between two log() calls on the same service.
    std::shared_ptr<ErrorLogService> make()
    {
        return std::make_shared<ErrorLogService>(docs.path(), connectivity, scheduler,
                                                 [this]() -> std::optional<std::string> {
                                                     if (uidFails)
                                                         throw std::runtime_error("no env");
                                                     return uid;
                                                 });
    }
    // Does not report a failed initialisation: tests that block the folder return from here
    // normally and then look at isInitialized(). A previous service must be disposed first,
    // because the fixture's pointer to it is overwritten.
    void start()
    {
        service = make();
        runTask(service->initialize());
    }
    // Returns once the call has completed, so the files can be read right after it. Calls that
    // have to overlap use logError() directly and keep the tasks.
    void log(const std::string& message, ErrorLogDetails details = {}, const std::string& category = "APDU_ERROR")
    {
        runTask(service->logError(category, message, std::move(details)));
    }

    QString folder() const { return docs.path() + QStringLiteral("/logs/errors"); }
    QString file(const std::string& name) const
    {
        return folder() + QStringLiteral("/") + QString::fromStdString(name);
    }
    // Index 0 is the day's first file and has no suffix: "esdc_errors_2024-05-01.jsonl", then
    // "esdc_errors_2024-05-01_1.jsonl" and so on.
    static std::string dayFile(const std::string& date, int index = 0)
    {
        return "esdc_errors_" + date + (index ? "_" + std::to_string(index) : "") + ".jsonl";
    }
    // The local date n days before the scheduler's today, as yyyy-MM-dd.
    std::string daysAgo(int n) const
    {
        // Counts from the virtual clock, so the same n names another date once the clock has
        // moved. From 2024-05-01, daysAgo(364) is 2023-05-03 and daysAgo(366) is 2023-05-01, as
        // the span holds 29 February 2024.
        const DateTime today = scheduler->clock().nowLocal().localMidnightOfDate();
        return DateTime::localFromMicros(today.frameMicros() - n * kMicrosPerDay).toIsoString().substr(0, 10);
    }

    // The JSON objects of a file's lines; every line must be one.
    std::vector<Json> lines(const std::string& name) const
    {
        // A file that cannot be opened gives an empty list, so a missing file and an empty one
        // look the same to callers.
        QFile f(file(name));
        if (!f.open(QIODevice::ReadOnly))
            return {};
        std::vector<Json> out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            // The newline that ends the last line leaves an empty piece after the split, which is
            // not a line of its own.
            if (line.isEmpty())
                continue;
            const auto json = json::tryParse(line.toStdString());
            // Not fatal: a broken line marks the test as failed and is left out of the result,
            // while the remaining lines are still returned.
            EXPECT_TRUE(json.has_value()) << line.toStdString();
            if (json)
                out.push_back(*json);
        }
        return out;
    }
    std::vector<std::string> messages(const std::string& name) const
    {
        std::vector<std::string> out;
        for (const Json& line : lines(name))
            out.push_back(line["message"].get<std::string>());
        return out;
    }
    // Keeps the order in which the service returns the entries, so that tests can check the
    // sorting too.
    std::vector<std::string> entryMessages(const char* first, const char* last)
    {
        std::vector<std::string> out;
        for (const ErrorLogEntry& entry : runTask(service->getEntries({at(first), at(last)})))
            out.push_back(entry.message);
        return out;
    }
    // Appends, so a second call for the same name adds lines. As in the other void helpers here, a
    // failing ASSERT leaves just the helper; the test body runs on.
    void writeLines(const std::string& name, const std::vector<std::string>& content)
    {
        QDir().mkpath(folder());
        QFile f(file(name));
        ASSERT_TRUE(f.open(QIODevice::Append));
        for (const std::string& line : content)
            f.write(QByteArray::fromStdString(line + "\n"));
    }
    // Makes the log folder unusable: a plain file takes its place (works as root too).
    void blockFolder()
    {
        // Deletes the lines written so far along with the folder. The folder has to go before a
        // file can take its name, and the parent "logs" has to exist for that file to be created.
        QDir(folder()).removeRecursively();
        QDir().mkpath(docs.path() + QStringLiteral("/logs"));
        QFile blocker(folder());
        ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    }
    // Leaves no folder at all, so the service has to create it again before its next write can
    // succeed.
    void unblockFolder() { ASSERT_TRUE(QFile::remove(folder())); }

    // Member order matters: scheduler is initialised before connectivity, which takes it. On
    // destruction service goes first, while the fields its UID callback reads and the temporary
    // folder are still there.
    QTemporaryDir docs;
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create(at("2024-05-01T10:00:00"));
    std::shared_ptr<FakeConnectivity> connectivity = std::make_shared<FakeConnectivity>(scheduler);
    // An empty optional stands for no card; uidFails makes the callback throw instead. Both end as
    // null in the written line.
    std::optional<std::string> uid = "AB12CD34";
    bool uidFails = false;
    std::shared_ptr<ErrorLogService> service;
};

TEST_F(ErrorLogServiceTest, WritesOneJsonLinePerEntryWithTheDeviceContext)
{
    const QString previousVersion = QCoreApplication::applicationVersion();
    QCoreApplication::setApplicationVersion(QStringLiteral("3.0.0+42"));
    start();
    // The line logged further down still carries "3.0.0+42", so the version has to be taken during
    // start(). It is restored before the first ASSERT, as an early return would otherwise leave
    // the changed version to the following tests.
    QCoreApplication::setApplicationVersion(previousVersion);
    ASSERT_TRUE(service->isInitialized());
    // The day's file is chosen at start, before anything has been logged.
    EXPECT_EQ(service->currentFilePath(), file(dayFile("2024-05-01")));

    log("card gone",
        ErrorLogDetails().withErrorCode("1300").withMetadata(Json{{"reader", "ACS"}}).withRequestPayload("{}"));
    const auto written = lines(dayFile("2024-05-01"));
    ASSERT_EQ(written.size(), 1u);
    const Json& line = written[0];
    // The clock's 10:00:00 is written with milliseconds and the local offset, so the moment can be
    // read back unambiguously.
    EXPECT_EQ(line["timestamp"], "2024-05-01T10:00:00.000+02:00");
    EXPECT_EQ(line["category"], "APDU_ERROR");
    EXPECT_EQ(line["level"], "error");
    EXPECT_EQ(line["errorCode"], "1300");
    EXPECT_EQ(line["message"], "card gone");
    EXPECT_EQ(line["platform"], "linux");
    EXPECT_EQ(line["osVersion"], error_log::osVersionText());
    EXPECT_EQ(line["appVersion"], "3.0.0+42 (20261029.06)");
    EXPECT_EQ(line["seUid"], "AB12CD34");
    EXPECT_EQ(line["isOnline"], true);
    EXPECT_EQ(line["requestPayload"], "{}");
    EXPECT_TRUE(line["responsePayload"].is_null());
    EXPECT_EQ(line["metadata"], (Json{{"reader", "ACS"}}));
    EXPECT_EQ(line["occurrences"], 1);
}

TEST_F(ErrorLogServiceTest, FolderAndFilesAreTheUsersOnly)
{
    // An older file of the day, left open to everyone, is closed to others at once.
    QDir().mkpath(folder());
    // Sets mode 0705, and the file below gets 0604. The service must bring them to 0700 and 0600,
    // although it creates neither.
    ASSERT_TRUE(QFile::setPermissions(folder(),
                                      QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                          | QFileDevice::ReadOther | QFileDevice::ExeOther));
    QFile older(file(dayFile("2024-05-01")));
    ASSERT_TRUE(older.open(QIODevice::WriteOnly));
    older.close();
    ASSERT_TRUE(older.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    start();
    log("card gone", ErrorLogDetails().withRequestPayload(R"({"buyerId":"10:123456789"})"));
    scheduler->advance(24h); // the next day's file is new
    log("card gone again");

    // Uses EXPECT because a lambda that returns a value cannot hold a fatal ASSERT. If stat fails,
    // the zeroed struct gives mode 0, which matches none of the expected modes. The mask 0777
    // drops the file type bits.
    const auto modeOf = [](const QString& path) {
        struct stat info {};
        EXPECT_EQ(::stat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
        return info.st_mode & 0777;
    };
    EXPECT_EQ(modeOf(folder()), 0700u);
    EXPECT_EQ(modeOf(file(dayFile("2024-05-01"))), 0600u);
    EXPECT_EQ(modeOf(file(dayFile("2024-05-02"))), 0600u);
}

TEST_F(ErrorLogServiceTest, ContextThatCannotBeHadStaysAbsent)
{
    start();
    // Keeps "offline" apart from "unknown": a probe that answers no is written as false, a probe
    // that throws as null. In the last case a UID is set, but the callback throws before returning
    // it, so null is expected.
    const struct {
        const char* what;
        bool online;
        bool probeFails;
        std::optional<std::string> uid;
        bool uidFails;
        Json expectedOnline;
        Json expectedUid;
    } cases[] = {
        {"offline, no card", false, false, std::nullopt, false, false, nullptr},
        {"probe fails", true, true, "C1", false, nullptr, "C1"},
        {"card uid fails", true, false, "C1", true, true, nullptr},
    };
    for (const auto& c : cases) {
        connectivity->online = c.online;
        connectivity->fail = c.probeFails;
        uid = c.uid;
        uidFails = c.uidFails;
        // The case name serves as the message. With one shared text the cases could be folded as
        // repeats, and there would no longer be one line per case.
        log(c.what);
    }
    const auto written = lines(dayFile("2024-05-01"));
    ASSERT_EQ(written.size(), std::size(cases));
    for (std::size_t i = 0; i < written.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(written[i]["isOnline"], cases[i].expectedOnline);
        EXPECT_EQ(written[i]["seUid"], cases[i].expectedUid);
    }
}

TEST_F(ErrorLogServiceTest, RepeatsWithinFifteenMinutesFoldIntoOneSummaryLine)
{
    start();
    // Logs at 10:00:00, :10, :20, :30 and :40. The first is written in full; the other four are
    // just counted.
    for (int i = 0; i < 5; ++i) {
        if (i)
            scheduler->advance(10s);
        log("reader lost", ErrorLogDetails().withErrorCode("cardLocked"));
    }
    // Same text and category but another code is another failure.
    log("reader lost");
    EXPECT_EQ(lines(dayFile("2024-05-01")).size(), 2u);

    // The 60 s timer writes the summary once the first occurrence is 900 s old (10:15:00).
    scheduler->advance(14min + 19s);
    EXPECT_EQ(lines(dayFile("2024-05-01")).size(), 2u);
    scheduler->advance(1s);
    const auto written = lines(dayFile("2024-05-01"));
    ASSERT_EQ(written.size(), 3u);
    // The count leaves out the line already written: 5 calls give 4 repeats. The timestamp is that
    // of the last repeat, 10:00:40, not the time of writing.
    const Json& summary = written[2];
    EXPECT_EQ(summary["message"], "reader lost (repeated 4 more times within 15 minutes)");
    EXPECT_EQ(summary["occurrences"], 4);
    EXPECT_EQ(summary["errorCode"], "cardLocked");
    EXPECT_EQ(summary["timestamp"], "2024-05-01T10:00:40.000+02:00");
    EXPECT_EQ(summary["seUid"], written[0]["seUid"]);

    // Nothing more is written for the record that was summarised.
    scheduler->advance(20min);
    EXPECT_EQ(lines(dayFile("2024-05-01")).size(), 3u);
}

TEST_F(ErrorLogServiceTest, RepeatAfterTheWindowIsAFullLine)
{
    const struct {
        std::chrono::seconds gap;
        std::vector<std::string> expected;
    } cases[] = {
        {899s, {"again"}},
        {900s, {"again", "again"}},
        {16min, {"again", "again"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.gap.count());
        // Each case gets a new clock at 10:00:00, and a probe on that same clock, so that the gap
        // is the one thing that differs.
        scheduler = test::ManualScheduler::create(at("2024-05-01T10:00:00"));
        connectivity = std::make_shared<FakeConnectivity>(scheduler);
        QDir(folder()).removeRecursively();
        start();
        log("again");
        scheduler->advance(c.gap);
        log("again");
        // Has to be read before dispose(), which writes pending summaries: in the 899 s case that
        // would add a second line.
        EXPECT_EQ(messages(dayFile("2024-05-01")), c.expected);
        runTask(service->dispose());
        service.reset();
    }
}

TEST_F(ErrorLogServiceTest, PayloadsOverTheBoundAreCut)
{
    const std::string eAcute = "\xC3\xA9";
    const std::string replacement = "\xEF\xBF\xBD";
    // The bound is 10240 bytes. A longer payload keeps its first 10220 bytes and gets the
    // 15-character marker, 10235 in all. The two accent cases are 10241 bytes long: with 10219
    // bytes before the two-byte character the cut splits it, and the half left over becomes
    // U+FFFD; with 10218 it ends exactly at byte 10220 and stays whole.
    const struct {
        const char* what;
        std::string payload;
        std::string expected;
    } cases[] = {
        {"at the bound", std::string(10240, 'a'), std::string(10240, 'a')},
        {"one byte over", std::string(10241, 'b'), std::string(10220, 'b') + "... [TRUNCATED]"},
        {"character cut in two", std::string(10219, 'c') + eAcute + std::string(20, 'c'),
         std::string(10219, 'c') + replacement + "... [TRUNCATED]"},
        {"character ends at the cut", std::string(10218, 'd') + eAcute + std::string(21, 'd'),
         std::string(10218, 'd') + eAcute + "... [TRUNCATED]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(error_log::boundPayload(c.payload), c.expected);
    }

    start();
    // Both payloads go through the same bound independently: the request is one byte over and cut,
    // the response is exactly at the bound and kept.
    log("big",
        ErrorLogDetails().withRequestPayload(std::string(10241, 'r')).withResponsePayload(std::string(10240, 's')));
    const auto written = lines(dayFile("2024-05-01"));
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["requestPayload"], std::string(10220, 'r') + "... [TRUNCATED]");
    EXPECT_EQ(written[0]["responsePayload"], std::string(10240, 's'));
}

TEST_F(ErrorLogServiceTest, FullFilesContinueInNumberedFiles)
{
    start();
    log("first");
    // Grows the file from outside, so the service must judge by the file's real size and not by
    // what it wrote itself. A file of exactly kMaxFileBytes already counts as full. The padded
    // file is not read back, as its filler is not JSON.
    ASSERT_TRUE(QFile::resize(file(dayFile("2024-05-01")), error_log::kMaxFileBytes));
    log("second");
    EXPECT_EQ(messages(dayFile("2024-05-01", 1)), std::vector<std::string>{"second"});
    ASSERT_TRUE(QFile::resize(file(dayFile("2024-05-01", 1)), error_log::kMaxFileBytes));
    log("third");
    EXPECT_EQ(messages(dayFile("2024-05-01", 2)), std::vector<std::string>{"third"});
    EXPECT_EQ(service->currentFilePath(), file(dayFile("2024-05-01", 2)));

    // A service started on a day whose last file is full begins the next one.
    runTask(service->dispose());
    // Filled after dispose(), so the new service learns of it from the folder alone. It has to
    // find the highest number, 2, see that this file is full and go on with 3.
    ASSERT_TRUE(QFile::resize(file(dayFile("2024-05-01", 2)), error_log::kMaxFileBytes));
    start();
    log("fourth");
    EXPECT_EQ(messages(dayFile("2024-05-01", 3)), std::vector<std::string>{"fourth"});
}

TEST_F(ErrorLogServiceTest, MidnightClosesTheDayWithItsSummariesAndOpensTheNext)
{
    start();
    // 10:00 plus 13 h 50 min is 23:50; the repeat follows at 23:51.
    scheduler->advance(13h + 50min);
    log("late");
    scheduler->advance(1min);
    log("late");
    scheduler->advance(9min); // 00:00
    // At midnight the first entry is 10 minutes old and its window still open, yet the summary is
    // written now, so that it lands in the file of the day it belongs to.
    const auto oldDay = lines(dayFile("2024-05-01"));
    ASSERT_EQ(oldDay.size(), 2u);
    EXPECT_EQ(oldDay[1]["message"], "late (repeated 1 more times within 15 minutes)");
    EXPECT_EQ(oldDay[1]["timestamp"], "2024-05-01T23:51:00.000+02:00");
    EXPECT_EQ(service->currentFilePath(), file(dayFile("2024-05-02")));
    // The new day's file exists before any entry of that day has been logged.
    EXPECT_TRUE(QFile::exists(file(dayFile("2024-05-02"))));

    log("next day");
    EXPECT_EQ(messages(dayFile("2024-05-02")), std::vector<std::string>{"next day"});
}

TEST_F(ErrorLogServiceTest, MidnightFollowsTheLocalCalendarThroughClockChanges)
{
    // Each advance counts from the previous step, and expectedDay is the day of the current file
    // after it.
    struct Step {
        std::chrono::minutes advance;
        const char* expectedDay;
    };
    // Traced for autumn: 10:00 + 13 h 59 min is 23:59 and one minute more is midnight. The next 24
    // h end at 23:00 on the same date, as one hour ran twice, so the file changes an hour later.
    // In spring the day is over after 22 h 59 min + 1 min. A timer that simply repeats every 24 h
    // would miss both.
    const struct {
        const char* what;
        const char* start;
        std::vector<Step> steps;
    } days[] = {
        {"summer time ends in the night to 2024-10-27: that day lasts 25 hours",
         "2024-10-26T10:00:00",
         {{13h + 59min, "2024-10-26"},
          {1min, "2024-10-27"},
          {24h, "2024-10-27"},
          {1h, "2024-10-28"},
          {24h, "2024-10-29"}}},
        {"summer time begins in the night to 2024-03-31: that day lasts 23 hours",
         "2024-03-30T23:00:00",
         {{59min, "2024-03-30"},
          {1min, "2024-03-31"},
          {22h + 59min, "2024-03-31"},
          {1min, "2024-04-01"},
          {1h, "2024-04-01"}}},
    };
    for (const auto& day : days) {
        SCOPED_TRACE(day.what);
        if (service)
            runTask(service->dispose());
        // The probe keeps the scheduler it was built with. That has no effect here, since nothing
        // is logged and no delay is queued.
        scheduler = test::ManualScheduler::create(at(day.start));
        start();
        for (const Step& step : day.steps) {
            scheduler->advance(step.advance);
            SCOPED_TRACE(scheduler->clock().nowLocal().toIsoString());
            EXPECT_EQ(service->currentFilePath(), file(dayFile(step.expectedDay)));
        }
    }
}

TEST_F(ErrorLogServiceTest, OldFilesAreDeletedAtStartAndDaily)
{
    // Files of other names are never touched, however old their date.
    const std::string foreign[] = {"notes.txt", "esdc_errors_old.jsonl", "esdc_errors_" + daysAgo(400) + ".jsonl.bak"};
    for (const std::string& name : foreign)
        writeLines(name, {"x"});
    // Named once, before the clock moves, because daysAgo(364) gives a later date after the
    // advance below.
    const std::string nearlyOld = dayFile(daysAgo(364));
    writeLines(nearlyOld, {"x"});
    writeLines(dayFile(daysAgo(366)), {"x"});
    // These files were created a moment ago, so their age has to come from the date in the name,
    // and numbered files are subject to it as well.
    writeLines(dayFile(daysAgo(366), 2), {"x"});
    start();
    EXPECT_FALSE(QFile::exists(file(dayFile(daysAgo(366)))));
    EXPECT_FALSE(QFile::exists(file(dayFile(daysAgo(366), 2))));
    EXPECT_TRUE(QFile::exists(file(nearlyOld)));

    // A day later the clean-up timer finds it past the limit.
    scheduler->advance(23h);
    EXPECT_TRUE(QFile::exists(file(nearlyOld)));
    scheduler->advance(1h);
    EXPECT_FALSE(QFile::exists(file(nearlyOld)));
    for (const std::string& name : foreign)
        EXPECT_TRUE(QFile::exists(file(name))) << name;
}

TEST_F(ErrorLogServiceTest, EntriesOfTheRangeFromFilesAndQueueSortedWithUnreadableLinesSkipped)
{
    // Overwrites the level in the finished JSON, so that a line can carry a level the service does
    // not know.
    auto line = [](const char* moment, const char* message, const char* level = "error") {
        ErrorLogEntry entry;
        entry.timestamp = at(moment);
        entry.category = "TAXCORE_ERROR";
        entry.message = message;
        Json json = entry.toJson();
        json["level"] = level;
        return json::write(json);
    };
    writeLines(dayFile("2024-04-30"), {line("2024-04-30T12:00:00", "day before")});
    // Of these lines "eleven", "nine" and "late" can be read. The rest are skipped one by one
    // without ending the read: text that is not JSON, blank lines, an unknown level and an object
    // without a message.
    writeLines(dayFile("2024-05-01"),
               {line("2024-05-01T11:00:00", "eleven"), "not json", "",
                line("2024-05-01T09:30:00", "unknown level", "fatal"), "   ",
                R"({"timestamp":"2024-05-01T09:00:00","category":"X","level":"error"})",
                line("2024-05-01T09:00:00", "nine"),
                // A late line of the day before, in this day's file.
                line("2024-04-30T23:59:00+02:00", "late")});
    writeLines(dayFile("2024-05-01", 1), {line("2024-05-01T08:00:00", "eight")});
    writeLines(dayFile("2024-05-02"), {line("2024-05-02T01:00:00", "day after")});

    // Not started: entries wait in the queue.
    service = make();
    log("queued ten");
    // The range asks for 15:00 to 16:00 and gets the whole of 1 May: only the dates of the two
    // moments count. "late" is missing although it stands in that day's file, since selection goes
    // by the entry's own timestamp.
    EXPECT_EQ(entryMessages("2024-05-01T15:00:00", "2024-05-01T16:00:00"),
              (std::vector<std::string>{"eight", "nine", "queued ten", "eleven"}));
    EXPECT_EQ(entryMessages("2024-04-30T00:00:00", "2024-05-02T00:00:00"),
              (std::vector<std::string>{"day before", "late", "eight", "nine", "queued ten", "eleven", "day after"}));
    EXPECT_TRUE(entryMessages("2024-05-03T00:00:00", "2024-05-09T00:00:00").empty());
    // Both ends are the same moment, 10:00, yet the entry of 01:00 is found, again because the
    // range covers whole days.
    EXPECT_TRUE(runTask(service->hasEntries({at("2024-05-02T10:00:00"), at("2024-05-02T10:00:00")})));
    EXPECT_FALSE(runTask(service->hasEntries({at("2024-05-03T10:00:00"), at("2024-05-03T10:00:00")})));
}

TEST_F(ErrorLogServiceTest, FailedStartKeepsTheLatestHundredAndRetriesWithGrowingDelays)
{
    // Blocks the parent "logs" rather than the folder itself, so the service cannot create its
    // folder.
    QFile blocker(docs.path() + QStringLiteral("/logs"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    start();
    EXPECT_FALSE(service->isInitialized());

    // Logs 101 entries with distinct texts, so none is folded as a repeat. The queue holds 100,
    // and the oldest, "entry 0", gives way.
    for (int i = 0; i <= 100; ++i)
        log("entry " + std::to_string(i));
    EXPECT_EQ(service->pendingCount(), 100u);
    const auto queued = entryMessages("2024-05-01T00:00:00", "2024-05-01T23:59:59");
    ASSERT_EQ(queued.size(), 100u);
    EXPECT_EQ(queued.front(), "entry 1");
    EXPECT_EQ(queued.back(), "entry 100");

    // Attempts after 1, 2, 4, ... 256 s (511 s in all) fail; the next comes 300 s later.
    scheduler->advance(511s);
    EXPECT_FALSE(service->isInitialized());
    ASSERT_TRUE(QFile::remove(docs.path() + QStringLiteral("/logs")));
    scheduler->advance(299s);
    EXPECT_FALSE(service->isInitialized());
    scheduler->advance(1s);
    ASSERT_TRUE(service->isInitialized());

    const auto written = messages(dayFile("2024-05-01"));
    ASSERT_EQ(written.size(), 100u);
    EXPECT_EQ(written.front(), "entry 1");
    EXPECT_EQ(written.back(), "entry 100");
    EXPECT_EQ(service->pendingCount(), 0u);
    // Still 100 and not 200: an entry that has reached the file is no longer counted from the
    // queue.
    EXPECT_EQ(entryMessages("2024-05-01T00:00:00", "2024-05-01T23:59:59").size(), 100u);
}

TEST_F(ErrorLogServiceTest, DeletedLogFileIsCreatedAgainForTheNextLine)
{
    // On Linux a file that is deleted or renamed stays writable through an open handle, so a write
    // can succeed while the line never appears under the expected path. The service has to notice
    // that the path is gone.
    const struct {
        const char* what;
        std::function<void(const QString& folder, const QString& path)> remove;
    } cases[] = {
        {"file deleted", [](const QString&, const QString& path) { QFile::remove(path); }},
        {"folder deleted", [](const QString& folder, const QString&) { QDir(folder).removeRecursively(); }},
        {"file moved away",
         [](const QString&, const QString& path) { QFile::rename(path, path + QStringLiteral(".old")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        start();
        log("before");
        c.remove(folder(), file(dayFile("2024-05-01")));
        log("after");
        EXPECT_EQ(messages(dayFile("2024-05-01")), std::vector<std::string>{"after"});
        // The second line must join the recreated file; creating it afresh for every write would
        // lose "after".
        log("later");
        EXPECT_EQ(messages(dayFile("2024-05-01")), (std::vector<std::string>{"after", "later"}));
        runTask(service->dispose());
    }
}

TEST_F(ErrorLogServiceTest, UnwritableFolderQueuesEntriesUntilARetrySucceeds)
{
    struct Case {
        const char* what;
        std::function<void()> block;
        std::function<void()> unblock;
    };
    std::vector<Case> cases = {
        {"folder replaced by a file", [this] { blockFolder(); }, [this] { unblockFolder(); }},
    };
    // Permissions do not stop root.
    if (::geteuid() != 0)
        cases.push_back({"folder read-only",
                         [this] {
            // The file is removed first because a read-only folder prevents creating files, not
            // appending to one that exists.
            QFile::remove(file(dayFile("2024-05-01")));
            QFile::setPermissions(folder(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
                         },
                         [this] {
            QFile::setPermissions(folder(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        }});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QDir(folder()).removeRecursively();
        start();
        log("before");
        c.block();
        log("while blocked 1");
        log("while blocked 2");
        EXPECT_FALSE(service->writesEnabled());
        // The entry whose write failed is queued as well, not just the one after it.
        EXPECT_EQ(service->pendingCount(), 2u);
        scheduler->advance(1s); // first retry fails
        EXPECT_EQ(service->pendingCount(), 2u);
        c.unblock();
        // The second retry comes 2 s after the first, that is 3 s after the failure, and empties
        // the queue in its original order.
        scheduler->advance(2s);
        EXPECT_TRUE(service->writesEnabled());
        EXPECT_EQ(service->pendingCount(), 0u);
        const auto written = messages(dayFile("2024-05-01"));
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(std::vector<std::string>(written.end() - 2, written.end()),
                  (std::vector<std::string>{"while blocked 1", "while blocked 2"}));
        log("after");
        EXPECT_EQ(messages(dayFile("2024-05-01")).back(), "after");
        runTask(service->dispose());
    }
}

TEST_F(ErrorLogServiceTest, QueuedEntriesGoToTheFileOfTheirOwnDay)
{
    start();
    // Moves to 23:59, so the first entry is queued on 1 May and the two minutes below end at 00:01
    // on 2 May.
    scheduler->advance(13h + 59min);
    blockFolder();
    log("before midnight");
    scheduler->advance(2min); // retries fail across midnight
    log("after midnight");
    unblockFolder();
    // Five minutes equal the longest retry delay of 300 s, so at least one attempt falls into this
    // span.
    scheduler->advance(5min);
    EXPECT_EQ(messages(dayFile("2024-05-01")), std::vector<std::string>{"before midnight"});
    EXPECT_EQ(messages(dayFile("2024-05-02")), std::vector<std::string>{"after midnight"});
    // Writing yesterday's entry to yesterday's file must not turn the current file back to that
    // day.
    EXPECT_EQ(service->currentFilePath(), file(dayFile("2024-05-02")));
}

TEST_F(ErrorLogServiceTest, DisposeWritesWhatWaits)
{
    // Repeat summaries.
    start();
    log("repeated");
    log("repeated");
    log("repeated");
    runTask(service->dispose());
    // The window is still open and the clock has not moved, so the summary comes from dispose()
    // itself. Without it the count of 2 would be lost.
    EXPECT_EQ(messages(dayFile("2024-05-01")),
              (std::vector<std::string>{"repeated", "repeated (repeated 2 more times within 15 minutes)"}));
    EXPECT_FALSE(service->currentFilePath().has_value());
    // The summary, clean-up and midnight timers must all be gone, or they would fire on a disposed
    // service.
    EXPECT_EQ(scheduler->pendingTimers(), 0u);

    // Entries queued after a failed start, once the folder can be written again.
    QDir(folder()).removeRecursively();
    blockFolder();
    start();
    ASSERT_FALSE(service->isInitialized());
    log("queued 1");
    log("queued 2");
    unblockFolder();
    // No time passes after unblocking, so no retry timer can have run: dispose() makes a last
    // attempt of its own, even for a service whose start failed.
    runTask(service->dispose());
    EXPECT_EQ(messages(dayFile("2024-05-01")), (std::vector<std::string>{"queued 1", "queued 2"}));
    EXPECT_EQ(scheduler->pendingTimers(), 0u);
}

TEST_F(ErrorLogServiceTest, InterleavedCallsAreServedInCallOrder)
{
    start();
    // The first call's network probe takes 5 s; the second call must still come after it.
    connectivity->delays = {5s};
    Task<> first = service->logError("APDU_ERROR", "first");
    Task<> second = service->logError("APDU_ERROR", "second");
    // Asked for while both writes are still waiting, the read has to queue behind them and
    // therefore sees both entries.
    Task<std::vector<ErrorLogEntry>> read = service->getEntries({at("2024-05-01T00:00:00"), at("2024-05-01T00:00:00")});
    scheduler->flush();
    // Nothing may be written before the 5 s have passed, not even the second entry.
    EXPECT_TRUE(lines(dayFile("2024-05-01")).empty());
    scheduler->advance(5s);
    runTask(std::move(first));
    runTask(std::move(second));
    const auto entries = runTask(std::move(read));
    EXPECT_EQ(messages(dayFile("2024-05-01")), (std::vector<std::string>{"first", "second"}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].message, "first");
}

TEST(ErrorLogDeviceContextTest, AppVersionCarriesTheBuildIdentifier)
{
    EXPECT_EQ(error_log::appVersionText(QStringLiteral("3.0.0+42")), "3.0.0+42 (20261029.06)");
    // With no version the bracketed build stands alone, without a leading space.
    EXPECT_EQ(error_log::appVersionText(QString()), "(20261029.06)");
    // Searching backwards from position 0 can match only there, so this is a test for the prefix.
    EXPECT_EQ(error_log::osVersionText().rfind("Linux ", 0), 0u);
}

TEST(DocumentsPathTest, GivenFolderIsKeptAndCreatedWhenMissing)
{
    QTemporaryDir root;
    const QString folder = root.path() + QStringLiteral("/home/Documents");
    // The parent "home" does not exist either, so the whole path has to be created.
    setDocumentsPathOverride(folder);
    EXPECT_EQ(documentsPath(), folder);
    EXPECT_TRUE(QDir(folder).exists());
    // Removed while the program runs: it comes back at the next call.
    QDir(root.path() + QStringLiteral("/home")).removeRecursively();
    EXPECT_EQ(documentsPath(), folder);
    EXPECT_TRUE(QDir(folder).exists());
    // The override outlives this test, so it is withdrawn before the temporary folder disappears.
    setDocumentsPathOverride(std::nullopt);
}

} // namespace
} // namespace orvane
