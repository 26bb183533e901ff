#include "ui/widgets/Icons.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QIconEngine>
#include <QLoggingCategory>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>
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

void drawGlyph(QPixmap& pixmap, const char* utf8Glyph, const QColor& color, int size, GlyphStyle style)
{
    QPainter painter(&pixmap);
    const QString family = iconFontFamily();
    if (family.isEmpty()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawEllipse(QRectF(size * 0.3, size * 0.3, size * 0.4, size * 0.4));
        return;
    }
    const QFont font = iconFont(family, size);
    const QString text = QString::fromUtf8(utf8Glyph);
    if (style == GlyphStyle::outline) {
        drawOutline(painter, font, text, color, size);
        return;
    }
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.setFont(font);
    painter.setPen(color);
    painter.drawText(QRect(0, 0, size, size), Qt::AlignCenter, text);
}

// A glyph icon drawn afresh for each size and device pixel ratio asked of it, so that it
// is sharp on every screen; disabled and active forms are the style's, as for image icons.
class GlyphIconEngine final : public QIconEngine {
public:
    GlyphIconEngine(const char* utf8Glyph, QColor color, int size)
        : m_glyph(utf8Glyph), m_color(std::move(color)), m_size(size)
    {
    }

    QIconEngine* clone() const override { return new GlyphIconEngine(*this); }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(m_size, m_size)}; }
    QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override
    {
        const int side = std::min(size.width(), size.height());
        return {side, side};
    }
    // Qt asks for size × ratio device pixels and sets the ratio on what it gets.
    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        return drawn(actualSize(size, mode, state).width(), mode, 1.0);
    }
    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override
    {
        const qreal ratio = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        const QSize side = actualSize(rect.size(), mode, state);
        const QRect target(
            rect.topLeft() + QPoint((rect.width() - side.width()) / 2, (rect.height() - side.height()) / 2), side);
        painter->drawPixmap(target, drawn(side.width(), mode, ratio));
    }

private:
    // Kept in the pixmap cache: a menu or a button repaints its icon at every hover.
    QPixmap drawn(int size, QIcon::Mode mode, qreal ratio) const
    {
        // The disabled and active forms follow the palette, so its key is part of theirs.
        const QString key = QStringLiteral("orvane-glyph/%1/%2/%3/%4/%5/%6")
                                .arg(QString::fromLatin1(m_glyph.toHex()))
                                .arg(m_color.rgba())
                                .arg(size)
                                .arg(int(mode))
                                .arg(ratio)
                                .arg(mode == QIcon::Normal ? 0 : QGuiApplication::palette().cacheKey());
        QPixmap pixmap;
        if (QPixmapCache::find(key, &pixmap))
            return pixmap;
        pixmap = glyphPixmap(m_glyph.constData(), m_color, size, GlyphStyle::filled, ratio);
        if (mode != QIcon::Normal && qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QStyleOption option;
            option.palette = QGuiApplication::palette();
            pixmap = QApplication::style()->generatedIconPixmap(mode, pixmap, &option);
            pixmap.setDevicePixelRatio(ratio);
        }
        QPixmapCache::insert(key, pixmap);
        return pixmap;
    }

    QByteArray m_glyph;
    QColor m_color;
    int m_size;
};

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

QPixmap glyphPixmap(const char* utf8Glyph, const QColor& color, int size, GlyphStyle style, qreal devicePixelRatio)
{
    const qreal ratio = devicePixelRatio > 0 ? devicePixelRatio : (qGuiApp ? qGuiApp->devicePixelRatio() : 1.0);
    // Drawn at the device's own pixels, not scaled up from the logical ones.
    const int pixels = std::max(1, qRound(size * ratio));
    QPixmap pixmap(pixels, pixels);
    pixmap.fill(Qt::transparent);
    drawGlyph(pixmap, utf8Glyph, color, pixels, style);
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon glyphIcon(const char* utf8Glyph, const QColor& color, int size)
{
    return QIcon(new GlyphIconEngine(utf8Glyph, color, size));
}

} // namespace orvane::ui
