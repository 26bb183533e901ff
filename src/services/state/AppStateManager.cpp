/*
 * Keeps the published screen state in a replaying stream and decides when a new record goes out.
 * updateState merges changes into m_pending and restarts a short timer whose callback publishes
 * the result; replaceState drops both and publishes immediately. Progress updates from the
 * registered service take the first path while an operation runs and the second when it ends. A
 * record equal to the published one is not sent again.
 */
#include "services/state/AppStateManager.h"

#include "async/Async.h"
#include "services/registry/ServiceRegistry.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

Q_LOGGING_CATEGORY(lcAppState, app_state_text::kLogName)

void logInfo(const std::string& line)
{
    // Without noquote, Qt would put the QString in quotes and escape characters in it.
    qCInfo(lcAppState).noquote() << QString::fromStdString(line);
}

// Tests whether a change was given, not its value: a given false replaces true, and a given empty
// list replaces a full one.
template <typename T>
void take(T& field, const std::optional<T>& change)
{
    if (change)
        field = *change;
}

// Every given change replaces its field; an empty one keeps it. loadingOperation always
// takes the given value, so a call that does not name it clears it.
AppScreenState merged(AppScreenState base, const StateChanges& c)
{
    take(base.isCardUnsupported, c.isCardUnsupported);
    take(base.isInitializing, c.isInitializing);
    take(base.isCardPresent, c.isCardPresent);
    take(base.isConfigured, c.isConfigured);
    take(base.isServerRunning, c.isServerRunning);
    // seVersion is optional in the state as well, so take cannot deduce a single T for it. The
    // same holds for the other fields assigned under an if of their own.
    if (c.seVersion)
        base.seVersion = c.seVersion;
    take(base.readers, c.readers);
    if (c.seCertInfo)
        base.seCertInfo = c.seCertInfo;
    base.loadingOperation = c.loadingOperation;
    if (c.progressMessage)
        base.progressMessage = c.progressMessage;
    if (c.progress)
        base.progress = c.progress;
    if (c.amount)
        base.amount = c.amount;
    if (c.errorMessage)
        base.errorMessage = c.errorMessage;
    take(base.operationFlag, c.operationFlag);
    take(base.isInitialized, c.isInitialized);
    take(base.isPinEntered, c.isPinEntered);
    take(base.isAuditRequired, c.isAuditRequired);
    take(base.hasError, c.hasError);
    // The outer optional says whether the reader was named at all; the inner one may be empty, and
    // then clears it.
    if (c.selectedReader)
        base.selectedReader = *c.selectedReader;
    // Removal comes first, so the new text moves to the end: with prefix "PIN", the list "PIN 1",
    // "x" and the message "PIN 2" give "x", "PIN 2". An empty prefix would match every message.
    if (c.message) {
        std::erase_if(base.messages,
                      [&prefix = c.message->prefix](const std::string& m) { return m.rfind(prefix, 0) == 0; });
        if (c.message->message)
            base.messages.push_back(*c.message->message);
    }
    return base;
}

} // namespace

const std::shared_ptr<AppStateManager>& AppStateManager::instance()
{
    static const auto* manager = new std::shared_ptr<AppStateManager>(
        create(Scheduler::system(), ServiceRegistry::instance()));
    return *manager;
}

std::shared_ptr<AppStateManager> AppStateManager::create(std::shared_ptr<Scheduler> scheduler,
                                                         ServiceRegistry& registry)
{
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<AppStateManager>(new AppStateManager(std::move(scheduler), registry));
}

AppStateManager::AppStateManager(std::shared_ptr<Scheduler> scheduler, ServiceRegistry& registry)
    : m_scheduler(std::move(scheduler)), m_registry(registry)
{
    logInfo("AppStateManager created with the default state");
    // If no ProgressService is registered by the time this runs, the first operation call made
    // after its registration subscribes instead.
    m_initialSubscribe = m_scheduler->start(std::chrono::milliseconds(0), [this] { subscribeToProgress(); });
}

StateChanges& StateChanges::withAmountStatus(const AmountStatus& status)
{
    amount = status.format();
    // A sum of 0 gives an explicit false, which overwrites an earlier true; left empty, the change
    // would keep it.
    isAuditRequired = status.sum > 0;
    return *this;
}

void AppStateManager::publishAmountStatus(const AmountStatus& status)
{
    StateChanges changes;
    updateState(changes.withAmountStatus(status));
}

void AppStateManager::updateState(const StateChanges& changes)
{
    // Builds on the pending record when there is one, so calls within one burst add up. Replacing
    // the timer restarts the delay: calls at 0, 30 and 60 ms lead to one publication at about 110
    // ms.
    m_pending = merged(m_pending.value_or(m_stream.value()), changes);
    m_publishTimer = m_scheduler->start(kPublishDelay, [this] { publishPending(); });
}

void AppStateManager::publishPending()
{
    if (!m_pending)
        return;
    const AppScreenState pending = std::move(*m_pending);
    // Moving the content out leaves the optional filled, so it has to be reset. Doing so before
    // publishing lets an updateState call made during the publication start a new pending record
    // that is not wiped afterwards.
    m_pending.reset();
    if (pending == m_stream.value())
        return;
    m_stream.publish(pending);
    logInfo("App state published after merged changes: " + pending.toString());
}

// Pending changes that are not part of the given record are lost.
void AppStateManager::replaceState(const AppScreenState& state)
{
    m_publishTimer.cancel();
    m_pending.reset();
    // The standing messages are added before the comparison; otherwise a record lacking them would
    // always look different from the published one.
    const AppScreenState next = withStandingMessages(state);
    if (next == m_stream.value())
        return;
    m_stream.publish(next);
    logInfo(app_state_text::kUpdated + next.toString());
}

void AppStateManager::resetCardState()
{
    const AppScreenState& latest = m_stream.value();
    AppScreenState next;
    next.readers = latest.readers;
    next.selectedReader = latest.selectedReader;
    next.isServerRunning = latest.isServerRunning;
    next.serverStatus = latest.serverStatus;
    // The only field here that is neither carried over nor left at its default.
    next.hasPermission = true;
    replaceState(next);
}

void AppStateManager::resetToDefaults()
{
    replaceState(AppScreenState{});
}

void AppStateManager::addStandingMessage(const std::string& text)
{
    if (std::find(m_standingMessages.begin(), m_standingMessages.end(), text) == m_standingMessages.end())
        m_standingMessages.push_back(text);
    // replaceState would discard the pending changes, so the text joins them instead.
    if (m_pending) {
        // Published with the pending changes when their timer fires.
        m_pending = withStandingMessages(std::move(*m_pending));
        return;
    }
    replaceState(m_stream.value());
}

// Appends only the texts that are missing, after the state's own messages, so applying it twice
// changes nothing.
AppScreenState AppStateManager::withStandingMessages(AppScreenState state) const
{
    for (const std::string& text : m_standingMessages)
        if (std::find(state.messages.begin(), state.messages.end(), text) == state.messages.end())
            state.messages.push_back(text);
    return state;
}

// The operation calls get their service from here, so the manager is already listening when the
// service reports the first update. With no service, the caller drops the operation after this
// warning.
std::shared_ptr<ProgressService> AppStateManager::registeredProgressService(const std::string& operationId)
{
    auto service = listenToRegisteredProgress();
    if (!service) {
        // Happens only while a service restart has emptied the registry.
        qCWarning(lcAppState).noquote() << QString::fromStdString("ProgressService is not available; operation "
                                                                  + operationId + " not tracked");
    }
    return service;
}

void AppStateManager::startOperation(const std::string& id, LoadingOperation kind, const std::string& message,
                                     bool operationFlag)
{
    if (auto service = registeredProgressService(id))
        service->startOperation(id, kind, message, operationFlag);
}

void AppStateManager::updateOperation(const std::string& id, const std::string& message, double fraction)
{
    if (auto service = registeredProgressService(id))
        service->updateProgress(id, message, fraction);
}

void AppStateManager::completeOperation(const std::string& id, bool success, std::optional<std::string> message)
{
    if (auto service = registeredProgressService(id))
        service->completeOperation(id, success, std::move(message));
}

void AppStateManager::subscribeToProgress()
{
    listenToRegisteredProgress();
}

std::shared_ptr<ProgressService> AppStateManager::listenToRegisteredProgress()
{
    // get would throw for an unregistered type; a missing service is an expected case here, not an
    // error.
    if (!m_registry.isRegistered<ProgressService>())
        return nullptr;
    std::shared_ptr<ProgressService> service;
    try {
        service = m_registry.get<ProgressService>();
    } catch (...) {
        // Also runs from a timer callback: nothing may leave it.
        qCWarning(lcAppState).noquote() << QString::fromStdString("ProgressService lookup failed: "
                                                                  + errorText(std::current_exception()));
        return nullptr;
    }
    // A subscription to a service the registry no longer holds would never deliver again.
    if (m_progressSubscription.active() && m_progressSource.lock() == service)
        return service;
    m_progressSource = service;
    m_progressSubscription = service->updates().subscribe([this](const ProgressUpdate& update) {
        // A failure while applying an update is logged here and does not travel back into the
        // service that sent it.
        try {
            onProgressUpdate(update);
        } catch (...) {
            qCCritical(lcAppState).noquote()
                << QString::fromStdString(app_state_text::kProgressError + errorText(std::current_exception()));
        }
    });
    return service;
}

void AppStateManager::reinitializeProgressListener()
{
    // Cancelled and forgotten first; otherwise listenToRegisteredProgress could find the old
    // subscription still valid and keep it.
    m_progressSubscription.cancel();
    m_progressSource.reset();
    subscribeToProgress();
    logInfo("Progress listener reinitialized");
}

void AppStateManager::onProgressUpdate(const ProgressUpdate& update)
{
    if (!update.isActive) {
        applyFinalUpdate(update);
        return;
    }
    // Goes through the delayed path, so a quick run of progress steps reaches the listeners as one
    // record.
    updateState(StateChanges{.isInitializing = true,
                             .loadingOperation = update.kind,
                             .progressMessage = update.message,
                             .progress = update.fraction,
                             .operationFlag = update.operationFlag});
}

// The end of an operation shows at once. Its failure text stays until an operation of the
// same kind succeeds: a wrong PIN followed by the right one must not still show the failure.
// A shown error that came from elsewhere is left alone.
void AppStateManager::applyFinalUpdate(const ProgressUpdate& update)
{
    // Starts from the pending record, because replaceState throws it away and changes made just
    // before the end would be lost.
    AppScreenState next = m_pending.value_or(m_stream.value());
    next.isInitializing = false;
    next.operationFlag = false;
    next.loadingOperation.reset();
    // Cleared directly on the record, since merged changes cannot empty progressMessage or
    // progress.
    next.progressMessage.reset();
    next.progress.reset();
    // A failure without a text matches neither branch: the progress fields are cleared, but errors
    // shown or remembered stay as they are.
    if (!update.success && update.error && !update.error->empty()) {
        next.operationErrors[update.kind] = *update.error;
        next.hasError = true;
        next.errorMessage = update.error;
    } else if (update.success) {
        clearOperationError(next, update.kind);
    }
    replaceState(next);
}

void AppStateManager::clearOperationError(AppScreenState& state, LoadingOperation kind)
{
    const auto failed = state.operationErrors.find(kind);
    if (failed == state.operationErrors.end())
        return;
    // The shown error goes only if it is the text this kind left. If "wrong PIN" was remembered
    // but "reader lost" is shown now, the success forgets the first and leaves the second on
    // screen.
    if (state.errorMessage == failed->second) {
        state.errorMessage.reset();
        state.hasError = false;
    }
    // Erased last, because the comparison above still reads the text through this iterator.
    state.operationErrors.erase(failed);
}

} // namespace orvane
