/*
 * Places one child in a centred column and passes the child's size wishes on to the surrounding
 * layout. One width rule serves both the height calculation and the placement, so the height asked
 * for matches the width the child gets.
 */
#include "ui/widgets/ConstrainedContent.h"

#include "ui/shell/Layout.h"

#include <algorithm>

namespace orvane::ui {

ConstrainedContent::ConstrainedContent(QWidget* child, QWidget* parent) : QWidget(parent), m_child(child)
{
    setObjectName(QStringLiteral("constrainedContent"));
    m_child->setParent(this);
    // Changing the parent hides a widget, so the child has to be shown again.
    m_child->show();
    setSizePolicy(m_child->sizePolicy());
}

int ConstrainedContent::childWidthFor(int width)
{
    return width < kMediumWidth ? width : std::min(width, kMaxContentWidth);
}

QSize ConstrainedContent::sizeHint() const
{
    return m_child->sizeHint();
}

QSize ConstrainedContent::minimumSizeHint() const
{
    return m_child->minimumSizeHint();
}

bool ConstrainedContent::hasHeightForWidth() const
{
    return m_child->hasHeightForWidth();
}

int ConstrainedContent::heightForWidth(int width) const
{
    // Asks with the child's narrower width; with the full width, wrapped text would be given too
    // little height.
    return m_child->heightForWidth(childWidthFor(width));
}

void ConstrainedContent::resizeEvent(QResizeEvent*)
{
    const int childWidth = childWidthFor(width());
    // With a limit of 900, a width of 1200 leaves 150 on each side.
    m_child->setGeometry((width() - childWidth) / 2, 0, childWidth, height());
}

QWidget* constrainedContent(QWidget* child)
{
    return new ConstrainedContent(child);
}

} // namespace orvane::ui
