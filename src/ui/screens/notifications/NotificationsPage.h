#pragma once

#include "ui/texts/Text.h"

#include "async/Stream.h"
#include "base/DateTime.h"
#include "services/state/NotificationService.h"

#include <QColor>
#include <QFrame>
#include <QPixmap>
#include <QTabBar>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace orvane::ui {

enum class NotificationIcon { cardOff, settings, pin, checkCircle, info };

// The icon of each kind the card services raise; the kinds nothing raises get the info icon.
NotificationIcon notificationIconOf(NotificationType type);
// Success green, warning orange, critical red, info blue.
QColor severityColor(NotificationSeverity severity);
QPixmap notificationIconPixmap(NotificationIcon icon, const QColor& color, int size);

// "Just now" under a minute, then whole minutes under an hour, whole hours up to 23, then
// whole days; every count takes the plural word. A creation time after now reads "Just now".
QString relativeTimeText(const DateTime& createdAt, const DateTime& now);
// The same against the window scheduler's clock.
QString relativeTimeText(const DateTime& createdAt);

// One notification: marked in its severity's colour, the kind's icon in that colour, the
// message on at most two lines; in the history the relative time below it.
class NotificationCard final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationCard)
public:
    NotificationCard(const AppNotification& notification, std::optional<QString> relativeTime,
                     QWidget* parent = nullptr);
    const AppNotification& notification() const { return m_notification; }
    QColor color() const { return m_color; }
    NotificationIcon icon() const { return m_icon; }

private:
    AppNotification m_notification;
    QColor m_color;
    NotificationIcon m_icon;
};

// An icon, a title and an optional subtitle, centred.
class EmptyState final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EmptyState)
public:
    // `icon` draws the picture in the theme's colours, again after every theme change.
    EmptyState(std::function<QPixmap()> icon, Text title, std::optional<Text> subtitle = std::nullopt,
               QWidget* parent = nullptr);
};

// The two tab labels with their counts.
class NotificationsTabBar final : public QTabBar {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationsTabBar)
public:
    explicit NotificationsTabBar(QWidget* parent = nullptr);
    void setCounts(std::size_t active, std::size_t history);
};

// The Active tab: the empty state, or the two clearing buttons over the cards in the
// service's order.
class ActiveNotificationsList final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(ActiveNotificationsList)
public:
    ActiveNotificationsList(std::function<void()> clearNonPersistent, std::function<void()> clearAll,
                            QWidget* parent = nullptr);
    void setNotifications(const std::vector<AppNotification>& active);
    std::vector<NotificationCard*> cards() const;

private:
    QStackedWidget* m_pages = nullptr;
    QVBoxLayout* m_column = nullptr;
};

// The History tab: the empty state, or the clearing button over the cards newest first,
// each with its relative time and drawn at 70 % opacity.
class NotificationHistoryList final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationHistoryList)
public:
    explicit NotificationHistoryList(std::function<void()> clearHistory, QWidget* parent = nullptr);
    // The history oldest first, as the service keeps it.
    void setNotifications(const std::vector<AppNotification>& history, const DateTime& now);
    std::vector<NotificationCard*> cards() const;

private:
    QStackedWidget* m_pages = nullptr;
    QVBoxLayout* m_column = nullptr;
};

// The Notifications tab. It reads the notification service at each rebuild and follows its
// changes; after a service restart it listens to the new service.
class NotificationsPage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationsPage)
public:
    explicit NotificationsPage(QWidget* parent = nullptr);

    NotificationsTabBar* tabBar() const { return m_tabBar; }
    ActiveNotificationsList* activeList() const { return m_active; }
    NotificationHistoryList* historyList() const { return m_history; }
    QWidget* content() const { return m_content; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // The service of this moment, or none (no backend, a restart in progress).
    static std::shared_ptr<NotificationService> service();
    void bind();
    void scheduleRebuild();
    void rebuild();

    QWidget* m_content = nullptr;
    NotificationsTabBar* m_tabBar = nullptr;
    QStackedWidget* m_tabs = nullptr;
    ActiveNotificationsList* m_active = nullptr;
    NotificationHistoryList* m_history = nullptr;
    std::weak_ptr<NotificationService> m_bound;
    Subscription m_changes;
    Subscription m_servicesReplaced;
    bool m_rebuildPending = false;
};

} // namespace orvane::ui
