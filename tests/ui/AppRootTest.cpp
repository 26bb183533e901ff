/*
 * Starts the program's real root widget inside the test window and follows it from the start-up
 * screen to the home shell. The fake backend answers the start-up calls, and a Gate placed under a
 * call's name holds that answer back until the test opens it, which fixes the order in which
 * language, update check and monitoring finish. Language and theme live in process-wide state, so
 * the tests compare both the root and that state. Gates and backend answers have to be set before
 * showRoot(), because showing the root starts the work.
 */
#include "ui/shell/AppRoot.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/screens/Screens.h"
#include "ui/screens/startup/MandatoryUpdateWatcher.h"
#include "ui/screens/startup/StartupScreen.h"
#include "ui/shell/AppIcon.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/NavigationScaffold.h"
#include "ui/shell/QuickActions.h"
#include "ui/shell/Theme.h"
#include "ui/support/UiHarness.h"

#include <QApplication>
#include <QWindow>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

// The window's root as the program shows it, filling the test window.
ui::AppRoot* showRoot(UiHarness& ui)
{
    // The root becomes a child of the harness window and goes with it, unless a test deletes it
    // earlier. The pump at the end lets calls that are not gated finish before the caller looks.
    auto* root = qobject_cast<ui::AppRoot*>(ui::createAppRoot());
    root->setParent(&ui.window());
    root->setGeometry(ui.window().rect());
    root->show();
    ui.pump();
    return root;
}

// Gives an empty string once the start-up screen has been replaced as root page, so callers need
// no check of their own.
QString statusOf(ui::AppRoot* root)
{
    auto* startup = qobject_cast<ui::StartupScreen*>(root->navigator()->rootPage());
    return startup ? startup->statusText() : QString();
}

TEST(AppRootTest, IsTheRootNavigatorWithTheStartUpScreenAndTheTitle)
{
    UiHarness ui;
    // With the update check held back, start-up cannot move on, and the start-up screen is still
    // the root page when it is examined.
    ui.backend().gates["checkMandatoryUpdate"] = std::make_shared<Gate>();
    ui::AppRoot* root = showRoot(ui);
    EXPECT_EQ(root->windowTitle(), QStringLiteral("Orvane"));
    EXPECT_EQ(ui::AppDialogs::navigator(), root->navigator());
    EXPECT_NE(qobject_cast<ui::StartupScreen*>(root->navigator()->rootPage()), nullptr);
    EXPECT_EQ(ui.backend().callCount("loadLanguage"), 1);
    EXPECT_FALSE(ui::appIcon().isNull());
    EXPECT_EQ(QImage(QString::fromLatin1(ui::kBuiltInAppIcon)).size(), QSize(256, 256));
    // Lets the held check finish instead of leaving it waiting when the harness goes.
    ui.backend().gates["checkMandatoryUpdate"]->open();
}

TEST(AppRootTest, TheSavedLanguageArrivesAfterTheFirstFrameAndOnlyLaterTextsFollowIt)
{
    UiHarness ui;
    ui.backend().language = "sr";
    auto language = std::make_shared<Gate>();
    auto update = std::make_shared<Gate>();
    auto monitoring = std::make_shared<Gate>();
    // Three gates hold three separate steps. They are opened in the order language, update,
    // monitoring, so the language arrives while the first status text is already on the screen.
    ui.backend().gates["loadLanguage"] = language;
    ui.backend().gates["checkMandatoryUpdate"] = update;
    ui.backend().gates["startMonitoring"] = monitoring;
    ui::AppRoot* root = showRoot(ui);
    EXPECT_EQ(root->locale(), QStringLiteral("en"));
    EXPECT_EQ(statusOf(root), QStringLiteral("Checking for updates..."));

    language->open();
    ui.pump();
    EXPECT_EQ(root->locale(), QStringLiteral("sr"));
    EXPECT_EQ(statusOf(root), QStringLiteral("Checking for updates...")); // already shown: stays

    update->open();
    ui.pump();
    // Between the two steps the screen shows a bare "..." for a second, the same in both
    // languages; the first text worded after the language arrived is the one that follows.
    EXPECT_EQ(statusOf(root), QStringLiteral("..."));
    ui.advance(1s);
    EXPECT_EQ(statusOf(root), QStringLiteral("Inicijalizacija sistema..."));
    monitoring->open();
    ui.pump();
    // Start-up ends by replacing the root page with the watcher, which holds the shell as its
    // child.
    auto* watcher = qobject_cast<ui::MandatoryUpdateWatcher*>(root->navigator()->rootPage());
    ASSERT_NE(watcher, nullptr);
    auto* shell = qobject_cast<ui::HomeShell*>(watcher->child());
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->scaffold()->rail()->items()[0]->text(), QString::fromUtf8("Početna"));
}

// Unlike the start-up status, the shell must change texts it already shows. Only the language is
// gated, so one second is enough to build the shell in English first.
TEST(AppRootTest, ALanguageChangeReachesWhatIsAlreadyBuilt)
{
    UiHarness ui;
    ui.backend().language = "sr";
    auto language = std::make_shared<Gate>();
    ui.backend().gates["loadLanguage"] = language;
    ui::AppRoot* root = showRoot(ui);
    ui.advance(1s);
    auto* watcher = qobject_cast<ui::MandatoryUpdateWatcher*>(root->navigator()->rootPage());
    ASSERT_NE(watcher, nullptr);
    auto* shell = qobject_cast<ui::HomeShell*>(watcher->child());
    EXPECT_EQ(shell->scaffold()->rail()->items()[2]->text(), QStringLiteral("About"));
    language->open();
    ui.pump();
    EXPECT_EQ(shell->scaffold()->rail()->items()[2]->text(), QStringLiteral("O aplikaciji"));
    EXPECT_EQ(shell->quickActions()->exploreButton()->text(), QString::fromUtf8("Istraži"));
    EXPECT_NE(ui.button(QStringLiteral("Akcije")), nullptr);
}

TEST(AppRootTest, AnythingButASupportedSavedLanguageLeavesTheWindowInEnglish)
{
    struct Case {
        std::optional<std::string> saved;
        bool failing;
        const char* expected;
    };
    // The third case has "sr" saved but fails to read it, so it must end in English like a missing
    // value. The last case is the counterpart: the same value, read without failure, does switch
    // the window.
    for (const Case& c : {Case{std::nullopt, false, "en"}, Case{"de", false, "en"}, Case{"sr", true, "en"},
                          Case{"en", false, "en"}, Case{"sr", false, "sr"}}) {
        UiHarness ui;
        ui.backend().language = c.saved;
        if (c.failing)
            ui.backend().languageHook = [] { throw std::runtime_error("Failed to read language preference: locked"); };
        ui::AppRoot* root = showRoot(ui);
        EXPECT_EQ(root->locale(), QString::fromLatin1(c.expected)) << c.saved.value_or("none") << c.failing;
        EXPECT_EQ(ui::AppLocalizations::current().localeName(), QString::fromLatin1(c.expected));
        EXPECT_TRUE(root->navigator()->routes().empty()); // nothing is said to the operator
    }
}

TEST(AppRootTest, TheThemeFollowsTheSystemsLightOrDarkSetting)
{
    UiHarness ui;
    bool systemDark = false;
    // The source is kept in static state and refers to a local variable, so flipping systemDark
    // stands for the operator changing the system setting.
    ui::ThemeManager::setSystemPreferenceSource([&systemDark] { return systemDark; });
    ui::AppRoot* root = showRoot(ui);
    EXPECT_FALSE(ui::ThemeManager::current().dark);
    const ui::StatusColors light = ui::ThemeManager::current().status;

    systemDark = true;
    // The change is announced to the native window's handle, not to the root widget; changing the
    // variable alone tells nobody.
    QEvent changed(QEvent::ThemeChange);
    QCoreApplication::sendEvent(ui.window().windowHandle(), &changed);
    ui.pump();
    EXPECT_TRUE(ui::ThemeManager::current().dark);
    const ui::StatusColors dark = ui::ThemeManager::current().status;
    EXPECT_NE(dark.shadow, light.shadow);
    EXPECT_NE(dark.inputFill, light.inputFill);
    EXPECT_NE(dark.inputBorder, light.inputBorder);
    // The slots are visited through member pointers: these six must be equal in both themes, while
    // the three above must differ.
    for (auto slot : {&ui::StatusColors::accent, &ui::StatusColors::warning, &ui::StatusColors::success,
                      &ui::StatusColors::error, &ui::StatusColors::onStatus, &ui::StatusColors::focus})
        EXPECT_EQ(dark.*slot, light.*slot);
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), ui::buildDarkTheme().scheme.surface);

    // The palette change the theme itself caused does not start another round.
    ui.pump();
    systemDark = false;
    // The second way in is an event to the application object. It must be heard too, even though
    // applying our own theme changes the application palette.
    QEvent paletteChanged(QEvent::ApplicationPaletteChange);
    QCoreApplication::sendEvent(qApp, &paletteChanged);
    ui.pump();
    EXPECT_FALSE(ui::ThemeManager::current().dark);
    // systemDark is destroyed before ui, as it was declared later. The root goes first and then
    // the source, so that nothing can read the variable after its end.
    delete root;
    ui::ThemeManager::setSystemPreferenceSource({});
}

TEST(AppRootTest, ThePlatformsOwnPaletteTellsLightFromDarkAfterOursIsApplied)
{
    UiHarness ui(QStringLiteral("en"), true);
    // The offscreen platform is light; the dark theme applied over it does not hide that.
    EXPECT_FALSE(ui::ThemeManager::systemPrefersDark());
    // Shows that the dark palette really is in force, so the light answer above was not read from
    // an application palette still untouched.
    EXPECT_EQ(QApplication::palette().color(QPalette::Window), ui::buildDarkTheme().scheme.surface);
}

} // namespace
} // namespace orvane::test
