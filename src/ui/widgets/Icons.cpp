#include "ui/widgets/Icons.h"

#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>

#include <optional>

Q_LOGGING_CATEGORY(lcIcons, "Icons")

namespace orvane::ui {
namespace {

// Absent until the first icon is drawn; then the loaded family, or empty.
std::optional<QString>& loadedFamily()
{
    static std::optional<QString> family;
    return family;
}

QFont iconFont(const QString& family, int size)
{
    QFont font(family);
    font.setPixelSize(size);
    font.setStyleStrategy(QFont::NoFontMerging);
    return font;
}

void drawOutline(QPainter& painter, const QFont& font, const QString& text, const QColor& color, int size)
{
    // The glyph's em square is the pixmap; the stroke is centred on the contour.
    const QFontMetricsF metrics(font);
    QPainterPath path;
    path.addText((size - metrics.horizontalAdvance(text)) / 2, (size - metrics.height()) / 2 + metrics.ascent(), font,
                 text);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(color, size / 15.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
}

} // namespace

bool loadIconFont(const QString& path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    loadedFamily() = families.value(0);
    if (families.isEmpty())
        qCWarning(lcIcons) << "The icon font" << path << "could not be loaded: icons are drawn as dots";
    return !families.isEmpty();
}

QString iconFontFamily()
{
    if (!loadedFamily())
        loadIconFont();
    return *loadedFamily();
}

QPixmap glyphPixmap(const char* utf8Glyph, const QColor& color, int size, GlyphStyle style)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    const QString family = iconFontFamily();
    if (family.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(size * 0.3, size * 0.3, size * 0.4, size * 0.4));
        return pixmap;
    }
    const QFont font = iconFont(family, size);
    const QString text = QString::fromUtf8(utf8Glyph);
    if (style == GlyphStyle::outline) {
        drawOutline(painter, font, text, color, size);
        return pixmap;
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
    return pixmap;
}

QIcon glyphIcon(const char* utf8Glyph, const QColor& color, int size)
{
    return QIcon(glyphPixmap(utf8Glyph, color, size));
}

} // namespace orvane::ui
