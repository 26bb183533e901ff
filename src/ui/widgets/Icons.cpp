#include "ui/widgets/Icons.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

namespace orvane::ui {

QPixmap glyphPixmap(const char* utf8Glyph, const QColor& color, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::TextAntialiasing);
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(size);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, QString::fromUtf8(utf8Glyph));
    return pixmap;
}

QIcon glyphIcon(const char* utf8Glyph, const QColor& color, int size)
{
    return QIcon(glyphPixmap(utf8Glyph, color, size));
}

} // namespace orvane::ui
