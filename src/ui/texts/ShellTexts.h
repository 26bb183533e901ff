#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

inline constexpr Text kProductName = same("Orvane");

// The tabs, in their order.
inline constexpr Text kTabHome{"Home", "Početna"};
inline constexpr Text kTabNotifications{"Notifications", "Obaveštenja"};
inline constexpr Text kTabAbout{"About", "O aplikaciji"};

// The quick actions under the rail; "Status" reads the same in both languages.
inline constexpr Text kQuickStatus = same("Status");
inline constexpr Text kQuickExplore{"Explore", "Istraži"};

// The app bar's controls (tool tips).
inline constexpr Text kActionsMenu{"Actions", "Akcije"};
inline constexpr Text kLinksMenu{"Links", "Linkovi"};
inline constexpr Text kExportErrorLogs{"Export Error Logs", "Izvezi dnevnik grešaka"};

} // namespace orvane::ui::texts
