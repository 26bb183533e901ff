#pragma once

#include "async/Async.h"
#include "base/DateTime.h"
#include "base/Json.h"
#include "services/env/LocalAuditStore.h"

#include <QFileInfo>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace orvane {

class AppStateManager;
class AuditCycleService;
class EnvService;
class SecureElementService;
class TaxCoreService;

namespace local_audit_text {
inline constexpr const char* kOperationId = "local_audit_export";
inline constexpr const char* kPreparing = "Preparing audit packages for export...";
inline constexpr const char* kNotInitialized = "Local audit export aborted: environment not initialized";
inline constexpr const char* kNotConfigured = "Environment not configured";
inline constexpr const char* kLocating = "Locating outbox directory...";
inline constexpr const char* kNothingToExport = "No audit packages to export";
inline constexpr const char* kFoundFiles = "Found ";
inline constexpr const char* kFoundFilesEnd = " files in outbox to export";
inline constexpr const char* kSelectLocation = "Select export location...";
inline constexpr const char* kCancelled = "Export cancelled";
inline constexpr const char* kCreatingFolder = "Creating export folder...";
inline constexpr const char* kReusingFolder = "Reusing existing export folder: ";
inline constexpr const char* kCannotWrite = "Cannot write to selected directory. Please choose a different location.";
inline constexpr const char* kGeneratingArp = "Generating ARP from Secure Element...";
inline constexpr const char* kGeneratingArpShort = "Generating ARP...";
inline constexpr const char* kArpOnDisk = "No new ARP from the Secure Element; exporting the one on disk";
inline constexpr const char* kNoArp = "Could not read the Secure Element to generate the ARP, and none exists on disk. "
                                      "Ensure the card is connected and retry.";
inline constexpr const char* kNoLastInvoice = "The card's last invoice is unknown: no local audit boundary recorded";
inline constexpr const char* kCopying = "Copying audit packages...";
inline constexpr const char* kAlreadyOnMedia = "Audit package ";
inline constexpr const char* kAlreadyOnMediaEnd = " already on export media, keeping it";
inline constexpr const char* kNoLongerInOutbox = " left the outbox during the export (filed by TaxCore), not copied";
inline constexpr const char* kFailedToCopy = "Failed to copy audit package ";
inline constexpr const char* kToMedia = " to export media: ";
inline constexpr const char* kCopyingArp = "Copying APR file...";
inline constexpr const char* kArpMissing = "ARP file missing from disk — export contains no proof-of-audit request";
inline constexpr const char* kFailedCopies = "Failed to copy ";
inline constexpr const char* kFilesEnd = " files";
inline constexpr const char* kIncomplete = "Export incomplete: ";
inline constexpr const char* kIncompleteEnd = " audit package(s) could not be copied";
inline constexpr const char* kExported = "Successfully exported ";
inline constexpr const char* kExportedTo = " files to ";
inline constexpr const char* kRecordedBoundary = "Recorded ongoing audit boundary: ";
inline constexpr const char* kExportFailed = "Export failed: ";
inline constexpr const char* kNoResults = "No command execution results to export";
inline constexpr const char* kNoImportedFile = "No imported command file: results not exported";
inline constexpr const char* kExportedResults = "Exported command execution results to ";
inline constexpr const char* kWriteTestFile = ".write_test";

inline constexpr const char* kExportContext = "LocalAuditService.exportAuditPackages";
inline constexpr const char* kFolderContext = "LocalAuditService.exportAuditPackages.createExportFolder";
inline constexpr const char* kArpContext = "LocalAuditService.exportAuditPackages.generateArp";
inline constexpr const char* kCopyContext = "LocalAuditService.exportAuditPackages.copyPackage";
inline constexpr const char* kCopyArpContext = "LocalAuditService.exportAuditPackages.copyArp";
inline constexpr const char* kResultsContext = "LocalAuditService.exportCommandResults";
} // namespace local_audit_text

// What an export did.
struct LocalAuditExport {
    bool succeeded = false;
    std::optional<QString> folder; // {chosen}/{uid}, once made
    int exported = 0;              // packages on the media (kept ones too)
    int failed = 0;                // packages whose copy failed
    std::string message;           // the export operation's closing text
};

// What the import of a command file did.
struct CommandInstall {
    std::size_t imported = 0;                // commands read from the file
    std::size_t applied = 0;                 // of those, the ones that succeeded
    std::size_t failed = 0;                  // and the ones that did not
    std::optional<QString> resultsPath;      // {uid}.results beside the file, when written
    std::optional<std::string> resultsError; // why it was not
};

// The audit on removable media, for when TaxCore cannot be reached: the export of the
// outbox packages and a fresh audit request (ARP) from the card to {chosen}/{uid}, and
// the import of the command file TaxCore gives back, run as a local audit, its results
// written beside it. The export records what it copied ({uid}.audit), so the proof of
// audit moves exactly those packages out of the outbox. No state; main event loop only.
class LocalAuditService final : public std::enable_shared_from_this<LocalAuditService> {
public:
    struct Collaborators {
        std::function<std::shared_ptr<EnvService>()> env;
        std::function<std::shared_ptr<SecureElementService>()> secureElement;
        std::function<std::shared_ptr<TaxCoreService>()> taxCore;
        std::function<std::shared_ptr<AuditCycleService>()> auditCycle; // may give none
        std::function<std::shared_ptr<AppStateManager>()> appState;     // may give none
        const Clock* clock = &Clock::system();
    };
    // Copied entries and their total; a step's text.
    using Progress = std::function<void(int done, int total)>;
    using Status = std::function<void(const std::string& text)>;

    explicit LocalAuditService(Collaborators collaborators);

    // {"pendingCount", "totalSize", "formattedSize"} of the outbox.
    Json getPendingStats() const;
    // The export into {chosenFolder}/{uid}; an empty chosen folder is a cancelled choice.
    // A package whose copy failed, or no audit request on the media, fails the export, and
    // then no local audit is recorded. Never throws.
    Task<LocalAuditExport> exportAuditPackages(QString chosenFolder, Progress onProgress = {}, Status onStatus = {});
    // The card's ".results" copied beside the imported file as {uid}.results; none without
    // results or without a file. A failed copy is reported and thrown.
    std::optional<QString> exportCommandResults(const std::optional<QString>& importedPath) const;
    // The import action: the command file read (CommandImportException), its commands run
    // as a local audit, the results exported beside it (a failure there is kept, not thrown).
    // None when no file was given.
    Task<std::optional<CommandInstall>> installCommands(QString commandFile);

    static std::string formatBytes(std::int64_t bytes);

private:
    std::shared_ptr<EnvService> env() const;
    void progress(double fraction, const std::string& text) const;
    LocalAuditExport finish(LocalAuditExport result, bool succeeded, std::string message) const;

    // The export's phases, in order.
    // {chosen}/{uid}, made where missing and written to once; none (reported) when it cannot be.
    std::optional<QString> exportFolder(const QString& chosenFolder, const std::string& uid) const;
    struct AuditRequestRead {
        bool arpOnDisk = true;                  // false: no audit request to put on the media
        std::optional<LocalAuditRecord> record; // the boundary, when the card's last invoice was read
    };
    // The amount status and the card's audit request, saved as ".arp"; a failure is
    // reported, and the export goes on with an ".arp" an earlier request left.
    Task<AuditRequestRead> readAuditRequest(std::shared_ptr<EnvService> environment,
                                            std::shared_ptr<SecureElementService> secureElement);
    // Each listed package copied whole on a worker, counted in `result` and named in `record`.
    Task<> copyPackages(QFileInfoList listing, QString folder, LocalAuditExport& result,
                        std::optional<LocalAuditRecord>& record, Progress onProgress);
    // The ".arp" copied as {uid}.arp; false (reported) when there is none or the copy failed.
    Task<bool> copyArp(std::shared_ptr<EnvService> environment, QString folder, std::string uid);

    Collaborators m_deps;
};

} // namespace orvane
