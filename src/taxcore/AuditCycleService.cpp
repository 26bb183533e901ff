/*
 * Decides at regular intervals whether the card should start an audit, and sends the resulting
 * request to TaxCore. start() loads the stored schedule and sets the timer; each tick goes through
 * checkAndRun(), which admits one check at a time, to check(), which weighs the conditions, and
 * from there to runAuditCycle(). They share m_state, the last start, its invoice number and the
 * resubmission flag, which is written back to the configuration after each change.
 * requestArpResubmission() and recordExternalAuditStart() alter that state from outside and leave
 * the next check to act on it.
 */
#include "taxcore/AuditCycleService.h"

#include "base/Base64.h"
#include "base/Json.h"
#include "card/SecureElementService.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "taxcore/TaxCoreApi.h"
#include "taxcore/TaxCoreLog.h"

#include <utility>

namespace orvane {

namespace {

using namespace taxcore_log;
namespace text = audit_cycle_text;

// Negative when later lies before earlier, which the callers' "less than" tests then treat as not
// enough time passed.
std::chrono::microseconds between(const DateTime& earlier, const DateTime& later)
{
    return std::chrono::microseconds(later.epochMicros() - earlier.epochMicros());
}

} // namespace

// With a last start 700 s ago and an interval of 1200 s, a new invoice alone gives false, since
// only the 600 s gap has passed; a requested resubmission gives true.
bool shouldStartAuditCycle(bool resubmissionRequested, bool hasNewInvoice, const std::optional<DateTime>& lastStart,
                           const DateTime& now, std::chrono::seconds interval)
{
    if (lastStart && between(*lastStart, now) < kMinimumAuditGap)
        return false;
    if (resubmissionRequested)
        return true;
    if (!hasNewInvoice)
        return false;
    if (lastStart && between(*lastStart, now) < interval)
        return false;
    return true;
}

// With a limit of 1001, a sum of 500 keeps the long interval (1000 < 1001) and 501 selects the
// short one; halving the limit in integers would already switch at 500. A limit of zero always
// gives the long interval.
std::chrono::seconds auditIntervalFor(const AmountStatus& amount)
{
    // sum >= limit / 2, in whole units without rounding.
    return amount.limit > 0 && amount.sum * 2 >= amount.limit ? kShortAuditInterval : kLongAuditInterval;
}

AuditCycleService::AuditCycleService(Collaborators collaborators) : m_deps(std::move(collaborators))
{
    if (!m_deps.scheduler)
        m_deps.scheduler = Scheduler::system();
}

void AuditCycleService::start()
{
    if (m_running) {
        qCWarning(lcTaxCore).noquote() << line(text::kAlreadyRunning);
        return;
    }
    qCInfo(lcTaxCore).noquote() << line(text::kStarted);
    // Reads the configuration again even if the state was loaded before, so a restart after stop()
    // begins from what is stored.
    loadState();
    qCDebug(lcTaxCore).noquote() << line(
        std::string(text::kLastStart)
        + (m_state.lastAuditStartTime ? m_state.lastAuditStartTime->toIsoString() : std::string("none"))
        + text::kBoundary + m_state.lastAuditStartInvoiceNumber.value_or("none"));
    // The callback holds a weak pointer because the service owns the timer; a shared one could
    // keep the service alive through its own timer.
    m_timer = m_deps.scheduler->start(
        kAuditCheckPeriod,
        [weak = weak_from_this()] {
        if (auto service = weak.lock())
            spawn(service->checkAndRun(), category::kAudit, "AuditCycleService.checkAndRun");
        },
        true);
    m_running = true;
    spawn(checkAndRun(), category::kAudit, "AuditCycleService.checkAndRun");
}

// Ends the ticks only. A check already in progress runs to its end, and checkAndRun() can still be
// called directly.
void AuditCycleService::stop()
{
    if (!m_running) {
        qCWarning(lcTaxCore).noquote() << line(text::kNotRunning);
        return;
    }
    qCInfo(lcTaxCore).noquote() << line(text::kStopped);
    m_timer.cancel();
    m_running = false;
}

void AuditCycleService::dispose()
{
    qCInfo(lcTaxCore).noquote() << line(text::kDisposing);
    if (m_running)
        stop();
}

// ---- state -------------------------------------------------------------------------------

void AuditCycleService::ensureStateLoaded()
{
    // The outside calls may come before start(). Without this load, persistState(), which writes
    // all three keys, would replace the stored values with defaults.
    if (!m_stateLoaded)
        loadState();
}

// A key that is missing or of another type leaves its field at the default. m_state is replaced as
// the last step, so an exception while reading leaves the previous state whole.
void AuditCycleService::loadState()
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    const Json config = env ? env->readConfigData() : Json::object();
    State state;
    const auto time = config.find(text::kLastAuditStartTimeKey);
    if (time != config.end() && time->is_string())
        state.lastAuditStartTime = DateTime::parse(time->get<std::string>());
    const auto boundary = config.find(text::kLastAuditStartInvoiceNumberKey);
    if (boundary != config.end() && boundary->is_string())
        state.lastAuditStartInvoiceNumber = boundary->get<std::string>();
    const auto resubmission = config.find(text::kArpResubmissionRequestedKey);
    state.arpResubmissionRequested = resubmission != config.end() && resubmission->is_boolean()
        && resubmission->get<bool>();
    m_state = std::move(state);
    m_stateLoaded = true;
}

// Absent values are written as null, which loadState() reads back as none because it accepts only
// strings there. A failed write is logged and the state in memory stays in force, so an audit in
// progress still goes on to send its request.
void AuditCycleService::persistState()
{
    try {
        const auto env = m_deps.env ? m_deps.env() : nullptr;
        if (!env)
            return;
        Json changes = Json::object();
        changes[text::kLastAuditStartTimeKey] = m_state.lastAuditStartTime
            ? Json(m_state.lastAuditStartTime->toLocal().toIsoString())
            : Json(nullptr);
        changes[text::kLastAuditStartInvoiceNumberKey] = m_state.lastAuditStartInvoiceNumber
            ? Json(*m_state.lastAuditStartInvoiceNumber)
            : Json(nullptr);
        changes[text::kArpResubmissionRequestedKey] = m_state.arpResubmissionRequested;
        env->updateConfigData(std::move(changes));
    } catch (const std::exception& e) {
        qCWarning(lcTaxCore).noquote() << line(text::kFailedToPersist, e.what());
    }
}

// Starts no check itself. The flag lifts the need for a new invoice and the wait for the interval,
// but not the minimum gap: set 300 s after the last start, it takes effect once 600 s have passed.
void AuditCycleService::requestArpResubmission()
{
    ensureStateLoaded();
    m_state.arpResubmissionRequested = true;
    persistState();
    qCInfo(lcTaxCore).noquote() << line(text::kResubmissionRequested);
}

// The time moves forward in every case, which opens a new minimum gap; without a boundary the
// previous invoice number stays as the mark for what counts as new.
void AuditCycleService::recordExternalAuditStart(std::optional<std::string> boundary)
{
    ensureStateLoaded();
    m_state.lastAuditStartTime = m_deps.scheduler->clock().nowLocal();
    if (boundary)
        m_state.lastAuditStartInvoiceNumber = std::move(boundary);
    persistState();
    qCInfo(lcTaxCore).noquote() << line(std::string(text::kExternalStart)
                                        + m_state.lastAuditStartInvoiceNumber.value_or("null") + ")");
}

void AuditCycleService::publishAmount(const AmountStatus& amount) const
{
    if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
        state->publishAmountStatus(amount);
}

// ---- the check ---------------------------------------------------------------------------

Task<> AuditCycleService::checkAndRun()
{
    auto self = shared_from_this();
    // A plain flag is enough on one event loop, as nothing suspends between this test and setting
    // it.
    if (m_busy)
        co_return;
    m_busy = true;
    std::exception_ptr failure;
    try {
        auto checking = check();
        co_await checking;
    } catch (...) {
        // Whatever a check throws, the next one must run: the flag never stays set.
        failure = std::current_exception();
    }
    m_busy = false;
    if (failure)
        qCCritical(lcTaxCore).noquote() << line(text::kCheckFailed, errorText(failure));
}

Task<> AuditCycleService::check()
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env || !env->isEnvironmentComplete())
        co_return;
    const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
    if (!api || !api->isConfigured())
        co_return;
    const auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;
    if (!secureElement || !secureElement->secureElement())
        co_return;
    // Taken once, before the card is read: the same moment serves the comparisons below and is
    // stored as the start time of an audit.
    const DateTime now = m_deps.scheduler->clock().nowLocal();
    if (const auto local = env->localAudit().read()) {
        // A record without a start time counts as under way however old it is. One started 29 days
        // ago ends the check; at 30 days or more it is deleted and this same check continues.
        if (!local->startedAt || between(*local->startedAt, now) < kLocalAuditExpiry) {
            qCDebug(lcTaxCore).noquote() << line(text::kLocalAuditUnderWay);
            co_return;
        }
        qCWarning(lcTaxCore).noquote() << line(text::kLocalAuditAbandoned + local->boundary);
        env->deleteAuditBoundary();
    }
    ensureStateLoaded();
    // shouldStartAuditCycle() applies this gap too; testing it here spares the card two reads on
    // each tick that falls within 600 s of a start.
    if (m_state.lastAuditStartTime && between(*m_state.lastAuditStartTime, now) < kMinimumAuditGap)
        co_return;
    auto reading = secureElement->getLastInvoiceNumber(env->uid());
    const std::optional<std::string> lastInvoice = co_await reading;
    // Any difference from the stored number counts as new, as does the first number read when none
    // is stored. A card that reports no invoice has nothing new.
    const bool hasNewInvoice = lastInvoice && lastInvoice != m_state.lastAuditStartInvoiceNumber;
    if (!m_state.arpResubmissionRequested && !hasNewInvoice)
        co_return;
    auto amountReading = secureElement->getAmountStatus();
    const AmountStatus amount = co_await amountReading;
    // Published before the decision, so listeners get the fresh amount even when no audit follows.
    publishAmount(amount);
    // m_state is read again because it may have changed during the card reads. An external start
    // recorded meanwhile lies after now, so the gap comes out negative and this audit is held
    // back.
    if (!shouldStartAuditCycle(m_state.arpResubmissionRequested, hasNewInvoice, m_state.lastAuditStartTime, now,
                               auditIntervalFor(amount)))
        co_return;
    auto running = runAuditCycle(amount, lastInvoice, now);
    co_await running;
}

Task<> AuditCycleService::runAuditCycle(AmountStatus amount, std::optional<std::string> lastInvoice, DateTime now)
{
    qCInfo(lcTaxCore).noquote() << line(text::kStartingCycle + amount.format() + ")");
    const auto secureElement = m_deps.secureElement();
    auto starting = secureElement->startAudit();
    // If the card fails here, the state is still untouched and the next check can try again
    // without waiting for the gap.
    const Bytes arp = co_await starting;
    // The card has started its audit: this start counts whatever happens to the request.
    m_state.lastAuditStartTime = now;
    if (lastInvoice)
        m_state.lastAuditStartInvoiceNumber = lastInvoice;
    // Saved before the request goes out, so that a program ending during the sending still finds
    // this start on its next run.
    persistState();
    ProofOfAuditRequest request;
    request.auditRequestPayload = base64Encode(arp);
    request.limit = static_cast<std::int64_t>(amount.limit);
    request.sum = static_cast<std::int64_t>(amount.sum);
    std::string failure;
    // Saving the request is inside the try as well: if it fails, nothing is sent and the audit
    // counts as not delivered.
    try {
        const auto env = m_deps.env();
        env->saveProofOfAuditRequest(request.toJson());
        const auto api = m_deps.taxCore();
        auto sending = api->processProofOfAudit(request);
        co_await sending;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // A failure leaves the flag set, so once the 600 s gap is over a check has the card start
    // another audit and sends that new request, even without a new invoice. Success clears it.
    m_state.arpResubmissionRequested = !failure.empty();
    persistState();
    if (failure.empty())
        qCInfo(lcTaxCore).noquote() << line(text::kDelivered);
    else
        qCCritical(lcTaxCore).noquote() << line(text::kDeliveryFailed, failure);
}

} // namespace orvane
