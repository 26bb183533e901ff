#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "async/Stream.h"
#include "base/DateTime.h"
#include "services/net/ConnectivityService.h"
#include "taxcore/AuditSubmitter.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace orvane {

class AppStateManager;
class EnvService;
class ErrorLogService;
class SecureElementService;
class TaxCoreApi;

namespace outbox_sync_text {
inline constexpr const char* kLastSyncTimeKey = "lastSyncTime";
inline constexpr const char* kLastSyncAttemptTimeKey = "lastSyncAttemptTime";

inline constexpr const char* kStarting = "Starting outbox sync - found ";
inline constexpr const char* kStartingEnd = " audit package(s)";
inline constexpr const char* kCompleted = "Outbox sync completed - Success: ";
inline constexpr const char* kCompletedFailed = ", Failed: ";
inline constexpr const char* kCompletedTotal = ", Total: ";
inline constexpr const char* kProcessing = "Processing audit package: ";
inline constexpr const char* kAuditPackage = "Audit package ";
inline constexpr const char* kNoLongerInOutbox = " no longer in outbox, skipping";
inline constexpr const char* kInFlightSkipping = " is being submitted already, skipping";
inline constexpr const char* kSubmitting = "Submitting audit package to TaxCore: ";
inline constexpr const char* kSynced = "Successfully synced audit package: ";
inline constexpr const char* kStorageError = "Invoice storage error for ";
inline constexpr const char* kStorageErrorEnd = " - will retry later";
inline constexpr const char* kFailedToSync = "Failed to sync audit package ";
inline constexpr const char* kFailedToSubmit = "Failed to submit audit package ";
inline constexpr const char* kFailedToMove = "Failed to move audit package ";
inline constexpr const char* kBadPackages = "Audit packages rejected by TaxCore and kept in bad: ";
inline constexpr const char* kPassFailed = "Outbox sync failed: ";
inline constexpr const char* kPassUnderWay = "Outbox sync already under way, not started again";
inline constexpr const char* kCycleUnderWay = "Online cycle still under way, not started again";
inline constexpr const char* kCycleFailed = "Online cycle failed: ";
inline constexpr const char* kFailedToPersist = "Failed to persist sync times: ";
inline constexpr const char* kLastSyncUpdated = "Last sync time updated: ";
inline constexpr const char* kAmountRefreshed = "Amount status refreshed: ";
inline constexpr const char* kAmountRefreshFailed = "Failed to refresh amount status: ";
inline constexpr const char* kTokenRenewed = "Token renewed successfully (expires: ";
inline constexpr const char* kTokenRenewalFailed = "Token renewal failed: ";
inline constexpr const char* kStoredTokenExpired = "Stored TaxCore token has expired, renewing it";
inline constexpr const char* kNoToken = "No valid TaxCore token; nothing sent to TaxCore";
inline constexpr const char* kStarted = "Outbox sync started";
inline constexpr const char* kStopped = "Outbox sync stopped";
inline constexpr const char* kAlreadyRunning = "Outbox sync already running; not started again";
inline constexpr const char* kNotRunning = "Outbox sync not running; nothing to stop";
inline constexpr const char* kLastSync = "Last sync time: ";
inline constexpr const char* kLastAttempt = ", last sync attempt: ";
inline constexpr const char* kInitialConnectivity = "Initial connectivity state: ";
inline constexpr const char* kTriggered = "Outbox sync triggered";
inline constexpr const char* kNetworkBack = "Network connection restored, syncing the outbox";
} // namespace outbox_sync_text

inline constexpr std::chrono::seconds kOutboxSyncPeriod{300};
inline constexpr std::chrono::seconds kOnlineCyclePeriod{60};

// Keeps the E-SDC in touch with TaxCore while a card with a verified PIN is in place: every
// 300 s a pass submits the outbox's packages and files them by TaxCore's answer; every 60 s
// the online cycle keeps the token valid, tells TaxCore the E-SDC is online (running the
// commands it sends) and refreshes the card's amount status. The network coming back
// starts a pass. A pass and a cycle each run one at a time: a tick or trigger that finds
// its job still running does not start it again. The packages go through the same
// AuditSubmitter as the step after each invoice, so a package is never in flight twice.
// Main event loop only; hold it in a shared_ptr (create).
class OutboxSyncService final : public std::enable_shared_from_this<OutboxSyncService> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<TaxCoreApi>()> taxCore;
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<ConnectivityService>()> connectivity;
        std::function<std::shared_ptr<AppStateManager>()> appState;
        // None when no error log is registered; never fails.
        std::function<Task<std::shared_ptr<ErrorLogService>>()> errorLog;
        // The audit cycle's check, run after a pass that delivered a package.
        std::function<Task<>()> auditCheck;
        std::shared_ptr<Scheduler> scheduler;
        // The packages in flight to TaxCore, shared across service restarts; none: its own.
        std::shared_ptr<std::set<std::string>> packagesInFlight;
    };

    // The service and its AuditSubmitter, whose answers mark the service synced.
    static std::shared_ptr<OutboxSyncService> create(Collaborators collaborators);
    OutboxSyncService(const OutboxSyncService&) = delete;
    OutboxSyncService& operator=(const OutboxSyncService&) = delete;

    // Loads the sync times, probes the internet, subscribes to connectivity changes,
    // starts a pass and a cycle and their timers; a second start only warns.
    Task<> start();
    // Cancels the timers and the subscription; what is under way runs to its end.
    void stop();
    // Stops, then closes both streams.
    void dispose();

    // One pass over the outbox; never fails. Works while stopped as well.
    Task<> syncOutbox();
    Task<> triggerSync();
    // Token, notify online, amount status; never fails.
    Task<> onlineCycle();

    void loadSyncTimes();
    void markSynced();
    // A stored v3 token that has not expired; false on any failure.
    Task<bool> hasValidToken();

    bool isRunning() const { return m_running; }
    bool isSyncing() const { return m_syncing; }
    bool isOnlineCycleRunning() const { return m_onlineCycleRunning; }
    const std::optional<DateTime>& lastSyncTime() const { return m_lastSyncTime; }
    const std::optional<DateTime>& lastSyncAttemptTime() const { return m_lastSyncAttemptTime; }
    ReplayValue<bool>& runningChanges() { return m_runningChanges; }
    ReplayValue<std::optional<DateTime>>& lastSyncChanges() { return m_lastSyncChanges; }
    // Shared with the step after each invoice.
    const std::shared_ptr<AuditSubmitter>& auditSubmitter() const { return m_submitter; }

private:
    explicit OutboxSyncService(Collaborators collaborators);

    struct PassCounts {
        int success = 0;
        int failed = 0;
    };

    Task<> runPass();
    Task<> syncPackage(const AuditPackage& package, PassCounts& counts);
    Task<> runOnlineCycle();
    // Configured client and an unexpired stored token, renewed when needed.
    Task<bool> ensureToken(TaxCoreApi& api);
    Task<bool> renewToken();
    Task<bool> isStoredTokenExpired();
    Task<> refreshAmountStatus();
    void persistSyncTimes();
    // Shows how many packages TaxCore rejected (kept in bad/) among the state's messages.
    void publishBadPackages();
    void onConnectivityChanged(const InterfaceKinds& kinds);
    DateTime now() const;

    Collaborators m_deps;
    std::shared_ptr<AuditSubmitter> m_submitter;
    std::optional<DateTime> m_lastSyncTime;
    std::optional<DateTime> m_lastSyncAttemptTime;
    TimerHandle m_syncTimer;
    TimerHandle m_onlineTimer;
    Subscription m_connectivity;
    bool m_syncing = false;
    bool m_onlineCycleRunning = false;
    bool m_running = false;
    bool m_starting = false;
    // Moves on at every stop, so a start still probing the network gives up.
    std::uint64_t m_startGeneration = 0;
    bool m_isOnline = false;
    ReplayValue<bool> m_runningChanges{false};
    ReplayValue<std::optional<DateTime>> m_lastSyncChanges{std::nullopt};
};

} // namespace orvane
