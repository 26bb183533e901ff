/*
 * Builds the bar across the top of the shell and shows the controls that belong to the selected
 * tab. The state record is only stored here and is read when the Actions menu opens, so a new
 * record needs no repaint. Tooltips and icons are set apart from the construction of the buttons,
 * because a language or theme change must set them again.
 */
#include "ui/shell/MainAppBar.h"

#include "ui/screens/Screens.h"
#include "ui/shell/AppIcon.h"
#include "ui/shell/Theme.h"
#include "ui/texts/ShellTexts.h"
#include "ui/widgets/Icons.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

namespace orvane::ui {
namespace {
constexpr int kAppIconSize = 32;
constexpr int kControlIconSize = 22;
constexpr int kBarHeight = 64;
} // namespace

MainAppBar::MainAppBar(QWidget* parent)
    : QWidget(parent), m_icon(new QLabel), m_actionsMenu(new QMenu(this)), m_linksMenu(new QMenu(this))
{
    setObjectName(QStringLiteral("mainAppBar"));
    setFixedHeight(kBarHeight);
    m_icon->setObjectName(QStringLiteral("appIcon"));
    m_icon->setFixedSize(kAppIconSize, kAppIconSize);
    m_icon->setPixmap(appIconPixmap(kAppIconSize));

    auto* name = new QLabel(textOf(texts::kProductName));
    name->setObjectName(QStringLiteral("productName"));
    QFont nameFont = name->font();
    nameFont.setPointSizeF(nameFont.pointSizeF() * 1.2);
    nameFont.setWeight(QFont::DemiBold);
    name->setFont(nameFont);
    QWidget* version = createVersionLabel();
    // One line: a long version is cut at the bar's edge rather than widening it.
    version->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    version->setMinimumWidth(0);

    auto* title = new QVBoxLayout;
    title->setContentsMargins(0, 0, 0, 0);
    title->setSpacing(0);
    title->addStretch(1);
    title->addWidget(name);
    title->addWidget(version);
    title->addStretch(1);

    auto* layout = new QHBoxLayout(this);
    // The 1 px bottom margin keeps the row clear of the line that paintEvent draws there.
    layout->setContentsMargins(16, 0, 8, 1);
    layout->setSpacing(0);
    layout->addWidget(m_icon);
    layout->addSpacing(8);
    // The title takes all the spare width, which pushes the controls to the right edge.
    layout->addLayout(title, 1);

    // addControl appends to the layout, so the layout must be installed by now, and the order of
    // these calls is the order on screen.
    m_actions = addControl(QStringLiteral("actionsButton"));
    m_links = addControl(QStringLiteral("linksButton"));
    m_export = addControl(QStringLiteral("exportErrorLogsButton"));
    m_actionsMenu->setObjectName(QStringLiteral("actionsMenu"));
    m_linksMenu->setObjectName(QStringLiteral("linksMenu"));
    // Filled anew at each opening, so the entries match the state and language of that moment;
    // without the clear they would pile up.
    connect(m_actionsMenu, &QMenu::aboutToShow, this, [this] {
        m_actionsMenu->clear();
        fillActionsMenu(m_actionsMenu, m_state, this);
    });
    connect(m_linksMenu, &QMenu::aboutToShow, this, [this] {
        m_linksMenu->clear();
        fillLinksMenu(m_linksMenu, this);
    });
    connect(m_actions, &QToolButton::clicked, this, [this] { openMenu(m_actionsMenu, m_actions); });
    connect(m_links, &QToolButton::clicked, this, [this] { openMenu(m_linksMenu, m_links); });
    connect(m_export, &QToolButton::clicked, this, [this] { startErrorLogExport(this); });
    retranslate();
    followTheme(this, [this] { refreshIcons(); });
    // Matches the shell's first tab and needs all three buttons to exist.
    setTab(0);
}

QToolButton* MainAppBar::addControl(const QString& name)
{
    auto* button = new QToolButton;
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIconSize(QSize(kControlIconSize, kControlIconSize));
    button->setFixedSize(40, 40);
    button->setCursor(Qt::PointingHandCursor);
    // The installed layout also makes the bar the button's parent, so a later setVisible shows it
    // in the bar and not as a window of its own.
    layout()->addWidget(button);
    return button;
}

void MainAppBar::setState(const AppScreenState& state)
{
    m_state = state;
}

void MainAppBar::setTab(int index)
{
    // The numbers are tab positions: 0 is Home and 2 is About. At 1 all three buttons are hidden,
    // and the layout gives their room to the title.
    m_actions->setVisible(index == 0);
    m_links->setVisible(index == 2);
    m_export->setVisible(index == 2);
}

void MainAppBar::openMenu(QMenu* menu, QToolButton* button)
{
    // The point is the button's lower left corner in screen coordinates; popup returns at once,
    // without waiting for a choice.
    menu->popup(button->mapToGlobal(QPoint(0, button->height())));
}

void MainAppBar::retranslate()
{
    m_actions->setToolTip(textOf(texts::kActionsMenu));
    m_links->setToolTip(textOf(texts::kLinksMenu));
    m_export->setToolTip(textOf(texts::kExportErrorLogs));
}

void MainAppBar::refreshIcons()
{
    // The colour is drawn into the icons, so they have to be made again when the scheme changes.
    const QColor color = ThemeManager::current().scheme.onSurfaceVariant;
    m_actions->setIcon(glyphIcon(glyph::kMore, color, kControlIconSize));
    m_links->setIcon(glyphIcon(glyph::kLink, color, kControlIconSize));
    m_export->setIcon(glyphIcon(glyph::kDownload, color, kControlIconSize));
}

void MainAppBar::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::LanguageChange)
        retranslate();
    else if (event->type() == QEvent::PaletteChange)
        refreshIcons();
    QWidget::changeEvent(event);
}

void MainAppBar::paintEvent(QPaintEvent*)
{
    const auto& scheme = ThemeManager::current().scheme;
    QPainter painter(this);
    painter.fillRect(rect(), scheme.surface);
    // The line fills the last pixel row, row 63 of the 64 px bar.
    painter.fillRect(QRect(0, height() - 1, width(), 1), withOpacity(scheme.outlineVariant, 0.5));
}

} // namespace orvane::ui
