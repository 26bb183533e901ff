#include "ui/screens/explorer/ExplorerIcons.h"

#include "ui/shell/Theme.h"

#include <QPainter>
#include <QPainterPath>

namespace orvane::ui::explorer {
namespace {

const QColor kFolderColor = QColor::fromRgba(0xFFFFA000); // amber

QPixmap blank(int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    return pixmap;
}

void drawFolder(QPainter& p, double s, bool open)
{
    QPainterPath back;
    back.moveTo(0.08 * s, 0.22 * s);
    back.lineTo(0.40 * s, 0.22 * s);
    back.lineTo(0.48 * s, 0.32 * s);
    back.lineTo(0.92 * s, 0.32 * s);
    back.lineTo(0.92 * s, 0.82 * s);
    back.lineTo(0.08 * s, 0.82 * s);
    back.closeSubpath();
    p.fillPath(back, open ? kFolderColor.darker(120) : kFolderColor);
    if (open) {
        QPainterPath front;
        front.moveTo(0.18 * s, 0.44 * s);
        front.lineTo(0.98 * s, 0.44 * s);
        front.lineTo(0.86 * s, 0.82 * s);
        front.lineTo(0.08 * s, 0.82 * s);
        front.closeSubpath();
        p.fillPath(front, kFolderColor);
    }
}

// A sheet with a folded corner; the content marks what kind of file it is.
void drawPage(QPainter& p, double s, EntryIcon icon)
{
    const QColor ink = ThemeManager::current().scheme.onSurfaceVariant;
    QPainterPath page;
    page.moveTo(0.20 * s, 0.08 * s);
    page.lineTo(0.60 * s, 0.08 * s);
    page.lineTo(0.80 * s, 0.28 * s);
    page.lineTo(0.80 * s, 0.92 * s);
    page.lineTo(0.20 * s, 0.92 * s);
    page.closeSubpath();
    p.setPen(QPen(ink, std::max(1.0, s / 14)));
    p.setBrush(Qt::NoBrush);
    p.drawPath(page);
    p.drawPolyline(QPolygonF({QPointF(0.60 * s, 0.08 * s), QPointF(0.60 * s, 0.28 * s), QPointF(0.80 * s, 0.28 * s)}));
    if (icon == EntryIcon::text) {
        for (double y : {0.45, 0.60, 0.75})
            p.drawLine(QPointF(0.30 * s, y * s), QPointF(0.70 * s, y * s));
    } else if (icon == EntryIcon::document) {
        QFont font(QStringLiteral("DejaVu Sans Mono"));
        font.setPixelSize(std::max(6, int(s * 0.34)));
        font.setBold(true);
        p.setFont(font);
        p.setPen(ThemeManager::current().scheme.primary);
        p.drawText(QRectF(0.20 * s, 0.36 * s, 0.60 * s, 0.50 * s), Qt::AlignCenter, QStringLiteral("{}"));
    }
}

} // namespace

QPixmap entryIconPixmap(EntryIcon icon, int size)
{
    QPixmap pixmap = blank(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    if (icon == EntryIcon::folder)
        drawFolder(painter, size, false);
    else
        drawPage(painter, size, icon);
    return pixmap;
}

QPixmap openFolderPixmap(int size)
{
    QPixmap pixmap = blank(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    drawFolder(painter, size, true);
    return pixmap;
}

QPixmap errorPixmap(int size, const QColor& color)
{
    QPixmap pixmap = blank(size);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    painter.drawEllipse(QRectF(0.06 * size, 0.06 * size, 0.88 * size, 0.88 * size));
    painter.setBrush(Qt::white);
    painter.drawRoundedRect(QRectF(0.44 * size, 0.24 * size, 0.12 * size, 0.34 * size), 0.05 * size, 0.05 * size);
    painter.drawEllipse(QRectF(0.43 * size, 0.64 * size, 0.14 * size, 0.14 * size));
    return pixmap;
}

} // namespace orvane::ui::explorer
