/*
 * Shows the number of active notifications as a small painted pill and keeps it current.
 * ActiveNotificationCount finds the service, listens to it and passes counts to its callback,
 * which the badge points at showCount; that sets text, visibility and size, and paintEvent draws
 * the result. When servicesReplaced is published, bind drops the old listener and starts over on
 * the service then in place.
 */
#include "ui/shell/NotificationBadge.h"

#include "services/state/NotificationService.h"
#include "ui/shell/Theme.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"

#include <QPainter>

#include <algorithm>

namespace orvane::ui {
namespace {

constexpr int kBadgeHeight = 16;
constexpr int kBadgeFontPixels = 10;

// The notification service of the moment; none while the port has none.
std::shared_ptr<NotificationService> currentNotifications()
{
    const auto& port = UiContext::current().backend;
    if (!port)
        return nullptr;
    // A lookup that throws is treated like a missing service: the count falls to 0 instead of the
    // error reaching the widget.
    try {
        return port->notifications();
    } catch (...) {
        return nullptr;
    }
}

} // namespace

ActiveNotificationCount::ActiveNotificationCount(std::function<void(int)> onChange) : m_onChange(std::move(onChange))
{
    m_replaced = UiContext::servicesReplaced().subscribe([this](const bool&) { bind(); });
    bind();
}

void ActiveNotificationCount::bind()
{
    m_notifications.cancel();
    const auto service = currentNotifications();
    if (!service) {
        set(0);
        return;
    }
    // Held weakly so that a listener stored by the service does not keep that same service alive.
    std::weak_ptr<NotificationService> weak = service;
    m_notifications = service->addListener([this, weak] {
        if (const auto held = weak.lock())
            set(int(held->activeNotifications().size()));
    });
    set(int(service->activeNotifications().size()));
}

void ActiveNotificationCount::set(int count)
{
    m_count = count;
    if (m_onChange)
        m_onChange(count);
}

NotificationBadge::NotificationBadge(QWidget* parent)
    : QLabel(parent), m_source([this](int count) { showCount(count); })
{
    setObjectName(QStringLiteral("notificationBadge"));
    setAlignment(Qt::AlignCenter);
    QFont badgeFont = font();
    badgeFont.setPixelSize(kBadgeFontPixels);
    badgeFont.setBold(true);
    setFont(badgeFont);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The callback already ran while m_source was being built, before the bold font was set; this
    // call measures the text again in the final font.
    showCount(m_source.count());
}

QString NotificationBadge::textFor(int count)
{
    if (count <= 0)
        return {};
    return count >= 10 ? QStringLiteral("9+") : QString::number(count);
}

void NotificationBadge::showCount(int count)
{
    setText(textFor(count));
    setVisible(count > 0);
    resize(sizeHint());
}

QSize NotificationBadge::sizeHint() const
{
    const int textWidth = fontMetrics().horizontalAdvance(text());
    // A text 5 px wide gives 13, raised to 16; one 14 px wide gives 22.
    return {std::max(kBadgeHeight, textWidth + 8), kBadgeHeight};
}

void NotificationBadge::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(scheme.error);
    // At the hinted height of 16 this is min(10, 8) = 8, so the ends are half circles.
    const qreal radius = std::min(10.0, height() / 2.0);
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    painter.setPen(scheme.onError);
    painter.drawText(rect(), Qt::AlignCenter, text());
}

} // namespace orvane::ui
