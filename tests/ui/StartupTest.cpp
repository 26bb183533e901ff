/*
 * Drives the start-up screen, the mandatory update dialog and the hourly update watcher against a
 * fake backend, with time moved by hand through advance(). Gates, hooks and the pending update
 * have to be in place before the root page is set, because the start-up screen makes its check as
 * soon as it becomes the root. From there control goes from the check, through the dialog if there
 * is an update, to a one-second pause, the start of card reader monitoring and at last a watcher
 * that wraps the main screen. The watcher then repeats the check by the hour. Both paths are
 * judged by status text, open routes and the backend's call counts.
 */
#include "ui/screens/startup/MandatoryUpdateWatcher.h"
#include "ui/screens/startup/StartupScreen.h"
#include "ui/screens/startup/UpdateRequiredDialog.h"
#include "ui/shell/HomeShell.h"
#include "ui/shell/UiContext.h"
#include "ui/support/UiHarness.h"
#include "ui/texts/StartupTexts.h"

#include <QAbstractButton>
#include <QLabel>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

using namespace std::chrono_literals;
using ui::UpdateRequiredDialog;
using InstallState = UpdateRequiredDialog::InstallState;

const PendingUpdate kUpdate{"1.4.0+27", "1.5.0"};

// Null as soon as another page has taken the root, so a non-null result also means that start-up
// has not finished.
ui::StartupScreen* startupOf(UiHarness& ui)
{
    return qobject_cast<ui::StartupScreen*>(ui.navigator().rootPage());
}

// The main screen, once the start-up screen has given the root page to it.
ui::HomeShell* shellOf(UiHarness& ui)
{
    // The shell is never the root itself but the watcher's child, hence two casts. The result is
    // null before the handover and also for a watcher around another widget, such as the plain
    // labels used below.
    auto* watcher = qobject_cast<ui::MandatoryUpdateWatcher*>(ui.navigator().rootPage());
    return watcher ? qobject_cast<ui::HomeShell*>(watcher->child()) : nullptr;
}

// Null without a route, and also when the top route holds something else.
UpdateRequiredDialog* updateDialogOf(UiHarness& ui)
{
    ui::Route* top = ui.topRoute();
    return top ? qobject_cast<UpdateRequiredDialog*>(top->content()) : nullptr;
}

// Holds the named backend call until the test opens the gate; the call is counted while it still
// waits. The test shares ownership of the gate, so it can open it even after the backend's map has
// been cleared, as the gallery does.
std::shared_ptr<Gate> gate(UiHarness& ui, const std::string& call)
{
    auto held = std::make_shared<Gate>();
    ui.backend().gates[call] = held;
    return held;
}

// The hook stays in place, so the dialog's retries fail as well. An attempt that throws still
// counts in the backend's installs.
void failInstalls(UiHarness& ui)
{
    ui.backend().installHook = [] { throw std::runtime_error("installer not found"); };
}

// Two gates stop start-up at its check and at the start of monitoring, so that the status line of
// each stage can be read while nothing moves.
TEST(StartupScreenTest, WithoutAnUpdateTheStatusLinesFollowEachOtherAndTheMainScreenComes)
{
    UiHarness ui;
    auto update = gate(ui, "checkMandatoryUpdate");
    auto monitoring = gate(ui, "startMonitoring");
    ui.setRootPage(new ui::StartupScreen);
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("Checking for updates..."));
    ui.grab(QStringLiteral("startup"));

    update->open();
    ui.pump();
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("..."));
    // Pins the length of the pause from both sides: at 999 ms the dots are still shown, at 1000 ms
    // the next line appears and monitoring has been asked for.
    ui.advance(999ms);
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("..."));
    ui.advance(1ms);
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("Initializing system..."));
    EXPECT_EQ(ui.backend().callCount("startMonitoring"), 1);

    // The main screen waits for the card reader service, then takes the root for good.
    ui.advance(10s);
    EXPECT_NE(startupOf(ui), nullptr);
    monitoring->open();
    ui.pump();
    ASSERT_NE(shellOf(ui), nullptr);
    EXPECT_TRUE(ui.routes().empty());
    // Still the one check made by start-up: the watcher makes none when it takes the root.
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 1);
    EXPECT_EQ(ui.backend().mandatoryChecks, std::vector<bool>{true}); // start-up installs at once
}

TEST(StartupScreenTest, StartUpGoesOnWhileTheWindowIsHiddenAndAfterAFailedUpdateCheck)
{
    UiHarness ui;
    ui.window().hide();
    // A port whose check fails (the program's never does) counts as no update.
    struct FailingCheck final : FakeUiBackend {
        // With no co_await or co_return in its body this is an ordinary function, not a coroutine.
        // The exception therefore leaves at the call itself, before a Task exists, and the caller
        // has to guard the call as well as the wait for its result.
        Task<std::optional<PendingUpdate>> checkMandatoryUpdate(bool) override
        {
            throw std::runtime_error("feed unreadable");
        }
    };
    auto failing = std::make_shared<FailingCheck>();
    // Handed over before the swap, so that the pages built below find the same notification
    // service on the replacement backend.
    failing->notificationService = ui.backend().notificationService;
    ui::UiContext::current().backend = failing;
    ui.setRootPage(new ui::StartupScreen);
    // One second is just the pause after the check. Monitoring is not gated here, so the main
    // screen follows in the same step.
    ui.advance(1s);
    EXPECT_EQ(failing->callCount("startMonitoring"), 1);
    EXPECT_NE(shellOf(ui), nullptr);
}

// The dialog is open and installing right after the root page is set, without a click. The gate
// keeps the installation from finishing while the texts are read.
TEST(StartupScreenTest, ANewerVersionOpensTheDialogInstallingAndStartUpWaitsForIt)
{
    UiHarness ui;
    ui.backend().mandatoryUpdate = kUpdate;
    auto install = gate(ui, "installUpdate");
    ui.setRootPage(new ui::StartupScreen);
    UpdateRequiredDialog* dialog = updateDialogOf(ui);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->installState(), InstallState::installing);
    EXPECT_EQ(ui.backend().callCount("installUpdate"), 1);
    // Tags are a set of bits, so this asks for the one flag and leaves room for others.
    EXPECT_TRUE(ui.topRoute()->options().tags & ui::kBlocking);
    const QString text = UiHarness::visibleText(dialog);
    EXPECT_TRUE(text.contains(QStringLiteral("Current version: 1.4.0+27")));
    EXPECT_TRUE(text.contains(QStringLiteral("New version: 1.5.0")));
    EXPECT_TRUE(text.contains(QStringLiteral("Installing update...")));

    // The installer succeeded: the outside updater takes over, the dialog stays installing.
    install->open();
    ui.advance(5min);
    EXPECT_EQ(dialog->installState(), InstallState::installing);
    // Start-up is still waiting behind the dialog: the status has not moved on to the dots and
    // monitoring has not been requested.
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("Checking for updates..."));
    EXPECT_EQ(ui.backend().callCount("startMonitoring"), 0);
}

// Opened by start-up, the dialog makes the first attempt itself. With two retries that gives three
// failures, and only then does the Continue button exist.
TEST(StartupScreenTest, ContinueIsOfferedFromTheThirdFailedInstallationAndLetsStartUpGoOn)
{
    UiHarness ui;
    ui.backend().mandatoryUpdate = kUpdate;
    failInstalls(ui);
    ui.setRootPage(new ui::StartupScreen);
    UpdateRequiredDialog* dialog = updateDialogOf(ui);
    ASSERT_NE(dialog, nullptr);
    for (int failures = 1; failures <= 3; ++failures) {
        // Round 1 looks at the attempt the dialog has already made; rounds 2 and 3 click first.
        // The attempt count thus equals the round number, and installs ends at 3.
        if (failures > 1)
            ui.click(ui.button(QStringLiteral("Retry")));
        SCOPED_TRACE(failures);
        EXPECT_EQ(dialog->failedAttempts(), failures);
        EXPECT_EQ(dialog->installState(), InstallState::failed);
        EXPECT_TRUE(ui.visibleText().contains(QStringLiteral("Update installation failed. Please try again.")));
        EXPECT_NE(ui.button(QStringLiteral("Retry")), nullptr);
        EXPECT_EQ(ui.button(QStringLiteral("Continue")) != nullptr, failures == 3);
    }
    EXPECT_EQ(ui.backend().installs, 3);
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("Checking for updates..."));

    ui.click(ui.button(QStringLiteral("Continue")));
    EXPECT_TRUE(ui.routes().empty());
    // After Continue, start-up takes the same way as without an update: dots for one second, then
    // the main screen.
    EXPECT_EQ(startupOf(ui)->statusText(), QStringLiteral("..."));
    ui.advance(1s);
    EXPECT_NE(shellOf(ui), nullptr);
}

// A single failed installation leaves the dialog with Retry but no Continue, so at this point
// nothing the operator does may close it.
TEST(StartupScreenTest, NeitherEscapeNorATapOutsideClosesTheUpdateDialog)
{
    UiHarness ui;
    ui.backend().mandatoryUpdate = kUpdate;
    failInstalls(ui);
    ui.setRootPage(new ui::StartupScreen);
    ui::Route* route = ui.topRoute();
    ASSERT_NE(route, nullptr);
    ui.click(route, QPoint(5, 5)); // the scrim
    ui.pressKey(Qt::Key_Escape, route);
    // Qt gives a key to the focused widget first and passes it up to the parents if it is not
    // accepted. Escape is therefore tried on the route and also from a button inside it.
    ui.pressKey(Qt::Key_Escape, ui.button(QStringLiteral("Retry")));
    ui::AppDialogs::closeOpenDialog();
    ui::AppDialogs::closeRoutesAbout(ui::kAboutCard);
    ui.pump();
    // Compared after pump(), so that a close put off to the event loop would show here too.
    EXPECT_EQ(ui.topRoute(), route);
    EXPECT_FALSE(route->isClosed());
}

// The watcher wraps a bare label, which shows that it needs nothing from the main screen. The
// first check falls on minute 60, not on creation.
TEST(MandatoryUpdateWatcherTest, ChecksHourlyFromTheFirstHourOnOpensIdleAndNeverASecondDialog)
{
    UiHarness ui;
    ui.backend().mandatoryUpdate = kUpdate;
    failInstalls(ui);
    ui.setRootPage(new ui::MandatoryUpdateWatcher(new QLabel(QStringLiteral("main"))));
    ui.advance(59min);
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 0);
    ui.advance(1min);
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 1);
    UpdateRequiredDialog* dialog = updateDialogOf(ui);
    ASSERT_NE(dialog, nullptr);
    // Unlike at start-up, the dialog opened by the watcher waits for a click before it installs.
    EXPECT_EQ(dialog->installState(), InstallState::idle);
    EXPECT_EQ(ui.backend().installs, 0);
    EXPECT_NE(ui.button(QStringLiteral("Install update")), nullptr);

    // Hours go by with the dialog open: no second check, no second dialog.
    ui.advance(3h);
    // The ticks at hours two, three and four fell while the dialog was open. They did not even ask
    // the backend.
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 1);
    EXPECT_EQ(ui.routes().size(), 1u);

    // No attempt has been made yet, so the first click here is failure one and the two retries
    // bring the count to three, which makes Continue appear.
    ui.click(ui.button(QStringLiteral("Install update")));
    ui.click(ui.button(QStringLiteral("Retry")));
    ui.click(ui.button(QStringLiteral("Retry")));
    ui.click(ui.button(QStringLiteral("Continue")));
    EXPECT_TRUE(ui.routes().empty());
    // Going past a version after failed installations does not silence it: the next tick finds the
    // same one and opens the dialog again.
    ui.advance(1h);
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 2);
    EXPECT_EQ(ui.routes().size(), 1u);
    // The hourly check asks for no installation, and its log line says so.
    EXPECT_EQ(ui.backend().mandatoryChecks, (std::vector<bool>{false, false}));
}

// The check begun at the first hour hangs on the gate, and the ticks at hours two and three pass
// without a call. Once it ends, with no update found, the tick at hour four checks again.
TEST(MandatoryUpdateWatcherTest, ASlowCheckIsNotJoinedByTheNextTick)
{
    UiHarness ui;
    auto checking = gate(ui, "checkMandatoryUpdate");
    auto* watcher = new ui::MandatoryUpdateWatcher(new QLabel(QStringLiteral("main")));
    ui.setRootPage(watcher);
    ui.advance(1h);
    EXPECT_TRUE(watcher->isChecking());
    ui.advance(2h);
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 1);
    checking->open();
    ui.pump();
    EXPECT_FALSE(watcher->isChecking());
    EXPECT_TRUE(ui.routes().empty());
    ui.advance(1h);
    EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 2);
}

// Where the program cannot install updates itself (the system's package manager does), the
// dialog says so, tries nothing and lets the operator go on at once; the hourly check does
// not bring it back for that version, only for a newer one. The versions are this test's
// own: the ones gone past are remembered for the run.
TEST(StartupScreenTest, WithoutAnInstallerTheDialogSaysWhyAndOffersContinueAtOnce)
{
    struct Case {
        const char* language;
        PendingUpdate update;
        const char* why;
        const char* continueText;
    };
    // The second row needs a version of its own: 1.6.0 is already remembered when it runs, since
    // that memory outlives the harness.
    const Case cases[] = {
        {"en",
         {"1.4.0+27", "1.6.0"},
         "This program cannot install the update itself. Install the new version with the system's package manager.",
         "Continue"},
        {"sr",
         {"1.4.0+27", "1.6.1"},
         "Ovaj program ne može sam da instalira ažuriranje. Instalirajte novu verziju pomoću sistemskog upravnika "
         "paketa.",
         "Nastavi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        UiHarness ui(QString::fromLatin1(c.language));
        // Set before the root page, because the dialog opens from there and settles what it
        // offers.
        ui.backend().installerAvailable = false;
        ui.backend().mandatoryUpdate = c.update;
        ui.setRootPage(new ui::StartupScreen);
        ui.pump();
        UpdateRequiredDialog* dialog = updateDialogOf(ui);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->canInstall());
        const QString text = UiHarness::visibleText(dialog);
        // The Serbian texts hold letters outside ASCII, so they are read as UTF-8; Latin-1 would
        // turn such a letter into two wrong ones.
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.why))) << text.toStdString();
        EXPECT_TRUE(text.contains(ui::textOf(ui::texts::kUpdateRequiredText)));
        EXPECT_TRUE(text.contains(QString::fromStdString(c.update.newVersion)));
        for (const ui::Text& absent :
             {ui::texts::kInstallUpdate, ui::texts::kInstallingUpdate, ui::texts::kInstallFailed, ui::texts::kRetry})
            EXPECT_FALSE(text.contains(ui::textOf(absent))) << absent.en;
        // Time enough for a delayed attempt to show up in the count below.
        ui.advance(5min);
        EXPECT_EQ(ui.backend().callCount("installUpdate"), 0);
        ui.grab(QStringLiteral("update-required-no-installer"));

        ui.click(ui.button(QString::fromUtf8(c.continueText)));
        EXPECT_TRUE(ui.routes().empty());
        ui.advance(1s);
        ASSERT_NE(shellOf(ui), nullptr);

        ui.advance(1h);
        // One check by start-up and one by the first hourly tick. The backend was asked and again
        // reported the update, yet no dialog came.
        EXPECT_EQ(ui.backend().callCount("checkMandatoryUpdate"), 2);
        EXPECT_TRUE(ui.routes().empty()) << "the version gone past comes back";
        ui.advance(1h);
        EXPECT_TRUE(ui.routes().empty());

        ui.backend().mandatoryUpdate = PendingUpdate{c.update.currentVersion, c.update.newVersion + ".1"};
        ui.advance(1h);
        ASSERT_NE(updateDialogOf(ui), nullptr);
        EXPECT_EQ(ui.backend().callCount("installUpdate"), 0);
    }
}

// The exception from startMonitoring does not stop the handover. The main screen becomes the root
// first, and the explanation lies over it as a route that OK closes.
TEST(StartupScreenTest, AFailingCardReaderServiceIsExplainedAndTheMainScreenComesAllTheSame)
{
    struct Case {
        const char* language;
        const char* expected;
    };
    for (const Case c : {Case{"en", "Start the PC/SC service (pcscd)"}, Case{"sr", "Pokrenite PC/SC servis (pcscd)"}}) {
        UiHarness ui(QString::fromLatin1(c.language));
        ui.backend().startMonitoringHook = [] { throw std::runtime_error("SCARD_E_NO_SERVICE"); };
        ui.setRootPage(new ui::StartupScreen);
        ui.advance(1s);
        ASSERT_NE(shellOf(ui), nullptr) << c.language;
        ASSERT_NE(ui.topRoute(), nullptr);
        const QString text = UiHarness::visibleText(ui.topRoute());
        // The service's own error text is shown as it came, next to advice in the operator's
        // language.
        EXPECT_TRUE(text.contains(QStringLiteral("SCARD_E_NO_SERVICE"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QString::fromUtf8(c.expected))) << text.toStdString();
        ui.grab(QStringLiteral("startup-card-reader-failed"));
        ui.click(ui.button(QStringLiteral("OK")));
        EXPECT_TRUE(ui.routes().empty());
    }
}

// Two languages times two themes give four rounds of five pictures. Start-up's own dialog begins
// by installing, so the idle state is reached through a watcher set as the root.
TEST(StartupScreenTest, GalleryOfTheUpdateDialogInEachState)
{
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            UiHarness ui(QString::fromLatin1(language), dark);
            auto checking = gate(ui, "checkMandatoryUpdate");
            ui.setRootPage(new ui::StartupScreen);
            ui.grab(QStringLiteral("startup"));
            // Without this the watcher's check would wait on the same gate and its dialog would
            // not open. The start-up call already held keeps waiting, and the local pointer can
            // still release it.
            ui.backend().gates.clear();

            ui.backend().mandatoryUpdate = kUpdate;
            failInstalls(ui);
            ui.setRootPage(new ui::MandatoryUpdateWatcher(new QLabel));
            ui.advance(1h);
            ui.grab(QStringLiteral("update-required-idle"));
            // The hook fails at once, so only a gate keeps the installing state long enough for a
            // picture. Opening it lets the hook throw, which gives the failed state.
            auto install = gate(ui, "installUpdate");
            ui.click(ui.button(ui::textOf(ui::texts::kInstallUpdate)));
            ui.grab(QStringLiteral("update-required-installing"));
            install->open();
            ui.pump();
            ui.backend().gates.clear();
            ui.grab(QStringLiteral("update-required-failed"));
            // Two more failures after the first reach the three that bring up Continue.
            for (int i = 0; i < 2; ++i)
                ui.click(ui.button(ui::textOf(ui::texts::kRetry)));
            ASSERT_NE(ui.button(ui::textOf(ui::texts::kContinueOnOldVersion)), nullptr) << language;
            ui.grab(QStringLiteral("update-required-failed-3"));
            // Releases the call held since the first picture before the harness of this round goes
            // away.
            checking->open();
        }
    }
}

} // namespace
} // namespace orvane::test
