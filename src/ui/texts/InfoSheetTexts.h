#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The sheet frame and its copy action.
inline constexpr Text kSheetClose{"Close", "Zatvori"};
inline constexpr Text kCopy = same("Copy");
inline constexpr Text kCopiedToClipboard{"Copied to clipboard", "Kopirano u clipboard"};

} // namespace orvane::ui::texts
