#pragma once

#include "async/Scheduler.h"
#include "async/Stream.h"
#include "base/DateTime.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvane {

enum class NotificationSeverity { critical, warning, info, success };

// The kinds of status notification. The card services raise the first four and
// withdraw the next four; the last six are never raised.
enum class NotificationType {
    smartCardMissing,
    smartCardNotConfigured,
    enterPinRequired,
    readyToSign,
    auditTransferInProgress,
    firmwareUpdateInProgress,
    commandInProgress,
    timeForAudit,
    certificateExpiringSoon,
    taxCoreUnreachable,
    signingLimitReached,
    secureElementLocked,
    auditCompleted,
    updateAvailable,
};

NotificationSeverity severityOf(NotificationType type);
std::string_view notificationTypeName(NotificationType type);
std::string_view notificationSeverityName(NotificationSeverity severity);
// "NotificationType.smartCardMissing", "NotificationSeverity.critical"
std::string toString(NotificationType type);
std::string toString(NotificationSeverity severity);

namespace notification_text {
inline constexpr const char* kLogName = "NotificationService";
inline constexpr const char* kSmartCardMissing = "Smart card is missing or unavailable";
inline constexpr const char* kSmartCardNotConfigured = "Smart card needs configuration";
inline constexpr const char* kEnterPinRequired = "Enter PIN code for secure element";
inline constexpr const char* kReadyToSign = "E-SDC is ready to sign invoices";
} // namespace notification_text

struct AppNotification {
    std::string id{}; // creation time in whole milliseconds since the epoch
    NotificationType type = NotificationType::smartCardMissing;
    std::string message{};
    DateTime createdAt{}; // local time
    bool persistent = true;

    bool operator==(const AppNotification&) const = default;
};

// What the card services know about the card; a flag left empty was not given.
struct CardStatus {
    std::optional<bool> cardPresent{};
    std::optional<bool> configured{};
    std::optional<bool> pinEntered{};
    std::optional<bool> readyToSign{};
};

// The operator's status notifications: at most one active per kind, and a history of
// what was shown. Listeners are told synchronously, without arguments, after each
// change and then read the lists again. Used only on the main event loop.
class NotificationService final {
public:
    static constexpr std::size_t kHistoryLimit = 100;
    static constexpr std::chrono::seconds kDuplicateWindow{5};

    explicit NotificationService(std::shared_ptr<Scheduler> scheduler);
    NotificationService(const NotificationService&) = delete;
    NotificationService& operator=(const NotificationService&) = delete;

    // The listener is called until the returned handle is cancelled or destroyed.
    [[nodiscard]] Subscription addListener(std::function<void()> listener);

    void updateCardStatus(const CardStatus& status);
    void showNotification(const std::string& message, NotificationType type);
    void removeByType(NotificationType type);
    // Removes every active notification with the id (the operator's dismiss).
    void removeNotification(const std::string& id);
    void clearActive();
    void clearNonPersistent();
    void clearHistory();
    void clearAll();
    // Shutdown: drops every listener; no change is announced afterwards.
    void dispose();

    // Copies, in order of arrival and oldest first.
    std::vector<AppNotification> activeNotifications() const { return m_active; }
    std::vector<AppNotification> history() const;

private:
    // The instant is kept beside the local createdAt, which is ambiguous in the hour a
    // clock change repeats.
    struct HistoryEntry {
        AppNotification notification;
        std::int64_t createdUtcMicros;
    };
    struct Listener {
        std::shared_ptr<bool> alive;
        std::function<void()> call;
    };

    void show(NotificationType type);
    void addToHistory(const AppNotification& notification, std::int64_t createdUtcMicros);
    void notifyListeners();

    std::shared_ptr<Scheduler> m_scheduler;
    std::vector<AppNotification> m_active;
    std::vector<HistoryEntry> m_history;
    std::map<NotificationType, AppNotification> m_activeByKind;
    std::vector<Listener> m_listeners;
    bool m_disposed = false;
};

} // namespace orvane
