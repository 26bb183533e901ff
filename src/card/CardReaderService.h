#pragma once

#include "async/Async.h"
#include "async/CommandLock.h"
#include "async/Scheduler.h"
#include "card/CardServiceDesktop.h"
#include "card/Pcsc.h"
#include "secure_element/Apdu.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

namespace card_text {
inline constexpr const char* kApduErrorCategory = "APDU_ERROR";
inline constexpr const char* kInsNotAvailable = "n/a";
inline constexpr const char* kApduCommandIns = "APDU command INS=";
inline constexpr const char* kFailedWithStatus = " failed with status ";
inline constexpr const char* kTransportErrorIns = "APDU transport error for command INS=";
inline constexpr const char* kReleasingLock = "Releasing card command lock due to error: ";
inline constexpr const char* kFailedToPersistLog = "[CardReaderService] Failed to persist card error log entry: ";

inline constexpr const char* kCardInitFailed = "Card initialization failed. Please remove and reinsert the card.";
inline constexpr const char* kErrorHandlingInsertion = "Error handling card insertion: ";
inline constexpr const char* kErrorHandlingRemoval = "Error handling card removal: ";
inline constexpr const char* kErrorHandlingReaderLoss = "Error handling reader disconnection: ";
inline constexpr const char* kErrorRefreshingReaders = "Error refreshing readers: ";
inline constexpr const char* kErrorGettingSelectedReader = "Error getting selected reader: ";
inline constexpr const char* kErrorTriggeringSync = "Error triggering sync on card insertion: ";
inline constexpr const char* kSkippingRetry = "Skipping card init retry for another ";
inline constexpr const char* kSkippingRetryAfter = "s after ";
inline constexpr const char* kFailedAttempts = " failed attempt(s)";
// Lower-case parts of a failure text that put it down to the card having gone.
inline constexpr const char* kCardGoneMarkers[] = {"removed", "no card", "not present"};
} // namespace card_text

namespace card_timing {
inline constexpr std::chrono::seconds kRefreshListTimeout{2};
inline constexpr std::chrono::seconds kRefreshSelectedTimeout{1};
inline constexpr std::chrono::milliseconds kRemovalDelay{300};
inline constexpr std::chrono::seconds kFirstRetryBackoff{5};
inline constexpr std::chrono::seconds kMaxRetryBackoff{60};
// From this failure count on the back-off stays at its maximum.
inline constexpr int kMaxBackoffFailures = 5;
} // namespace card_timing

class AppStateManager;
class NotificationService;
class PluginChannel;

// The collaborators above the card layer, filled by the composition root. An empty hook
// is skipped; an empty predicate counts as false.
struct CardEventHooks {
    std::function<bool()> serverRunning;              // the local server runs
    std::function<Task<>()> initCard;                 // card set-up while no server runs
    std::function<Task<>()> reinitCard;               // card set-up beside a running server
    std::function<void()> resetEnvironment;           // the per-card environment dropped
    std::function<Task<>()> restartDependentServices; // the card-dependent services reset
    std::function<bool()> syncRunning;                // the outbox synchronisation runs
    std::function<Task<>()> triggerSync;              // one outbox synchronisation pass
    std::function<void()> closeOpenDialog;            // the operator's open dialog closed
};

// "0x" and the command's second byte in two upper-case hex digits; "n/a" under 2 bytes.
std::string insText(const Bytes& command);
// SW1 SW2 as four upper-case hex digits ("63C2").
std::string statusText(const ApduResponse& response);

// The application's one entry point to the card readers: owns the card backend, lets
// one card exchange at a time reach the card, in the order asked, publishes the readers
// into the application state and turns card and reader events into the application's
// reactions. Every event increases the generation; work started for an event changes
// nothing once its generation has passed. Hold it in a shared_ptr; main event loop only.
class CardReaderService final : public std::enable_shared_from_this<CardReaderService> {
public:
    using BackendFactory = std::function<std::shared_ptr<CardServiceDesktop>()>;
    using NotificationProvider = std::function<std::shared_ptr<NotificationService>()>;

    // The backend over the given PC/SC, scheduler and store of the reader choice; the
    // application state of AppStateManager::instance() when none is given.
    CardReaderService(std::shared_ptr<PcscApi> pcsc, std::shared_ptr<Scheduler> scheduler,
                      CardServiceDesktop::StorageProvider storage,
                      CardServiceDesktop::MonotonicClock monotonic = &std::chrono::steady_clock::now,
                      std::shared_ptr<AppStateManager> appState = nullptr);
    CardReaderService(const CardReaderService&) = delete;
    CardReaderService& operator=(const CardReaderService&) = delete;

    // Set once, before monitoring starts.
    void setEventHooks(CardEventHooks hooks) { m_hooks = std::move(hooks); }
    // Where card status notices go; the registered NotificationService until set. A
    // provider that gives none means no notice.
    void setNotificationProvider(NotificationProvider provider) { m_notifications = std::move(provider); }

    // Once: creates and initialises the backend and subscribes to its four event streams.
    Task<> initialize();
    bool isBackendReady() const { return m_backendReady; }
    std::shared_ptr<CardServiceDesktop> backend() const { return m_backend; }

    // Initialises when needed, publishes the readers, starts the backend's presence poll.
    Task<> startMonitoring();
    // Returns at once: the backend's stop runs on; the subscriptions end for good.
    void stopMonitoring();
    void dispose();
    bool isMonitoring() const { return m_monitoring; }

    Task<std::vector<std::string>> listReaders();
    // Fails as the backend's selection fails; publishes the readers after it.
    Task<> selectReader(std::string name);
    // Writes the readers (only when the list changed) and the selected reader into the
    // application state; never fails.
    Task<> refreshReaders();

    // Asked for every card-inserted event: admits (and marks the card as initialising)
    // unless a card is initialising or initialised or the back-off still runs.
    bool canRetryCardInit();
    // What is left of the wait after the last failed card initialisation (5, 10, 20, 40,
    // then 60 s after the first to fifth failure); zero without a failure.
    std::chrono::milliseconds retryBackoffRemaining() const;

    // The backend's events; each returns at once and never throws.
    void onCardInserted(const std::string& reader);
    void onCardRemoved(const std::string& reader);
    void onReaderConnected(const std::string& reader);
    void onReaderDisconnected(const std::string& reader);

    std::uint64_t generation() const { return m_generation; }
    bool isInitialising() const { return m_initialising; }
    bool isInitialised() const { return m_initialised; }
    int failureCount() const { return m_failureCount; }

    // One exchange under the command lock. A status other than 90 00 is returned (and
    // logged); transport failures are passed on.
    Task<ApduResponse> transmit(Bytes command);
    // The command lock for a whole card operation (select, verify, command): no other
    // exchange reaches the card until the guard goes. Use transmitLocked while holding it.
    Task<CommandLock::Guard> beginOperation();
    // An exchange under a guard of beginOperation; std::logic_error for a foreign guard.
    Task<ApduResponse> transmitLocked(const CommandLock::Guard& guard, Bytes command);

    // The card plug-in's channel, handed to the backend; set before the first token fetch.
    void setPluginChannel(std::shared_ptr<PluginChannel> channel);
    // The one reader the backend uses (CardServiceDesktop::setOnlyReader); set before it is created.
    void setOnlyReader(std::optional<std::string> name) { m_onlyReader = std::move(name); }
    // The response body of the plug-in's HTTPS GET of `url` over mutual TLS with the card.
    // Holds the command lock for the whole fetch, so the plug-in's card commands never fall
    // between those of another card operation. A failure is filed in the error log
    // ("Token fetch failed: " and its text; "APDU_ERROR" when the text names the card, a
    // reader or a session, else "TAXCORE_ERROR") and passed on unchanged.
    Task<std::string> fetchToken(std::string pin, std::string url);

    // Files a card failure in the error log when there is one; never fails, never waits.
    void logCardError(std::string errorCode, std::string message, std::optional<std::string> stackTrace = std::nullopt,
                      std::string category = card_text::kApduErrorCategory);

    const CommandLock& commandLock() const { return m_commandLock; }

private:
    using TimePoint = std::chrono::steady_clock::time_point;

    Task<ApduResponse> exchange(Bytes command);
    void logTokenFailure(std::exception_ptr failure);
    Task<> ensureBackend();
    static Task<> persistCardError(std::string category, std::string message, std::string errorCode,
                                   std::optional<std::string> stackTrace);

    void subscribeToBackend();
    void cancelSubscriptions();
    void resetCardFlags();
    Task<> handleCardInserted(std::uint64_t generation);
    Task<> initializeCard();
    void finishCardInit();
    void recordInitFailure(std::uint64_t generation, const std::string& failure);
    Task<> handleCardRemoved();
    Task<> handleReaderDisconnected();
    Task<std::vector<std::string>> readersWithin(const std::shared_ptr<CardServiceDesktop>& backend);
    // The backend's selection (none: no reader selected); not known on a time-out or failure.
    Task<std::optional<std::optional<std::string>>> selectedWithin(const std::shared_ptr<CardServiceDesktop>& backend);
    // A selection not known keeps the one shown; a known one, none included, replaces it.
    void publishReaders(const std::vector<std::string>& readers,
                        const std::optional<std::optional<std::string>>& selected);
    void notifyCardStatus(std::optional<bool> present, std::optional<bool> configured, std::optional<bool> pinEntered);
    void closeOpenDialog();
    void resetEnvironment();
    Task<> restartDependentServices();
    // Runs fn later on the event loop while this service still exists.
    void onNextTurn(std::function<void(CardReaderService&)> fn);

    std::shared_ptr<PcscApi> m_pcsc;
    std::shared_ptr<Scheduler> m_scheduler;
    CardServiceDesktop::StorageProvider m_storage;
    CardServiceDesktop::MonotonicClock m_monotonic;

    std::shared_ptr<CardServiceDesktop> m_backend;
    std::shared_ptr<PluginChannel> m_plugin;
    std::optional<std::string> m_onlyReader;
    std::shared_ptr<AppStateManager> m_appState;
    CommandLock m_commandLock;
    bool m_backendReady = false;
    bool m_monitoring = false;
    std::uint64_t m_generation = 0;
    bool m_initialising = false;
    bool m_initialised = false;
    int m_failureCount = 0;
    std::optional<TimePoint> m_lastFailure;
    Subscription m_cardInsertedSubscription;
    Subscription m_cardRemovedSubscription;
    Subscription m_readerConnectedSubscription;
    Subscription m_readerDisconnectedSubscription;
    std::vector<std::string> m_publishedReaders;
    TimerHandle m_removalTimer;

    CardEventHooks m_hooks;
    NotificationProvider m_notifications;
};

} // namespace orvane
