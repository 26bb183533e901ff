/*
 * Wording for a compact panel with service, smart card and environment sections. Several rows
 * repeat texts of the detail sheets word for word under their own names, such as kRowInitialized
 * and kInitialized. The shared namespace needs those distinct names, and a change of wording has
 * to be made in both places.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The service status panel: section titles, rows, the environment badge, card checks.
inline constexpr Text kServiceStatusTitle{"Service Status", "Status servisa"};
inline constexpr Text kSmartCardTitle{"Smart Card", "Pametna kartica"};
inline constexpr Text kEnvironmentTitle{"Environment", "Okruženje"};

inline constexpr Text kNoReadersDetected{"No readers detected", "Nema detektovanih čitača"};
inline constexpr Text kRowSecureElement{"Secure Element", "Sigurnosni Element"};
inline constexpr Text kRowSePresent{"SE present", "SE prisutan"};
inline constexpr Text kRowAmount{"Amount", "Iznos"};
// The form for one joined string: with 250 it gives "Amount: 250". kRowAmount is the bare label,
// without colon or space.
inline constexpr Text kRowAmountPrefix{"Amount: ", "Iznos: "};
inline constexpr Text kEnterPin{"Enter PIN", "Unesi PIN"};
// Same wording as kPinEnteredOk of the PIN entry texts; change both together so that the operator
// reads one message for one state.
inline constexpr Text kPinEntered{"PIN entered - OK", "PIN unet - OK"};
inline constexpr Text kRowNotInitialized{"Not Initialized", "Nije inicijalizovano"};
inline constexpr Text kRowInitialized{"Initialized", "Inicijalizovano"};
inline constexpr Text kRowNotConfigured{"Not Configured", "Nije konfigurisano"};
inline constexpr Text kRowConfigured{"Configured", "Konfigurisano"};
inline constexpr Text kRowRefreshReaders{"Refresh Readers", "Osveži Čitače"};

inline constexpr Text kCardNotPresent{"Card not present", "Kartica nije prisutna"};

// Badges whose name is the same word in Serbian use same(); this one and kBadgeProduction have a
// translation.
inline constexpr Text kBadgeInternal{"Internal", "Interno"};
inline constexpr Text kBadgeStaging = same("Staging");
inline constexpr Text kBadgeProduction{"Production", "Produkcija"};
inline constexpr Text kBadgePilot = same("Pilot");
inline constexpr Text kBadgeSandbox = same("Sandbox");

} // namespace orvane::ui::texts
