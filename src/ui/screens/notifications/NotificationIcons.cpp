/*
 * Maps a notification's type to an icon and its severity to a colour, then draws the icon in
 * whatever colour the caller passes. The type and the severity are looked up separately, so a new
 * type needs a case in notificationIconOf only if the info icon does not suit it. The severity
 * colours are fixed values that do not depend on the theme.
 */
#include "ui/screens/notifications/NotificationsPage.h"
#include "ui/widgets/Icons.h"

namespace orvane::ui {
namespace {

const char* glyphOf(NotificationIcon icon)
{
    switch (icon) {
    case NotificationIcon::cardOff:
        return "\uE4F4"; // credit_card_off
    case NotificationIcon::settings:
        return glyph::kSettings;
    case NotificationIcon::pin:
        return "\uF045"; // pin
    case NotificationIcon::checkCircle:
        return glyph::kTick;
    case NotificationIcon::info:
        break;
    }
    return glyph::kInfo;
}

} // namespace

NotificationIcon notificationIconOf(NotificationType type)
{
    switch (type) {
    case NotificationType::smartCardMissing:
        return NotificationIcon::cardOff;
    case NotificationType::smartCardNotConfigured:
        return NotificationIcon::settings;
    case NotificationType::enterPinRequired:
        return NotificationIcon::pin;
    case NotificationType::readyToSign:
        return NotificationIcon::checkCircle;
    // Types without a case of their own share the info icon, so the compiler will not point out a
    // newly added type here.
    default:
        return NotificationIcon::info;
    }
}

QColor severityColor(NotificationSeverity severity)
{
    switch (severity) {
    case NotificationSeverity::success:
        return QColor::fromRgba(0xFF4CAF50);
    case NotificationSeverity::warning:
        return QColor::fromRgba(0xFFFF9800);
    case NotificationSeverity::critical:
        return QColor::fromRgba(0xFFF44336);
    case NotificationSeverity::info:
        return QColor::fromRgba(0xFF2196F3);
    }
    // Reached only by a value outside the enumerators, which is coloured like info.
    return QColor::fromRgba(0xFF2196F3);
}

QPixmap notificationIconPixmap(NotificationIcon icon, const QColor& color, int size)
{
    return glyphPixmap(glyphOf(icon), color, size);
}

} // namespace orvane::ui
