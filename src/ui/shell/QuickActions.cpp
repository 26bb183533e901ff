/*
 * Draws the two shortcut rows under the navigation rail and decides when they can be used. The
 * panel builds both buttons with the caller's actions, and setState turns the card and PIN flags
 * into their enabled state. A disabled button emits no clicked signal, so its action does not run;
 * the same flag selects the dimmed colour in paintEvent. The label is kept as a Text so that it
 * can be resolved again when the language changes.
 */
#include "ui/shell/QuickActions.h"

#include "services/state/AppScreenState.h"
#include "ui/shell/NavigationScaffold.h"
#include "ui/shell/Theme.h"
#include "ui/texts/ShellTexts.h"
#include "ui/widgets/Icons.h"

#include <QEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {
constexpr int kIconSize = 24;
constexpr int kRowHeight = 44;
constexpr int kPadding = 12;
} // namespace

QuickActionButton::QuickActionButton(const char* glyph, Text label, std::function<void()> action, QWidget* parent)
    : QAbstractButton(parent), m_glyph(glyph), m_label(label), m_action(std::move(action))
{
    setObjectName(QStringLiteral("quickActionButton"));
    setText(textOf(m_label));
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
    // Tab reaches the button but a mouse click does not give it focus, so clicking does not bring
    // up the focus ring.
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (m_action)
            m_action();
    });
}

QSize QuickActionButton::sizeHint() const
{
    // The 16 px taken off are the panel's left and right layout margins of 8 each.
    return {SideRail::kWidth - 16, kRowHeight};
}

QPixmap QuickActionButton::iconPixmap(const QColor& color) const
{
    return glyphPixmap(m_glyph, color, kIconSize);
}

void QuickActionButton::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor color = isEnabled() ? scheme.onSurfaceVariant : withOpacity(scheme.onSurface, 0.38);
    if (isEnabled() && (underMouse() || isDown())) {
        painter.setPen(Qt::NoPen);
        // Pressed wins over hover: 0.1 while the button is down, 0.06 when the mouse is merely
        // over it.
        painter.setBrush(withOpacity(scheme.onSurface, isDown() ? 0.1 : 0.06));
        painter.drawRoundedRect(QRectF(rect()), 12, 12);
    }
    painter.drawPixmap(kPadding, (height() - kIconSize) / 2, iconPixmap(color));
    const int labelX = kPadding + kIconSize + 12;
    // The label starts at 12 + 24 + 12 = 48 and stops 6 px before the right edge; a row 164 px
    // wide leaves it 110 px.
    const QRect labelRect(labelX, 0, width() - labelX - kPadding / 2, height());
    painter.setPen(color);
    painter.drawText(labelRect, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, labelRect.width()));
    if (hasFocus()) {
        painter.setPen(QPen(scheme.primary, 1.5));
        painter.setBrush(Qt::NoBrush);
        // The 1 px inset leaves room for the outer half of the 1.5 px pen, 0.75 px, which the
        // widget's edge would otherwise clip.
        painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 12, 12);
    }
}

void QuickActionButton::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        setText(textOf(m_label));
    QAbstractButton::changeEvent(event);
}

QuickActionsPanel::QuickActionsPanel(std::function<void()> statusAction, std::function<void()> exploreAction,
                                     QWidget* parent)
    : QWidget(parent)
    , m_status(new QuickActionButton(glyph::kInfoOutline, texts::kQuickStatus, std::move(statusAction)))
    , m_explore(new QuickActionButton(glyph::kExplore, texts::kQuickExplore, std::move(exploreAction)))
{
    setObjectName(QStringLiteral("quickActionsPanel"));
    setFixedWidth(SideRail::kWidth);
    m_status->setObjectName(QStringLiteral("quickStatus"));
    m_explore->setObjectName(QStringLiteral("quickExplore"));
    // The buttons were created without a parent; adding them to this layout makes the panel their
    // parent and owner.
    auto* layout = new QVBoxLayout(this);
    // 1 px of divider, then 4 px.
    layout->setContentsMargins(8, 1 + 4, 8, 0);
    layout->setSpacing(0);
    layout->addWidget(m_status);
    layout->addWidget(m_explore);
    // Runs a default state through the same rules, so the buttons follow them before the first
    // real state arrives.
    setState(AppScreenState{});
}

bool QuickActionsPanel::statusEnabled(const AppScreenState& state)
{
    return state.isCardPresent && !state.isCardUnsupported;
}

bool QuickActionsPanel::exploreEnabled(const AppScreenState& state)
{
    // Unlike the status rule this does not look at isCardUnsupported: card and PIN are enough.
    return state.isCardPresent && state.isPinEntered;
}

void QuickActionsPanel::setState(const AppScreenState& state)
{
    m_status->setEnabled(statusEnabled(state));
    m_explore->setEnabled(exploreEnabled(state));
}

void QuickActionsPanel::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.fillRect(rect(), scheme.surface);
    painter.fillRect(QRect(0, 0, width(), 1), scheme.outlineVariant);
}

} // namespace orvane::ui
