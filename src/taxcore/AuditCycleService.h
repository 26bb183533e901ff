#pragma once

#include "async/Async.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "secure_element/Records.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class AppStateManager;
class EnvService;
class SecureElementService;
class TaxCoreApi;

namespace audit_cycle_text {
inline constexpr const char* kLastAuditStartTimeKey = "lastAuditStartTime";
inline constexpr const char* kLastAuditStartInvoiceNumberKey = "lastAuditStartInvoiceNumber";
inline constexpr const char* kArpResubmissionRequestedKey = "arpResubmissionRequested";

inline constexpr const char* kStartingCycle = "Starting audit cycle (amount: ";
inline constexpr const char* kExternalStart = "External audit start recorded (boundary: ";
inline constexpr const char* kFailedToPersist = "Failed to persist audit cycle state: ";
inline constexpr const char* kCheckFailed = "Audit cycle check failed: ";
inline constexpr const char* kDeliveryFailed = "Audit request not delivered to TaxCore; it is sent again later: ";
inline constexpr const char* kDelivered = "Audit request delivered to TaxCore";
inline constexpr const char* kResubmissionRequested = "A new audit request will be sent at the next audit check";
inline constexpr const char* kLocalAuditUnderWay = "Local audit under way (boundary file present); no online audit";
inline constexpr const char* kLocalAuditAbandoned = "Local audit abandoned, its proof of audit never imported; "
                                                    "online audits resume. Boundary was ";
inline constexpr const char* kStarted = "Audit cycle started";
inline constexpr const char* kStopped = "Audit cycle stopped";
inline constexpr const char* kAlreadyRunning = "Audit cycle already running; not started again";
inline constexpr const char* kNotRunning = "Audit cycle not running; nothing to stop";
inline constexpr const char* kDisposing = "Audit cycle disposed";
inline constexpr const char* kLastStart = "Last audit start: ";
inline constexpr const char* kBoundary = ", boundary: ";
} // namespace audit_cycle_text

inline constexpr std::chrono::seconds kAuditCheckPeriod{60};
// No two audit starts closer than this.
inline constexpr std::chrono::seconds kMinimumAuditGap{600};
// Between audits once the card's sum has reached half its limit, and otherwise.
inline constexpr std::chrono::seconds kShortAuditInterval{600};
inline constexpr std::chrono::seconds kLongAuditInterval{1200};
// A local audit whose proof of audit has not been imported this long after its export is
// taken as abandoned: its record goes and the online audits resume.
inline constexpr std::chrono::days kLocalAuditExpiry{30};

// Whether a check starts an audit: never within the minimum gap of the last start; then
// always for a requested resubmission; otherwise only for a new invoice, once the interval
// has passed since the last start (at once when there was none).
bool shouldStartAuditCycle(bool resubmissionRequested, bool hasNewInvoice, const std::optional<DateTime>& lastStart,
                           const DateTime& now, std::chrono::seconds interval);
// The short interval when the limit is set and the sum has reached half of it.
std::chrono::seconds auditIntervalFor(const AmountStatus& amount);

// Starts audits online: every 60 s (and after a synchronisation pass that delivered a
// package) it checks whether an audit is due and, when it is, has the card start one and
// sends its audit request (ARP) to TaxCore, whose proof of audit comes back later as a
// command. Its schedule is kept in the card's ".config" map. A local audit (the card's
// boundary file) suspends it, for at most kLocalAuditExpiry. One check at a time. Main event loop only; hold it in a
// shared_ptr.
class AuditCycleService final : public std::enable_shared_from_this<AuditCycleService> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<TaxCoreApi>()> taxCore;
        std::function<std::shared_ptr<AppStateManager>()> appState;
        std::shared_ptr<Scheduler> scheduler;
    };
    struct State {
        std::optional<DateTime> lastAuditStartTime;
        std::optional<std::string> lastAuditStartInvoiceNumber;
        bool arpResubmissionRequested = false;
    };

    explicit AuditCycleService(Collaborators collaborators);
    AuditCycleService(const AuditCycleService&) = delete;
    AuditCycleService& operator=(const AuditCycleService&) = delete;

    // Loads the state, starts the timer and runs a check at once; a second start only warns.
    void start();
    void stop();
    void dispose();

    // One check, and the audit when it is due; never fails. A check asked for while one
    // runs returns at once.
    Task<> checkAndRun();
    // After a refused proof of audit: the next check sends a new audit request.
    void requestArpResubmission();
    // An audit started outside this service (the local export), with the card's last
    // invoice then, when known.
    void recordExternalAuditStart(std::optional<std::string> boundary);

    bool isRunning() const { return m_running; }
    bool isBusy() const { return m_busy; }
    const State& state() const { return m_state; }

private:
    Task<> check();
    Task<> runAuditCycle(AmountStatus amount, std::optional<std::string> lastInvoice, DateTime now);
    void ensureStateLoaded();
    void loadState();
    void persistState();
    void publishAmount(const AmountStatus& amount) const;

    Collaborators m_deps;
    TimerHandle m_timer;
    bool m_running = false;
    bool m_busy = false;
    bool m_stateLoaded = false;
    State m_state;
};

} // namespace orvane
