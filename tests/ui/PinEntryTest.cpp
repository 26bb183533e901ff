/*
 * Checks PIN entry from the tap on the PIN row to the card's answer: attempts look-up, dialog,
 * verification, initialisation, and the message or new dialog that follows a failure. Tests set
 * answers and hooks on the harness backend, start the flow with tapPinRow or open the dialog alone
 * through AppDialogs, type into its field, and then read the routes, banners, calls and log lines.
 * A Gate holds a named backend call until it is opened, which lets a test act in the middle of a
 * look-up or a verification. Backend answers have to be set before the step that asks for them.
 */
#include "ui/dialogs/AppDialogs.h"
#include "ui/dialogs/PinEntryDialog.h"
#include "ui/screens/Screens.h"
#include "ui/screens/pin_entry/PinEntryFlow.h"
#include "ui/shell/AppLocalizations.h"
#include "ui/shell/Theme.h"
#include "ui/shell/WidgetOperatorInterface.h"
#include "ui/support/UiHarness.h"
#include "ui/texts/PinEntryTexts.h"
#include "ui/widgets/Icons.h"

#include "support/LogCapture.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>

namespace orvane::test {
namespace {

using ui::PinEntryDialog;

// Null both when no route is open and when the top route shows something else, so tests also use
// it to tell the PIN dialog from a message dialog.
PinEntryDialog* openDialog(UiHarness& ui)
{
    ui::Route* top = ui.topRoute();
    return top ? qobject_cast<PinEntryDialog*>(top->content()) : nullptr;
}

// Starts the flow as a coroutine and pumps. On return the flow has got as far as it can: the
// dialog is open, the flow has ended, or it is waiting at a gate.
void tapPinRow(UiHarness& ui, bool isPinEntered = false)
{
    spawn(ui::startPinEntry(isPinEntered), "test", "tapPinRow");
    ui.pump();
}

// The status area's banner: its kind, text, colour and icon.
struct Banner {
    QString name;
    QString text;
    QColor color;
    QString icon;
};

std::optional<Banner> bannerOf(const PinEntryDialog* dialog)
{
    // The error banner is looked at first, so it is the one reported should both be showing.
    for (const char* name : {"pinErrorBanner", "pinAttemptsBanner"}) {
        auto* frame = dialog->findChild<QWidget*>(QString::fromLatin1(name));
        // isHidden() tells whether the frame itself was hidden; isVisible() would also depend on
        // its parents being shown.
        if (frame && !frame->isHidden()) {
            return Banner{QString::fromLatin1(name), frame->findChild<QLabel*>(QStringLiteral("bannerText"))->text(),
                          frame->property("bannerColor").value<QColor>(),
                          frame->findChild<QLabel*>(QStringLiteral("bannerIcon"))->property("glyph").toString()};
        }
    }
    return std::nullopt;
}

bool confirmShown(const PinEntryDialog* dialog)
{
    // The button has to exist in the dialog in every state, because it is looked up without a null
    // check: the dialog hides it and doesn't remove it.
    return !dialog->findChild<QPushButton*>(QStringLiteral("pinConfirmButton"))->isHidden();
}

std::size_t countLines(const LogCapture& log, const std::string& part)
{
    // Counts lines, not occurrences: a line that contains the part twice still counts once. Tests
    // use it where a message must be written exactly once.
    return std::count_if(log.lines().begin(), log.lines().end(),
                         [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

const QString kLock = QString::fromUtf8(ui::glyph::kLock);
const QString kInfo = QString::fromUtf8(ui::glyph::kInfo);
const QString kWarning = QString::fromUtf8(ui::glyph::kWarning);

TEST(PinEntryTest, TheAttemptsBannerAndSubmissionFollowTheCount)
{
    const auto& scheme = [] { return ui::ThemeManager::current().scheme; };
    struct Case {
        int attempts;
        QString text;
        // A function and not a colour, because the table is built before the harness of a case
        // exists. The theme is read when the colour is compared.
        std::function<QColor()> color;
        QString icon;
        bool autoSubmits;
    };
    const Case cases[] = {
        {3, QStringLiteral("3 attempts remaining"), [&] { return scheme().primary; }, kInfo, true},
        {2, QStringLiteral("2 attempts remaining"), [] { return QColor::fromRgba(0xFFFF9800); }, kInfo, true},
        {1, QStringLiteral("1 attempt remaining\nNext incorrect PIN will lock the card"),
         [&] { return scheme().error; }, kLock, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        UiHarness ui;
        ui.backend().pinAttempts = c.attempts;
        tapPinRow(ui);
        PinEntryDialog* dialog = openDialog(ui);
        ASSERT_NE(dialog, nullptr);
        EXPECT_FALSE(dialog->isLoading());
        const auto banner = bannerOf(dialog);
        ASSERT_TRUE(banner);
        EXPECT_EQ(banner->name, QStringLiteral("pinAttemptsBanner"));
        EXPECT_EQ(banner->text, c.text);
        EXPECT_EQ(banner->color, c.color());
        EXPECT_EQ(banner->icon, c.icon);
        // The flow has already asked for the count and passes it on, so the dialog doesn't ask
        // again.
        EXPECT_EQ(ui.backend().callCount("getPinAttemptsRemaining"), 1) << "given attempts need no second look-up";

        // The fourth digit completes the PIN. With more than one attempt left that alone sends it
        // and closes the dialog.
        ui.typeText(QStringLiteral("1234"), dialog->field());
        if (c.autoSubmits) {
            EXPECT_EQ(ui.backend().verifiedPins, std::vector<std::string>{"1234"});
            EXPECT_TRUE(ui.routes().empty());
            continue;
        }
        // On the last attempt a complete PIN only brings up the Confirm button. Deleting a digit
        // leaves 123 and hides it again; typing 5 makes 1235, which is sent on the click and not
        // before.
        EXPECT_TRUE(ui.backend().verifiedPins.empty());
        EXPECT_TRUE(confirmShown(dialog));
        ui.pressKey(Qt::Key_Backspace, dialog->field());
        EXPECT_FALSE(confirmShown(dialog));
        ui.typeText(QStringLiteral("5"), dialog->field());
        ASSERT_TRUE(confirmShown(dialog));
        ui.click(ui.button(QStringLiteral("Confirm")));
        EXPECT_EQ(ui.backend().verifiedPins, std::vector<std::string>{"1235"});
        EXPECT_TRUE(ui.routes().empty());
    }
}

TEST(PinEntryTest, CountedTextsTakeTheWordByTheLanguagesPluralRule)
{
    struct Case {
        const char* language;
        int n;
        const char* attempts;
        const char* wrong;
    };
    // English has one form for 1 and another for the rest, 21 included. Serbian goes by the last
    // digit, so 21 takes the form of 1, but 11 is an exception and takes the same form as 2 to 4
    // in these texts.
    const Case cases[] = {
        {"en", 1, "1 attempt remaining", "Wrong PIN code. 1 attempt remaining"},
        {"en", 2, "2 attempts remaining", "Wrong PIN code. 2 attempts remaining"},
        {"en", 21, "21 attempts remaining", "Wrong PIN code. 21 attempts remaining"},
        {"sr", 1, "Preostalo 1 pokušaj", "Netačan PIN kod. Preostalo 1 pokušaj"},
        {"sr", 2, "Preostalo 2 pokušaja", "Netačan PIN kod. Preostalo 2 pokušaja"},
        {"sr", 3, "Preostalo 3 pokušaja", "Netačan PIN kod. Preostalo 3 pokušaja"},
        {"sr", 4, "Preostalo 4 pokušaja", "Netačan PIN kod. Preostalo 4 pokušaja"},
        {"sr", 11, "Preostalo 11 pokušaja", "Netačan PIN kod. Preostalo 11 pokušaja"},
        {"sr", 21, "Preostalo 21 pokušaj", "Netačan PIN kod. Preostalo 21 pokušaj"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.language) + " " + std::to_string(c.n));
        // No window is needed, as the texts depend on the current language alone.
        ui::AppLocalizations::setCurrent(QString::fromLatin1(c.language));
        EXPECT_EQ(ui::attemptsRemainingText(c.n), QString::fromUtf8(c.attempts));
        EXPECT_EQ(ui::wrongPinText(c.n), QString::fromUtf8(c.wrong));
    }
    // The current language is shared by the whole process, so it is set back to English for the
    // tests that run afterwards.
    ui::AppLocalizations::setCurrent(QStringLiteral("en"));
}

TEST(PinEntryTest, AWrongPinReopensWithTheErrorBannerUntilTheFirstDigit)
{
    UiHarness ui;
    ui.backend().pinAttempts = 3;
    // The hook lowers the count while the PIN is being checked, as a card does. The 2 in the new
    // banner therefore shows that the count was looked up again after the failure and not reused
    // from the first dialog.
    ui.backend().verifyPinHook = [&ui](const std::string&) {
        ui.backend().pinAttempts = 2;
        return ResponseCode::pinNotOK;
    };
    tapPinRow(ui);
    ui.typeText(QStringLiteral("1111"), openDialog(ui)->field());

    // One route and not two: the first dialog has closed and a new one has opened in its place.
    ASSERT_EQ(ui.routes().size(), 1u);
    PinEntryDialog* again = openDialog(ui);
    ASSERT_NE(again, nullptr);
    // The rejected digits are not carried over, and the new field starts masked.
    EXPECT_TRUE(again->field()->text().isEmpty());
    EXPECT_TRUE(again->field()->isMasked());
    auto banner = bannerOf(again);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->name, QStringLiteral("pinErrorBanner"));
    EXPECT_EQ(banner->text, QStringLiteral("Wrong PIN code. 2 attempts remaining"));
    EXPECT_EQ(banner->color, ui::ThemeManager::current().scheme.error);
    EXPECT_EQ(banner->icon, kWarning);
    EXPECT_TRUE(again->field()->isErrorShown());

    // One digit is enough to end the error state: the error banner gives way to the attempts
    // banner, here in the orange of two attempts left, and the field drops its error look.
    ui.typeText(QStringLiteral("1"), again->field());
    banner = bannerOf(again);
    ASSERT_TRUE(banner);
    EXPECT_EQ(banner->name, QStringLiteral("pinAttemptsBanner"));
    EXPECT_EQ(banner->text, QStringLiteral("2 attempts remaining"));
    EXPECT_EQ(banner->color, QColor::fromRgba(0xFFFF9800));
    EXPECT_FALSE(again->field()->isErrorShown());
}

TEST(PinEntryTest, ACardThatCannotTellItsAttemptsGetsNoBannerAndAutoSubmits)
{
    UiHarness ui;
    ui.backend().pinAttempts = std::nullopt;
    ui.backend().verifyPinHook = [](const std::string&) { return ResponseCode::pinNotOK; };
    tapPinRow(ui);
    PinEntryDialog* dialog = openDialog(ui);
    ASSERT_NE(dialog, nullptr);
    // The flow's own look-up gives no count, so the dialog is opened without one and makes the
    // second call.
    EXPECT_EQ(ui.backend().callCount("getPinAttemptsRemaining"), 2) << "the dialog asks once more itself";
    EXPECT_FALSE(dialog->isLoading());
    EXPECT_FALSE(bannerOf(dialog));

    ui.typeText(QStringLiteral("1111"), dialog->field());
    // An unknown count doesn't hold the PIN back: the fourth digit sends it as it would with
    // several attempts left.
    EXPECT_EQ(ui.backend().verifiedPins.size(), 1u);
    PinEntryDialog* again = openDialog(ui);
    ASSERT_NE(again, nullptr);
    const auto banner = bannerOf(again);
    ASSERT_TRUE(banner);
    // With no count to name, the error text is the plain one without the attempts part.
    EXPECT_EQ(banner->text, QStringLiteral("PIN is incorrect"));
}

TEST(PinEntryTest, AFailedLookUpOpensTheDialogWithUnknownAttempts)
{
    UiHarness ui;
    LogCapture log;
    // The hook makes the look-up fail with an exception. The failure is logged and then treated
    // like an unknown count, so the user can still enter a PIN.
    ui.backend().attemptsHook = [] { throw std::runtime_error("reader busy"); };
    tapPinRow(ui);
    PinEntryDialog* dialog = openDialog(ui);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(log.contains("[AppStatus] Failed to get PIN attempts: reader busy"));
    // A dialog left in its loading state would hold typed digits back, so a failed look-up has to
    // end that state too.
    EXPECT_FALSE(dialog->isLoading());
    EXPECT_EQ(dialog->attemptsRemaining(), std::nullopt);
    EXPECT_FALSE(bannerOf(dialog));
    ui.typeText(QStringLiteral("1234"), dialog->field());
    EXPECT_EQ(ui.backend().verifiedPins.size(), 1u);
}

TEST(PinEntryTest, WhileTheDialogAsksTheCardDigitsWaitForItsAnswer)
{
    struct Case {
        std::optional<int> answer;
        bool submitted;
    };
    for (const Case c : {Case{3, true}, Case{1, false}}) {
        UiHarness ui;
        auto gate = std::make_shared<Gate>();
        ui.backend().gates["getPinAttemptsRemaining"] = gate;
        ui.backend().pinAttempts = c.answer;
        int submissions = 0;
        // Opened without a count, so the dialog looks it up itself and stops at the gate. The flow
        // around it is left out, and submissions are counted directly.
        spawn(ui::AppDialogs::showPinDialog(
                  std::nullopt, std::nullopt, [] {}, [&](QString) { ++submissions; }),
              "test", "pin");
        ui.pump();
        PinEntryDialog* dialog = openDialog(ui);
        ASSERT_NE(dialog, nullptr);
        EXPECT_TRUE(dialog->isLoading());
        EXPECT_NE(dialog->findChild<QWidget*>(QStringLiteral("pinLoading")), nullptr);
        ui.typeText(QStringLiteral("1234"), dialog->field());
        ui.pressKey(Qt::Key_Return, dialog->field());
        // Neither the fourth digit nor Enter sends anything yet, because the dialog can't know
        // whether this is the last attempt.
        EXPECT_EQ(submissions, 0);
        gate->open();
        ui.pump();
        // The answer decides about the digits already typed: with 3 attempts they are sent without
        // another key, with 1 they wait for Confirm.
        EXPECT_EQ(submissions, c.submitted ? 1 : 0);
        if (!c.submitted) {
            EXPECT_TRUE(confirmShown(dialog));
            // The dialog is still open in this case. It is closed here, while the harness and the
            // counter its callback refers to still exist.
            ui.click(ui.button(QStringLiteral("Close")));
        }
    }
}

TEST(PinEntryTest, ALockedCardGetsTheLockedDialogAndNoPinDialog)
{
    for (const char* language : {"en", "sr"}) {
        UiHarness ui(QString::fromLatin1(language));
        // Zero attempts means locked, unlike an unset count, which means unknown and opens the PIN
        // dialog.
        ui.backend().pinAttempts = 0;
        tapPinRow(ui);
        ASSERT_EQ(ui.routes().size(), 1u);
        EXPECT_EQ(openDialog(ui), nullptr);
        EXPECT_EQ(ui.topRoute()->options().name, QStringLiteral("message"));
        EXPECT_TRUE(ui.visibleText().contains(ui::textOf(ui::texts::kCardLockedTitle)));
        EXPECT_TRUE(ui.visibleText().contains(ui::textOf(ui::texts::kCardLockedMessage)));
    }
}

TEST(PinEntryTest, ClosingWithoutAPinCancelsOnceAndChangesNothingElse)
{
    struct Case {
        const char* name;
        std::function<void(UiHarness&, PinEntryDialog*)> close;
    };
    const Case cases[] = {
        {"Close", [](UiHarness& ui, PinEntryDialog*) { ui.click(ui.button(QStringLiteral("Close"))); }},
        {"Escape", [](UiHarness& ui, PinEntryDialog* d) { ui.pressKey(Qt::Key_Escape, d->field()); }},
        {"card removed",
         [](UiHarness& ui, PinEntryDialog*) {
             // Closes the routes marked as being about the card, so the dialog goes away without
             // any input from the user.
             ui::AppDialogs::closeRoutesAbout(ui::kAboutCard);
             ui.pump();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        LogCapture log;
        tapPinRow(ui);
        PinEntryDialog* dialog = openDialog(ui);
        ASSERT_NE(dialog, nullptr);
        ui.click(ui.topRoute(), QPoint(5, 5)); // outside the panel: stays open
        ASSERT_EQ(openDialog(ui), dialog);
        // Leaves a partial PIN in the field, so closing also has to show that typed digits are
        // dropped and not sent.
        ui.typeText(QStringLiteral("12"), dialog->field());
        c.close(ui, dialog);
        ui.pump();
        EXPECT_TRUE(ui.routes().empty());
        // Exactly one line: a dialog that reported its closing twice would log the cancellation
        // twice.
        EXPECT_EQ(countLines(log, "PIN input cancelled"), 1u);
        EXPECT_TRUE(ui.backend().verifiedPins.empty());
        EXPECT_EQ(ui.backend().callCount("initializeWithPin"), 0);
    }
}

TEST(PinEntryTest, TheCancelLineIsWrittenInTheWindowsLanguage)
{
    UiHarness ui(QStringLiteral("sr"));
    LogCapture log;
    tapPinRow(ui);
    ui.click(ui.button(QStringLiteral("Zatvori")));
    EXPECT_EQ(countLines(log, "Unos PIN-a otkazan"), 1u);
}

TEST(PinEntryTest, AfterThePinWasAcceptedATapOnlySaysSo)
{
    UiHarness ui;
    tapPinRow(ui, true);
    EXPECT_TRUE(ui.routes().empty());
    EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("PIN entered - OK"));
    // The flow ends before it asks the card anything, so a tap after success costs no card access.
    EXPECT_EQ(ui.backend().callCount("getPinAttemptsRemaining"), 0);
}

TEST(PinEntryTest, EnterSubmitsOnlyAWholePin)
{
    UiHarness ui;
    int submissions = 0;
    // With 3 attempts given there is no look-up to wait for, and nothing but the length of the
    // input keeps Enter from submitting.
    spawn(ui::AppDialogs::showPinDialog(
              3, std::nullopt, [] {}, [&](QString) { ++submissions; }),
          "test", "pin");
    ui.pump();
    PinEntryDialog* dialog = openDialog(ui);
    ASSERT_NE(dialog, nullptr);
    for (const char* partial : {"", "1", "12", "123"}) {
        SCOPED_TRACE(partial);
        // The text is set directly, from empty up to three digits, one short of a whole PIN.
        dialog->field()->setText(QString::fromLatin1(partial));
        ui.pressKey(Qt::Key_Return, dialog->field());
        // Qt reports the main Return key and the keypad's Enter as different keys, so both are
        // tried.
        ui.pressKey(Qt::Key_Enter, dialog->field());
        EXPECT_EQ(submissions, 0);
        EXPECT_EQ(openDialog(ui), dialog);
    }
    // Nor on the last chance, whatever was typed: only "Confirm" sends it.
    dialog->field()->clear();
    // The first dialog has to be gone before the next one opens, or openDialog() could still be
    // looking at a dialog with 3 attempts.
    ui.click(ui.button(QStringLiteral("Close")));
    spawn(ui::AppDialogs::showPinDialog(
              1, std::nullopt, [] {}, [&](QString) { ++submissions; }),
          "test", "pin");
    ui.pump();
    ui.typeText(QStringLiteral("1234"), openDialog(ui)->field());
    ui.pressKey(Qt::Key_Return, openDialog(ui)->field());
    EXPECT_EQ(submissions, 0);
}

TEST(PinEntryTest, ADialogHandsItsPinOnOnceAndClosesBeforeSubmitRuns)
{
    UiHarness ui;
    std::vector<QString> submitted;
    // 99 is a value the route count won't have here, so the 0 expected below proves that the
    // callback ran and wrote it.
    std::size_t openWhenSubmitted = 99;
    int cancels = 0;
    spawn(ui::AppDialogs::showPinDialog(
              3, std::nullopt, [&] { ++cancels; },
              [&](QString pin) {
        submitted.push_back(pin);
        // Read inside the callback, because afterwards it couldn't be told whether the dialog
        // closed before or after the PIN was handed on.
        openWhenSubmitted = ui.routes().size();
              }),
          "test", "pin");
    ui.pump();
    PinEntryDialog* dialog = openDialog(ui);
    ASSERT_NE(dialog, nullptr);
    // A QPointer, since the field belongs to a dialog that closes while keys are still being sent;
    // it becomes null if the field is destroyed.
    QPointer<ui::PinCodeField> field = dialog->field();
    // Keys that arrive before the closed dialog is gone.
    QTest::keyClicks(field, QStringLiteral("12345678"));
    QTest::keyClick(field, Qt::Key_Return);
    ui.pump();
    // 1234 completes the first PIN and 5678 would make a second one. Neither those digits nor the
    // Return key may lead to another submission.
    EXPECT_EQ(submitted, std::vector<QString>{QStringLiteral("1234")});
    EXPECT_EQ(openWhenSubmitted, 0u);
    // Closing after a submission must not count as a cancellation as well.
    EXPECT_EQ(cancels, 0);
}

TEST(PinEntryTest, NoSecondPinGoesToTheCardWhileOneIsVerified)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    // Holds the verification open, so the test can act while the card is still working on the
    // first PIN.
    ui.backend().gates["verifyPin"] = gate;
    tapPinRow(ui);
    ui.typeText(QStringLiteral("1234"), openDialog(ui)->field());
    ASSERT_TRUE(ui.routes().empty());
    // The dialog is already closed at this point, so the busy flag is what stands between a second
    // tap and a second PIN.
    EXPECT_TRUE(ui::isPinEntryBusy());

    tapPinRow(ui); // the row tapped again while the card still verifies
    EXPECT_TRUE(ui.routes().empty());
    // Still the one look-up from the first tap: the second tap ended before it reached the card.
    EXPECT_EQ(ui.backend().callCount("getPinAttemptsRemaining"), 1);

    gate->open();
    ui.pump();
    // The flag has to drop when the flow ends, or later taps on the row would be ignored.
    EXPECT_FALSE(ui::isPinEntryBusy());
    EXPECT_EQ(ui.backend().callCount("verifyPin"), 1);
    EXPECT_EQ(ui.backend().callCount("initializeWithPin"), 1);
}

// The dialog follows the card: each race between the window and the card's own life.
TEST(PinEntryTest, ThePinEnteredThroughThePosWhileTheDialogIsOpenClosesIt)
{
    UiHarness ui;
    tapPinRow(ui);
    ASSERT_NE(openDialog(ui), nullptr);
    ui.typeText(QStringLiteral("12"), openDialog(ui)->field());
    ui.backend().pinVerified = true;
    StateChanges entered;
    entered.isPinEntered = true;
    // The published state is what closes the dialog; setting pinVerified on the backend alone
    // doesn't, as the next test shows.
    ui.setState(entered);
    EXPECT_TRUE(ui.routes().empty());
    // The two digits typed so far are discarded with the dialog and don't reach the card.
    EXPECT_EQ(ui.backend().callCount("verifyPin"), 0);
}

TEST(PinEntryTest, APinTypedAfterThePosEnteredOneIsNotSentToTheCard)
{
    UiHarness ui;
    tapPinRow(ui);
    ASSERT_NE(openDialog(ui), nullptr);
    // The POS's PIN is verified; the state that says so is not published yet.
    ui.backend().pinVerified = true;
    // The dialog is still open because no state change told it to close. Before the PIN is sent
    // the backend is asked once more, so the card is spared a needless check.
    ui.typeText(QStringLiteral("1234"), openDialog(ui)->field());
    EXPECT_TRUE(ui.routes().empty());
    EXPECT_EQ(ui.backend().callCount("verifyPin"), 0);
    EXPECT_EQ(ui.backend().callCount("initializeWithPin"), 0);
    // The user gets the same message as for a tap on the row after the PIN was accepted.
    EXPECT_EQ(ui.navigator().snackText(), QStringLiteral("PIN entered - OK"));
}

TEST(PinEntryTest, APinEnteredThroughThePosDuringAWrongPinsCheckOpensNoNewDialog)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    ui.backend().gates["verifyPin"] = gate;
    ui.backend().verifyPinHook = [](const std::string&) { return ResponseCode::pinNotOK; };
    tapPinRow(ui);
    ui.typeText(QStringLiteral("1234"), openDialog(ui)->field());
    // Set while the typed PIN waits at the gate, so it is already true when the rejection comes
    // back.
    ui.backend().pinVerified = true;
    gate->open();
    ui.pump();
    // A rejected PIN normally opens a new dialog with an error. Here the card is already unlocked,
    // so the flow ends quietly.
    EXPECT_TRUE(ui.routes().empty());
    EXPECT_EQ(ui.backend().callCount("verifyPin"), 1);
}

TEST(PinEntryTest, ACardRemovedDuringTheAttemptsLookUpGetsNoDialog)
{
    UiHarness ui;
    auto gate = std::make_shared<Gate>();
    ui.backend().gates["getPinAttemptsRemaining"] = gate;
    // The flow now waits in the look-up and no dialog is open yet.
    tapPinRow(ui);
    // The card goes as the card reader service tells it: the state reset, its routes closed.
    ui.state().resetCardState();
    // There is no route to close at this moment, so closing routes alone can't stop the flow. It
    // has to notice after the look-up that the card it asked about is gone.
    ui::WidgetOperatorInterface().closeOpenDialog();
    gate->open();
    ui.pump();
    EXPECT_TRUE(ui.routes().empty());
    // Ending early must release the busy flag too; the tap below relies on it.
    EXPECT_FALSE(ui::isPinEntryBusy());

    // The next tap, for the next card, opens the dialog as always.
    tapPinRow(ui);
    EXPECT_NE(openDialog(ui), nullptr);
}

TEST(PinEntryTest, EachVerificationOutcomeShowsItsMessage)
{
    struct Case {
        const char* name;
        ResponseCode code;
        // Null where initialisation isn't reached; the hook is then left unset.
        std::function<ResponseCode(const std::string&)> initialize;
        QString dialogText; // the message dialog's text, or the new PIN dialog's banner
        bool pinDialogAgain;
        const char* logLine;
    };
    // An accepted PIN still has to pass initialisation, where both allOK and pinOK count as
    // success. A refusal and an exception lead to the same message, and the exception is logged as
    // well. The other codes end before initialisation.
    const Case cases[] = {
        {"accepted", ResponseCode::pinOK, [](const std::string&) { return ResponseCode::allOK; }, {}, false, nullptr},
        {"accepted, ready",
         ResponseCode::pinOK,
         [](const std::string&) { return ResponseCode::pinOK; },
         {},
         false,
         nullptr},
        {"initialisation refused", ResponseCode::pinOK,
         [](const std::string&) { return ResponseCode::seCommunicationFailed; },
         ui::textOf(ui::texts::kInitFailedMessage), false, nullptr},
        {"initialisation throws", ResponseCode::pinOK,
         [](const std::string&) -> ResponseCode { throw std::runtime_error("card gone"); },
         ui::textOf(ui::texts::kInitFailedMessage), false,
         "[AppStatus] Initialization after PIN verification failed: card gone"},
        {"locked", ResponseCode::cardLocked, nullptr, ui::textOf(ui::texts::kCardLockedMessage), false, nullptr},
        {"communication failed", ResponseCode::seCommunicationFailed, nullptr, QStringLiteral("Error verifying PIN"),
         true, nullptr},
        {"PIN required", ResponseCode::pinCodeRequired, nullptr, QStringLiteral("Error verifying PIN"), true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UiHarness ui;
        LogCapture log;
        // The code is captured by value, so the hook doesn't depend on the table row it came from.
        ui.backend().verifyPinHook = [code = c.code](const std::string&) { return code; };
        if (c.initialize)
            ui.backend().initializeHook = c.initialize;
        tapPinRow(ui);
        ui.typeText(QStringLiteral("1234"), openDialog(ui)->field());
        ui.pump();
        // Initialisation follows an accepted PIN exactly once and is skipped for the other
        // answers.
        EXPECT_EQ(ui.backend().callCount("initializeWithPin"), c.code == ResponseCode::pinOK ? 1 : 0);
        if (c.dialogText.isEmpty()) {
            EXPECT_TRUE(ui.routes().empty());
            continue;
        }
        ASSERT_EQ(ui.routes().size(), 1u);
        // Failures after which another try makes sense open a new PIN dialog with the text in its
        // banner. A locked card or a failed initialisation ends in a message dialog, where typing
        // a PIN again wouldn't help.
        if (c.pinDialogAgain) {
            ASSERT_NE(openDialog(ui), nullptr);
            EXPECT_EQ(bannerOf(openDialog(ui))->text, c.dialogText);
        } else {
            EXPECT_EQ(openDialog(ui), nullptr);
            EXPECT_TRUE(ui.visibleText().contains(c.dialogText));
        }
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

TEST(PinEntryTest, TheEyeButtonShowsAndHidesTheDigits)
{
    UiHarness ui;
    tapPinRow(ui);
    PinEntryDialog* dialog = openDialog(ui);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->field()->isMasked());
    // The button is found by its label, which changes with the state: "Show PIN" while the digits
    // are masked and "Hide PIN" once they are shown.
    QAbstractButton* eye = ui.button(QStringLiteral("Show PIN"));
    ASSERT_NE(eye, nullptr);
    ui.click(eye);
    EXPECT_FALSE(dialog->field()->isMasked());
    EXPECT_NE(ui.button(QStringLiteral("Hide PIN")), nullptr);
}

TEST(PinEntryTest, TheCellsTakeTheInputColoursAndTheErrorColourWhileAnErrorIsHeld)
{
    UiHarness ui(QStringLiteral("en"), true);
    const auto& theme = ui::ThemeManager::current();
    // The error is passed in at opening, so the field holds it from the start and no wrong PIN has
    // to be played through.
    spawn(ui::AppDialogs::showPinDialog(
              3, QStringLiteral("PIN is incorrect"), [] {}, [](QString) {}),
          "test", "pin");
    ui.pump();
    ui::PinCodeField* field = openDialog(ui)->field();
    // Four cells of 56 pixels with three gaps between them; the sample points below rely on this
    // geometry.
    EXPECT_EQ(field->size(), QSize(4 * 56 + 3 * ui::PinCodeField::kCellGap, 56));
    // Draws the field anew on each call, so a change shows up only in an image taken after it.
    const auto sample = [field] { return field->grab().toImage(); };
    // The second cell: its fill in the middle, its border on the left edge halfway down.
    const int x = 56 + ui::PinCodeField::kCellGap;
    QImage image = sample();
    EXPECT_EQ(QColor(image.pixel(x + 28, 28)), theme.status.inputFill);
    EXPECT_EQ(QColor(image.pixel(x, 28)), theme.scheme.error);
    ui.typeText(QStringLiteral("1"), field);
    image = sample();
    // Sampled 20 pixels to the right of the middle this time, at 48 of 56, which is still inside
    // the cell's fill.
    EXPECT_EQ(QColor(image.pixel(x + 28 + 20, 28)), theme.status.inputFill);
    // The digit went into the first cell, yet the second cell's border has lost the error colour
    // too: the error belongs to the whole field.
    EXPECT_NE(QColor(image.pixel(x, 28)), theme.scheme.error);
}

TEST(PinEntryTest, Gallery)
{
    struct Shot {
        const char* name;
        std::optional<int> attempts;
        std::optional<QString> error;
        const char* typed;
        bool loading;
    };
    for (const char* language : {"en", "sr"}) {
        for (const bool dark : {false, true}) {
            // Set before the table is built, because wrongPinText() takes the current language at
            // the moment it is called. The harness of a shot is created later.
            ui::AppLocalizations::setCurrent(QString::fromLatin1(language));
            const Shot shots[] = {
                {"pin-3-left", 3, std::nullopt, "", false},
                {"pin-2-left", 2, std::nullopt, "12", false},
                {"pin-last-chance-confirm", 1, std::nullopt, "1234", false},
                {"pin-error-banner", 2, ui::wrongPinText(2), "", false},
                {"pin-error-last-chance", 1, ui::wrongPinText(1), "", false},
                {"pin-loading", std::nullopt, std::nullopt, "", true},
            };
            for (const Shot& s : shots) {
                UiHarness ui(QString::fromLatin1(language), dark);
                auto gate = std::make_shared<Gate>();
                // Just the loading shot puts the gate in the way of the look-up. In the other
                // shots the count is given and opening the gate later has no effect.
                if (s.loading)
                    ui.backend().gates["getPinAttemptsRemaining"] = gate;
                spawn(ui::AppDialogs::showPinDialog(
                          s.attempts, s.error, [] {}, [](QString) {}),
                      "test", "pin");
                ui.pump();
                PinEntryDialog* dialog = openDialog(ui);
                ASSERT_NE(dialog, nullptr);
                // The typed digits leave the dialog open in these shots: 12 is not a whole PIN,
                // and 1234 is typed on the last attempt, where it waits for Confirm.
                ui.typeText(QString::fromLatin1(s.typed), dialog->field());
                ui.grab(QString::fromLatin1(s.name));
                // Serbian texts fit: no banner text is cut in its frame.
                if (const auto banner = bannerOf(dialog)) {
                    auto* label = dialog->findChild<QLabel*>(QStringLiteral("bannerText"));
                    // heightForWidth() is the height the wrapped text needs at the label's actual
                    // width, so a smaller label would cut off its last line.
                    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
                }
                // Releases the look-up held in the loading shot, so it can finish while the
                // harness still exists.
                gate->open();
                ui.pump();
            }
        }
    }
}

} // namespace
} // namespace orvane::test
