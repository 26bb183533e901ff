#pragma once

#include "base/ResponseCode.h"

#include <QString>

#include <optional>

namespace orvane::ui {

// The result of one verification from the PIN row: the card's answer and, after a wrong
// PIN, the attempts it has left (0 once locked, none when it cannot tell).
struct PinVerificationOutcome {
    ResponseCode code = ResponseCode::seCommunicationFailed;
    std::optional<int> attemptsRemaining;
};

// The text the next PIN dialog shows for an outcome that was not accepted.
QString pinErrorText(const PinVerificationOutcome& outcome);

// True from a tap on the PIN row until its dialog is open, and while a submitted PIN is
// verified and the card initialised: a second tap or submission then does nothing.
bool isPinEntryBusy();

} // namespace orvane::ui
