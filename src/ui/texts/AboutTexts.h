/*
 * Supplies constant wording as pairs, English first and Serbian second, with same() for wording
 * that both languages share. The letters outside ASCII stand directly in the literals, so the file
 * has to be saved and compiled as UTF-8.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

inline constexpr Text kCopyAllInformation{"Copy all information", "Kopiraj sve informacije"};
inline constexpr Text kCopiedToClipboard{"Copied to clipboard", "Kopirano u clipboard"};

inline constexpr Text kAboutTitle{"About", "O aplikaciji"};
// The compiler joins neighbouring literals; only the comma separates the languages. The space that
// ends the first piece keeps "devices" and "for" apart.
inline constexpr Text kAboutDescription{
    "Orvane is an application that uses a web based service intended for use by the Point of Sale (POS) devices "
    "for transformation of non-fiscal into fiscal invoices.",
    "Orvane je multiplatformska aplikacija koja pruža uslugu obračuna poreza sa integracijom pametnih kartica."};

// Title and label hold the same words under two names, so either can be reworded without touching
// the other.
inline constexpr Text kVersionTitle{"Version", "Verzija"};
inline constexpr Text kVersionLabel{"Version", "Verzija"};
inline constexpr Text kBuildLabel = same("Build");
inline constexpr Text kInstalledBuildId{"Installed build ID", "ID instaliranog builda"};
inline constexpr Text kRunningBuildId{"Running build ID", "ID pokrenutog builda"};
inline constexpr Text kBuildId{"Build ID", "ID builda"};
// Three full stops, not the single ellipsis character; kCheckingForUpdates ends the same way.
inline constexpr Text kNotYetKnown = same("...");
inline constexpr Text kStagingBadge{"Staging updates", "Staging ažuriranja"};
inline constexpr Text kCheckForUpdates{"Check for updates", "Proveri ažuriranja"};
inline constexpr Text kPatch{"Patch", "Zakrpa"};
inline constexpr Text kStagingEnabled{"Staging updates enabled", "Staging ažuriranja uključena"};
inline constexpr Text kStagingDisabled{"Staging updates disabled", "Staging ažuriranja isključena"};
// A complete message with no place for a cause: nothing is meant to be appended.
inline constexpr Text kUpdateCheckFailed{"Could not check for updates. Please try again later.",
                                         "Provera ažuriranja nije uspela. Pokušajte ponovo kasnije."};
inline constexpr Text kCheckingForUpdates{"Checking for updates...", "Provera ažuriranja..."};
// Says downloaded, not installed: by this wording the update takes effect only after a restart.
inline constexpr Text kPatchDownloaded{"Update downloaded. Restart to apply.",
                                       "Ažuriranje preuzeto. Restartujte za primenu."};
inline constexpr Text kUpdateAvailable{"Update available", "Dostupno ažuriranje"};
inline constexpr Text kUpdateButton{"Update", "Ažuriranje"};
inline constexpr Text kUpToDate{"Up to date", "Ažurirano"};

inline constexpr Text kCardReadersTitle{"Card Readers", "Čitači"};
inline constexpr Text kNoCardReaders{"No card readers found", "Nije pronađen nijedan čitač"};

inline constexpr Text kDeviceInfoTitle{"Device Information", "Informacije o uređaju"};
inline constexpr Text kModelLabel = same("Model");
inline constexpr Text kOsLabel = same("OS");
inline constexpr Text kSerialNumberLabel{"Serial Number", "Serijski broj"};
inline constexpr Text kScreenResolutionLabel{"Screen Resolution", "Rezolucija ekrana"};
inline constexpr Text kAvailableMemoryLabel{"Available Memory", "Dostupna memorija"};
// Translated, unlike kNotAvailable, which reads the same in both languages.
inline constexpr Text kUnknown{"Unknown", "Nepoznato"};
inline constexpr Text kNotAvailable = same("N/A");

} // namespace orvane::ui::texts
