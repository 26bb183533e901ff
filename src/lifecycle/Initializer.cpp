/*
 * Takes a card from insertion to ready for signing, and undoes the running services at shutdown.
 * Insertion reads the card, prepares its environment and publishes the result to the app state,
 * checking after each wait that the same card is still in place. PIN entries pass one at a time
 * through a lock; the first for a card runs the full initialization, later ones a short path that
 * verifies the PIN or recognises it. Network work is awaited when the environment has no
 * configuration yet, and otherwise spawned in the background. Coroutines that may outlive their
 * caller hold a shared pointer to the Initializer.
 */
#include "lifecycle/Initializer.h"

#include "async/Timeout.h"
#include "base/Errors.h"
#include "card/SecureElementService.h"
#include "lifecycle/TaxCoreLink.h"
#include "secure_element/Certificate.h"
#include "services/env/EnvService.h"
#include "services/errors/ErrorHandler.h"
#include "services/net/ConnectivityService.h"
#include "services/state/AppStateManager.h"
#include "services/state/OperatorInterface.h"
#include "services/state/ProgressService.h"
#include "services/storage/SecureStorageService.h"
#include "services/time/TimeService.h"

#include <QDebug>

#include <stdexcept>

namespace orvane {

namespace text = initializer_text;

namespace {

// The card this step started for is gone; the step changes nothing more.
class CardGone : public std::runtime_error {
public:
    CardGone() : std::runtime_error(text::kCardGone) {}
};

void logInfo(const std::string& line)
{
    // Without noquote, qInfo would print the QString in quotation marks.
    qInfo().noquote() << QString::fromStdString(line);
}

// Crossed on purpose, as the state record defines its flags: isInitialized carries whether
// the card's environment is configured, isConfigured whether its PIN has been verified.
void setEnvironmentFlags(StateChanges& changes, const EnvService& env)
{
    changes.isInitialized = env.isConfigured();
    changes.isConfigured = env.hasVerifiedPin();
}

} // namespace

Task<AuthToken> UnavailableTaxCoreLink::fetchToken(const std::string&, const std::string&)
{
    logInfo(taxcore_link_text::kUnavailable);
    throw SdcException(ResponseCode::networkError);
    // Not reached, but it makes the function a coroutine, so the exception travels in the Task to
    // whoever awaits it instead of leaving the call itself.
    co_return AuthToken();
}

Initializer::Initializer(Collaborators collaborators) : m_deps(std::move(collaborators))
{
    // With a stand-by link in place, the rest of the class can use taxCore without a null check.
    if (!m_deps.taxCore)
        m_deps.taxCore = std::make_shared<UnavailableTaxCoreLink>();
}

std::uint64_t Initializer::generation() const
{
    // Without a generation source the answer stays 0, so checkGeneration passes and a removal goes
    // unnoticed.
    return m_deps.cardGeneration ? m_deps.cardGeneration() : 0;
}

// To be called after each wait in a card step: while the coroutine was suspended the card may have
// been pulled or exchanged, and what was read would then be applied to the wrong one.
void Initializer::checkGeneration(std::uint64_t generation) const
{
    if (this->generation() != generation)
        throw CardGone();
}

std::string Initializer::taxCoreApiUrl() const
{
    const auto info = m_deps.secureElement()->secureElement();
    // The placeholder text is passed on like an address; no exception is raised for a missing card
    // or certificate.
    if (!info || !info->certificateInfo)
        return "n/a";
    return taxCoreApiUrlFromCertificate(*info->certificateInfo);
}

// --- Card insertion.

Task<ResponseCode> Initializer::init()
{
    // Keeps the Initializer alive while this coroutine is suspended, even if its owner lets go of
    // it.
    auto self = shared_from_this();
    auto reading = initCard();
    co_await reading;
    // initCard reports a failed read itself and returns normally, so the server starts without a
    // usable card too, and the result is allOK in both cases.
    if (m_deps.startHttpServer) {
        auto starting = m_deps.startHttpServer();
        co_await starting;
    }
    startTimeSync();
    co_return ResponseCode::allOK;
}

// The insertion path for a process that is already running: as init, but the HTTP server is left
// alone.
Task<> Initializer::reinitCard()
{
    auto self = shared_from_this();
    auto reading = initCard();
    co_await reading;
    startTimeSync();
}

void Initializer::startTimeSync()
{
    auto time = m_deps.time ? m_deps.time() : nullptr;
    // Spawned rather than awaited, so a slow time source does not hold up the card or the server.
    if (time)
        spawn(time->ensureStarted(), text::kCategory, "Initializer._startTimeSync");
}

Task<> Initializer::initCard()
{
    auto self = shared_from_this();
    // Taken before the first wait; readCard compares against this value, and so does the failure
    // path below.
    const std::uint64_t started = generation();
    auto state = m_deps.appState();
    state->startOperation(text::kCardRead, LoadingOperation::cardInitialization, text::kReadingCardInformation);
    state->updateOperation(text::kCardRead, text::kReadingSecureElement, 0.1);
    std::exception_ptr failure;
    bool unsupported = false;
    try {
        auto reading = readCard(started);
        co_await reading;
        co_return;
    } catch (const UnsupportedSecureElementException&) {
        failure = std::current_exception();
        unsupported = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // This also covers CardGone, which is thrown when the generation has changed, and other errors
    // that a card pulled in mid-read provokes.
    if (generation() != started) {
        // Removed while it was read: the removal has reset the card state; leave it so. An
        // error text would set hasError and errorMessage, which no later success clears.
        state->completeOperation(text::kCardRead, false);
        co_return;
    }
    ErrorHandler::handle(failure, text::kCategory, text::kInitCardContext);
    publishCardReadFailure(failure, unsupported);
}

// Runs the insertion steps in order and throws on the first that fails; initCard turns the
// exception into state. Card and environment flags are published in one update at the end, so a
// read that breaks off halfway does not show a half-configured card.
Task<> Initializer::readCard(std::uint64_t started)
{
    auto state = m_deps.appState();
    auto secureElement = m_deps.secureElement();
    auto reading = secureElement->readSecureElement();
    std::shared_ptr<SecureElementInfo> info = co_await reading;
    checkGeneration(started);
    // A null result is turned into an exception here, so the steps below can rely on info.
    if (!info) {
        ErrorHandler::handle(std::string_view(text::kFailedToReadSecureElement), text::kCategory,
                             text::kInitCardContext);
        throw SdcException(ResponseCode::seCommunicationFailed);
    }
    state->updateOperation(text::kCardRead, text::kInitializingEnvironment, 0.4);
    auto env = m_deps.env();
    // The serial number names the card's folders, so a certificate without one stops the read
    // before anything is prepared on disk.
    const auto certificate = info->certificateInfo;
    if (!certificate || !certificate->serialNumber)
        throw std::runtime_error(text::kNoUid);
    // A card whose folders cannot be prepared has nowhere to keep what it signs.
    if (!env->prepareEnvironmentFolders(environmentIdFromCertificate(*certificate), *certificate->serialNumber))
        throw std::runtime_error(text::kFoldersNotPrepared);
    // Written into the shared info before loadEnvironmentContext receives it and before the amount
    // status is published below, so both see the reset time from the stored configuration.
    info->amountStatus.lastLimitResetTime = lastLimitResetTimeFromConfig(env->readConfigData());

    state->updateOperation(text::kCardRead, text::kExportingPublicKey, 0.7);
    auto exporting = secureElement->exportTaxCorePublicKey();
    const RsaPublicKey key = co_await exporting;
    checkGeneration(started);

    state->updateOperation(text::kCardRead, text::kConfiguringOffline, 0.9);
    auto loading = env->loadEnvironmentContext(key, info);
    co_await loading;
    checkGeneration(started);

    // No wait lies between the last generation check and updateState, so no other coroutine on
    // this thread can slip a removal in between.
    StateChanges changes;
    changes.isCardPresent = true;
    changes.seVersion = info->appletVersion;
    changes.seCertInfo = certificate;
    changes.isPinEntered = info->pin.has_value();
    changes.withAmountStatus(info->amountStatus);
    setEnvironmentFlags(changes, *env);
    state->updateState(changes);
    state->completeOperation(text::kCardRead, true, text::kCardReadSuccessfully);
}

// Called by initCard after it has made sure the card was not removed. Both branches clear the
// three readiness flags and set hasError; they differ in what the operator is told.
void Initializer::publishCardReadFailure(std::exception_ptr error, bool unsupported)
{
    auto state = m_deps.appState();
    StateChanges changes;
    changes.isInitialized = false;
    changes.isConfigured = false;
    changes.isPinEntered = false;
    changes.hasError = true;
    if (unsupported) {
        state->completeOperation(text::kCardRead, false, text::kUnsupportedCard);
        // The card is physically there even though it cannot be used, so it is shown as present
        // and unsupported. No errorMessage is set on this path; the dialog explains the case.
        changes.isCardPresent = true;
        changes.isCardUnsupported = true;
        state->updateState(changes);
        auto ui = m_deps.operatorInterface ? m_deps.operatorInterface() : nullptr;
        if (ui)
            spawn(ui->showUnsupportedCardDialog(), text::kCategory, text::kInitCardContext);
        return;
    }
    state->completeOperation(text::kCardRead, false, std::string(text::kCardInitializationFailed) + errorText(error));
    // The read may have failed after the certificate was obtained, for instance while preparing
    // folders; the certificate is then still shown.
    const auto held = m_deps.secureElement()->secureElement();
    if (held && held->certificateInfo)
        changes.seCertInfo = held->certificateInfo;
    changes.errorMessage = text::kRemoveAndReinsert;
    state->updateState(changes);
}

// --- PIN entry.

Task<ResponseCode> Initializer::initializeWithPin(std::string pin)
{
    auto self = shared_from_this();
    // Must be asked before acquire: once the lock is obtained, nothing tells whether this entry
    // had to queue.
    const bool waited = m_pinLock.isHeld();
    auto acquiring = m_pinLock.acquire();
    CommandLock::Guard guard = co_await acquiring;
    if (waited && m_lastPinOutcome && m_lastPinOutcome->pin == pin) {
        const ResponseCode shared = m_lastPinOutcome->code;
        // The last in the queue clears the result, so the PIN does not stay in memory longer than
        // needed.
        if (m_pinLock.waiting() == 0)
            m_lastPinOutcome.reset();
        co_return shared;
    }
    // Cleared before the attempt, so if it throws, the next entry in the queue finds no old result
    // and makes its own attempt.
    m_lastPinOutcome.reset();
    auto entry = pinEntry(pin);
    const ResponseCode code = co_await entry;
    // Runs while the lock is still held, so entries that share the code return after the recovery
    // has finished. pinOK and allOK both mean success here, since the paths of pinEntry differ in
    // which they return.
    if ((code == ResponseCode::pinOK || code == ResponseCode::allOK) && m_deps.recoverSigning) {
        auto recovering = m_deps.recoverSigning();
        co_await recovering;
    }
    // Kept (in memory) only for the entries that queued behind this one.
    if (m_pinLock.waiting() > 0)
        m_lastPinOutcome = PinOutcome{pin, code};
    co_return code;
}

// Picks the path by what is already in place. An unsupported card or a missing context ends at
// once, a context not ready to sign goes through the full initialization, and a ready one needs
// the PIN check and the sync services. The pin may be a reference because initializeWithPin keeps
// the string while it awaits this.
Task<ResponseCode> Initializer::pinEntry(const std::string& pin)
{
    auto secureElement = m_deps.secureElement();
    auto env = m_deps.env();
    if (secureElement->unsupportedCard())
        co_return ResponseCode::seProtocolMismatch;
    const auto context = env->environmentContext();
    if (!context)
        co_return ResponseCode::seIsNotPresent;
    if (!context->isReadyToSign()) {
        auto initializing = initialize(pin);
        co_return co_await initializing;
    }
    const auto info = secureElement->secureElement();
    if (!info)
        co_return ResponseCode::seIsNotPresent;
    StateChanges changes;
    changes.isPinEntered = info->pin.has_value();
    setEnvironmentFlags(changes, *env);
    m_deps.appState()->updateState(changes);
    // A PIN equal to the one already held is accepted without asking the card again. When none is
    // held, the empty optional equals no string, so the entry goes on to verifyPin.
    if (info->pin == pin) {
        refreshTokenInBackground(taxCoreApiUrl(), pin);
        auto starting = startSyncServices();
        co_await starting;
        co_return ResponseCode::allOK;
    }
    auto verifying = secureElement->verifyPin(pin);
    const ResponseCode code = co_await verifying;
    // Other codes, such as that of a wrong PIN, are returned as they are and start nothing.
    if (code == ResponseCode::pinOK) {
        auto starting = startSyncServices();
        co_await starting;
    }
    co_return code;
}

// Wraps initializeSteps so that a failure leaves as a response code and closes the progress
// operation. A rejected PIN is not an exception: initializeSteps completes the operation itself
// and its code passes straight through.
Task<ResponseCode> Initializer::initialize(std::string pin)
{
    auto self = shared_from_this();
    auto state = m_deps.appState();
    state->startOperation(text::kCardInitialization, LoadingOperation::cardInitialization,
                          text::kReadingCardInformation);
    std::exception_ptr failure;
    try {
        auto steps = initializeSteps(pin);
        co_return co_await steps;
    } catch (...) {
        failure = std::current_exception();
    }
    ErrorHandler::handle(failure, text::kCategory, text::kInitializeContext);
    state->completeOperation(text::kCardInitialization, false,
                             std::string(text::kInitializationFailed) + errorText(failure));
    // Rethrown to sort by type: an SdcException keeps its own code, anything else becomes
    // undefinedWarning. A networkError from initializeOnline therefore reaches the caller as
    // networkError.
    try {
        std::rethrow_exception(failure);
    } catch (const SdcException& e) {
        co_return e.code();
    } catch (...) {
        co_return ResponseCode::undefinedWarning;
    }
}

// Verifies the PIN first, then gets a configuration from the local store or the network, and
// starts the sync services last. Exceptions are left to initialize.
Task<ResponseCode> Initializer::initializeSteps(const std::string& pin)
{
    auto state = m_deps.appState();
    auto secureElement = m_deps.secureElement();
    auto env = m_deps.env();
    const auto info = secureElement->secureElement();
    state->updateOperation(text::kCardInitialization, text::kVerifyingPin, 0.1);
    auto verifying = secureElement->verifyPin(pin);
    const ResponseCode verified = co_await verifying;
    if (verified != ResponseCode::pinOK) {
        state->completeOperation(text::kCardInitialization, false,
                                 std::string(text::kPinVerificationFailed) + response_code::codeText(verified) + ")");
        co_return verified;
    }
    if (!info)
        throw std::runtime_error(text::kNoSecureElement);
    StateChanges pinEntered;
    pinEntered.isPinEntered = info->pin.has_value();
    state->updateState(pinEntered);
    env->loadTaxRateGroups();
    // Taken once, so the later steps and the background task work with the address of the card
    // that was verified here.
    const std::string address = taxCoreApiUrl();
    // A configured environment can work from local data, so the operator does not wait for the
    // network; the online part follows in the background.
    if (env->isConfigured()) {
        state->updateOperation(text::kCardInitialization, text::kLoadingLocalConfiguration, 0.5);
        auto restoring = m_deps.taxCore->restoreFromCachedToken();
        co_await restoring;
        initializeOnlineInBackground(address, pin);
    } else {
        auto checking = m_deps.connectivity()->isOnline();
        // co_await binds tighter than &&, so the link is asked only when the connection check says
        // online.
        const bool online = co_await checking && m_deps.taxCore->isAvailable();
        if (online) {
            state->updateOperation(text::kCardInitialization, text::kConnectingToServices, 0.5);
            // With no configuration yet the online step is awaited, and its failure fails the
            // whole initialization.
            auto connecting = initializeOnline(address, pin);
            co_await connecting;
            env->loadTaxRateGroups();
        } else {
            state->updateOperation(text::kCardInitialization, text::kLoadingLocalConfiguration, 0.5);
            auto restoring = m_deps.taxCore->restoreFromCachedToken();
            // A missing cached token is logged and no more: the PIN was right, so the entry still
            // ends with allOK.
            if (!co_await restoring)
                qWarning().noquote() << text::kNoCachedToken;
        }
    }
    StateChanges done;
    // Read from the environment after either branch has run, so the flags reflect what that branch
    // left behind.
    setEnvironmentFlags(done, *env);
    state->updateState(done);
    auto starting = startSyncServices();
    co_await starting;
    state->completeOperation(text::kCardInitialization, true, text::kCardInitializedSuccessfully);
    co_return ResponseCode::allOK;
}

// Obtains a token, from storage if still valid and otherwise fetched, and configures the
// environment with it. Failures are reported here and then thrown on as SdcException, for
// initialize when awaited or for spawn when in the background.
Task<> Initializer::initializeOnline(std::string taxCoreApiUrl, std::string pin)
{
    auto self = shared_from_this();
    auto state = m_deps.appState();
    std::exception_ptr failure;
    try {
        const std::string id = m_deps.taxCore->environmentId();
        auto storage = m_deps.secureStorage();
        auto reading = storage->readToken(id);
        std::optional<AuthToken> token = co_await reading;
        // A missing token counts as expired; the order of the test also keeps isExpired from being
        // called on an empty optional.
        const bool expired = !token || token->isExpired(*m_deps.clock);
        if (expired) {
            logInfo(std::string(text::kFetchingNewToken) + (token ? "true" : "false") + text::kFetchingNewTokenExpired
                    + (expired ? "true" : "false") + ")");
            // The old token is deleted before the fetch, so if the fetch fails the expired one is
            // not left in storage.
            auto deleting = storage->deleteToken(id);
            co_await deleting;
            auto fetching = m_deps.taxCore->fetchToken(taxCoreApiUrl, pin);
            token = co_await fetching;
            logInfo(text::kTokenFetched + token->expiresAt + ")");
        } else {
            logInfo(text::kUsingCachedToken + token->expiresAt + ")");
        }
        auto configuring = m_deps.taxCore->configureWithToken(*token);
        co_await configuring;
        auto commands = m_deps.taxCore->processOnStartInitCommands();
        // A false answer is reported but does not stop the run: the token is already configured at
        // this point.
        if (!co_await commands)
            ErrorHandler::handle(std::string_view(text::kNotifyOnlineFailed), text::kCategory, text::kOnlineContext);
        m_deps.env()->loadTaxRateGroups();
        if (m_deps.taxCore->isOutboxSyncRunning())
            spawn(m_deps.taxCore->triggerSync(), text::kCategory, text::kOnlineContext);
        state->completeOperation(text::kCardInitializationOnline, true, text::kCardInitializedOnline);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    ErrorHandler::handle(failure, text::kCategory, text::kOnlineContext);
    state->completeOperation(text::kCardInitializationOnline, false,
                             std::string(text::kInitializationFailed) + errorText(failure));
    try {
        std::rethrow_exception(failure);
    } catch (const SdcException&) {
        throw;
    } catch (...) {
        // Other exception types become networkError, so initialize returns that code rather than
        // undefinedWarning.
        throw SdcException(ResponseCode::networkError);
    }
}

// Takes its strings by value because it is spawned: the caller's strings may be gone when it
// resumes. Being offline is no error here, as the card already runs on its local configuration.
Task<> Initializer::initializeOnlineIfConnected(std::string address, std::string pin)
{
    auto self = shared_from_this();
    auto checking = m_deps.connectivity()->isOnline();
    if (!co_await checking || !m_deps.taxCore->isAvailable())
        co_return;
    auto connecting = initializeOnline(address, pin);
    co_await connecting;
}

// Fetches a new token without looking at the stored one or deleting it, so a failed refresh leaves
// storage as it was. Used when a PIN that is already held is entered again.
Task<> Initializer::backgroundTokenRefresh(std::string address, std::string pin)
{
    auto self = shared_from_this();
    auto checking = m_deps.connectivity()->isOnline();
    if (!co_await checking || !m_deps.taxCore->isAvailable()) {
        logInfo(text::kOfflineTokenRefresh);
        co_return;
    }
    auto fetching = m_deps.taxCore->fetchToken(address, pin);
    const AuthToken token = co_await fetching;
    logInfo(text::kBackgroundRefreshDone + token.expiresAt + ")");
    auto configuring = m_deps.taxCore->configureWithToken(token);
    co_await configuring;
    if (m_deps.taxCore->isOutboxSyncRunning()) {
        auto syncing = m_deps.taxCore->triggerSync();
        co_await syncing;
    }
}

void Initializer::initializeOnlineInBackground(const std::string& address, const std::string& pin)
{
    // The references are copied into the coroutine's own parameters at this call, so they need not
    // outlive it.
    spawn(initializeOnlineIfConnected(address, pin), text::kCategory, text::kOnlineBackgroundContext);
}

void Initializer::refreshTokenInBackground(const std::string& address, const std::string& pin)
{
    spawn(backgroundTokenRefresh(address, pin), text::kCategory, text::kTokenRefreshContext);
}

// Runs after each accepted PIN, so it can be reached again while the services are already going.
// With an incomplete environment it does nothing; a later PIN entry gets another chance.
Task<> Initializer::startSyncServices()
{
    if (!m_deps.env()->isEnvironmentComplete())
        co_return;
    spawn(m_deps.taxCore->startOutboxSync(), text::kCategory, text::kStartOutboxContext);
    try {
        // An error in starting the audit cycle is reported and swallowed, so it does not turn an
        // accepted PIN into a failure.
        m_deps.taxCore->startAuditCycle();
    } catch (const std::exception& e) {
        ErrorHandler::handle(e, text::kCategory, text::kStartAuditContext);
    }
}

// Each step has its own try block, so an error in one does not skip those after it. The sync and
// audit services are stopped first, then pending config writes are waited for, and the app state
// is reset last.
Task<> Initializer::shutdown()
{
    auto self = shared_from_this();
    logInfo("Initializer shutting down");
    try {
        m_deps.taxCore->stopOutboxSync();
    } catch (const std::exception& e) {
        qWarning() << "Error stopping OutboxSyncService:" << e.what();
    }
    try {
        m_deps.taxCore->stopAuditCycle();
    } catch (const std::exception& e) {
        qWarning() << "Error stopping AuditCycleService:" << e.what();
    }
    try {
        if (auto time = m_deps.time ? m_deps.time() : nullptr)
            time->reset();
    } catch (const std::exception& e) {
        qWarning() << "Error resetting TimeService:" << e.what();
    }
    try {
        auto env = m_deps.env();
        // The service is passed as a parameter, not captured: parameters live in the coroutine's
        // frame, while captures live in the lambda object, which is gone if the flush outlasts the
        // time limit. The bool gives within a value to return, so an empty optional means the time
        // ran out.
        auto flushed = [](std::shared_ptr<EnvService> service) -> Task<bool> {
            auto flushing = service->flushConfigWrites();
            co_await flushing;
            co_return true;
        };
        const auto scheduler = m_deps.scheduler ? m_deps.scheduler : Scheduler::system();
        auto bounded = within(flushed(env), kConfigFlushBound, *scheduler);
        const std::optional<bool> done = co_await bounded;
        if (!done)
            qWarning("Config writes still under way at shutdown; not waited for");
    } catch (const std::exception& e) {
        qWarning() << "Error waiting for config writes:" << e.what();
    }
    try {
        m_deps.appState()->resetToDefaults();
    } catch (const std::exception& e) {
        qWarning() << "Error during shutdown:" << e.what();
    }
}

} // namespace orvane
