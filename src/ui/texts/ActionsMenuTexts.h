/*
 * Supplies the wording of the actions menu and of the messages its entries lead to. Text constants
 * hold English and Serbian for the operator, while the plain const char* ones exist in English
 * only. Many constants are fragments: names ending in Start, Middle or End, and wording that ends
 * in a colon and a space, are to be joined with values, so their spaces and punctuation are part
 * of the result. The nested namespace keeps general names such as kError and kOk apart from other
 * texts.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts::actions {

// The menu button and its entries.
inline constexpr Text kTooltip{"Actions", "Akcije"};
inline constexpr Text kRestartServices{"Restart services", "Restartuj servise"};
inline constexpr Text kNotifyOnline{"Notify online", "Obavesti online"};
inline constexpr Text kInstallCommands{"Install commands", "Instaliraj komande"};
inline constexpr Text kStartLocalAudit{"Start local Audit", "Pokreni lokalnu reviziju"};
inline constexpr Text kCreateTestInvoice{"Create test invoice", "Kreiraj test račun"};
// This entry and the next differ in where the invoice comes from, the device or the card; the
// Serbian wording puts that source in brackets.
inline constexpr Text kPreviewLastInvoice{"Last device invoice", "Poslednji račun (uređaj)"};
inline constexpr Text kReadLastInvoiceFromCard{"Last card invoice", "Poslednji račun (kartica)"};
inline constexpr Text kExploreData{"Explore data", "Istraži podatke"};
inline constexpr Text kShowStatus{"Show status", "Prikaži status"};

// Message titles and buttons.
inline constexpr Text kSuccess{"Success", "Uspešno"};
inline constexpr Text kInformation{"Information", "Informacija"};
inline constexpr Text kError{"Error", "Greška"};
inline constexpr Text kCancel{"Cancel", "Otkaži"};
inline constexpr Text kOk = same("OK");

// Restart.
inline constexpr Text kConfirmRestartTitle{"Confirm Restart", "Potvrdi restart"};
// The space after the full stop in "unavailable. " belongs to the sentence; the pieces are
// otherwise one question.
inline constexpr Text kConfirmRestartText{
    "This will restart all SDC services. The application may be temporarily unavailable. Continue?",
    "Ovo će restartovati sve SDC servise. Aplikacija može biti privremeno nedostupna. Nastaviti?"};
inline constexpr Text kRestart{"Restart", "Restartuj"};
inline constexpr Text kRestarting{"Restarting services...", "Restartovanje servisa..."};
inline constexpr Text kRestarted{"Services restarted successfully", "Servisi su uspešno restartovani"};
// Ends in a colon and a space so that the cause can follow directly, as in "Restart failed:
// timeout".
inline constexpr const char* kRestartFailedLog = "Restart failed: ";

// Notify online.
inline constexpr Text kNotifyingOnline{"Notifying online status...", "Obaveštavanje o online statusu..."};
inline constexpr Text kNotifiedOnline{"Online status notified successfully", "Online status uspešno prijavljen"};
// Complete as it stands, without a colon: the cause has its place in the log prefix below, not in
// this message.
inline constexpr Text kNotifyOnlineFailed{"Failed to notify online status", "Neuspešno prijavljivanje online statusa"};
inline constexpr const char* kNotifyOnlineFailedLog = "Error notifying online status: ";
inline constexpr const char* kAmountRefreshFailedLog = "Could not refresh amount status: ";

// Install commands.
inline constexpr Text kProcessingCommands{"Processing commands...", "Obrađivanje komandi..."};
inline constexpr Text kUpdatingConfiguration{"Updating configuration...", "Ažuriranje konfiguracije..."};
// With 5 between the two fragments this reads "Successfully imported 5 commands". Both inner
// spaces come from the fragments, so the number is inserted bare.
inline constexpr Text kImportedStart{"Successfully imported ", "Uspešno uvezeno "};
inline constexpr Text kImportedEnd{" commands", " komandi"};
// The cause goes between this and kResultsNotSavedEnd, which begins with the full stop. A cause
// such as "disk full" must therefore not bring its own.
inline constexpr Text kResultsNotSavedStart{
    "Commands were applied, but the execution results file could not be saved to the external media: ",
    "Komande su primenjene, ali datoteka sa rezultatima izvršenja nije mogla da se sačuva na spoljni medij: "};
inline constexpr Text kResultsNotSavedEnd{". Retrieve it from the device and upload it manually.",
                                          ". Preuzmite je sa uređaja i otpremite je ručno."};
// The honest outcome when commands failed or no results file reached the media.
inline constexpr Text kNoResultsFileApplied{
    "Commands were applied, but no execution results file reached the external media.",
    "Komande su primenjene, ali nijedna datoteka sa rezultatima izvršenja nije stigla na spoljni medij."};
// Joined with the next two: 5, 4 and 1 give "Commands imported: 5. Applied: 4, failed: 1". The
// marks between the numbers lead the later fragments, and none closes the sentence.
inline constexpr Text kCommandsImported{"Commands imported: ", "Uvezeno komandi: "};
inline constexpr Text kCommandsApplied{". Applied: ", ". Primenjeno: "};
inline constexpr Text kCommandsFailed{", failed: ", ", neuspešno: "};
inline constexpr Text kResultsSaved{"The execution results file was saved to the external media.",
                                    "Datoteka sa rezultatima izvršenja je sačuvana na spoljni medij."};
// Unlike kResultsNotSavedStart it does not claim that the commands were applied, so it stays true
// after failures. It ends open for the cause.
inline constexpr Text kResultsNotSavedAfterFailures{
    "The execution results file could not be saved to the external media: ",
    "Datoteka sa rezultatima izvršenja nije mogla da se sačuva na spoljni medij: "};
// The same distinction: kNoResultsFileApplied says the commands were applied, this one speaks only
// of the file.
inline constexpr Text kNoResultsFile{"No execution results file reached the external media.",
                                     "Nijedna datoteka sa rezultatima izvršenja nije stigla na spoljni medij."};
inline constexpr Text kInvalidFileFormat{"Invalid file format", "Neispravan format fajla"};
// The English words of kInvalidFileFormat as a plain string, so the value stays the same whatever
// language is shown. Translating or rewording it would break a comparison with it.
inline constexpr const char* kInvalidFileFormatMark = "Invalid file format";
inline constexpr Text kImportFailed{"Failed to import commands: ", "Neuspešan uvoz komandi: "};
inline constexpr const char* kImportFailedLog = "Error importing commands: ";
inline constexpr const char* kResultsExportFailedLog = "Failed to export command execution results to media: ";

// Local audit export.
inline constexpr Text kNoAuditPackages{"No audit packages to export", "Nema revizorskih paketa za izvoz"};
inline constexpr Text kConfirmAuditExportTitle{"Confirm Audit Export", "Potvrdi izvoz revizije"};
// Three fragments around two values: "Export " + 3 + " audit packages (" + 2 MB + ")?" reads
// "Export 3 audit packages (2 MB)?". The last is punctuation only, hence same().
inline constexpr Text kConfirmAuditExportStart{"Export ", "Izvezi "};
inline constexpr Text kConfirmAuditExportMiddle{" audit packages (", " revizorskih paketa ("};
inline constexpr Text kConfirmAuditExportEnd = same(")?");
inline constexpr Text kExport{"Export", "Izvezi"};
inline constexpr Text kExportingAuditTitle{"Exporting Audit Packages", "Izvoz revizorskih paketa"};
inline constexpr Text kPreparingAuditExport{"Preparing audit export...", "Priprema izvoza revizije..."};
// Cancelling has its own message, apart from kAuditExportFailed, and takes no cause.
inline constexpr Text kAuditExportCancelled{"Audit export cancelled", "Izvoz revizije je otkazan"};
// Ends open so that the destination can follow.
inline constexpr Text kAuditExported{"Successfully exported audit packages to: ",
                                     "Uspešno izvezeni revizorski paketi na: "};
// The operator's translated form of the failure; the constant below is the fixed English prefix
// for the log. Both take the cause at the end.
inline constexpr Text kAuditExportFailed{"Failed to export audit packages: ", "Neuspešan izvoz revizorskih paketa: "};
inline constexpr const char* kAuditExportFailedLog = "Error exporting audit packages: ";

// Invoices.
inline constexpr Text kNoSignedInvoice{"No signed invoice found on this device",
                                       "Na ovom uređaju nema potpisanog računa"};
inline constexpr Text kReadingFromCard{"Reading from card...", "Čitanje sa kartice..."};
// Repeats the wording of the menu entry kReadLastInvoiceFromCard under its own name; a change to
// one has to be made in the other if they are to match.
inline constexpr Text kLastCardInvoiceTitle{"Last card invoice", "Poslednji račun (kartica)"};
// Ends open for the cause, unlike kReadingFromCard, which is complete.
inline constexpr Text kReadFromCardFailed{"Failed to read from card: ", "Neuspešno čitanje sa kartice: "};
inline constexpr const char* kReadFromCardFailedLog = "Error reading last invoice from card: ";

} // namespace orvane::ui::texts::actions
