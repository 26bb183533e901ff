/*
 * Keeps an error log of JSON lines, one file per local day plus numbered further files once a
 * day's file is full. Calls that work on the log and the timers' work take turns in one queue, so
 * the open file, the pending entries and the repeat table change in one turn at a time. An entry
 * runs from logError through buildEntry to record, which folds repeats and hands the rest to the
 * open file or, while that cannot be written, to the pending queue. A failed open or write arms a
 * retry, and a successful open empties the queue into the files. Call initialize() first and
 * dispose() last, since dispose() writes what is still held in memory.
 */
#include "services/errors/ErrorLogService.h"

#include "async/Stream.h"
#include "base/Text.h"
#include "services/errors/ErrorHandler.h"
#include "services/errors/ErrorLogExport.h"
#include "services/net/ConnectivityService.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace orvane {
namespace {

constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

std::int64_t micros(std::chrono::microseconds d)
{
    return d.count();
}

void info(const std::string& line)
{
    // Without noquote() QDebug would put the text in quotes and escape characters in it.
    qInfo().noquote() << QString::fromStdString(line);
}

void warn(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}

// Converts nothing: the caller has to pass a local time, or the text names another zone's day.
std::string dateText(const DateTime& localDate)
{
    return localDate.toIsoString().substr(0, 10);
}

// The newline ends the record; the readers split the file on it.
std::string lineOf(const ErrorLogEntry& entry)
{
    return json::write(entry.toJson()) + "\n";
}

// A log file of the folder: its date text and index.
struct LogFile {
    std::string date;
    // Stays 0 for a name without a number, which is the day's first file.
    std::int64_t index = 0;
    QString path;
};

// The folder's log files, by date and then by index; other files are left out.
std::vector<LogFile> listLogFiles(const QString& folder)
{
    static const QRegularExpression pattern(QString::fromLatin1(error_log::kFileNamePattern));
    std::vector<LogFile> files;
    const QFileInfoList infos = QDir(folder).entryInfoList(QDir::Files, QDir::Name);
    for (const QFileInfo& info : infos) {
        const QRegularExpressionMatch match = pattern.match(info.fileName());
        if (!match.hasMatch())
            continue;
        LogFile file{match.captured(1).toStdString(), 0, info.absoluteFilePath()};
        if (match.hasCaptured(2)) {
            bool ok = false;
            // A number too large for 64 bits fails to convert, and the file is left out instead of
            // being sorted under a wrong index.
            file.index = match.captured(2).toLongLong(&ok);
            if (!ok)
                continue;
        }
        files.push_back(std::move(file));
    }
    // Compares the index as a number; by name, _10 would come before _2.
    std::sort(files.begin(), files.end(),
              [](const LogFile& a, const LogFile& b) { return std::tie(a.date, a.index) < std::tie(b.date, b.index); });
    return files;
}

// Every readable entry of the files, in file and line order; a line that is not JSON or
// not an entry is skipped. Runs on a worker.
std::vector<ErrorLogEntry> readLogFiles(const QStringList& paths)
{
    std::vector<ErrorLogEntry> entries;
    for (const QString& path : paths) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw std::runtime_error("Cannot read " + path.toStdString() + ": " + file.errorString().toStdString());
        const QByteArray data = file.readAll();
        for (const QByteArray& line : data.split('\n')) {
            const std::string_view text(line.constData(), static_cast<std::size_t>(line.size()));
            // Splitting at newlines leaves an empty piece after the last one, so blank pieces are
            // normal and are not parsed.
            if (trimmed(text).empty())
                continue;
            if (const auto json = json::tryParse(text))
                if (auto entry = ErrorLogEntry::tryFromJson(*json))
                    entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// Flushes after the line, so a full disk is reported for the entry that met it and the caller can
// still queue that entry.
void appendLine(QFile& file, const std::string& line)
{
    const QByteArray bytes = QByteArray::fromStdString(line);
    if (file.write(bytes) != bytes.size() || !file.flush())
        throw std::runtime_error(file.errorString().toStdString());
}

// True while the path still names the file the handle has open (not deleted, not
// replaced by another file).
// Entries carry request bodies (buyer ids): the folder and its files are the user's only.
// Group and other lose their rights; the owner's are left as they are, so a folder the
// operator made read-only stays so.
void keepToOwner(const QString& path, mode_t ownerBits)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat info {};
    if (::stat(name.constData(), &info) != 0)
        throw std::runtime_error("Cannot inspect " + path.toStdString() + ": " + std::strerror(errno));
    const mode_t mode = info.st_mode & 07777;
    // Changes the mode only when there are rights to take away. With owner bits 0600, a file of
    // mode 0644 has 044 too many and becomes 0600, while 0400 has none and stays as it is.
    if ((mode & ~ownerBits) != 0 && ::chmod(name.constData(), mode & ownerBits) != 0)
        throw std::runtime_error("Cannot make " + path.toStdString() + " private: " + std::strerror(errno));
}

// mkpath also succeeds for a folder that exists, so this can run before each open and brings back
// a folder deleted in the meantime.
void ensurePrivateFolder(const QString& folder)
{
    if (!QDir().mkpath(folder))
        throw std::runtime_error("Cannot create the folder " + folder.toStdString());
    keepToOwner(folder, S_IRWXU);
}

// Opens a log file for appending; a new one is made owner-only, an older one too.
void openPrivateForAppend(QFile& file)
{
    if (!file.open(QIODevice::Append))
        throw std::runtime_error(file.fileName().toStdString() + ": " + file.errorString().toStdString());
    // The rights are cut before the caller writes its first line.
    keepToOwner(file.fileName(), S_IRUSR | S_IWUSR);
}

// Compares device and inode of the open handle with those found under the path. Unix lets a
// program go on writing to a deleted file without an error, so a write alone would not reveal the
// loss.
bool stillOnDisk(const QFile& file, const QString& path)
{
#ifdef Q_OS_UNIX
    struct stat open {};
    struct stat named {};
    // When the handle cannot be inspected, the existence of the path has to serve as the answer.
    if (::fstat(file.handle(), &open) != 0)
        return QFileInfo::exists(path);
    if (::stat(QFile::encodeName(path).constData(), &named) != 0)
        return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
#else
    Q_UNUSED(file);
    return QFileInfo::exists(path);
#endif
}

} // namespace

namespace error_log {

// One limit decides whether to cut, the other how many bytes stay. The second must not exceed the
// first, or the read would run past the end of the payload.
std::string boundPayload(std::string payload)
{
    if (payload.size() <= kMaxPayloadBytes)
        return payload;
    // Decoding again turns a character cut in two into U+FFFD.
    const QString head = QString::fromUtf8(payload.data(), static_cast<qsizetype>(kTruncatedPayloadBytes));
    return head.toStdString() + kTruncatedMark;
}

// Index 0 adds no number and index 1 adds _1, the counterpart of listLogFiles, which reads a
// missing number as 0.
QString fileNameFor(const DateTime& localDate, std::int64_t index)
{
    std::string name = kFilePrefix + dateText(localDate);
    if (index > 0)
        name += "_" + std::to_string(index);
    return QString::fromStdString(name + kFileSuffix);
}

// The count covers the repeats after the first occurrence, which has a line of its own: an error
// seen five times gives 4.
std::string summaryMessage(const std::string& message, std::int64_t count)
{
    return message + kRepeatedStart + std::to_string(count) + kRepeatedMiddle + std::to_string(kRepeatWindowMinutes)
        + kRepeatedEnd;
}

std::string osVersionText()
{
    std::string text = kOsVersionPrefix + QSysInfo::kernelVersion().toStdString();
    const QString distribution = QSysInfo::prettyProductName();
    if (!distribution.isEmpty() && distribution != QStringLiteral("Unknown"))
        text += " (" + distribution.toStdString() + ")";
    return text;
}

std::string appVersionText(const QString& applicationVersion)
{
    // The build stands in brackets behind the version; without a version it stands alone, with no
    // leading space.
    const std::string build = std::string("(") + kProgramBuildId + ")";
    return applicationVersion.isEmpty() ? build : applicationVersion.toStdString() + " " + build;
}

} // namespace error_log

// Takes a free turn at once, without suspending the caller. Testing and setting are two steps, so
// callers must not run this at the same time on different threads.
bool ErrorLogService::CallQueue::Turn::await_ready() noexcept
{
    if (queue->m_busy)
        return false;
    queue->m_busy = true;
    return true;
}

void ErrorLogService::CallQueue::leave()
{
    if (m_waiters.empty()) {
        m_busy = false;
        return;
    }
    // The turn passes straight to the next caller, resumed after the current task.
    const std::coroutine_handle<> next = m_waiters.front();
    // m_busy stays true during the handover, so a call arriving before the posted resume has to
    // wait and cannot slip in ahead.
    m_waiters.pop_front();
    detail::postToLoop([next] { next.resume(); });
}

// Touches no disk yet. The folder is made absolute and clean because cleanUpOldFiles compares
// paths as text to recognise the open file.
ErrorLogService::ErrorLogService(QString documentsFolder, std::shared_ptr<ConnectivityService> connectivity,
                                 std::shared_ptr<Scheduler> scheduler, CardUidSource cardUid)
    : m_folder(QDir::cleanPath(QDir(documentsFolder).absoluteFilePath(QString::fromLatin1(error_log::kFolder))))
    , m_connectivity(std::move(connectivity))
    , m_scheduler(std::move(scheduler))
    , m_cardUid(std::move(cardUid))
{
}

// Writes no entries: pending ones and counted repeats need dispose() before the service goes.
ErrorLogService::~ErrorLogService() = default;

// Returns a service even when its start failed with a standard exception; entries then wait in
// memory while the retry timer tries again. The object has to be in a shared_ptr before
// initialize(), because the timers hold it through weak_from_this().
Task<std::shared_ptr<ErrorLogService>> ErrorLogService::createInitialized(
    QString documentsFolder, std::shared_ptr<ConnectivityService> connectivity, std::shared_ptr<Scheduler> scheduler,
    CardUidSource cardUid)
{
    auto service = std::make_shared<ErrorLogService>(std::move(documentsFolder), std::move(connectivity),
                                                     std::move(scheduler), std::move(cardUid));
    co_await service->initialize();
    co_return service;
}

std::optional<QString> ErrorLogService::currentFilePath() const
{
    return m_file ? std::optional<QString>(m_filePath) : std::nullopt;
}

DateTime ErrorLogService::now() const
{
    return m_scheduler->clock().nowUtc();
}

// Gives a local midnight, the same form as m_fileDate, so the two can be compared directly.
DateTime ErrorLogService::today() const
{
    return now().toLocal().localMidnightOfDate();
}

// ---- calls ----

Task<> ErrorLogService::initialize()
{
    // Keeps the service alive while the coroutine is suspended. lock() gives null instead of
    // throwing when no shared_ptr owns the object.
    const auto keep = weak_from_this().lock();
    co_await m_calls.enter();
    // Declared after keep and therefore destroyed before it: giving up the turn still uses
    // m_calls, a member of the service.
    Leave leave{m_calls};
    if (m_initialized || m_disposed)
        co_return;
    // A retry still scheduled would start the service a second time.
    cancelRetry();
    runInitialization();
}

// Errors while probing, building or writing end as a warning, so a broken log does not fail the
// operation that wanted to report something.
Task<> ErrorLogService::logError(std::string category, std::string message, ErrorLogDetails details)
{
    const auto keep = weak_from_this().lock();
    co_await m_calls.enter();
    Leave leave{m_calls};
    try {
        // Only plain values cross the wait (aggregate temporaries in awaited expressions
        // are not safe with every compiler).
        const std::optional<bool> online = co_await probeOnline();
        // buildEntry stamps the time here, after the wait for the turn and the probe, so the entry
        // carries the moment of recording and not that of the call.
        record(buildEntry(std::move(category), std::move(message), std::move(details), online));
    } catch (const std::exception& e) {
        warn(error_log::kLogErrorFailed + std::string(e.what()));
    } catch (...) {
        warn(error_log::kLogErrorFailed + errorText(std::current_exception()));
    }
}

Task<std::vector<ErrorLogEntry>> ErrorLogService::getEntries(DateRange range)
{
    const auto keep = weak_from_this().lock();
    co_await m_calls.enter();
    Leave leave{m_calls};
    const std::string first = dateText(range.start.toLocal().localMidnightOfDate());
    const std::string last = dateText(range.end.toLocal().localMidnightOfDate());
    auto inRange = [&](const std::string& date) { return date >= first && date <= last; };

    QStringList paths;
    // The date in the name narrows down the files, which avoids reading the rest of the folder.
    for (const LogFile& file : listLogFiles(m_folder))
        if (inRange(file.date))
            paths << file.path;
    // The worker gets a copy of the paths and no access to the members. The turn is held
    // meanwhile, so this service does not write to the files being read.
    auto readFiles = [paths] { return readLogFiles(paths); };
    std::vector<ErrorLogEntry> read = co_await runOnWorker(std::move(readFiles));

    std::vector<ErrorLogEntry> entries;
    // Checked again per entry, because writeSingle can put an entry into another day's file when
    // its own cannot be written.
    for (ErrorLogEntry& entry : read)
        if (inRange(dateText(entry.localDate())))
            entries.push_back(std::move(entry));
    // Copied, not moved: these entries still have to be written.
    for (const ErrorLogEntry& entry : m_pending)
        if (inRange(dateText(entry.localDate())))
            entries.push_back(entry);
    std::stable_sort(entries.begin(), entries.end(), [](const ErrorLogEntry& a, const ErrorLogEntry& b) {
        return a.timestamp.epochMicros() < b.timestamp.epochMicros();
    });
    co_return entries;
}

// Copies the pending entries into the reader, so the worker does not touch m_pending. Call it
// while holding the turn, so that files and queue belong to the same state.
std::shared_ptr<ErrorLogExportReader> ErrorLogService::rangeReader(const DateRange& range) const
{
    const std::string first = dateText(range.start.toLocal().localMidnightOfDate());
    const std::string last = dateText(range.end.toLocal().localMidnightOfDate());
    QStringList paths;
    for (const LogFile& file : listLogFiles(m_folder))
        if (file.date >= first && file.date <= last)
            paths << file.path;
    return std::make_shared<ErrorLogExportReader>(paths, std::vector<ErrorLogEntry>(m_pending.begin(), m_pending.end()),
                                                  first, last);
}

Task<bool> ErrorLogService::hasEntries(DateRange range)
{
    const auto keep = weak_from_this().lock();
    co_await m_calls.enter();
    Leave leave{m_calls};
    // The first entry found answers: the range can reach back a year of 10 MiB files.
    const auto reader = rangeReader(range);
    // The captured shared_ptr keeps the reader alive until the worker is done.
    auto check = [reader] { return reader->holdsAny(); };
    auto checking = runOnWorker(check);
    const bool found = co_await checking;
    co_return found;
}

// Falls back to the fixed text when there is no source, no value or an exception, so that a
// missing MRC does not stop the export.
Task<std::string> ErrorLogService::exportMrc()
{
    std::string mrc = error_log_export::kUnknownMrc;
    if (!m_mrcSource)
        co_return mrc;
    try {
        auto asking = m_mrcSource();
        const std::optional<std::string> found = co_await asking;
        if (found)
            mrc = *found;
    } catch (...) {
        warn(error_log_export::kMrcFailed + errorText(std::current_exception()));
    }
    co_return mrc;
}

Task<QString> ErrorLogService::exportLogs(DateRange range, QString folder)
{
    const auto keep = weak_from_this().lock();
    // Asked before the log's turn: a slow secure store must not hold up logging.
    auto asking = exportMrc();
    const std::string mrc = co_await asking;
    co_await m_calls.enter();
    Leave leave{m_calls};
    // Built after the turn is taken, so entries logged while the MRC was awaited are part of the
    // export.
    const auto reader = rangeReader(range);
    // One moment serves both the archive name and the header, so the two agree even around
    // midnight.
    const DateTime moment = now();
    const QString fileName = error_log_export::archiveFileName(mrc, moment);
    auto write = [reader, folder, fileName, moment, range] {
        return writeErrorLogExport(*reader, folder, fileName, moment, range.start, range.end);
    };
    // The turn is held until the archive is written. The reader finds lines again by offset, and
    // clean-up must not delete a file between its two passes.
    auto writing = runOnWorker(std::move(write));
    const QString path = co_await writing;
    co_return path;
}

Task<> ErrorLogService::dispose()
{
    const auto keep = weak_from_this().lock();
    co_await m_calls.enter();
    Leave leave{m_calls};
    if (m_disposed)
        co_return;
    // Set before the last writes: scheduleRetry checks it, so a failure below arms no new timer.
    // Timer work already waiting for its turn sees it as well and stops.
    m_disposed = true;
    m_summaryTimer.cancel();
    m_cleanupTimer.cancel();
    m_midnightTimer.cancel();
    cancelRetry();
    // A last attempt for what waits: the log may have become writable since the failure.
    if (m_initialized && (!m_file || !m_writesEnabled)) {
        closeFile();
        openFile(today());
    }
    // Pending entries go first, then the summaries of all repeats, with windows still running
    // included, and then the file is closed. An entry logged later is written directly by
    // record().
    writePending();
    writeSummaries(false);
    closeFile();
}

// Three answers: online, offline, or empty when there is no service or the probe failed. A failed
// probe is thus not recorded as offline.
Task<std::optional<bool>> ErrorLogService::probeOnline()
{
    std::optional<bool> online;
    if (m_connectivity) {
        try {
            online = co_await m_connectivity->isOnline();
        } catch (...) {
            online.reset();
        }
    }
    co_return online;
}

ErrorLogEntry ErrorLogService::buildEntry(std::string category, std::string message, ErrorLogDetails details,
                                          std::optional<bool> online)
{
    std::optional<std::string> seUid;
    // A failing card source costs the entry this one field, not the whole record.
    try {
        if (m_cardUid)
            seUid = m_cardUid();
    } catch (...) {
        seUid.reset();
    }
    ErrorLogEntry entry;
    entry.timestamp = now();
    entry.category = std::move(category);
    entry.level = ErrorLogLevel::error;
    entry.errorCode = std::move(details.errorCode);
    entry.message = std::move(message);
    entry.stackTrace = std::move(details.stackTrace);
    entry.platform = m_platform;
    entry.osVersion = m_osVersion;
    entry.appVersion = m_appVersion;
    entry.seUid = std::move(seUid);
    entry.isOnline = online;
    if (details.requestPayload)
        entry.requestPayload = error_log::boundPayload(std::move(*details.requestPayload));
    if (details.responsePayload)
        entry.responsePayload = error_log::boundPayload(std::move(*details.responsePayload));
    entry.metadata = std::move(details.metadata);
    entry.occurrences = 1;
    return entry;
}

// After dispose() an entry is written at once, before the start it is queued, and in between it
// passes the repeat check. Entries from the first two cases are not folded.
void ErrorLogService::record(ErrorLogEntry entry)
{
    if (m_disposed) {
        writeSingle(entry);
        return;
    }
    if (!m_initialized) {
        pushPending(std::move(entry));
        return;
    }
    // Stack trace, payloads and metadata are not part of the key. Errors that differ only there
    // count as repeats, and the details of the first one are kept.
    RepeatKey key{entry.category, entry.errorCode, entry.message};
    if (const auto it = m_repeats.find(key); it != m_repeats.end()) {
        RepeatRecord& repeat = it->second;
        // Measured from the first occurrence, not the latest, so a steady stream of the same error
        // still ends its window and gets a summary. An entry exactly one window later already
        // starts a new record.
        if (entry.timestamp.epochMicros() - repeat.firstSeen.epochMicros() < micros(error_log::kRepeatWindow)) {
            ++repeat.count;
            repeat.lastSeen = entry.timestamp;
            return;
        }
        // Moved out before the erase, which ends the life of the referenced record. The summary is
        // written ahead of the new entry, in the order of events.
        RepeatRecord old = std::move(repeat);
        m_repeats.erase(it);
        writeSummary(std::move(old));
    }
    // The count starts at 0 because this entry gets its own full line below.
    m_repeats.emplace(std::move(key), RepeatRecord{entry, entry.timestamp, entry.timestamp, 0});
    // Can close, change or open the file, so m_file is tested after it.
    rolloverCheck();
    if (!m_file || !m_writesEnabled) {
        pushPending(std::move(entry));
        return;
    }
    // Older entries go first, so the file stays close to time order.
    writePending();
    writeLineToOpenFile(entry);
}

// ---- start and timers ----

void ErrorLogService::runInitialization()
{
    try {
        ensurePrivateFolder(m_folder);
        cacheDeviceContext();
        // A failed open does not throw: openFile arms its own retry, and the start goes on with
        // entries queued.
        rolloverCheck();
        cleanUpOldFiles();
        startTimers();
        // Set after the steps that can throw. Until then retryWrites repeats the whole start
        // instead of just opening the file.
        m_initialized = true;
        info(error_log::kInitialized);
    } catch (const std::exception& e) {
        warn(error_log::kInitFailed + std::string(e.what()));
        disableWrites();
    }
}

void ErrorLogService::cacheDeviceContext()
{
    // The platform doubles as the mark that these values were read, so a repeated start skips
    // them.
    if (m_platform)
        return;
    try {
        m_platform = error_log::kPlatform;
        m_osVersion = error_log::osVersionText();
        m_appVersion = error_log::appVersionText(QCoreApplication::applicationVersion());
    } catch (const std::exception& e) {
        warn(error_log::kDeviceContextFailed + std::string(e.what()));
    }
}

void ErrorLogService::startTimers()
{
    armMidnightTimer();
    m_cleanupTimer = m_scheduler->start(
        error_log::kCleanupPeriod,
        timerWork("ErrorLogService.cleanUp", [](ErrorLogService& s) { s.cleanUpOldFiles(); }), true);
    // Passes true, so repeats whose window is still running stay in the table and go on counting.
    m_summaryTimer = m_scheduler->start(
        error_log::kSummaryPeriod,
        timerWork("ErrorLogService.summaries", [](ErrorLogService& s) { s.writeSummaries(true); }), true);
}

void ErrorLogService::armMidnightTimer()
{
    const DateTime moment = now();
    // The day is added to local time and the delay is taken from epoch times, so the timer still
    // aims at local midnight when the clocks change, 23 or 25 hours after the previous one.
    const DateTime next = DateTime::localFromMicros(moment.toLocal().localMidnightOfDate().frameMicros()
                                                    + kMicrosPerDay);
    // Rounded up to whole milliseconds below, so that rounding does not make the timer early:
    // 1,500 microseconds become 2 ms. The minimum is 1 ms.
    const std::int64_t delayMicros = next.epochMicros() - moment.epochMicros();
    // A timer that fires a little early finds the old day and is simply armed again.
    const std::chrono::milliseconds delay(std::max<std::int64_t>(1, (delayMicros + 999) / 1000));
    m_midnightTimer = m_scheduler->start(delay, timerWork("ErrorLogService.midnight", [](ErrorLogService& s) {
                                             s.rolloverCheck();
                                             s.armMidnightTimer();
                                         }));
}

// Holds the service weakly: the timers are its members, and a strong reference in their callbacks
// could keep it alive through itself. Once the service is gone, the callback does nothing.
Scheduler::Callback ErrorLogService::timerWork(const char* context, std::function<void(ErrorLogService&)> work)
{
    return [weak = weak_from_this(), context, work = std::move(work)] {
        if (const auto self = weak.lock())
            spawn(self->runTimerWork(work), category::kInternal, context);
    };
}

// Takes the work by value, because the coroutine may wait for its turn longer than the timer's
// callback lives.
Task<> ErrorLogService::runTimerWork(std::function<void(ErrorLogService&)> work)
{
    const auto keep = shared_from_this();
    co_await m_calls.enter();
    Leave leave{m_calls};
    // Checked after the wait, since dispose() may have had its turn in between.
    if (m_disposed)
        co_return;
    try {
        work(*this);
    } catch (const std::exception& e) {
        warn(error_log::kLogErrorFailed + std::string(e.what()));
    }
}

void ErrorLogService::retryWrites()
{
    // Cleared first: rolloverCheck opens no file while a retry is scheduled, and a new failure
    // must be able to arm the next one.
    m_retryScheduled = false;
    if (!m_initialized) {
        runInitialization();
        return;
    }
    // An open made since the timer was armed may already have restored writing.
    if (m_file && m_writesEnabled)
        return;
    closeFile();
    openFile(today());
}

// Leaves the file open but unused: with the flag off, entries go to the pending queue until an
// open succeeds.
void ErrorLogService::disableWrites()
{
    m_writesEnabled = false;
    scheduleRetry();
}

void ErrorLogService::scheduleRetry()
{
    if (m_retryScheduled || m_disposed)
        return;
    m_retryScheduled = true;
    const std::chrono::milliseconds delay = m_retryDelay;
    // Doubles the wait after each scheduled attempt, up to the maximum: d, 2d, 4d and so on.
    // cancelRetry does not reset it; a successful write to the open file does.
    m_retryDelay = std::min(m_retryDelay * 2, error_log::kMaxRetryDelay);
    m_retryTimer = m_scheduler->start(delay,
                                      timerWork("ErrorLogService.retry", [](ErrorLogService& s) { s.retryWrites(); }));
}

void ErrorLogService::cancelRetry()
{
    m_retryTimer.cancel();
    m_retryScheduled = false;
}

// ---- files ----

void ErrorLogService::rolloverCheck()
{
    const DateTime day = today();
    // Moves forward only. When the clock is set back to an earlier day, the open file stays in
    // use.
    if (m_file && *m_fileDate < day) {
        // The old day's summaries still go into the old day's file.
        writeSummaries(false);
        closeFile();
        openFile(day);
        return;
    }
    if (!m_file) {
        // After a failed open the retry timer opens the file; no attempt per entry.
        if (!m_retryScheduled)
            openFile(day);
        return;
    }
    const QFileInfo info(m_filePath);
    // The limit is tested before a write, so a file can exceed it by its last entries. Opening
    // again lets chooseFile pick the next index. A vanished file is left to stillOnDisk.
    if (info.exists() && info.size() >= error_log::kMaxFileBytes) {
        closeFile();
        openFile(day);
    }
}

QString ErrorLogService::chooseFile(const DateTime& date) const
{
    const std::string wanted = dateText(date);
    std::optional<LogFile> lastOfDate;
    // The list is sorted by index, so the last match is the day's highest number.
    for (LogFile& file : listLogFiles(m_folder))
        if (file.date == wanted)
            lastOfDate = std::move(file);
    if (!lastOfDate)
        return QDir(m_folder).filePath(error_log::fileNameFor(date, 0));
    if (QFileInfo(lastOfDate->path).size() < error_log::kMaxFileBytes)
        return lastOfDate->path;
    // Counts on from the highest index and fills no gaps: with files 0 and 2 present and 2 full,
    // the next is 3.
    return QDir(m_folder).filePath(error_log::fileNameFor(date, lastOfDate->index + 1));
}

// Callers close the old file first. The members are set after both the open and the change of
// rights succeeded, so a failure leaves no half-opened file behind.
bool ErrorLogService::openFile(const DateTime& date)
{
    try {
        ensurePrivateFolder(m_folder);
        const QString path = chooseFile(date);
        auto file = std::make_unique<QFile>(path);
        openPrivateForAppend(*file);
        m_file = std::move(file);
        m_filePath = path;
        m_fileDate = date;
    } catch (const std::exception& e) {
        warn(error_log::kOpenFailed + std::string(e.what()));
        disableWrites();
        return false;
    }
    // Has to come before writePending, which would otherwise put the entries straight back into
    // the queue.
    m_writesEnabled = true;
    cancelRetry();
    writePending();
    return true;
}

// Clears file, path and date together; rolloverCheck and writeLineToOpenFile read the date without
// a test whenever a file is open. A failed flush is only reported.
void ErrorLogService::closeFile()
{
    if (!m_file)
        return;
    if (!m_file->flush())
        warn(error_log::kCloseFailed + m_file->errorString().toStdString());
    m_file->close();
    m_file.reset();
    m_filePath.clear();
    m_fileDate.reset();
}

// Opens the date's file just for this line and leaves the service's open file alone. Errors go up
// to writeSingle, which has a fallback.
void ErrorLogService::appendToDateFile(const DateTime& date, const std::string& line) const
{
    ensurePrivateFolder(m_folder);
    QFile file(chooseFile(date));
    openPrivateForAppend(file);
    appendLine(file, line);
}

void ErrorLogService::writeLineToOpenFile(const ErrorLogEntry& entry)
{
    if (!m_file || !m_writesEnabled) {
        pushPending(entry);
        return;
    }
    if (!stillOnDisk(*m_file, m_filePath)) {
        // Lines written to a deleted file would be lost: open the date's file again.
        warn(error_log::kFileGone + m_filePath.toStdString());
        // Copied because closeFile() clears it.
        const DateTime date = *m_fileDate;
        closeFile();
        if (!openFile(date)) {
            pushPending(entry);
            return;
        }
    }
    try {
        appendLine(*m_file, lineOf(entry));
    } catch (const std::exception& e) {
        warn(error_log::kWriteFailed + std::string(e.what()));
        // The entry that failed is queued and not lost; the retry opens a file again and writes it
        // then.
        disableWrites();
        pushPending(entry);
        return;
    }
    // Reset after a real write and not after an open, so a disk that lets files open but refuses
    // data is still tried at growing intervals.
    m_retryDelay = error_log::kFirstRetryDelay;
}

// Tries the file of the entry's own day first. If that fails, the open file of another day takes
// it, since the entry carries its own time, and failing that the queue keeps it.
void ErrorLogService::writeSingle(const ErrorLogEntry& entry)
{
    const DateTime date = entry.localDate();
    if (m_file && m_fileDate == date) {
        writeLineToOpenFile(entry);
        return;
    }
    try {
        appendToDateFile(date, lineOf(entry));
        return;
    } catch (const std::exception& e) {
        warn(error_log::kDateWriteFailedStart + dateText(date) + error_log::kDateWriteFailedEnd + e.what());
    }
    if (m_file && m_writesEnabled)
        writeLineToOpenFile(entry);
    else
        pushPending(entry);
}

void ErrorLogService::writePending()
{
    if (m_pending.empty())
        return;
    // Taken out first: an entry that fails again goes back into a fresh queue.
    const std::deque<ErrorLogEntry> batch = std::exchange(m_pending, {});
    for (const ErrorLogEntry& entry : batch)
        writeSingle(entry);
}

// Bounded, so a long failure cannot fill the memory. Above the limit the oldest entry is dropped
// and the newest kept.
void ErrorLogService::pushPending(ErrorLogEntry entry)
{
    m_pending.push_back(std::move(entry));
    while (m_pending.size() > error_log::kMaxPendingEntries)
        m_pending.pop_front();
}

void ErrorLogService::writeSummary(RepeatRecord record)
{
    // Without repeats there is nothing to add: the first occurrence was logged when it came.
    if (record.count == 0)
        return;
    // Stamped with the last repeat, so the summary goes to the day on which the error was last
    // seen.
    writeSingle(record.entry.copyWith(error_log::summaryMessage(record.entry.message, record.count), record.count,
                                      record.lastSeen));
}

void ErrorLogService::writeSummaries(bool onlyDue)
{
    const std::int64_t nowMicros = now().epochMicros();
    std::vector<RepeatRecord> taken;
    for (auto it = m_repeats.begin(); it != m_repeats.end();) {
        // With onlyDue a record is taken once its window has fully passed, the same boundary at
        // which record() stops counting.
        if (!onlyDue || nowMicros - it->second.firstSeen.epochMicros() >= micros(error_log::kRepeatWindow)) {
            taken.push_back(std::move(it->second));
            it = m_repeats.erase(it);
        } else {
            ++it;
        }
    }
    // The table is not ordered by time, so the summaries are sorted by their last repeat before
    // they are written.
    std::stable_sort(taken.begin(), taken.end(), [](const RepeatRecord& a, const RepeatRecord& b) {
        return a.lastSeen.epochMicros() < b.lastSeen.epochMicros();
    });
    for (RepeatRecord& record : taken)
        writeSummary(std::move(record));
}

void ErrorLogService::cleanUpOldFiles()
{
    try {
        const std::int64_t cutoff = now().epochMicros() - micros(error_log::kMaxFileAge);
        for (const LogFile& file : listLogFiles(m_folder)) {
            const auto date = DateTime::parse(file.date);
            // Age is counted from the date in the name, not from the file's modification time. A
            // name whose date does not parse is kept, and so is the open file.
            if (!date || date->epochMicros() >= cutoff || (m_file && file.path == m_filePath))
                continue;
            // A file that cannot be deleted is left for the next round.
            if (QFile::remove(file.path))
                info(error_log::kDeletedOldFile + file.path.toStdString());
        }
    } catch (const std::exception& e) {
        warn(error_log::kCleanupFailed + std::string(e.what()));
    }
}

// Does nothing when there is no lookup or it yields no log, so callers need not check whether
// logging is set up.
Task<> logAuditFailure(const ErrorLogLookup& lookup, std::string cause, std::string invoiceNumber,
                       std::string requestId)
{
    if (!lookup)
        co_return;
    auto looking = lookup();
    const std::shared_ptr<ErrorLogService> log = co_await looking;
    if (!log)
        co_return;
    // The numbers go into the metadata and not into the message. The repeat key ignores metadata,
    // so failures with the same cause fold into one record, which keeps the numbers of the first.
    Json metadata = Json::object();
    metadata[audit_log_text::kInvoiceNumberKey] = invoiceNumber;
    metadata[audit_log_text::kRequestIdKey] = requestId;
    auto logging = log->logError(category::kAudit, audit_log_text::kAuditFailed + cause,
                                 ErrorLogDetails().withMetadata(metadata));
    co_await logging;
}

} // namespace orvane
