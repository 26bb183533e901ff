/*
 * Draws the shell's two forms of navigation, the side rail and the bottom bar, and shows the one
 * that fits the width. Both build their entries from shellTabs and report a click as a tab index,
 * which the scaffold passes on. A click changes no highlight by itself: the owner answers with
 * setSelectedIndex, which reaches both forms. The entries paint themselves from the current theme,
 * except that a bottom entry with a badge leaves its icon to a child widget.
 */
#include "ui/shell/NavigationScaffold.h"

#include "ui/shell/NotificationBadge.h"
#include "ui/shell/Theme.h"
#include "ui/texts/ShellTexts.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {

constexpr int kRailItemHeight = 48;
constexpr int kRailIconSize = 24;
constexpr int kRailPadding = 16;
constexpr int kBottomIconSize = 22;
constexpr int kSelectionBarHeight = 3;
constexpr int kSelectionInset = 16;
constexpr int kIconTop = kSelectionBarHeight + 8;
// Room at the icon's sides for the widest badge ("9+"), which starts 8 px left of its edge.
constexpr int kBadgeIconMargin = 18;

// The colour is read at each paint, so a repaint is enough to follow the theme.
class Divider final : public QWidget {
    Q_DISABLE_COPY_MOVE(Divider)

public:
    Divider()
    {
        setObjectName(QStringLiteral("railDivider"));
        setFixedWidth(1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter(this).fillRect(rect(), ThemeManager::current().scheme.outlineVariant);
    }
};

// The keyboard focus, which a tap does not take.
void drawFocusRing(QPainter& painter, const QWidget* item)
{
    if (!item->hasFocus())
        return;
    painter.setPen(QPen(ThemeManager::current().scheme.primary, 1.5));
    // The rail entry leaves its fill brush set; without this the ring would be filled over the
    // icon and the label.
    painter.setBrush(Qt::NoBrush);
    // The 1 px inset keeps the 1.5 px pen inside the item, its outer edge 0.25 px from the border.
    painter.drawRoundedRect(QRectF(item->rect()).adjusted(1, 1, -1, -1), 12, 12);
}

QColor itemColor(bool selected)
{
    const auto& scheme = ThemeManager::current().scheme;
    return selected ? scheme.primary : scheme.onSurfaceVariant;
}

} // namespace

// The position in this list is the index that both bars emit, so a new order here needs the same
// order in the HomeShell pages and in MainAppBar::setTab. The list is built on the first call and
// the reference stays valid afterwards.
const std::vector<TabEntry>& shellTabs()
{
    static const std::vector<TabEntry> tabs{
        {texts::kTabHome, ShellIcon::home, false},
        {texts::kTabNotifications, ShellIcon::notifications, true},
        {texts::kTabAbout, ShellIcon::info, false},
    };
    return tabs;
}

// --- Rail

RailNavItem::RailNavItem(const TabEntry& tab, QWidget* parent) : QAbstractButton(parent), m_tab(tab)
{
    setObjectName(QStringLiteral("railNavItem"));
    setCursor(Qt::PointingHandCursor);
    // Makes Qt repaint the entry as the pointer enters and leaves, which the hover fill in
    // paintEvent relies on.
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setText(textOf(m_tab.label));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    if (m_tab.badge)
        m_badge = new NotificationBadge(this);
}

void RailNavItem::setSelected(bool selected)
{
    m_selected = selected;
    update();
}

QSize RailNavItem::sizeHint() const
{
    // The rail's width less its 8 px margins on both sides: 180 - 16 = 164.
    return {SideRail::kWidth - 16, kRailItemHeight};
}

void RailNavItem::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = itemColor(m_selected);
    // Selection wins over hover, so a selected entry looks the same under the pointer.
    if (m_selected || underMouse()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_selected ? scheme.primaryContainer : withOpacity(scheme.onSurface, 0.06));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    const int iconY = (height() - kRailIconSize) / 2;
    painter.drawPixmap(kRailPadding, iconY, shellIconPixmap(m_tab.icon, m_selected, color, kRailIconSize));
    const int labelX = kRailPadding + kRailIconSize + 12;
    // The label starts at 16 + 24 + 12 = 52 and ends 8 px before the edge, which leaves 104 px in
    // a 164 px entry.
    const QRect labelRect(labelX, 0, width() - labelX - kRailPadding / 2, height());
    QFont labelFont = font();
    labelFont.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
    painter.setFont(labelFont);
    painter.setPen(color);
    // Measured with the weight it is drawn in, since the heavier selected text is wider and may
    // need cutting sooner.
    const QString label = QFontMetrics(labelFont).elidedText(text(), Qt::ElideRight, labelRect.width());
    painter.drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft, label);
    drawFocusRing(painter, this);
}

void RailNavItem::changeEvent(QEvent* event)
{
    // The button holds a finished string, so the text is looked up again from the tab's label.
    if (event->type() == QEvent::LanguageChange)
        setText(textOf(m_tab.label));
    QAbstractButton::changeEvent(event);
}

void RailNavItem::resizeEvent(QResizeEvent*)
{
    // Only a tab with the badge flag has one. In a 48 px entry it sits at x 32, y 7, over the
    // icon's upper right corner.
    if (m_badge) {
        const int iconY = (height() - kRailIconSize) / 2;
        m_badge->move(kRailPadding + kRailIconSize - 8, iconY - 5);
    }
}

SideRail::SideRail(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("sideRail"));
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 8, 8, 8);
    layout->setSpacing(4);
    const auto& tabs = shellTabs();
    for (int index = 0; index < int(tabs.size()); ++index) {
        auto* item = new RailNavItem(tabs[std::size_t(index)], this);
        // The index is captured by value because the loop variable is gone when the click comes.
        connect(item, &QAbstractButton::clicked, this, [this, index] { emit tabSelected(index); });
        layout->addWidget(item);
        m_items.push_back(item);
    }
    layout->addStretch(1);
}

void SideRail::setSelectedIndex(int index)
{
    // Visits every entry, so the old one is cleared as the new one is set; an index outside the
    // list clears them all.
    for (std::size_t i = 0; i < m_items.size(); ++i)
        m_items[i]->setSelected(int(i) == index);
}

void SideRail::paintEvent(QPaintEvent*)
{
    QPainter(this).fillRect(rect(), ThemeManager::current().scheme.surface);
}

// --- Bottom bar

NotificationBadgeIcon::NotificationBadgeIcon(int iconSize, QWidget* parent)
    : QWidget(parent), m_badge(new NotificationBadge(this))
{
    setObjectName(QStringLiteral("notificationBadgeIcon"));
    // Lets clicks and hover through to the button this icon lies on.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // For a 22 px icon this is 58 × 28: 18 px at each side and 6 px above, so that the badge is
    // not clipped at the widget's edge.
    setFixedSize(iconSize + 2 * kBadgeIconMargin, iconSize + 6);
    m_badge->move(kBadgeIconMargin + iconSize - 8, 0);
}

void NotificationBadgeIcon::setIcon(const QPixmap& icon)
{
    m_icon = icon;
    update();
}

void NotificationBadgeIcon::paintEvent(QPaintEvent*)
{
    QPainter(this).drawPixmap(kBadgeIconMargin, 6, m_icon);
}

BottomNavItem::BottomNavItem(const TabEntry& tab, QWidget* parent) : QAbstractButton(parent), m_tab(tab)
{
    setObjectName(QStringLiteral("bottomNavItem"));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    setFocusPolicy(Qt::TabFocus);
    setText(textOf(m_tab.label));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_selection.setDuration(200);
    m_selection.setStartValue(0.0);
    m_selection.setEndValue(1.0);
    // Each step of the animation only asks for a repaint; paintEvent reads the value.
    connect(&m_selection, &QVariantAnimation::valueChanged, this, [this] { update(); });
    if (m_tab.badge) {
        m_badgeIcon = new NotificationBadgeIcon(kBottomIconSize, this);
        // The stored pixmap carries its colour, so a theme change needs a new one. Entries without
        // a badge fetch theirs at each paint.
        followTheme(m_badgeIcon, [this] {
            m_badgeIcon->setIcon(shellIconPixmap(m_tab.icon, m_selected, contentColor(), kBottomIconSize));
        });
    }
}

QColor BottomNavItem::contentColor() const
{
    return itemColor(m_selected);
}

void BottomNavItem::setSelected(bool selected)
{
    // Choosing the selected tab again must not replay the fade.
    if (selected != m_selected) {
        m_selected = selected;
        // A running animation ignores start, so it is stopped first. Forward then runs from 0 to 1
        // and backward from 1 to 0.
        m_selection.stop();
        m_selection.setDirection(selected ? QAbstractAnimation::Forward : QAbstractAnimation::Backward);
        m_selection.start();
    }
    // The child keeps painting the pixmap it was given until it gets the one for the new
    // selection.
    if (m_badgeIcon)
        m_badgeIcon->setIcon(shellIconPixmap(m_tab.icon, m_selected, contentColor(), kBottomIconSize));
    update();
}

QSize BottomNavItem::sizeHint() const
{
    // The height adds up the rows that paintEvent draws: 11 + 22 + 4 + text + 8, so 61 px for text
    // 16 px high. Change both together.
    return {80, kIconTop + kBottomIconSize + 4 + fontMetrics().height() + 8};
}

void BottomNavItem::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The animated value counts only during the fade; at rest the selection itself decides, also
    // before any animation has run.
    const double shown = m_selection.state() == QAbstractAnimation::Running ? m_selection.currentValue().toDouble()
                                                                            : (m_selected ? 1.0 : 0.0);
    if (shown > 0) {
        // Square top corners against the bar's edge, rounded bottom ones.
        QPainterPath bar;
        // Starting at -2 with a height of 5, the bar has its rounded top clipped and 3 px left in
        // view. In an 80 px entry it is 48 px wide.
        bar.addRoundedRect(QRectF(kSelectionInset, -2, width() - 2 * kSelectionInset, kSelectionBarHeight + 2), 2, 2);
        painter.fillPath(bar, withOpacity(ThemeManager::current().scheme.primary, shown));
    }
    const QColor color = contentColor();
    // With a badge the child draws the icon, and drawing it here too would double it.
    if (!m_badgeIcon) {
        painter.drawPixmap((width() - kBottomIconSize) / 2, kIconTop,
                           shellIconPixmap(m_tab.icon, m_selected, color, kBottomIconSize));
    }
    QFont labelFont = font();
    labelFont.setWeight(m_selected ? QFont::DemiBold : QFont::Normal);
    painter.setFont(labelFont);
    painter.setPen(color);
    const QRect labelRect(4, kIconTop + kBottomIconSize + 4, width() - 8, QFontMetrics(labelFont).height());
    const QString label = QFontMetrics(labelFont).elidedText(text(), Qt::ElideRight, labelRect.width());
    painter.drawText(labelRect, Qt::AlignHCenter | Qt::AlignTop, label);
    drawFocusRing(painter, this);
}

void BottomNavItem::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        setText(textOf(m_tab.label));
    QAbstractButton::changeEvent(event);
}

void BottomNavItem::resizeEvent(QResizeEvent*)
{
    // Takes off the child's inner margins so that its icon lands where paintEvent draws the
    // others: at a width of 80 the child moves to 11, 5 and the icon appears at 29, 11.
    if (m_badgeIcon)
        m_badgeIcon->move((width() - kBottomIconSize) / 2 - kBadgeIconMargin, kIconTop - 6);
}

BottomNavBar::BottomNavBar(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("bottomNavBar"));
    auto* layout = new QHBoxLayout(this);
    // The top pixel stays free of entries, so they do not cover the separating line.
    layout->setContentsMargins(0, 1, 0, 0);
    layout->setSpacing(0);
    const auto& tabs = shellTabs();
    for (int index = 0; index < int(tabs.size()); ++index) {
        auto* item = new BottomNavItem(tabs[std::size_t(index)], this);
        connect(item, &QAbstractButton::clicked, this, [this, index] { emit tabSelected(index); });
        layout->addWidget(item, 1);
        m_items.push_back(item);
    }
}

void BottomNavBar::setSelectedIndex(int index)
{
    for (std::size_t i = 0; i < m_items.size(); ++i)
        m_items[i]->setSelected(int(i) == index);
}

void BottomNavBar::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.fillRect(rect(), scheme.surface);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(scheme.outlineVariant, 0.5));
    // Centred at 0.25, the 0.5 px pen covers exactly 0 to 0.5 and is not cut by the upper edge.
    painter.drawLine(QPointF(0, 0.25), QPointF(width(), 0.25));
}

// --- Scaffold

NavigationScaffold::NavigationScaffold(QWidget* appBar, QWidget* quickActions, QWidget* body, QWidget* parent)
    : QWidget(parent)
    , m_sideColumn(new QWidget)
    , m_rail(new SideRail)
    , m_divider(new Divider)
    , m_body(body)
    , m_bottomBar(new BottomNavBar)
{
    setObjectName(QStringLiteral("navigationScaffold"));
    m_sideColumn->setObjectName(QStringLiteral("sideColumn"));
    m_sideColumn->setFixedWidth(SideRail::kWidth);
    auto* column = new QVBoxLayout(m_sideColumn);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(0);
    // The rail takes the spare height, which holds the quick actions at the bottom of the column.
    column->addWidget(m_rail, 1);
    column->addWidget(quickActions);

    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(0, 0, 0, 0);
    middle->setSpacing(0);
    middle->addWidget(m_sideColumn);
    middle->addWidget(m_divider);
    middle->addWidget(m_body, 1);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(appBar);
    // Joining the outer layout gives the widgets of the middle row their parent, so the scaffold
    // now owns the body along with the app bar.
    outer->addLayout(middle, 1);
    outer->addWidget(m_bottomBar);

    connect(m_rail, &SideRail::tabSelected, this, &NavigationScaffold::tabSelected);
    connect(m_bottomBar, &BottomNavBar::tabSelected, this, &NavigationScaffold::tabSelected);
    // Comes after the layouts because showing a widget that has no parent would open it as a
    // window. The width is still provisional here; resizeEvent corrects the choice.
    applyType(navigationTypeFor(width()));
}

void NavigationScaffold::setSelectedIndex(int index)
{
    // The hidden form is updated too, so it already shows the right tab when a resize brings it
    // in.
    m_rail->setSelectedIndex(index);
    m_bottomBar->setSelectedIndex(index);
}

void NavigationScaffold::resizeEvent(QResizeEvent* event)
{
    const NavigationType type = navigationTypeFor(width());
    // Visibility changes only when a breakpoint is crossed, not at each step of a resize.
    if (type != m_type)
        applyType(type);
    QWidget::resizeEvent(event);
}

void NavigationScaffold::applyType(NavigationType type)
{
    m_type = type;
    // Rail and extended rail show the same widgets, so crossing 1200 px changes only the stored
    // type.
    const bool bottom = type == NavigationType::bottom;
    m_sideColumn->setVisible(!bottom);
    m_divider->setVisible(!bottom);
    m_bottomBar->setVisible(bottom);
}

} // namespace orvane::ui
