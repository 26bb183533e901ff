/*
 * Breaks a label's text into a limited number of lines and paints them itself, with an ellipsis
 * where the text is cut. Size calculation and painting both go through linesFor(), so the reserved
 * height and the drawn lines follow the same breaks. The breaks are worked out anew on each call
 * from the current text, font and width, and nothing is cached.
 */
#include "ui/widgets/ElidedLabel.h"

#include <QFontMetrics>
#include <QPainter>
#include <QStyle>
#include <QTextLayout>

#include <algorithm>

namespace orvane::ui {

// A limit below 1 is raised to 1, so linesFor() can rely on having a last line. The Ignored policy
// lets a layout make the label narrower than its text, which is when the cutting applies.
ElidedLabel::ElidedLabel(const QString& text, int maxLines, QWidget* parent)
    : QLabel(text, parent), m_maxLines(std::max(1, maxLines))
{
    setWordWrap(m_maxLines > 1);
    QSizePolicy policy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

QStringList ElidedLabel::linesFor(int width) const
{
    const QString source = text();
    const QFontMetrics metrics(font());
    QStringList lines;
    if (width <= 0 || source.isEmpty())
        return lines;
    if (m_maxLines == 1) {
        lines << metrics.elidedText(source, Qt::ElideRight, width);
        return lines;
    }
    QTextLayout layout(source, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    for (int n = 0; n < m_maxLines; ++n) {
        QTextLine line = layout.createLine();
        // The text ran out before the line limit, so fewer lines are returned and none is cut.
        if (!line.isValid())
            break;
        line.setLineWidth(width);
        if (n == m_maxLines - 1) {
            // The last line drawn takes the rest of the text and is cut there.
            const QString rest = source.mid(line.textStart()).simplified();
            // Returns the rest unchanged when it fits, so an ellipsis appears only when something
            // is cut.
            lines << metrics.elidedText(rest, Qt::ElideRight, width);
            // Leaves the loop rather than the method, so that endLayout() still closes
            // beginLayout().
            break;
        }
        lines << source.mid(line.textStart(), line.textLength()).trimmed();
    }
    layout.endLayout();
    return lines;
}

int ElidedLabel::heightForWidth(int width) const
{
    // Counts at least one line, so an empty label keeps the height of one. Two lines with a
    // spacing of 16 and no margins give 32.
    const int count = std::max<qsizetype>(
        1, linesFor(width - contentsMargins().left() - contentsMargins().right()).size());
    return int(count) * QFontMetrics(font()).lineSpacing() + contentsMargins().top() + contentsMargins().bottom();
}

QSize ElidedLabel::sizeHint() const
{
    const QFontMetrics metrics(font());
    // Wishes for the text on one line up to 400 pixels; longer text gets its height from the
    // wrapping at that width.
    const int width = std::min(metrics.horizontalAdvance(text()), 400) + contentsMargins().left()
        + contentsMargins().right();
    return {width, heightForWidth(width)};
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QFontMetrics metrics(font());
    // Leaves room for the ellipsis alone, on one line.
    return {metrics.horizontalAdvance(QStringLiteral("\u2026")) + contentsMargins().left() + contentsMargins().right(),
            metrics.lineSpacing() + contentsMargins().top() + contentsMargins().bottom()};
}

void ElidedLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRect area = contentsRect();
    const QFontMetrics metrics(font());
    painter.setFont(font());
    painter.setPen(palette().color(foregroundRole()));
    const QStringList lines = linesFor(area.width());
    const int used = int(lines.size()) * metrics.lineSpacing();
    int y = area.top();
    // The shift is never negative: when the lines need more height than there is, drawing starts
    // at the top and the first line stays visible.
    if (alignment() & Qt::AlignVCenter)
        y += std::max(0, (area.height() - used) / 2);
    else if (alignment() & Qt::AlignBottom)
        y += std::max(0, area.height() - used);
    for (const QString& line : lines) {
        // The text is already broken into lines, so each is drawn as a single line; the vertical
        // alignment here applies only within that line's own strip.
        painter.drawText(QRect(area.left(), y, area.width(), metrics.lineSpacing()),
                         int(alignment() & Qt::AlignHorizontal_Mask) | Qt::AlignVCenter | Qt::TextSingleLine, line);
        y += metrics.lineSpacing();
    }
}

} // namespace orvane::ui
