/*
 * Drives the tray-based window manager against a UI harness with a fake backend and checks the
 * window, the tray menu, the status dialog and the quit path. A fixture test first calls start(),
 * which builds the manager and runs its initialize() to the end; until then the manager pointer is
 * null. After that a test changes the harness state or fires a menu action, pumps the event loop
 * so that queued work lands, and reads the result from widgets, routes, logs or counters. Two
 * further tests need no fixture: one checks the icon path choice on a temporary folder, the other
 * closes dialogs by tag.
 */
#include "ui/shell/WindowManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/shell/WidgetOperatorInterface.h"
#include "ui/support/UiHarness.h"

#include "support/LogCapture.h"
#include "support/RunTask.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

using ui::AppDialogs;
using ui::MainWindow;
using ui::Route;
using ui::RouteKind;
using ui::RouteOptions;
using ui::WidgetWindowManager;

// A window manager on the harness's services, its tray host and program folder given.
class WindowManagerTest : public ::testing::Test {
protected:
    // Both callbacks are stored in the options and may run long after this returns, so trayHost is
    // captured by value. The program folder is a fresh temporary directory without icon files. The
    // pump at the end lets work queued by initialize() finish before the test looks at anything.
    void start(bool trayHost = true)
    {
        ui::WindowOptions options;
        options.trayHostAvailable = [trayHost] { return trayHost; };
        options.programFolder = m_folder.path();
        options.closeProgram = [this] { ++programCloses; };
        manager = std::make_unique<WidgetWindowManager>(options);
        runTask(manager->initialize());
        harness.pump();
    }
    // A failed ASSERT leaves only this helper, not the calling test, so the test goes on after a
    // missing action and reports its later checks as well.
    void trigger(QAction* action)
    {
        ASSERT_NE(action, nullptr);
        action->trigger();
        harness.pump();
    }
    // Finds a menu entry by its exact shown text, so it depends on the harness language. It gives
    // null when nothing matches, which trigger() turns into a test failure.
    QAction* item(const QString& text) const
    {
        for (QAction* action : manager->trayMenu()->actions()) {
            if (action->text() == text)
                return action;
        }
        return nullptr;
    }
    // The first value is Status, the second Explore: (true, false) means that only Status can be
    // chosen.
    std::pair<bool, bool> menuState() const
    {
        return {manager->statusItem()->isEnabled(), manager->exploreItem()->isEnabled()};
    }

    // Members are destroyed in reverse order, so the manager goes before the folder and the
    // harness whose services it works on. Keep it declared after them.
    UiHarness harness;
    QTemporaryDir m_folder;
    std::unique_ptr<WidgetWindowManager> manager;
    int programCloses = 0;
};

// Equal minimum and maximum sizes are what make the window fixed. The navigator check matters to
// the other tests, since dialogs opened through AppDialogs must land in this window.
TEST_F(WindowManagerTest, TheWindowIsFixedAndHoldsTheAppRootOnTheDialogNavigator)
{
    start();
    MainWindow* window = manager->window();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(manager->isInitialized());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->size(), QSize(1000, 700));
    EXPECT_EQ(window->minimumSize(), QSize(1000, 700));
    EXPECT_EQ(window->maximumSize(), QSize(1000, 700));
    EXPECT_EQ(AppDialogs::navigator(), window->navigator());
    EXPECT_NE(window->navigator()->rootPage(), nullptr);

    ASSERT_NE(manager->trayIcon(), nullptr);
    EXPECT_EQ(manager->trayIcon()->toolTip(), QStringLiteral("Orvane"));
    // Separators have no text of their own, so each is written as "-" to let one list comparison
    // cover entries, order and grouping.
    QStringList items;
    for (QAction* action : manager->trayMenu()->actions())
        items << (action->isSeparator() ? QStringLiteral("-") : action->text());
    EXPECT_EQ(items,
              QStringList({QStringLiteral("Open"), QStringLiteral("Status"), QStringLiteral("Explore"),
                           QStringLiteral("-"), QStringLiteral("Quit")}));
}

// Walks through a card session: nothing enabled, then Status with the card, then Explore with the
// PIN, then nothing again after the reset. The second setState names only the PIN flag, yet Status
// has to stay enabled.
TEST_F(WindowManagerTest, TheMenuFollowsTheCardAndPinFlagsOnly)
{
    start();
    EXPECT_EQ(menuState(), std::make_pair(false, false)) << "right after start";

    harness.setState({.isCardPresent = true});
    EXPECT_EQ(menuState(), std::make_pair(true, false)) << "card inserted";
    harness.setState({.isPinEntered = true});
    EXPECT_EQ(menuState(), std::make_pair(true, true)) << "PIN verified";

    // A change of neither flag keeps the older record.
    harness.setState({.seVersion = std::string("3.2.1")});
    // Proves that the new version did reach the app state. Without this, the next check would also
    // pass if the update had been lost altogether.
    ASSERT_EQ(harness.state().currentState().seVersion, "3.2.1");
    EXPECT_EQ(manager->lastState().seVersion, AppScreenState{}.seVersion);
    EXPECT_EQ(menuState(), std::make_pair(true, true));

    harness.state().resetCardState();
    harness.pump();
    EXPECT_EQ(menuState(), std::make_pair(false, false)) << "card removed";
}

// QWidget::close() returns false when the close event is refused, which is how hiding to the tray
// differs here from a real close. The pointer must stay the same because the later steps use the
// window again.
TEST_F(WindowManagerTest, CloseHidesToTheTrayAndOpenShowsTheWindowAgain)
{
    start(true);
    MainWindow* window = manager->window();
    EXPECT_FALSE(window->close());
    harness.pump();
    ASSERT_EQ(manager->window(), window) << "hidden, not destroyed";
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(programCloses, 0);

    trigger(item(QStringLiteral("Open")));
    EXPECT_TRUE(window->isVisible());

    // Status and Explore show the hidden window too.
    harness.setState({.isCardPresent = true, .isPinEntered = true});
    for (QAction* action : {manager->statusItem(), manager->exploreItem()}) {
        // Hidden directly, without a close event, so that each action has to bring the window back
        // by itself.
        window->hide();
        trigger(action);
        EXPECT_TRUE(window->isVisible()) << action->text().toStdString();
    }
}

// With no tray host a hidden window could not be reached again, so the close is accepted and the
// closeProgram callback runs exactly once.
TEST_F(WindowManagerTest, WithoutATrayHostClosingEndsTheProgram)
{
    start(false);
    EXPECT_TRUE(manager->window()->close());
    harness.pump();
    EXPECT_EQ(programCloses, 1);
}

TEST_F(WindowManagerTest, ASecondInitializeDoesNothing)
{
    start();
    MainWindow* window = manager->window();
    QSystemTrayIcon* tray = manager->trayIcon();
    // Created after start(), so the log holds only what the second initialize() writes.
    LogCapture log;
    runTask(manager->initialize());
    EXPECT_EQ(manager->window(), window);
    EXPECT_EQ(manager->trayIcon(), tray);
    EXPECT_TRUE(log.lines().empty());
}

// The menu is hidden after each round, so the right click has to open it anew and the double click
// starts from a closed menu.
TEST_F(WindowManagerTest, AClickOrRightClickOpensTheMenuAndADoubleClickDoesNot)
{
    start();
    for (const auto reason : {QSystemTrayIcon::Trigger, QSystemTrayIcon::Context}) {
        manager->onTrayIconEvent(reason);
        harness.pump();
        EXPECT_TRUE(manager->trayMenu()->isVisible()) << reason;
        manager->trayMenu()->hide();
    }
    manager->onTrayIconEvent(QSystemTrayIcon::DoubleClick);
    harness.pump();
    EXPECT_FALSE(manager->trayMenu()->isVisible());
}

// The first half takes the dialog text from the fake's status record; the second makes getStatus()
// throw. The first dialog is closed in between, so a null top route afterwards shows that the
// failure opened no dialog and went to the log alone.
TEST_F(WindowManagerTest, StatusShowsTheStatusTextAsACardDialogAndLogsAFailure)
{
    start();
    harness.setState({.isCardPresent = true});
    harness.backend().status.deviceSerialNumber = "01-0001-1234";
    trigger(manager->statusItem());
    ui::Navigator* navigator = manager->window()->navigator();
    Route* dialog = navigator->topRoute();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->options().name, QStringLiteral("message"));
    // Tags are a bit mask, so this tests for the one bit and allows others beside it.
    EXPECT_TRUE(dialog->options().tags & ui::kAboutCard) << "closed when the card goes";
    const QString text = UiHarness::visibleText(dialog);
    EXPECT_TRUE(text.contains(QStringLiteral("Status")));
    EXPECT_TRUE(text.contains(QStringLiteral("01-0001-1234"))) << text.toStdString();
    dialog->close();
    harness.pump();

    harness.backend().statusHook = [] { throw std::runtime_error("card gone"); };
    LogCapture log;
    trigger(manager->statusItem());
    EXPECT_EQ(navigator->topRoute(), nullptr);
    EXPECT_TRUE(log.contains("Failed to get status: card gone"));
}

TEST_F(WindowManagerTest, QuitDestroysOnlyTheWindow)
{
    start();
    // A QPointer turns null when its object is destroyed, which a plain pointer would not show.
    QPointer<MainWindow> window = manager->window();
    // The fake counts calls by name in this map, so an empty map at the end shows that quitting
    // asked nothing of the backend.
    harness.backend().calls.clear(); // the start-up screen's own calls
    trigger(item(QStringLiteral("Quit")));
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(manager->trayIcon(), nullptr);
    EXPECT_EQ(manager->statusItem(), nullptr);
    EXPECT_EQ(AppDialogs::navigator(), nullptr);
    EXPECT_TRUE(manager->isQuitting());
    EXPECT_EQ(programCloses, 0) << "the program and its services go on";
    EXPECT_TRUE(harness.backend().calls.empty());
}

// The cases build on each other in one folder: no file, then the png alone, then both. The png
// path comes back even when no such file exists, so a caller cannot take the result as proof of a
// file.
TEST(WindowManagerIconTest, TheIcoIsTakenWhenItExistsElseThePngPath)
{
    QTemporaryDir folder;
    const QString icons = folder.path() + QStringLiteral("/data/assets/icons/");
    const QString ico = icons + QStringLiteral("app_icon.ico");
    const QString png = icons + QStringLiteral("app_icon.png");
    EXPECT_EQ(WidgetWindowManager::chooseTrayIconPath(folder.path()), png) << "neither: the png path";
    // Opening a file for writing creates the file but not its folders, so the path has to exist
    // first. Each temporary QFile closes at the end of its statement and leaves an empty file.
    ASSERT_TRUE(QDir().mkpath(icons));
    QFile(png).open(QIODevice::WriteOnly);
    EXPECT_EQ(WidgetWindowManager::chooseTrayIconPath(folder.path()), png) << "ico missing";
    QFile(ico).open(QIODevice::WriteOnly);
    EXPECT_EQ(WidgetWindowManager::chooseTrayIconPath(folder.path()), ico);
}

// Pushes four dialogs, bottom to top: blocking, untagged and two about the card. One call must
// close both card routes, and the remaining two must keep their order.
TEST(WidgetOperatorInterfaceTest, ClosingTheOpenDialogClosesTheCardRoutesAndLeavesTheBlockingOne)
{
    UiHarness harness;
    const auto push = [](unsigned tags, const char* name) {
        return AppDialogs::push(new QLabel(QString::fromLatin1(name)),
                                RouteOptions{RouteKind::dialog, true, true, tags, QString::fromLatin1(name)});
    };
    Route* update = push(ui::kBlocking, "update");
    Route* other = push(ui::kNoTag, "other");
    push(ui::kAboutCard, "cardSheet");
    push(ui::kAboutCard, "pin");
    ui::WidgetOperatorInterface operatorInterface;
    operatorInterface.closeOpenDialog();
    harness.pump();
    EXPECT_EQ(harness.routes(), (std::vector<Route*>{update, other}));

    // With no card route open it changes nothing.
    operatorInterface.closeOpenDialog();
    harness.pump();
    EXPECT_EQ(harness.routes().size(), 2u);
}

} // namespace
} // namespace orvane::test
