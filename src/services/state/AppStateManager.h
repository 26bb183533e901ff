#pragma once

#include "async/Scheduler.h"
#include "async/Stream.h"
#include "services/state/AppScreenState.h"
#include "services/state/ProgressService.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvane {

class ServiceRegistry;

// One kind of message among the state's messages: those beginning with `prefix` are
// replaced by `message`, or removed when it is none.
struct MessageChange {
    std::string prefix;
    std::optional<std::string> message;
};

// The changes AppStateManager::updateState merges. A change left empty keeps its field,
// so no field can be cleared this way, with two exceptions: loadingOperation always takes
// the given value (leaving it empty sets it to none), and selectedReader, given as none,
// clears the reader.
struct StateChanges {
    std::optional<bool> isCardUnsupported{};
    std::optional<bool> isInitializing{};
    std::optional<bool> isCardPresent{};
    std::optional<bool> isConfigured{};
    std::optional<bool> isServerRunning{};
    std::optional<std::string> seVersion{};
    std::optional<std::vector<std::string>> readers{};
    CertificateInfoPtr seCertInfo{}; // null: not given
    std::optional<LoadingOperation> loadingOperation{};
    std::optional<std::string> progressMessage{};
    std::optional<double> progress{};
    std::optional<std::string> amount{};
    std::optional<std::string> errorMessage{};
    std::optional<bool> operationFlag{};
    std::optional<bool> isInitialized{};
    std::optional<bool> isPinEntered{};
    std::optional<bool> isAuditRequired{};
    std::optional<bool> hasError{};
    // Not given: kept. Given as none: no reader is selected (the selected one was unplugged).
    std::optional<std::optional<std::string>> selectedReader{};
    // Applied to the messages of the base it is merged into, so that changes queued
    // before it are kept.
    std::optional<MessageChange> message{};

    // The card's amount status as the state shows it: its text (amount) and whether the
    // card holds a sum not yet audited (isAuditRequired).
    StateChanges& withAmountStatus(const AmountStatus& status);
};

namespace app_state_text {
inline constexpr const char* kLogName = "AppStateManager";
inline constexpr const char* kUpdated = "App state updated: ";
inline constexpr const char* kProgressError = "Progress update error: ";
} // namespace app_state_text

// Owns the one current AppScreenState. Bursts of updateState calls are merged and
// published once, 50 ms after the last; replaceState and the reset operations publish
// at once. Also the bridge from the registered ProgressService into the state.
// Used only on the main event loop.
class AppStateManager final {
public:
    static constexpr std::chrono::milliseconds kPublishDelay{50};

    // The process-wide instance, on the system scheduler and the process registry. It is
    // never destroyed, so no timer of it outlives the event loop at exit.
    static const std::shared_ptr<AppStateManager>& instance();
    // A manager of its own (tests); subscribes to progress on the scheduler's next turn.
    static std::shared_ptr<AppStateManager> create(std::shared_ptr<Scheduler> scheduler, ServiceRegistry& registry);

    AppStateManager(const AppStateManager&) = delete;
    AppStateManager& operator=(const AppStateManager&) = delete;

    // Replays the latest published record to each new listener, then every later one.
    ReplayValue<AppScreenState>& stream() { return m_stream; }
    // The latest published record (not the pending one).
    AppScreenState currentState() const { return m_stream.value(); }

    void updateState(const StateChanges& changes);
    // The card's amount status into the state (StateChanges::withAmountStatus).
    void publishAmountStatus(const AmountStatus& status);
    // Publishes the state at once, with the standing messages added.
    void replaceState(const AppScreenState& state);
    // Card removed or reader lost: the card-related fields back to their defaults.
    void resetCardState();
    void resetToDefaults();
    // A message about the program itself (its card plug-in is missing): shown from now on
    // in every state, through card removals, resets and service restarts.
    void addStandingMessage(const std::string& text);

    // Forward to the registered ProgressService, subscribing to it first.
    void startOperation(const std::string& id, LoadingOperation kind, const std::string& message,
                        bool operationFlag = false);
    void updateOperation(const std::string& id, const std::string& message, double fraction);
    void completeOperation(const std::string& id, bool success, std::optional<std::string> message = std::nullopt);

    // Subscribes to the registered ProgressService unless already listening to it.
    void subscribeToProgress();
    // After a service restart: drops the old subscription and subscribes again.
    void reinitializeProgressListener();

private:
    AppStateManager(std::shared_ptr<Scheduler> scheduler, ServiceRegistry& registry);

    void publishPending();
    AppScreenState withStandingMessages(AppScreenState state) const;
    void onProgressUpdate(const ProgressUpdate& update);
    void applyFinalUpdate(const ProgressUpdate& update);
    // A success of the kind: its last failure text is forgotten, and no longer shown.
    static void clearOperationError(AppScreenState& state, LoadingOperation kind);
    // The registered ProgressService, listened to; none when there is none.
    std::shared_ptr<ProgressService> listenToRegisteredProgress();
    std::shared_ptr<ProgressService> registeredProgressService(const std::string& operationId);

    std::shared_ptr<Scheduler> m_scheduler;
    ServiceRegistry& m_registry;
    ReplayValue<AppScreenState> m_stream{AppScreenState{}};
    std::optional<AppScreenState> m_pending;
    // Both timers are owned here and cancelled with the manager, so their callbacks may
    // use `this`.
    TimerHandle m_publishTimer;
    TimerHandle m_initialSubscribe;
    Subscription m_progressSubscription;
    std::weak_ptr<ProgressService> m_progressSource;
    std::vector<std::string> m_standingMessages;
};

} // namespace orvane
