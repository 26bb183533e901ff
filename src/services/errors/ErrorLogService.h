#pragma once

#include "orvane/BuildSettings.h"

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "base/Json.h"
#include "services/errors/ErrorLogEntry.h"

#include <QFile>
#include <QString>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace orvane {

class ConnectivityService;
class ErrorLogExportReader;

// A range of days: every local calendar date from start's to end's, both included.
struct DateRange {
    DateTime start;
    DateTime end;
};

// What a reporter may add to a logged failure besides its category and message:
// ErrorLogDetails().withErrorCode("1300").withRequestPayload(body).
// Deliberately not an aggregate: GCC 12 destroys a braced aggregate temporary inside a
// co_await expression twice, so `co_await logError(c, m, {.errorCode = ...})` must not compile.
struct ErrorLogDetails {
    ErrorLogDetails() = default;

    ErrorLogDetails withErrorCode(std::string code) &&
    {
        errorCode = std::move(code);
        return std::move(*this);
    }
    ErrorLogDetails withStackTrace(std::string trace) &&
    {
        stackTrace = std::move(trace);
        return std::move(*this);
    }
    ErrorLogDetails withMetadata(Json object) &&
    {
        metadata = std::move(object);
        return std::move(*this);
    }
    ErrorLogDetails withRequestPayload(std::string payload) &&
    {
        requestPayload = std::move(payload);
        return std::move(*this);
    }
    ErrorLogDetails withResponsePayload(std::string payload) &&
    {
        responsePayload = std::move(payload);
        return std::move(*this);
    }

    std::optional<std::string> errorCode;
    std::optional<std::string> stackTrace;
    // A JSON object.
    std::optional<Json> metadata;
    std::optional<std::string> requestPayload;
    std::optional<std::string> responsePayload;
};

namespace error_log {

inline constexpr const char* kFolder = "logs/errors";
inline constexpr const char* kFilePrefix = "esdc_errors_";
inline constexpr const char* kFileSuffix = ".jsonl";
// Group 1 is the file's date, group 2 its index (none = 0).
inline constexpr const char* kFileNamePattern = R"(^esdc_errors_(\d{4}-\d{2}-\d{2})(?:_(\d+))?\.jsonl$)";

inline constexpr const char* kPlatform = "linux";
inline constexpr const char* kOsVersionPrefix = "Linux ";
// The program's build identifier, as the installed-build record knows it.
inline constexpr const char* kProgramBuildId = build::kBuildId;

inline constexpr std::int64_t kMaxFileBytes = 10 * 1024 * 1024;
inline constexpr std::size_t kMaxPayloadBytes = 10240;
inline constexpr std::size_t kTruncatedPayloadBytes = 10220;
inline constexpr const char* kTruncatedMark = "... [TRUNCATED]";
inline constexpr std::size_t kMaxPendingEntries = 100;

inline constexpr std::chrono::seconds kRepeatWindow{900};
inline constexpr int kRepeatWindowMinutes = 15;
inline constexpr std::chrono::seconds kSummaryPeriod{60};
inline constexpr std::chrono::hours kCleanupPeriod{24};
inline constexpr std::chrono::hours kMaxFileAge{365 * 24};
// Back-off of the attempts to get the log writable again after a failure.
inline constexpr std::chrono::milliseconds kFirstRetryDelay{1000};
inline constexpr std::chrono::milliseconds kMaxRetryDelay{5 * 60 * 1000};

inline constexpr const char* kRepeatedStart = " (repeated ";
inline constexpr const char* kRepeatedMiddle = " more times within ";
inline constexpr const char* kRepeatedEnd = " minutes)";

// Developer-log lines.
inline constexpr const char* kInitialized = "ErrorLogService initialized";
inline constexpr const char* kInitFailed = "Failed to initialize ErrorLogService: ";
inline constexpr const char* kDeviceContextFailed = "Failed to cache device context: ";
inline constexpr const char* kLogErrorFailed = "ErrorLogService.logError failed: ";
inline constexpr const char* kWriteFailed = "Failed to write log entry to disk: ";
inline constexpr const char* kDateWriteFailedStart = "Failed to write log entry to ";
inline constexpr const char* kDateWriteFailedEnd = " file: ";
inline constexpr const char* kOpenFailed = "Failed to open new log file: ";
inline constexpr const char* kCloseFailed = "Error closing log file: ";
inline constexpr const char* kFileGone = "Log file no longer exists, opening it again: ";
inline constexpr const char* kDeletedOldFile = "Deleted old log file: ";
inline constexpr const char* kCleanupFailed = "Error cleaning up old logs: ";

// A payload over kMaxPayloadBytes of UTF-8: its first kTruncatedPayloadBytes decoded
// again (a character cut in two becomes U+FFFD) and kTruncatedMark; others unchanged.
std::string boundPayload(std::string payload);
// "esdc_errors_" + yyyy-MM-dd + ("_" + index when index > 0) + ".jsonl".
QString fileNameFor(const DateTime& localDate, std::int64_t index);
// The summary message of a record repeated count more times.
std::string summaryMessage(const std::string& message, std::int64_t count);
// "Linux " + kernel version, and the distribution's name in brackets when known.
std::string osVersionText();
// The application's version text (expected as version + "+" + build number) and the
// program's build identifier in brackets; the identifier alone without a version text.
std::string appVersionText(const QString& applicationVersion);

} // namespace error_log

// The error log for support: one JSON line per reported failure in daily files under
// "<documents>/logs/errors", repeats within 15 minutes folded into a summary line,
// payloads bounded, a new file at local midnight and after 10 MiB, files older than
// 365 days deleted. Nothing but getEntries fails its caller. After a failed start or a
// failed write, entries wait in a bounded queue and the log tries again with a growing
// delay. Calls are served one at a time, in the order they were made, so one file is
// open at a time. Hold it in a shared_ptr; main event loop only.
class ErrorLogService final : public std::enable_shared_from_this<ErrorLogService> {
public:
    // The uid of the configured card, none without one.
    using CardUidSource = std::function<std::optional<std::string>()>;
    // The installation's MRC for the export's file name; none when no MRC service is
    // there. May fail.
    using MrcSource = std::function<Task<std::optional<std::string>>()>;

    ErrorLogService(QString documentsFolder, std::shared_ptr<ConnectivityService> connectivity,
                    std::shared_ptr<Scheduler> scheduler, CardUidSource cardUid);
    ~ErrorLogService();
    ErrorLogService(const ErrorLogService&) = delete;
    ErrorLogService& operator=(const ErrorLogService&) = delete;

    // A new service, handed out once its initialisation has run (also when it failed).
    static Task<std::shared_ptr<ErrorLogService>> createInitialized(QString documentsFolder,
                                                                    std::shared_ptr<ConnectivityService> connectivity,
                                                                    std::shared_ptr<Scheduler> scheduler,
                                                                    CardUidSource cardUid);

    // Creates the folder, caches the device context, opens today's file, deletes old
    // files and starts the timers. Never fails; returns at once once it has succeeded.
    Task<> initialize();
    // Completes when the entry is written, queued or folded; never fails.
    Task<> logError(std::string category, std::string message, ErrorLogDetails details = {});
    // The entries of the range's days from the files and the queue, sorted by time.
    // Fails when a log file cannot be read.
    Task<std::vector<ErrorLogEntry>> getEntries(DateRange range);
    // Whether getEntries of the range would give any: the queue, then the files line by
    // line on a worker, stopping at the first entry found. Fails when a log file it gets to
    // cannot be read.
    Task<bool> hasEntries(DateRange range);
    // Writes the range's entries as one ZIP into the folder (its text and JSON members,
    // named after the MRC and today's date, replacing an archive of that name) and returns
    // its path. The entries are read and written one at a time on a worker. Fails with
    // "No logs found in selected date range", or when a file cannot be read or the ZIP
    // cannot be written; an MRC that cannot be had is "unknown".
    Task<QString> exportLogs(DateRange range, QString folder);
    void setMrcSource(MrcSource source) { m_mrcSource = std::move(source); }
    // Stops the timers, writes the queued entries and every repeat summary, closes the file.
    Task<> dispose();

    QString folder() const { return m_folder; }
    bool isInitialized() const { return m_initialized; }
    bool writesEnabled() const { return m_writesEnabled; }
    std::optional<QString> currentFilePath() const;
    std::size_t pendingCount() const { return m_pending.size(); }

private:
    // Admits one call at a time, first come first served.
    class CallQueue {
    public:
        struct Turn {
            CallQueue* queue;
            bool await_ready() noexcept;
            void await_suspend(std::coroutine_handle<> waiter) { queue->m_waiters.push_back(waiter); }
            void await_resume() const noexcept {}
        };
        // co_await enter(), then hold a Leave until the call ends.
        Turn enter() { return Turn{this}; }
        void leave();

    private:
        bool m_busy = false;
        std::deque<std::coroutine_handle<>> m_waiters;
    };
    struct Leave {
        CallQueue& queue;
        ~Leave() { queue.leave(); }
    };

    using RepeatKey = std::tuple<std::string, std::optional<std::string>, std::string>;
    struct RepeatRecord {
        ErrorLogEntry entry;
        DateTime firstSeen;
        DateTime lastSeen;
        std::int64_t count = 0;
    };

    Task<std::optional<bool>> probeOnline();
    Task<std::string> exportMrc();
    // A reader over the range's days: their log files and the entries still queued.
    std::shared_ptr<ErrorLogExportReader> rangeReader(const DateRange& range) const;
    ErrorLogEntry buildEntry(std::string category, std::string message, ErrorLogDetails details,
                             std::optional<bool> online);
    void record(ErrorLogEntry entry);
    void runInitialization();
    void cacheDeviceContext();
    void startTimers();
    void armMidnightTimer();
    // A timer callback that starts the work as a call of its own; the timer does not wait.
    Scheduler::Callback timerWork(const char* context, std::function<void(ErrorLogService&)> work);
    Task<> runTimerWork(std::function<void(ErrorLogService&)> work);
    void retryWrites();

    DateTime now() const;
    DateTime today() const;
    void rolloverCheck();
    bool openFile(const DateTime& date);
    void closeFile();
    QString chooseFile(const DateTime& date) const;
    void appendToDateFile(const DateTime& date, const std::string& line) const;
    void writeLineToOpenFile(const ErrorLogEntry& entry);
    void writeSingle(const ErrorLogEntry& entry);
    void writePending();
    void pushPending(ErrorLogEntry entry);
    void writeSummary(RepeatRecord record);
    void writeSummaries(bool onlyDue);
    void cleanUpOldFiles();
    void disableWrites();
    void scheduleRetry();
    void cancelRetry();

    QString m_folder;
    std::shared_ptr<ConnectivityService> m_connectivity;
    std::shared_ptr<Scheduler> m_scheduler;
    CardUidSource m_cardUid;
    MrcSource m_mrcSource;

    std::optional<std::string> m_platform;
    std::optional<std::string> m_osVersion;
    std::optional<std::string> m_appVersion;

    std::deque<ErrorLogEntry> m_pending;
    std::map<RepeatKey, RepeatRecord> m_repeats;

    std::unique_ptr<QFile> m_file;
    QString m_filePath;
    std::optional<DateTime> m_fileDate;

    bool m_writesEnabled = true;
    bool m_initialized = false;
    bool m_disposed = false;
    bool m_retryScheduled = false;
    std::chrono::milliseconds m_retryDelay = error_log::kFirstRetryDelay;

    CallQueue m_calls;
    TimerHandle m_summaryTimer;
    TimerHandle m_cleanupTimer;
    TimerHandle m_midnightTimer;
    TimerHandle m_retryTimer;
};

namespace audit_log_text {
inline constexpr const char* kAuditFailed = "Failed to create or submit audit package: ";
inline constexpr const char* kInvoiceNumberKey = "invoiceNumber";
inline constexpr const char* kRequestIdKey = "requestId";
} // namespace audit_log_text

// Where a service finds the error log: none when it is not registered; never fails.
using ErrorLogLookup = std::function<Task<std::shared_ptr<ErrorLogService>>()>;

// The "AUDIT_ERROR" entry of an invoice whose audit package could not be stored or
// submitted: "Failed to create or submit audit package: " and the cause, with the invoice
// number and the request id. Nothing without a lookup or a log. The lookup must outlive
// the call.
Task<> logAuditFailure(const ErrorLogLookup& lookup, std::string cause, std::string invoiceNumber,
                       std::string requestId);

} // namespace orvane
