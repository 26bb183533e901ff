/*
 * Sends the audit packages waiting in the outbox to TaxCore and regularly tells TaxCore that this
 * device is online. start() launches two independent periodic jobs, the outbox pass and the online
 * cycle, and each is kept to a single run at a time by its own flag. Both first go through
 * ensureToken(), which may configure the API from a stored token or fetch a new one. Answers from
 * TaxCore lead to markSynced(), which updates the time in memory, in the configuration and for
 * subscribers. Objects come from create(), since the submitter's callback needs a weak pointer to
 * the finished service, and dispose() ends their use.
 */
#include "taxcore/OutboxSyncService.h"

#include "base/Json.h"
#include "card/SecureElementService.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "taxcore/TaxCoreApi.h"
#include "taxcore/TaxCoreLog.h"

#include <functional>
#include <utility>

namespace orvane {

namespace {

using namespace taxcore_log;
namespace text = outbox_sync_text;

// Clears a running flag on every way out of a job.
struct ClearOnExit {
    // A reference, so the flag must outlive this guard; in runAlone() it is a service member, and
    // syncOutbox() and onlineCycle() hold the service through a local shared pointer until the job
    // ends.
    bool& flag;
    ~ClearOnExit() { flag = false; }
};

// One job of a kind at a time: a job found running is only logged; a failure ends it with
// a log line. `running` is a flag of the service the caller keeps alive.
Task<> runAlone(bool& running, const char* underWay, const char* failed, std::function<Task<>()> job)
{
    if (running) {
        qCInfo(lcTaxCore).noquote() << line(underWay);
        co_return;
    }
    // No suspension point lies between the test above and this assignment, so two coroutines on
    // the same event loop cannot both pass the test. The guard comes after the early return, so a
    // refused call leaves the running job's flag set.
    running = true;
    const ClearOnExit clear{running};
    std::string failure;
    try {
        co_await job();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        qCCritical(lcTaxCore).noquote() << line(failed, failure);
}

// An unknown time is written as JSON null. loadSyncTimes() accepts only strings, so a null read
// back leaves the time unset instead of failing to parse.
Json timeValue(const std::optional<DateTime>& time)
{
    return time ? Json(time->toLocal().toIsoString()) : Json(nullptr);
}

std::string timeText(const std::optional<DateTime>& time)
{
    return time ? time->toLocal().toIsoString() : std::string("none");
}

} // namespace

std::shared_ptr<OutboxSyncService> OutboxSyncService::create(Collaborators collaborators)
{
    // The service must be owned by a shared pointer before the submitter is built, because the
    // callback below takes a weak pointer from it.
    std::shared_ptr<OutboxSyncService> service(new OutboxSyncService(std::move(collaborators)));
    AuditSubmitter::Collaborators submitter;
    submitter.taxCore = service->m_deps.taxCore;
    submitter.env = service->m_deps.env;
    submitter.errorLog = service->m_deps.errorLog;
    submitter.inFlight = service->m_deps.packagesInFlight;
    // The service owns the submitter and the submitter owns this callback, so a shared pointer
    // here would form a cycle and neither would be freed. Once the service is gone, an answer is
    // simply not recorded.
    submitter.answered = [weak = std::weak_ptr<OutboxSyncService>(service)] {
        if (auto self = weak.lock()) {
            self->markSynced();
            self->publishBadPackages();
        }
    };
    service->m_submitter = std::make_shared<AuditSubmitter>(std::move(submitter));
    return service;
}

OutboxSyncService::OutboxSyncService(Collaborators collaborators) : m_deps(std::move(collaborators))
{
    // now() and the token expiry checks read the clock of this scheduler, so timers and time
    // comparisons share one source, and a scheduler passed in by the caller governs both.
    if (!m_deps.scheduler)
        m_deps.scheduler = Scheduler::system();
}

DateTime OutboxSyncService::now() const
{
    return m_deps.scheduler->clock().nowLocal();
}

// ---- start and stop ----------------------------------------------------------------------

Task<> OutboxSyncService::start()
{
    // Keeps the service alive across the probe below, even if the last outside owner lets go while
    // this coroutine is suspended.
    auto self = shared_from_this();
    if (m_running || m_starting) {
        qCWarning(lcTaxCore).noquote() << line(text::kAlreadyRunning);
        co_return;
    }
    m_starting = true;
    // Remembers which start this is, because stop() raises the counter when it interrupts one. For
    // example, a start holding 0 is stopped, making the counter 1, and a second start takes 1;
    // when the first resumes, 0 differs from 1 and it gives up, while the second goes on.
    const std::uint64_t generation = m_startGeneration;
    loadSyncTimes();
    qCDebug(lcTaxCore).noquote() << line(std::string(text::kLastSync) + timeText(m_lastSyncTime) + text::kLastAttempt
                                         + timeText(m_lastSyncAttemptTime));
    bool online = false;
    if (const auto connectivity = m_deps.connectivity ? m_deps.connectivity() : nullptr) {
        auto probing = connectivity->hasInternetAccess();
        online = co_await probing;
    }
    // Returns without touching m_starting: stop() has already cleared it, and by now it may be set
    // again on behalf of a newer start.
    if (generation != m_startGeneration) // stopped while probing
        co_return;
    m_starting = false;
    m_isOnline = online;
    qCDebug(lcTaxCore).noquote() << line(text::kInitialConnectivity, online ? "online" : "offline");
    if (const auto connectivity = m_deps.connectivity ? m_deps.connectivity() : nullptr) {
        // The subscription and both timers hold only weak pointers, so they do not keep the
        // service alive, and a late event finds nothing to call.
        m_connectivity = connectivity->connectivityChanges().subscribe(
            [weak = weak_from_this()](const InterfaceKinds& kinds) {
            if (auto service = weak.lock())
                service->onConnectivityChanged(kinds);
        });
    }
    const std::weak_ptr<OutboxSyncService> weak = weak_from_this();
    // Launched without being awaited, so start() can set up the timers and report itself running
    // while the first pass is still talking to TaxCore.
    spawn(syncOutbox(), category::kTaxCore, "OutboxSyncService.syncOutbox");
    m_syncTimer = m_deps.scheduler->start(
        kOutboxSyncPeriod,
        [weak] {
        if (auto service = weak.lock())
            spawn(service->syncOutbox(), category::kTaxCore, "OutboxSyncService.syncOutbox");
        },
        true);
    spawn(onlineCycle(), category::kTaxCore, "OutboxSyncService.onlineCycle");
    m_onlineTimer = m_deps.scheduler->start(
        kOnlineCyclePeriod,
        [weak] {
        if (auto service = weak.lock())
            spawn(service->onlineCycle(), category::kTaxCore, "OutboxSyncService.onlineCycle");
        },
        true);
    m_running = true;
    m_runningChanges.publish(true);
    qCInfo(lcTaxCore).noquote() << line(text::kStarted);
}

void OutboxSyncService::stop()
{
    // A start still waiting on its probe has no subscription or timers yet and has not published
    // true, so raising the generation is enough and no false is published.
    if (m_starting) {
        ++m_startGeneration;
        m_starting = false;
        qCInfo(lcTaxCore).noquote() << line(text::kStopped);
        return;
    }
    if (!m_running) {
        qCWarning(lcTaxCore).noquote() << line(text::kNotRunning);
        return;
    }
    // Ends only the triggers. A pass or cycle already under way is not interrupted and runs to its
    // own end.
    m_connectivity.cancel();
    m_syncTimer.cancel();
    m_onlineTimer.cancel();
    m_running = false;
    m_runningChanges.publish(false);
    qCInfo(lcTaxCore).noquote() << line(text::kStopped);
}

void OutboxSyncService::dispose()
{
    // Stopping comes before closing the channels, so that subscribers can still receive the final
    // false.
    if (m_running || m_starting)
        stop();
    m_runningChanges.close();
    m_lastSyncChanges.close();
}

// ---- sync times --------------------------------------------------------------------------

void OutboxSyncService::loadSyncTimes()
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env)
        return;
    const Json config = env->readConfigData();
    // A key that is missing, not a string or not parsable leaves the target as it was, so damaged
    // configuration costs only the remembered time and does not stop the start.
    const auto read = [&config](const char* key, std::optional<DateTime>& into) {
        const auto found = config.find(key);
        if (found == config.end() || !found->is_string())
            return;
        if (const auto parsed = DateTime::parse(found->get<std::string>()))
            into = parsed;
    };
    read(text::kLastSyncTimeKey, m_lastSyncTime);
    read(text::kLastSyncAttemptTimeKey, m_lastSyncAttemptTime);
}

void OutboxSyncService::persistSyncTimes()
{
    try {
        const auto env = m_deps.env ? m_deps.env() : nullptr;
        if (!env)
            return;
        Json changes = Json::object();
        changes[text::kLastSyncTimeKey] = timeValue(m_lastSyncTime);
        changes[text::kLastSyncAttemptTimeKey] = timeValue(m_lastSyncAttemptTime);
        // Both times are written together in one update. A failure is only logged, because losing
        // the stored times must not abort the sync that called this.
        env->updateConfigData(std::move(changes));
    } catch (const std::exception& e) {
        qCWarning(lcTaxCore).noquote() << line(text::kFailedToPersist, e.what());
    }
}

void OutboxSyncService::markSynced()
{
    // Memory is updated first, as persistSyncTimes() and the publication both read the member. The
    // attempt time is separate and moves in runPass() even when TaxCore is never reached.
    m_lastSyncTime = now();
    persistSyncTimes();
    m_lastSyncChanges.publish(m_lastSyncTime);
    qCDebug(lcTaxCore).noquote() << line(text::kLastSyncUpdated, timeText(m_lastSyncTime));
}

// ---- the outbox pass ---------------------------------------------------------------------

Task<> OutboxSyncService::triggerSync()
{
    qCInfo(lcTaxCore).noquote() << line(text::kTriggered);
    auto syncing = syncOutbox();
    co_await syncing;
}

Task<> OutboxSyncService::syncOutbox()
{
    // The timer, the returning network and triggerSync() all end up here, so m_syncing covers them
    // together: a request made during a pass is logged and dropped, not queued.
    auto self = shared_from_this();
    auto pass = [this] { return runPass(); };
    auto running = runAlone(m_syncing, text::kPassUnderWay, text::kPassFailed, pass);
    co_await running;
}

Task<> OutboxSyncService::runPass()
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    if (!env || !env->isEnvironmentComplete())
        co_return;
    // Trash is purged and the attempt time stored before the token check, so both happen even
    // while offline or with an empty outbox.
    env->purgeTrash();
    m_lastSyncAttemptTime = now();
    persistSyncTimes();
    const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
    if (!api)
        co_return;
    auto tokenCheck = ensureToken(*api);
    if (!co_await tokenCheck)
        co_return;
    const int waiting = env->countOutboxPackages();
    if (waiting == 0)
        co_return;
    qCInfo(lcTaxCore).noquote() << line(text::kStarting + std::to_string(waiting) + text::kStartingEnd);
    PassCounts counts;
    // Packages go one at a time, each awaited before the next. As each wait lets other work run, a
    // listed package may have left the outbox by its turn, which syncPackage() checks again.
    for (const AuditPackage& package : env->getOutboxPackages()) {
        auto syncing = syncPackage(package, counts);
        co_await syncing;
    }
    // The audit check follows only when at least one package was accepted; a pass of rejections or
    // skips does not ask for it.
    if (counts.success > 0 && m_deps.auditCheck) {
        auto checking = m_deps.auditCheck();
        co_await checking;
    }
    // The total is success plus failed, not the number waiting. With 5 waiting, 3 accepted, 1
    // rejected and 1 already in flight, the line reports 3, 1 and a total of 4.
    qCInfo(lcTaxCore).noquote() << line(text::kCompleted + std::to_string(counts.success) + text::kCompletedFailed
                                        + std::to_string(counts.failed) + text::kCompletedTotal
                                        + std::to_string(counts.success + counts.failed));
    if (const int bad = env->packages().countBad(); bad > 0)
        qCWarning(lcTaxCore).noquote() << line(text::kBadPackages, std::to_string(bad));
    publishBadPackages();
}

void OutboxSyncService::publishBadPackages()
{
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    const auto appState = m_deps.appState ? m_deps.appState() : nullptr;
    if (!env || !appState)
        return;
    const int bad = env->packages().countBad();
    // Merged like every other change: what is queued for the state meanwhile stays.
    StateChanges changes;
    // With no bad packages the change carries no text; with 2 it carries the prefix followed by 2.
    // It is sent in both cases, so the state also learns when the count has dropped to zero.
    changes.message = MessageChange{text::kBadPackages,
                                    bad > 0 ? std::optional(text::kBadPackages + std::to_string(bad)) : std::nullopt};
    appState->updateState(changes);
}

Task<> OutboxSyncService::syncPackage(const AuditPackage& package, PassCounts& counts)
{
    const std::string number = package.invoiceNumber;
    const auto env = m_deps.env ? m_deps.env() : nullptr;
    qCDebug(lcTaxCore).noquote() << line(text::kProcessing, number);
    std::optional<AuditPackageResponse> response;
    std::string failure;
    try {
        // The step after its invoice, or another pass, may have filed it meanwhile.
        if (!env || !env->hasOutboxPackage(number)) {
            qCInfo(lcTaxCore).noquote() << line(text::kAuditPackage + number + text::kNoLongerInOutbox);
            co_return;
        }
        qCDebug(lcTaxCore).noquote() << line(text::kSubmitting, number);
        auto submitting = m_submitter->submit(package);
        response = co_await submitting;
    } catch (const std::exception& e) {
        // Errors stop here and are turned into counts and log lines, so one failing package does
        // not keep runPass() from trying the rest.
        failure = e.what();
    }
    if (!failure.empty()) {
        qCCritical(lcTaxCore).noquote() << line(text::kFailedToSubmit + number + ": " + failure);
        ++counts.failed;
        co_return;
    }
    // No response and no exception means the submitter skipped the package because it is already
    // being sent elsewhere. It counts as neither success nor failure.
    if (!response) {
        qCInfo(lcTaxCore).noquote() << line(text::kAuditPackage + number + text::kInFlightSkipping);
        co_return;
    }
    // Starts from what the status alone implies; the result of file() then replaces it, and that
    // is what the switch below judges.
    AuditFiling filing = auditFilingOf(response->status);
    try {
        auto filingTask = m_submitter->file(*response, number, std::nullopt);
        filing = co_await filingTask;
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty()) {
        qCCritical(lcTaxCore).noquote() << line(text::kFailedToMove + number + ": " + failure);
        co_return;
    }
    switch (filing) {
    case AuditFiling::accepted:
        qCInfo(lcTaxCore).noquote() << line(text::kSynced, number);
        ++counts.success;
        break;
    // A package that is kept counts as failed although TaxCore answered, so it does not set off
    // the audit check by itself.
    case AuditFiling::kept:
        qCWarning(lcTaxCore).noquote() << line(text::kStorageError + number + text::kStorageErrorEnd);
        ++counts.failed;
        break;
    case AuditFiling::rejected:
        qCCritical(lcTaxCore).noquote() << line(text::kFailedToSync + number + ": " + response->summary());
        ++counts.failed;
        break;
    }
}

// ---- the online cycle --------------------------------------------------------------------

Task<> OutboxSyncService::onlineCycle()
{
    auto self = shared_from_this();
    // A slow TaxCore must not pile up notify-online requests tick after tick.
    auto cycle = [this] { return runOnlineCycle(); };
    // This flag is separate from m_syncing, so a long outbox pass does not hold back the online
    // notice, and the two jobs may interleave at their waits.
    auto running = runAlone(m_onlineCycleRunning, text::kCycleUnderWay, text::kCycleFailed, cycle);
    co_await running;
}

Task<> OutboxSyncService::runOnlineCycle()
{
    const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
    if (!api)
        co_return;
    auto tokenCheck = ensureToken(*api);
    if (!co_await tokenCheck)
        co_return;
    const auto connectivity = m_deps.connectivity ? m_deps.connectivity() : nullptr;
    if (!connectivity)
        co_return;
    auto probing = connectivity->hasInternetAccess();
    if (!co_await probing)
        co_return;
    // If this throws, neither the sync time nor the amount status is touched, and runAlone() logs
    // the failure. The next tick tries again.
    auto notifying = api->notifyOnline();
    co_await notifying;
    markSynced();
    auto refreshing = refreshAmountStatus();
    co_await refreshing;
}

Task<> OutboxSyncService::refreshAmountStatus()
{
    // Card trouble is caught here and logged as a warning, so a cycle whose notice already reached
    // TaxCore is not reported as failed.
    std::string failure;
    try {
        const auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;
        if (!secureElement)
            co_return;
        auto reading = secureElement->getAmountStatus();
        const AmountStatus status = co_await reading;
        if (const auto state = m_deps.appState ? m_deps.appState() : nullptr)
            state->publishAmountStatus(status);
        qCDebug(lcTaxCore).noquote() << line(text::kAmountRefreshed, status.format());
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (!failure.empty())
        qCWarning(lcTaxCore).noquote() << line(text::kAmountRefreshFailed, failure);
}

// ---- tokens ------------------------------------------------------------------------------

Task<bool> OutboxSyncService::ensureToken(TaxCoreApi& api)
{
    // Two separate questions: whether the API has been configured, and whether the stored token
    // has run out. An unconfigured API with a good stored token is configured by the first renewal
    // and passes the second check; a configured API with an expired token is renewed by the
    // second.
    if (!api.isConfigured()) {
        auto renewing = renewToken();
        if (!co_await renewing)
            co_return false;
    }
    auto checking = isStoredTokenExpired();
    if (co_await checking) {
        qCWarning(lcTaxCore).noquote() << line(text::kStoredTokenExpired);
        auto renewing = renewToken();
        if (!co_await renewing) {
            qCWarning(lcTaxCore).noquote() << line(text::kNoToken);
            co_return false;
        }
    }
    co_return true;
}

Task<bool> OutboxSyncService::renewToken()
{
    auto self = shared_from_this();
    std::string failure;
    try {
        const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
        const auto connectivity = m_deps.connectivity ? m_deps.connectivity() : nullptr;
        if (!api || !connectivity)
            co_return false;
        auto probing = connectivity->hasInternetAccess();
        if (!co_await probing)
            co_return false;
        const auto secureElement = m_deps.secureElement ? m_deps.secureElement() : nullptr;
        const auto info = secureElement ? secureElement->secureElement() : nullptr;
        // Without a card whose PIN is known and not empty, renewal ends quietly before the stored
        // token is even read.
        if (!info || !info->pin || info->pin->empty())
            co_return false;
        auto reading = api->readStoredToken(PosProtocol::v3);
        const std::optional<AuthToken> stored = co_await reading;
        // A stored token that is still good is reused without fetching another. When ensureToken()
        // calls because the stored one has expired, this branch is skipped and the fetch below
        // runs.
        if (stored && !stored->isExpired(m_deps.scheduler->clock())) {
            auto configuring = api->configureWithToken(*stored);
            co_await configuring;
            // The answer comes from the API itself, so true means it is ready for use, not merely
            // that a token was found.
            co_return api->isConfigured();
        }
        auto fetching = api->fetchToken(PosProtocol::v3);
        const AuthToken token = co_await fetching;
        qCInfo(lcTaxCore).noquote() << line(text::kTokenRenewed + token.expiresAt + ")");
        markSynced();
        auto configuring = api->configureWithToken(token);
        co_await configuring;
        co_return api->isConfigured();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    qCCritical(lcTaxCore).noquote() << line(text::kTokenRenewalFailed, failure);
    co_return false;
}

Task<bool> OutboxSyncService::isStoredTokenExpired()
{
    try {
        const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
        if (!api)
            co_return false;
        auto reading = api->readStoredToken(PosProtocol::v3);
        const std::optional<AuthToken> stored = co_await reading;
        // False also covers a missing token and a failed read, so this is not the opposite of
        // hasValidToken(): with nothing stored, both return false.
        co_return stored && stored->isExpired(m_deps.scheduler->clock());
    } catch (const std::exception&) {
    }
    co_return false;
}

Task<bool> OutboxSyncService::hasValidToken()
{
    auto self = shared_from_this();
    try {
        const auto api = m_deps.taxCore ? m_deps.taxCore() : nullptr;
        if (!api)
            co_return false;
        auto reading = api->readStoredToken(PosProtocol::v3);
        const std::optional<AuthToken> stored = co_await reading;
        // Looks only at the stored token. It neither renews it nor checks that the API is
        // configured, so false does not mean ensureToken() would fail.
        co_return stored && !stored->isExpired(m_deps.scheduler->clock());
    } catch (const std::exception&) {
    }
    co_return false;
}

// ---- the network -------------------------------------------------------------------------

void OutboxSyncService::onConnectivityChanged(const InterfaceKinds& kinds)
{
    // Reacts to the change from offline to online, not to each event. Going from Wi-Fi to none and
    // back starts one sync, while adding Ethernet to a working Wi-Fi starts nothing. Here online
    // means that a network interface is present; only start() sets the flag from an internet
    // probe.
    if (!hasNetworkKind(kinds)) {
        m_isOnline = false;
        return;
    }
    if (m_isOnline)
        return;
    qCInfo(lcTaxCore).noquote() << line(text::kNetworkBack);
    // Set before the sync is launched, so further events from the same reconnection return early
    // above.
    m_isOnline = true;
    spawn(triggerSync(), category::kTaxCore, "OutboxSyncService.triggerSync");
}

} // namespace orvane
