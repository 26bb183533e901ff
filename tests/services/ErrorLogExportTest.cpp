/*
 * Checks the export of a date range of the error log to a zip with a text and a JSON member. Most
 * tests go through the service: log files are laid down or entries logged under a clock moved by
 * hand, the range is exported to a second folder, and the external unzip program reads the result.
 * The large-range test drives the reader and the writer directly to show that entries pass through
 * one at a time. The search for any entry in a range is tested on a generated device that counts
 * what is read from it.
 */
#include "services/errors/ErrorLogExport.h"
#include "services/errors/ErrorLogService.h"

#include "support/LogCapture.h"
#include "support/ManualScheduler.h"
#include "support/RunTask.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace orvane {
namespace {

using namespace std::chrono_literals;
using test::runTask;

// Unchecked dereference, so the text must parse; without a zone it is local time.
DateTime at(const char* text)
{
    return *DateTime::parse(text);
}

// An exit code of -1 means that unzip could not be run or did not end in time; otherwise it is the
// program's own code.
struct Unzip {
    int exitCode;
    QByteArray output;
};

// The real unzip program, so the archive is checked by a reader we did not write.
Unzip unzip(const QStringList& arguments)
{
    QProcess process;
    process.start(QStringLiteral("unzip"), arguments);
    // Also returns false when the program could not be started. A process still running after 60
    // seconds is killed when the local object goes out of scope.
    if (!process.waitForFinished(60000))
        return {-1, "unzip did not finish"};
    // Error text is appended to the normal output so that a failing expectation can show it. A
    // warning would therefore also end up in the bytes of an extracted member and break the
    // comparison.
    return {process.exitCode(), process.readAllStandardOutput() + process.readAllStandardError()};
}

// Uses -p, which sends the bare member to the output without file names or headings, so the bytes
// can be compared directly.
QByteArray member(const QString& archive, const std::string& name)
{
    const Unzip out = unzip({QStringLiteral("-p"), archive, QString::fromStdString(name)});
    // An EXPECT, because the ASSERT forms return without a value and cannot be used in a function
    // that returns one.
    EXPECT_EQ(out.exitCode, 0) << out.output.toStdString();
    return out.output;
}

ErrorLogEntry entryAt(const char* timestamp, std::string message, std::string payload = {})
{
    ErrorLogEntry entry;
    entry.timestamp = at(timestamp);
    entry.category = "APDU_ERROR";
    entry.message = std::move(message);
    // An empty payload leaves the field absent, so it is written as null and gives no Request
    // line.
    if (!payload.empty())
        entry.requestPayload = std::move(payload);
    return entry;
}

// Gives one line of a log file without its line end; whoever writes it has to add that.
std::string lineOf(const ErrorLogEntry& entry)
{
    return json::write(entry.toJson());
}

// Keeps the log under one temporary folder and the archives under another, so a listing of the
// second shows exactly what an export left behind. The service is created by start() and not in
// the set-up, which lets a test prepare the log folder first.
class ErrorLogExportTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // A test that drives the reader and writer directly has no service. Where there is one, it
        // is disposed of here, before the temporary folders are removed together with the fixture.
        if (service)
            runTask(service->dispose());
    }
    // Call once the files that the start should find are in place. A failed start does not end the
    // test, as one test needs exactly that state.
    void start()
    {
        service = std::make_shared<ErrorLogService>(docs.path(), nullptr, scheduler,
                                                    [] { return std::optional<std::string>(); });
        runTask(service->initialize());
    }
    // Moves the clock on by one second after each entry, so successive entries get different times
    // and their order is certain. Three calls from 10:00:00 leave the clock at 10:00:03.
    void log(const std::string& message)
    {
        runTask(service->logError("APDU_ERROR", message));
        scheduler->advance(1s);
    }
    QString logFolder() const { return docs.path() + QStringLiteral("/logs/errors"); }
    void writeLines(const std::string& name, const std::vector<std::string>& lines)
    {
        QDir().mkpath(logFolder());
        QFile f(logFolder() + QStringLiteral("/") + QString::fromStdString(name));
        // Append mode lets repeated calls extend the same file. The file is closed when the
        // function returns, so its lines are on disk for the next step.
        ASSERT_TRUE(f.open(QIODevice::Append));
        for (const std::string& line : lines)
            f.write(QByteArray::fromStdString(line + "\n"));
    }
    // Returns the path of the finished archive; a failed export leaves through the exception that
    // the task carries.
    QString exportRange(const char* first, const char* last)
    {
        return runTask(service->exportLogs({at(first), at(last)}, out.path()));
    }
    // What the export must hold: the range's entries as the log reads them back.
    std::vector<ErrorLogEntry> entries(const char* first, const char* last)
    {
        return runTask(service->getEntries({at(first), at(last)}));
    }
    QStringList outFiles() const
    {
        // Hidden names are listed too, so a leftover working file or folder with a leading dot
        // would be noticed.
        return QDir(out.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    QTemporaryDir docs;
    QTemporaryDir out;
    // Time stands still unless a test advances it, which makes entry times, the export date and
    // the archive name predictable.
    std::shared_ptr<test::ManualScheduler> scheduler = test::ManualScheduler::create(at("2024-05-01T10:00:00"));
    std::shared_ptr<ErrorLogService> service;
};

TEST_F(ErrorLogExportTest, OneDayOfThreeEntriesGivesAZipOfATextAndAJsonMember)
{
    start();
    log("first");
    log("second");
    log("third");
    // Sets the moment of export apart from the entries: 10:00:00 plus three seconds of logging
    // plus two hours is 12:00:03, the export date expected below.
    scheduler->advance(2h);
    const QString path = exportRange("2024-05-01T00:00:00", "2024-05-01T23:59:59");

    EXPECT_EQ(path, out.path() + QStringLiteral("/esdc_errors_unknown_2024-05-01.zip"));
    const Unzip test = unzip({QStringLiteral("-t"), path});
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    // Text member first, both deflated.
    const Unzip listing = unzip({QStringLiteral("-v"), path});
    // The verbose listing starts with the archive name and two heading lines, so the members begin
    // at row 3.
    const QList<QByteArray> rows = listing.output.split('\n');
    const std::string base = "esdc_errors_2024-05-01_to_2024-05-01";
    // Stops the test before rows 3 and 4 are indexed in a listing that is too short.
    ASSERT_GE(rows.size(), 5);
    EXPECT_TRUE(rows[3].contains("Defl") && rows[3].endsWith((base + ".txt").c_str())) << listing.output.toStdString();
    EXPECT_TRUE(rows[4].contains("Defl") && rows[4].endsWith((base + ".json").c_str())) << listing.output.toStdString();

    // The range ends at midnight, before the entries at 10:00, and still yields all three: a range
    // counts whole days and ignores the time of day.
    const std::vector<ErrorLogEntry> expected = entries("2024-05-01T00:00:00", "2024-05-01T00:00:00");
    ASSERT_EQ(expected.size(), 3u);
    std::string text;
    Json logs = Json::array();
    for (const ErrorLogEntry& entry : expected) {
        // The blocks are joined with nothing between them, as each one already ends with its own
        // --- line.
        text += entry.formatForExport();
        logs.push_back(entry.toJson());
    }
    EXPECT_EQ(member(path, base + ".txt").toStdString(), text);

    const std::string jsonText = member(path, base + ".json").toStdString();
    const Json object = json::parse(jsonText);
    std::vector<std::string> keys;
    for (const auto& item : object.items())
        keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"exportDate", "rangeStart", "rangeEnd", "logsCount", "logs"}));
    // The header times are local and carry no offset, unlike the timestamps of the entries. The
    // range bounds keep the time of day they were given.
    EXPECT_EQ(object["exportDate"], "2024-05-01T12:00:03.000");
    EXPECT_EQ(object["rangeStart"], "2024-05-01T00:00:00.000");
    EXPECT_EQ(object["rangeEnd"], "2024-05-01T23:59:59.000");
    EXPECT_EQ(object["logsCount"], 3);
    EXPECT_EQ(object["logs"], logs);
    EXPECT_EQ(jsonText, json::write(object)); // compact, as one document
    // The member folder of the writer is gone.
    EXPECT_EQ(outFiles(), QStringList{QStringLiteral("esdc_errors_unknown_2024-05-01.zip")});
}

TEST_F(ErrorLogExportTest, EntriesComeInTimeOrderFromEveryFileOfTheRangeAndTheQueue)
{
    // Out of order within a file (a summary carries its last repeat's time), a second file
    // of the day, an entry of another day inside a file, lines that are not entries.
    writeLines("esdc_errors_2024-04-29.jsonl", {lineOf(entryAt("2024-04-29T09:00:00", "day before"))});
    // Two lines here must be skipped without failing the export: one is not JSON and one has an
    // unknown level. The last is a valid entry, but it is dated 29 April and so lies outside the
    // range although its file does not.
    writeLines("esdc_errors_2024-04-30.jsonl",
               {lineOf(entryAt("2024-04-30T08:00:00", "b")), lineOf(entryAt("2024-04-30T07:00:00", "a")), "not json",
                R"({"timestamp":"2024-04-30T09:00:00","category":"X","level":"loud","message":"m"})",
                lineOf(entryAt("2024-04-29T23:00:00", "other day"))});
    writeLines("esdc_errors_2024-04-30_1.jsonl", {lineOf(entryAt("2024-04-30T07:30:00", "a2"))});
    writeLines("esdc_errors_2024-05-01.jsonl", {lineOf(entryAt("2024-05-01T01:00:00", "c"))});
    start();
    log("d");

    // The range starts at noon on 30 April, yet the morning entries of that day belong to it. Only
    // the day selects; the header still reports 12:00.
    const QString path = exportRange("2024-04-30T12:00:00", "2024-05-01T00:00:00");
    EXPECT_EQ(unzip({QStringLiteral("-t"), path}).exitCode, 0);
    const Json object = json::parse(member(path, "esdc_errors_2024-04-30_to_2024-05-01.json").toStdString());
    std::vector<std::string> messages;
    for (const Json& line : object["logs"])
        messages.push_back(line["message"]);
    // The second file of the day is merged by time and not appended: a at 07:00, a2 at 07:30, b at
    // 08:00, then c and d of the next day.
    EXPECT_EQ(messages, (std::vector<std::string>{"a", "a2", "b", "c", "d"}));
    Json expected = Json::array();
    for (const ErrorLogEntry& entry : entries("2024-04-30T12:00:00", "2024-05-01T00:00:00"))
        expected.push_back(entry.toJson());
    EXPECT_EQ(object["logs"], expected);
    EXPECT_EQ(object["rangeStart"], "2024-04-30T12:00:00.000");
}

TEST_F(ErrorLogExportTest, EntriesStillQueuedAreExported)
{
    // A plain file where the log folder should be: the start fails and entries wait.
    QDir().mkpath(docs.path() + QStringLiteral("/logs"));
    QFile blocker(logFolder());
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    start();
    // A precondition of the test: had the start succeeded, the entries could have reached a file
    // and the queue would not be tested.
    ASSERT_FALSE(service->isInitialized());
    runTask(service->logError("APDU_ERROR", "waiting one"));
    runTask(service->logError("APDU_ERROR", "waiting two"));
    // Both entries must still be waiting when the export begins, so the archive can only have them
    // from the queue.
    ASSERT_EQ(service->pendingCount(), 2u);

    const QString path = exportRange("2024-05-01T00:00:00", "2024-05-01T00:00:00");
    const QByteArray text = member(path, "esdc_errors_2024-05-01_to_2024-05-01.txt");
    // The closing line follows the message directly, so no Occurrences line was added for an entry
    // logged once.
    EXPECT_TRUE(text.contains("  Message: waiting one\n---\n"));
    EXPECT_TRUE(text.contains("  Message: waiting two\n---\n"));
    EXPECT_EQ(json::parse(member(path, "esdc_errors_2024-05-01_to_2024-05-01.json").toStdString())["logsCount"], 2);
}

TEST_F(ErrorLogExportTest, EmptyRangeWritesNothing)
{
    start();
    log("today");
    try {
        // The only entry is dated 1 May, one day after the end of this range.
        exportRange("2024-04-01T00:00:00", "2024-04-30T23:59:59");
        FAIL() << "an empty range was exported";
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), error_log_export::kNoLogsFound);
    }
    // Neither an archive nor a working file may remain, so a caller can treat the exception as
    // nothing having been written.
    EXPECT_TRUE(outFiles().isEmpty()) << outFiles().join(QLatin1Char(' ')).toStdString();
}

TEST_F(ErrorLogExportTest, SecondExportOfTheDayReplacesTheFirst)
{
    start();
    log("one");
    // Moves on to 2 May before both exports. The archive is named after the day of export and not
    // after the range, so two different ranges get the same name.
    scheduler->advance(24h);
    log("two");
    const QString first = exportRange("2024-05-01T00:00:00", "2024-05-01T00:00:00");
    const QString second = exportRange("2024-05-01T00:00:00", "2024-05-02T00:00:00");
    EXPECT_EQ(first, second);
    EXPECT_EQ(outFiles().size(), 1);
    // Lists bare member names. Only the members of the second range may appear, which shows that
    // the old archive was replaced and not added to.
    const Unzip listing = unzip({QStringLiteral("-Z1"), second});
    EXPECT_EQ(listing.output, "esdc_errors_2024-05-01_to_2024-05-02.txt\nesdc_errors_2024-05-01_to_2024-05-02.json\n");
}

// The source supplies a part of the archive name. No source, no value and a failing source all
// fall back to "unknown", and the export goes through in each case.
TEST_F(ErrorLogExportTest, MrcNamesTheArchiveAndAFailureGivesUnknown)
{
    using Source = ErrorLogService::MrcSource;
    const struct {
        const char* what;
        Source source;
        const char* name;
        // Whether the failure message must appear in the log. It is checked in both directions, so
        // a source that merely has no value must not be reported as failed.
        bool logged;
    } cases[] = {
        {"no source", nullptr, "esdc_errors_unknown_2024-05-01.zip", false},
        {"no MRC service", []() -> Task<std::optional<std::string>> { co_return std::nullopt; },
         "esdc_errors_unknown_2024-05-01.zip", false},
        {"an MRC", []() -> Task<std::optional<std::string>> { co_return "01-0001-ABCDEFGHIJKLM"; },
         "esdc_errors_01-0001-ABCDEFGHIJKLM_2024-05-01.zip", false},
        {"a failure",
         []() -> Task<std::optional<std::string>> {
             // Thrown inside the coroutine body, so the exception travels in the task and reaches
             // the export when it awaits the source.
             throw std::runtime_error("store locked");
             // Not reached, but needed: it makes the lambda a coroutine. Without it the exception
             // would leave the call itself, before there is a task to await.
             co_return std::nullopt;
         },
         "esdc_errors_unknown_2024-05-01.zip", true},
    };
    start();
    log("one");
    for (const auto& c : cases) {
        service->setMrcSource(c.source);
        // A new capture for each case, so a message from one export cannot satisfy or spoil the
        // check of the next.
        test::LogCapture logs;
        const QString path = exportRange("2024-05-01T00:00:00", "2024-05-01T00:00:00");
        EXPECT_EQ(path, out.path() + QStringLiteral("/") + QLatin1String(c.name)) << c.what;
        EXPECT_EQ(logs.contains(std::string(error_log_export::kMrcFailed) + "store locked"), c.logged) << c.what;
    }
}

TEST_F(ErrorLogExportTest, FolderThatCannotBeWrittenFailsTheExport)
{
    start();
    log("one");
    const QString missing = out.path() + QStringLiteral("/not-there");
    EXPECT_THROW(runTask(service->exportLogs({at("2024-05-01T00:00:00"), at("2024-05-01T00:00:00")}, missing)),
                 std::runtime_error);
    // The folder also lists directories, so this shows that the export did not create the missing
    // target on its own.
    EXPECT_TRUE(outFiles().isEmpty());
}

// A large range passes through one entry at a time: the index keeps positions only, each
// entry is read from its file again when its turn comes, and the writer has its block on
// disk before the next entry is read.
TEST_F(ErrorLogExportTest, LargeRangeIsReadAndWrittenEntryByEntry)
{
    // Makes each entry over 3000 bytes, so the 4500 entries come to more than 13 MB of log.
    const std::string payload(3000, 'p');
    QStringList files;
    char stamp[48]; // room for the longest text the format can make
    for (int day = 1; day <= 3; ++day) {
        std::vector<std::string> lines;
        for (int i = 0; i < 1500; ++i) {
            // Spreads the entries one second apart from midnight: the last, i = 1499, falls at
            // 00:24:59. The times therefore rise within each file and from day to day.
            std::snprintf(stamp, sizeof stamp, "2024-05-0%dT%02d:%02d:%02d", day, i / 3600, i / 60 % 60, i % 60);
            // The number encodes day and position, so the first message is entry-10000 and the
            // last is 3 * 10000 + 1499, entry-31499.
            lines.push_back(lineOf(entryAt(stamp, "entry-" + std::to_string(day * 10000 + i), payload)));
        }
        const std::string name = "esdc_errors_2024-05-0" + std::to_string(day) + ".jsonl";
        writeLines(name, lines);
        files << logFolder() + QStringLiteral("/") + QString::fromStdString(name);
    }
    static_assert(sizeof(ErrorLogExportReader::Item) <= 24, "the index holds no entry text");

    ErrorLogExportReader reader(files, {}, "2024-05-01", "2024-05-03");
    // Indexing comes first because its count, three files of 1500 lines, is already needed for the
    // header, which stands before the entries.
    ASSERT_EQ(reader.index(), 4500u);
    // Changed on disk after the index: the entry handed on is what the file says now.
    {
        QFile last(files.back());
        ASSERT_TRUE(last.open(QIODevice::ReadWrite));
        QByteArray bytes = last.readAll();
        const qsizetype at = bytes.indexOf("entry-31499");
        ASSERT_GE(at, 0);
        last.seek(at);
        // The new text has the same length as the old, so the positions kept in the index stay
        // valid. The enclosing block closes the file before the reader opens it again.
        last.write("ENTRY-31499");
    }
    ErrorLogArchiveWriter writer(out.path(), "esdc_errors_2024-05-01_to_2024-05-03",
                                 error_log_export::exportHeader(at("2024-05-04T08:00:00"), at("2024-05-01T00:00:00"),
                                                                at("2024-05-03T00:00:00"), 4500));
    std::int64_t textBytes = 0;
    std::string lastMessage;
    std::int64_t previous = 0;
    // The results for each entry are gathered in flags and checked once afterwards, so a fault
    // gives one failure message and not thousands.
    bool ordered = true;
    bool onDisk = true;
    reader.forEach([&](const ErrorLogEntry& entry) {
        // Equal times are allowed; only a step backwards counts as wrong order.
        ordered = ordered && entry.timestamp.epochMicros() >= previous;
        previous = entry.timestamp.epochMicros();
        writer.add(entry);
        textBytes += static_cast<std::int64_t>(entry.formatForExport().size());
        // Compared right after each add: the bytes written must equal the sum of all blocks so
        // far, which fails as soon as the writer holds a block back.
        onDisk = onDisk && writer.textBytesWritten() == textBytes;
        lastMessage = entry.message;
    });
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(onDisk) << "the text member grows on disk with every entry";
    EXPECT_EQ(lastMessage, "ENTRY-31499");
    // Matches the count put into the header at the start, which the writer was given before it saw
    // any entry.
    EXPECT_EQ(writer.entriesAdded(), 4500u);

    const QString path = writer.finish(QStringLiteral("large.zip"));
    const Unzip test = unzip({QStringLiteral("-t"), path});
    EXPECT_EQ(test.exitCode, 0) << test.output.toStdString();
    const QByteArray text = member(path, "esdc_errors_2024-05-01_to_2024-05-03.txt");
    EXPECT_EQ(text.size(), textBytes);
    // One closing line for each entry. The payload is only the letter p, so it cannot produce a
    // false match.
    EXPECT_EQ(text.count("\n---\n"), 4500);
    const Json object = json::parse(member(path, "esdc_errors_2024-05-01_to_2024-05-03.json").toStdString());
    EXPECT_EQ(object["logsCount"], 4500);
    ASSERT_EQ(object["logs"].size(), 4500u);
    EXPECT_EQ(object["logs"][0]["message"], "entry-10000");
    EXPECT_EQ(object["logs"][4499]["message"], "ENTRY-31499");
}

// A log file of any size made on the fly: `before` lines of another day, one line of the
// range's day (when `withEntry`), `after` lines of another day. It counts what is read
// and the largest read asked of it, and can fail once a number of bytes was served.
class GeneratedLog final : public QIODevice {
public:
    // The counts are numbers of lines, not bytes. A negative failAfter switches the failure off.
    GeneratedLog(qint64 before, bool withEntry, qint64 after, qint64 failAfter = -1)
        : m_other(QByteArray::fromStdString(
            lineOf(entryAt("2024-04-20T10:00:00", "other day " + std::string(2000, 'x'))) + "\n"))
        , m_entry(QByteArray::fromStdString(lineOf(entryAt("2024-05-02T10:00:00", "in range")) + "\n"))
        , m_before(before)
        , m_entryLines(withEntry ? 1 : 0)
        , m_after(after)
        , m_failAfter(failAfter)
    {
        // Opened here so that the device can be handed to the reader directly after construction.
        open(QIODevice::ReadOnly);
    }
    // Computed from the line lengths, so a log of over 20 MiB needs only two short texts in
    // memory.
    qint64 size() const override { return (m_before + m_after) * m_other.size() + m_entryLines * m_entry.size(); }
    bool isSequential() const override { return false; }
    // The position just past the entry in range, the least a line reader has to go through to find
    // it.
    qint64 bytesThroughEntry() const { return m_before * m_other.size() + m_entryLines * m_entry.size(); }
    qint64 served = 0;
    qint64 largestRequest = 0;

protected:
    // Works out each byte from its position in three stretches: lines before, the entry, lines
    // after. With lines of 100 bytes, two before and an entry of 40, position 250 lies past 200 +
    // 40, so it is byte 10 of a line after the entry.
    qint64 readData(char* data, qint64 maxSize) override
    {
        largestRequest = std::max(largestRequest, maxSize);
        // Checked before anything is served, so the read that crosses the limit still succeeds and
        // the next one fails.
        if (m_failAfter >= 0 && served >= m_failAfter) {
            setErrorString(QStringLiteral("disk failure"));
            return -1;
        }
        qint64 done = 0;
        while (done < maxSize && pos() + done < size()) {
            const qint64 at = pos() + done;
            const qint64 firstPart = m_before * m_other.size();
            const QByteArray* line = &m_other;
            // The 0 only fills in for positions past the first stretch; one of the two branches
            // below then sets the real offset.
            qint64 offset = at < firstPart ? at % m_other.size() : 0;
            if (at >= firstPart && at < firstPart + m_entryLines * m_entry.size()) {
                line = &m_entry;
                offset = at - firstPart;
            } else if (at >= firstPart) {
                offset = (at - firstPart - m_entryLines * m_entry.size()) % m_other.size();
            }
            // Copies at most to the end of the current line. The loop then works out the next
            // line, so one request can span several lines and cross from one stretch to the next.
            const qint64 n = std::min(maxSize - done, line->size() - offset);
            std::memcpy(data + done, line->constData() + offset, static_cast<std::size_t>(n));
            done += n;
        }
        served += done;
        return done;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_other;
    QByteArray m_entry;
    qint64 m_before;
    qint64 m_entryLines;
    qint64 m_after;
    qint64 m_failAfter;
};

// Bounds the work and not just the answer: the largest single read shows that the file is not
// loaded whole, and the bytes served show that the search ends at the first match. The entry dated
// 2 May lies in the range and the filler of 20 April does not.
TEST(ErrorLogHasEntriesTest, StopsAtTheFirstEntryOfTheRangeAndReadsLineByLine)
{
    constexpr qint64 kLines = 11'000; // lines of 2 KiB: over 20 MiB of another day
    // One line and what the device reads ahead for it: far below a file of the range.
    constexpr qint64 kBound = 64 * 1024;
    const struct {
        const char* name;
        qint64 before, after;
        bool withEntry;
    } cases[] = {
        {"entry first", 0, kLines, true},
        {"entry after 20 MiB", kLines, kLines, true},
        {"no entry of the range", kLines, 0, false},
    };
    for (const auto& c : cases) {
        // A new device for each case, so position and counters start at zero.
        GeneratedLog log(c.before, c.withEntry, c.after);
        ASSERT_GT(log.size(), 20 * 1024 * 1024) << c.name;
        EXPECT_EQ(holdsEntryOfRange(log, "2024-05-01", "2024-05-03"), c.withEntry) << c.name;
        EXPECT_LE(log.largestRequest, kBound) << c.name << ": a read of the whole file";
        if (c.withEntry) {
            // In the first case the entry is the first line, so all but about 64 KiB of the more
            // than 20 MiB must stay unread.
            EXPECT_LE(log.served, log.bytesThroughEntry() + kBound) << c.name << ": read on past the entry";
        }
    }
    // Fails after 1 MiB, long before the entry. The error has to come out as an exception, because
    // taking it for the end of the file would report that the range is empty.
    GeneratedLog failing(kLines, true, 0, 1024 * 1024);
    EXPECT_THROW(holdsEntryOfRange(failing, "2024-05-01", "2024-05-03"), std::runtime_error);
}

TEST_F(ErrorLogExportTest, HasEntriesLooksAtTheQueueAndTheFilesOfTheRangeOnly)
{
    start();
    log("today"); // 2024-05-01, in the open file
    // The unreadable line comes first, so the search must go past it to find the entry.
    writeLines("esdc_errors_2024-04-20.jsonl", {"not json", lineOf(entryAt("2024-04-20T10:00:00", "april"))});
    // A line of another day inside a file of the range does not count.
    writeLines("esdc_errors_2024-04-25.jsonl", {lineOf(entryAt("2024-04-20T11:00:00", "misplaced"))});
    // The range from 21 to 30 April covers the file of the 25th, whose only line is dated the
    // 20th, and so holds nothing. The last case spans more than a year, with entries on only a few
    // of its days.
    const struct {
        const char* first;
        const char* last;
        bool holds;
    } cases[] = {
        {"2024-05-01T00:00:00", "2024-05-01T23:59:59", true},  {"2024-04-20T00:00:00", "2024-04-20T23:59:59", true},
        {"2024-04-21T00:00:00", "2024-04-30T23:59:59", false}, {"2024-05-02T00:00:00", "2024-05-31T23:59:59", false},
        {"2023-05-02T00:00:00", "2024-05-31T23:59:59", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runTask(service->hasEntries({at(c.first), at(c.last)})), c.holds) << c.first << " to " << c.last;
}

TEST(ErrorLogExportNamesTest, NamesTakeLocalDates)
{
    // 23:30 UTC on 1 May is 01:30 on 2 May in Belgrade, so the name takes the local date.
    EXPECT_EQ(error_log_export::archiveFileName("01-0001-X", at("2024-05-01T23:30:00Z")).toStdString(),
              "esdc_errors_01-0001-X_2024-05-02.zip"); // Belgrade is ahead of UTC
    EXPECT_EQ(error_log_export::memberBaseName(at("2024-04-30T10:00:00"), at("2024-05-01T00:00:00")),
              "esdc_errors_2024-04-30_to_2024-05-01");
    // The header holds four keys and no logs; in the finished member the entries follow it under a
    // fifth key. Microseconds are kept when present, and whole seconds get .000.
    EXPECT_EQ(json::write(error_log_export::exportHeader(at("2024-05-01T10:00:00.000123"), at("2024-04-30T10:00:00"),
                                                         at("2024-05-01T00:00:00"), 2)),
              R"({"exportDate":"2024-05-01T10:00:00.000123","rangeStart":"2024-04-30T10:00:00.000",)"
              R"("rangeEnd":"2024-05-01T00:00:00.000","logsCount":2})");
}

} // namespace
} // namespace orvane
