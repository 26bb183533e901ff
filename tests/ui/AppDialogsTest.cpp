/*
 * Drives the static AppDialogs functions against a UiHarness, which supplies the window, the
 * navigator and a clock that the tests move by hand. A test pushes labelled blocks as routes or
 * starts one of the dialog coroutines, pumps the event loop, then looks at the route stack, the
 * panel or the visible text. AppDialogs finds its navigator through process-wide state, so the
 * harness has to exist before a dialog can open; the first test covers the state without one. The
 * tags given with a route decide what a general close or a card event may remove.
 */
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/startup/MandatoryUpdateWatcher.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/MainAppBar.h"
#include "ui/shell/WindowManager.h"
#include "ui/support/UiHarness.h"

#include "support/RunTask.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QScrollArea>
#include <QToolButton>

#include <gtest/gtest.h>

namespace orvane::test {
namespace {

using ui::AppDialogs;
using ui::Route;
using ui::RouteKind;
using ui::RouteOptions;

// The fixed height makes panel sizes predictable: a sheet around block(200) must come out exactly
// 200 high. The object name lets a test tell which block is the root page.
QWidget* block(int height, const QString& name = QStringLiteral("block"))
{
    auto* w = new QLabel(name);
    w->setObjectName(name);
    w->setFixedHeight(height);
    w->setMinimumWidth(300);
    return w;
}

// Both ways of dismissing the dialog, outside tap and Escape, are on, so in these tests a route
// that stays open does so because of its tags. The name serves as the route's name and as the
// block's text.
Route* pushDialog(unsigned tags, const QString& name = QStringLiteral("block"))
{
    return AppDialogs::push(block(100, name), RouteOptions{RouteKind::dialog, true, true, tags, name});
}

TEST(AppDialogsTest, WithoutANavigatorEveryOperationIsANoOp)
{
    // The key outlives a single test, so it is cleared here instead of relying on which test ran
    // before.
    AppDialogs::navigatorKey() = nullptr;
    AppDialogs::closeOpenDialog();
    AppDialogs::closeRoutesAbout(ui::kAboutCard);
    AppDialogs::showSnackMessage(QStringLiteral("nobody sees this"));
    // A service that reports an unsupported card before the window exists shows nothing.
    runTask(AppDialogs::showUnsupportedCardDialog());
    runTask(AppDialogs::showMessageDialog(QStringLiteral("m"), QStringLiteral("t")));
    EXPECT_EQ(AppDialogs::push(block(10), {}), nullptr);
}

// The page a new root replaces is gone from view at once, not only when it is deleted.
TEST(AppDialogsTest, ARootPageReplacedIsHiddenAtOnce)
{
    UiHarness ui;
    QPointer<QWidget> first = block(100, QStringLiteral("first"));
    ui.navigator().setRootPage(first);
    ASSERT_TRUE(first->isVisible());
    ui.navigator().setRootPage(block(100, QStringLiteral("second")));
    ASSERT_FALSE(first.isNull()); // deleted later, once the loop runs again
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(ui.navigator().rootPage()->objectName(), QStringLiteral("second"));
}

// One call takes one route: of lower and upper only upper goes. With a blocking route on top the
// call does nothing at all; it does not reach past it to the route below.
TEST(AppDialogsTest, CloseOpenDialogClosesOnlyTheTopRouteAndNeverABlockingOne)
{
    UiHarness ui;
    AppDialogs::closeOpenDialog(); // nothing open: nothing happens, the root page stays
    Route* lower = pushDialog(ui::kNoTag, QStringLiteral("lower"));
    Route* upper = pushDialog(ui::kNoTag, QStringLiteral("upper"));
    AppDialogs::closeOpenDialog();
    ui.pump();
    ASSERT_EQ(ui.routes().size(), 1u);
    EXPECT_EQ(ui.topRoute(), lower);
    Q_UNUSED(upper);

    Route* update = pushDialog(ui::kBlocking, QStringLiteral("update"));
    AppDialogs::closeOpenDialog();
    ui.pump();
    EXPECT_EQ(ui.topRoute(), update);
}

// The stack is walked by tag, not from the top down to the first mismatch. The update route
// carries the card tag too, but kBlocking wins and keeps it open.
TEST(AppDialogsTest, ACardEventClosesEveryRouteAboutTheCardAndLeavesTheOthers)
{
    UiHarness ui;
    Route* update = pushDialog(ui::kBlocking | ui::kAboutCard, QStringLiteral("update"));
    Route* export_ = pushDialog(ui::kNoTag, QStringLiteral("export"));
    pushDialog(ui::kAboutCard, QStringLiteral("cardSheet"));
    pushDialog(ui::kAboutCard, QStringLiteral("pin"));
    AppDialogs::closeRoutesAbout(ui::kAboutCard);
    ui.pump();
    // Routes are listed from the bottom up, so the two survivors keep the order in which they were
    // pushed.
    const auto open = ui.routes();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0], update);
    EXPECT_EQ(open[1], export_);
}

TEST(AppDialogsTest, AnAwaitedRouteGivesItsResultAndOutsideTapAndEscapeFollowItsOptions)
{
    UiHarness ui;
    Route* route = pushDialog(ui::kNoTag);
    // Awaited through a named coroutine that takes nothing by value (see async/Async.h).
    auto awaitIt = [route]() -> Task<QVariant> {
        auto closing = AppDialogs::awaitRoute(route);
        co_return co_await closing;
    };
    // The wait begins before the route closes, and the value handed to close() comes back through
    // the coroutine as a QVariant.
    auto waiting = awaitIt();
    route->close(QStringLiteral("chosen"));
    EXPECT_EQ(runTask(std::move(waiting)), QVariant(QStringLiteral("chosen")));

    struct Case {
        bool outside, escape;
    };
    // The two flags are tried together. With both on, the tap already closes the route and Escape
    // is not reached; with both off, the tap and then Escape must leave it open, and the test
    // closes it itself.
    for (const Case c : {Case{true, true}, Case{false, false}}) {
        Route* r = AppDialogs::push(block(100), RouteOptions{RouteKind::dialog, c.outside, c.escape, ui::kNoTag, {}});
        ui.pump();
        ui.click(r, QPoint(5, 5)); // the scrim, outside the panel
        EXPECT_EQ(r->isClosed(), c.outside);
        if (!r->isClosed()) {
            ui.pressKey(Qt::Key_Escape, r);
            EXPECT_FALSE(r->isClosed());
            r->close();
        }
        ui.pump();
    }
}

TEST(AppDialogsTest, AMessageDialogScrollsALongTextAndClosesWithOkInBothLanguages)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        QString longText;
        for (int i = 0; i < 200; ++i)
            longText += QStringLiteral("line %1\n").arg(i);
        // Set after the co_await, so it turns true only when the dialog's coroutine has resumed,
        // not merely when the panel has disappeared.
        bool closed = false;
        // The coroutine lambda outlives its frame only as a named object.
        auto show = [&]() -> Task<> {
            co_await AppDialogs::showMessageDialog(longText, QStringLiteral("Status"));
            closed = true;
        };
        auto waiting = show();
        ui.pump();
        Route* route = ui.topRoute();
        // A failed ASSERT leaves the test here, before the null route is dereferenced below.
        ASSERT_NE(route, nullptr);
        // Two hundred lines do not fit the window, so the panel has to stop at the window's height
        // and leave the rest to the scroll area.
        EXPECT_LE(route->panel()->height(), ui.window().height());
        EXPECT_NE(route->findChild<QScrollArea*>(), nullptr);
        ui.grab(QStringLiteral("message-dialog"));
        ui.click(ui.button(QStringLiteral("OK")));
        EXPECT_TRUE(closed);
    }
}

TEST(AppDialogsTest, TheUnsupportedCardDialogFollowsTheLanguageAtTheMomentItOpens)
{
    struct Case {
        const char* language;
        const char* title;
    };
    for (const Case c : {Case{"en", "Card not supported"}, Case{"sr", "Kartica nije podržana"}}) {
        UiHarness ui(QString::fromLatin1(c.language));
        spawn(AppDialogs::showUnsupportedCardDialog(), "test", "test");
        ui.pump();
        EXPECT_TRUE(ui.visibleText().contains(QString::fromUtf8(c.title)));
        // The tag is what lets closeRoutesAbout(kAboutCard) take this dialog away on a card event.
        EXPECT_TRUE(ui.topRoute()->options().tags & ui::kAboutCard);
        ui.grab(QStringLiteral("unsupported-card"));
    }
}

// A pop-up menu still open when a dialog arrives is closed first: left open, it would stay
// above the dialog and could start one of its actions over it.
TEST(AppDialogsTest, ADialogThatArrivesClosesAnOpenMenuFirst)
{
    using namespace std::chrono_literals;
    using Tray = ui::WidgetWindowManager;
    // One way for a dialog to appear without the operator asking for it; route is the name the
    // opened route must carry.
    struct Arrival {
        const char* dialog;
        const char* route;
        std::function<void(UiHarness&, Tray&)> arrive;
    };
    const Arrival arrivals[] = {
        {"hourly update", "updateRequired", [](UiHarness& ui, Tray&) { ui.advance(1min); }},
        {"unsupported card", "message",
         [](UiHarness&, Tray&) { spawn(AppDialogs::showUnsupportedCardDialog(), "test", "unsupported"); }},
        {"tray status", "message", [](UiHarness&, Tray& tray) { spawn(tray.showStatus(), "test", "status"); }},
    };
    // A menu with the tab it is opened from. The button and the menu are kept as member pointers
    // because each round builds a new shell and app bar.
    struct Menu {
        const char* name;
        ui::HomeShell::Tab tab;
        QToolButton* (ui::MainAppBar::*button)() const;
        QMenu* (ui::MainAppBar::*menu)() const;
    };
    const Menu menus[] = {
        {"actions", ui::HomeShell::home, &ui::MainAppBar::actionsButton, &ui::MainAppBar::actionsMenu},
        {"links", ui::HomeShell::about, &ui::MainAppBar::linksButton, &ui::MainAppBar::linksMenu},
    };
    for (const Arrival& arrival : arrivals) {
        for (const Menu& m : menus) {
            SCOPED_TRACE(std::string(arrival.dialog) + " over the " + m.name + " menu");
            UiHarness ui;
            // The pending update is in place before the watcher is built, yet it must stay unseen
            // until the watcher's hour is over.
            ui.backend().mandatoryUpdate = PendingUpdate{"1.4.0+27", "1.5.0"};
            ui.setState({.isCardPresent = true, .isPinEntered = true});
            auto* shell = new ui::HomeShell;
            ui.setRootPage(new ui::MandatoryUpdateWatcher(shell));
            shell->selectTab(m.tab);
            // Not set up: its Status shows on the harness's navigator, as the tray's does.
            Tray tray;
            // Stopping at 59 minutes leaves the hourly check one minute away. The first arrival
            // advances that minute; the other two do not move the clock, so the update dialog
            // cannot add a second route to their count.
            ui.advance(59min);
            ASSERT_TRUE(ui.routes().empty());
            ui.click((shell->appBar()->*m.button)());
            QMenu* menu = (shell->appBar()->*m.menu)();
            ASSERT_TRUE(menu->isVisible());

            arrival.arrive(ui, tray);
            ui.pump();
            ASSERT_EQ(ui.routes().size(), 1u);
            EXPECT_EQ(ui.topRoute()->options().name, QString::fromLatin1(arrival.route));
            EXPECT_FALSE(menu->isVisible());
            // Checked besides the menu itself, so that no other pop-up is left holding the mouse
            // and keyboard over the dialog.
            EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
        }
    }
}

TEST(AppDialogsTest, ASheetIsAsHighAsItsContentUpToNinetyPercentOfTheWindow)
{
    UiHarness ui;
    // The lambda captures nothing, so the suspended coroutine does not need the closure once this
    // statement has ended.
    spawn([]() -> Task<> { co_await AppDialogs::showSheet(nullptr, block(200)); }(), "test", "test");
    ui.pump();
    EXPECT_EQ(ui.topRoute()->panel()->height(), 200);
    // QRect::bottom() is top + height - 1, so a panel resting on the window's lower edge ends at
    // height - 1.
    EXPECT_EQ(ui.topRoute()->panel()->geometry().bottom(), ui.window().height() - 1);
    ui.topRoute()->close();
    spawn([]() -> Task<> { co_await AppDialogs::showSheet(nullptr, block(2000)); }(), "test", "test");
    ui.pump();
    // The window is 700 high, so content of 2000 is cut to a panel of 630.
    EXPECT_EQ(ui.topRoute()->panel()->height(), int(700 * 0.9));
}

TEST(AppDialogsTest, ASnackMessageShowsForFourSecondsAndANewOneReplacesIt)
{
    UiHarness ui;
    AppDialogs::showSnackMessage(QStringLiteral("first"));
    ui.advance(std::chrono::milliseconds(3000));
    AppDialogs::showSnackMessage(QStringLiteral("second"));
    // 4.5 s after the first message its own four seconds are over, but the second is 1.5 s old.
    // Its text still standing shows that the first message's time-out does not clear it.
    ui.advance(std::chrono::milliseconds(1500));
    EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("second"));
    // This makes the second message 4.1 s old, just past its limit.
    ui.advance(std::chrono::milliseconds(2600));
    EXPECT_TRUE(ui.navigator().snackText().isEmpty());
}

} // namespace
} // namespace orvane::test
