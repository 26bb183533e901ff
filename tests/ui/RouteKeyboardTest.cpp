// An open route owns the keyboard: Tab and Shift-Tab cycle through its own controls, nothing
// under it can be focused or pressed, and when it closes the keyboard goes back where it was.
#include "ActionsTestSupport.h"

#include "ui/StatusTestSupport.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/screens/explorer/DataExplorerDialog.h"
#include "ui/screens/status/Sheets.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/MainAppBar.h"
#include "ui/shell/NavigationScaffold.h"

#include <QApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace orvane::test {
namespace {

using ui::MenuAction;
using ui::Route;

// The main screen with a card whose PIN is not entered yet, the window active so that it
// has the keyboard, and one control of the page focused.
struct KeyboardWindow {
    KeyboardWindow()
    {
        StateChanges card;
        card.isCardPresent = true;
        card.isPinEntered = false;
        ui.setState(card);
        shell = new ui::HomeShell;
        ui.setRootPage(shell);
        ui.window().activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(&ui.window()));
        below = shell->appBar()->actionsButton();
        below->setFocus(Qt::OtherFocusReason);
        ui.pump();
    }

    QWidget* focused() const { return QApplication::focusWidget(); }
    void key(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QWidget* to = focused() ? focused() : &ui.window();
        QTest::keyClick(to, key, modifiers);
        ui.pump();
    }
    void confirmRestart()
    {
        ui::main_app_bar::onMenuAction(shell->appBar(), MenuAction::restartServices);
        ui.pump();
        ui.click(ui.button(QStringLiteral("Restart"), routeNamed(ui, QStringLiteral("confirmRestart"))));
    }

    UiHarness ui;
    ui::HomeShell* shell = nullptr;
    QPointer<QWidget> below;
};

bool inside(const Route* route, const QWidget* widget)
{
    return widget && (widget == route || route->isAncestorOf(widget));
}

// The controls Tab stops at inside the route; the route itself when it has none.
std::vector<QWidget*> controlsOf(Route* route)
{
    std::vector<QWidget*> controls;
    for (QWidget* w : route->findChildren<QWidget*>()) {
        if (Route::takesTabFocus(w))
            controls.push_back(w);
    }
    if (controls.empty())
        controls.push_back(route);
    return controls;
}

QString nameOf(const QWidget* w)
{
    return QString::fromLatin1(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName();
}

struct RouteKind {
    const char* kind;
    const char* routeName;
    std::function<void(KeyboardWindow&)> open;
};

std::vector<RouteKind> routeKinds(const QString& environmentRoot)
{
    return {
        {"message", "message",
         [](KeyboardWindow&) {
        spawn(ui::AppDialogs::showMessageDialog(QStringLiteral("Line\n").repeated(40), QStringLiteral("Status")),
              "test", "message");
         }},
        {"PIN", "pin",
         [](KeyboardWindow&) {
        spawn(ui::AppDialogs::showPinDialog(
                  3, std::nullopt, [] {}, [](QString) {}),
              "test", "pin");
         }},
        {"sheet", "sheet",
         [](KeyboardWindow& w) {
        openTestSheet(w.ui,
                      ui::buildCardReadersSheet({"ACS ACR39U", "Gemalto PC Twin"}, std::string("ACS ACR39U"), {}, {}));
         }},
        {"confirmation", "confirmRestart",
         [](KeyboardWindow& w) { ui::main_app_bar::onMenuAction(w.shell->appBar(), MenuAction::restartServices); }},
        {"progress", "restartProgress",
         [](KeyboardWindow& w) {
        w.ui.backend().gates["restartServices"] = std::make_shared<Gate>();
        w.confirmRestart();
         }},
        {"date range", "exportDateRange", [](KeyboardWindow& w) { ui::startErrorLogExport(w.shell->appBar()); }},
        {"explorer", "dataExplorer",
         [environmentRoot](KeyboardWindow& w) {
        w.ui.backend().configured = true;
        w.ui.backend().environmentRoot = environmentRoot;
        spawn(ui::AppDialogs::openDataExplorer(), "test", "explorer");
         }},
        };
}

TEST(RouteKeyboardTest, TabAndShiftTabFromEveryControlStayInsideTheOpenRoute)
{
    QTemporaryDir temp;
    for (const char* folder : {"outbox", "response", "trash"})
        QDir().mkpath(temp.path() + QStringLiteral("/AB12CD34/") + QLatin1String(folder));
    for (const RouteKind& kind : routeKinds(temp.path())) {
        SCOPED_TRACE(kind.kind);
        KeyboardWindow w;
        ASSERT_EQ(w.focused(), w.below.data());
        kind.open(w);
        w.ui.pump();
        Route* route = routeNamed(w.ui, QString::fromLatin1(kind.routeName));
        ASSERT_NE(route, nullptr);
        ASSERT_EQ(w.ui.topRoute(), route);
        // The explorer lists its folders on a worker; its controls are all there once it is done.
        if (const auto* explorer = qobject_cast<ui::DataExplorerDialog*>(route->content())) {
            ASSERT_TRUE(QTest::qWaitFor(
                [&] {
                w.ui.pump();
                return !explorer->isLoading();
                },
                5000));
            w.ui.pump();
        }
        EXPECT_TRUE(inside(route, w.focused()));

        const std::vector<QWidget*> controls = controlsOf(route);
        for (QWidget* control : controls) {
            for (const bool back : {false, true}) {
                control->setFocus(Qt::OtherFocusReason);
                w.key(back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
                EXPECT_TRUE(inside(route, w.focused()))
                    << (back ? "Shift-Tab" : "Tab") << " from " << nameOf(control).toStdString() << " went to "
                    << (w.focused() ? nameOf(w.focused()).toStdString() : std::string("nothing"));
            }
        }
        // Round the ring both ways: every control is reached, nothing else.
        for (const bool back : {false, true}) {
            std::set<QWidget*> reached;
            for (std::size_t i = 0; i < controls.size(); ++i) {
                w.key(back ? Qt::Key_Backtab : Qt::Key_Tab, back ? Qt::ShiftModifier : Qt::NoModifier);
                ASSERT_TRUE(inside(route, w.focused()));
                reached.insert(w.focused());
            }
            EXPECT_EQ(reached, std::set<QWidget*>(controls.begin(), controls.end())) << (back ? "Shift-Tab" : "Tab");
        }
        // A screen below that takes the keyboard for one of its own widgets does not get it.
        w.below->setFocus(Qt::OtherFocusReason);
        w.ui.pump();
        EXPECT_TRUE(inside(route, w.focused()));

        route->close();
        w.ui.pump();
        EXPECT_EQ(w.focused(), w.below.data()) << "the keyboard goes back where it was";
        // What the route's action still waits for comes, so it ends before its window goes.
        for (const auto& [call, gate] : w.ui.backend().gates)
            gate->open();
        w.ui.pump();
    }
}

TEST(RouteKeyboardTest, UnderTheRestartProgressTheActionsMenuCannotBeOpenedByKeyboard)
{
    KeyboardWindow w;
    w.ui.backend().gates["restartServices"] = std::make_shared<Gate>();
    w.confirmRestart();
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("restartProgress")), nullptr);
    QMenu* menu = w.shell->appBar()->actionsMenu();

    w.shell->appBar()->actionsButton()->setFocus(Qt::OtherFocusReason);
    w.key(Qt::Key_Space);
    EXPECT_FALSE(menu->isVisible());
    // Every way round the window, pressing whatever the keyboard reaches.
    for (const Qt::Key press : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Down}) {
        for (int i = 0; i < 40; ++i) {
            w.key(i % 2 ? Qt::Key_Tab : Qt::Key_Backtab, i % 2 ? Qt::NoModifier : Qt::ShiftModifier);
            w.key(press);
            ASSERT_FALSE(menu->isVisible()) << "after " << i << " steps";
        }
    }
    EXPECT_EQ(w.ui.backend().callCount("restartServices"), 1);
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("restartProgress")});
    w.ui.backend().gates["restartServices"]->open();
    w.ui.pump();
}

// Two routes: the upper one gives the keyboard back to the lower, the lower to the page.
TEST(RouteKeyboardTest, StackedRoutesGiveTheKeyboardBackInTurn)
{
    KeyboardWindow w;
    ui::startErrorLogExport(w.shell->appBar());
    w.ui.pump();
    Route* lower = routeNamed(w.ui, QStringLiteral("exportDateRange"));
    ASSERT_NE(lower, nullptr);
    std::vector<QWidget*> controls = controlsOf(lower);
    ASSERT_GE(controls.size(), 2u);
    QWidget* chosen = controls[1];
    chosen->setFocus(Qt::OtherFocusReason);
    spawn(ui::AppDialogs::showMessageDialog(QStringLiteral("text"), QStringLiteral("title")), "test", "message");
    w.ui.pump();
    Route* upper = w.ui.topRoute();
    ASSERT_NE(upper, lower);
    EXPECT_TRUE(inside(upper, w.focused()));
    upper->close();
    w.ui.pump();
    EXPECT_EQ(w.focused(), chosen);
    lower->close();
    w.ui.pump();
    EXPECT_EQ(w.focused(), w.below.data());
}

} // namespace
} // namespace orvane::test
