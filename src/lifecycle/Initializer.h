#pragma once

#include "async/Async.h"
#include "async/CommandLock.h"
#include "async/Scheduler.h"
#include "base/DateTime.h"
#include "base/ResponseCode.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class AppStateManager;
class ConnectivityService;
class EnvService;
class OperatorInterface;
class SecureElementService;
class SecureStorageService;
class TaxCoreLink;
class TimeService;

namespace initializer_text {
inline constexpr const char* kCategory = "INITIALIZATION_ERROR";
inline constexpr const char* kInitCardContext = "Initializer.initCard";
inline constexpr const char* kInitializeContext = "Initializer.initialize";
inline constexpr const char* kOnlineContext = "Initializer.initializeOnline";
inline constexpr const char* kOnlineBackgroundContext = "Initializer._initializeOnlineInBackground";
inline constexpr const char* kTokenRefreshContext = "Initializer._refreshTokenInBackground";
inline constexpr const char* kStartOutboxContext = "Initializer._startSyncServices.startOutboxSync";
inline constexpr const char* kStartAuditContext = "Initializer._startSyncServices.startAuditCycle";

inline constexpr const char* kCardRead = "card_read";
inline constexpr const char* kCardInitialization = "card_initialization";
inline constexpr const char* kCardInitializationOnline = "card_initialization_online";

inline constexpr const char* kReadingCardInformation = "Reading card information...";
inline constexpr const char* kReadingSecureElement = "Reading secure element...";
inline constexpr const char* kInitializingEnvironment = "Initializing environment...";
inline constexpr const char* kExportingPublicKey = "Exporting public key...";
inline constexpr const char* kConfiguringOffline = "Configuring offline mode...";
inline constexpr const char* kCardReadSuccessfully = "Card read successfully";
inline constexpr const char* kUnsupportedCard = "Unsupported card";
inline constexpr const char* kCardInitializationFailed = "Card initialization failed: ";
inline constexpr const char* kRemoveAndReinsert = "Card initialization failed. Please remove and reinsert the card.";
inline constexpr const char* kFailedToReadSecureElement = "Failed to read secure element";
inline constexpr const char* kVerifyingPin = "Verifying PIN...";
inline constexpr const char* kPinVerificationFailed = "PIN verification failed (";
inline constexpr const char* kLoadingLocalConfiguration = "Loading local configuration...";
inline constexpr const char* kConnectingToServices = "Connecting to services...";
inline constexpr const char* kCardInitializedSuccessfully = "Card initialized successfully";
inline constexpr const char* kCardInitializedOnline = "Card initialized online successfully";
inline constexpr const char* kInitializationFailed = "Initialization failed: ";
inline constexpr const char* kNotifyOnlineFailed = "Failed to notify TaxCore online, but continuing initialization";
inline constexpr const char* kNoCachedToken = "No cached TaxCore token; working offline";
inline constexpr const char* kOfflineTokenRefresh = "Offline: TaxCore token not refreshed";
inline constexpr const char* kUsingCachedToken = "Using cached token (expires: ";
inline constexpr const char* kFetchingNewToken = "Fetching new token (cached: ";
inline constexpr const char* kFetchingNewTokenExpired = ", expired: ";
inline constexpr const char* kTokenFetched = "Token fetched successfully (expires: ";
inline constexpr const char* kBackgroundRefreshDone = "Background token refresh successful (expires: ";
inline constexpr const char* kNoUid = "Card certificate has no UID";
inline constexpr const char* kNoPublicKey = "Card exported no TaxCore public key";
inline constexpr const char* kFoldersNotPrepared = "Card data folders could not be prepared";
inline constexpr const char* kNoSecureElement = "No secure element is held";
inline constexpr const char* kCardGone = "Card removed during initialization";
} // namespace initializer_text

// Turns an inserted card into a working E-SDC: reads it, prepares its environment and
// folders, starts the local server and time sync; on PIN entry verifies the PIN, brings
// the TaxCore link up and starts the background services. Keeps no card data of its own.
// Main event loop only; hold it in a shared_ptr.
class Initializer final : public std::enable_shared_from_this<Initializer> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<TimeService>()> time;
        std::function<std::shared_ptr<ConnectivityService>()> connectivity;
        std::function<std::shared_ptr<SecureStorageService>()> secureStorage;
        std::shared_ptr<TaxCoreLink> taxCore;
        std::function<std::shared_ptr<AppStateManager>()> appState;
        std::function<std::shared_ptr<OperatorInterface>()> operatorInterface;
        // Starts the local server when none runs; empty: no server in this build.
        std::function<Task<>()> startHttpServer;
        // Moves on at every card or reader event: a step that resumes after it moved
        // changes nothing.
        std::function<std::uint64_t()> cardGeneration;
        // Once the PIN is verified: resolves a signing that a crash or a lost card answer
        // interrupted, before the PIN answer lets new invoices in. Never fails; may be empty.
        std::function<Task<>()> recoverSigning;
        const Clock* clock = &Clock::system();
        // Bounds the wait for the config writes at shutdown; none: the system scheduler.
        std::shared_ptr<Scheduler> scheduler;
    };

    // How long shutdown waits for the config writes under way: a stalled disk must not
    // hold the program's stop or a service restart.
    static constexpr std::chrono::seconds kConfigFlushBound{10};

    explicit Initializer(Collaborators collaborators);
    Initializer(const Initializer&) = delete;
    Initializer& operator=(const Initializer&) = delete;

    // First card while no local server runs; allOK.
    Task<ResponseCode> init();
    Task<> reinitCard();
    // Never fails its caller.
    Task<> initCard();
    // POS or operator PIN. Calls are served one at a time; a call that waited behind one
    // with the same PIN gets that call's answer without running its steps again.
    Task<ResponseCode> initializeWithPin(std::string pin);
    Task<ResponseCode> initialize(std::string pin);
    // SdcException on failure (networkError unless the cause was one).
    Task<> initializeOnline(std::string taxCoreApiUrl, std::string pin);
    // Stops the background services and waits at most kConfigFlushBound for the config
    // writes; a write still under way then goes on by itself.
    Task<> shutdown();

private:
    Task<> readCard(std::uint64_t generation);
    void checkGeneration(std::uint64_t generation) const;
    void publishCardReadFailure(std::exception_ptr error, bool unsupported);
    Task<ResponseCode> pinEntry(const std::string& pin);
    Task<ResponseCode> initializeSteps(const std::string& pin);
    Task<> startSyncServices();
    void initializeOnlineInBackground(const std::string& address, const std::string& pin);
    void refreshTokenInBackground(const std::string& address, const std::string& pin);
    Task<> backgroundTokenRefresh(std::string address, std::string pin);
    Task<> initializeOnlineIfConnected(std::string address, std::string pin);
    void startTimeSync();
    std::string taxCoreApiUrl() const;
    std::uint64_t generation() const;

    Collaborators m_deps;
    CommandLock m_pinLock;
    struct PinOutcome {
        std::string pin;
        ResponseCode code;
    };
    std::optional<PinOutcome> m_lastPinOutcome;
};

} // namespace orvane
