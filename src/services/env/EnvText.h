/*
 * Holds the message texts as plain UTF-8 constants, defined once for the whole program through
 * inline constexpr. Some are complete messages; others are pieces that the code joins with a path,
 * a count or an error text. The pieces carry their own spaces and colons, so trimming one runs
 * words together in the log. The same constant may serve as an exception's text and as a log
 * line's start.
 */
#pragma once

// The log and error texts of the card's environment and its stores, in one place for the
// code and its tests.
namespace orvane {

namespace env_text {
// Thrown by newestRecordPath when there is no card folder.
inline constexpr const char* kDataDirectoryNotFound = "Data directory not found";
inline constexpr const char* kEnvParametersNotFound = "Env parameters not found";
inline constexpr const char* kUseUpdateConfigData = "Use updateConfigData to write the .config file";
// Thrown by LocalAuditStore::save when the store has no file path.
inline constexpr const char* kConfigFileNotFound = "Config file not found";
inline constexpr const char* kFailedToPersistResults = "Failed to persist command execution results: ";
inline constexpr const char* kFailedToReadConfig = "Failed to read config data: ";
inline constexpr const char* kFailedToUpdateConfig = "Failed to update config data: ";
inline constexpr const char* kLoadedVerificationUrl = "Loaded verification URL from local config: ";
inline constexpr const char* kNoVerificationUrl = "Verification URL not loaded from local config: ";
inline constexpr const char* kFoldersNotPrepared = "Environment folders not prepared";
inline constexpr const char* kEnvironmentChanged = "Card environment changed while its context was loading";
inline constexpr const char* kNoMrcProvider = "No MRC provider";
inline constexpr const char* kNoSupportedLanguage = "No supported language in the environment parameters";
inline constexpr const char* kConfigChangesNotAMap = "Config changes must be a JSON object";
inline constexpr const char* kUnsafeEnvironmentId = "Refused environment id as folder name: ";
inline constexpr const char* kUnsafeUid = "Refused card uid as folder name: ";
inline constexpr const char* kPreparationFailed = "Failed to prepare environment folders: ";
inline constexpr const char* kLegacyFileKept = "Legacy data file kept, target has content: ";
inline constexpr const char* kUnreadableInvoice = "Stored invoice unreadable: ";
// Followed by the refused name, quoted and escaped by quotedForLog.
inline constexpr const char* kUnsafeFileName = "Refused name as file name: ";
inline constexpr const char* kNoUidFolderForOutbox = "No card data folder: no outbox packages";
inline constexpr const char* kNoOutboxFolder = "No outbox folder: no outbox packages";
inline constexpr const char* kErrorReadingPackage = "Error reading audit package file ";
// Joined around the number of packages that could be read: "Found 3 audit packages in outbox".
inline constexpr const char* kFoundPackages = "Found ";
inline constexpr const char* kFoundPackagesEnd = " audit packages in outbox";
inline constexpr const char* kErrorGettingPackages = "Error getting outbox audit packages: ";
// Also logged when counting the bad folder fails, although it speaks of the outbox.
inline constexpr const char* kErrorCountingPackages = "Error counting outbox packages: ";
inline constexpr const char* kErrorSizingOutbox = "Error calculating outbox size: ";
inline constexpr const char* kErrorPurgingTrash = "Error purging trash file ";
// Four pieces with two numbers between them, as in "Purged 4 trash file(s) older than", then the
// retention, then "days".
inline constexpr const char* kPurged = "Purged ";
inline constexpr const char* kPurgedEnd = " trash file(s) older than ";
inline constexpr const char* kPurgedDays = " days";
// Takes three paths in this order: the legacy file, its new place in trash, and the target that
// kept its name.
inline constexpr const char* kQuarantined = "Quarantined ";
inline constexpr const char* kQuarantinedTo = " to ";
inline constexpr const char* kQuarantinedEnd = " exists with different content";
inline constexpr const char* kFailedToMigrate = "Failed to migrate legacy package file ";
// Followed by the final path, once the rename has succeeded.
inline constexpr const char* kFinishedTemporary = "Completed a file a crash left unrenamed: ";
// Followed by the temporary's path and the reason it was not accepted.
inline constexpr const char* kIncompleteTemporary = "Left an incomplete temporary file: ";
// Followed by the whole quoted name, not just the part after the dash.
inline constexpr const char* kCounterNotAnInteger = "Invoice counter is not an integer: ";
inline constexpr const char* kNoTaxRateGroups = "Tax rates hold no tax-rate group";
inline constexpr const char* kCannotParseBoundary = "Cannot parse audit boundary invoice number: ";
inline constexpr const char* kErrorMovingAudited = "Error moving audited file ";
inline constexpr const char* kToTrash = " to trash: ";
inline constexpr const char* kMovedAudited = "Moved ";
inline constexpr const char* kMovedAuditedUpTo = " audited package(s) up to ";
inline constexpr const char* kMovedAuditedEnd = " to trash";
} // namespace env_text

} // namespace orvane
