/*
 * Puts the content in a frame inside a vertical scroll area and centres it through the frame
 * layout's margins alone. Each resize of the page or its viewport runs relayout, which derives the
 * margins from both widths.
 */
#include "ui/shell/ScrollablePage.h"

#include "ui/shell/Layout.h"

#include <QEvent>
#include <QVBoxLayout>

#include <algorithm>

namespace orvane::ui {

ScrollablePage::ScrollablePage(QWidget* content, QWidget* parent)
    : QScrollArea(parent), m_content(content), m_frame(new QWidget), m_layout(new QVBoxLayout(m_frame))
{
    setObjectName(QStringLiteral("scrollablePage"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_frame->setObjectName(QStringLiteral("scrollablePageFrame"));
    m_layout->addWidget(m_content);
    // The stretch takes the spare height, so short content stays at the top.
    m_layout->addStretch(1);
    setWidget(m_frame);
    viewport()->setAutoFillBackground(false);
    m_frame->setAutoFillBackground(false);
    relayout();
}

int ScrollablePage::paddingFor(int pageWidth)
{
    if (pageWidth < kMediumWidth)
        return 16;
    if (pageWidth < kExpandedWidth)
        return 24;
    return 32;
}

int ScrollablePage::contentWidth() const
{
    // Padding follows the page's width, not the viewport's, so a scroll bar that appears cannot
    // switch the padding step.
    const int inner = std::max(0, viewport()->width() - 2 * padding());
    return width() < kMediumWidth ? inner : std::min(inner, kMaxContentWidth);
}

void ScrollablePage::resizeEvent(QResizeEvent* event)
{
    QScrollArea::resizeEvent(event);
    relayout();
}

bool ScrollablePage::viewportEvent(QEvent* event)
{
    // A vertical scroll bar that comes or goes changes the viewport's width alone.
    if (event->type() == QEvent::Resize)
        relayout();
    return QScrollArea::viewportEvent(event);
}

void ScrollablePage::relayout()
{
    const int pad = padding();
    // What the width limit leaves over goes to both sides equally.
    const int spare = std::max(0, viewport()->width() - 2 * pad - contentWidth());
    const int left = pad + spare / 2;
    // The right side takes the odd pixel: at 1001 px without a scroll bar, pad is 24 and spare 53,
    // giving margins of 50 and 51 around 900.
    m_layout->setContentsMargins(left, pad, pad + spare - spare / 2, pad);
}

} // namespace orvane::ui
