#pragma once

#include "async/Stream.h"

#include <QLabel>

#include <functional>

namespace orvane::ui {

// The count of active notifications, followed: the service is looked up when the count is
// bound and again each time a service restart has replaced the services.
class ActiveNotificationCount final {
public:
    explicit ActiveNotificationCount(std::function<void(int)> onChange);
    ActiveNotificationCount(const ActiveNotificationCount&) = delete;
    ActiveNotificationCount& operator=(const ActiveNotificationCount&) = delete;

    int count() const { return m_count; }

private:
    void bind();
    void set(int count);

    std::function<void(int)> m_onChange;
    Subscription m_notifications;
    Subscription m_replaced;
    int m_count = 0;
};

// The badge of the Notifications tab: nothing at 0, else the count, "9+" from 10; a pill
// at least 16 × 16 in the error colour with the count in the on-error colour, bold.
class NotificationBadge final : public QLabel {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(NotificationBadge)
public:
    explicit NotificationBadge(QWidget* parent = nullptr);

    int count() const { return m_source.count(); }
    static QString textFor(int count);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void showCount(int count);

    ActiveNotificationCount m_source;
};

} // namespace orvane::ui
