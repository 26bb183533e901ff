#pragma once

#include "async/Stream.h"
#include "services/state/AppScreenState.h"

#include <QWidget>

class QStackedWidget;

namespace orvane::ui {

class MainAppBar;
class NavigationScaffold;
class QuickActionsPanel;
class ScrollablePage;

// The Home tab: the service status panel inside the page frame.
class HomePage final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomePage)
public:
    explicit HomePage(QWidget* parent = nullptr);
    ScrollablePage* page() const { return m_page; }

private:
    ScrollablePage* m_page;
};

// The main screen for the rest of the run: three tabs (Home, Notifications, About) kept
// alive in a stack, the app bar, the navigation by width and the quick actions. It follows
// the application state and hands each record to the app bar and the quick actions.
class HomeShell final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(HomeShell)
public:
    enum Tab { home = 0, notifications = 1, about = 2 };

    explicit HomeShell(QWidget* parent = nullptr);

    int selectedTab() const { return m_selected; }
    void selectTab(int index);

    NavigationScaffold* scaffold() const { return m_scaffold; }
    MainAppBar* appBar() const { return m_appBar; }
    QuickActionsPanel* quickActions() const { return m_quickActions; }
    QStackedWidget* pages() const { return m_pages; }
    HomePage* homePage() const { return m_home; }
    const AppScreenState& state() const { return m_state; }

private:
    void follow();
    void apply(const AppScreenState& state);

    int m_selected = home;
    AppScreenState m_state;
    MainAppBar* m_appBar;
    QuickActionsPanel* m_quickActions;
    QStackedWidget* m_pages;
    HomePage* m_home;
    NavigationScaffold* m_scaffold;
    Subscription m_stateSubscription;
    Subscription m_replaced;
};

} // namespace orvane::ui
