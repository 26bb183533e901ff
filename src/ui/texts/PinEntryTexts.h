#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

inline constexpr Text kPinEnteredOk{"PIN entered - OK", "PIN unet - OK"};
inline constexpr Text kCardLockedTitle{"Card locked", "Kartica zaključana"};
inline constexpr Text kCardLockedMessage{"Card is locked due to too many incorrect PIN attempts",
                                         "Kartica je zaključana zbog previše netačnih unosa PIN-a"};
inline constexpr Text kInitFailedTitle{"Error", "Greška"};
inline constexpr Text kInitFailedMessage{
    "Card initialization did not complete. Please remove and reinsert the card, then try again.",
    "Inicijalizacija kartice nije završena. Izvadite i ponovo ubacite karticu, pa pokušajte ponovo."};
inline constexpr Text kEnterPinTitle{"Enter PIN", "Unesi PIN"};
inline constexpr Text kShowPin{"Show PIN", "Prikaži PIN"};
inline constexpr Text kHidePin{"Hide PIN", "Sakrij PIN"};
inline constexpr Text kPinClose{"Close", "Zatvori"};
inline constexpr Text kPinConfirm{"Confirm", "Potvrdi"};
inline constexpr Text kLockWarning{"Next incorrect PIN will lock the card",
                                   "Sledeći netačan PIN će zaključati karticu"};
inline constexpr Text kPinVerifyError{"Error verifying PIN", "Greška pri verifikaciji PIN-a"};
inline constexpr Text kPinIncorrect{"PIN is incorrect", "PIN nije ispravan"};
inline constexpr Text kPinCancelled{"PIN input cancelled", "Unos PIN-a otkazan"};

// The counted texts: the number, the word by the plural rule, and their frame.
inline constexpr Text kAttemptSingular{"attempt", "pokušaj"};
inline constexpr Text kAttemptPlural{"attempts", "pokušaja"};
// English: "Wrong PIN code. " n " " W " remaining"; Serbian: "Netačan PIN kod. Preostalo " n " " W.
inline constexpr Text kWrongPinBefore{"Wrong PIN code. ", "Netačan PIN kod. Preostalo "};
// English: n " " W " remaining"; Serbian: "Preostalo " n " " W.
inline constexpr Text kRemainingBefore{"", "Preostalo "};
inline constexpr Text kRemainingAfter{" remaining", ""};

} // namespace orvane::ui::texts
