/*
 * Measures how far the device clock is from NTP time by asking servers one after another, and
 * turns that offset into a yes or no for isTimeValid and a sentence for statusText. syncNow is the
 * one pass that the first start, the hourly timer and the stale check all go through; it ends in
 * recordAnswer or, when no server answered, in recordDeviceFallback. These passes are coroutines
 * that share the status, offset and last-sync members, so each remembers m_generation before it
 * waits and leaves the state alone if reset or dispose has moved it on. Members must be used on
 * the main event loop, as there is no locking.
 */
#include "services/time/TimeService.h"

#include "base/Json.h"
#include "base/Text.h"
#include "services/errors/ErrorLogService.h"

#include <QDebug>

#include <algorithm>
#include <cstdlib>
#include <exception>

namespace orvane {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;

// Whole seconds, truncated toward zero with their sign.
std::int64_t wholeSeconds(std::int64_t micros)
{
    // -1,999,999 microseconds gives -1, and an offset under one second in either direction shows
    // as 0.
    return micros / kMicrosPerSecond;
}

void logInfo(const std::string& line)
{
    qInfo().noquote() << QString::fromStdString(line);
}

void logWarning(const std::string& line)
{
    qWarning().noquote() << QString::fromStdString(line);
}

// Reduces a configured address to the form of the built-in names, so that ntpServers can spot a
// duplicate by plain comparison. One scheme and one trailing slash are removed; a port or a path
// stays in the text.
std::string bareHost(std::string server)
{
    server = trimmed(server);
    for (const std::string_view scheme : {"http://", "https://"})
        if (server.starts_with(scheme)) {
            server.erase(0, scheme.size());
            break;
        }
    if (server.ends_with('/'))
        server.pop_back();
    return server;
}

} // namespace

std::string_view timeSyncStatusName(TimeSyncStatus status)
{
    switch (status) {
    case TimeSyncStatus::ntp:
        return "ntp";
    case TimeSyncStatus::device:
        return "device";
    case TimeSyncStatus::notSynced:
        return "notSynced";
    }
    // Reached only for a value outside the enumerators; it counts as not synced.
    return "notSynced";
}

std::string toString(TimeSyncStatus status)
{
    return "TimeSyncStatus." + std::string(timeSyncStatusName(status));
}

TimeService::TimeService(std::shared_ptr<NtpClient> ntp, std::shared_ptr<Scheduler> scheduler, const Clock& clock,
                         ConfiguredServerSource configuredServer, ErrorLogSource errorLog)
    : m_ntp(std::move(ntp))
    , m_scheduler(std::move(scheduler))
    , m_clock(clock)
    , m_configuredServer(std::move(configuredServer))
    , m_errorLog(std::move(errorLog))
{
}

std::optional<std::string> TimeService::configuredNtpServer() const
{
    // The source is foreign code that may throw. Catching here keeps a bad setting from ending a
    // pass before the built-in servers are tried.
    try {
        if (m_configuredServer)
            return m_configuredServer();
    } catch (...) {
        // No environment or an unreadable one: the built-in servers serve.
    }
    return std::nullopt;
}

std::vector<std::string> TimeService::ntpServers() const
{
    const std::string configured = bareHost(configuredNtpServer().value_or(std::string()));
    std::vector<std::string> servers;
    if (!configured.empty())
        servers.push_back(configured);
    // A configured name that is also built in moves to the front instead of being asked twice: the
    // list then has 6 entries, otherwise 7 with a configured server. It cannot be empty, so a pass
    // has at least one server to ask.
    for (const char* builtIn : time_sync::kBuiltInServers)
        if (configured != builtIn)
            servers.emplace_back(builtIn);
    return servers;
}

Task<> TimeService::syncNow()
{
    // Keeps the service alive while the coroutine is suspended, even if the last outside owner
    // lets go.
    const auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    const std::vector<std::string> servers = ntpServers();
    std::string lastError;
    for (const std::string& server : servers) {
        std::optional<DateTime> answer;
        try {
            auto query = m_ntp->queryTime(server, time_sync::kServerTimeout);
            answer = co_await query;
        } catch (...) {
            // Only the latest failure is kept for the error log; earlier ones appear just as
            // warnings. The answer stays empty, so the loop goes on to the next server.
            lastError = errorText(std::current_exception());
            logWarning(time_text::kServerFailedStart + server + time_text::kServerFailedMiddle + lastError);
        }
        // Checked after a failure as well as after an answer: a reset during the wait must also
        // stop the remaining queries and the device fallback.
        if (generation != m_generation)
            co_return;
        if (answer) {
            recordAnswer(server, *answer);
            co_return;
        }
    }
    // The fallback is recorded before the error log is awaited, so the state is settled while
    // logging is still under way.
    recordDeviceFallback();
    auto logging = logAllFailed(servers, lastError);
    co_await logging;
}

void TimeService::recordAnswer(const std::string& server, const DateTime& ntpTime)
{
    // One clock reading serves both the sync time and the offset. With NTP at 12:00:10 and the
    // device at 12:00:07 the offset is +3,000,000 microseconds: positive means the device is
    // behind.
    const DateTime now = m_clock.nowUtc();
    m_lastSyncTime = now;
    m_offsetMicros = ntpTime.epochMicros() - now.epochMicros();
    m_status = TimeSyncStatus::ntp;
    logInfo(time_text::kSyncedWithStart + server + time_text::kSyncedWithMiddle
            + std::to_string(wholeSeconds(*m_offsetMicros)) + time_text::kSyncedWithEnd);
}

void TimeService::recordDeviceFallback()
{
    m_lastSyncTime = m_clock.nowUtc();
    // An offset measured by an earlier pass is kept and goes on deciding isWithinTolerance.
    // Without one, 0 is taken, which is within tolerance.
    if (!m_offsetMicros)
        m_offsetMicros = 0;
    m_status = TimeSyncStatus::device;
}

// Gives null both when there is no source and when the source fails, so logAllFailed has a single
// case to skip.
Task<std::shared_ptr<ErrorLogService>> TimeService::errorLogService() const
{
    std::shared_ptr<ErrorLogService> log;
    try {
        if (m_errorLog) {
            auto finding = m_errorLog();
            log = co_await finding;
        }
    } catch (...) {
    }
    co_return log;
}

// The arguments are taken by value because they are used after the first suspension, when a
// caller's references might no longer hold.
Task<> TimeService::logAllFailed(std::vector<std::string> servers, std::string lastError)
{
    const auto self = shared_from_this();
    auto finding = errorLogService();
    const auto log = co_await finding;
    if (!log)
        co_return;
    Json metadata = Json::object();
    metadata[time_text::kAttemptedServersKey] = servers;
    ErrorLogDetails details = ErrorLogDetails().withMetadata(std::move(metadata));
    std::string category = time_text::kErrorCategory;
    std::string message = time_text::kAllFailed + lastError;
    auto logging = log->logError(std::move(category), std::move(message), std::move(details));
    co_await logging;
}

Task<> TimeService::ensureStarted()
{
    if (m_started)
        co_return;
    const auto self = shared_from_this();
    const std::uint64_t generation = m_generation;
    auto pass = syncNow();
    co_await pass;
    // A reset during the first pass leaves the service unstarted and without a timer, so a later
    // call begins afresh.
    if (generation != m_generation)
        co_return;
    startPeriodicSync();
    m_started = true;
}

void TimeService::startPeriodicSync()
{
    // Cancelling first means that arming again replaces the timer instead of adding a second one.
    m_periodicTimer.cancel();
    if (m_disposed)
        return;
    // The timer's callback holds a weak pointer; a shared one would let the service's own timer
    // keep it alive.
    const std::weak_ptr<TimeService> weak = weak_from_this();
    m_periodicTimer = m_scheduler->start(
        time_sync::kSyncPeriod,
        [weak] {
        if (auto self = weak.lock())
            spawn(loggedPass(self, time_text::kPeriodicFailed, false), "TIME_SYNC_ERROR", "TimeService.periodicSync");
        },
        true);
}

Task<> TimeService::loggedPass(std::shared_ptr<TimeService> self, const char* failurePrefix, bool resync)
{
    const std::uint64_t generation = self->m_generation;
    try {
        auto pass = self->syncNow();
        co_await pass;
    } catch (...) {
        logWarning(failurePrefix + errorText(std::current_exception()));
    }
    // After a reset the flag may already belong to a newer resync, so a pass of an older
    // generation must not clear it.
    if (resync && generation == self->m_generation)
        self->m_resyncRunning = false;
}

Task<bool> TimeService::isTimeValid()
{
    const auto self = shared_from_this();
    // A device fallback counts as a pass here, so unreachable servers are not waited for again on
    // each check. If a reset overtakes the pass, the status is still notSynced and the answer is
    // false.
    if (m_status == TimeSyncStatus::notSynced) {
        auto pass = syncNow();
        co_await pass;
    }
    // Taken before a background pass can change it: that pass serves later calls.
    const bool valid = m_status != TimeSyncStatus::notSynced && isWithinTolerance();
    const auto age = m_lastSyncTime ? m_clock.nowUtc().epochMicros() - m_lastSyncTime->epochMicros() : 0;
    // At exactly 7200 seconds no resync starts; one microsecond more starts it. The caller does
    // not wait for it.
    if (m_status != TimeSyncStatus::notSynced && m_lastSyncTime
        && age > std::chrono::microseconds(time_sync::kResyncAge).count() && !m_resyncRunning) {
        m_resyncRunning = true;
        spawn(loggedPass(self, time_text::kResyncFailed, true), "TIME_SYNC_ERROR", "TimeService.isTimeValid");
    }
    co_return valid;
}

bool TimeService::isWithinTolerance() const
{
    // The limit is inclusive: 1,800,000,000 microseconds passes and 1,800,000,001 does not, with
    // either sign.
    return m_offsetMicros && std::llabs(*m_offsetMicros) <= std::chrono::microseconds(time_sync::kTolerance).count();
}

std::string TimeService::statusText() const
{
    // Tested before the status, so a pass run by isTimeValid alone does not change this text until
    // ensureStarted has finished.
    if (!m_started)
        return time_text::kNotInitialized;
    switch (m_status) {
    case TimeSyncStatus::notSynced:
        return time_text::kNotSynced;
    case TimeSyncStatus::device:
        return time_text::kDeviceClock;
    case TimeSyncStatus::ntp:
        break;
    }
    const std::string seconds = std::to_string(wholeSeconds(m_offsetMicros.value_or(0)));
    if (isWithinTolerance())
        return time_text::kSyncedStart + seconds + time_text::kSyncedEnd;
    // The limit is printed from kToleranceMinutes but judged by kTolerance, so the two must be
    // changed together. An offset of 2,000 seconds gives "off by 2000 seconds" with a limit of 30
    // minutes.
    return time_text::kOffStart + seconds + time_text::kOffMiddle + std::to_string(time_sync::kToleranceMinutes)
        + time_text::kOffEnd;
}

void TimeService::reset()
{
    m_periodicTimer.cancel();
    m_started = false;
    m_status = TimeSyncStatus::notSynced;
    m_offsetMicros.reset();
    m_lastSyncTime.reset();
    m_resyncRunning = false;
    // Disowns passes still waiting for a server: they compare their remembered number with this
    // one and write nothing.
    ++m_generation;
}

void TimeService::dispose()
{
    // reset leaves this flag set, which is what keeps startPeriodicSync from arming the timer
    // again.
    m_disposed = true;
    reset();
}

} // namespace orvane
