#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts {

// The start-up screen's status lines.
inline constexpr Text kCheckingForUpdates{"Checking for updates...", "Provera ažuriranja..."};
inline constexpr Text kStartupPause = same("...");
inline constexpr Text kInitializingSystem{"Initializing system...", "Inicijalizacija sistema..."};

// When the card reader service does not start (pcscd missing or stopped): the window goes
// on to the main screen and says what failed and what to do.
inline constexpr Text kErrorTitle{"Error", "Greška"};
inline constexpr Text kCardReaderFailed{"The card reader service could not start: ",
                                        "Servis čitača kartica nije mogao da se pokrene: "};
inline constexpr Text kCardReaderHint{
    "Start the PC/SC service (pcscd) and restart the application. Until then no card reader or card can be "
    "used.",
    "Pokrenite PC/SC servis (pcscd) i ponovo pokrenite aplikaciju. Do tada se ne mogu koristiti čitači kartica "
    "ni kartice."};

// The mandatory update dialog.
inline constexpr Text kUpdateRequiredTitle{"Update Required", "Ažuriranje je obavezno"};
inline constexpr Text kUpdateRequiredText{"A new version of the application must be installed to continue.",
                                          "Nova verzija aplikacije mora biti instalirana da biste nastavili."};
inline constexpr Text kCurrentVersion{"Current version: ", "Trenutna verzija: "};
inline constexpr Text kNewVersion{"New version: ", "Nova verzija: "};
inline constexpr Text kInstallUpdate{"Install update", "Instaliraj ažuriranje"};
inline constexpr Text kInstallingUpdate{"Installing update...", "Instaliranje ažuriranja..."};
inline constexpr Text kInstallFailed{"Update installation failed. Please try again.",
                                     "Instalacija ažuriranja nije uspela. Pokušajte ponovo."};
inline constexpr Text kRetry{"Retry", "Pokušaj ponovo"};
inline constexpr Text kContinueOnOldVersion{"Continue", "Nastavi"};
// Where no installer exists (the system's package manager installs the program).
inline constexpr Text kInstallWithPackageManager{
    "This program cannot install the update itself. Install the new version with the system's package "
    "manager.",
    "Ovaj program ne može sam da instalira ažuriranje. Instalirajte novu verziju pomoću sistemskog upravnika "
    "paketa."};

} // namespace orvane::ui::texts
