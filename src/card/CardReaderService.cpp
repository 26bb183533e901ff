/*
 * Joins the card backend to the rest of the program. Card commands queue on one command lock,
 * reader lists and the selection are copied into the application state, and backend events start
 * coroutines that set up or drop the card. The backend is created on first use, and its four event
 * streams are subscribed once it is ready. Work for an insertion carries the generation it started
 * with and compares it after waiting, because a removal or reader loss raises the number in the
 * meantime. Failures go to the error log through spawned tasks, so card work does not wait for
 * them.
 */
#include "card/CardReaderService.h"

#include "async/Timeout.h"
#include "base/Text.h"
#include "services/errors/ErrorLogService.h"
#include "services/registry/ServiceRegistry.h"
#include "services/state/AppStateManager.h"
#include "services/state/NotificationService.h"

#include <QDebug>
#include <QString>

#include <algorithm>
#include <coroutine>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

namespace orvane {
namespace {

constexpr const char* kSpawnCategory = "CARD_ERROR";

void logLine(QtMsgType level, const std::string& line)
{
    const QString text = QString::fromStdString("[CardReaderService] " + line);
    switch (level) {
    case QtDebugMsg:
        qDebug().noquote() << text;
        break;
    case QtWarningMsg:
        qWarning().noquote() << text;
        break;
    case QtCriticalMsg:
        qCritical().noquote() << text;
        break;
    default:
        qInfo().noquote() << text;
    }
}

// Checks the registration first, so a program without the service gets null, which
// notifyCardStatus takes as no notice.
std::shared_ptr<NotificationService> registeredNotifications()
{
    auto& registry = ServiceRegistry::instance();
    if (!registry.isRegistered<NotificationService>())
        return nullptr;
    return registry.get<NotificationService>();
}

// The markers are lower case, so the text is lowered before the search: "Card was Removed" matches
// "removed". recordInitFailure uses the answer to decide whether a failure starts the back-off.
bool isCardGone(const std::string& failure)
{
    const std::string lower = toLowerUnicode(failure);
    return std::any_of(std::begin(card_text::kCardGoneMarkers), std::end(card_text::kCardGoneMarkers),
                       [&](const char* marker) { return lower.find(marker) != std::string::npos; });
}

// Order does not count: {A, B} against {B, A} is the same list, so a mere reordering is not
// published again.
bool sameReaders(const std::vector<std::string>& readers, const std::vector<std::string>& published)
{
    return readers.size() == published.size()
        && std::all_of(readers.begin(), readers.end(), [&](const std::string& name) {
               return std::find(published.begin(), published.end(), name) != published.end();
           });
}

// co_await nextTurn(): resumes on a later turn of the event loop.
auto nextTurn()
{
    struct Awaiter {
        // Never ready, so the coroutine suspends even when the loop is idle.
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle)
        {
            // The posted callback carries a bare handle that owns nothing: the coroutine frame
            // must still exist when the loop reaches it.
            detail::postToLoop([handle] { handle.resume(); });
        }
        void await_resume() const noexcept {}
    };
    return Awaiter{};
}

// Awaits one outbox synchronisation pass; its failure, at once or later, is only logged.
Task<> triggerSyncLogged(std::function<Task<>()> trigger)
{
    // The call of the trigger stands inside the try as well, since a hook can throw before it
    // returns a task. The trigger is a by-value parameter and so lives in this coroutine's frame
    // until the pass ends.
    try {
        Task<> pass = trigger();
        co_await pass;
    } catch (...) {
        logLine(QtWarningMsg, card_text::kErrorTriggeringSync + errorText(std::current_exception()));
    }
}

} // namespace

std::string insText(const Bytes& command)
{
    // The instruction is the second byte, so shorter commands have none to show. 00 A4 04 00 gives
    // "0xA4".
    if (command.size() < 2)
        return card_text::kInsNotAvailable;
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", command[1]);
    return text;
}

std::string statusText(const ApduResponse& response)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04X", response.statusWord());
    return text;
}

// Creates no backend yet: initialize does that, so a plug-in channel or single reader set before
// then is in place when the backend first starts.
CardReaderService::CardReaderService(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler,
                                     CardServiceDesktop::StorageProvider storage,
                                     CardServiceDesktop::MonotonicClock monotonic,
                                     std::shared_ptr<AppStateManager> appState)
    : m_pcsc(std::move(pcsc))
    , m_scheduler(std::move(scheduler))
    , m_storage(std::move(storage))
    , m_monotonic(std::move(monotonic))
    , m_appState(appState ? std::move(appState) : AppStateManager::instance())
    , m_notifications(&registeredNotifications)
{
}

Task<> CardReaderService::initialize()
{
    if (m_backendReady)
        co_return;
    // A backend left from a failed or still running initialisation is used again, so its settings
    // and identity stay the same across attempts.
    if (!m_backend) {
        m_backend = std::make_shared<CardServiceDesktop>(m_pcsc, m_scheduler, m_storage, m_monotonic);
        m_backend->setPluginChannel(m_plugin);
        m_backend->setOnlyReader(m_onlyReader);
    }
    // The local copy keeps the backend alive while this coroutine is suspended; the other methods
    // that wait on it do the same.
    auto backend = m_backend;
    co_await backend->initialize();
    if (m_backendReady)
        co_return; // another initialisation finished while this one waited
    // Reached by one caller only, even when several waited above. The flag follows the
    // subscriptions, so a ready backend is one whose events already arrive here.
    subscribeToBackend();
    m_backendReady = true;
}

Task<> CardReaderService::ensureBackend()
{
    if (!m_backendReady)
        co_await initialize();
}

// Asks the backend directly: it neither takes the command lock nor touches the published list.
Task<std::vector<std::string>> CardReaderService::listReaders()
{
    co_await ensureBackend();
    auto backend = m_backend;
    std::vector<std::string> names = co_await backend->listReaders();
    co_return names;
}

Task<> CardReaderService::selectReader(std::string name)
{
    co_await ensureBackend();
    // Holds the service until the refresh is over, even if the caller lets go of it during the
    // wait.
    auto self = shared_from_this();
    auto backend = m_backend;
    Task<> selecting = backend->selectReader(std::move(name));
    co_await selecting;
    // Reached only when the selection succeeded; a failed one leaves by exception and publishes
    // nothing.
    co_await refreshReaders();
}

Task<ApduResponse> CardReaderService::transmit(Bytes command)
{
    // The backend is made ready before the lock is asked for, so a slow initialisation does not
    // hold up the queue.
    co_await ensureBackend();
    auto self = shared_from_this();
    // The guard lives in this coroutine's frame, so the lock is given back after the exchange
    // whether it returns or throws.
    CommandLock::Guard guard = co_await m_commandLock.acquire();
    ApduResponse response = co_await exchange(std::move(command));
    co_return response;
}

Task<CommandLock::Guard> CardReaderService::beginOperation()
{
    // The holder of the guard goes on with transmitLocked, which does not initialise, so the
    // backend has to be ready here.
    co_await ensureBackend();
    CommandLock::Guard guard = co_await m_commandLock.acquire();
    co_return guard;
}

// The guard is taken by reference: the caller must keep it until the returned task has finished.
// Calling transmit instead while holding it would wait for a lock that the caller itself holds.
Task<ApduResponse> CardReaderService::transmitLocked(const CommandLock::Guard& guard, Bytes command)
{
    // A guard of another lock, or one that no longer holds this one, would let two exchanges mix
    // on the card.
    if (!guard.holds(m_commandLock))
        throw std::logic_error("transmitLocked needs a guard of this service's command lock");
    auto self = shared_from_this();
    ApduResponse response = co_await exchange(std::move(command));
    co_return response;
}

// Expects the command lock to be held by the caller and does not check it; transmit and
// transmitLocked see to that.
Task<ApduResponse> CardReaderService::exchange(Bytes command)
{
    // Taken before the command is moved into the backend, as both failure texts below still need
    // it.
    const std::string ins = insText(command);
    auto backend = m_backend;
    std::string failure;
    std::string code;
    std::exception_ptr error;
    try {
        ApduResponse response = co_await backend->transmit(std::move(command));
        // A status such as 63C2 is an answer from the card, not a failed exchange: it is logged
        // and still returned for the caller to judge.
        if (!response.isSuccess()) {
            const std::string status = statusText(response);
            logCardError(status,
                         card_text::kApduCommandIns + ins + card_text::kFailedWithStatus + status + " ("
                             + apduErrorMessage(response) + ")");
        }
        co_return response;
    } catch (const std::exception& e) {
        // Keeps the exception itself, so the rethrow below hands on the original type and not a
        // copy cut down to std::exception. Anything not derived from std::exception passes through
        // without an entry.
        error = std::current_exception();
        failure = e.what();
        // An exception that also derives from LoggedErrorCode supplies its own code; for others
        // the runtime type name stands in, whose spelling depends on the compiler.
        const auto* logged = dynamic_cast<const LoggedErrorCode*>(&e);
        code = logged ? logged->errorLogCode() : typeid(e).name();
    }
    qCritical().noquote() << QString::fromStdString(card_text::kReleasingLock + failure);
    logCardError(code, card_text::kTransportErrorIns + ins + ": " + failure);
    std::rethrow_exception(error);
}

void CardReaderService::setPluginChannel(std::shared_ptr<PluginChannel> channel)
{
    // Kept here too, because initialize hands it to a backend that is created later.
    m_plugin = std::move(channel);
    if (m_backend)
        m_backend->setPluginChannel(m_plugin);
}

Task<std::string> CardReaderService::fetchToken(std::string pin, std::string url)
{
    auto self = shared_from_this();
    std::exception_ptr failure;
    try {
        // Inside the try, so a failure to ready the backend or get the lock is logged as a token
        // failure too. The guard ends with this block, so the lock is already free when the
        // failure is logged.
        CommandLock::Guard guard = co_await beginOperation();
        auto backend = m_backend;
        Task<std::string> fetching = backend->fetchToken(std::move(pin), std::move(url));
        std::string body = co_await fetching;
        co_return body;
    } catch (...) {
        failure = std::current_exception();
    }
    logTokenFailure(failure);
    std::rethrow_exception(failure);
}

void CardReaderService::logTokenFailure(std::exception_ptr failure)
{
    std::string text = errorText(failure);
    std::string code;
    // Rethrown only to learn its type; the text was already taken by errorText, which leaves just
    // the code to find.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        const auto* logged = dynamic_cast<const LoggedErrorCode*>(&e);
        code = logged ? logged->errorLogCode() : typeid(e).name();
    } catch (...) {
        code = "unknown";
    }
    const std::string lower = toLowerUnicode(text);
    // One marker anywhere in the lowered text is enough to file the failure under the card
    // category instead of the token one.
    const bool cardSide = std::any_of(std::begin(token_text::kCardSideMarkers), std::end(token_text::kCardSideMarkers),
                                      [&](const char* marker) { return lower.find(marker) != std::string::npos; });
    logCardError(std::move(code), token_text::kTokenFetchFailed + text, std::nullopt,
                 cardSide ? card_text::kApduErrorCategory : token_text::kTaxCoreCategory);
}

void CardReaderService::logCardError(std::string errorCode, std::string message, std::optional<std::string> stackTrace,
                                     std::string category)
{
    try {
        // Without a registered error log the entry is dropped silently.
        if (!ServiceRegistry::instance().isRegistered<ErrorLogService>())
            return;
        // The category given to spawn is fixed and concerns the task itself; the entry's own
        // category travels inside persistCardError.
        spawn(persistCardError(std::move(category), std::move(message), std::move(errorCode), std::move(stackTrace)),
              card_text::kApduErrorCategory, "CardReaderService.logCardError");
    } catch (const std::exception& e) {
        qWarning().noquote() << QString::fromStdString(card_text::kFailedToPersistLog + std::string(e.what()));
    }
}

// Static and with by-value parameters, so the entry can still be written after the service and the
// caller's strings are gone.
Task<> CardReaderService::persistCardError(std::string category, std::string message, std::string errorCode,
                                           std::optional<std::string> stackTrace)
{
    try {
        std::shared_ptr<ErrorLogService> log = co_await ServiceRegistry::instance().getAsync<ErrorLogService>();
        ErrorLogDetails details = ErrorLogDetails().withErrorCode(std::move(errorCode));
        if (stackTrace)
            details = std::move(details).withStackTrace(std::move(*stackTrace));
        co_await log->logError(std::move(category), std::move(message), std::move(details));
    } catch (const std::exception& e) {
        // Only a warning: sending this failure back through logCardError could fail the same way
        // and go round without end.
        qWarning().noquote() << QString::fromStdString(card_text::kFailedToPersistLog + std::string(e.what()));
    }
}

// ---- monitoring -------------------------------------------------------------------------

void CardReaderService::subscribeToBackend()
{
    // The service owns the backend, so a strong pointer in the backend's callbacks would form a
    // cycle and neither would be freed.
    std::weak_ptr<CardReaderService> weak = weak_from_this();
    // Turns a member function into a stream callback. The locked pointer holds the service for the
    // length of the handler, and an event that comes after its end is ignored.
    const auto route = [weak](void (CardReaderService::*handler)(const std::string&)) {
        return [weak, handler](const std::string& reader) {
            if (auto self = weak.lock())
                ((*self).*handler)(reader);
        };
    };
    m_cardInsertedSubscription = m_backend->cardInserted().subscribe(route(&CardReaderService::onCardInserted));
    m_cardRemovedSubscription = m_backend->cardRemoved().subscribe(route(&CardReaderService::onCardRemoved));
    m_readerConnectedSubscription = m_backend->readerConnected().subscribe(
        route(&CardReaderService::onReaderConnected));
    m_readerDisconnectedSubscription = m_backend->readerDisconnected().subscribe(
        route(&CardReaderService::onReaderDisconnected));
}

void CardReaderService::cancelSubscriptions()
{
    m_cardInsertedSubscription.cancel();
    m_cardRemovedSubscription.cancel();
    m_readerConnectedSubscription.cancel();
    m_readerDisconnectedSubscription.cancel();
}

Task<> CardReaderService::startMonitoring()
{
    co_await ensureBackend();
    if (m_monitoring)
        co_return;
    auto self = shared_from_this();
    // Publishes the readers before the poll is started, so the state shows them even if no event
    // ever comes.
    co_await refreshReaders();
    auto backend = m_backend;
    co_await backend->startMonitoring();
    // Set after the backend's start has succeeded, so a failed start can be tried again.
    m_monitoring = true;
}

void CardReaderService::stopMonitoring()
{
    if (!m_monitoring)
        return;
    m_backend->stopMonitoring();
    cancelSubscriptions();
    m_monitoring = false;
}

// Meant for the end of the service. stopMonitoring returns early when monitoring never ran, so the
// steps after it do not rely on it.
void CardReaderService::dispose()
{
    stopMonitoring();
    // A removal still waiting out its delay would otherwise run its clean-up against the disposed
    // backend.
    m_removalTimer.cancel();
    // Subscriptions begin with initialize, not with monitoring, so they may exist even when
    // stopMonitoring had nothing to do.
    cancelSubscriptions();
    if (m_backend)
        m_backend->dispose();
}

// ---- readers ----------------------------------------------------------------------------

Task<std::vector<std::string>> CardReaderService::readersWithin(const std::shared_ptr<CardServiceDesktop>& backend)
{
    Task<std::vector<std::string>> listing = backend->listReaders();
    auto limited = within(std::move(listing), card_timing::kRefreshListTimeout, *m_scheduler);
    std::optional<std::vector<std::string>> listed = co_await limited;
    if (!listed) {
        logLine(QtWarningMsg, "Reader listing timed out, using the last published list");
        // Returning the published list makes publishReaders see no change, so a slow backend does
        // not empty the list on display. A listing that throws is not caught here and ends in the
        // error branch of refreshReaders.
        co_return std::vector<std::string>(m_publishedReaders);
    }
    co_return std::move(*listed);
}

Task<std::optional<std::optional<std::string>>> CardReaderService::selectedWithin(
    const std::shared_ptr<CardServiceDesktop>& backend)
{
    // Failures stay in here, so a reader list already obtained is still published when only the
    // selection is unknown.
    try {
        Task<std::optional<std::string>> asking = backend->selectedReader();
        auto limited = within(std::move(asking), card_timing::kRefreshSelectedTimeout, *m_scheduler);
        std::optional<std::optional<std::string>> selected = co_await limited;
        // Tests the outer optional only. An empty inner one is a real answer, no reader selected,
        // and is passed on as such; an empty outer one means the time ran out.
        if (selected)
            co_return selected;
        logLine(QtWarningMsg, "Asking for the selected reader timed out");
    } catch (...) {
        logLine(QtWarningMsg, card_text::kErrorGettingSelectedReader + errorText(std::current_exception()));
    }
    co_return std::nullopt;
}

Task<> CardReaderService::refreshReaders()
{
    auto self = shared_from_this();
    try {
        co_await ensureBackend();
        auto backend = m_backend;
        // The two questions run one after the other, so with both time-outs (2 s and 1 s) the
        // refresh takes about 3 s once the backend is ready.
        std::vector<std::string> readers = co_await readersWithin(backend);
        std::optional<std::optional<std::string>> selected = co_await selectedWithin(backend);
        publishReaders(readers, selected);
    } catch (...) {
        logLine(QtCriticalMsg, card_text::kErrorRefreshingReaders + errorText(std::current_exception()));
        // The selection is not known here: it stays as it was.
        StateChanges changes;
        changes.isCardPresent = false;
        changes.readers = std::vector<std::string>();
        m_appState->updateState(changes);
        // Must match the empty list just written. With {A} published before the failure, a later
        // {A} now differs from the empty list and is written again; without the clearing it would
        // count as unchanged and the state would stay empty.
        m_publishedReaders.clear();
    }
}

void CardReaderService::publishReaders(const std::vector<std::string>& readers,
                                       const std::optional<std::optional<std::string>>& selected)
{
    StateChanges changes;
    // An unplugged selected reader leaves none selected, and the state shows it so.
    changes.selectedReader = selected;
    if (!sameReaders(readers, m_publishedReaders)) {
        changes.readers = readers;
        // Remembers what the state now holds, both for the next comparison and as the fallback of
        // readersWithin.
        m_publishedReaders = readers;
    }
    m_appState->updateState(changes);
}

// ---- card events ------------------------------------------------------------------------

bool CardReaderService::canRetryCardInit()
{
    // More than a question: a true answer also sets m_initialising, which refuses further
    // insertions until finishCardInit, recordInitFailure or resetCardFlags clears it.
    if (m_initialising || m_initialised)
        return false;
    const auto remaining = retryBackoffRemaining();
    if (remaining > std::chrono::milliseconds::zero()) {
        // Whole seconds, rounded down: 12,700 ms left is logged as 12 s.
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
        logLine(QtDebugMsg,
                card_text::kSkippingRetry + std::to_string(seconds) + card_text::kSkippingRetryAfter
                    + std::to_string(m_failureCount) + card_text::kFailedAttempts);
        return false;
    }
    m_initialising = true;
    return true;
}

std::chrono::milliseconds CardReaderService::retryBackoffRemaining() const
{
    if (!m_lastFailure || m_failureCount < 1)
        return std::chrono::milliseconds::zero();
    // The wait doubles per failure: the third gives 5 s * (1 << 2) = 20 s. The fifth would give 80
    // s, but from there on the fixed 60 s applies, which also keeps the shift small.
    const std::chrono::milliseconds wait = m_failureCount >= card_timing::kMaxBackoffFailures
        ? std::chrono::milliseconds(card_timing::kMaxRetryBackoff)
        : std::chrono::milliseconds(card_timing::kFirstRetryBackoff) * (1 << (m_failureCount - 1));
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(m_monotonic() - *m_lastFailure);
    // With 20 s to wait and 7.5 s gone, 12,500 ms remain; once the wait is over the difference
    // turns negative and is raised to zero.
    return std::max(wait - elapsed, std::chrono::milliseconds::zero());
}

// Forgets the back-off as well, so a card put in after a removal or reader loss is tried at once.
// The callers raise the generation themselves.
void CardReaderService::resetCardFlags()
{
    m_initialising = false;
    m_initialised = false;
    m_failureCount = 0;
    m_lastFailure.reset();
}

void CardReaderService::onCardInserted(const std::string& reader)
{
    try {
        if (!canRetryCardInit())
            return;
        // Raised only for an admitted insertion. A refused one returns above and leaves the number
        // alone, so it cannot outdate the initialisation already running.
        const std::uint64_t generation = ++m_generation;
        StateChanges changes;
        changes.isCardPresent = true;
        changes.selectedReader = reader;
        m_appState->updateState(changes);
        notifyCardStatus(true, false, false);
        spawn(handleCardInserted(generation), kSpawnCategory, "CardReaderService.handleCardInserted");
    } catch (...) {
        logLine(QtCriticalMsg, card_text::kErrorHandlingInsertion + errorText(std::current_exception()));
    }
}

Task<> CardReaderService::handleCardInserted(std::uint64_t generation)
{
    auto self = shared_from_this();
    // Lets the event handler return first. A removal handled before this resumes raises the
    // generation, and the card set-up is then not started.
    co_await nextTurn();
    if (generation != m_generation) {
        logLine(QtInfoMsg, "Card event outdated before its initialisation started");
        co_return;
    }
    std::string failure;
    try {
        co_await initializeCard();
        // Checked again because the card can go while its set-up waits. The flags are left alone
        // here: the event that raised the generation has reset them, and a newer insertion may
        // have set them since.
        if (generation != m_generation) {
            logLine(QtInfoMsg, "Card initialisation finished after its card was gone; ignored");
            co_return;
        }
        finishCardInit();
        co_return;
    } catch (...) {
        failure = errorText(std::current_exception());
    }
    // Passes the generation on, so a failure that belongs to an earlier card is logged but not
    // counted.
    recordInitFailure(generation, failure);
}

Task<> CardReaderService::initializeCard()
{
    const bool serverRunning = m_hooks.serverRunning && m_hooks.serverRunning();
    // Copied into the coroutine frame, so the callable outlives the wait even if the hooks are
    // replaced meanwhile.
    const std::function<Task<>()> init = serverRunning ? m_hooks.reinitCard : m_hooks.initCard;
    // No hook counts as success: the caller goes on to finishCardInit and marks the card as
    // initialised.
    if (!init)
        co_return;
    Task<> initializing = init();
    co_await initializing;
}

void CardReaderService::finishCardInit()
{
    // Set before m_initialising is cleared, so canRetryCardInit finds at least one of the two
    // flags set throughout.
    m_initialised = true;
    m_failureCount = 0;
    m_lastFailure.reset();
    // Needs all three: a predicate, its yes, and a pass to run. The pass is spawned, so neither
    // its length nor its failure affects the card's result.
    if (m_hooks.syncRunning && m_hooks.syncRunning() && m_hooks.triggerSync)
        spawn(triggerSyncLogged(m_hooks.triggerSync), kSpawnCategory, "CardReaderService.triggerSync");
    spawn(refreshReaders(), kSpawnCategory, "CardReaderService.refreshReaders");
    m_initialising = false;
}

void CardReaderService::recordInitFailure(std::uint64_t generation, const std::string& failure)
{
    logLine(QtCriticalMsg, card_text::kErrorHandlingInsertion + failure);
    if (generation != m_generation)
        return; // a removal or reader loss has already reset the flags
    if (isCardGone(failure)) {
        // No back-off starts, so putting the card in again is not delayed by a failure that its
        // removal caused.
        logLine(QtDebugMsg, "Card initialisation failed because the card is gone; not counted");
    } else {
        ++m_failureCount;
        // Taken from the same clock that retryBackoffRemaining reads, as the two times are
        // subtracted.
        m_lastFailure = m_monotonic();
        StateChanges changes;
        changes.errorMessage = card_text::kCardInitFailed;
        changes.hasError = true;
        m_appState->updateState(changes);
    }
    // Reached for counted and uncounted failures alike, so a later insertion event is not refused
    // by a leftover flag; the back-off alone may still hold it.
    m_initialising = false;
}

void CardReaderService::onCardRemoved(const std::string& reader)
{
    try {
        // First of all steps, so an initialisation that is still waiting finds itself outdated and
        // cannot mark the removed card as ready.
        ++m_generation;
        resetCardFlags();
        m_appState->resetCardState();
        closeOpenDialog();
        notifyCardStatus(false, std::nullopt, std::nullopt);
    } catch (...) {
        logLine(QtCriticalMsg, card_text::kErrorHandlingRemoval + errorText(std::current_exception()));
    }
    logLine(QtInfoMsg, "Card removed from " + reader);
    // A burst of removals is handled once, 300 ms after the last.
    m_removalTimer.cancel();
    std::weak_ptr<CardReaderService> weak = weak_from_this();
    // The state and flags are already reset above; only the slower clean-up waits. Removals at 0
    // and 200 ms lead to one run at 500 ms. The weak pointer lets the service end before the timer
    // fires.
    m_removalTimer = m_scheduler->start(card_timing::kRemovalDelay, [weak] {
        if (auto self = weak.lock())
            spawn(self->handleCardRemoved(), kSpawnCategory, "CardReaderService.handleCardRemoved");
    });
}

Task<> CardReaderService::handleCardRemoved()
{
    auto self = shared_from_this();
    try {
        resetEnvironment();
        auto backend = m_backend;
        if (backend)
            co_await backend->disconnect();
        // The restart comes after the environment is dropped and the card disconnected. A step
        // that throws skips those after it, the refresh included.
        co_await restartDependentServices();
        co_await refreshReaders();
    } catch (...) {
        logLine(QtCriticalMsg, card_text::kErrorHandlingRemoval + errorText(std::current_exception()));
    }
}

void CardReaderService::onReaderConnected(const std::string& reader)
{
    logLine(QtInfoMsg, "Reader connected: " + reader);
    // The generation stays as it is: another reader being plugged in does not disturb a card
    // initialisation under way.
    onNextTurn([](CardReaderService& self) {
        spawn(self.refreshReaders(), kSpawnCategory, "CardReaderService.refreshReaders");
    });
}

void CardReaderService::onReaderDisconnected(const std::string& reader)
{
    logLine(QtInfoMsg, "Reader disconnected: " + reader);
    // Done at once and not in the later turn, so an initialisation that resumes in between already
    // counts as outdated.
    ++m_generation;
    resetCardFlags();
    onNextTurn([](CardReaderService& self) {
        spawn(self.handleReaderDisconnected(), kSpawnCategory, "CardReaderService.handleReaderDisconnected");
    });
}

Task<> CardReaderService::handleReaderDisconnected()
{
    auto self = shared_from_this();
    try {
        m_appState->resetCardState();
        closeOpenDialog();
        resetEnvironment();
        // Here all three values are given as false, while a card removal states only the missing
        // card.
        notifyCardStatus(false, false, false);
        co_await restartDependentServices();
        co_await refreshReaders();
    } catch (...) {
        logLine(QtCriticalMsg, card_text::kErrorHandlingReaderLoss + errorText(std::current_exception()));
    }
}

void CardReaderService::onNextTurn(std::function<void(CardReaderService&)> fn)
{
    // The callback may run after the service has ended; fn is then skipped, and otherwise the
    // locked pointer holds the service while fn runs.
    std::weak_ptr<CardReaderService> weak = weak_from_this();
    detail::postToLoop([weak, fn = std::move(fn)] {
        if (auto self = weak.lock())
            fn(*self);
    });
}

// ---- collaborators ----------------------------------------------------------------------

void CardReaderService::notifyCardStatus(std::optional<bool> present, std::optional<bool> configured,
                                         std::optional<bool> pinEntered)
{
    // The provider is asked for each notice, so a notification service registered after this one
    // was built is still found.
    std::shared_ptr<NotificationService> notifications = m_notifications ? m_notifications() : nullptr;
    if (!notifications)
        return;
    CardStatus status;
    status.cardPresent = present;
    status.configured = configured;
    status.pinEntered = pinEntered;
    notifications->updateCardStatus(status);
}

void CardReaderService::closeOpenDialog()
{
    if (m_hooks.closeOpenDialog)
        m_hooks.closeOpenDialog();
}

void CardReaderService::resetEnvironment()
{
    if (m_hooks.resetEnvironment)
        m_hooks.resetEnvironment();
}

Task<> CardReaderService::restartDependentServices()
{
    // A copy, as in initializeCard, so that the callable lives until its task has finished.
    const std::function<Task<>()> restart = m_hooks.restartDependentServices;
    if (!restart)
        co_return;
    Task<> restarting = restart();
    co_await restarting;
}

} // namespace orvane
