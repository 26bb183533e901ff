#include "ui/shell/ShellIcons.h"

#include <QPainter>
#include <QPainterPath>

namespace orvane::ui {
namespace {

// Every path is drawn on a 24 × 24 grid.
QPainterPath homePath()
{
    QPainterPath path;
    path.moveTo(12, 3.5);
    path.lineTo(21, 11);
    path.lineTo(18.5, 11);
    path.lineTo(18.5, 20);
    path.lineTo(14, 20);
    path.lineTo(14, 14.5);
    path.lineTo(10, 14.5);
    path.lineTo(10, 20);
    path.lineTo(5.5, 20);
    path.lineTo(5.5, 11);
    path.lineTo(3, 11);
    path.closeSubpath();
    return path;
}

QPainterPath bellPath()
{
    QPainterPath path;
    path.moveTo(12, 3.5);
    path.cubicTo(8.5, 3.5, 6.5, 6, 6.5, 9.5);
    path.lineTo(6.5, 15);
    path.lineTo(4.5, 17.5);
    path.lineTo(19.5, 17.5);
    path.lineTo(17.5, 15);
    path.lineTo(17.5, 9.5);
    path.cubicTo(17.5, 6, 15.5, 3.5, 12, 3.5);
    path.closeSubpath();
    path.addEllipse(QPointF(12, 19.8), 2.0, 1.6);
    return path;
}

void drawInfo(QPainter& painter, bool filled, const QColor& color)
{
    const QColor mark = filled ? QColor(Qt::transparent) : color;
    if (filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QPointF(12, 12), 9.5, 9.5);
        painter.setCompositionMode(QPainter::CompositionMode_Clear);
    } else {
        painter.setPen(QPen(color, 1.8));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(QPointF(12, 12), 8.6, 8.6);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(filled ? QColor(Qt::black) : mark);
    painter.drawEllipse(QPointF(12, 7.8), 1.3, 1.3);
    painter.drawRoundedRect(QRectF(10.9, 10.3, 2.2, 7.2), 0.8, 0.8);
}

} // namespace

QPixmap shellIconPixmap(ShellIcon icon, bool filled, const QColor& color, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    if (icon == ShellIcon::info) {
        drawInfo(painter, filled, color);
        return pixmap;
    }
    const QPainterPath path = icon == ShellIcon::home ? homePath() : bellPath();
    if (filled) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
    } else {
        QPen pen(color, 1.8);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        painter.setBrush(Qt::NoBrush);
    }
    painter.drawPath(path);
    return pixmap;
}

} // namespace orvane::ui
