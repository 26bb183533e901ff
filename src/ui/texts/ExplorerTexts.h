/*
 * Wording for browsing folders and viewing files. Each entry is built with same(), so its two
 * language members hold the same pointer. Entries that end in a colon and a space are openings for
 * an error detail.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The data explorer and its file viewer speak English in both languages.
inline constexpr Text kExplorerTitle = same("Explore Data");
inline constexpr Text kExplorerClose = same("Close");
inline constexpr Text kExplorerGoUp = same("Go up");
inline constexpr Text kExplorerRetry = same("Retry");
inline constexpr Text kExplorerEmpty = same("No items found");
inline constexpr Text kExplorerFolder = same("Folder");
inline constexpr Text kExplorerFile = same("File");
inline constexpr Text kExplorerNotInitialized = same("Environment not initialized");
// Keep the trailing space: a detail appended directly would otherwise run into the colon.
inline constexpr Text kExplorerLoadFailed = same("Error loading data: ");
inline constexpr Text kExplorerAccessDenied = same("Access denied: Cannot navigate outside environment root");
inline constexpr Text kExplorerListFailed = same("Error loading directory: ");
inline constexpr Text kViewerReadFailed = same("Error reading file: ");

} // namespace orvane::ui::texts
