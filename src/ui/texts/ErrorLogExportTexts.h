/*
 * Wording for exporting error logs over a chosen date range: labels, progress and outcome
 * messages, and text for the log. The nested namespace keeps short names such as kOk apart from
 * the same names in the enclosing one.
 */
#pragma once

#include "ui/texts/Text.h"

namespace orvane::ui::texts::error_log_export {

inline constexpr Text kTooltip{"Export Error Logs", "Izvezi dnevnik grešaka"};
inline constexpr Text kSelectDateRange{"Select Date Range", "Izaberite period"};
inline constexpr Text kStartDate{"Start Date", "Početni datum"};
inline constexpr Text kEndDate{"End Date", "Krajnji datum"};
inline constexpr Text kCancel{"Cancel", "Otkaži"};
inline constexpr Text kExport{"Export", "Izvezi"};
inline constexpr Text kOk = same("OK");
// Letter case matters in Qt's date patterns: MM is the month, mm the minutes. Day 5 of month 3
// ends in "03-05".
inline constexpr const char* kDateFormat = "yyyy-MM-dd";

inline constexpr Text kError{"Error", "Greška"};
inline constexpr Text kInformation{"Information", "Informacija"};
inline constexpr Text kSuccess{"Success", "Uspešno"};
// Ends in a colon and a space because a detail such as kServiceNotInitialized follows it directly.
inline constexpr Text kFailed{"Failed to export logs: ", "Greška pri izvozu: "};
// Reads the same in both languages, after the localised start.
inline constexpr const char* kServiceNotInitialized = "Service not initialized";
inline constexpr Text kNoLogs{"No logs found in selected date range", "Nema grešaka u izabranom periodu"};
inline constexpr Text kExporting{"Exporting logs...", "Izvoz dnevnika..."};
inline constexpr Text kExported{"Error logs exported successfully", "Dnevnik grešaka je uspešno izvezen"};
inline constexpr const char* kFailedLog = "Error exporting error logs: ";

} // namespace orvane::ui::texts::error_log_export
