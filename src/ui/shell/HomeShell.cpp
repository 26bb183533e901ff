/*
 * Assembles the main screen and keeps its parts in step. State records pass from the state manager
 * through apply to the app bar and the quick actions. Tab choices come back from the scaffold's
 * signal to selectTab, which moves the page stack, the navigation and the app bar together.
 */
#include "ui/shell/HomeShell.h"

#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/shell/MainAppBar.h"
#include "ui/shell/NavigationScaffold.h"
#include "ui/shell/QuickActions.h"
#include "ui/shell/ScrollablePage.h"
#include "ui/shell/UiContext.h"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvane::ui {

HomePage::HomePage(QWidget* parent) : QWidget(parent), m_page(new ScrollablePage(createAppStatus()))
{
    setObjectName(QStringLiteral("homePage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_page);
}

HomeShell::HomeShell(QWidget* parent)
    : QWidget(parent)
    , m_appBar(new MainAppBar)
    , m_quickActions(new QuickActionsPanel(
          [] { spawn(showSdcStatus(), category::kInternal, "HomeShell.showSdcStatus"); },
          [] { spawn(AppDialogs::openDataExplorer(), category::kInternal, "HomeShell.openDataExplorer"); }))
    , m_pages(new QStackedWidget)
    , m_home(new HomePage)
{
    setObjectName(QStringLiteral("homeShell"));
    m_pages->setObjectName(QStringLiteral("tabPages"));
    // The stack position is the tab index, so this order must match the Tab enum.
    m_pages->addWidget(m_home);
    m_pages->addWidget(createNotificationsPage());
    m_pages->addWidget(createAboutPage());
    m_scaffold = new NavigationScaffold(m_appBar, m_quickActions, m_pages);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_scaffold);
    connect(m_scaffold, &NavigationScaffold::tabSelected, this, &HomeShell::selectTab);

    // Hands over the current record now, so the bars need not wait for the next change.
    if (const auto& manager = UiContext::current().stateManager)
        apply(manager->currentState());
    follow();
    // A service restart may bring a new state manager with the new services.
    m_replaced = UiContext::servicesReplaced().subscribe([this](const bool&) { follow(); });
    selectTab(home);
}

void HomeShell::follow()
{
    // Drops the old manager's stream first; without a new manager nothing is followed and the last
    // record stays shown.
    m_stateSubscription.cancel();
    if (const auto& manager = UiContext::current().stateManager)
        m_stateSubscription = manager->stream().subscribe([this](const AppScreenState& state) { apply(state); });
}

void HomeShell::apply(const AppScreenState& state)
{
    m_state = state;
    m_appBar->setState(state);
    m_quickActions->setState(state);
}

void HomeShell::selectTab(int index)
{
    // An index such as -1 or 3 leaves the present tab as it is.
    if (index < home || index > about)
        return;
    m_selected = index;
    m_pages->setCurrentIndex(index);
    // This emits no tabSelected, so the selection cannot loop back here.
    m_scaffold->setSelectedIndex(index);
    m_appBar->setTab(index);
}

} // namespace orvane::ui
