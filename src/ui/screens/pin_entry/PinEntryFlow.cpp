/*
 * Runs PIN entry for the card as a chain of coroutines. startPinEntry looks up the remaining
 * attempts and opens the PIN dialog, whose submit callback is submitPin. That spawns
 * verifyAndInitialize, which checks the PIN with the card and then either initialises the card or
 * opens the dialog again with an error, so a wrong PIN leads back to submitPin. Two file-wide
 * flags refuse a second verification, and a new start while a look-up or verification runs. Both
 * long steps take an expectRoute token before their first wait and read its cancelled state
 * afterwards, before showing anything.
 */
#include "ui/screens/pin_entry/PinEntryFlow.h"

#include "async/Async.h"
#include "services/errors/ErrorHandler.h"
#include "services/state/AppStateManager.h"
#include "ui/dialogs/AppDialogs.h"
#include "ui/dialogs/PinEntryDialog.h"
#include "ui/screens/Screens.h"
#include "ui/shell/UiBackend.h"
#include "ui/shell/UiContext.h"
#include "ui/texts/PinEntryTexts.h"

#include <QDebug>

#include <utility>

namespace orvane::ui {
namespace {

constexpr const char* kCategory = category::kInternal;

// Only BusyFlag writes these two. Either one blocks startPinEntry through isPinEntryBusy, while
// submitPin looks at s_verifying alone.
bool s_lookingUp = false;
bool s_verifying = false;

// Set for the life of one step of the flow.
class BusyFlag final {
public:
    // Keeps a reference, so the flag must outlive this object, as the file-wide ones do. As a
    // local in a coroutine it stays set across each co_await and is cleared on every way out,
    // exceptions and early co_return included. A copy would clear the flag too early, hence no
    // copying.
    explicit BusyFlag(bool& flag) : m_flag(flag) { m_flag = true; }
    ~BusyFlag() { m_flag = false; }
    BusyFlag(const BusyFlag&) = delete;
    BusyFlag& operator=(const BusyFlag&) = delete;

private:
    bool& m_flag;
};

void log(const QString& line)
{
    qInfo().noquote() << line;
}

QString attemptsText(const std::optional<int>& attempts)
{
    return attempts ? QString::number(*attempts) : QStringLiteral("null");
}

// Declared ahead because the calls form a circle: showPinDialog hands submitPin to the dialog, and
// a rejected PIN brings submitPin's work back to showPinDialog.
void submitPin(QString pin);

void onCancel()
{
    log(textOf(texts::kPinCancelled));
}

Task<> showLockedDialog()
{
    auto showing = AppDialogs::showMessageDialog(textOf(texts::kCardLockedMessage), textOf(texts::kCardLockedTitle),
                                                 kAboutCard);
    co_await showing;
}

Task<> showInitializationFailed()
{
    auto showing = AppDialogs::showMessageDialog(textOf(texts::kInitFailedMessage), textOf(texts::kInitFailedTitle),
                                                 kAboutCard);
    co_await showing;
}

// The card's PIN entered another way (a POS sent it) while the flow waited: nothing is left to
// ask, and no PIN of the window goes to the card.
bool pinEnteredMeanwhile()
{
    // One source saying so is enough. The state manager may be null, and then the backend alone
    // decides.
    const auto& manager = UiContext::current().stateManager;
    if (!backend().isPinVerified() && !(manager && manager->currentState().isPinEntered))
        return false;
    log(QStringLiteral("[AppStatus] The card's PIN is already entered"));
    AppDialogs::showSnackMessage(textOf(texts::kPinEnteredOk));
    return true;
}

Task<> showPinDialog(std::optional<int> attempts, std::optional<QString> errorText)
{
    if (pinEnteredMeanwhile())
        co_return;
    auto showing = AppDialogs::showPinDialog(attempts, std::move(errorText), onCancel, submitPin);
    co_await showing;
}

// Turns exceptions of the backend calls into an outcome, so the caller only has codes to handle.
// The attempts are asked for only after pinNotOK; if that second call fails, the code stays
// pinNotOK with no count, and pinErrorText falls back to its text without a number. The pin is
// taken by reference and must live until this task ends; verifyAndInitialize holds it in its own
// frame.
Task<PinVerificationOutcome> verify(const std::string& pin)
{
    PinVerificationOutcome outcome;
    try {
        auto verifying = backend().verifyPin(pin);
        outcome.code = co_await verifying;
    } catch (...) {
        // The card answers its own failures with a code; anything else is a failed exchange.
        outcome.code = ResponseCode::seCommunicationFailed;
    }
    if (outcome.code == ResponseCode::pinNotOK) {
        try {
            auto looking = backend().getPinAttemptsRemaining();
            outcome.attemptsRemaining = co_await looking;
        } catch (...) {
            outcome.attemptsRemaining.reset();
        }
    } else if (outcome.code == ResponseCode::cardLocked) {
        outcome.attemptsRemaining = 0;
    }
    co_return outcome;
}

// True when the card is ready to sign.
Task<bool> initializeCard(const std::string& pin)
{
    try {
        auto initializing = backend().initializeWithPin(pin);
        const ResponseCode code = co_await initializing;
        co_return code == ResponseCode::allOK || code == ResponseCode::pinOK;
    } catch (...) {
        // The reason goes only to the log; the caller sees the same false as for a refusing code.
        log(QStringLiteral("[AppStatus] Initialization after PIN verification failed: ")
            + QString::fromStdString(errorText(std::current_exception())));
    }
    co_return false;
}

// The dialog is already closed. What follows it (an error, a new PIN dialog) is shown only
// after the verification has ended, so no second PIN reaches the card meanwhile.
Task<> verifyAndInitialize(std::string pin)
{
    // Carries a rejected outcome out of the block below, where s_verifying is set. Were the next
    // dialog awaited inside that block, submitPin would drop the PIN entered in it.
    std::optional<PinVerificationOutcome> retry;
    // What follows is about the card: a removal meanwhile cancels it.
    const auto following = AppDialogs::expectRoute(kAboutCard);
    {
        BusyFlag busy(s_verifying);
        auto verifying = verify(pin);
        const PinVerificationOutcome outcome = co_await verifying;
        if (following->cancelled)
            co_return;
        if (outcome.code == ResponseCode::pinOK) {
            auto initializing = initializeCard(pin);
            // Spawned rather than awaited, so this coroutine returns at once and s_verifying is
            // cleared without waiting for the message dialog's task.
            if (!co_await initializing && !following->cancelled)
                spawn(showInitializationFailed(), kCategory, "PinEntry.initializationFailed");
            co_return;
        }
        if (outcome.code == ResponseCode::cardLocked) {
            spawn(showLockedDialog(), kCategory, "PinEntry.cardLocked");
            co_return;
        }
        retry = outcome;
    }
    // For example, pinNotOK with 2 attempts left opens the dialog with a count of 2 and the text
    // of wrongPinText(2). A failed exchange has no count and gets the general verification error.
    auto showing = showPinDialog(retry->attemptsRemaining, pinErrorText(*retry));
    co_await showing;
}

void submitPin(QString pin)
{
    if (s_verifying) {
        log(QStringLiteral("[AppStatus] A PIN is already being verified; this one is not sent"));
        return;
    }
    // Asked again here, although showPinDialog asked before opening, because the state can change
    // while the dialog is open.
    if (pinEnteredMeanwhile())
        return;
    spawn(verifyAndInitialize(pin.toStdString()), kCategory, "PinEntry.submit");
}

// An empty result covers both a failed look-up and a card that gives no count; neither stops the
// PIN dialog from opening.
Task<std::optional<int>> lookUpAttempts()
{
    std::optional<int> attempts;
    try {
        auto looking = backend().getPinAttemptsRemaining();
        attempts = co_await looking;
    } catch (...) {
        log(QStringLiteral("[AppStatus] Failed to get PIN attempts: ")
            + QString::fromStdString(errorText(std::current_exception())));
        co_return std::nullopt;
    }
    log(QStringLiteral("[AppStatus] PIN attempts remaining: ") + attemptsText(attempts));
    co_return attempts;
}

} // namespace

QString pinErrorText(const PinVerificationOutcome& outcome)
{
    switch (outcome.code) {
    case ResponseCode::cardLocked:
        return textOf(texts::kCardLockedMessage);
    case ResponseCode::pinNotOK:
        return outcome.attemptsRemaining ? wrongPinText(*outcome.attemptsRemaining) : textOf(texts::kPinIncorrect);
    default:
        return textOf(texts::kPinVerifyError);
    }
}

bool isPinEntryBusy()
{
    return s_lookingUp || s_verifying;
}

Task<> startPinEntry(bool isPinEntered)
{
    if (isPinEntered) {
        AppDialogs::showSnackMessage(textOf(texts::kPinEnteredOk));
        co_return;
    }
    if (isPinEntryBusy())
        co_return;
    std::optional<int> attempts;
    // A card removed during the look-up cancels the dialog it was for.
    const auto opening = AppDialogs::expectRoute(kAboutCard);
    {
        // The block ends the busy state right after the look-up, before any dialog is awaited, so
        // isPinEntryBusy doesn't stay true for as long as a dialog is open.
        BusyFlag busy(s_lookingUp);
        auto looking = lookUpAttempts();
        attempts = co_await looking;
    }
    if (opening->cancelled) {
        log(QStringLiteral("[AppStatus] The card went during the PIN attempts look-up; no PIN dialog"));
        co_return;
    }
    // An empty optional does not equal 0, so an unknown count goes on to the PIN dialog and only a
    // known zero is shown as locked.
    if (attempts == 0) {
        auto showing = showLockedDialog();
        co_await showing;
        co_return;
    }
    auto showing = showPinDialog(attempts, std::nullopt);
    co_await showing;
}

} // namespace orvane::ui
