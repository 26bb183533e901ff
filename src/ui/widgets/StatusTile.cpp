/*
 * The tile keeps an icon, a title and a status; its setters ask for a repaint when the look
 * changes and for a new layout when the size may change. The fill is worked out at each paint, so
 * no colour is stored. The title label breaks its own text into lines, and the same routine serves
 * its height and its painting, which keeps the two in step. Mouse and keyboard both end in one tap
 * routine.
 */
#include "ui/widgets/StatusTile.h"

#include "ui/widgets/Icons.h"

#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>

namespace orvane::ui {
namespace {

constexpr int kIconSize = 24;
constexpr int kRadius = 12;
constexpr int kMaxTitleLines = 2;
constexpr int kMinTitleWidth = 48;

} // namespace

TileTitle::TileTitle(QWidget* parent) : QLabel(parent)
{
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
}

QSize TileTitle::sizeHint() const
{
    // The hint is the whole title on one line with a pixel to spare. Under the Maximum policy it
    // is also the widest the label gets.
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(text()) + 1, metrics.height()};
}

QSize TileTitle::minimumSizeHint() const
{
    // A short title is not forced up to 48 pixels: a hint of 31 gives a minimum of 31, a hint of
    // 200 gives 48.
    return {std::min(sizeHint().width(), kMinTitleWidth), QFontMetrics(font()).height()};
}

int TileTitle::heightForWidth(int width) const
{
    return int(linesFor(width).size()) * QFontMetrics(font()).height();
}

QStringList TileTitle::linesFor(int width) const
{
    const QFontMetrics metrics(font());
    const QString whole = text();
    QTextLayout layout(whole, font());
    layout.beginLayout();
    QStringList lines;
    while (lines.size() < kMaxTitleLines) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The line takes its text only once it has a width, so this must come before its length is
        // read. The floor of 1 covers a label not yet given any room.
        line.setLineWidth(std::max(1, width));
        const bool last = lines.size() == kMaxTitleLines - 1;
        // The last line is elided from all the remaining text, not just from what fitted. If "Tax
        // core connection status" breaks after 9 characters and the second line ends at 20 of 26,
        // then "connection status" is what gets cut.
        const QString rest = whole.mid(line.textStart());
        if (last && line.textStart() + line.textLength() < whole.size())
            lines << metrics.elidedText(rest.simplified(), Qt::ElideRight, width);
        else
            lines << whole.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

void TileTitle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(palette().color(foregroundRole()));
    painter.setFont(font());
    const int lineHeight = QFontMetrics(font()).height();
    const QStringList lines = linesFor(width());
    // The block of lines is centred: two lines of 16 in a height of 48 start at 8.
    int y = (height() - int(lines.size()) * lineHeight) / 2;
    for (const QString& line : lines) {
        painter.drawText(QRect(0, y, width(), lineHeight), Qt::AlignLeft | Qt::AlignVCenter, line);
        y += lineHeight;
    }
}

StatusTile::StatusTile(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusTile"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Preferred);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    m_icon = new QLabel(this);
    m_icon->setFixedSize(kIconSize, kIconSize);
    m_title = new TileTitle(this);
    QFont font = m_title->font();
    font.setWeight(QFont::DemiBold);
    m_title->setFont(font);
    QPalette palette = m_title->palette();
    palette.setColor(QPalette::WindowText, ThemeManager::current().status.onStatus);
    m_title->setPalette(palette);
    layout->addWidget(m_icon, 0, Qt::AlignVCenter);
    layout->addWidget(m_title, 1, Qt::AlignVCenter);
    // The 20 is the layout's top and bottom margins, so the icon fits even when the title is
    // hidden.
    setMinimumHeight(kIconSize + 20);
    // Comes last because it uses the title label, and brings the label's visibility and the tool
    // tip in line with the flag.
    setWide(true);
}

void StatusTile::setIcon(const QString& glyph)
{
    if (glyph == m_glyph)
        return;
    m_glyph = glyph;
    updateIcon();
}

void StatusTile::setTitle(const QString& title)
{
    m_title->setText(title);
    // The tool tip stands in for the title only while the title is hidden.
    setToolTip(m_wide ? QString() : title);
    updateGeometry();
}

void StatusTile::setIsActive(bool isActive)
{
    if (m_isActive == isActive)
        return;
    m_isActive = isActive;
    updateIcon();
}

void StatusTile::setStatus(std::optional<ServiceStatus> status)
{
    if (m_status == status)
        return;
    m_status = status;
    updateIcon();
}

void StatusTile::setWide(bool wide)
{
    m_wide = wide;
    m_title->setVisible(wide);
    setToolTip(wide ? QString() : m_title->text());
    updateGeometry();
}

void StatusTile::updateIcon()
{
    m_icon->setPixmap(glyphPixmap(m_glyph.toUtf8().constData(), ThemeManager::current().status.onStatus, kIconSize));
    // Setting the pixmap repaints only the icon's label; the card behind it needs its own repaint,
    // as its fill follows the active flag and the status.
    update();
}

void StatusTile::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath card;
    // The half-pixel inset leaves room for part of the focus outline, which is centred on this
    // same path.
    card.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kRadius, kRadius);
    painter.fillPath(card, color());
    if (hasFocus()) {
        painter.setPen(QPen(ThemeManager::current().status.onStatus, 2));
        painter.drawPath(card);
    }
}

void StatusTile::mouseReleaseEvent(QMouseEvent* event)
{
    // Qt sends the release to the widget that was pressed even when the pointer has left it, so a
    // press dragged off the tile is no tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        tap();
    QWidget::mouseReleaseEvent(event);
}

void StatusTile::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        tap();
        return;
    }
    // Other keys go to the base class, which leaves them for the parent.
    QWidget::keyPressEvent(event);
}

void StatusTile::tap()
{
    // Calling an empty std::function would throw, so a tile without a handler ignores the tap.
    if (m_onTap)
        m_onTap();
}

} // namespace orvane::ui
