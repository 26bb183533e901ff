#include "ui/screens/notifications/NotificationsPage.h"
#include "ui/widgets/Icons.h"

#include <QPainter>
#include <QPainterPath>

namespace orvane::ui {
namespace {

QPixmap canvas(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

QPen stroke(const QColor& color, double size)
{
    return QPen(color, std::max(1.5, size / 12), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A card with its chip, struck through.
void drawCardOff(QPainter& p, const QColor& color, double s)
{
    p.setPen(stroke(color, s));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.14 * s, 0.24 * s, 0.72 * s, 0.52 * s), 0.06 * s, 0.06 * s);
    p.drawRect(QRectF(0.24 * s, 0.38 * s, 0.18 * s, 0.14 * s));
    p.drawLine(QPointF(0.10 * s, 0.10 * s), QPointF(0.90 * s, 0.90 * s));
}

// A field with three masked digits.
void drawPin(QPainter& p, const QColor& color, double s)
{
    p.setPen(stroke(color, s));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(0.10 * s, 0.28 * s, 0.80 * s, 0.44 * s), 0.08 * s, 0.08 * s);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    for (double x : {0.30, 0.50, 0.70})
        p.drawEllipse(QPointF(x * s, 0.50 * s), 0.06 * s, 0.06 * s);
}

void drawCheckCircle(QPainter& p, const QColor& color, double s)
{
    p.setPen(stroke(color, s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(0.10 * s, 0.10 * s, 0.80 * s, 0.80 * s));
    p.drawPolyline(QPolygonF({QPointF(0.30 * s, 0.52 * s), QPointF(0.44 * s, 0.66 * s), QPointF(0.70 * s, 0.38 * s)}));
}

void drawInfo(QPainter& p, const QColor& color, double s)
{
    p.setPen(stroke(color, s));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(0.10 * s, 0.10 * s, 0.80 * s, 0.80 * s));
    p.drawLine(QPointF(0.50 * s, 0.46 * s), QPointF(0.50 * s, 0.70 * s));
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(QPointF(0.50 * s, 0.32 * s), 0.05 * s, 0.05 * s);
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
    return QColor::fromRgba(0xFF2196F3);
}

QPixmap notificationIconPixmap(NotificationIcon icon, const QColor& color, int size)
{
    if (icon == NotificationIcon::settings)
        return glyphPixmap(glyph::kSettings, color, size);
    QPixmap pixmap = canvas(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    switch (icon) {
    case NotificationIcon::cardOff:
        drawCardOff(painter, color, size);
        break;
    case NotificationIcon::pin:
        drawPin(painter, color, size);
        break;
    case NotificationIcon::checkCircle:
        drawCheckCircle(painter, color, size);
        break;
    case NotificationIcon::info:
    case NotificationIcon::settings:
        drawInfo(painter, color, size);
        break;
    }
    return pixmap;
}

} // namespace orvane::ui
