/*
 * Drives the actions menu of the fiscal device's screens against a fake backend and checks what
 * the operator gets to see. A test prepares the backend's data, hooks and gates, picks an entry
 * through ActionsWindow, which fills a fresh menu from the current state and triggers the action,
 * and then looks at the open routes, the visible text, the log and the backend's call counts.
 * Backend answers must be set before the entry is chosen. A gate holds a backend call so that a
 * progress dialog can be examined, and events must be pumped after it opens before the outcome can
 * be checked.
 */
#include "ActionsTestSupport.h"

#include "services/state/AppStateManager.h"
#include "taxcore/CommandImportService.h"
#include "ui/screens/Screens.h"
#include "ui/screens/actions/ActionsMenu.h"
#include "ui/screens/actions/QrCodeView.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/texts/Text.h"

#include "support/LogCapture.h"

#include <QAbstractButton>
#include <QAction>
#include <QLabel>
#include <QMenu>

#include <gtest/gtest.h>

#include <stdexcept>

namespace orvane::test {
namespace {

using ui::MenuAction;

// Sets just the three card flags and leaves the other fields of the change as constructed. For
// example, cardState(true, false) is a supported card still waiting for its PIN.
StateChanges cardState(bool present, bool pin, bool unsupported = false)
{
    StateChanges changes;
    changes.isCardPresent = present;
    changes.isPinEntered = pin;
    changes.isCardUnsupported = unsupported;
    return changes;
}

// The window of one test: the harness and an app bar whose presence the handlers check.
struct ActionsWindow {
    // The app bar is a child of the harness window, so the window has to exist first. Members are
    // initialised in the order of their declaration, which puts ui before appBar.
    explicit ActionsWindow(const char* language = "en", bool dark = false)
        : ui(QString::fromLatin1(language), dark), appBar(new QWidget(&ui.window()))
    {
        // Starting with a card and its PIN enables all nine entries, so a test can choose any of
        // them without preparing the state itself.
        ui.setState(cardState(true, true));
    }

    // Finds an entry by the enum value stored in its data, which works in both languages because
    // the caption plays no part.
    QAction* action(QMenu& menu, MenuAction value)
    {
        // Separators are skipped before their data is read: an action without data gives 0 from
        // toInt(), which would match an enumerator whose value is 0.
        for (QAction* a : menu.actions()) {
            if (!a->isSeparator() && a->data().toInt() == static_cast<int>(value))
                return a;
        }
        return nullptr;
    }
    // Opens the menu for the current state and chooses the entry, as the operator does.
    void choose(MenuAction value)
    {
        // The menu lives for this one choice. The events are pumped before it is destroyed, so the
        // handler has started its work while the action still exists.
        QMenu menu;
        ui::fillActionsMenu(&menu, ui.state().currentState(), appBar);
        QAction* chosen = action(menu, value);
        // A fatal assertion leaves this method but not the calling test, which goes on and then
        // fails at its next check as well. It also requires the method to return void.
        ASSERT_NE(chosen, nullptr);
        // The operator can't pick a greyed entry, so a test whose state doesn't allow the action
        // is stopped here instead of triggering it anyway.
        ASSERT_TRUE(chosen->isEnabled());
        chosen->trigger();
        ui.pump();
    }
    QString text() { return UiHarness::visibleText(&ui.navigator()); }
    // Looks for the button inside the named route, so a button with the same caption in another
    // open dialog can't be hit by mistake.
    void clickIn(const QString& route, const QString& button)
    {
        ui::Route* r = routeNamed(ui, route);
        ASSERT_NE(r, nullptr) << route.toStdString();
        ui.click(ui.button(button, r));
    }

    // Must stay declared before appBar, whose construction uses the window of this member.
    UiHarness ui;
    // The QPointer turns null by itself when the widget is deleted. One test deletes the app bar
    // during an action, and the window can still be torn down afterwards without a dangling
    // pointer.
    QPointer<QWidget> appBar;
};

// Builds distinct commands by putting the index into the last digit of the first group: index 2
// gives 00000002-0000-0000-0000-000000000000. The eight-digit form holds for counts up to 10,
// since index 10 would make that group nine digits long.
std::vector<TaxCoreCommand> commands(int count)
{
    std::vector<TaxCoreCommand> list;
    for (int i = 0; i < count; ++i)
        list.push_back(TaxCoreCommand{"0000000" + std::to_string(i) + "-0000-0000-0000-000000000000",
                                      CommandType::setTimeServerUrl, "https://time.example", std::nullopt});
    return list;
}

// The menu keeps the same entries, order and dividers in every state, and the card and the PIN
// change only which entries are enabled. A new entry has to be added to the full list and to the
// enabled list of each state that allows it.
TEST(ActionsMenuTest, TheEntriesFollowTheCardAndThePin)
{
    struct Case {
        const char* what;
        StateChanges state;
        std::vector<MenuAction> enabled;
    };
    // Serves twice: as the expected order of the entries in each case, and as the enabled set once
    // the card and its PIN are there.
    const std::vector<MenuAction> all{
        MenuAction::restartServices,         MenuAction::notifyOnline,      MenuAction::installCommands,
        MenuAction::startLocalAudit,         MenuAction::createTestInvoice, MenuAction::previewLastInvoice,
        MenuAction::readLastInvoiceFromCard, MenuAction::exploreData,       MenuAction::status};
    // Restart and local audit need no card. Status needs a supported card but no PIN, so it is the
    // one entry that separates the second case from the third.
    const Case cases[] = {
        {"no card", cardState(false, false), {MenuAction::restartServices, MenuAction::startLocalAudit}},
        {"supported card, no PIN",
         cardState(true, false),
         {MenuAction::restartServices, MenuAction::startLocalAudit, MenuAction::status}},
        {"unsupported card", cardState(true, false, true), {MenuAction::restartServices, MenuAction::startLocalAudit}},
        {"card and PIN", cardState(true, true), all},
    };
    for (const Case& c : cases) {
        ActionsWindow w;
        // Replaces the card and PIN state that the ActionsWindow constructor has set.
        w.ui.setState(c.state);
        QMenu menu;
        ui::fillActionsMenu(&menu, w.ui.state().currentState(), w.appBar);
        std::vector<MenuAction> order;
        std::vector<MenuAction> enabled;
        int dividers = 0;
        for (QAction* a : menu.actions()) {
            if (a->isSeparator()) {
                ++dividers;
                continue;
            }
            // The order is recorded for disabled entries too, so an entry that vanished instead of
            // being greyed would fail the comparison with the full list.
            order.push_back(static_cast<MenuAction>(a->data().toInt()));
            if (a->isEnabled())
                enabled.push_back(order.back());
        }
        EXPECT_EQ(order, all) << c.what;
        EXPECT_EQ(enabled, c.enabled) << c.what;
        EXPECT_EQ(dividers, 3) << c.what;
    }
}

TEST(ActionsMenuTest, EntriesReadInBothLanguagesAndValuesHaveTheirTextForm)
{
    EXPECT_EQ(ui::menuActionName(MenuAction::readLastInvoiceFromCard),
              QStringLiteral("MenuAction.readLastInvoiceFromCard"));
    EXPECT_EQ(ui::menuActionName(MenuAction::status), QStringLiteral("MenuAction.status"));
    // The first and the last entry stand for the whole menu. Dividers carry no caption, so the
    // check also shows that the menu neither starts nor ends with one.
    for (const auto& [language, first, last] : {std::tuple{"en", "Restart services", "Show status"},
                                                std::tuple{"sr", "Restartuj servise", "Prikaži status"}}) {
        ActionsWindow w(language);
        QMenu menu;
        ui::fillActionsMenu(&menu, w.ui.state().currentState(), w.appBar);
        EXPECT_EQ(menu.actions().front()->text(), QString::fromUtf8(first));
        EXPECT_EQ(menu.actions().back()->text(), QString::fromUtf8(last));
    }
}

TEST(ActionsMenuTest, EntriesAre48PixelsHighAndDividers16)
{
    ActionsWindow w;
    QMenu menu;
    ui::fillActionsMenu(&menu, w.ui.state().currentState(), w.appBar);
    // The menu has to be shown and laid out before actionGeometry() gives the heights that the
    // operator would see.
    menu.popup(w.ui.window().mapToGlobal(QPoint(0, 0)));
    w.ui.pump();
    int dividers = 0;
    for (QAction* a : menu.actions()) {
        // Adds 1 for a separator and 0 for an entry, as the bool converts to int. The final count
        // makes sure that the 16 pixel branch was really taken.
        dividers += a->isSeparator();
        EXPECT_EQ(menu.actionGeometry(a).height(), a->isSeparator() ? 16 : 48) << a->text().toStdString();
    }
    EXPECT_EQ(dividers, 3);
    menu.hide();
}

// Goes through the restart twice. The first run is cancelled at the question and must leave the
// backend untouched; the second is confirmed and held at a gate, so that the progress dialog can
// be examined before the success message takes its place.
TEST(ActionsMenuTest, RestartAsksFirstShowsEachStepAndReportsSuccess)
{
    ActionsWindow w;
    w.ui.backend().restartSteps = {"Preparing for service restart...", "Shutting down services..."};
    w.choose(MenuAction::restartServices);
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("confirmRestart")), nullptr);
    EXPECT_TRUE(w.text().contains(QStringLiteral("This will restart all SDC services.")));
    w.clickIn(QStringLiteral("confirmRestart"), QStringLiteral("Cancel"));
    EXPECT_EQ(w.ui.backend().callCount("restartServices"), 0);
    EXPECT_TRUE(w.ui.routes().empty());

    // Without the gate the fake restart could finish within the click, and the progress dialog
    // would be gone before the checks below reach it.
    auto gate = std::make_shared<Gate>();
    w.ui.backend().gates["restartServices"] = gate;
    w.choose(MenuAction::restartServices);
    w.clickIn(QStringLiteral("confirmRestart"), QStringLiteral("Restart"));
    ui::Route* progress = routeNamed(w.ui, QStringLiteral("restartProgress"));
    ASSERT_NE(progress, nullptr);
    EXPECT_FALSE(progress->options().dismissOnOutsideTap);
    w.ui.click(progress, QPoint(5, 5)); // the scrim: the progress dialog stays
    EXPECT_FALSE(progress->isClosed());
    EXPECT_TRUE(w.text().contains(QStringLiteral("Restarting services...")));

    // The capture begins before the gate opens, because the steps are expected in the log once the
    // held backend call goes on.
    LogCapture log;
    gate->open();
    w.ui.pump();
    EXPECT_TRUE(log.contains("Shutting down services..."));
    // The list names every open route, so this also proves that the progress dialog was closed
    // before the message was shown.
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
    EXPECT_TRUE(w.text().contains(QStringLiteral("Services restarted successfully")));
    EXPECT_TRUE(w.text().contains(QStringLiteral("Success")));
}

// The text of the exception is appended untranslated to the localised sentence, while the log line
// is the same English text in both languages.
TEST(ActionsMenuTest, AFailingRestartShowsTheLocalisedMessageWithTheError)
{
    for (const auto& [language, expected, title] :
         {std::tuple{"en", "Failed to restart services: Service restart timeout", "Error"},
          std::tuple{"sr", "Neuspešno restartovanje servisa: Service restart timeout", "Greška"}}) {
        ActionsWindow w(language);
        w.ui.backend().restartHook = [] { throw std::runtime_error("Service restart timeout"); };
        LogCapture log;
        w.choose(MenuAction::restartServices);
        // The button is found by its caption, so the text must be picked for the language of this
        // window: "Restart" or "Restartuj".
        w.clickIn(QStringLiteral("confirmRestart"), textOf(ui::Text{"Restart", "Restartuj"}));
        EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(expected))) << language;
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(title)));
        EXPECT_TRUE(log.contains("Restart failed: Service restart timeout"));
    }
}

// Follows one successful and one failed notification through the state and the snack bar. In both
// the busy flag must be cleared at the end, or the state would go on saying that work is under
// way.
TEST(ActionsMenuTest, NotifyOnlineMarksTheStateBusyRefreshesTheAmountAndSaysHowItWent)
{
    ActionsWindow w;
    auto gate = std::make_shared<Gate>();
    w.ui.backend().gates["notifyOnline"] = gate;
    // The backend counts in ten-thousandths: 125,000 / 10,000 = 12.5 and 10,000,000 / 10,000 =
    // 1000.0, which the state shows as "12.5 / 1000.0".
    w.ui.backend().amount = AmountStatus{125'000, 10'000'000, std::nullopt}; // 12.50 of 1,000.00
    w.choose(MenuAction::notifyOnline);
    // State changes are published after a delay, so the clock has to be moved on before the
    // current state shows them. The same holds for each later check of the state in this test.
    w.ui.advance(AppStateManager::kPublishDelay);
    EXPECT_TRUE(w.ui.state().currentState().isInitializing);
    EXPECT_EQ(w.ui.state().currentState().progressMessage, "Notifying online status...");
    gate->open();
    w.ui.advance(AppStateManager::kPublishDelay);
    EXPECT_FALSE(w.ui.state().currentState().isInitializing);
    EXPECT_EQ(w.ui.state().currentState().amount, "12.5 / 1000.0");
    EXPECT_TRUE(w.ui.state().currentState().isAuditRequired);
    EXPECT_EQ(w.ui.navigator().snackText(), QStringLiteral("Online status notified successfully"));

    // The gate is still registered but already open, so the second run isn't held and goes
    // straight to the throwing hook.
    w.ui.backend().notifyOnlineHook = [] { throw std::runtime_error("offline"); };
    LogCapture log;
    w.choose(MenuAction::notifyOnline);
    w.ui.advance(AppStateManager::kPublishDelay);
    EXPECT_FALSE(w.ui.state().currentState().isInitializing);
    EXPECT_EQ(w.ui.navigator().snackText(), QStringLiteral("Failed to notify online status"));
    EXPECT_TRUE(log.contains("Error notifying online status: offline"));
    // The one call belongs to the first run. A failed notification must not ask for the amount
    // again.
    EXPECT_EQ(w.ui.backend().callCount("getAmountStatus"), 1);
}

// An empty choice stands for an operator who closed the file dialog. That isn't an error, so
// neither a message nor an import may follow.
TEST(ActionsMenuTest, CancellingTheCommandFileChoiceEndsSilently)
{
    ActionsWindow w;
    w.ui.backend().pickedCommandFile = std::nullopt;
    w.choose(MenuAction::installCommands);
    EXPECT_TRUE(w.ui.routes().empty());
    EXPECT_EQ(w.ui.backend().callCount("importCommands"), 0);
}

// What the operator is told after the commands ran: success only when every command was
// applied and the results file reached the media.
TEST(ActionsMenuTest, InstallCommandsReportsWhatReallyHappened)
{
    // Each row pairs the number of failed commands out of 3 with one of three fates of the results
    // file: a path (copied), an exception (could not be saved) or an empty optional (there was
    // none).
    struct Case {
        const char* what;
        int failed;
        std::function<std::optional<QString>(const std::optional<QString>&)> results;
        const char* title;
        const char* message;
    };
    const auto copied = [](const std::optional<QString>&) {
        return std::optional<QString>(QStringLiteral("/media/usb/UID1.results"));
    };
    const auto notCopied = [](const std::optional<QString>&) -> std::optional<QString> {
        throw std::runtime_error("Read-only file system");
    };
    const auto none = [](const std::optional<QString>&) { return std::optional<QString>(); };
    // The title depends on both values. No failures and a copied file give "Success", and 3
    // failures of 3 with a copied file give "Error". The mixed rows give "Information", also when
    // all commands were applied but the file didn't reach the media.
    const Case cases[] = {
        {"all applied, results copied", 0, copied, "Success", "Successfully imported 3 commands"},
        {"all applied, results not copied", 0, notCopied, "Information",
         "Commands were applied, but the execution results file could not be saved to the external media: "
         "Read-only file system. Retrieve it from the device and upload it manually."},
        {"all applied, no results file", 0, none, "Information",
         "Commands were applied, but no execution results file reached the external media."},
        {"all failed, results copied", 3, copied, "Error",
         "Commands imported: 3. Applied: 0, failed: 3. The execution results file was saved to the external media."},
        {"one failed, results not copied", 1, notCopied, "Information",
         "Commands imported: 3. Applied: 2, failed: 1. The execution results file could not be saved to the "
         "external media: Read-only file system. Retrieve it from the device and upload it manually."},
        {"one failed, no results file", 1, none, "Information",
         "Commands imported: 3. Applied: 2, failed: 1. No execution results file reached the external media."},
    };
    for (const Case& c : cases) {
        ActionsWindow w;
        FakeUiBackend& backend = w.ui.backend();
        backend.pickedCommandFile = QStringLiteral("/media/usb/AB12CD34.commands");
        backend.importHook = [](const QString& path) {
            return std::optional<ui::UiBackend::ImportedCommands>({commands(3), path});
        };
        const int failed = c.failed;
        // Derives the applied count from the list that the import handed over: with 3 commands and
        // 1 failed it returns {2, 1}, which the message shows as "Applied: 2, failed: 1".
        backend.processHook = [failed](const std::vector<TaxCoreCommand>& list) {
            return ui::UiBackend::CommandsOutcome{static_cast<int>(list.size()) - failed, failed};
        };
        backend.exportResultsHook = c.results;
        // With the PIN verified and the device configured in the backend, the state is expected to
        // end up initialised and configured, even in the rows where commands failed.
        backend.verifiedPin = true;
        backend.configured = true;
        w.choose(MenuAction::installCommands);
        // Lets the delayed state changes be published, which the checks of the current state at
        // the end of the loop depend on.
        w.ui.advance(AppStateManager::kPublishDelay);
        EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")}) << c.what;
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(c.message))) << c.what << "\n" << w.text().toStdString();
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(c.title))) << c.what;
        // A list with one element shows two things: the commands were processed once, and they
        // were marked as coming from a local audit.
        ASSERT_EQ(backend.processedAsLocalAudit, std::vector<bool>{true});
        EXPECT_EQ(backend.callCount("loadTaxRateGroups"), 1);
        EXPECT_TRUE(w.ui.state().currentState().isInitialized);
        EXPECT_TRUE(w.ui.state().currentState().isConfigured);
    }
}

// Import errors reach the operator in three ways. A format error becomes a short localised
// sentence without the parser's detail, the size limit is shown as thrown, and any other exception
// follows a localised prefix. The second part holds the tax rate call to see the step that comes
// after the commands.
TEST(ActionsMenuTest, InstallCommandsShowsTheImportFailureAndTheUpdatingStep)
{
    struct Case {
        const char* language;
        std::function<void()> failure;
        const char* message;
    };
    const Case cases[] = {
        {"en", [] { throw CommandImportException("Invalid file format: unexpected end of input"); },
         "Invalid file format"},
        {"sr", [] { throw CommandImportException("Invalid file format. Expected JSON array of commands"); },
         "Neispravan format fajla"},
        {"en", [] { throw CommandImportException("File too large. Maximum size: 10MB"); },
         "File too large. Maximum size: 10MB"},
        {"sr", [] { throw std::runtime_error("disk gone"); }, "Neuspešan uvoz komandi: disk gone"},
    };
    for (const Case& c : cases) {
        ActionsWindow w(c.language);
        w.ui.backend().pickedCommandFile = QStringLiteral("/media/usb/AB12CD34.commands");
        const auto failure = c.failure;
        w.ui.backend().importHook = [failure](const QString&) -> std::optional<ui::UiBackend::ImportedCommands> {
            failure();
            // Not reached, since every failure in the table throws. It gives the lambda a return
            // value on the path where the call would come back.
            return std::nullopt;
        };
        w.choose(MenuAction::installCommands);
        EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")}) << c.message;
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(c.message))) << c.message;
        // The first row puts this parser detail into its exception, so the check proves that it
        // was dropped and not merely placed after the friendly text.
        EXPECT_FALSE(w.text().contains(QStringLiteral("unexpected end of input")));
    }

    ActionsWindow w;
    w.ui.backend().pickedCommandFile = QStringLiteral("/media/usb/AB12CD34.commands");
    w.ui.backend().importHook = [](const QString& path) {
        return std::optional<ui::UiBackend::ImportedCommands>({commands(1), path});
    };
    auto gate = std::make_shared<Gate>();
    // Holding the tax rate call stops the action after the commands have been processed, while its
    // dialog shows the updating step.
    w.ui.backend().gates["loadTaxRateGroups"] = gate;
    w.choose(MenuAction::installCommands);
    EXPECT_TRUE(w.text().contains(QStringLiteral("Updating configuration...")));
    gate->open();
    w.ui.pump();
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
}

// Two ways in which the surroundings of a running action change. In the first the app bar is
// destroyed, so the handler has to close its own dialog and stay silent. In the second its dialog
// is already closed and another one is open, which the handler must not take for its own.
TEST(ActionsMenuTest, AHandlerWhoseAppBarWentAwayShowsNothingAndClosesOnlyItsOwnDialog)
{
    ActionsWindow w;
    w.ui.backend().pickedCommandFile = QStringLiteral("/media/usb/AB12CD34.commands");
    w.ui.backend().importHook = [](const QString& path) {
        return std::optional<ui::UiBackend::ImportedCommands>({commands(1), path});
    };
    auto gate = std::make_shared<Gate>();
    w.ui.backend().gates["processCommands"] = gate;
    w.choose(MenuAction::installCommands);
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("commandsProgress")), nullptr);
    // Deletes the widget while the handler waits at the gate. The QPointer in the window becomes
    // null, so nothing deletes the widget a second time.
    delete w.appBar.data();
    gate->open();
    w.ui.pump();
    // No route at all means that the progress dialog was closed and that no outcome message was
    // opened.
    EXPECT_TRUE(w.ui.routes().empty());

    // The card went and closed the reading dialog; a dialog opened since stays open.
    ActionsWindow card;
    auto reading = std::make_shared<Gate>();
    card.ui.backend().gates["loadLastCardInvoice"] = reading;
    card.ui.backend().cardInvoiceHook = [] { throw std::runtime_error("card removed"); };
    card.choose(MenuAction::readLastInvoiceFromCard);
    ASSERT_NE(routeNamed(card.ui, QStringLiteral("readingCard")), nullptr);
    // The tag marks the dialog as one that concerns the card, so it can be told apart from dialogs
    // that have nothing to do with it.
    EXPECT_TRUE(card.ui.topRoute()->options().tags & ui::kAboutCard);
    // Stands in for the removal of the card, which closes the reading dialog while the read is
    // still held at its gate.
    ui::AppDialogs::closeOpenDialog();
    spawn(ui::AppDialogs::showMessageDialog(QStringLiteral("other"), QStringLiteral("Other")), "test", "test");
    card.ui.pump();
    reading->open();
    card.ui.pump();
    // Both messages must be open: the unrelated one that was left alone and the failure report of
    // the read. The extra parentheses keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(routeNames(card.ui), (std::vector<QString>{QStringLiteral("message"), QStringLiteral("message")}));
    EXPECT_TRUE(card.text().contains(QStringLiteral("other")));
    EXPECT_TRUE(card.text().contains(QStringLiteral("Failed to read from card: card removed")));
}

TEST(ActionsMenuTest, AnEmptyOutboxHasNothingToExportAndAsksNothing)
{
    for (const auto& [language, message] :
         {std::pair{"en", "No audit packages to export"}, std::pair{"sr", "Nema revizorskih paketa za izvoz"}}) {
        ActionsWindow w(language);
        // Local audit is allowed without a card, so the empty outbox is tested in the barest state
        // in which the entry can be chosen.
        w.ui.setState(cardState(false, false));
        w.ui.backend().pendingStats = {0, "0 B"};
        w.choose(MenuAction::startLocalAudit);
        EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
        EXPECT_TRUE(w.text().contains(QString::fromUtf8(message)));
        EXPECT_EQ(w.ui.backend().callCount("exportAuditPackages"), 0);
    }
}

// Runs three exports in one window: one that reports its progress, one whose dialog is cancelled
// while the export is held, and one that fails. The message of each run is closed with OK before
// the next begins, so the route checks see one run at a time.
TEST(ActionsMenuTest, TheAuditExportCountsAfterTheFirstPackageAndItsCancelOnlyClosesTheDialog)
{
    ActionsWindow w;
    FakeUiBackend& backend = w.ui.backend();
    backend.pendingStats = {3, "1.5 KB"};
    backend.pickedExportFolder = QStringLiteral("/media/usb");
    QStringList seen;
    // Gives an empty string when the dialog is missing or the count label is hidden, so the hook
    // can record what the operator would see at that moment. isVisibleTo() judges the label
    // relative to its route, whether or not the route itself is on the screen.
    const auto countLine = [&w]() -> QString {
        ui::Route* r = routeNamed(w.ui, QStringLiteral("auditExportProgress"));
        auto* count = r ? r->findChild<QLabel*>(QStringLiteral("progressCount")) : nullptr;
        return count && count->isVisibleTo(r) ? count->text() : QString();
    };
    // Samples the count line between the callbacks. The status text alone leaves it hidden, and
    // the first progress report brings it up, which gives "", "1 / 3" and "3 / 3". It captures
    // locals by reference, which is fine because they outlive the hook's use in this test.
    backend.exportAuditHook = [&](const QString& folder, const auto& onProgress, const auto& onStatus) {
        onStatus("Copying audit packages...");
        seen << countLine();
        onProgress(1, 3);
        seen << countLine();
        onProgress(3, 3);
        seen << countLine();
        return ui::UiBackend::AuditExport{folder + QStringLiteral("/UID1"), "Successfully exported 3 files"};
    };
    w.choose(MenuAction::startLocalAudit);
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("confirmAuditExport")), nullptr);
    EXPECT_TRUE(w.text().contains(QStringLiteral("Export 3 audit packages (1.5 KB)?")));
    w.clickIn(QStringLiteral("confirmAuditExport"), QStringLiteral("Export"));
    EXPECT_EQ(seen, (QStringList{QString(), QStringLiteral("1 / 3"), QStringLiteral("3 / 3")}));
    EXPECT_TRUE(w.text().contains(QStringLiteral("Successfully exported audit packages to: /media/usb/UID1")));

    // Cancel while the export runs: the dialog goes, the export goes on, its message comes.
    auto gate = std::make_shared<Gate>();
    backend.gates["exportAuditPackages"] = gate;
    backend.exportAuditHook = [](const QString&, const auto&, const auto&) { return ui::UiBackend::AuditExport{}; };
    w.ui.click(w.ui.button(QStringLiteral("OK")));
    w.choose(MenuAction::startLocalAudit);
    w.clickIn(QStringLiteral("confirmAuditExport"), QStringLiteral("Export"));
    EXPECT_TRUE(w.text().contains(QStringLiteral("Preparing audit export...")));
    // The export is still held at the gate, so this closes just the dialog. The message after the
    // gate opens shows that the handler went on waiting and reported the result without it.
    w.clickIn(QStringLiteral("auditExportProgress"), QStringLiteral("Cancel"));
    EXPECT_TRUE(w.ui.routes().empty());
    gate->open();
    w.ui.pump();
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
    EXPECT_TRUE(w.text().contains(QStringLiteral("Audit export cancelled")));

    // Removes the gate so that the failing export runs through within the click.
    backend.gates.clear();
    backend.exportAuditHook = [](const QString&, const auto&, const auto&) -> ui::UiBackend::AuditExport {
        throw std::runtime_error("no card");
    };
    w.ui.click(w.ui.button(QStringLiteral("OK")));
    w.choose(MenuAction::startLocalAudit);
    w.clickIn(QStringLiteral("confirmAuditExport"), QStringLiteral("Export"));
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
    EXPECT_TRUE(w.text().contains(QStringLiteral("Failed to export audit packages: no card")));
}

// A language that arrives while the export runs leaves its dialog in the one it opened in:
// its title and text are the action's, which go on in that language.
TEST(ActionsMenuTest, TheAuditExportProgressKeepsTheLanguageItOpenedIn)
{
    struct Case {
        const char* opened;
        const char* late;
        const char* shown; // title, text, button
    };
    const Case cases[] = {
        {"en", "sr", "Exporting Audit Packages\nPreparing audit export...\nCancel"},
        {"sr", "en", "Izvoz revizorskih paketa\nPriprema izvoza revizije...\nOtkaži"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        ActionsWindow w(c.opened);
        w.ui.backend().pendingStats = {3, "1.5 KB"};
        auto exporting = std::make_shared<Gate>();
        w.ui.backend().gates["exportAuditPackages"] = exporting;
        w.choose(MenuAction::startLocalAudit);
        // Found by object name, as the caption of the button differs between the two languages of
        // the table.
        w.ui.click(w.ui.topRoute()->findChild<QAbstractButton*>(QStringLiteral("confirmButton")));
        ui::Route* progress = routeNamed(w.ui, QStringLiteral("auditExportProgress"));
        ASSERT_NE(progress, nullptr);
        // Compares the whole text of the dialog, line by line, before the switch. Without this
        // check a wrong text from the start could be mistaken for one changed by the late
        // language.
        ASSERT_EQ(UiHarness::visibleText(progress).toStdString(), c.shown);
        ui::applyLanguage(QString::fromLatin1(c.late));
        w.ui.pump();
        EXPECT_EQ(UiHarness::visibleText(progress).toStdString(), c.shown);
        exporting->open(); // the action ends before its window goes
        w.ui.pump();
    }
}

// Both strings may be empty: an empty journal stands for an invoice read from the card, an empty
// URL for one that gets no QR code. The number and the counter are fixed, so the card test can
// look for them in the dialog.
InvoiceResult invoice(std::string journal, std::string url)
{
    InvoiceResult result;
    result.invoiceNumber = "ABCD1234-ABCD1234-120";
    result.invoiceCounter = "100/120ПП";
    result.journal = std::move(journal);
    result.verificationUrl = std::move(url);
    return result;
}

// Used both as the input of the invoice and as the expected reading of the QR code, so the
// comparison covers every character of the address.
const std::string kUrl = "https://suf.example.test/v/?vl=A0FCQ0QxMjM0QUJDRDEyMzR4AAAAZwAAADB1AgAAAAAAAAABjz";

// A closing CR LF is dropped first, then the text is split at the last CR LF that remains.
// "HEADER, ITEMS, END" keeps two lines as the body and one below. The ending matters for a single
// line: "ONE" with CR LF becomes the last line with an empty body, while a text without any CR LF
// stays in the body.
TEST(ActionsMenuTest, TheJournalSplitsAtCrLfWithItsClosingLineBelowTheQrCode)
{
    struct Case {
        const char* journal;
        const char* body;
        const char* lastLine;
    };
    const Case cases[] = {
        {"no line breaks at all", "no line breaks at all", ""},
        {"HEADER\r\nITEMS\r\n==== END ====\r\n", "HEADER\r\nITEMS", "==== END ===="},
        {"ONE\r\n", "", "ONE"},
        // A journal that does not end in CR LF keeps its last piece below the QR code.
        {"HEADER\r\nITEMS\r\nEND", "HEADER\r\nITEMS", "END"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        const ui::JournalParts parts = ui::splitJournal(QString::fromUtf8(c.journal));
        EXPECT_EQ(parts.body, QString::fromUtf8(c.body)) << c.journal;
        EXPECT_EQ(parts.lastLine, QString::fromUtf8(c.lastLine)) << c.journal;
    }
}

// Covers three states of the stored invoice: none, which gives a message; a full one with body,
// closing line and QR code; and one with neither line breaks nor URL, where the last line and the
// QR view must not be created at all.
TEST(ActionsMenuTest, TheLastDeviceInvoiceShowsTheJournalAndAQrCodeThatReadsAsTheVerificationUrl)
{
    ActionsWindow w;
    w.choose(MenuAction::previewLastInvoice);
    EXPECT_TRUE(w.text().contains(QStringLiteral("No signed invoice found on this device")));
    w.ui.click(w.ui.button(QStringLiteral("OK")));

    w.ui.backend().lastSignedInvoice = invoice("FISCAL INVOICE\r\nItem 1,00\r\n==== END ====\r\n", kUrl);
    w.choose(MenuAction::previewLastInvoice);
    ui::Route* preview = routeNamed(w.ui, QStringLiteral("invoicePreview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->options().kind, ui::RouteKind::fullScreen);
    auto* body = preview->findChild<QLabel*>(QStringLiteral("journalBody"));
    ASSERT_NE(body, nullptr);
    // The label holds line feeds where the journal has CR LF, and the closing line is missing here
    // because it belongs to the label below the QR code.
    EXPECT_EQ(body->property("plainText").toString(), QStringLiteral("FISCAL INVOICE\nItem 1,00"));
    EXPECT_TRUE(body->font().fixedPitch() || body->font().styleHint() == QFont::Monospace);
    auto* last = preview->findChild<QLabel*>(QStringLiteral("journalLastLine"));
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->property("plainText").toString(), QStringLiteral("==== END ===="));
    auto* qr = preview->findChild<ui::QrCodeView*>();
    ASSERT_NE(qr, nullptr);
    EXPECT_EQ(qr->size(), QSize(300, 300));
    // Decodes the picture of the widget as drawn, so size, contrast and quiet zone are tested
    // together with the encoded text.
    EXPECT_EQ(zbarRead(qr->grab().toImage()), std::vector<std::string>{kUrl});
    w.ui.click(w.ui.button(QStringLiteral("OK")));
    EXPECT_TRUE(w.ui.routes().empty());

    w.ui.backend().lastSignedInvoice = invoice("one piece only", "");
    w.choose(MenuAction::previewLastInvoice);
    preview = routeNamed(w.ui, QStringLiteral("invoicePreview"));
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->findChild<ui::QrCodeView*>(), nullptr);
    EXPECT_EQ(preview->findChild<QLabel*>(QStringLiteral("journalLastLine")), nullptr);
    EXPECT_EQ(preview->findChild<QLabel*>(QStringLiteral("journalBody"))->property("plainText").toString(),
              QStringLiteral("one piece only"));
}

// Reads the card three times: with a URL, without one, and with a failing read. A missing URL
// still opens the invoice dialog and merely leaves out the QR code, whereas an exception leads to
// a message instead.
TEST(ActionsMenuTest, TheLastCardInvoiceIsReadUnderAProgressDialogAndShownWithItsQrCode)
{
    ActionsWindow w("sr");
    auto gate = std::make_shared<Gate>();
    w.ui.backend().gates["loadLastCardInvoice"] = gate;
    w.ui.backend().cardInvoice = invoice("", kUrl);
    w.choose(MenuAction::readLastInvoiceFromCard);
    EXPECT_TRUE(w.text().contains(QStringLiteral("Čitanje sa kartice...")));
    gate->open();
    w.ui.pump();
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("cardInvoice")});
    EXPECT_TRUE(w.text().contains(QStringLiteral("Poslednji račun (kartica)")));
    EXPECT_TRUE(w.text().contains(QStringLiteral("ABCD1234-ABCD1234-120")));
    EXPECT_TRUE(w.text().contains(QStringLiteral("100/120ПП")));
    auto* qr = w.ui.topRoute()->findChild<ui::QrCodeView*>();
    ASSERT_NE(qr, nullptr);
    // Smaller than the 300 pixels of the journal preview, and it must still be readable by the
    // decoder.
    EXPECT_EQ(qr->size(), QSize(250, 250));
    EXPECT_EQ(zbarRead(qr->grab().toImage()), std::vector<std::string>{kUrl});
    w.ui.click(w.ui.button(QStringLiteral("OK")));

    w.ui.backend().gates.clear();
    w.ui.backend().cardInvoice = invoice("", "");
    w.choose(MenuAction::readLastInvoiceFromCard);
    ASSERT_NE(routeNamed(w.ui, QStringLiteral("cardInvoice")), nullptr);
    EXPECT_EQ(w.ui.topRoute()->findChild<ui::QrCodeView*>(), nullptr);
    w.ui.click(w.ui.button(QStringLiteral("OK")));

    // The failure text is Serbian like the window, with the exception's own words at its end; the
    // log line stays English.
    w.ui.backend().cardInvoiceHook = [] { throw std::runtime_error("APDU failed"); };
    LogCapture log;
    w.choose(MenuAction::readLastInvoiceFromCard);
    EXPECT_EQ(routeNames(w.ui), std::vector<QString>{QStringLiteral("message")});
    EXPECT_TRUE(w.text().contains(QStringLiteral("Neuspešno čitanje sa kartice: APDU failed")));
    EXPECT_TRUE(log.contains("Error reading last invoice from card: APDU failed"));
}

// Both entries must reach the backend within the choice itself, with no question to confirm first.
// For the test invoice the check also demands that no route is left open.
TEST(ActionsMenuTest, TestInvoiceAndStatusOpenNothingModalBeforeTheirWork)
{
    ActionsWindow w;
    w.choose(MenuAction::createTestInvoice);
    EXPECT_EQ(w.ui.backend().callCount("createTestInvoice"), 1);
    EXPECT_TRUE(w.ui.routes().empty());
    w.choose(MenuAction::status);
    EXPECT_EQ(w.ui.backend().callCount("getStatus"), 1);
}

// Takes pictures of the menu and its dialogs in every look of the gallery. It asserts little, so
// the steps have to leave each dialog in the state the picture needs, and each message is closed
// before the next action starts.
TEST(ActionsMenuTest, Gallery)
{
    for (const GalleryLook& look : kGalleryLooks) {
        ActionsWindow w(look.language, look.dark);
        w.ui.setState(cardState(true, false));
        QMenu menu;
        ui::fillActionsMenu(&menu, w.ui.state().currentState(), w.appBar);
        grabWithMenu(w.ui, menu, QStringLiteral("actions-menu-no-pin"));
        w.ui.setState(cardState(true, true));
        ui::fillActionsMenu(&menu, w.ui.state().currentState(), w.appBar);
        grabWithMenu(w.ui, menu, QStringLiteral("actions-menu"));

        auto gate = std::make_shared<Gate>();
        // Keeps the restart from finishing, so that the confirmation and then the progress dialog
        // can be grabbed before the success message.
        w.ui.backend().gates["restartServices"] = gate;
        w.choose(MenuAction::restartServices);
        w.ui.grab(QStringLiteral("actions-confirm-restart"));
        w.ui.click(w.ui.topRoute()->findChild<QAbstractButton*>(QStringLiteral("confirmButton")));
        w.ui.grab(QStringLiteral("actions-restart-progress"));
        gate->open();
        w.ui.pump();
        w.ui.grab(QStringLiteral("actions-restart-success"));
        w.ui.click(w.ui.button(QStringLiteral("OK")));

        // A count above zero is needed here: with an empty outbox the action would show a message
        // instead of the question that is to be grabbed.
        w.ui.backend().pendingStats = {3, "1.5 KB"};
        auto exporting = std::make_shared<Gate>();
        w.ui.backend().gates["exportAuditPackages"] = exporting;
        w.choose(MenuAction::startLocalAudit);
        w.ui.grab(QStringLiteral("actions-confirm-audit-export"));
        w.ui.click(w.ui.topRoute()->findChild<QAbstractButton*>(QStringLiteral("confirmButton")));
        ui::Route* progress = routeNamed(w.ui, QStringLiteral("auditExportProgress"));
        ASSERT_NE(progress, nullptr);
        // The export is held at its gate and has reported no progress, so the hidden count line is
        // filled and shown by hand. The route is laid out again to make room for it.
        auto* count = progress->findChild<QLabel*>(QStringLiteral("progressCount"));
        count->setText(QStringLiteral("1 / 3"));
        count->show();
        progress->relayout();
        w.ui.grab(QStringLiteral("actions-audit-export-progress"));
        // Closes the dialog while the export is pending, as its Cancel button would. The gate is
        // opened afterwards so that the handler can finish and leave a message for the OK click.
        progress->close();
        exporting->open(); // the export ends and says so
        w.ui.pump();
        w.ui.click(w.ui.button(QStringLiteral("OK")));

        w.ui.backend().pickedCommandFile = QStringLiteral("/media/usb/AB12CD34.commands");
        w.ui.backend().importHook = [](const QString& path) {
            return std::optional<ui::UiBackend::ImportedCommands>({commands(3), path});
        };
        // One failure among the three commands gives the picture with both an applied and a failed
        // count.
        w.ui.backend().processHook = [](const std::vector<TaxCoreCommand>&) {
            return ui::UiBackend::CommandsOutcome{2, 1};
        };
        w.choose(MenuAction::installCommands);
        w.ui.grab(QStringLiteral("actions-install-commands-outcome"));
        w.ui.click(w.ui.button(QStringLiteral("OK")));

        // The last line of this journal ends in CR LF, so it is split off and appears below the QR
        // code in the picture, and the lines above it form the body.
        w.ui.backend().lastSignedInvoice = invoice(
            "============ FISCAL INVOICE ============\r\nPIB:                         100000001\r\n"
            "Item A (Ђ)                  2 x 100,00\r\nTotal:                           200,00\r\n"
            "======== END OF FISCAL INVOICE ========\r\n",
            kUrl);
        w.choose(MenuAction::previewLastInvoice);
        w.ui.grab(QStringLiteral("actions-invoice-preview"));
        w.ui.click(w.ui.button(QStringLiteral("OK")));

        w.ui.backend().cardInvoice = invoice("", kUrl);
        w.choose(MenuAction::readLastInvoiceFromCard);
        w.ui.grab(QStringLiteral("actions-card-invoice"));
        w.ui.click(w.ui.button(QStringLiteral("OK")));

        // The card invoice set above stays in place, but the throwing hook makes this read fail.
        // The message needs no closing, since the window goes at the end of this pass.
        w.ui.backend().cardInvoiceHook = [] { throw std::runtime_error("APDU failed"); };
        w.choose(MenuAction::readLastInvoiceFromCard);
        w.ui.grab(QStringLiteral("actions-card-invoice-failed"));
    }
}

} // namespace
} // namespace orvane::test
