#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "services/time/SntpClient.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

class ErrorLogService;

// The state of the clock synchronisation.
enum class TimeSyncStatus { ntp, device, notSynced };

std::string_view timeSyncStatusName(TimeSyncStatus status);
// "TimeSyncStatus." + the name.
std::string toString(TimeSyncStatus status);

namespace time_text {
inline constexpr const char* kNotInitialized = "Time service not initialized";
inline constexpr const char* kNotSynced = "Unable to synchronize time with NTP server";
inline constexpr const char* kDeviceClock = "NTP servers unreachable — time taken from device clock";
inline constexpr const char* kSyncedStart = "Time synchronized (offset: ";
inline constexpr const char* kSyncedEnd = " seconds)";
inline constexpr const char* kOffStart = "Device time is off by ";
inline constexpr const char* kOffMiddle = " seconds. Maximum allowed offset is ";
inline constexpr const char* kOffEnd = " minutes";

inline constexpr const char* kSyncedWithStart = "Time synchronized successfully with ";
inline constexpr const char* kSyncedWithMiddle = ". Offset: ";
inline constexpr const char* kSyncedWithEnd = " seconds";
inline constexpr const char* kServerFailedStart = "NTP sync with ";
inline constexpr const char* kServerFailedMiddle = " failed: ";
inline constexpr const char* kPeriodicFailed = "Periodic time sync failed: ";
inline constexpr const char* kResyncFailed = "Failed to resync time: ";

inline constexpr const char* kErrorCategory = "TIME_SYNC_ERROR";
inline constexpr const char* kAllFailed = "Failed to synchronize time with all NTP servers, using device time: ";
inline constexpr const char* kAttemptedServersKey = "attemptedServers";
} // namespace time_text

namespace time_sync {
// Tried in this order after the configured server: four members of the public NTP pool
// and the public time services of two large network operators.
inline constexpr std::array<const char*, 6> kBuiltInServers = {
    "0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org", "3.pool.ntp.org", "time.google.com", "time.cloudflare.com",
};
inline constexpr std::chrono::seconds kServerTimeout{5};
inline constexpr std::chrono::seconds kSyncPeriod{3600};
inline constexpr std::chrono::seconds kTolerance{1800};
inline constexpr int kToleranceMinutes = 30;
inline constexpr std::chrono::seconds kResyncAge{7200};
} // namespace time_sync

// Measures the difference between the device clock and NTP time and judges whether the
// clock can be trusted for signing; it never sets the clock. Passes may overlap, the last
// one to end wins; a pass that ends after reset or dispose changes nothing. Hold it in a
// shared_ptr; main event loop only.
class TimeService final : public std::enable_shared_from_this<TimeService> {
public:
    // The environment's NTP server; may fail, or give none.
    using ConfiguredServerSource = std::function<std::optional<std::string>()>;
    // The error log when one is registered, once it has been created; may give none.
    using ErrorLogSource = std::function<Task<std::shared_ptr<ErrorLogService>>()>;

    TimeService(std::shared_ptr<NtpClient> ntp, std::shared_ptr<Scheduler> scheduler, const Clock& clock,
                ConfiguredServerSource configuredServer, ErrorLogSource errorLog);
    TimeService(const TimeService&) = delete;
    TimeService& operator=(const TimeService&) = delete;

    // None when there is none or it cannot be read.
    std::optional<std::string> configuredNtpServer() const;
    // The configured server (bare host name) first, then the built-in ones without it.
    std::vector<std::string> ntpServers() const;

    // One pass over the servers; an unreachable server never fails it.
    Task<> syncNow();
    // The first pass and the hourly timer, once per service life.
    Task<> ensureStarted();
    // (Re)arms the hourly pass.
    void startPeriodicSync();
    // Whether the clock may be used for signing: a pass first when none has run; a pass
    // in the background when the last is more than 2 hours old.
    Task<bool> isTimeValid();
    // The offset is known and at most 30 minutes either way.
    bool isWithinTolerance() const;
    std::string statusText() const;
    // Back to the creation state.
    void reset();
    // Stops the timer for good.
    void dispose();

    TimeSyncStatus status() const { return m_status; }
    // NTP time minus device time.
    std::optional<std::int64_t> offsetMicros() const { return m_offsetMicros; }
    // Device time of the last pass, successful or not.
    std::optional<DateTime> lastSyncTime() const { return m_lastSyncTime; }
    bool started() const { return m_started; }
    bool periodicSyncActive() const { return m_periodicTimer.active(); }

private:
    void recordAnswer(const std::string& server, const DateTime& ntpTime);
    void recordDeviceFallback();
    Task<std::shared_ptr<ErrorLogService>> errorLogService() const;
    Task<> logAllFailed(std::vector<std::string> servers, std::string lastError);
    // A background pass whose failure is only logged; a resync pass clears m_resyncRunning.
    static Task<> loggedPass(std::shared_ptr<TimeService> self, const char* failurePrefix, bool resync);

    std::shared_ptr<NtpClient> m_ntp;
    std::shared_ptr<Scheduler> m_scheduler;
    const Clock& m_clock;
    ConfiguredServerSource m_configuredServer;
    ErrorLogSource m_errorLog;

    TimeSyncStatus m_status = TimeSyncStatus::notSynced;
    std::optional<std::int64_t> m_offsetMicros;
    std::optional<DateTime> m_lastSyncTime;
    TimerHandle m_periodicTimer;
    bool m_started = false;
    bool m_disposed = false;
    // One background resynchronisation at a time, however many checks find the clock stale.
    bool m_resyncRunning = false;
    // Moved on by reset and dispose: a pass of an earlier generation writes nothing.
    std::uint64_t m_generation = 0;
};

} // namespace orvane
