/*
 * Holds the English and Serbian wording for an unsupported-card dialog and its OK button.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

inline constexpr Text kOk = same("OK");
inline constexpr Text kUnsupportedCardTitle{"Card not supported", "Kartica nije podržana"};
// Adjacent literals are joined exactly as written, so the space after "Izvadite" is what separates
// it from "karticu".
inline constexpr Text kUnsupportedCardMessage{
    "This card is not supported. Only V3 Secure Element cards can be used. Please remove the card.",
    "Ova kartica nije podržana. Mogu se koristiti samo kartice sa sigurnosnim elementom verzije 3. Izvadite "
    "karticu."};

} // namespace orvane::ui::texts
