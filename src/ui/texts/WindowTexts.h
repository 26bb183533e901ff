#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The main window and the tray menu; the same in both languages.
inline constexpr Text kWindowTitle = same("Orvane");
inline constexpr Text kTrayTooltip = same("Orvane");
inline constexpr Text kTrayOpen = same("Open");
inline constexpr Text kTrayStatus = same("Status");
inline constexpr Text kTrayExplore = same("Explore");
inline constexpr Text kTrayQuit = same("Quit");
inline constexpr Text kStatusTitle = same("Status");

} // namespace orvane::ui::texts
