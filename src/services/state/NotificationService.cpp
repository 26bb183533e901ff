/*
 * Holds the notifications now on display and a bounded history of past ones, and tells listeners
 * when either changes. updateCardStatus turns a card status into notices to show or withdraw; both
 * end in the general show and remove methods, which call notifyListeners. m_active is the
 * displayed list, while m_activeByKind remembers the latest notification of each kind, so that a
 * new one replaces the old and a kind can be withdrawn without knowing its id. After dispose,
 * listeners are no longer called.
 */
#include "services/state/NotificationService.h"

#include "async/Async.h"

#include <QLoggingCategory>
#include <QString>

#include <algorithm>
#include <exception>

namespace orvane {

namespace {

Q_LOGGING_CATEGORY(lcNotifications, notification_text::kLogName)

struct KindInfo {
    std::string_view name;
    NotificationSeverity severity;
};

// The one place that ties a kind to its name and severity. Without a default label, compiler
// warnings can point out a new kind that has no case; a value outside the enum falls through to
// "unknown".
KindInfo kindInfo(NotificationType type)
{
    using S = NotificationSeverity;
    switch (type) {
    case NotificationType::smartCardMissing:
        return {"smartCardMissing", S::critical};
    case NotificationType::smartCardNotConfigured:
        return {"smartCardNotConfigured", S::warning};
    case NotificationType::enterPinRequired:
        return {"enterPinRequired", S::warning};
    case NotificationType::readyToSign:
        return {"readyToSign", S::success};
    case NotificationType::auditTransferInProgress:
        return {"auditTransferInProgress", S::info};
    case NotificationType::firmwareUpdateInProgress:
        return {"firmwareUpdateInProgress", S::info};
    case NotificationType::commandInProgress:
        return {"commandInProgress", S::info};
    case NotificationType::timeForAudit:
        return {"timeForAudit", S::warning};
    case NotificationType::certificateExpiringSoon:
        return {"certificateExpiringSoon", S::warning};
    case NotificationType::taxCoreUnreachable:
        return {"taxCoreUnreachable", S::warning};
    case NotificationType::signingLimitReached:
        return {"signingLimitReached", S::critical};
    case NotificationType::secureElementLocked:
        return {"secureElementLocked", S::critical};
    case NotificationType::auditCompleted:
        return {"auditCompleted", S::success};
    case NotificationType::updateAvailable:
        return {"updateAvailable", S::info};
    }
    return {"unknown", S::info};
}

// The message of each kind the card services raise.
const char* raisedMessage(NotificationType type)
{
    switch (type) {
    case NotificationType::smartCardMissing:
        return notification_text::kSmartCardMissing;
    case NotificationType::smartCardNotConfigured:
        return notification_text::kSmartCardNotConfigured;
    case NotificationType::enterPinRequired:
        return notification_text::kEnterPinRequired;
    case NotificationType::readyToSign:
        return notification_text::kReadyToSign;
    // updateCardStatus shows only the four kinds above; callers of showNotification bring their
    // own text.
    default:
        return "";
    }
}

// Taken down at every card status update, whatever values it carries.
constexpr NotificationType kWithdrawnOnCardStatus[] = {
    NotificationType::auditTransferInProgress, NotificationType::firmwareUpdateInProgress,
    NotificationType::commandInProgress, NotificationType::timeForAudit};

// Rounds down instead of toward zero, for a positive divisor: -1500 by 1000 divides to -1 with
// remainder -500 and so gives -2, while 1500 gives 1.
std::int64_t floorDiv(std::int64_t value, std::int64_t divisor)
{
    const std::int64_t q = value / divisor;
    return (value % divisor < 0) ? q - 1 : q;
}

} // namespace

NotificationSeverity severityOf(NotificationType type)
{
    return kindInfo(type).severity;
}

std::string_view notificationTypeName(NotificationType type)
{
    return kindInfo(type).name;
}

std::string_view notificationSeverityName(NotificationSeverity severity)
{
    switch (severity) {
    case NotificationSeverity::critical:
        return "critical";
    case NotificationSeverity::warning:
        return "warning";
    case NotificationSeverity::info:
        return "info";
    case NotificationSeverity::success:
        return "success";
    }
    return "unknown";
}

std::string toString(NotificationType type)
{
    return "NotificationType." + std::string(notificationTypeName(type));
}

std::string toString(NotificationSeverity severity)
{
    return "NotificationSeverity." + std::string(notificationSeverityName(severity));
}

NotificationService::NotificationService(std::shared_ptr<Scheduler> scheduler) : m_scheduler(std::move(scheduler))
{
}

Subscription NotificationService::addListener(std::function<void()> listener)
{
    // After dispose the listener is not stored and the caller gets an empty subscription.
    if (m_disposed)
        return Subscription();
    // The flag is shared by the list entry and the subscription. Once it is false, notifyListeners
    // skips the entry and removes it on a later round.
    auto alive = std::make_shared<bool>(true);
    m_listeners.push_back({alive, std::move(listener)});
    return Subscription(alive);
}

void NotificationService::updateCardStatus(const CardStatus& status)
{
    if (status.cardPresent == false) {
        // The configuration and PIN notices of the removed card stay as they were.
        show(NotificationType::smartCardMissing);
    } else {
        removeByType(NotificationType::smartCardMissing);
        // The branch is also taken when cardPresent equals neither false nor true. present is then
        // false, and both the configuration and the PIN notice are withdrawn.
        const bool present = status.cardPresent == true;
        if (present && status.configured == false)
            show(NotificationType::smartCardNotConfigured);
        else
            removeByType(NotificationType::smartCardNotConfigured);
        if (present && status.pinEntered == false)
            show(NotificationType::enterPinRequired);
        else
            removeByType(NotificationType::enterPinRequired);
    }
    // Judged on its own, independent of the card presence handled above.
    if (status.readyToSign == true)
        show(NotificationType::readyToSign);
    else
        removeByType(NotificationType::readyToSign);
    for (NotificationType type : kWithdrawnOnCardStatus)
        removeByType(type);
}

void NotificationService::show(NotificationType type)
{
    showNotification(raisedMessage(type), type);
}

void NotificationService::showNotification(const std::string& message, NotificationType type)
{
    // The replaced notification goes without an announcement of its own.
    if (const auto it = m_activeByKind.find(type); it != m_activeByKind.end()) {
        const std::string oldId = it->second.id;
        std::erase_if(m_active, [&](const AppNotification& n) { return n.id == oldId; });
    }
    // Read once, so the id, the displayed time and the history entry all describe the same moment.
    const DateTime now = m_scheduler->clock().nowUtc();
    const std::int64_t nowMicros = now.epochMicros();
    // The id is the UTC time in whole milliseconds: 1700000000123456 microseconds give
    // "1700000000123". Local time is used only for the notification's own time.
    AppNotification notification{std::to_string(floorDiv(nowMicros, 1000)), type, message, now.toLocal(), true};
    m_activeByKind.insert_or_assign(type, notification);
    qCInfo(lcNotifications).noquote() << QString::fromStdString("Adding notification: " + toString(type) + " - "
                                                                + message);
    m_active.push_back(notification);
    addToHistory(notification, nowMicros);
    notifyListeners();
}

// A message already shown in the last 5 seconds (two quick card insertions) is kept once.
void NotificationService::addToHistory(const AppNotification& notification, std::int64_t createdUtcMicros)
{
    const std::int64_t window = std::chrono::duration_cast<std::chrono::microseconds>(kDuplicateWindow).count();
    const bool recent = std::any_of(m_history.begin(), m_history.end(), [&](const HistoryEntry& e) {
        // Only the message is compared, not the kind. Age counts from the stored entry, and a
        // skipped repeat does not extend it: with one stored at 0 s, a repeat at 3 s is skipped
        // and one at 6 s is stored. A negative age, after the clock was set back, is not a
        // duplicate.
        const std::int64_t age = createdUtcMicros - e.createdUtcMicros;
        return e.notification.message == notification.message && age >= 0 && age < window;
    });
    if (recent)
        return;
    m_history.push_back({notification, createdUtcMicros});
    // Drops the oldest entries from the front until exactly kHistoryLimit remain.
    if (m_history.size() > kHistoryLimit)
        m_history.erase(m_history.begin(), m_history.end() - static_cast<std::ptrdiff_t>(kHistoryLimit));
}

// Oldest first; the creation times kept for the duplicate check are left out.
std::vector<AppNotification> NotificationService::history() const
{
    std::vector<AppNotification> out;
    out.reserve(m_history.size());
    for (const auto& entry : m_history)
        out.push_back(entry.notification);
    return out;
}

void NotificationService::removeByType(NotificationType type)
{
    // Extracting forgets the kind even if its notification has already left the display, in which
    // case nothing is announced. The node also owns the id while removeNotification uses it.
    const auto node = m_activeByKind.extract(type);
    if (!node.empty())
        removeNotification(node.mapped().id);
}

void NotificationService::removeNotification(const std::string& id)
{
    if (m_disposed)
        return;
    // The record of the kind stays: a later show or withdrawal finds nothing to remove.
    if (std::erase_if(m_active, [&](const AppNotification& n) { return n.id == id; }) == 0)
        return;
    notifyListeners();
}

void NotificationService::clearActive()
{
    // m_activeByKind keeps its records; the next show or withdrawal of such a kind simply finds
    // nothing to erase.
    m_active.clear();
    notifyListeners();
}

void NotificationService::clearNonPersistent()
{
    // The ids are collected first because removeNotification erases from m_active, which would
    // invalidate a running loop over it. Listeners are called once for each removal that finds
    // something.
    std::vector<std::string> ids;
    for (const auto& n : m_active)
        if (!n.persistent)
            ids.push_back(n.id);
    for (const auto& id : ids)
        removeNotification(id);
}

void NotificationService::clearHistory()
{
    m_history.clear();
    notifyListeners();
}

void NotificationService::clearAll()
{
    m_active.clear();
    m_history.clear();
    m_activeByKind.clear();
    notifyListeners();
}

void NotificationService::dispose()
{
    // The flags are cleared as well as the list: if a listener calls dispose, the notifyListeners
    // loop around it works on a copy, and only the flags stop the remaining calls.
    m_disposed = true;
    for (auto& listener : m_listeners)
        *listener.alive = false;
    m_listeners.clear();
}

void NotificationService::notifyListeners()
{
    if (m_disposed)
        return;
    // Cancelled entries are removed here, before the copy, and not at the moment of cancelling,
    // when a loop might be running.
    std::erase_if(m_listeners, [](const Listener& l) { return !*l.alive; });
    // A listener may add or cancel listeners while it runs.
    const auto snapshot = m_listeners;
    for (const auto& listener : snapshot) {
        // Checked again for each call, since a listener earlier in this round may have cancelled
        // this one.
        if (!*listener.alive)
            continue;
        // One failing listener is logged and the rest are still called.
        try {
            listener.call();
        } catch (...) {
            qCWarning(lcNotifications).noquote()
                << QString::fromStdString("Notification listener failed: " + errorText(std::current_exception()));
        }
    }
}

} // namespace orvane
